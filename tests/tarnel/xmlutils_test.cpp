// Parent-linked elements: tree operations, copies, layout, writing and reading USX.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/xmlutils.h"

using namespace tarnel;

TEST(XmlUtils, WritesWithTheToolkitEscapesAndLayout) {
    Document d = Document::create("usx", {{"version", "3.1"}});
    ParentElement* book = d->makeelement("book", {{"code", "GEN"}, {"style", "id"}});
    d->append(book);
    // The second attribute's name starts with a space. It stays on the element but must not appear
    // in the output.
    ParentElement* p = d->makeelement("para", {{"style", "p"}, {" hidden", "x"}});
    d->append(p);
    // The text already holds "&amp;", whose ampersand is escaped again to "&amp;amp;". The writer
    // treats text as plain characters, never as markup, or reading it back would give something
    // else.
    p->text = "It's \"a\" & b &amp; <c>";
    ParentElement* empty = d->makeelement("para", {{"style", "b"}});
    d->append(empty);
    ParentElement* ch = d->makeelement("chapter", {{"number", "2"}, {"style", "c"}});
    d->append(ch);
    // The line break in lemma must be written as "&#10;", because an XML parser turns a raw one
    // inside an attribute value into a space.
    ParentElement* w = p->makeelement("char", {{"style", "w"}, {"lemma", "a\nb"}});
    p->append(w);
    w->text = "w";
    // Adds the line breaks and indents seen below. The para with text gets none around its char,
    // where white space would become part of the text, and the first child stays on the line of
    // its parent.
    prettyxml(d.root);
    EXPECT_EQ(writexml(d.root),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<usx version=\"3.1\"><book code=\"GEN\" style=\"id\" />\n"
              "  <para style=\"p\">It&apos;s &quot;a&quot; &amp; b &amp;amp; &lt;c&gt;"
              "<char style=\"w\" lemma=\"a&#10;b\">w</char></para>\n"
              "  <para style=\"b\" />\n"
              "  <chapter number=\"2\" style=\"c\" /></usx>\n");
}

// White space is content here: the space at the end of the text, the line break in the attribute
// and the one in the tail must all come back unchanged.
TEST(XmlUtils, ReadsBackWhatItWrites) {
    testsupport::ScratchDir dir;
    Document d = Document::create("usx");
    ParentElement* p = d->makeelement("para", {{"style", "p"}});
    d->append(p);
    p->text = "a 'b' ";
    ParentElement* v = p->makeelement("verse", {{"number", "1"}, {"lemma", "x\ny"}});
    p->append(v);
    v->tail = " tail\n";
    testsupport::writefile(dir / "a.usx", writexml(d.root));
    Document r = parsexml((dir / "a.usx").string());
    ASSERT_EQ(r->children.size(), 1u);
    ParentElement* rp = r->children[0];
    // The reader has to set the parent links itself, since the file holds only the nesting.
    EXPECT_EQ(rp->parent, r.root);
    EXPECT_EQ(rp->text, "a 'b' ");
    EXPECT_EQ(rp->children[0]->parent, rp);
    EXPECT_EQ(rp->children[0]->tail, " tail\n");
    EXPECT_EQ(rp->children[0]->get("lemma", ""), "x\ny");
    EXPECT_THROW(parsexml((dir / "missing.usx").string()), folvane::FileNotFoundError);
    // The para is never closed. The error must name the file, or a user loading many couldn't tell
    // which one is broken.
    testsupport::writefile(dir / "bad.usx", "<usx><para></usx>");
    try {
        parsexml((dir / "bad.usx").string());
        FAIL();
    } catch (const folvane::SyntaxError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.usx"), std::string::npos);
    }
}

TEST(XmlUtils, SiblingsAndInsertion) {
    Document d = Document::create("para");
    // makeelement only creates the element. It has no place in the tree until append, addprevious
    // or addnext links it in and sets its parent.
    auto* a = d->makeelement("a");
    auto* b = d->makeelement("b");
    auto* c = d->makeelement("c");
    d->append(a);
    d->append(c);
    c->addprevious(b);
    EXPECT_EQ(b->parent, d.root);
    EXPECT_EQ(a->getnext(), b);
    EXPECT_EQ(c->getprevious(), b);
    EXPECT_EQ(a->getprevious(), nullptr);
    EXPECT_EQ(c->getnext(), nullptr);
    auto* x = d->makeelement("x");
    a->addnext(x);
    // The order is now a, x, b, c.
    EXPECT_EQ(d->index(x), 1);
    auto* inner = b->makeelement("i");
    b->append(inner);
    // getnext and getprevious stay within one parent, while the _sibling forms climb when there is
    // nothing beside the element. inner is alone in b, so going back gives b itself and going
    // forward gives c, the element after b. At the root there is nowhere to climb, hence null.
    EXPECT_EQ(inner->getprevious_sibling(), b);
    EXPECT_EQ(inner->getnext_sibling(), c);
    EXPECT_EQ(d->getnext_sibling(), nullptr);
    // an element without a parent takes nothing beside it
    auto* loose = d.arena->make("loose");
    loose->addnext(d->makeelement("y"));
    EXPECT_EQ(d->children.size(), 4u);
    EXPECT_EQ(inner->debugstr(), "para[]/b[]/i[]");
}

TEST(XmlUtils, CopySharesChildrenOnlyWhenShallow) {
    Document d = Document::create("para", {{"style", "p"}});
    auto* ch = d->makeelement("char", {{"style", "bd"}});
    d->append(ch);
    ch->text = "old";
    // A shallow copy lists the very same child elements, and their parent is still the original.
    // Walking up from a child of the copy therefore leads to d.root, not to the copy. Only a deep
    // copy has children of its own that point back to it.
    ParentElement* shallow = d->copy(false);
    ParentElement* deep = d->copy(true);
    // With the last argument false the children are left out, even though the copy is deep.
    ParentElement* bare = d->copy(true, nullptr, false);
    ch->text = "new";
    EXPECT_EQ(shallow->children[0]->text, "new");
    EXPECT_EQ(shallow->children[0]->parent, d.root);
    EXPECT_EQ(deep->children[0]->text, "old");
    EXPECT_EQ(deep->children[0]->parent, deep);
    EXPECT_TRUE(bare->children.empty());
    EXPECT_EQ(deep->get("style", ""), "p");
    // Copying a Document is deep: this one is taken while the text is "new" and doesn't follow the
    // later change.
    Document other = d.copy();
    ch->text = "again";
    EXPECT_EQ(other->children[0]->text, "new");
}

TEST(XmlUtils, EmptinessCountsCarriageReturnAsContent) {
    // The cast selects the overload for pointers, where null counts as empty.
    EXPECT_TRUE(isempty(static_cast<const std::string*>(nullptr)));
    EXPECT_TRUE(isempty(" \t\n"));
    EXPECT_FALSE(isempty("\r"));
    Document d = Document::create("p");
    d->text = " ";
    d->tail = "x";
    EXPECT_FALSE(hastext(d.root));
    EXPECT_TRUE(hastext(d.root, false));
}

TEST(XmlUtils, AttributeNamesAreSharedAcrossThreadsAndRenamable) {
    // Names made in other threads, from every kind of string, are the same name.
    std::vector<AttribMap> made(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < made.size(); ++t)
        threads.emplace_back([&made, t] {
            for (int i = 0; i < 200; ++i) made[t].emplace_back("x-n" + std::to_string(i), std::to_string(t));
        });
    for (auto& th : threads) th.join();
    for (int i = 0; i < 200; ++i) {
        std::string name = "x-n" + std::to_string(i);
        for (auto& m : made) {
            // Each list was filled in order, so position i holds "x-n" followed by i.
            EXPECT_TRUE(m[static_cast<size_t>(i)].first == AttrName(std::string_view(name)));
            EXPECT_EQ(m[static_cast<size_t>(i)].first.str(), name);
        }
    }
    Document d = Document::create("usx");
    ParentElement* fig = d->makeelement("figure", {{"src", "a.jpg"}, {"style", "fig"}});
    // Assigning to the name renames in place: value and position stay, so "file" is still written
    // before "style".
    fig->attrib[0].first = "file";
    EXPECT_EQ(fig->get("src"), nullptr);
    EXPECT_EQ(fig->get("file", ""), "a.jpg");
    // An empty name is an ordinary key for set, get and erase. It's removed again before writing,
    // since an attribute in XML needs a name.
    fig->set("", "empty name");
    EXPECT_EQ(fig->get("", "-"), "empty name");
    EXPECT_TRUE(fig->erase(""));
    EXPECT_EQ(writexml(fig), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<figure file=\"a.jpg\" style=\"fig\" />\n");
}

TEST(XmlUtils, FindByteAgreesWithFindFirstOfEverywhere) {
    // Every length across the 16- and 8-byte steps and the byte tail, every place of a
    // match, with filler bytes next to the wanted ones in value (including the high bytes
    // of UTF-8 and a zero) that a word-wise test could mistake for them.
    const std::string_view wanted = "\\|\n\r/";
    // In ASCII "[" and "]" stand on either side of the backslash (0x5b, 0x5d around 0x5c), and "{"
    // comes just before "|" (0x7b, 0x7c). The zero is added separately because it would end a
    // literal.
    const std::string fillers = std::string("a]{\x7f\xc2\x80\xff", 7) + std::string(1, '\0') + "[";
    // Length 39, for one, is 16+16+7 and ends in the byte tail. When at equals len no wanted byte
    // is placed, which tests the search that finds nothing.
    for (size_t len = 0; len <= 40; ++len)
        for (char fill : fillers)
            for (size_t at = 0; at <= len; ++at)
                for (char c : wanted) {
                    std::string s(len, fill);
                    if (at < len) s[at] = c;
                    if (at + 3 < len) s[at + 3] = '/';  // a second match after the first
                    // Starts at the beginning, partway to the match and on the match itself.
                    // findbyte returns the size when nothing is found, where find_first_of returns
                    // npos, hence the min.
                    for (size_t from : {size_t(0), at / 2, at})
                        EXPECT_EQ((findbyte<'\\', '|', '\n', '\r', '/'>(s, from)), std::min(s.find_first_of(wanted, from), s.size()))
                            << "length " << len << " at " << at << " from " << from << " filler " << int(fill);
                }
}
