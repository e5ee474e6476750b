// Clean-up, canonical form, repairs and comparison of USX trees.
#include <gtest/gtest.h>

#include "tarnel/usfmparser.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;

namespace {

// Parses and cleans up in one step, so the expected strings show the tree after cleanup, not what
// the parser alone builds.
Document parsed(const std::string& usfm) {
    USFMParser p(usfm);
    Document d = p.parse();
    cleanup(d.root);
    return d;
}

// Returns only what stands between the root's start tag and its end tag, so the cases need not
// repeat the root or its attributes. For a usx root holding one empty q para it gives just <para
// style="q" />.
std::string body(const ParentElement* root) {
    std::string x = writexml(root);
    // The search for ">" starts at "<usx", so an XML declaration before the root would not be
    // taken for the start tag.
    size_t a = x.find('>', x.find("<usx")) + 1;
    return x.substr(a, x.rfind("</usx>") - a);
}

// Wraps a fragment in a root, so a case may hold several paragraphs side by side. The root says
// 3.0 whatever version a test later passes to canonicalise.
Document xml(const std::string& s) { return parsexmlstring("<usx version=\"3.0\">" + s + "</usx>"); }

}  // namespace

// Some results worth tracing: \tc2-4 spans 4 - 2 + 1 = 3 columns, while the backward range \tc4-3
// keeps style tc4 and gets no colspan. The old \fig form has seven fields by position; its two
// empty ones give no attribute, and the first becomes both alt and the text.
TEST(UsxModel, CleanupFromUsfm) {
    struct Case {
        const char* usfm;
        // Where a letter such as b follows \xA0, the literal is split in two, because a hex escape
        // swallows every hex digit after it.
        const char* usx;
    } cases[] = {
        {"\\p  Hello  ", "<para style=\"p\">Hello</para>"},
        {"\\p a~b a\\~b a\\\\b a\\|b", "<para style=\"p\">a\xC2\xA0" "b a~b a\\b a|b</para>"},
        {"\\p \\w x|lemma=\"a\\|b\\\\c\\\"d\"\\w*", "<para style=\"p\"><char style=\"w\" lemma=\"a|b\\c&quot;d\">x</char></para>"},
        {"\\tr \\tc2-4 a \\thr1 b \\tcc1 c", "<table><row style=\"tr\"><cell style=\"tc2\" colspan=\"3\" align=\"start\">"
                                            "a </cell><cell style=\"thr1\" align=\"end\">b </cell><cell style=\"tcc1\" "
                                            "align=\"center\">c</cell></row></table>"},
        {"\\tr \\tc4-3 a", "<table><row style=\"tr\"><cell style=\"tc4\" align=\"start\">a</cell></row></table>"},
        {"\\p \\fig Desc|pic.jpg|col|||My caption|1:2\\fig*",
         "<para style=\"p\"><figure style=\"fig\" alt=\"Desc\" file=\"pic.jpg\" size=\"col\" caption=\"My caption\" "
         "ref=\"1:2\">Desc</figure></para>"},
        {"\\p \\fig x|src=\"a.jpg\"\\fig*", "<para style=\"p\"><figure style=\"fig\" file=\"a.jpg\">x</figure></para>"},
        {"\\p \\x - \\xt Gen 1:1|href=\"GEN 1:1\"\\xt*\\x*",
         "<para style=\"p\"><note style=\"x\" caller=\"-\"><char style=\"xt\" href=\"GEN 1:1\"><ref loc=\"GEN 1:1\" "
         "gen=\"true\">Gen 1:1</ref></char></note></para>"},
        {"\\c 1\n\\p \\v 1 a \\v 2 b  ",
         "<chapter style=\"c\" number=\"1\" /><para style=\"p\"><verse style=\"v\" number=\"1\" />a <verse style=\"v\" "
         "number=\"2\" />b</para>"},
    };
    for (auto& c : cases) EXPECT_EQ(body(parsed(c.usfm).root), c.usx) << c.usfm;
}

TEST(UsxModel, Strnormal) {
    struct Case {
        const char* text;
        const char* tag;
        // Works as two bits: 1 trims the start, 2 trims the end, 3 both, and 0 leaves the ends
        // alone. So " x " gives "x " with 1 and " x" with 2.
        int mode;
        const char* out;
    } cases[] = {
        {"  a \t\n b  ", "para", 3, "a b"},   {"  a \n\n  b  ", "note", 0, "  a\nb  "},
        {"a &amp;lt; b", "", 0, "a < b"},     {" x ", "char", 1, "x "},
        {" x ", "char", 2, " x"},             {"a\r\nb", "cell", 0, "a\r\nb"},
        {"a \t\n\t b", "usx", 0, "a\nb"},
    };
    // The tag decides what a run of blanks with a line break becomes: one space in a para, one
    // line break in a note or usx, and no change for the cell case. Entities are undone twice, so
    // "&amp;lt;" becomes "&lt;" and then "<".
    for (auto& c : cases) EXPECT_EQ(strnormal(c.text, c.tag, c.mode), c.out) << c.text;
}

// Loose text in a note is gathered into one ft run, together with a nested run such as w beside
// it, even when w comes first. An fr run ends up outside that wrapper.
TEST(UsxModel, CanonicalNoteContent) {
    struct Case {
        const char* in;
        // Passed to canonicalise and decides the outcome: the same cross-reference loses its xt
        // wrapper and gen attribute for 3.1 but stays as it is for 3.0.
        const char* version;
        const char* out;
    } cases[] = {
        {"<note style=\"f\" caller=\"+\">Text here</note>", "3.0",
         "<note style=\"f\" caller=\"+\"><char style=\"ft\">Text here</char></note>"},
        {"<note style=\"f\" caller=\"+\"><char style=\"fr\">1.1 </char>a <char style=\"w\">w</char> b</note>", "3.0",
         "<note style=\"f\" caller=\"+\"><char style=\"fr\">1.1 </char><char style=\"ft\">a <char style=\"w\">w</char> b"
         "</char></note>"},
        {"<note style=\"f\" caller=\"+\"><char style=\"w\">w</char> b</note>", "3.0",
         "<note style=\"f\" caller=\"+\"><char style=\"ft\"><char style=\"w\">w</char> b</char></note>"},
        {"<note style=\"x\" caller=\"-\"><char style=\"xt\"><ref loc=\"GEN 1:1\" gen=\"true\">Gen 1:1</ref></char>"
         "</note>",
         "3.1", "<note style=\"x\" caller=\"-\"><ref loc=\"GEN 1:1\">Gen 1:1</ref></note>"},
        {"<note style=\"x\" caller=\"-\"><char style=\"xt\"><ref loc=\"GEN 1:1\" gen=\"true\">Gen 1:1</ref></char>"
         "</note>",
         "3.0",
         "<note style=\"x\" caller=\"-\"><char style=\"xt\"><ref loc=\"GEN 1:1\" gen=\"true\">Gen 1:1</ref></char>"
         "</note>"},
        // A blank between two runs is no run of its own.
        {"<note style=\"f\" caller=\"+\"><char style=\"fr\">1.1</char> <char style=\"ft\">x</char></note>", "3.0",
         "<note style=\"f\" caller=\"+\"><char style=\"fr\">1.1</char> <char style=\"ft\">x</char></note>"},
    };
    for (auto& c : cases) {
        // A fresh tree for each case, as canonicalise changes it in place.
        Document d = xml(c.in);
        canonicalise(d.root, c.version);
        EXPECT_EQ(body(d.root), c.out) << c.in;
    }
}

TEST(UsxModel, RegulariseLiftsVersesOutOfChars) {
    // The verse splits the bd run in two: "b " stays in the first half, "c" goes into a second bd
    // run after the verse, and the tail " d" follows that second half. The expected text also has
    // a space between the first half and the verse.
    Document d = xml("<para style=\"p\">a <char style=\"bd\">b <verse number=\"2\" style=\"v\" />c</char> d</para>");
    regularise(d.root);
    EXPECT_EQ(body(d.root),
              "<para style=\"p\">a <char style=\"bd\">b </char> <verse number=\"2\" style=\"v\" /><char style=\"bd\">c"
              "</char> d</para>");
    Document s = xml("<para style=\"p\"><note style=\"f\"><char style=\"ft\">x</char></note><ref loc=\"A\">r</ref>"
                     "</para>");
    // With the second argument true, the run in the note gains closed="false" and the ref gains
    // gen="true".
    regularise(s.root, true);
    EXPECT_EQ(body(s.root), "<para style=\"p\"><note style=\"f\"><char style=\"ft\" closed=\"false\">x</char></note>"
                            "<ref loc=\"A\" gen=\"true\">r</ref></para>");
}

TEST(UsxModel, ClearEmpties) {
    // The w run with nothing but a style goes, and its tail joins the text before it, which leaves
    // two blanks in "a  tail"; the one with a lemma stays. An empty paragraph stays too, unless it
    // is marked closed="false".
    Document d = xml("<para style=\"p\">a <char style=\"w\" /> tail<char style=\"w\" lemma=\"x\" /></para>"
                     "<para style=\"q\" /><para style=\"b\" /><para style=\"q\" closed=\"false\" />");
    clear_empties(d.root);
    EXPECT_EQ(body(d.root),
              "<para style=\"p\">a  tail<char style=\"w\" lemma=\"x\" /></para><para style=\"q\" /><para style=\"b\" />");
}

// Trees count as equal despite differing runs of blanks, a vid on one side only, or an end verse
// with an eid on one side only. The report tells which check failed: tag or attributes, text,
// tail, or number of children.
TEST(UsxModel, EtCmpReportsTheFirstDifference) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
        // Looked at only for unequal pairs, so the equal cases leave it empty.
        const char* firstreport;
    } cases[] = {
        {"<para style=\"p\">a  b </para>", "<para style=\"p\" vid=\"GEN 1:1\">a b</para>", true, ""},
        {"<para style=\"p\">a</para>", "<para style=\"q\">a</para>", false, "tag or attribute: para[@style=\"p\"], "
                                                                             "para[@style=\"q\"], {'style': 'p'}, "
                                                                             "{'style': 'q'}"},
        {"<para style=\"p\">a</para>", "<para style=\"p\">b</para>", false, "text or tag: \"a\", \"b\", para, para"},
        {"<para style=\"p\"><verse number=\"1\" style=\"v\" />a<verse eid=\"X 1:1\" /></para>",
         "<para style=\"p\"><verse number=\"1\" style=\"v\" />a</para>", true, ""},
        {"<para style=\"p\"><verse number=\"1\" style=\"v\" />a</para>", "<para style=\"p\"><verse number=\"1\" style=\"v\" />b</para>",
         false, "tail or attributes: \"a\", \"b\" (at end of para=False)"},
        {"<para style=\"p\"><char style=\"w\">a</char></para>", "<para style=\"p\" />", false,
         "length mismatch: 1, 0"},
    };
    for (auto& c : cases) {
        Document a = xml(c.a), b = xml(c.b);
        std::vector<std::string> reports;
        EXPECT_EQ(etCmp(a.root, b.root, true, [&](const std::string& s) { reports.push_back(s); }), c.equal) << c.a;
        if (!c.equal) {
            // Must stop the test here, since reports[0] on an empty vector is undefined.
            ASSERT_FALSE(reports.empty());
            EXPECT_EQ(reports[0], c.firstreport);
        }
    }
}

TEST(UsxModel, Protect) {
    // By default =, |, backslash, ~ and / each get a backslash, and the double quote is left bare.
    EXPECT_EQ(protect("a=b|c\\d~e/f\"g"), "a\\=b\\|c\\\\d\\~e\\/f\"g");
    // With false as the second argument the double quotes are escaped as well.
    EXPECT_EQ(protect("say \"hi\"", false), "say \\\"hi\\\"");
}
