// The validating reader and writer on hostile shapes: nesting far deeper than any book,
// grammars that would recurse without end, and elements with a great many attributes.
// Each must end with a message, never a crash or a hang.
#include <gtest/gtest.h>

#include <string>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/validating/usfmgrammar.h"
#include "tarnel/validating/usxdocument.h"
#include "tarnel/validating/usxparser.h"
#include "tarnel/xmlutils.h"

using namespace tarnel::validating;

namespace {

// Built on the first call and shared by the later tests of this program; it is const, so one test
// cannot change the grammar for the next.
const ValidatingGrammar& standard() {
    static const ValidatingGrammar g;
    return g;
}

// n must not be negative: the reserve product is unsigned, so a negative n would ask for a huge
// size. Zero gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string r;
    r.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

const std::string kHead = "\\id GEN x\n\\c 1\n\\p\n\\v 1 ";

// The root element declares both namespaces, so a body can use plain RELAX NG names and the usfm:
// prefix without declaring them. A body that is not well-formed XML fails the test but does not
// stop it.
pugi::xml_document grammar(const std::string& body) {
    pugi::xml_document d;
    std::string text = "<grammar xmlns=\"http://relaxng.org/ns/structure/1.0\" "
                       "xmlns:usfm=\"urn:tarnel:usfm-grammar:1\">" +
                       body + "</grammar>";
    EXPECT_TRUE(d.load_string(text.c_str())) << text;
    return d;
}

}  // namespace

// Only the outermost run goes without the plus sign, and the closers mirror the openers: n = 2
// gives "\bd a \+bd a \+bd*\bd*" after the head. n must be at least 1.
std::string nestedruns(int n) {
    return kHead + "\\bd a " + repeat("\\+bd a ", n - 1) + repeat("\\+bd*", n - 1) + "\\bd*\n";
}

TEST(ValidatingLimits, DeepMarkersAreRefusedWithTheirPlace) {
    struct Case {
        std::string name, usfm;
        bool accepted;
    };
    // The 200 runs stay under the limit of 500 and show that ordinary nesting still passes. The
    // unclosed case repeats a pair of openers 50,000 times, which makes 100,000.
    const Case cases[] = {
        {"200 nested runs", nestedruns(200), true},
        {"100,000 nested runs", nestedruns(100000), false},
        {"100,000 unclosed runs", kHead + repeat("\\bd \\+it ", 50000) + "\n", false},
        {"100,000 nested runs in a note", kHead + "\\f + \\ft " + repeat("\\+bd a ", 100000) + "\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            tarnel::USX doc = fromUsfm(c.usfm, standard());
            EXPECT_TRUE(c.accepted);
        } catch (const NoParseError& e) {
            EXPECT_FALSE(c.accepted) << e.msg;
            EXPECT_EQ(e.line, 4);
            EXPECT_NE(e.msg.find("nested more than 500 deep"), std::string::npos) << e.msg.substr(0, 300);
        }
    }
}

TEST(ValidatingLimits, GrammarRecursingWithoutReadingIsRefused) {
    struct Case {
        std::string defines;
        std::string refused;  // the definition named, or empty when the grammar is fine
    };
    // In the second case Char can skip its optional 'a', enter Run and take the branch back to
    // Char with nothing read; the error must then name Run.
    const Case cases[] = {
        {"<define name='Char'><ref name='Char'/></define>", "Char"},
        // Through another definition, after something that may read nothing.
        {"<define name='Char'><optional><usfm:match match=\"'a'\"/></optional><ref name='Run'/></define>"
         "<define name='Run'><choice><usfm:match match=\"'b'\"/><ref name='Char'/></choice></define>",
         "Run"},
        // Reading first makes the recursion end.
        {"<define name='Char'><usfm:match match=\"'a'\"/><optional><ref name='Char'/></optional></define>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.defines);
        pugi::xml_document g = grammar("<start><ref name='Char'/></start>" + c.defines);
        try {
            // The result is dropped because no text is parsed here: endless recursion has to be
            // found while compiling.
            compilegrammar(g, "Char");
            EXPECT_TRUE(c.refused.empty());
        } catch (const folvane::SyntaxError& e) {
            EXPECT_EQ(std::string(e.what()), "definition " + c.refused + " refers to itself before reading any text");
        }
    }
}

TEST(ValidatingLimits, GrammarRecursingOnEveryCharacterEndsWithAMessage) {
    // No element is made, so only the stack itself can tell how deep the parse has gone.
    pugi::xml_document g = grammar(
        "<start><ref name='Char'/></start>"
        "<define name='Char'><usfm:match match=\"'a'\"/><optional><ref name='Char'/></optional></define>");
    CompiledGrammar c = compilegrammar(g, "Char");
    // Each 'a' takes the parse one level deeper. A thousand levels must still fit, so the refusal
    // below comes from depth and not from the grammar.
    EXPECT_NO_THROW(parseusfm(std::string(1000, 'a'), *c.root));
    try {
        parseusfm(std::string(10000000, 'a'), *c.root);
        ADD_FAILURE() << "accepted";
    } catch (const NoParseError& e) {
        EXPECT_EQ(e.msg, "the text nests deeper than the grammar can follow");
        EXPECT_EQ(e.line, 1);
    }
}

TEST(ValidatingLimits, ManyAttributesKeepTheirOrder) {
    const int n = 100000;
    std::string attrs;
    // Each value repeats the number in its name, so a value attached to the wrong name would show.
    for (int i = 0; i < n; ++i) attrs += " x-a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    tarnel::USX doc = fromUsfm(kHead + "a \\zms-s |" + attrs + "\\*\n", standard());
    const tarnel::ParentElement* ms = nullptr;
    doc.getroot()->walk([&](tarnel::ParentElement* e) {
        if (e->tag == "ms") ms = e;
    });
    ASSERT_TRUE(ms);
    // One attribute comes before the written ones, so x-a0 is at index 1 and x-a99999 at index
    // 100000.
    ASSERT_EQ(ms->attrib.size(), size_t(n) + 1);
    EXPECT_EQ(ms->attrib[1].first.str(), "x-a0");
    EXPECT_EQ(ms->attrib[n].first.str(), "x-a" + std::to_string(n - 1));
    EXPECT_EQ(*ms->get("x-a5000"), "5000");
}

TEST(ValidatingLimits, WriterRefusesDeepUsxByItsPath) {
    std::string usx = "<usx version=\"3.1\"><book style=\"id\" code=\"GEN\"/><chapter style=\"c\" number=\"1\"/>"
                      "<para style=\"p\">" +
                      repeat("<char style=\"bd\">a", 600) + repeat("</char>", 600) + "</para></usx>";
    tarnel::Document d = tarnel::parsexmlstring(usx);
    // Unlike the reader, the writer reports this failure in its result, through ok and error, so
    // there is no exception to catch.
    UsfmOutput out = usxtousfm(d.root, standard().doc);
    EXPECT_FALSE(out.ok);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The path must descend through the nested char elements from the root.
    EXPECT_EQ(out.error.rfind("usx/para[1]/char[1]/char[1]/", 0), 0u) << out.error.substr(0, 200);
    EXPECT_NE(out.error.find(": elements nested more than 500 deep"), std::string::npos) << out.error.substr(0, 200);
}
