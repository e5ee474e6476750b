// Walking USX trees: events, start and stop, blocking; word counting; references per
// event; verse milestones; reference annotation and indexes.
#include <gtest/gtest.h>

#include "tarnel/usfmparser.h"
#include "tarnel/usxiter.h"
#include "tarnel/usxmilestones.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;

namespace {

std::string events(ParentElement* root, const IterOptions& o = {}) {
    std::string s;
    for (auto& e : iterusxlist(root, o)) s += e.el->get("style", e.el->tag) + (e.inside ? "+ " : "- ");
    return s;
}

Document usfm(const std::string& text) {
    USFMParser p(text);
    Document d = p.parse();
    cleanup(d.root);
    return d;
}

std::string refstr(const AnyRef& r) {
    return std::visit([](const auto& x) { return x.str(nullptr, {.force = 1}); }, r);
}

}  // namespace

TEST(UsxIter, EventsStartStopAndBlocking) {
    Document d = parsexmlstring(
        R"(<usx><para style="p">In the <verse style="v" number="1"/>God<note style="f" caller="+"><char style="ft">n</char></note></para>)"
        R"(<para style="q">x</para></usx>)");
    EXPECT_EQ(events(d.root), "p+ v+ v- f+ ft+ ft- f- p- q+ q- ");
    ParentElement* verse = d->children[0]->children[0];
    EXPECT_EQ(events(d.root, {.stopel = verse}), "p+ ");
    EXPECT_EQ(events(d.root, {.stopel = verse, .stopafter = true}), "p+ v+ v- ");
    EXPECT_EQ(events(d.root, {.startel = verse}), "v+ v- f+ ft+ ft- f- p- q+ q- ");
    EXPECT_EQ(events(d.root, {.blocked = {"footnote"}}), "p+ v+ v- f- p- q+ q- ");
    EXPECT_EQ(events(d.root, {.filters = {[](const ParentElement*, bool in) { return in; }}}), "p+ v+ f+ ft+ q+ ");
}

TEST(UsxIter, WordCounting) {
    struct Case {
        WordPos from;
        const char* text;
        bool startsel;
        WordPos want;
    };
    const Case cases[] = {
        {{0, 0}, "In the", false, {2, 3}},
        {{2, 3}, " beginning God ", false, {5, 0}},
        {{0, 0}, " beginning God ", false, {2, 0}},
        {{1, 3}, "ce", false, {1, 5}},         // a word broken by an excused milestone
        {{1, 3}, "ce", true, {2, 2}},          // an element start begins a new word
        {{0, 0}, "ἐν ἀρχῇ", false, {2, 4}},    // characters, not bytes
        {{0, 0}, "a\u00a0b\u3000c", false, {3, 1}},
    };
    for (const Case& c : cases) {
        WordPos r = wlen(c.from, c.text, c.startsel);
        EXPECT_EQ(r.word, c.want.word) << c.text;
        EXPECT_EQ(r.chars, c.want.chars) << c.text;
    }
}

TEST(UsxIter, ReferencesPerEvent) {
    Document d = usfm("\\id GEN\n\\c 1\n\\s Head\n\\p \\v 5 In the beginning\n\\q more\n");
    std::vector<std::string> seen;
    iterusxref(d.root, {.book = "GEN"}, [&](ParentElement* e, bool inside, const AnyRef& r) {
        seen.push_back(e->get("style", e->tag) + (inside ? "+ " : "- ") + refstr(r));
        return true;
    });
    // The section head takes verse 5 from the paragraph after it; its text is word 1 of 4
    // characters.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "s+ GEN 1:5!s-1+4"), seen.end())
        << ::testing::PrintToString(seen);
    bool chapterkeepsverse = false;
    for (auto& s : seen) chapterkeepsverse |= s.rfind("c+ GEN 1:0", 0) == 0;
    EXPECT_TRUE(chapterkeepsverse) << ::testing::PrintToString(seen);
}

TEST(UsxMilestones, EndsAndVids) {
    Document d = usfm("\\id gen\n\\c 1\n\\p \\v 1 a \\v 2 b\n\\q c\n\\s Head\n\\p \\v 3 d\n\\c 2\n\\p \\v 1 e\n");
    ASSERT_TRUE(addesids(d.root));
    std::string once = writexml(d.root);
    EXPECT_NE(once.find("code=\"GEN\""), std::string::npos);
    // Two verses in one para: the first ends right before the second.
    EXPECT_NE(once.find("a <verse eid=\"GEN 1:1\" /><verse style=\"v\" number=\"2\""), std::string::npos) << once;
    // Verse 2 runs on into the q para; the head after it is held back.
    EXPECT_NE(once.find("<para style=\"q\" vid=\"GEN 1:2\">c<verse eid=\"GEN 1:2\" /></para>"), std::string::npos) << once;
    EXPECT_EQ(once.find("<para style=\"s\" vid"), std::string::npos) << once;
    EXPECT_NE(once.find("<chapter eid=\"GEN 1\" /><chapter style=\"c\" number=\"2\""), std::string::npos) << once;
    EXPECT_NE(once.find("<chapter eid=\"GEN 2\" /></usx>"), std::string::npos) << once;
    addesids(d.root);
    EXPECT_EQ(writexml(d.root), once);  // nothing doubled
    Document nobook = parsexmlstring("<usx><para style=\"p\">x</para></usx>");
    EXPECT_EQ(addesids(nobook.root), nullptr);
}

TEST(UsxMilestones, AnnotationBridgesAndIndexes) {
    Document d = usfm("\\id GEN\n\\c 1\n\\s Head \\k word\\k*\n\\p \\v 4-5 a \\k key|key=\"kk\"\\k*\n\\c 3\n\\p \\v 1 z\n");
    Annotation a = addorncv(d.root);
    ASSERT_TRUE(a.bridges.count("GEN 1:4"));
    EXPECT_EQ(a.bridges.at("GEN 1:5").str(), "GEN 1:4-5");
    ParentElement* head = d->children[2];
    ASSERT_NE(a.at(head), nullptr);
    EXPECT_EQ(refstr(a.at(head)->ref), "GEN 1:4-5");  // the head takes the verse after it
    Indexes ix = addindexes(d.root);
    EXPECT_TRUE(ix.ids.count("k.word"));
    EXPECT_TRUE(ix.ids.count("k.kk"));
    ASSERT_EQ(ix.chapters.size(), 4u);
    EXPECT_EQ(ix.chapters[2], ix.chapters[1]);  // a missing chapter repeats the one before
}
