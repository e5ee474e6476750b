/*
 * Checks how text of uncertain encoding is turned into UTF-8, and the helpers that escape text or
 * rewrite patterns. Most tests write raw bytes to a scratch file, let universalopen choose an
 * encoding for the whole file and compare the text from the TextReader it returns; others build a
 * TextReader on bytes directly to see where decoding fails. The rewriting tests then look at the
 * disk, where the file becomes UTF-8 and a guessed original is kept beside it. The pattern tests
 * compare the rewritten expression as text and then run it through PCRE2.
 */
#include "utils/encodings.h"

// Must come before the header, which uses it to map the unsuffixed names such as pcre2_compile to
// the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"

using namespace folvane::utils;
using testsupport::ScratchDir;
using testsupport::readfile;
using testsupport::writefile;

namespace {

const std::string Text = "\\id GEN café\n\\c 1\n\\v 1 Ἐν ἀρχῇ «début»\n";
// The literals are split because a hex escape takes in as many hex digits as follow: without the
// breaks, the d after AB and the b after E9 would become part of the number. Greek has no place in
// Latin-1, so this text is shorter than Text.
const std::string Latin1Text = "\\id GEN caf\xE9\n\\c 1\n\\v 1 \xAB" "d\xE9" "but\xBB\n";
const std::string Latin1AsUtf8 = "\\id GEN café\n\\c 1\n\\v 1 «début»\n";

// The byte order is part of the encoding name, so no mark is written; callers that want one put
// U+FEFF, as UTF-8, in front of the text. The length comes from n, since UTF-16 is full of zero
// bytes, and the buffer belongs to GLib until g_free.
std::string utf16(const std::string& utf8, const char* encoding) {
    gsize n = 0;
    gchar* out = g_convert(utf8.data(), gssize(utf8.size()), encoding, "UTF-8", nullptr, &n, nullptr);
    std::string s(out, n);
    g_free(out);
    return s;
}

// Matches with PCRE2 in UTF and UCP mode.
bool matches(const std::string& pattern, const std::string& subject) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    if (!re) ADD_FAILURE() << "does not compile: " << pattern;
    // A pattern that does not compile is recorded as a failure above, then counts as no match, so
    // the remaining cases still run.
    if (!re) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    // The search is not anchored, so a match anywhere in the subject will do. Negative results
    // cover both no match and an error.
    const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    pcre2_code_free(re);
    return rc >= 0;
}

}  // namespace

TEST(Encodings, CodePageAliases) {
    // These aliases follow the number: 28599 less 28590 is part 9, and 28606 gives part 16. Case
    // does not matter, and 28591 has no alias.
    EXPECT_EQ(wincpaliases("cp28599"), "ISO-8859-9");
    EXPECT_EQ(wincpaliases("CP28592"), "ISO-8859-2");
    EXPECT_EQ(wincpaliases("cp28606"), "ISO-8859-16");
    EXPECT_EQ(wincpaliases("cp28591"), std::nullopt);
    EXPECT_EQ(wincpaliases("cp1200"), "UTF-16LE");
    EXPECT_EQ(iconvname("cp10000"), "MACINTOSH");
    // A name without an alias is passed on as it stands.
    EXPECT_EQ(iconvname("latin1"), "latin1");
    // Every alias the system's iconv has converts; the others fail naming themselves.
    for (const char* cp : {"cp950", "cp951", "cp20932", "cp20866", "cp20936", "cp10000", "cp10007", "cp10029",
                           "cp10079", "cp1201", "cp12001", "cp65000", "cp28605"})
        EXPECT_NO_THROW(TextReader("x", cp, "t")) << cp;
}

TEST(Encodings, UniversalopenReadsEveryEncodingToTheSameText) {
    ScratchDir dir;
    const struct {
        const char* name;
        std::string bytes;
        // The code page the caller asks for, 65001 being UTF-8. It does not bind the reader: a
        // byte order mark or the shape of UTF-16 wins over it, and Latin-1 bytes are still read
        // when UTF-8 fails.
        int cp;
        std::string text;
    } cases[] = {
        {"utf8", Text, 65001, Text},
        {"utf8-bom", "\xEF\xBB\xBF" + Text, 65001, Text},
        {"utf16le-bom", utf16("\xEF\xBB\xBF" + Text, "UTF-16LE"), 65001, Text},
        {"utf16be-bom", utf16("\xEF\xBB\xBF" + Text, "UTF-16BE"), 65001, Text},
        {"utf16le-shape", utf16(Text, "UTF-16LE"), 65001, Text},
        {"latin1", Latin1Text, 65001, Latin1AsUtf8},
        {"cp1251", "\\v 1 \xC2 \xED\xE0\xF7\xE0\xEB\xE5\r\n\\v 2\r\n", 1251, "\\v 1 В начале\n\\v 2\n"},
        {"koi8-r", "\\v 1 \xF7 \xCE\xC1\xDE\xC1\xCC\xC5\n", 20866, "\\v 1 В начале\n"},
        {"cr-only", "a\rb\r\nc", 65001, "a\nb\nc"},
    };
    for (const auto& c : cases) {
        writefile(dir / c.name, c.bytes);
        auto r = universalopen(dir / c.name, false, c.cp);
        ASSERT_TRUE(r) << c.name;
        // The text never includes the byte order mark, and CRLF and a lone CR both come out as a
        // newline. A last line without an end does not gain one.
        EXPECT_EQ(r->read(), c.text) << c.name;
        // Going back must repeat the whole text, again without the mark.
        r->seekstart();
        EXPECT_EQ(r->read(), c.text) << c.name << " after seekstart";
    }
}

TEST(Encodings, Latin1IsNotTakenForUtf16) {
    // An even number of Latin-1 bytes that also decode as UTF-16 without error.
    ScratchDir dir;
    const std::string bytes = "Caf\xE9 cr\xE8mes\n";
    // Guards the premise: with an odd length UTF-16 would be ruled out at once and the test would
    // prove nothing.
    ASSERT_EQ(bytes.size() % 2, 0u);
    writefile(dir / "l1.txt", bytes);
    auto r = universalopen(dir / "l1.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->encoding(), "WINDOWS-1252");
    EXPECT_EQ(r->read(), "Café crèmes\n");
}

TEST(Encodings, UniversalopenJudgesTheWholeFileNotItsFirstLine) {
    // Far past any prefix a reader might look at: the last line alone decides.
    const std::string longstart(70000, 'a');
    const std::string tail = longstart.substr(0, 10) + "\n";
    // One encoding is chosen for the file as a whole, so a single late byte changes how the
    // earlier lines read. In utf8-then-latin1 the lone E9 rules out UTF-8, and the valid pair C3
    // A9 on the first line then comes out as two characters. In the cp1253 case D2 is undefined
    // there, so C1 is read as Á and not as a Greek letter.
    const struct {
        const char* name;
        std::string bytes;
        int cp;
        const char* encoding;
        std::string text;
    } cases[] = {
        {"ascii-then-latin1", "good line\nbad \xE9 line\n", 65001, "WINDOWS-1252", "good line\nbad é line\n"},
        {"utf8-then-latin1", "caf\xC3\xA9\nbad \xE9\n", 65001, "WINDOWS-1252", "cafÃ©\nbad é\n"},
        {"ascii-then-utf8", "plain\n\\v 1 caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D\n", 65001, "UTF-8",
         "plain\n\\v 1 café “q”\n"},
        {"latin1-far-in", longstart + "\n\xE9\n" + tail, 65001, "WINDOWS-1252", longstart + "\né\n" + tail},
        {"utf8-far-in", longstart + "\n\xC3\xA9\n" + tail, 65001, "UTF-8", longstart + "\né\n" + tail},
        // The code page asked for is refused by a byte it lacks late in the file too.
        {"cp1253-then-latin1", "\\v 1 \xC1\n\\v 2 \xD2\n", 1253, "WINDOWS-1252", "\\v 1 Á\n\\v 2 Ò\n"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writefile(dir / c.name, c.bytes);
        auto r = universalopen(dir / c.name, false, c.cp);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->encoding(), c.encoding);
        EXPECT_EQ(r->read(), c.text);
    }
    // Rewriting such a file keeps its bytes as NAME.orig and leaves UTF-8 behind.
    ASSERT_TRUE(universalopen(dir / "ascii-then-latin1", true));
    // Opened with the default code page and rewriting on, the file is converted on disk by the
    // call itself; nothing has to be read from the reader first.
    EXPECT_EQ(readfile(dir / "ascii-then-latin1"), "good line\nbad é line\n");
    EXPECT_EQ(readfile(dir / "ascii-then-latin1.orig"), "good line\nbad \xE9 line\n");
}

TEST(Encodings, AReaderFailsAtTheLineThatDoesNotDecode) {
    TextReader r("good line\nbad \xE9 line\n", "UTF-8", "mixed.txt");
    // Decoding errors surface line by line: neither the constructor nor the first line fails,
    // although the bad byte is already in the data.
    EXPECT_EQ(r.readline(), "good line\n");
    try {
        r.readline();
        FAIL() << "the second line decoded";
    } catch (const folvane::ValueError& e) {
        // The message must give both the name passed in and the line, counted from 1.
        EXPECT_NE(std::string(e.what()).find("mixed.txt"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos);
    }
}

// Bytes that no UTF-8 text holds, such as a sequence past U+10FFFF (which glibc's own
// decoder copies through), are not UTF-8: the reader refuses or drops them, and the file
// is read by the next encoding that holds it.
TEST(Encodings, Utf8BeyondUnicodeIsNotUtf8) {
    // Worked out as UTF-8, the four bytes would stand for U+17BFC0, which is past the last code
    // point.
    const std::string past = "ab\xF5\xBB\xBF\x80 cd\n";
    folvane::utils::TextReader strict(past, "UTF-8", "past.txt");
    EXPECT_THROW(strict.readline(), folvane::ValueError);
    folvane::utils::TextReader dropping(past, "UTF-8", "past.txt", /*ignoreerrors=*/true);
    // The whole sequence goes, and the text on either side closes up.
    EXPECT_EQ(dropping.read(), "ab cd\n");
    // A NUL is valid UTF-8, in the middle of a line as anywhere.
    folvane::utils::TextReader nul(std::string("a\0b\n", 4), "UTF-8", "nul.txt");
    EXPECT_EQ(nul.read(), std::string("a\0b\n", 4));
    ScratchDir dir;
    writefile(dir / "past.txt", past);
    auto r = universalopen(dir / "past.txt");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->encoding(), "WINDOWS-1252");
    // Read as Windows-1252, the same four bytes are four separate characters, 80 being the euro
    // sign.
    EXPECT_EQ(r->read(), "ab\u00F5\u00BB\u00BF\u20AC cd\n");
}

TEST(Encodings, UndecodableEverywhereGivesNothing) {
    ScratchDir dir;
    // 0x81 is undefined in Windows-1252 and invalid UTF-8; an odd length rules out UTF-16.
    writefile(dir / "bin", "\x81\x81\x81");
    // Two outcomes to keep apart: a file that no encoding fits gives an empty result, while a
    // missing file throws.
    EXPECT_FALSE(universalopen(dir / "bin"));
    EXPECT_THROW(universalopen(dir / "absent"), folvane::FileNotFoundError);
}

TEST(Encodings, UnknownCodePageIsAClearError) {
    ScratchDir dir;
    writefile(dir / "greek.txt", "abc\n");
    // The file is plain ASCII and would read under nearly any encoding, so the error comes from
    // the code page alone. There is no quiet fallback to another encoding, and the message names
    // the page as cp and its number.
    for (int cp : {10006, 10081, 99999}) {
        try {
            universalopen(dir / "greek.txt", false, cp);
            ADD_FAILURE() << cp << " was accepted";
        } catch (const folvane::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("cp" + std::to_string(cp)), std::string::npos) << e.what();
        }
    }
}

TEST(Encodings, RewriteKeepsGuessedOriginals) {
    ScratchDir dir;
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
        // True where the encoding was a guess, from the bytes or from their shape. A byte order
        // mark or valid UTF-8 settles the matter, and then no copy is kept even though the file is
        // rewritten.
        bool backup;
    } cases[] = {
        {"latin1.sfm", Latin1Text, Latin1AsUtf8, true},
        {"shape16.sfm", utf16(Text, "UTF-16LE"), Text, true},
        {"bom16.sfm", utf16("\xEF\xBB\xBF" + Text, "UTF-16BE"), Text, false},
        {"utf8.sfm", "\xEF\xBB\xBF" + Text, Text, false},
    };
    for (const auto& c : cases) {
        writefile(dir / c.name, c.bytes);
        auto r = universalopen(dir / c.name, true);
        ASSERT_TRUE(r) << c.name;
        // The reader returned after a rewrite must still give the text, and the file on disk must
        // now hold the same text as UTF-8 without a mark.
        EXPECT_EQ(r->read(), c.text) << c.name;
        EXPECT_EQ(readfile(dir / c.name), c.text) << c.name;
        const auto orig = dir / (std::string(c.name) + ".orig");
        EXPECT_EQ(std::filesystem::exists(orig), c.backup) << c.name;
        if (c.backup) {
            EXPECT_EQ(readfile(orig), c.bytes) << c.name;
        }
    }
    // A taken backup name: the file is not rewritten, but still read.
    writefile(dir / "taken.sfm", Latin1Text);
    writefile(dir / "taken.sfm.orig", "older");
    // An existing backup is never overwritten, and since the original could then not be kept, the
    // file stays in its old encoding.
    auto r = universalopen(dir / "taken.sfm", true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->read(), Latin1AsUtf8);
    EXPECT_EQ(readfile(dir / "taken.sfm"), Latin1Text);
    EXPECT_EQ(readfile(dir / "taken.sfm.orig"), "older");
}

TEST(Encodings, LongFilesAcrossDecodingChunks) {
    ScratchDir dir;
    std::string text;
    // As UTF-16 this comes to more than a megabyte. The line numbers vary in length, so line ends
    // fall at shifting positions, and a CR can be parted from its LF wherever the data is split.
    for (int i = 0; i < 20000; ++i) text += "\\v " + std::to_string(i) + " Ἐν ἀρχῇ ἦν ὁ λόγος\r\n";
    writefile(dir / "long16", utf16("\xEF\xBB\xBF" + text, "UTF-16LE"));
    auto r = universalopen(dir / "long16");
    ASSERT_TRUE(r);
    size_t n = 0;
    // An empty result marks the end of the text; a blank line would still hold its newline.
    while (auto line = r->readline()) {
        ASSERT_EQ(*line, "\\v " + std::to_string(n) + " Ἐν ἀρχῇ ἦν ὁ λόγος\n");
        ++n;
    }
    // The loop alone would accept a text that ends early, so the count is checked too.
    EXPECT_EQ(n, 20000u);
}

TEST(Encodings, Htmlprotect) {
    // Ampersands of the input are escaped, but not those of the entities just produced, so &lt;
    // does not turn into &amp;lt;.
    EXPECT_EQ(htmlprotect("a<b & \"c\""), "a&lt;b &amp; &quot;c&quot;");
    EXPECT_EQ(htmlprotect("it's > x"), "it&apos;s &gt; x");
    EXPECT_EQ(htmlprotect("plain ünïcode"), "plain ünïcode");
}

TEST(Encodings, Texprotect) {
    // A small u takes exactly four hex digits and a capital U eight, so the t after 00e9 stays
    // text.
    EXPECT_EQ(texprotect("\\u00e9t\\U0001F600"), "ét\U0001F600");
    // The marker goes between the two slashes after a colon, so that no double slash is left in
    // the output.
    EXPECT_EQ(texprotect("ab://cd"), "ab:/\\ZWNBSP/cd");
    EXPECT_EQ(texprotect("see https://x.org and ftp://y"), "see https:/\\ZWNBSP/x.org and ftp:/\\ZWNBSP/y");
    EXPECT_EQ(texprotect("\\u12 and \\U0001F6"), "\\u12 and \\U0001F6");  // too few digits
    EXPECT_EQ(texprotect("\\UFFFFFFFF"), "\uFFFD");                        // beyond Unicode
}

TEST(Encodings, RegexLocaliserRewritesShortcuts) {
    // The inside of a character class, without brackets, so that it can be used plain, negated or
    // within a larger class. It has letters, marks, modifier symbols, the hyphen and the two
    // zero-width joiners, but no digits or underscore, which PCRE2's own \w would include.
    const std::string W = "\\p{L}\\p{M}\\p{Sk}\\-\\x{200C}\\x{200D}";
    // \bb becomes a lookbehind for the start or a non-word character, and \ba a lookahead for the
    // end or one. Neither consumes anything, so a match covers only the word. \BB and \BA use the
    // same form with the class not negated.
    EXPECT_EQ(regex_localiser("\\bbword\\ba"), "(?<=^|[^" + W + "])word(?=$|[^" + W + "])");
    EXPECT_EQ(regex_localiser("\\BB\\BA"), "(?<=^|[" + W + "])(?=$|[" + W + "])");
    EXPECT_EQ(regex_localiser("\\w+\\W"), "[" + W + "]+[^" + W + "]");
    // Left alone are a bare \b, other shortcuts, a w after an escaped backslash, quoted text, and
    // \W or \ba inside a class. In the last pattern the first ] is an ordinary member, so the
    // class runs on to the second.
    for (const char* same : {"\\b", "\\d+", "\\\\w", "\\Q\\w\\E", "[\\W]", "[]\\ba]"})
        EXPECT_EQ(regex_localiser(same), same);
    // Inside a class \w is replaced by the bare contents, since a second pair of brackets would
    // end the class too soon.
    EXPECT_EQ(regex_localiser("[\\w.]"), "[" + W + ".]");
}

TEST(Encodings, RegexLocaliserPatternsMatchWords) {
    // Combining marks, hyphens and joiners belong to words.
    const struct {
        const char* pattern;
        const char* subject;
        bool match;
    } cases[] = {
        {"\\bbword\\ba", "a word here", true},
        {"\\bbword\\ba", "wordy", false},
        {"\\bbword\\ba", "word", true},
        {"\\bbord\\ba", "w\u0301ord", false},    // a combining accent joins the letters
        {"\\bbe\\ba", "x-e", false},              // so does a hyphen
        {"\\bb\u0915\\ba", "\u0915\u200D", false},  // and a zero-width joiner
        {"^\\w+$", "ma\u0308dchen\u02BC", true},  // marks and modifier letters
        {"\\W", "a b", true},
    };
    // Runs the rewritten pattern, not its text, so the cases show what the lookarounds do. In the
    // accent case the mark before the o counts as part of a word, so ord does not start one there.
    for (const auto& c : cases)
        EXPECT_EQ(matches(regex_localiser(c.pattern), c.subject), c.match) << c.pattern << " on " << c.subject;
}

TEST(Encodings, Dropinvalidutf8) {
    EXPECT_EQ(dropinvalidutf8("ok é"), "ok é");
    // The E9 announces two more bytes that do not come; only it is dropped and the b after it is
    // kept. The C3 cut off by the end of the text goes too.
    EXPECT_EQ(dropinvalidutf8("a\xE9" "b\xC3"), "ab");
    // A NUL is removed here although it is valid UTF-8, whereas TextReader keeps it.
    EXPECT_EQ(dropinvalidutf8(std::string("a\0b", 3)), "ab");
}
