// Applying changes: templates with groups, escapes and functions, contexts, the order of
// changes, and the errors of a change that cannot be applied.
#include <gtest/gtest.h>

#include <glib.h>

#include "changes/changes.h"
#include "changes/runner.h"
#include "changes/helpers.h"

using namespace folvane::changes;
using changestest::readText;
using testsupport::ScratchDir;

namespace {

struct Applied {
    std::optional<std::string> out;
    std::vector<std::string> errors;
};

// The changes file is written in dir, so that messages can be told by its path.
Applied apply(const ScratchDir& dir, const std::string& changes, const std::string& text,
              std::optional<std::string> book = "GEN") {
    auto r = readText(dir, changes);
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
    Applied a;
    a.out = runChanges(r.list(), book, text, [&](const std::string& m) { a.errors.push_back(m); });
    return a;
}

Applied apply(const std::string& changes, const std::string& text, std::optional<std::string> book = "GEN") {
    ScratchDir dir;
    return apply(dir, changes, text, std::move(book));
}

}  // namespace

TEST(RunChanges, Replacements) {
    struct Case {
        const char* changes;
        const char* in;
        const char* out;
        const char* book;
    };
    const Case cases[] = {
        // function templates
        {R"c("(\w+)" > "$upper{\1}")c", "ab cd", "AB CD", "GEN"},
        {R"c("x" > "$set{n, 5}")c" "\n" R"c("y" > "$var{n}")c", "xy", "5", "GEN"},
        {R"c("a" > "$var{bk}")c", "a", "MAT", "MAT"},
        {R"c("a" > "$nosuch{b}")c", "a", "b", "GEN"},
        {R"c("a" > "$lower{X$upper{y}Z}")c", "a", "xyz", "GEN"},
        {R"c("(\w+)" > "$title{\1}")c", "élan vital o'neil", "Élan Vital O'Neil", "GEN"},
        {R"c("a" > "$var{missing}[\u00e9\t]")c", "a", "[é\t]", "GEN"},
        {R"c("a" > "\$upper{b}")c", "a", "\\$upper{b}", "GEN"},
        {R"c("a" > "$set{k,v}$var{k}$var{k}")c", "aa", "vvvv", "GEN"},
        // template texts
        {R"c("(a)(b)" > "\2\1")c", "ab", "ba", "GEN"},
        {R"c("(?P<first>a)(?<second>b)" > "\g<second>\g<first>\g<0>\0")c", "ab", "baabab", "GEN"},
        {R"c("(a)|(b)" > "[\1\2]")c", "ab", "[a][b]", "GEN"},
        {R"c("a" > "\\w\n\u00e9\U0001F600\"\.")c", "a", "\\w\né😀\"\\.", "GEN"},
        {R"c("(\w)(\w)(\w)(\w)(\w)(\w)(\w)(\w)(\w)(\w)" > "\10\1")c", "abcdefghij", "ja", "GEN"},
        {R"c("x*" > "-")c", "abxd", "-a-b--d-", "GEN"},
        {R"c("^" > "> ")c", "a\nb", "> a\n> b", "GEN"},
        {R"c("." > "")c", "a\nb", "\n", "GEN"},
        {R"c("(?<=\\v 1 )a" > "b")c", "\\v 1 a \\v 2 a", "\\v 1 b \\v 2 a", "GEN"},
        {R"c("\p{Lu}\p{Ll}+" > "W")c", "Ünter Straße", "W W", "GEN"},
        // each change works on the result of the one before
        {R"c("a" > "b")c" "\n" R"c("b" > "c")c", "ab", "cc", "GEN"},
        // book contexts
        {R"c(at GEN "a" > "b")c", "a", "a", "EXO"},
        {R"c(at GEN "a" > "b")c", "a", "b", "GEN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes);
        auto a = apply(c.changes, c.in, c.book);
        EXPECT_TRUE(a.errors.empty()) << a.errors[0];
        EXPECT_EQ(a.out, c.out);
    }
}

TEST(RunChanges, NoBookMeansBookContextsAreSkipped) {
    auto a = apply(R"c(at GEN "a" > "b")c" "\n" R"c("a" > "$var{bk}c")c", "a", std::nullopt);
    EXPECT_EQ(a.out, "c");
}

TEST(RunChanges, EmptyListAndNoText) {
    EXPECT_EQ(runChanges({}, "GEN", "text"), "text");
    EXPECT_EQ(runChanges({}, "GEN", std::nullopt), std::nullopt);
    auto a = apply(R"c("a" > "b")c", "", "GEN");
    EXPECT_EQ(a.out, "");
    ScratchDir dir;
    EXPECT_EQ(runChanges(readText(dir, "\"a\" > \"b\"").list(), "GEN", std::nullopt), std::nullopt);
}

TEST(RunChanges, EngineErrorsSkipTheChangeAndNameItsLocation) {
    struct Case {
        const char* bad;
        const char* message;
    };
    const Case cases[] = {
        {R"c("(a)" > "\2")c", "invalid group reference 2"},
        {R"c("a" > "\g<nosuch>")c", "unknown group name nosuch"},
        {R"c("a" > "\q")c", "bad escape \\q"},
        // backtracks exponentially: stopped by the match limit
        {R"c("(a|aa)+$" > "x")c", "the pattern backtracks too much"},
        {R"c("(a+)+$" > "z")c", "the pattern backtracks too much"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        std::string text = "a" + std::string(5000, 'a') + std::string(40, 'x') + "c";
        ScratchDir dir;
        auto r = readText(dir, std::string("\"c\" > \"C\"\n") + c.bad + "\n\"a\" > \"A\"\n");
        std::vector<std::string> errors;
        auto out = runChanges(r.list(), "GEN", text, [&](const std::string& m) { errors.push_back(m); });
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("\n at " + (dir / "changes.txt").string() + " line 2"), std::string::npos)
            << errors[0];
        // the changes before and after it still apply
        EXPECT_EQ(*out, std::string(5001, 'A') + std::string(40, 'x') + "C");
    }
}

TEST(RunChanges, TypeErrorEndsTheRunWithTheLocation) {
    ScratchDir dir;
    auto r = readText(dir, "\"x\" > \"$set{n}\"");
    try {
        runChanges(r.list(), "GEN", "x");
        FAIL() << "no TypeError";
    } catch (const folvane::TypeError& e) {
        EXPECT_NE(std::string(e.what()).find("\n at " + (dir / "changes.txt").string() + " line 1"),
                  std::string::npos)
            << e.what();
    }
}

TEST(RunChanges, VariablesLiveForOneRun) {
    ScratchDir dir;
    auto r = readText(dir, "\"x\" > \"$set{n, $var{n}1}\"\n\"y\" > \"$var{n}\"");
    EXPECT_EQ(runChanges(r.list(), "GEN", "xxy"), "11");
    EXPECT_EQ(runChanges(r.list(), "GEN", "xy"), "1");
}

TEST(RunChanges, ContextFunctionsNest) {
    auto outer = std::make_shared<const Regex>(R"c(\[.*?\])c", Regex::DotAll);
    auto inner = std::make_shared<const Regex>(R"c(\(.*?\))c", Regex::DotAll);
    auto fn = make_contextsfn("GEN", {outer, nullptr, inner});
    ApplyFn upper = [](std::string_view t) {
        std::string s(t);
        for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    EXPECT_EQ(fn(upper, "GEN", "a (b) [c (d) e] (f)"), "a (b) [c (D) e] (f)");
    EXPECT_EQ(fn(upper, "EXO", "[(d)]"), "[(d)]");
    EXPECT_EQ(fn(upper, std::nullopt, "[(d)]"), "[(d)]");
    EXPECT_EQ(make_contextsfn(std::nullopt, {})(upper, std::nullopt, "ab"), "AB");
}

TEST(RunChanges, InvalidUtf8IsAnEngineError) {
    ScratchDir dir;
    auto r = readText(dir, "\"a\" > \"b\"");
    std::vector<std::string> errors;
    auto out = runChanges(r.list(), "GEN", std::string("a\xff"), [&](const std::string& m) { errors.push_back(m); });
    EXPECT_EQ(out, std::string("a\xff"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("UTF-8"), std::string::npos) << errors[0];
}

// A book is checked for valid UTF-8 once, and later changes skip the check while the
// text stays valid. Whatever makes it invalid on the way must bring the check back: the
// next change then fails as it does on invalid input, never matching on broken text.
namespace {

// The engine's errors of a run over a list built in code.
Applied applyList(const ChangeList& list, const std::string& text) {
    Applied a;
    a.out = runChanges(list, "GEN", text, [&](const std::string& m) { a.errors.push_back(m); });
    return a;
}

// Expects exactly one error, a UTF-8 one, from the given line of the file.
void expectUtf8Error(const Applied& a, const std::string& location) {
    ASSERT_EQ(a.errors.size(), 1u) << (a.errors.empty() ? "" : a.errors[1]);
    EXPECT_NE(a.errors[0].find("UTF-8"), std::string::npos) << a.errors[0];
    EXPECT_NE(a.errors[0].find("\n at " + location), std::string::npos) << a.errors[0];
}

}  // namespace

TEST(RunChanges, TemplateFunctionReturningInvalidBytes) {
    const char* bytes[] = {"\xC3", "\xFF", "\xED\xA0\x80", "\xC0\xAF", "a\xE2\x82"};
    for (const char* b : bytes) {
        SCOPED_TRACE(testing::PrintToString(std::string(b)));
        ChangeList list{
            Change{std::monostate{}, std::make_shared<const Regex>("é"),
                   TemplateFn([b](ChangeRun&, const Match&) { return std::string(b); }), "first line 1"},
            Change{std::monostate{}, std::make_shared<const Regex>("x"), std::string("y"), "second line 2"},
        };
        auto a = applyList(list, "éxé");
        EXPECT_EQ(a.out, std::string(b) + "x" + b);
        expectUtf8Error(a, "second line 2");
    }
}

TEST(RunChanges, ContextPiecesCutAtCharactersKeepTheTextValid) {
    auto a = apply(R"c(in "\[.*?\]": "é" > "è")c" "\n" R"c("è" > "ê")c", "é[é]é");
    EXPECT_EQ(a.out, "é[ê]é");
    EXPECT_TRUE(a.errors.empty()) << a.errors[0];
}

TEST(RunChanges, ValidTextThroughManyChanges) {
    struct Case {
        const char* changes;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"c("é" > "e\u0301")c" "\n" R"c("(\w)\u0301" > "[\1]")c" "\n" R"c("\[(.)\]" > "$upper{\1}😀")c",
         "café é", "cafE😀 E😀"},
        {R"c("(\w+)" > "$title{\1}")c" "\n" R"c("Ω" > "ω")c" "\n" R"c("ß" > "ss")c" "\n" R"c("\bΣ" > "σ")c",
         "ωmega straße σ", "ωmega Strasse σ"},
        {R"c("(.)" > "\1\1")c" "\n" R"c("😀😀" > "\U0001F601")c" "\n" R"c("(?<=😁)é+" > "-")c",
         "😀é", "😁-"},
        {R"c(in "«.*?»": "\p{Ll}" > "$upper{\0}")c" "\n" R"c("[«»]" > "\u201C")c", "é «ça ü» ö", "é “ÇA Ü“ ö"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes);
        auto a = apply(c.changes, c.in);
        EXPECT_TRUE(a.errors.empty()) << a.errors[0];
        EXPECT_EQ(a.out, c.out);
    }
}

// A change's work over one book is bounded however its pattern backtracks or its result
// grows; the change stops with a message naming its line, and the others still apply.
TEST(RunChanges, WorkOverABookIsBounded) {
    struct Case {
        const char* change;
        std::string text;
        const char* message;
    };
    std::string runs;  // each run stays under the match limit of one call; all of them do not
    for (int i = 0; i < 3000; ++i) runs += "aaaaaaaaaaaaaaaaaa z ";
    runs += "b";  // else PCRE2 sees at once that no b can match
    const Case cases[] = {
        {R"c("(a+)+b" > "x")c", runs, "the pattern backtracks too much"},
        {R"c("(?s)(.+)" > "\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1")c", std::string(100'000, 'z'), "grows beyond"},
        {R"c("(?s)(.+)" > "$upper{\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1}")c", std::string(100'000, 'z'), "grows beyond"},
        {R"c(in "(?s).+": "z" > "\0\0\0\0\0\0\0\0\0\0")c", std::string(200'000, 'z'), "grows beyond"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ScratchDir dir;
        // Doubling changes one after another: each would be within its own bound.
        std::string doubling;
        for (int i = 0; i < 40; ++i) doubling += R"c("(?s)(.+)" > "\1\1")c" "\n";
        auto a = apply(dir, std::string(c.change) + "\n\"z\" > \"Z\"\n" + doubling, c.text);
        ASSERT_FALSE(a.errors.empty());
        EXPECT_NE(a.errors[0].find(c.message), std::string::npos) << a.errors[0];
        EXPECT_NE(a.errors[0].find("\n at " + (dir / "changes.txt").string() + " line 1"), std::string::npos)
            << a.errors[0];
        ASSERT_TRUE(a.out);
        EXPECT_EQ(a.out->find('z'), std::string::npos);
        EXPECT_LE(a.out->size(), 4 * c.text.size() + (size_t{1} << 20));
    }
}

// A search for a pattern that starts with a digit skips U+2000 to U+9FFF, where no script
// has its digits; should a Unicode update put some there, this says so.
TEST(RunChanges, NoDecimalDigitsBetweenU2000AndU9FFF) {
    std::string all;
    for (gunichar c = 0x2000; c <= 0x9FFF; ++c) {
        char buf[8];
        all.append(buf, g_unichar_to_utf8(c, buf));
    }
    // The "é" keeps the search on every character, digits' look-ahead or not.
    const Regex digit("\\d|[[:digit:]]|é");
    auto m = digit.search(all);
    EXPECT_FALSE(m) << "a decimal digit at byte " << m->start();
}

// Classes that follow Unicode (\s, \d, \w, \W, \b, POSIX classes, caseless letters) find
// matches that start with a character beyond ASCII as well as with an ASCII one, however
// the search skips ahead to the places a match may start.
TEST(RunChanges, MatchesStartingBeyondAscii) {
    struct Case {
        const char* changes;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"c("\s+\)" > "]")c", "a\u2003) b )", "a] b]"},
        {R"c("\b(\d+)th\b" > "[\1]")c", "\u0663th 4th 5thx", "[\u0663] [4] 5thx"},
        {R"c("\b\w+\b" > "X")c", "été ok ñ", "X X X"},
        {R"c("\W+" > "_")c", "a—b c", "a_b_c"},
        {R"c("[[:alpha:]]+" > "A")c", "ñu 1 zé", "A 1 A"},
        {R"c("(?i)\bk\w*" > "K")c", "\u212Aelvin kelvin", "K K"},
        {R"c("\d|é" > "=")c", "\u0663é1a", "===a"},
        {R"c("\s*x" > "-")c", "\u00A0x x", "--"},
        {R"c("(?<=\s)\S+" > "w")c", "a\u3000\u201Chi\u201D b", "a\u3000w w"},
        // A word start is a word start after any character that is no word character, and
        // never inside a word, whatever script the word is in.
        {R"c("\b(one|two) " > "N ")c", "one someone two_two \u00E9two \u201Ctwo 1one \u0663two -two ",
         "N someone two_two \u00E9two \u201CN 1one \u0663two -N "},
        {R"c("\bone|two" > "N")c", "one someone network", "N someone neNrk"},
        // Digits of every script, between the quotation marks a search for digits skips.
        {R"c("(\d)-(\d)" > "\1\u2013\2")c", "\u201C1-2\u201D \u0663-\u0664 \uFF13-\uFF14 \U0001D7D0-\U0001D7D1",
         "\u201C1\u20132\u201D \u0663\u2013\u0664 \uFF13\u2013\uFF14 \U0001D7D0\u2013\U0001D7D1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changes);
        auto a = apply(c.changes, c.in);
        EXPECT_TRUE(a.errors.empty()) << a.errors[0];
        EXPECT_EQ(a.out, c.out);
    }
}
