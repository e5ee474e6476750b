// The USX validator and the USFM writer: content that must be used up, repetitions of
// nothing, whole-value data patterns, backtracking that leaves no output behind, match
// ids, version skips, and the escaping the toolkit's lexer reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testsupport.h"
#include "tarnel/validating/usxparser.h"

using namespace tarnel::validating;

namespace {

// Wraps a fragment in a root element that binds the RELAX NG namespace as the default and declares
// the usfm and x prefixes, so test bodies can use all three without declaring them. The root holds
// exactly what is passed in, so a body must bring its own start pattern.
pugi::xml_document grammar(const std::string& body) {
    pugi::xml_document d;
    std::string text = "<grammar xmlns=\"http://relaxng.org/ns/structure/1.0\" "
                       "xmlns:usfm=\"urn:tarnel:usfm-grammar:1\" xmlns:x=\"urn:other\">" +
                       body + "</grammar>";
    // A malformed body is recorded with its full text but does not stop the test, so the caller
    // still gets a document back and the checks that follow may fail as well.
    EXPECT_TRUE(d.load_string(text.c_str())) << text;
    return d;
}

// Reduces a validation run to one string: "ok" on success, otherwise the whole failure message.
// Table rows can then pin the exact wording with a single comparison.
std::string validated(const pugi::xml_document& g, const std::string& usx) {
    tarnel::Document d = tarnel::parsexmlstring(usx);
    // The validator takes the grammar root element, not the document, so g has to stay alive until
    // parse has returned.
    RelaxValidator v(g.document_element());
    Answer a = v.parse(d.root);
    return a ? "ok" : a.msg;
}

}  // namespace

// Failure texts are compared whole, including their spacing. A message ends in "in " when the
// failing element is the root, which has no parent to name, and holds two spaces where no node
// stands, as for the missing b in an empty p. Elements are expected at 1, while a leading text and
// attribute values are expected at 0, the latter placed by "@n of p".
TEST(RelaxValidator, PatternsTable) {
    struct Case {
        std::string grammar, usx, want;
    };
    // Some rows turn on small differences. The value 12a contains a match for [0-9]+ but must
    // still fail, because a match on a part is not enough. The value éé fails minLength 3 because
    // length is counted in characters: it has 2, while its 4 UTF-8 bytes would have passed. A p
    // holding just white space still counts as empty.
    std::vector<Case> cases = {
        {"<start><element name='p'><text/></element></start>", "<p>a</p>", "ok"},
        // Every child of the element must be used.
        {"<start><element name='p'><text/></element></start>", "<p>a<b/></p>", "Unexpected content b at 1 in p"},
        {"<start><element name='p'><optional><attribute name='s'><text/></attribute></optional></element></start>",
         "<p s='1' t='2'/>", "Unexpected attribute t in p at 1 in "},
        {"<start><element name='p'><empty/></element></start>", "<p>  \n </p>", "ok"},
        {"<start><element name='q'><empty/></element></start>", "<p/>", "Bad element name of p in p at 1 in "},
        {"<start><element name='p'><element name='b'><empty/></element></element></start>", "<p>x</p>",
         "Unexpected text node in x at 0 in p"},
        {"<start><element name='p'><element name='b'><empty/></element></element></start>", "<p/>",
         "At end of parent in  at 1 in p"},
        // A repetition of something that uses nothing ends.
        {"<start><element name='p'><zeroOrMore><optional><attribute name='s'><text/></attribute></optional>"
         "</zeroOrMore></element></start>",
         "<p/>", "ok"},
        {"<start><element name='p'><oneOrMore><empty/></oneOrMore></element></start>", "<p/>", "ok"},
        // A data pattern must match the whole value.
        {"<start><element name='p'><attribute name='n'><data type='string'><param name='pattern'>[0-9]+</param>"
         "</data></attribute></element></start>",
         "<p n='12'/>", "ok"},
        {"<start><element name='p'><attribute name='n'><data type='string'><param name='pattern'>[0-9]+</param>"
         "</data></attribute></element></start>",
         "<p n='12a'/>", "Faulty string value 12a at 12a at 0 in @n of p"},
        {"<start><element name='p'><attribute name='n'><data type='string'><param name='minLength'>3</param>"
         "</data></attribute></element></start>",
         "<p n='éé'/>", "Faulty string value éé at éé at 0 in @n of p"},
        {"<start><element name='p'><attribute name='n'><value>a</value></attribute></element></start>", "<p n='b'/>",
         "Faulty string b not equal to value a at b at 0 in @n of p"},
        {"<start><element name='p'><choice><element name='a'><empty/></element><element name='b'><empty/></element>"
         "</choice></element></start>",
         "<p><c/></p>", "choice failed in c at 1 in p (Bad element name of c in c at 1 in p)"},
        {"<start><element name='p'><interleave><element name='a'><empty/></element><element name='b'><empty/>"
         "</element></interleave></element></start>",
         "<p><b/><a/></p>", "ok"},
        {"<start><element name='p'><interleave><zeroOrMore><element name='a'><empty/></element></zeroOrMore>"
         "<element name='b'><empty/></element></interleave></element></start>",
         "<p><b/><a/><a/></p>", "ok"},
        {"<start><element name='p'><interleave><attribute name='n'><text/></attribute><text/></interleave>"
         "</element></start>",
         "<p n='1'>x</p>", "ok"},
        {"<start><element><anyName><except><name>b</name></except></anyName><empty/></element></start>", "<a/>", "ok"},
        {"<start><element><anyName><except><name>b</name></except></anyName><empty/></element></start>", "<b/>",
         "Bad element name of b in b at 1 in "},
        {"<start><element name='p'><text/></element></start>", "<p><b/></p>", "Unexpected element b at 1 in p"},
        {"<start><element name='p'><list/></element></start>", "<p/>", "Unknown grammar element list in  at 1 in p"},
        // Elements of other namespaces annotate the grammar and are passed over.
        {"<start><element name='p'><x:doc/><text/></element></start>", "<p>a</p>", "ok"},
    };
    // Each row builds its own grammar, which lives until the end of this statement. The
    // expectation does not end the loop, so the grammar and input are printed to tell which row
    // failed.
    for (auto& c : cases) EXPECT_EQ(validated(grammar(c.grammar), c.usx), c.want) << c.grammar << "\n" << c.usx;
}

// Runs the validator on a full schema instead of small fragments. One valid book is the base, and
// each row changes a single place in it, so a failure can be traced to that change.
TEST(RelaxValidator, ValidatesABookAgainstTheUsxSchema) {
    REQUIRE_SHARED(schema, "corpus/schema/usx.rng");
    pugi::xml_document g;
    // Fatal, unlike the check in the grammar helper, because every row below depends on this
    // schema.
    ASSERT_TRUE(g.load_file(schema.c_str()));
    const std::string book =
        "<usx version=\"3.0\">\n  <book code=\"GEN\" style=\"id\">Test</book>\n  <para style=\"mt1\">Genesis</para>\n"
        "  <chapter number=\"1\" style=\"c\" sid=\"GEN 1\"/>\n"
        "  <para style=\"p\"><verse number=\"1\" style=\"v\" sid=\"GEN 1:1\"/>In the <char style=\"nd\">beginning"
        "</char><note caller=\"+\" style=\"f\"><char style=\"ft\">Or first</char></note><verse eid=\"GEN 1:1\"/></para>\n"
        "  <chapter eid=\"GEN 1\"/>\n</usx>\n";
    struct Case {
        std::string from, to;  // a change to the book
        bool ok;
        std::string where;  // a text the failure names
    };
    // The first row leaves the book as it is and proves that the base is valid; without it the
    // failing rows would show little. In the last row a single trailing space inside sid is enough
    // to make the chapter fail.
    std::vector<Case> cases = {
        {"", "", true, ""},
        {"<chapter eid=\"GEN 1\"/>", "<chapter eid=\"GEN 1\"/><bogus/>", false, "bogus"},
        {"style=\"nd\"", "style=\"nope\"", false, "char"},
        {"number=\"1\" style=\"c\"", "number=\"x\" style=\"c\"", true, ""},  // integers are not checked
        {"sid=\"GEN 1\"", "sid=\"GEN 1 \"", false, "chapter"},
    };
    for (auto& c : cases) {
        std::string text = book;
        // Replaces the first occurrence only, so a search text must be specific: sid="GEN 1" with
        // its closing quote does not hit the verse's sid="GEN 1:1". A text that is not in the book
        // makes replace throw std::out_of_range, so edits to the book must keep these pieces.
        if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
        tarnel::Document d = tarnel::parsexmlstring(text);
        Answer a = RelaxValidator(g.document_element()).parse(d.root);
        EXPECT_EQ(a.ok, c.ok) << c.to << ": " << a.msg;
        // Only a substring is looked for, so the row does not depend on the rest of the schema's
        // message. Rows that pass leave the text empty and skip this check.
        if (!c.ok) {
            EXPECT_NE(a.msg.find(c.where), std::string::npos) << a.msg;
        }
    }
}

namespace {

// A writer's grammar: chapters, paragraphs, verses, nested character runs closed by
// their own marker (through an alias), words with attribute pairs.
const char* kWriter = R"(
  <usfm:alias name="usfm:endmarker" def="matchref"><usfm:match before="'\\'" after="'*'"/></usfm:alias>
  <start><ref name="Book"/></start>
  <define name="Book">
    <element name="usx">
      <optional><attribute name="version"><text/></attribute></optional>
      <zeroOrMore><choice><ref name="Para"/><ref name="Chapter"/></choice></zeroOrMore>
    </element>
  </define>
  <define name="Chapter">
    <element name="chapter">
      <attribute name="style"><value>c</value></attribute>
      <attribute name="number"><usfm:match before="'\\c '" after="'\n'"/><data type="integer"/></attribute>
    </element>
  </define>
  <define name="Para">
    <element name="para">
      <attribute name="style">
        <usfm:match before="'\\'" after="' '"/>
        <choice><value>p</value><value>q1</value></choice>
      </attribute>
      <zeroOrMore><choice>
        <text><usfm:text/></text>
        <ref name="Verse"/>
        <ref name="Char"/>
        <ref name="Word"/>
      </choice></zeroOrMore>
      <usfm:match match="'\n'"/>
    </element>
  </define>
  <define name="Verse">
    <element name="verse">
      <attribute name="number"><usfm:match before="'\\v '" after="' '"/><text/></attribute>
      <attribute name="style"><value>v</value></attribute>
    </element>
  </define>
  <define name="Char">
    <element name="char">
      <attribute name="style">
        <usfm:match before="'\\'" matchid="char" after="' '"/>
        <choice><value>bd</value><value>it</value></choice>
      </attribute>
      <zeroOrMore><choice><text><usfm:text/></text><ref name="Char"/></choice></zeroOrMore>
      <usfm:endmarker>char</usfm:endmarker>
    </element>
  </define>
  <define name="Word">
    <element name="char">
      <attribute name="style"><usfm:match before="'\\'" after="' '"/><value>w</value></attribute>
      <zeroOrMore><text><usfm:text/></text></zeroOrMore>
      <zeroOrMore><attribute><anyName><except><name>style</name></except></anyName>
        <usfm:matchpair before="'|'" between="'=&quot;'" after="'&quot;'"/></attribute></zeroOrMore>
      <usfm:match match="'\\w*'"/>
    </element>
  </define>
)";

// Converts with the given grammar and folds success and failure into one string. The "error: "
// prefix keeps a failure from being taken for written text.
std::string written(const pugi::xml_document& g, const std::string& usx, USXConverterOptions o = {}) {
    tarnel::Document d = tarnel::parsexmlstring(usx);
    UsfmOutput out = usxtousfm(d.root, g, o);
    return out.ok ? out.text : "error: " + out.error;
}

}  // namespace

// Follows the grammar above through whole documents. The output comes from the usfm:match
// elements: a chapter writes its before text, the number 1 and a newline, while its style and the
// version attribute have no match and write nothing. For nested runs, matchid stores the style
// under "char" and the end marker reads it back. After the inner run closes with \it*, the outer
// one must still find bd and write \bd*.
TEST(USXConverter, WritesUsfmTable) {
    // The grammar text is a raw string, so the doubled backslashes and the \n in its quoted
    // literals reach the converter as written, and it resolves them to one backslash and a
    // newline.
    pugi::xml_document g = grammar(kWriter);
    struct Case {
        std::string usx, want;
    };
    // For style w, Char stands before Word in the paragraph's choice but accepts just bd and it.
    // Anything written while trying Char must be dropped, or the marker would begin with stray
    // output. In error paths the root has no index and the elements below it count from 1; the
    // style is quoted only where the element has one.
    std::vector<Case> cases = {
        {"<usx version='3.1'><chapter style='c' number='1'/><para style='p'><verse number='1' style='v'/>In the "
         "beginning</para></usx>",
         "\\c 1\n\\p \\v 1 In the beginning\n"},
        // The failed first try of a run (as a word) leaves nothing behind; nested runs
        // close with their own markers.
        {"<usx><para style='q1'>a <char style='bd'>b <char style='it'>c</char></char> d</para></usx>",
         "\\q1 a \\bd b \\it c\\it*\\bd* d\n"},
        {"<usx><para style='p'><char style='w' lemma='grace' strong='G1'>charis</char></para></usx>",
         "\\p \\w charis|lemma=\"grace\"|strong=\"G1\"\\w*\n"},
        // Text is escaped as the lexer reads it back; attribute values keep apostrophes.
        {"<usx><para style='p'>a~b//c\\d|e</para></usx>", "\\p a\\~b\\//c\\\\d\\|e\n"},
        {"<usx><para style='p'><char style='w' gloss='say \"it&apos;s\"'>x</char></para></usx>",
         "\\p \\w x|gloss=\"say \\\"it's\\\"\"\\w*\n"},
        // A failure names the element by its path and says what stands there.
        {"<usx><para style='x'>a</para></usx>", "error: usx/para[1]: a para of style \u201cx\u201d cannot stand here"},
        {"<usx><para style='p'>a<note/></para></usx>", "error: usx/para[1]/note[1]: a note cannot stand here"},
    };
    for (auto& c : cases) EXPECT_EQ(written(g, c.usx), c.want) << c.usx;
}

// A skip for the requested output version has to reject its whole alternative, not merely silence
// the match. Otherwise the first group would still accept the attribute through its text pattern,
// and the result would be empty instead of "old ".
TEST(USXConverter, VersionSkipsAndSilentMatches) {
    pugi::xml_document g = grammar(R"(
      <start><element name="p"><attribute name="n">
        <choice>
          <group><usfm:match match="'new '" skip="2.0"/><text/></group>
          <group><usfm:match match="'old '"/><usfm:match noout="true"/><usfm:properties a="b"/><text/></group>
        </choice>
      </attribute></element></start>)");
    // The attribute's value 1 does not appear, because a match with fixed text writes that text
    // and not the value.
    EXPECT_EQ(written(g, "<p n='1'/>"), "new ");
    EXPECT_EQ(written(g, "<p n='1'/>", {.outversion = "2.0"}), "old ");
    // The writer refuses an element from a foreign namespace, whereas the validator passes over
    // x:doc in the patterns table.
    pugi::xml_document bad = grammar("<start><element name='p'><x:other/></element></start>");
    EXPECT_EQ(written(bad, "<p/>"), "error: Unexpected tag x:other");
}

// Traced: a writes 5 and stores it as c, then b writes -6 and stores it as d. The reference to c
// writes |5 and drops what was stored after c, so the reference to d finds nothing and writes only
// its before text, the last bar. If d were kept, the result would end in |6.
TEST(USXConverter, MatchRefsTakeTheLatestAndForgetLaterOnes) {
    pugi::xml_document g = grammar(R"(
      <start><element name="p">
        <attribute name="a"><usfm:match matchid="c"/><text/></attribute>
        <attribute name="b"><usfm:match before="'-'" matchid="d"/><text/></attribute>
        <usfm:match before="'|'" matchref="c"/>
        <usfm:match before="'|'" matchref="d"/>
      </element></start>)");
    EXPECT_EQ(written(g, "<p a='5' b='6'/>"), "5-6|5|");
}

TEST(USXConverter, EscapeHelpers) {
    // A lone slash stays as it is and a pair takes one backslash. Three in a row become an escaped
    // single slash followed by an escaped pair.
    EXPECT_EQ(usfmescape("\\ | ~ // / ///"), "\\\\ \\| \\~ \\// / \\/\\//");
    // A no-break space is written as a bare tilde, which is why a literal tilde needs its
    // backslash: the two stay distinct when read back.
    EXPECT_EQ(usfmescape("a\u00A0b"), "a~b");
    // In attribute values the double quote is escaped, since it also closes the value in the
    // grammar's attribute pairs. The apostrophe passes through unchanged.
    EXPECT_EQ(usfmattrescape("a\"b'c~"), "a\\\"b'c\\~");
}
