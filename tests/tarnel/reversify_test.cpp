// Linkages lifted out of a book and put back, and renumbering a book between
// versifications: small books that show each move, and the WEB Bible there and back.
#include "tarnel/usxlinkage.h"

#include <cctype>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "tarnel/usx.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

USX book(const std::string& usfm) { return fromUsfmText(usfm); }

// The same tree as the book the USFM text makes, with the differences told on failure.
::testing::AssertionResult sametree(const USX& got, const std::string& wantusfm) {
    USX want = book(wantusfm);
    std::string why;
    if (etCmp(got.getroot(), want.getroot(), true, [&](const std::string& s) { why += s + "\n"; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why << "got:\n" << got.outUsfm() << "want:\n" << want.outUsfm();
}

ParentElement* findverse(ParentElement* root, const std::string& number, int nth = 1) {
    for (ParentElement* e : root->iter())
        if (e->tag == "verse" && e->get("number", "") == number && --nth == 0) return e;
    return nullptr;
}

// ---- Text seen independently of the code under test

std::string collapse(const std::string& s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

size_t countwords(const ParentElement* el) {
    size_t n = 0;
    auto count = [&](const std::string& s) {
        bool inword = false;
        for (char c : s) {
            bool sp = std::isspace(static_cast<unsigned char>(c));
            if (!sp && !inword) ++n;
            inword = !sp;
        }
    };
    count(el->text);
    for (const ParentElement* c : el->children) {
        n += countwords(c);
        count(c->tail);
    }
    return n;
}

// Verse texts by "chapter:verse", notes and headings left out, whitespace collapsed.
class VerseSplitter {
public:
    std::map<std::string, std::string> verses;
    std::vector<std::string> order;  // the verses as they come

    explicit VerseSplitter(const ParentElement* root) {
        for (const ParentElement* c : root->children) walk(c);
        for (auto& [k, v] : verses) v = collapse(v);
    }

private:
    std::string chapter_ = "0", verse_ = "0";
    void add(const std::string& s) {
        auto [it, fresh] = verses.try_emplace(chapter_ + ":" + verse_);
        if (fresh) order.push_back(it->first);
        it->second += s;
    }
    void walk(const ParentElement* el) {
        const std::string style = el->get("style", "");
        bool skip = el->tag == "note" || el->tag == "book" ||
                    (el->tag == "para" && Grammar::standard().category(style) == "sectionpara");
        if (el->tag == "chapter") {
            chapter_ = el->get("number", "");
            verse_ = "0";
        } else if (el->tag == "verse") {
            verse_ = el->get("number", "");
        } else if (!skip) {
            add(" " + el->text);
            for (const ParentElement* c : el->children) {
                walk(c);
                add(c->tail);
            }
            add(" ");
            return;
        }
        return;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------
// Linkages

TEST(Linkages, SpanOfOneWordIsOneReferenceWithoutChar) {
    USX d = book("\\id GEN\n\\c 1\n\\p \\v 1 Saved by \\za-s |aid=\"x\" type=\"note\"\\*grace\\za-e |aid=\"x\" "
                 "type=\"note\"\\* alone.\n");
    Linkages t = getlinkages(d.getroot(), "GEN");
    ASSERT_EQ(t.size(), 1u);
    ASSERT_TRUE(t.count({"x", "note"}));
    const AnyRef& r = t.at({"x", "note"});
    ASSERT_TRUE(std::holds_alternative<Ref>(r)) << str(r);
    EXPECT_TRUE(std::get<Ref>(r).identical(Ref::make({.book = "GEN", .chapter = 1, .verse = 1, .word = 3})))
        << repr(r);
    EXPECT_TRUE(sametree(d, "\\id GEN\n\\c 1\n\\p \\v 1 Saved by grace alone.\n"));
}

TEST(Linkages, PlacesOfSpans) {
    struct Case {
        const char* verse;  // text of GEN 1:1 with the milestones
        const char* want;   // the table entry for ("a", "unk")
        const char* plain;  // the verse without them
    } cases[] = {
        {"In the \\za-s |aid=\"a\"\\*beginning God\\za-e |aid=\"a\"\\* created", "GEN 1:1!3-4", "In the beginning God created"},
        {"gr\\za-s |aid=\"a\"\\*ace be\\za-e |aid=\"a\"\\* here", "GEN 1:1!1+2-2+2", "grace be here"},
        {"grace be\\za-s |aid=\"a\"\\*\\za-e |aid=\"a\"\\* here", "GEN 1:1!2+2", "grace be here"},
    };
    for (const auto& c : cases) {
        USX d = book(std::string("\\id GEN\n\\c 1\n\\p \\v 1 ") + c.verse + "\n");
        Linkages t = getlinkages(d.getroot(), "GEN");
        ASSERT_EQ(t.size(), 1u) << c.verse;
        EXPECT_EQ(str(t.begin()->second), c.want) << c.verse << ": " << repr(t.begin()->second);
        EXPECT_TRUE(sametree(d, std::string("\\id GEN\n\\c 1\n\\p \\v 1 ") + c.plain + "\n")) << c.verse;
    }
}

namespace {

// Milestones for each entry of a table: a start at its first end, an end beyond its last.
// Where several meet at one place, spans close before others open, the inner one (the
// later anchor, numbered by the order the spans opened in) first.
std::vector<Linkage> tolinkages(const Linkages& t, const std::string& start, const std::string& end) {
    std::vector<std::pair<const LinkageKey*, const AnyRef*>> entries;
    for (const auto& [key, ref] : t) entries.emplace_back(&key, &ref);
    auto number = [](const LinkageKey* k) { return std::atoi(k->first.c_str() + (k->first.empty() ? 0 : 1)); };
    std::sort(entries.begin(), entries.end(), [&](auto& a, auto& b) { return number(a.first) < number(b.first); });
    std::vector<Linkage> res;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        res.push_back({.ref = *it->second, .style = end, .atend = true, .aid = it->first->first, .type = it->first->second});
    for (const auto& [key, ref] : entries)
        res.push_back({.ref = *ref, .style = start, .atend = false, .aid = key->first, .type = key->second});
    return res;
}

}  // namespace

TEST(Linkages, InsertingTheTablePutsTheMilestonesBack) {
    const char* cases[] = {
        "\\id GEN\n\\c 1\n\\p \\v 1 Saved by \\za-s |aid=\"x\" type=\"note\"\\*grace\\za-e |aid=\"x\" "
        "type=\"note\"\\* alone.\n\\v 2 \\za-s |aid=\"y\"\\*And then\\za-e |aid=\"y\"\\* more.\n",
        "\\id GEN\n\\c 1\n\\p \\v 1 gr\\za-s |aid=\"a\"\\*ace be\\za-e |aid=\"a\"\\* here\n",
        "\\id GEN\n\\c 1\n\\p \\v 1 In the \\za-s |aid=\"a\"\\*beginning\n\\q \\v 2 God\\za-e |aid=\"a\"\\* "
        "created.\n",
    };
    for (const char* src : cases) {
        USX d = book(src);
        Linkages t = getlinkages(d);
        ASSERT_FALSE(t.empty()) << src;
        EXPECT_EQ(insertlinkages(d, tolinkages(t, "za-s", "za-e")), 2 * t.size()) << src;
        EXPECT_TRUE(sametree(d, src)) << src;
    }
}

TEST(Linkages, PlaceOutsideTheBookInsertsNothing) {
    const char* src = "\\id GEN\n\\c 1\n\\p \\v 1 In the beginning.\n";
    USX d = book(src);
    std::vector<Linkage> l{{.ref = Ref("GEN 5:1"), .style = "za-s", .atend = false, .aid = "a"},
                           {.ref = Ref("EXO 1:1"), .style = "za-s", .atend = false, .aid = "b"}};
    EXPECT_EQ(insertlinkages(d, l), 0u);
    EXPECT_TRUE(sametree(d, src));
}

namespace {

// The aligned sample's milestones carry no anchor: each start and the end that closes
// it get one of their own, and nothing else, as a linkage table keeps only those.
void anchoralignments(ParentElement* root) {
    std::vector<std::string> open;
    int n = 0;
    for (ParentElement* e : root->iter()) {
        if (!islinkage(e)) continue;
        const std::string style = e->get("style", "");
        const bool start = style.size() > 2 && style.compare(style.size() - 2, 2, "-s") == 0;
        std::string aid;
        if (start) {
            open.push_back(aid = "z" + std::to_string(++n));
        } else if (!open.empty()) {
            aid = open.back();
            open.pop_back();
        }
        e->attrib = {{"style", style}, {"aid", aid}};
    }
}

// Word markup taken away: each \w element's text joins the text around it.
void unwrapwords(ParentElement* el) {
    for (size_t i = 0; i < el->children.size();) {
        ParentElement* c = el->children[i];
        if (!(c->tag == "char" && c->get("style", "") == "w" && c->children.empty())) {
            unwrapwords(c);
            ++i;
            continue;
        }
        std::string& before = i > 0 ? el->children[i - 1]->tail : el->text;
        before += c->text + c->tail;
        el->children.erase(el->children.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::string plaintext(const ParentElement* el) {
    std::string s = el->text;
    for (const ParentElement* c : el->children) s += plaintext(c) + c->tail;
    return s;
}

size_t countlinkages(ParentElement* root) {
    size_t n = 0;
    for (ParentElement* x : root->iter()) n += islinkage(x);
    return n;
}

}  // namespace

TEST(Linkages, AlignedBooksGiveUpTheirAlignments) {
    REQUIRE_SHARED(dir, "corpus/usfm/eng-ult-aligned-sample");
    size_t books = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".usfm") continue;
        ++books;
        USX d = fromUsfm(e.path().string());
        anchoralignments(d.getroot());
        const std::string text = collapse(plaintext(d.getroot()));
        const size_t milestones = countlinkages(d.getroot());
        ASSERT_GT(milestones, 100u) << e.path().filename();
        Linkages t = getlinkages(d);
        EXPECT_EQ(t.size() * 2, milestones) << e.path().filename();
        EXPECT_EQ(countlinkages(d.getroot()), 0u) << e.path().filename();
        EXPECT_EQ(collapse(plaintext(d.getroot())), text) << e.path().filename();
    }
    EXPECT_GT(books, 0u);
}

TEST(Linkages, AlignedTextRoundTrips) {
    // Without the word markup, whose elements start words of their own, the milestones
    // stand in plain text and go back exactly where they were.
    REQUIRE_SHARED(dir, "corpus/usfm/eng-ult-aligned-sample");
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".usfm") continue;
        USX d = fromUsfm(e.path().string());
        anchoralignments(d.getroot());
        unwrapwords(d.getroot());
        USX want = d.copy();
        const size_t milestones = countlinkages(d.getroot());
        Linkages t = getlinkages(d);
        EXPECT_EQ(insertlinkages(d, tolinkages(t, "zaln-s", "zaln-e")), milestones) << e.path().filename();
        EXPECT_TRUE(etCmp(d.getroot(), want.getroot(), true)) << e.path().filename();
        Linkages again = getlinkages(d);
        size_t differ = 0;
        for (const auto& [key, ref] : t) {
            if (again.count(key) && str(again.at(key)) == str(ref)) continue;
            if (differ++ < 5) ADD_FAILURE() << e.path().filename() << " " << key.first << " " << str(ref);
        }
    }
}

// ---------------------------------------------------------------------------------
// Reversification

namespace {

// Source GEN: 1:3 is target 2:1, and 2:1-2 are target 2:2-3.
const char* kMoveVrs = "GEN 1:3 = GEN 2:1\nGEN 2:1-2 = GEN 2:2-3\n";
const char* kMoveSrc = "\\id GEN\n\\c 1\n\\p \\v 1 One. \\v 2 Two. \\v 3 Three.\n\\c 2\n\\s Heading two\n\\p \\v 1 Four. "
                       "\\v 2 Five.\n";

}  // namespace

TEST(Reversify, IdenticalVersificationsChangeNothing) {
    Versification a{std::string(kMoveVrs)}, b{std::string(kMoveVrs)};
    USX d = book(kMoveSrc);
    reversify(d.getroot(), &a, &b);
    EXPECT_TRUE(sametree(d, kMoveSrc));
}

TEST(Reversify, VerseMovesIntoTheNextChapterWithItsHeading) {
    Versification eng{std::string(kMoveVrs)};
    USX d = book(kMoveSrc);
    reversify(d.getroot(), &eng);
    EXPECT_TRUE(sametree(d, "\\id GEN\n\\c 1\n\\p \\v 1 One. \\v 2 Two.\n\\c 2\n\\s Heading two\n\\p \\v 1 Three.\n"
                            "\\p \\v 2 Four. \\v 3 Five.\n"));

    // And back from org through the document, which reverses when given no source.
    d.reversify(nullptr, &eng);
    EXPECT_TRUE(sametree(d, "\\id GEN\n\\c 1\n\\p \\v 1 One. \\v 2 Two.\n\\p \\v 3 Three.\n\\c 2\n\\s Heading two\n"
                            "\\p \\v 1 Four. \\v 2 Five.\n"));
}

TEST(Reversify, IdentifiersFollowTheNewNumbers) {
    Versification eng{std::string(kMoveVrs)};
    USX plain = book(kMoveSrc);
    reversify(plain.getroot(), &eng);
    USX d = book(kMoveSrc);
    d.addesids();
    reversify(d.getroot(), &eng);
    EXPECT_EQ(d.outUsfm(), plain.outUsfm());
    for (ParentElement* e : d.getroot()->iter()) EXPECT_FALSE(e->has("eid")) << e->str();
    ParentElement* moved = findverse(d.getroot(), "1", 2);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->get("sid", ""), "GEN 2:1");
    EXPECT_EQ(findverse(d.getroot(), "3")->get("sid", ""), "GEN 2:3");
    // Made again, the milestones close the verses where they now end.
    d.addesids();
    ParentElement* v2 = findverse(d.getroot(), "2");
    ParentElement* end = v2->getnext();
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->get("eid", ""), "GEN 1:2");  // 1:2 now ends its paragraph
    EXPECT_EQ(end, v2->parent->last());
}

TEST(Reversify, KeepRecordsTheOldNumbers) {
    struct Case {
        bool chapnums;
        const char* moved;    // pubnumber of the verse now 2:1
        const char* stayed;   // pubnumber of the verse now 2:2
    } cases[] = {{false, "3", "1"}, {true, "1:3", "1"}};
    for (const auto& c : cases) {
        Versification eng{std::string(kMoveVrs)};
        USX d = book(kMoveSrc);
        reversify(d.getroot(), &eng, nullptr, {.reverse = false, .keep = true, .chapnums = c.chapnums});
        ParentElement* moved = findverse(d.getroot(), "1", 2);
        ParentElement* stayed = findverse(d.getroot(), "2", 2);
        ASSERT_TRUE(moved && stayed) << d.outUsfm();
        EXPECT_EQ(moved->get("pubnumber", "-"), c.moved);
        EXPECT_EQ(stayed->get("pubnumber", "-"), c.stayed);
        EXPECT_FALSE(findverse(d.getroot(), "1")->has("pubnumber"));  // 1:1 did not change
    }
}

TEST(Reversify, VersesMappedToOneAreMerged) {
    Versification v{std::string("&GEN 1:2-3 = GEN 1:2\n")};
    const char* src = "\\id GEN\n\\c 1\n\\p \\v 1 One. \\v 2 Two. \\v 3 Three.\n\\p \\v 4 Four.\n";
    USX d = book(src);
    reversify(d.getroot(), &v);
    EXPECT_TRUE(sametree(d, "\\id GEN\n\\c 1\n\\p \\v 1 One. \\v 2 Two. Three.\n\\p \\v 4 Four.\n"));

    // With keep the verse stays, numbered as the one it joins.
    USX k = book(src);
    reversify(k.getroot(), &v, nullptr, {.keep = true});
    ParentElement* second = findverse(k.getroot(), "2", 2);
    ASSERT_NE(second, nullptr) << k.outUsfm();
    EXPECT_EQ(second->get("pubnumber", ""), "3");
}

TEST(Reversify, ChapterStartInsideAVerseAndBack) {
    // A psalm title that is verse 1 in the target; going back, verse 0 is the title again.
    Versification eng{std::string("PSA 3:0-2 = PSA 3:1-3\n")};
    const char* src = "\\id PSA\n\\c 3\n\\d A Psalm by David.\n\\q \\v 1 Yahweh, how many.\n\\q \\v 2 Many say.\n";
    USX d = book(src);
    reversify(d.getroot(), &eng);
    EXPECT_TRUE(sametree(d, "\\id PSA\n\\c 3\n\\d \\v 1 A Psalm by David.\n\\q \\v 2 Yahweh, how many.\n"
                            "\\q \\v 3 Many say.\n"));
    d.reversify(nullptr, &eng);
    EXPECT_TRUE(sametree(d, src));
}

TEST(Reversify, HeadingOfAChapterThatGoesAwayIsKept) {
    Versification eng{std::string("MAL 4:1-2 = MAL 3:3-4\n")};
    USX d = book("\\id MAL\n\\c 3\n\\p \\v 1 a \\v 2 b\n\\c 4\n\\s The day\n\\p \\v 1 c \\v 2 d\n");
    reversify(d.getroot(), &eng);
    EXPECT_TRUE(sametree(d, "\\id MAL\n\\c 3\n\\p \\v 1 a \\v 2 b\n\\s The day\n\\p \\v 3 c \\v 4 d\n"));
}

TEST(Reversify, FromOrgIntoAVersificationWithFewerChapters) {
    // org JOL 3:1-2 is eng 2:2-3, and eng has no chapter 3: org's verses there are not
    // eng's verses of the same number.
    Versification org{std::string("# versification \"org\"\nJOL 1:2 2:1 3:2\n\n")};
    Versification eng{std::string("# versification \"eng\"\nJOL 1:2 2:3\nJOL 2:2-3 = JOL 3:1-2\n")};
    EXPECT_EQ(str(org.remap(Ref("JOL 3:1"), &eng)), "JOL 2:2");
    EXPECT_EQ(str(org.remap(Ref("JOL 1:2"), &eng)), "JOL 1:2");
    USX d = book("\\id JOL\n\\c 1\n\\p \\v 1 a \\v 2 b\n\\c 2\n\\p \\v 1 c\n\\c 3\n\\s Head\n\\p \\v 1 d \\v 2 e\n");
    reversify(d.getroot(), &org, &eng);
    EXPECT_TRUE(sametree(d, "\\id JOL\n\\c 1\n\\p \\v 1 a \\v 2 b\n\\c 2\n\\p \\v 1 c\n\\s Head\n\\p \\v 2 d \\v 3 e\n"));
}

TEST(Reversify, WebBibleToOriginalAndBack) {
    REQUIRE_SHARED(dir, "corpus/usfm/eng-web-2013");
    REQUIRE_SHARED(vrs, "corpus/vrs");
    Versification eng, org;
    eng.readFile(vrs / "eng.vrs");
    org.readFile(vrs / "org.vrs");
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".usfm") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 60u);
    size_t changed = 0, merged = 0;
    for (const fs::path& f : files) {
        USX orig = fromUsfm(f.string());
        USX d = orig.copy();
        const size_t words = countwords(orig.getroot());
        const std::string before = d.outUsfm();
        d.reversify(&eng, &org);
        EXPECT_EQ(countwords(d.getroot()), words) << f.filename();
        if (d.outUsfm() != before) ++changed;
        d.reversify(&org, &eng);
        EXPECT_EQ(countwords(d.getroot()), words) << f.filename();
        // Each verse reads as it did. Verses that the way there merged into one stay one,
        // under the number of one of them; an empty verse may be left where a number moved.
        VerseSplitter want(orig.getroot()), got(d.getroot());
        size_t w = 0;
        for (const std::string& cv : got.order) {
            const std::string& text = got.verses[cv];
            if (text.empty() && !want.verses.count(cv)) continue;
            ASSERT_LT(w, want.order.size()) << f.filename() << " " << cv << " is more than the book had";
            std::string joined;
            std::vector<std::string> keys;
            int nonempty = 0;
            do {
                const std::string& part = want.verses[want.order[w]];
                nonempty += !part.empty();
                joined = collapse(joined + " " + part);
                keys.push_back(want.order[w++]);
            } while (w < want.order.size() && joined.size() < text.size());
            ASSERT_EQ(joined, text) << f.filename() << " " << cv;
            EXPECT_NE(std::find(keys.begin(), keys.end(), cv), keys.end()) << f.filename() << " " << cv;
            if (nonempty > 1) ++merged;
        }
        EXPECT_EQ(w, want.order.size()) << f.filename() << ": verses lost at the end";
    }
    EXPECT_LT(merged, 10u);  // only where two verses of one numbering are one in the other
    EXPECT_GT(changed, 20u);  // the mappings touch many books
}
