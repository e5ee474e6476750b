// USJ: the node shape and key order, what is left out, attributes that share a name with
// a node key, and the peer suite's expected USJ compared with ours.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usjproc.h"
#include "tarnel/usxmilestones.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;
namespace fs = std::filesystem;

// Each case is checked four ways: USX to the exact USJ text, USJ back to a tree that survives one
// more write and read, and both directions again through the JSON structure instead of text. Since
// the text is compared as a string, a change in key order or spacing fails just as a wrong value
// does.
TEST(Usj, NodesKeysAndWhatIsLeftOut) {
    struct Case {
        const char* name;
        std::string usx;
        std::string usj;
    };
    // The order of the cases matters: the checks after the loop pick the table cell as cases[5]
    // and the attribute named type as cases[6], so add new cases at the end. A root without a
    // version attribute is expected to give "3.1", while the second case keeps its own "3.0".
    const Case cases[] = {
        {"para with an empty verse",
         R"(<usx><para style="p">In the <verse style="v" number="1"/> beginning</para></usx>)",
         R"({"type":"USJ","version":"3.1","content":[{"type":"para","marker":"p","content":["In the ",)"
         R"({"type":"verse","marker":"v","number":"1"}," beginning"]}]})"},
        {"end milestones and layout tails dropped",
         "<usx version=\"3.0\"><para style=\"p\" vid=\"GEN 1:1\">a<verse eid=\"GEN 1:1\"/>\n  </para></usx>",
         R"({"type":"USJ","version":"3.0","content":[{"type":"para","marker":"p","content":["a"]}]})"},
        {"blanks between runs are text",
         R"(<usx><para style="p"><char style="wj">a</char> <char style="wj">b</char></para></usx>)",
         R"({"type":"USJ","version":"3.1","content":[{"type":"para","marker":"p","content":[{"type":"char","marker":"wj","content":["a"]}," ",{"type":"char","marker":"wj","content":["b"]}]}]})"},
        {"a line break between runs parts them; after the last one it is layout",
         "<usx><para style=\"p\"><char style=\"wj\">a</char>\n<char style=\"wj\">b</char>\n</para></usx>",
         R"({"type":"USJ","version":"3.1","content":[{"type":"para","marker":"p","content":[{"type":"char","marker":"wj","content":["a"]}," ",{"type":"char","marker":"wj","content":["b"]}]}]})"},
        {"inside a note's run a line break at its end still parts it from the next run",
         "<usx><para style=\"p\">x<note style=\"f\" caller=\"+\"><char style=\"ft\">a<char style=\"w\">b</char>\n</char>"
         "<char style=\"fq\">c</char></note></para></usx>",
         R"({"type":"USJ","version":"3.1","content":[{"type":"para","marker":"p","content":["x",{"type":"note","marker":"f","caller":"+","content":[)"
         R"({"type":"char","marker":"ft","content":["a",{"type":"char","marker":"w","content":["b"]}," "]},{"type":"char","marker":"fq","content":["c"]}]}]}]})"},
        {"table cell", R"(<usx><table><row style="tr"><cell style="tc2" colspan="2" align="start">x</cell></row></table></usx>)",
         R"({"type":"USJ","version":"3.1","content":[{"type":"table","content":[{"type":"table:row","marker":"tr","content":[)"
         R"({"type":"table:cell","marker":"tc2","colspan":"2","align":"start","content":["x"]}]}]}]})"},
        {"an attribute named type", R"(<usx><para style="p"><ms style="zlink" type="source" id="x"/></para></usx>)",
         R"({"type":"USJ","version":"3.1","content":[{"type":"para","marker":"p","content":[{"type":"ms","marker":"zlink","@type":"source","id":"x"}]}]})"},
    };
    for (const Case& c : cases) {
        Document d = parsexmlstring(c.usx);
        EXPECT_EQ(writeusj(d.root), c.usj) << c.name;
        // Read from the expected text, not from our own output, so a fault in the writer cannot
        // hide one in the reader. The tree is compared with its own second round trip and not with
        // d, because d still holds the eid verse, the vid and the layout blanks that USJ leaves
        // out.
        Document back = parseusj(c.usj);
        Document again = parseusj(writeusj(back.root));
        EXPECT_EQ(writexml(back.root), writexml(again.root)) << c.name;
        // The structure form agrees with the text form.
        EXPECT_EQ(usxtousj(d.root).dump(), nlohmann::ordered_json::parse(c.usj).dump()) << c.name;
        // The temporary document from usjtousx lives until the end of the full expression, so its
        // root is still valid while writexml reads it.
        EXPECT_EQ(writexml(usjtousx(usxtousj(d.root)).root), writexml(back.root)) << c.name;
    }
    // On the way back the node's own "type" becomes the tag, here ms, and "@type" becomes the
    // attribute type again with the value "source". Mixing the two up would turn the milestone
    // into an element named source.
    Document t = parseusj(cases[6].usj);
    EXPECT_EQ(t->children[0]->children[0]->get("type", ""), "source");
    EXPECT_EQ(t->children[0]->children[0]->tag, "ms");
    // The path runs table, row, cell: the USJ type "table:cell" must lose its prefix and come back
    // as the plain tag cell.
    Document cell = parseusj(cases[5].usj);
    EXPECT_EQ(cell->children[0]->children[0]->children[0]->tag, "cell");
}

TEST(Usj, BadInputIsASyntaxError) {
    // In turn: no text at all, an array at the top, a node without a type, a number as content,
    // and JSON that breaks off. The first and last fail as JSON, the others only by shape, yet
    // callers must see the same error type for all five.
    for (const char* bad : {"", "[1,2]", "{\"type\":\"USJ\",\"content\":[{\"marker\":\"p\"}]}", "{\"type\":\"USJ\",\"content\":[1]}",
                            "{\"type\":\"USJ\",\"content\":[{\"type\":\"para\""})
        EXPECT_THROW(parseusj(bad), folvane::SyntaxError) << bad;
}

// Ours (with milestones added, as their files carry sids) against the suite's origin.json.
// The cases that differ are listed; the report says why.
TEST(Usj, PeerSuiteComparison) {
    REQUIRE_SHARED(dir, "corpus/peer-tests/usfm-grammar");
    int same = 0, differ = 0, skipped = 0;
    std::ostringstream log;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename() != "origin.usfm") continue;
        fs::path json = e.path().parent_path() / "origin.json";
        Document theirs;
        // Anything thrown while the peer's file is read or parsed counts as a skip. Our own parse
        // below stands outside the try, so an exception there fails the test instead of being
        // counted.
        try {
            theirs = parseusj(testsupport::readfile(json));
        } catch (const std::exception&) {
            ++skipped;
            continue;
        }
        USFMParser p(testsupport::readfile(e.path()));
        Document ours = p.parse();
        cleanup(ours.root);
        addesids(ours.root);
        // Our tree goes out to USJ and back, so both sides have passed through the same reader and
        // lack the same things USJ cannot hold. Only then are both put in canonical form.
        Document oursback = parseusj(writeusj(ours.root));
        canonicalise(oursback.root);
        canonicalise(theirs.root);
        std::string report;
        // The differences are gathered per case and reach the log only when the trees differ,
        // under the path of the case's folder.
        bool eq = etCmp(oursback.root, theirs.root, true, [&](const std::string& s) { report += "    " + s + "\n"; });
        (eq ? same : differ)++;
        if (!eq) log << fs::relative(e.path().parent_path(), dir).string() << "\n" << report;
    }
    std::cout << "peer USJ cases equal: " << same << ", different: " << differ << ", skipped: " << skipped << "\n";
    // The detailed log is written only when the variable names a file; the temporary stream closes
    // it at the end of the statement.
    if (const char* out = std::getenv("USJ_PEER_REPORT")) std::ofstream(out) << log.str();
    // Differing cases do not fail the test. This line does fail if no case was compared at all,
    // for instance when the folder holds no origin.usfm.
    EXPECT_GT(same, 0);
}

// Text is escaped as the JSON library escapes it, in both the UTF-8 and the ASCII form:
// quotes, backslashes, control characters, characters past U+FFFF, and bytes that are
// not UTF-8 (written as U+FFFD).
TEST(Usj, TextIsEscapedAsJsonEscapesIt) {
    // The string with a NUL needs its length of 5, or it would end at "nul". The malformed UTF-8
    // covers a stray byte, a cut sequence, an overlong form, a surrogate and a value past
    // U+10FFFF.
    const std::string texts[] = {
        "plain",        "say \"hi\"",       "a\\b",          "tab\tnew\nline\r",     std::string("nul\0x", 5),
        "\x01\x1f\x7f", "caf\xc3\xa9",      "\xe2\x80\x99",  "\xf0\x9f\x98\x81 emoji", "bad \xff byte",
        "cut \xe2\x80", "over\xc0\xaflong", "\xed\xa0\x80s", "\xf4\x90\x80\x80 big",   "\b\f",
    };
    for (const std::string& t : texts)
        for (bool ascii : {false, true}) {
            // The text is set on the finished tree, since XML could not carry a NUL or the
            // malformed bytes through the parser.
            Document d = parsexmlstring(R"(<usx><para style="p">x</para></usx>)");
            d->children[0]->text = t;
            const std::string usj = writeusj(d.root, {.ascii = ascii});
            // The replace handler is needed because the library's default throws on malformed
            // UTF-8.
            const std::string want =
                nlohmann::json(t).dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
            const std::string before = R"("content":[)";
            // The last "content" array is the paragraph's; the root's comes before it. As want
            // includes its closing quote, comparing want.size() bytes also catches output that
            // runs on too long.
            const size_t at = usj.rfind(before);
            ASSERT_NE(at, std::string::npos) << usj;
            EXPECT_EQ(usj.substr(at + before.size(), want.size()), want) << (ascii ? "ascii " : "") << t;
        }
}

// Written to a stream in pieces, a book of several megabytes is the same text as when it
// is written whole.
TEST(Usj, StreamedOutputIsTheSameText) {
    std::string usfm = "\\id GEN\n\\c 1\n";
    // Verse numbers run from 1 to 200 and start over: i = 199 gives 200, i = 200 gives 1. The
    // angle brackets, ampersand and quotes make both writers escape text all along the output.
    for (int i = 0; i < 60000; ++i) usfm += "\\p \\v " + std::to_string(i % 200 + 1) + " some <text> & \"more\"\n";
    USFMParser p(usfm);
    Document d = p.parse();
    std::ostringstream xml, usj;
    writexml(xml, d.root);
    writeusj(usj, d.root);
    // Guards the test itself: below 3 MiB (3 << 20 is 3145728 bytes) the output might no longer be
    // long enough to be written in several pieces.
    ASSERT_GT(xml.str().size(), size_t(3) << 20);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of several
    // megabytes.
    EXPECT_TRUE(xml.str() == writexml(d.root));
    EXPECT_TRUE(usj.str() == writeusj(d.root));
}
