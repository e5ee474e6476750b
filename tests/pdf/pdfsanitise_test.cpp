/*
 * Tests the splitting of marked pages out of a document and the filling in of missing page
 * contents. A short shape string is turned into a page tree, written to a scratch file and
 * reopened, so the code under test works on a parsed document. After the split, the page list and
 * the tree itself are turned back into strings and compared with the expected ones. One further
 * test runs the same split on a shared book, and the last checks when a sanitised copy gets
 * written.
 */
#include "pdf/pdfsanitise.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>
#include <qpdf/QPDFWriter.hh>

#include "support/mkpdf.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Builds a page tree from a shape such as "a(bC)(D)": lower-case letters are plain pages,
// upper-case ones are marked as cover, and brackets hold an intermediate node. The pages'
// content is their letter, so they can be told apart after reading the file back.
class TreeBuilder {
public:
    explicit TreeBuilder(QPDF& q) : q_(q) {}
    Obj build(const std::string& shape) {
        size_t at = 0;
        return node(shape, at, Obj::newNull());
    }

private:
    // Recursive descent over the shape. The position is shared by reference: a nested call stops
    // at its closing bracket without consuming it, and the caller steps over it. Count holds the
    // leaf pages below a node, not its direct kids, so "a(bC)d" gives 2 for the inner node and 4
    // for the root.
    Obj node(const std::string& s, size_t& at, Obj parent) {
        // Kids and Parent point at each other, so the node has to be an indirect object; direct
        // dictionaries could not form that loop.
        Obj n = q_.makeIndirectObject(Obj::parse("<< /Type /Pages /Kids [] >>"));
        if (!parent.isNull()) n.replaceKey("/Parent", parent);
        long long count = 0;
        while (at < s.size() && s[at] != ')') {
            char c = s[at++];
            Obj kid;
            if (c == '(') {
                kid = node(s, at, n);
                ++at;  // ')'
                count += kid.getKey("/Count").getIntValue();
            } else {
                // The letter is lowered here, so a marked page reads back in lower case and the
                // expected strings hold no capitals.
                kid = mkpdf::page(q_, std::string(1, char(std::tolower(c))) + " Do");
                kid.replaceKey("/Parent", n);
                // The name at the end of this chain is the category that split_pages reports for
                // the page.
                if (std::isupper(c))
                    kid.replaceKey("/PieceInfo", Obj::parse("<< /folvane << /Private << /Insertion /cover >> >> >>"));
                ++count;
            }
            n.getKey("/Kids").appendItem(kid);
        }
        n.replaceKey("/Count", Obj::newInteger(count));
        return n;
    }
    QPDF& q_;
};

fs::path writetree(const fs::path& path, const std::string& shape) {
    QPDF q;
    q.emptyPDF();
    q.getRoot().replaceKey("/Pages", TreeBuilder(q).build(shape));
    QPDFWriter w(q, path.c_str());
    w.write();
    return path;
}

// Takes the first byte of each page's decoded content, which relies on the letter coming first in
// the stream.
std::string letters(const std::vector<Obj>& pages) {
    std::string out;
    for (auto p : pages) out += decodeddata(p.getKey("/Contents")).substr(0, 1);
    return out;
}

// The tree in the same notation as TreeBuilder, with each node's Count after a colon.
std::string shape(Obj node) {
    // The stored Count is printed rather than worked out from the kids, so a count left stale by a
    // removal shows up as a mismatch.
    std::string out = std::to_string(node.getKey("/Count").getIntValue()) + ":";
    for (auto kid : node.getKey("/Kids").aitems())
        out += nametext(kid.getKey("/Type")) == "/Pages" ? "(" + shape(kid) + ")"
                                                          : decodeddata(kid.getKey("/Contents")).substr(0, 1);
    return out;
}

}  // namespace

TEST(SplitPages, UnhooksMarkedPagesFromThePageTree) {
    struct Case {
        std::string tree;
        std::string covers;  // pages in the cover category
        std::string kept;    // the document's page list after the split
        std::string after;   // the page tree after the split
    };
    // Traced for "a(bC)d": taking c out leaves b in the inner node, whose Count drops from 2 to 1,
    // while the root drops from 4 to 3, giving "3:a(1:b)d". In "A((B))(c)" the loss of b empties
    // two nested nodes, and both go.
    std::vector<Case> cases{
        {"abc", "", "abc", "3:abc"},
        {"AB", "ab", "", "0:"},
        {"a(B)c", "b", "ac", "2:ac"},            // a node left empty goes too
        {"a(bC)d", "c", "abd", "3:a(1:b)d"},     // a node that keeps kids stays
        {"(a(B))c", "b", "ac", "2:(1:a)c"},       // removal stops at the first node with kids
        {"A((B))(c)", "ab", "c", "1:(1:c)"},
    };
    for (auto& c : cases) {
        ScratchDir dir;
        auto doc = PdfDocument::open(writetree(dir / "in.pdf", c.tree).string());
        // Before the split, the page list must hold one page for each letter in the shape,
        // whatever its case or depth.
        ASSERT_EQ(doc.pages().size(), c.tree.find_first_of("abcdABCD") == std::string::npos ? 0u
                                          : size_t(std::count_if(c.tree.begin(), c.tree.end(), ::isalpha)));
        InsertionMap map = split_pages(doc);
        // A document with no marked page gives an empty map, not a category with an empty list.
        if (c.covers.empty()) {
            EXPECT_TRUE(map.empty()) << c.tree;
        } else {
            ASSERT_EQ(map.size(), 1u) << c.tree;
            EXPECT_EQ(map[0].first, "cover");
            EXPECT_EQ(letters(map[0].second), c.covers) << c.tree;
        }
        // The page list and the tree are checked separately, since one could be right while the
        // other still holds a removed page.
        EXPECT_EQ(letters(doc.pages()), c.kept) << c.tree;
        EXPECT_EQ(shape(doc.Root().getKey("/Pages")), c.after) << c.tree;
    }
}

// Page b opens the category "map" before c opens "cover", and d then joins the existing "map"
// entry. The result is therefore "bd" followed by "c", not an alphabetical order.
TEST(SplitPages, CategoriesInOrderOfTheirFirstPage) {
    ScratchDir dir;
    auto path = writetree(dir / "in.pdf", "abcde");
    auto doc = PdfDocument::open(path.string());
    const char* cats[] = {nullptr, "map", "cover", "map", nullptr};
    for (int i = 0; i < 5; ++i)
        if (cats[i])
            doc.pages()[i].replaceKey("/PieceInfo", Obj::parse(std::string("<< /folvane << /Private << /Insertion /") +
                                                               cats[i] + " >> >> >>"));
    // A broken chain (no Private dictionary) leaves the page unmarked.
    doc.pages()[4].replaceKey("/PieceInfo", Obj::parse("<< /folvane << /Insertion /cover >> >>"));
    auto map = split_pages(doc);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0].first, "map");
    EXPECT_EQ(letters(map[0].second), "bd");
    EXPECT_EQ(map[1].first, "cover");
    EXPECT_EQ(letters(map[1].second), "c");
    EXPECT_EQ(letters(doc.pages()), "ae");
    // Writing from the trailer and reopening shows that the removal reaches the saved file as well
    // as the list in memory.
    PdfWriter((dir / "out.pdf").string(), {.trailer = doc.trailer()}).write();
    EXPECT_EQ(letters(PdfDocument::open((dir / "out.pdf").string()).pages()), "ae");
}

// The number of marked pages is not fixed here. The test asks for at least one, and that kept and
// taken pages add up to the original total.
TEST(SplitPages, MarkedBook) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-16-marked.pdf");
    auto doc = PdfDocument::open(book.string());
    size_t before = doc.pages().size();
    auto map = split_pages(doc);
    size_t taken = 0;
    for (auto& [cat, pages] : map) taken += pages.size();
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(doc.pages().size() + taken, before);
    EXPECT_EQ(size_t(doc.Root().getKey("/Pages").getKey("/Count").getIntValue()), doc.pages().size());
}

// The result tells whether anything had to be repaired, not whether a file was written. With the
// last argument false, a document that needs no repair produces no output file.
TEST(Sanitise, EmptyContentsAndWhenToWrite) {
    ScratchDir dir;
    auto full = mkpdf::write(dir / "full.pdf", {"0 g", "1 g"});
    EXPECT_FALSE(sanitise(full.string(), (dir / "a.pdf").string(), false));
    EXPECT_FALSE(fs::exists(dir / "a.pdf"));
    EXPECT_FALSE(sanitise(full.string(), (dir / "b.pdf").string()));  // forced: written anyway
    EXPECT_TRUE(fs::exists(dir / "b.pdf"));

    auto doc = PdfDocument::open(full.string());
    doc.pages()[1].removeKey("/Contents");
    EXPECT_TRUE(sanitise(doc, (dir / "c.pdf").string(), false));
    auto back = PdfDocument::open((dir / "c.pdf").string());
    // Read from the reopened copy, so the empty stream must have been saved and not just set in
    // memory.
    Obj c = back.pages()[1].getKey("/Contents");
    ASSERT_TRUE(c.isStream());
    EXPECT_EQ(streamdata(c), "");
    EXPECT_EQ(c.getDict().getKey("/Length").getIntValue(), 0);
    // A second pass finds nothing left to fill in.
    EXPECT_FALSE(ensure_contents(back));
}
