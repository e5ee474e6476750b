// The grammar compiler on small annotated grammars: literals, terminals and variables,
// aliases, captures with back-references (nested), attributes by match pair with a
// fallback named through propval, repetitions, interleave, order, ignore, alt, flattens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "tarnel/validating/usfmgrammar.h"

using namespace tarnel::validating;

namespace {

// A small USFM grammar: paragraphs holding verses, nested character runs closed by a
// back-reference to their own marker, words with attributes, and text.
const char* kBookGrammar = R"(<?xml version="1.0"?>
<grammar xmlns="http://relaxng.org/ns/structure/1.0" xmlns:u="urn:tarnel:usfm-grammar:1">
  <u:terminal name="bs" value="'\'"/>
  <u:terminal name="num" value="/[0-9]+/"/>
  <u:alias name="u:marker" def="match"><u:match before="'${bs}'" after="/\s*/" u:attrib="style"/></u:alias>
  <start><ref name="Book"/></start>
  <define name="Book">
    <element name="usx">
      <ref name="Para" u:many="*"/>
    </element>
  </define>
  <define name="Para">
    <element name="para">
      <u:marker>/p|q[12]?/</u:marker>
      <zeroOrMore>
        <choice>
          <ref name="Verse"/>
          <ref name="Word"/>
          <ref name="Char"/>
          <text><u:match match="TEXT"/></text>
        </choice>
      </zeroOrMore>
    </element>
  </define>
  <define name="Verse">
    <element name="verse">
      <u:match before="'${bs}v '"/>
      <attribute name="number"><u:match match="NUM" after="/ ?/"/></attribute>
    </element>
  </define>
  <define name="Char">
    <element name="char">
      <u:match before="'${bs}'" match="/bd|it/" matchid="m" u:attrib="style" after="' '"/>
      <zeroOrMore><choice><ref name="Char"/><text><u:match match="TEXT"/></text></choice></zeroOrMore>
      <u:match before="'${bs}'" matchref="m" after="'*'" dump="true"/>
    </element>
  </define>
  <define name="Word">
    <element name="char">
      <group>
        <u:match before="'${bs}'" after="' '" u:attrib="style"/>
        <choice><value u:propval="lemma">w</value><value u:propval="gloss">rb</value></choice>
      </group>
      <text><u:match match="/[^\\|]+/"/></text>
      <optional>
        <attribute u:fallback-from="style"><anyName/>
          <u:match match="'|'" dump="true"/>
          <u:matchpair fallback="/[^\\=|&quot;]+(?=\\)/" first="/[a-z]+/" between="'=&quot;'" second="/[^&quot;]*/" after="'&quot;'"/>
        </attribute>
      </optional>
      <u:match match="/\\(?:w|rb)\*/" dump="true"/>
    </element>
  </define>
</grammar>
)";

std::string parsewith(const CompiledGrammar& g, const std::string& usfm) {
    try {
        return parseusfm(usfm, *g.root).repr();
    } catch (const NoParseError& e) {
        return "error " + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.msg;
    }
}

CompiledGrammar compiled(const char* text, const std::string& name, std::set<std::string> flattens = {}) {
    // Growing the vector moves the pointers and not the documents, so references already given to
    // a grammar parser stay good.
    static std::vector<std::unique_ptr<pugi::xml_document>> docs;  // kept for the test's life
    docs.push_back(std::make_unique<pugi::xml_document>());
    EXPECT_TRUE(docs.back()->load_string(text));
    CompiledGrammar c;
    // The backend is returned beside root, while the grammar parser is local and gone before the
    // first text is parsed.
    c.back = std::make_shared<UsfmParserBackend>();
    UsfmGrammarParser p(*docs.back(), *c.back);
    // Compilation starts at the named definition and not at a start element, so a test can try one
    // shape alone; the shapes grammar below has no start at all.
    c.root = p.parseRef(name, std::move(flattens));
    return c;
}

}  // namespace

TEST(UsfmGrammar, ParsesBooksTable) {
    CompiledGrammar g = compiled(kBookGrammar, "Book");
    struct Case {
        std::string usfm, want;
    };
    // The marker's after pattern takes the space behind \q1, so the text begins with "a ". In the
    // nested row the runs store their markers under the same id, and a closer has to match the
    // innermost open one: bd, it, bd. For "grace|charis" the pair fails for want of '="', so the
    // fallback takes "charis" up to the backslash and the propval of w names it lemma. In the rb
    // run gloss is both the written value and the name. In the first error row "\p " fills three
    // columns, so the place is column 4.
    std::vector<Case> cases = {
        {"\\p\n\\v 1 In the beginning\n",
         "<usx>[<para style='p'>[<verse number='1'>[], 'In the beginning\n']]"},
        {"\\q1 a \\bd b\\bd* c", "<usx>[<para style='q1'>['a ', <char style='bd'>['b'], ' c']]"},
        // A run nested in one of its own kind closes with its own marker.
        {"\\p \\bd a \\it b \\bd c\\bd*\\it*\\bd*",
         "<usx>[<para style='p'>[<char style='bd'>['a ', <char style='it'>['b ', <char style='bd'>['c']]]]]"},
        {"\\p \\w grace|lemma=\"charis\"\\w*",
         "<usx>[<para style='p'>[<char style='w' lemma='charis'>['grace']]]"},
        // The default attribute is named by the marker's propval.
        {"\\p \\w grace|charis\\w*\\rb X|gloss\\rb*",
         "<usx>[<para style='p'>[<char style='w' lemma='charis'>['grace'], <char style='rb' gloss='gloss'>['X']]]"},
        {"\\p a\n\\q2 b", "<usx>[<para style='p'>['a\n'], <para style='q2'>['b']]"},
        {"", "<usx>[]"},
        // The unused rest is explained by the last failure a group gave up on: here the
        // next paragraph's marker, as the character run did not close.
        {"\\p \\bd a\\it*", "error 1:4: String (\\\\(p|q[12]?)\\s*) not found: \\bd a\\it*"},
        {"\\p a\n\\x b", "error 2:1: String (\\\\(p|q[12]?)\\s*) not found: \\x b"},
    };
    for (auto& c : cases) EXPECT_EQ(parsewith(g, c.usfm), c.want) << c.usfm;
}

TEST(UsfmGrammar, UndefinedNamesFail) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(kBookGrammar));
    UsfmParserBackend back;
    UsfmGrammarParser p(doc, back);
    try {
        // The name is looked up while compiling, before there is a text to parse, and the
        // exception carries the bare message without a place.
        p.parseRef("Nothing");
        FAIL();
    } catch (const folvane::IndexError& e) {
        EXPECT_STREQ(e.what(), "Nothing not in grammar");
    }
}

TEST(UsfmGrammar, VariablesAndMatchSpellings) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(kBookGrammar));
    UsfmParserBackend back;
    UsfmGrammarParser p(doc, back);
    // A variable's value is inserted without its own delimiters: bs is defined in quotes and num
    // between slashes, but just the inside arrives. An unknown name is replaced by the name
    // itself, as "nothingx" shows.
    EXPECT_EQ(p.expand("'${bs}v '"), "'\\v '");
    EXPECT_EQ(p.expand("${bs}v "), "\\v ");
    EXPECT_EQ(p.expand("${nothing}x"), "nothingx");
    EXPECT_EQ(p.expand("/${num}-${num}/"), "/[0-9]+-[0-9]+/");
    // The single-quoted form is a literal; the bare one names a terminal that is not there.
    for (auto [pattern, text, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
             {p.expand("'${bs}v '"), "\\v ", true},
             {p.expand("${bs}v "), "\\v ", false},
             {"'p'", "p", true},
             {"TEXT", "any text", true},
             {"NUM", "12", true},
             {"\"a.b\"", "a.b", true},
             {"\"a.b\"", "axb", false},
         }) {
        // A new group without a parent for each row, so that terminals added by earlier rows take
        // no part.
        Group* g = back.append_seq(nullptr);
        // This call stands outside the try, so a bare name that fits no terminal must be accepted
        // here and fail during the parse. TEXT is found although the grammar does not define it,
        // and double quotes make the dot of "a.b" literal.
        back.match(pattern, g);
        bool parsed = true;
        try {
            parseusfm(text, *g);
        } catch (const NoParseError&) {
            parsed = false;
        }
        EXPECT_EQ(parsed, ok) << pattern << " on " << text;
    }
}

namespace {

// Order, ignore, alt, interleave and flattens.
const char* kShapes = R"(<?xml version="1.0"?>
<rng:grammar xmlns:rng="http://relaxng.org/ns/structure/1.0" xmlns:usfm="urn:tarnel:usfm-grammar:1">
  <rng:define name="Ordered">
    <usfm:match match="'c'" usfm:order="2"/>
    <usfm:match match="'a'"/>
    <usfm:match match="'b'" usfm:order="1"/>
    <usfm:match match="'z'" usfm:ignore="true"/>
  </rng:define>
  <rng:define name="Any">
    <rng:interleave>
      <usfm:match match="'x'"/>
      <rng:group><usfm:match match="'y'"/></rng:group>
    </rng:interleave>
  </rng:define>
  <rng:define name="Alt">
    <rng:ref name="A" usfm:alt="B"/>
  </rng:define>
  <rng:define name="A"><usfm:match match="'a'"/></rng:define>
  <rng:define name="B"><usfm:match match="'b'"/></rng:define>
  <rng:define name="Twice">
    <rng:ref name="A"/><rng:ref name="B"/><rng:ref name="A"/>
  </rng:define>
  <rng:define name="Many">
    <rng:ref name="A" usfm:many="+"/><rng:ref name="B"/>
  </rng:define>
</rng:grammar>
)";

}  // namespace

TEST(UsfmGrammar, ShapesTable) {
    struct Case {
        std::string def;
        std::set<std::string> flattens;
        std::string usfm, want;
    };
    // In Ordered the item without an order comes first, then b with 1 and c with 2, and the
    // ignored z is not asked for. In Any the interleave uses a child once, so the second x of "xx"
    // is refused at column 2. Flattening "+A" removes both references, so "b" alone parses, while
    // plain "A" keeps their content. "aabb" leaves its second b over at column 4, but the third
    // try of A failed at column 3, and that is the place reported.
    std::vector<Case> cases = {
        {"Ordered", {}, "abc", "['a', 'b', 'c']"},
        {"Ordered", {}, "cba", "error 1:1: String ((a)) not found: cba"},
        {"Any", {}, "yx", "[['y'], ['x']]"},
        {"Any", {}, "xy", "[['x'], ['y']]"},
        {"Any", {}, "xx", "error 1:2: Interleave multiply matched Group[&] in Group[|+]: x"},
        {"Alt", {}, "b", "'b'"},
        {"Alt", {}, "a", "'a'"},
        {"Twice", {}, "aba", "['a', 'b', 'a']"},
        {"Twice", {"A"}, "aba", "['a', 'b', 'a']"},
        {"Twice", {"+A"}, "b", "'b'"},
        // The many wrapper covers its own child only: B follows once.
        {"Many", {}, "aaab", "[[['a'], ['a'], ['a']], 'b']"},
        // The unused rest is explained by the last failure a group gave up on.
        {"Many", {}, "aabb", "error 1:3: String ((a)) not found: bb"},
    };
    // The flattens are an input of the compilation, so the grammar is compiled anew for each row.
    for (auto& c : cases) EXPECT_EQ(parsewith(compiled(kShapes, c.def, c.flattens), c.usfm), c.want) << c.def << " " << c.usfm;
}

// With one shared group, a change made to it shows wherever the definition is referred to. Copying
// instead would not end for a definition that refers to itself, as Char does in the book grammar.
TEST(UsfmGrammar, SharedDefinitionsAreOneGroup) {
    CompiledGrammar g = compiled(kShapes, "Twice");
    // The root wraps the definition's group, hence the step to its first child.
    Group* twice = dynamic_cast<Group*>(g.root->children.at(0));
    ASSERT_NE(twice, nullptr);
    ASSERT_EQ(twice->children.size(), 3u);
    EXPECT_EQ(twice->children[0], twice->children[2]);
    // Naming A in the flattens puts its content in place at both references, so the two terminals
    // print alike but are separate objects.
    CompiledGrammar flat = compiled(kShapes, "Twice", {"A"});
    Group* ftwice = dynamic_cast<Group*>(flat.root->children.at(0));
    EXPECT_EQ(ftwice->asstr(), "( /(a)/ \n/(b)/ \n/(a)/ )");
    EXPECT_NE(ftwice->children[0], ftwice->children[2]);
}

TEST(UsfmGrammar, MatchIdWithoutMatchKeepsWhatItsSiblingsRead) {
    // The marker name is checked against a list of styles by the siblings that follow the
    // match; the id still keeps it, so the closing marker must name the same style.
    const char* grammar = R"(<?xml version="1.0"?>
<grammar xmlns="http://relaxng.org/ns/structure/1.0" xmlns:u="urn:tarnel:usfm-grammar:1">
  <start><ref name="Run"/></start>
  <define name="Run">
    <element name="char">
      <attribute name="style">
        <u:match before="'\'" matchid="s" after="' '"/>
        <choice><value>bd</value><value>it</value></choice>
      </attribute>
      <text><u:match match="/[^\\]+/"/></text>
      <u:match before="'\'" matchref="s" after="'*'" dump="true"/>
    </element>
  </define>
</grammar>
)";
    CompiledGrammar g = compiled(grammar, "Run");
    EXPECT_EQ(parsewith(g, "\\it a\\it*"), "<char style='it'>['a']");
    EXPECT_EQ(parsewith(g, "\\bd a\\bd*"), "<char style='bd'>['a']");
    EXPECT_EQ(parsewith(g, "\\bd a\\it*").substr(0, 6), "error ");
    EXPECT_EQ(parsewith(g, "\\em a\\em*").substr(0, 6), "error ");
}
