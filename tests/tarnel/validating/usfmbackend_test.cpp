// The USFM backend: terminals and their merging, captures and back-references, the
// result values and their conversion to USX elements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/validating/usfmparser.h"

using namespace tarnel::validating;

namespace {

// Folds both outcomes into one string, so a table row needs a single expected value. Kept text
// appears in quotes and a dumped match as None, so neither can be taken for an error.
std::string parsed(const Parser& p, const std::string& text) {
    try {
        return parseusfm(text, p).repr();
    } catch (const NoParseError& e) {
        return "error: " + e.msg;
    }
}

}  // namespace

TEST(UsfmBackend, TerminalsTable) {
    // make returns plain pointers that the tests never delete, so keep the pool in scope for as
    // long as its parsers are used.
    ParserPool pool;
    struct Case {
        std::string re;
        bool keep;
        std::string text, want;
    };
    std::vector<Case> cases = {
        {"a+", true, "aaa", "'aaa'"},
        {"a+", false, "aaa", "None"},
        {"b", true, "ab", "error: String ((b)) not found: ab"},
        // Anchored at the position: no search forward.
        {"b", true, "xb", "error: String ((b)) not found: xb"},
        {R"(\u00e9\U0001F600)", true, "é😀", "'é😀'"},
        {R"(\u002e)", true, "x", "error: String ((\\.)) not found: x"},
        {R"(\p{L}+)", true, "Ωmega", "'Ωmega'"},
        {R"(\s)", true, "\n", "'\n'"},
    };
    for (auto& c : cases) EXPECT_EQ(parsed(*pool.make<String>(c.re, c.keep), c.text), c.want) << c.re;
    // A pattern that does not compile is refused when the parser is made, before any text is read.
    EXPECT_THROW(pool.make<String>("(a"), folvane::ValueError);
}

TEST(UsfmBackend, InvalidUtf8IsReadNotRejected) {
    ParserPool pool;
    auto* s = pool.make<String>(".+");
    // The byte FF never occurs in UTF-8 and is read as U+FFFD, the bytes EF BF BD. The literals
    // are split before b because b is a hex digit and would otherwise be taken into the escape.
    EXPECT_EQ(parsed(*s, std::string("a\xff") + "b"), "'a\xEF\xBF\xBD" "b'");
}

TEST(UsfmBackend, MergingTable) {
    ParserPool pool;
    struct Case {
        std::string mode;
        std::string a;
        bool akeep;
        std::string b;
        bool bkeep;
        size_t children;
        std::string re;  // of the first child
        std::string text, want;
    };
    // Two kept strings in a sequence stay apart, as each has its own result. A dumped x|y is
    // wrapped in (?:...) when joined to z; without that the pattern would mean x or yz. In a
    // choice, one kept side is enough for the merged parser to keep its text, so a dumped a beside
    // a kept b still gives 'a'.
    std::vector<Case> cases = {
        // A dumped marker and kept text become one parser whose result is the text.
        {"&", R"(\\p )", false, R"([^\\]+)", true, 1, R"(\\p ([^\\]+))", "\\p Hello there", "'Hello there'"},
        {"&", "a", true, "b", true, 2, "(a)", "ab", "['a', 'b']"},
        {"&", "a", true, "b", false, 1, "(a)b", "ab", "'a'"},
        // A dumped part with groups of its own does not steal the kept result's place.
        {"&", "(x|y)z", false, "[a-z]+", true, 1, "(x|y)z([a-z]+)", "yzabc", "'abc'"},
        {"&", "x|y", false, "z", false, 1, "(?:x|y)z", "yz", "None"},
        {"|", "a", true, "b", true, 1, "(a|b)", "b", "'b'"},
        {"|", "a", false, "b", false, 1, "(a|b)", "b", "None"},
        {"|", "a", false, "b", true, 1, "(a|b)", "a", "'a'"},
        // An interleave keeps its children apart, so that each may match once.
        {"|+", "a", true, "b", true, 2, "(a)", "ba", "[['b'], ['a']]"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.mode + " " + c.a + " " + c.b);
        auto* g = pool.make<Group>(std::vector<Parser*>{}, "g", c.mode);
        // The strings go in through append because that is where neighbours merge; the children
        // counted below are what is left afterwards.
        g->append(pool.make<String>(c.a, c.akeep));
        g->append(pool.make<String>(c.b, c.bkeep));
        // Stops the test on a wrong count, before the first child is used.
        ASSERT_EQ(g->children.size(), c.children);
        auto* s = dynamic_cast<String*>(g->children[0]);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->re, c.re);
        EXPECT_EQ(s->pname(), "/" + c.re + "/");
        EXPECT_EQ(parsed(*g, c.text), c.want);
    }
}

TEST(UsfmBackend, CapturesAndBackReferences) {
    ParserPool pool;
    // The last argument is the number the captured text is stored under, and Reference(1) looks it
    // up by that number. For "xyxz" the group captures xy, the reference then wants xy again, and
    // the error quotes the rest, xz.
    auto* cap = pool.make<Group>(std::vector<Parser*>{pool.make<String>("xy|ab")}, "c", "&", nullptr,
                                 Group::ResultFn{}, 1);
    auto* seq = pool.make<Group>(std::vector<Parser*>{cap, pool.make<Reference>(1)}, "s", "&");
    EXPECT_EQ(parsed(*seq, "xyxy"), "['xy', 'xy']");
    EXPECT_EQ(parsed(*seq, "abab"), "['ab', 'ab']");
    EXPECT_EQ(parsed(*seq, "xyxz"), "error: String from backref (xy) not found: xz");
    // Nothing captured yet: the reference matches nothing.
    auto* alone = pool.make<Reference>(3, true);
    // With no capture the reference fails, where an empty pattern would have matched.
    EXPECT_EQ(parsed(*alone, "x"), "error: String from backref () not found: x");
    // Nested levels: an inner capture does not leak into the outer level after it ends.
    auto* inner = pool.make<Group>(std::vector<Parser*>{pool.make<String>("[a-z]")}, "i", "&", nullptr,
                                   Group::ResultFn{}, 1);
    auto* outer = pool.make<Group>(
        std::vector<Parser*>{pool.make<String>("<", false), inner, pool.make<String>(">", false), pool.make<Reference>(1)},
        "o", "&");
    // The brackets are dumped and leave no entry. The first q comes from the inner group, and the
    // second is matched by the reference after that group has ended.
    EXPECT_EQ(parsed(*outer, "<q>q"), "['q', 'q']");
}

TEST(UsfmBackend, AttributesAndElements) {
    // In a list of two the first item replaces the name given to the constructor; a list of one
    // supplies only the value.
    Attribute named("x", Value(List{Value("lemma"), Value("x")}));
    EXPECT_EQ(named.name, "lemma");
    EXPECT_EQ(named.value, "x");
    Attribute one("style", Value(List{Value("p")}));
    EXPECT_EQ(one.value, "p");

    // Attributes found in the list go to the element itself, and the rest becomes its content.
    Element e(Value(List{Value(std::make_shared<Attribute>("style", Value("p"))), Value("text")}), "para");
    EXPECT_EQ(Value(std::make_shared<Element>(e)).repr(), "<para style='p'>['text']");

    // A default attribute is named by the grammar's map from the value of its override.
    StrMap<std::string> propmap = {{"fig", "src"}, {"w", "lemma"}};
    for (auto [style, want] : std::vector<std::pair<std::string, std::string>>{
             {"w", "<char style='w' lemma='x'>[]"}, {"bd", "<char style='bd' _default='x'>[]"}}) {
        // The third argument, "style", names the attribute whose value is looked up in the map:
        // style w gives lemma, while bd has no entry and the name stays _default. The attribute is
        // found although it sits in a nested list.
        Element c(Value(List{Value(std::make_shared<Attribute>("style", Value(style))),
                             Value(List{Value(std::make_shared<Attribute>("_default", Value("x"), "style"))})}),
                  "char", &propmap);
        EXPECT_EQ(Value(std::make_shared<Element>(c)).repr(), want);
    }
}

TEST(UsfmBackend, ElementsBecomeUsx) {
    auto child = std::make_shared<Element>("char");
    child->set("style", "bd");
    child->add(Value("c"));
    Element e("para");
    e.set("style", "p");
    e.add(Value(List{Value("a"), Value(child), Value("b"), Value("d")}));
    // Text before the first child becomes the element's text, and text after a child becomes that
    // child's tail. The neighbours b and d are joined into "bd".
    tarnel::Document d = e.asEt();
    EXPECT_EQ(d->tag, "para");
    EXPECT_EQ(d->get("style", ""), "p");
    EXPECT_EQ(d->text, "a");
    ASSERT_EQ(d->children.size(), 1u);
    EXPECT_EQ(d->children[0]->text, "c");
    EXPECT_EQ(d->children[0]->tail, "bd");
    EXPECT_EQ(d->children[0]->parent, d.root);
    EXPECT_EQ(d.root->parent, nullptr);
}

TEST(UsfmBackend, ParsesAFileAndNamesAMissingOne) {
    testsupport::ScratchDir dir;
    testsupport::writefile(dir / "a.usfm", "abc");
    ParserPool pool;
    auto* s = pool.make<String>("[a-z]+");
    // With false as the last argument the string is a path to read, not the text itself.
    EXPECT_EQ(parseusfm((dir / "a.usfm").string(), *s, 10, false).repr(), "'abc'");
    EXPECT_THROW(parseusfm((dir / "none.usfm").string(), *s, 10, false), folvane::FileNotFoundError);
}

TEST(UsfmBackend, EscapeHelpers) {
    // Doubled backslashes and \n are expanded, but \t stays as a backslash and a t.
    EXPECT_EQ(expandescape(R"(a\\b\nc\td)"), "a\\b\nc\\td");
    // Full stops, bars and backslashes each gain a backslash, so that a pattern takes them
    // literally.
    EXPECT_EQ(reescape("a.b|c\\"), "a\\.b\\|c\\\\");
}
