// The USFM parser: the USX it builds, its closing rules and its error messages.
#include <sstream>
#include <gtest/gtest.h>

#include "errors.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;

namespace {

// The USX body (without the declaration and the root tags) of a parse.
std::string body(const Document& d) {
    std::string x = writexml(d.root);
    // The search for > starts at the root tag, so the one that ends an XML declaration before it
    // is passed over.
    size_t a = x.find('>', x.find("<usx")) + 1;
    size_t b = x.rfind("</usx>");
    // An empty root is written as a single self-closing tag, so there is no </usx> to find and the
    // body is the empty string.
    return b == std::string::npos ? std::string() : x.substr(a, b - a);
}

// What the tests compare: the body as a string, and the messages in the order they were recorded,
// without their places. Tests that need a place or a reference use the parser directly.
struct Parsed {
    std::string usx;
    std::vector<std::string> errors;
};

// Without clean the body shows the tree just as the parser built it, with the escapes of running
// text still unresolved; with it, the tree has been through cleanup first. The errors are filled
// by parse(), so they are read after it.
Parsed parse(const std::string& text, bool clean = false, USFMParserOptions opts = {}) {
    USFMParser p(text, opts);
    Document d = p.parse();
    if (clean) cleanup(d.root);
    Parsed r{body(d), {}};
    for (auto& e : p.errors) r.errors.push_back(e.message);
    return r;
}

}  // namespace

// Compares the tree before clean-up and leaves the messages aside: \zz hello\zz* gives a char here
// and also records an unknown tag, which RecordsErrors checks.
TEST(UsfmParser, BuildsUsx) {
    struct Case {
        const char* in;
        const char* usx;
    } cases[] = {
        {"\\p \\v 1 In the beginning", "<para style=\"p\"><verse style=\"v\" number=\"1\" />In the beginning</para>"},
        {"\\c 1 In the beginning",
         "<chapter style=\"c\" number=\"1\" /><para style=\"p\">In the beginning</para>"},
        {"\\c 1\n\\v 1 text",
         "<chapter style=\"c\" number=\"1\" /><para style=\"p\"><verse style=\"v\" number=\"1\" />text</para>"},
        {"\\p \\v 1a text", "<para style=\"p\"><verse style=\"v\" number=\"1a\" />text</para>"},
        {"\\p a \\f + \\fr 1.2 \\ft Note.\\f* b",
         "<para style=\"p\">a <note style=\"f\" caller=\"+\"><char style=\"fr\">1.2 </char><char style=\"ft\">Note."
         "</char></note> b</para>"},
        {"\\p \\w grace|lemma=\"grace\"\\w*", "<para style=\"p\"><char style=\"w\" lemma=\"grace\">grace</char></para>"},
        {"\\p \\w grace|grace\\w*", "<para style=\"p\"><char style=\"w\" lemma=\"grace\">grace</char></para>"},
        {"\\p a \\qt-s |who=\"Pilate\"\\* b",
         "<para style=\"p\">a <ms style=\"qt-s\" who=\"Pilate\" /> b</para>"},
        {"\\p \\zz hello\\zz*", "<para style=\"p\"><char style=\"zz\">hello</char></para>"},
        {"\\tr \\tc1 a \\tc2 b\n\\tr \\tc1 c \\tc2 d\n\\p e",
         "<table><row style=\"tr\"><cell style=\"tc1\">a </cell><cell style=\"tc2\">b\n</cell></row><row style=\"tr\">"
         "<cell style=\"tc1\">c </cell><cell style=\"tc2\">d\n</cell></row></table><para style=\"p\">e</para>"},
        {"\\p \\fig A|src=\"a.jpg\" size=\"col\"\\fig*",
         "<para style=\"p\"><figure style=\"fig\" src=\"a.jpg\" size=\"col\">A</figure></para>"},
        {"\\p \\fig A|a.jpg|col|||Cap|1.1\\fig*",
         "<para style=\"p\"><figure style=\"fig\" _unknown_=\"a.jpg|col|||Cap|1.1\">A</figure></para>"},
        {"\\id GEN\n\\usfm 3.1\n\\rem x \\w y\\w*",
         "<book style=\"id\" code=\"GEN\" /><para style=\"rem\">x <char style=\"w\">y</char></para>"},
        // a remark's line is its text as written: protected here against the clean-up,
        // which resolves the escapes of running text
        {"\\id GEN\n\\rem x \\w y\\w*", "<book style=\"id\" code=\"GEN\" /><para style=\"rem\">x \\\\w y\\\\w*</para>"},
        {"\\id GEN Genesis here  \n", "<book style=\"id\" code=\"GEN\">Genesis here</book>"},
        {"\\c 1\n\\cp A\n\\p x", "<chapter style=\"c\" number=\"1\" pubnumber=\"A\" /><para style=\"p\">x</para>"},
        {"\\p \\v 2 \\vp 2b\\vp* text",
         "<para style=\"p\"><verse style=\"v\" number=\"2\" pubnumber=\"2b\" />text</para>"},
        {"\\c 3 \\ca 4\\ca*\n\\p", "<chapter style=\"c\" number=\"3\" altnumber=\"4\" /><para style=\"p\" />"},
        {"\\p a\\f + \\cat People\\cat* \\ft n\\f*",
         "<para style=\"p\">a<note style=\"f\" caller=\"+\" category=\"People\"><char style=\"ft\">n</char></note></para>"},
        {"\\esb \\p in\n\\esbe \\p out",
         "<sidebar style=\"esb\"><para style=\"p\">in</para></sidebar> <para style=\"p\">out</para>"},
        {"\\p a//b", "<para style=\"p\">a<optbreak />b</para>"},
        {"\\periph Title Page|id=\"title\"\n\\mt1 T\n\\periph Next|id=\"x\"",
         "<periph alt=\"Title Page\" id=\"title\"><para style=\"mt1\">T</para></periph><periph alt=\"Next\" id=\"x\" />"},
        {"\\p \\x - \\xo 1.1 \\xt Gen 1:1\\x*",
         "<para style=\"p\"><note style=\"x\" caller=\"-\"><char style=\"xo\">1.1 </char><char style=\"xt\">Gen 1:1"
         "</char></note></para>"},
        {"\\p \\ref Gen 1|GEN 1:1\\ref*", "<para style=\"p\"><ref loc=\"GEN 1:1\">Gen 1</ref></para>"},
        {"\\ip a\n\\ipc \\bd b\\bd*", "<para style=\"ip\">a</para><para style=\"ipc\"><char style=\"bd\">b</char></para>"},
        // paragraph whitespace is trimmed at both ends
        {"\\p   a  \n\\p b", "<para style=\"p\">a</para><para style=\"p\">b</para>"},
    };
    for (auto& c : cases) EXPECT_EQ(parse(c.in).usx, c.usx) << "input: " << c.in;
}

TEST(UsfmParser, RecordsErrors) {
    struct Case {
        const char* in;
        std::vector<std::string> errors;
    } cases[] = {
        {"\\p \\v x text", {"Bad verse or chapter number: 'x'"}},
        {"\\p \\zz hello\\zz*", {"Unknown tag 'zz' in 'p'"}},
        {"\\zz hello", {"Unknown tag 'zz'"}},
        {"\\p a \\bd* b",
         {"Closing 'bd' with no corresponding opening", "Unexpected extra text ' b' following 'a ' in element para[p]"}},
        {"\\c\n\\p x", {"Bad verse or chapter number: ''", "Missing number argument in 'c'"}},
        {"\\p \\v 1 \\va 2\\va* \\ca 3\\ca*", {"Attrib marker 'ca' found after 'v' but may only follow 'c'"}},
        {"\\p a |x=\"1\"\n b",
         {"Bad end of attributes", "Attributes following the text of 'p'",
          "Unexpected extra text '\n b' following 'a ' in element para[p]"}},
        {"\\p \\w a\\w* b|x=\"1\"\n c",
         {"Bad end of attributes", "Attributes following the text of 'p'",
          "Unexpected extra text '\n c' following ' b' following element char[w]"}},
        // a paragraph's attributes follow its marker; after its text no writer has a place for them
        {"\\p a |id=\"x\"\\q b", {"Attributes following the text of 'p'"}},
        // the root has no marker that could keep them
        {"\\v 1 a|x\\p b", {"Attributes following no marker"}},
        {"|x=\"1\"\\p b", {"Attributes following no marker"}},
        // a bare value on a marker without a default attribute has nowhere to go in USFM
        {"\\p \\nd z|q\\nd*", {"No default attribute for 'nd' to take 'q'"}},
        // a code that names no book and cannot be written back as one
        {"\\id G-N\n\\p a", {"Bad book code 'G-N'"}},
        // a book named inside a run would make a book of the run's content
        {"\\p \\w a \\id GEN\n\\w*", {"Book identification inside 'w'"}},
        {"\\usfm 3.1\n\\id GEN\n\\p a", {}},
    };
    for (auto& c : cases) EXPECT_EQ(parse(c.in).errors, c.errors) << "input: " << c.in;
}

TEST(UsfmParser, BadNumberIsStillStored) {
    // The number check records its message and goes on, so the value stays in the tree as written
    // and the text after it still follows the verse.
    auto r = parse("\\p \\v x text");
    EXPECT_EQ(r.usx, "<para style=\"p\"><verse style=\"v\" number=\"x\" />text</para>");
}

TEST(UsfmParser, StrayClosingMarkerLeavesTheStackAlone) {
    // The \bd* must not close the open paragraph or the char around it.
    auto r = parse("\\p \\w a \\bd* b\\w* c");
    // The two blanks are the one before \bd* and the one after it: "a " and " b" are joined as
    // text of the same char. The later \w* still finds its opening, so " c" falls to the
    // paragraph.
    EXPECT_EQ(r.usx, "<para style=\"p\"><char style=\"w\">a  b</char> c</para>");
}

// The reference is put together from the book, chapter and verse in force when the problem is met.
// Lines and columns count from 0 and the place is that of the marker's name, after its backslash:
// in "\p \v 3 a \zz b" the backslash is at 10, so zz is at 11.
TEST(UsfmParser, ErrorsCarryReferenceAndPosition) {
    USFMParser p("\\id GEN\n\\c 2\n\\p \\v 3 a \\zz b");
    p.parse();
    ASSERT_EQ(p.errors.size(), 1u);
    EXPECT_EQ(p.errors[0].ref, "GEN 2:3");
    EXPECT_EQ(p.errors[0].pos.str(), "2:11");
    // The book code can still be read from the parser once parsing is over.
    EXPECT_EQ(p.numbers.id, "GEN");
}

TEST(UsfmParser, StrictModeRaisesTheFirstError) {
    // The text has a second unknown marker, \yy, which must not be reached.
    USFMParser p("\\id GEN\n\\c 2\n\\p \\v 3 a \\zz b \\yy", {.strict = true});
    try {
        p.parse();
        FAIL() << "no exception";
    } catch (const folvane::SyntaxError& e) {
        EXPECT_STREQ(e.what(), "GEN 2:3: Unknown tag 'zz' in 'p' at line 3, char 12");
    }
    // The problem is recorded before the exception is thrown, so the list holds it and nothing
    // from later in the text.
    EXPECT_EQ(p.errors.size(), 1u);
}

TEST(UsfmParser, VersionLineSetsRootAndRules) {
    USFMParser p("\\id GEN\n\\usfm 3.1\n\\p x");
    Document d = p.parse();
    EXPECT_EQ(d->get("version", ""), "3.1");
    EXPECT_EQ(p.version(), (Version{3, 1}));
    USFMParser q("\\usfm 3.x\n");
    Document e = q.parse();
    EXPECT_EQ(q.version(), (Version{3, 0}));
    EXPECT_EQ(e->get("version", ""), "3.x");
}

TEST(UsfmParser, ExpandedModeMarksParagraphs) {
    // \q has no suffix of its own and takes over the ^a of the paragraph before it, so both get
    // xpand.
    auto r = parse("\\p^a x \\q y", false, {.expanded = true});
    EXPECT_EQ(r.usx, "<para style=\"p\" xpand=\"a\">x</para><para style=\"q\" xpand=\"a\">y</para>");
}

TEST(UsfmParser, ParentLinksAndPositions) {
    USFMParser p("\\id GEN\n\\p \\v 1 text \\bd b\\bd*");
    Document d = p.parse();
    // The book is child 0 and the paragraph child 1. Inside the paragraph the verse is child 0 and
    // the bd char child 1, because the text between them is the verse's tail and no child.
    ParentElement* para = d->children[1];
    EXPECT_EQ(para->parent, d.root);
    ParentElement* verse = para->children[0];
    EXPECT_EQ(verse->parent, para);
    EXPECT_EQ(verse->pos.str(), "1:4");
    EXPECT_EQ(para->children[1]->parent, para);
    EXPECT_TRUE(para->children[1]->pos.valid());  // chars record their marker's place
}

// The same input gives the same char without a description, but then records "Unknown tag 'zz' in
// 'p'". The empty error list is therefore what shows that the description was used. The options
// hold a pointer to the grammar, so g has to live until the parse is done.
TEST(UsfmParser, MarkersFromADescriptionFileChangeTheGrammar) {
    Grammar g;
    std::istringstream in("\\marker zz\n\\category char\n");
    g.readmrkrs(in);
    auto r = parse("\\p \\zz hello\\zz*", false, {.grammar = &g});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.usx, "<para style=\"p\"><char style=\"zz\">hello</char></para>");
}

TEST(UsfmParser, HostileInputNeverFails) {
    // Broken nesting, stray bars and markers, binary bytes: recorded, never thrown.
    const char* inputs[] = {
        "\\f*\\x*\\*\\esbe\\tr\\tc1\\c\\v\\cp\\vp\\ca\\va\\cat\\usfm\\id",
        "||||\\w|\\w*|a=\"\\",
        "\\c 1 \\cp \\w x \\v 1 \\vp \\bd y",
        "\\id \xFF\xFE\x00\x01",
        "\\periph\\periph\\p\\periph x|y\\ref\\ref*\\fig|\\fig*",
        "\\usfm 3.0\\rem\\rem*\\ts\\*\\qt-e\\*",
        "\\tr\\th1-3 a\\tcr2 b\\tr\\tc9-1 c\\tcx-4 d",
    };
    // Each tree goes on through clean-up, canonicalising and writing, because a parse that
    // survives broken nesting could still leave a tree that a later step fails on. The parser runs
    // without strict, which would throw at the first problem.
    for (auto* in : inputs) {
        USFMParser p(in);
        // Declared outside the macro, whose statement has a scope of its own, so that the checks
        // below can use the tree.
        Document d;
        EXPECT_NO_THROW(d = p.parse()) << in;
        EXPECT_NO_THROW(cleanup(d.root)) << in;
        EXPECT_NO_THROW(canonicalise(d.root)) << in;
        EXPECT_NO_THROW(writexml(d.root)) << in;
    }
}

// What real projects hold and the peer reads so: numbered section heads, unknown markers
// and milestones that never take a verse or note into them, every kind of line end, and
// places where a stray marker must not swallow what follows.
TEST(UsfmParser, ReadsWhatIsThere) {
    // The bodies are compared after clean-up, so escapes are resolved: lemma="end\\" in the source
    // ends as a value with one backslash. An unknown marker with no closing one becomes an ms with
    // x-bare, which holds its text up to the next verse, paragraph or chapter; with a closing
    // marker it would be a char. The messages these inputs record are not looked at.
    struct Case {
        const char* name;
        std::string usfm;
        std::string usx;  // the body after clean-up
    } cases[] = {
        {"\\s5 is a section head", "\\c 1\n\\s5\n\\p \\v 1 a\n",
         "<chapter style=\"c\" number=\"1\" /><para style=\"s5\" /><para style=\"p\"><verse style=\"v\" number=\"1\" />a</para>"},
        {"numbered heads keep their text", "\\s12 Head\n\\p b\n", "<para style=\"s12\">Head</para><para style=\"p\">b</para>"},
        {"an unknown marker ends at a verse", "\\p \\v 1 a \\zz x \\v 2 b\n",
         "<para style=\"p\"><verse style=\"v\" number=\"1\" />a <ms style=\"zz\" x-bare=\"true\">x </ms>"
         "<verse style=\"v\" number=\"2\" />b</para>"},
        {"an unknown marker ends at a paragraph or a chapter", "\\c 1\n\\p a \\zz x\n\\p b \\zz y\n\\c 2\n\\p c\n",
         "<chapter style=\"c\" number=\"1\" /><para style=\"p\">a <ms style=\"zz\" x-bare=\"true\">x\n</ms></para>"
         "<para style=\"p\">b <ms style=\"zz\" x-bare=\"true\">y\n</ms></para><chapter style=\"c\" number=\"2\" />"
         "<para style=\"p\">c</para>"},
        {"a note after an open milestone", "\\p a \\ts\\f + \\ft n\\f* b\n",
         "<para style=\"p\">a <ms style=\"ts\" /><note style=\"f\" caller=\"+\"><char style=\"ft\">n</char></note> b</para>"},
        {"a verse after an open milestone", "\\p a \\ts\\v 2 b\n",
         "<para style=\"p\">a <ms style=\"ts\" /><verse style=\"v\" number=\"2\" />b</para>"},
        {"a backslash ends a verse number", "\\p \\v 1\\\nb\n", "<para style=\"p\"><verse style=\"v\" number=\"1\" />\\\nb</para>"},
        {"CR LF", "\\c 1\r\n\\p \\v 1 a\r\nb\r\n",
         "<chapter style=\"c\" number=\"1\" /><para style=\"p\"><verse style=\"v\" number=\"1\" />a\nb</para>"},
        {"CR alone", "\\c 1\r\\p \\v 1 a\rb\r",
         "<chapter style=\"c\" number=\"1\" /><para style=\"p\"><verse style=\"v\" number=\"1\" />a\nb</para>"},
        {"a category at book level stays in the text", "\\id GEN\n\\cat People\\cat*\n\\c 1\n",
         "<book style=\"id\" code=\"GEN\" /><char style=\"cat\">People</char>\n<chapter style=\"c\" number=\"1\" />"},
        {"blanks after a published or alternative number are no text",
         "\\p \\v 1 a\n\\v 56  \\vp 56a\\vp*  b\n\\v 57 \\va 58\\va*\tc\n",
         "<para style=\"p\"><verse style=\"v\" number=\"1\" />a\n<verse style=\"v\" number=\"56\" pubnumber=\"56a\" />b\n"
         "<verse style=\"v\" number=\"57\" altnumber=\"58\" />c</para>"},
        {"an escaped backslash ends an attribute value", "\\p \\w a|lemma=\"end\\\\\"\\w* b \\w c\\w*\n",
         "<para style=\"p\"><char style=\"w\" lemma=\"end\\\">a</char> b <char style=\"w\">c</char></para>"},
        {"a marker's suffix is no part of the attribute it sets", "\\p \\v 1 \\va^z 2\\va^z* x\n",
         "<para style=\"p\"><verse style=\"v\" number=\"1\" altnumber=\"2\" />x</para>"},
        {"a category in a note", "\\p a\\f + \\cat People\\cat*\\ft n\\f*\n",
         "<para style=\"p\">a<note style=\"f\" caller=\"+\" category=\"People\"><char style=\"ft\">n</char></note></para>"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.usfm, true).usx, c.usx) << c.name;
    // Lines are counted alike whatever ends them.
    for (const char* eol : {"\n", "\r\n", "\r"}) {
        USFMParser p(std::string("\\id GEN") + eol + "\\c 1" + eol + "\\p \\zz x");
        p.parse();
        ASSERT_EQ(p.errors.size(), 1u);
        EXPECT_EQ(p.errors[0].pos.str(), "2:4") << eol;
    }
}

// A character XML cannot hold is kept in the tree (USJ can carry it), told with its
// place, and written to USX as U+FFFD.
TEST(UsfmParser, CharactersUsxCannotHoldAreToldAndReplaced) {
    USFMParser p("\\id GEN\n\\c 1\n\\p \\v 1 a\x01" "b \\w x|lemma=\"\x0b\"\\w* \\u0000\xEF\xBF\xBF\n");
    Document d = p.parse();
    cleanup(d.root);
    std::vector<std::string> where;
    // The first 16 characters of a message are "Character U+" and four digits, enough to name the
    // character without fixing the rest of the wording.
    for (auto& e : p.errors) where.push_back(e.pos.str() + " " + e.message.substr(0, 16) + " " + e.ref);
    // In the text the place is the character's own, 9 for U+0001. In an attribute it is the bar
    // that opens the list, 16, although the character itself stands at 24. The escape at 30 counts
    // as one character, so U+FFFF right after it is told at 31.
    EXPECT_EQ(where, (std::vector<std::string>{"2:9 Character U+0001 GEN 1:1", "2:16 Character U+000B GEN 1:1",
                                               "2:30 Character U+0000 GEN 1:1", "2:31 Character U+FFFF GEN 1:1"}));
    EXPECT_NE(p.errors[0].message.find("U+FFFD"), std::string::npos);
    // The replacement happens on writing, so the checks below look at the XML and not at the tree.
    std::string usx = writexml(d.root);
    EXPECT_NE(usx.find("a\xEF\xBF\xBD" "b"), std::string::npos) << usx;
    EXPECT_NE(usx.find("lemma=\"\xEF\xBF\xBD\""), std::string::npos) << usx;
    EXPECT_EQ(usx.find('\x01'), std::string::npos);
    // These three bytes are U+FFFF in UTF-8, which differ from U+FFFD only in the last one.
    EXPECT_EQ(usx.find("\xEF\xBF\xBF"), std::string::npos);
}

// Thousands of problems in one file: the first are listed and the rest counted.
TEST(UsfmParser, TheMessageListIsBounded) {
    std::string text = "\\id GEN\n\\c 1\n\\p ";
    // Each closing marker has no opening and records one problem; the blank after it adds none.
    for (int i = 0; i < 5000; ++i) text += "\\bd* ";
    USFMParser p(text);
    p.parse();
    // The one entry above the limit is the closing line that tells how many were left out. The
    // entry before it is still an ordinary message.
    ASSERT_EQ(p.errors.size(), USFMParser::kMaxErrors + 1);
    EXPECT_EQ(p.errors[USFMParser::kMaxErrors - 1].message, "Closing 'bd' with no corresponding opening");
    // Of 5000 problems 1000 are listed and 4000 counted. Both this text and the number below
    // depend on the limit, so a change to kMaxErrors means changing them too.
    EXPECT_EQ(p.errors.back().message, "More problems found and not listed: 4000");
    EXPECT_EQ(p.errorsleftout, 4000u);
}
