// The test grammar in webgrammar.rng over real books of the World English Bible: every
// book is accepted, and the tree has the book's chapters, verses, notes and runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/testsupport.h"
#include "tarnel/validating/usfmgrammar.h"

using namespace tarnel::validating;

namespace {

// Found beside this source by way of __FILE__, so the working directory doesn't matter, but the
// source tree must be present at the path the compiler was given.
std::string webgrammar() { return (std::filesystem::path(__FILE__).parent_path() / "webgrammar.rng").string(); }

// Adds e itself and then its descendants to n, so the root's tag is counted too. e must not be
// null.
void count(const tarnel::ParentElement* e, std::map<std::string, int>& n) {
    ++n[e->tag];
    for (auto* c : e->children) count(c, n);
}

}  // namespace

TEST(WebGrammar, ReadsEveryBook) {
    REQUIRE_SHARED(dir, "corpus/usfm/eng-web-2013");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(webgrammar().c_str()));
    CompiledGrammar g = compilegrammar(doc);
    int books = 0;
    for (auto& f : std::filesystem::directory_iterator(dir)) {
        if (f.path().extension() != ".usfm") continue;
        SCOPED_TRACE(f.path().filename().string());
        try {
            Value v = parseusfm(f.path().string(), *g.root, 60, false);
            // A null element ends the whole test here, while a NoParseError is recorded and the
            // loop goes on to the next book.
            ASSERT_NE(v.element(), nullptr);
            ++books;
        } catch (const NoParseError& e) {
            ADD_FAILURE() << e.describe(f.path().filename().string());
        }
    }
    // Stops the test from passing when the directory holds few or no .usfm files and the loop has
    // checked next to nothing.
    EXPECT_GT(books, 80);
}

TEST(WebGrammar, TreeOfABook) {
    REQUIRE_SHARED(file, "corpus/usfm/eng-web-2013/87-PHMeng-web.usfm");
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(webgrammar().c_str()));
    CompiledGrammar g = compilegrammar(doc);
    Value v = parseusfm(file.string(), *g.root, 60, false);
    ASSERT_NE(v.element(), nullptr);
    tarnel::Document d = v.element()->asEt();
    std::map<std::string, int> n;
    count(d.root, n);
    // Indexing the map gives 0 for a tag that never occurred, so a missing tag fails the
    // comparison and doesn't throw.
    EXPECT_EQ(n["chapter"], 1);
    EXPECT_EQ(n["verse"], 25);
    EXPECT_EQ(d->children[0]->tag, "book");
    EXPECT_EQ(d->children[0]->get("code", ""), "PHM");
    EXPECT_GT(n["note"], 0);
}
