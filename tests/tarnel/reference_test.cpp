// Reference values: equality, containment, ordering, verse arithmetic and iteration.
#include "tarnel/reference.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/versification.h"

using namespace tarnel;

namespace {

// Checks single Ref values and RefRanges: comparison, containment, stepping by verse, expansion by
// verse counts and conversion to numbers. R() ties a reference to the small fixture versification,
// so the ends and next verses expected from it follow that file, while references made without
// options use the default one. The fixture is loaded on first use and kept in a static for the
// whole run, which keeps the pointer held by the parse options valid in each test. Tests that go
// through fromText get an AnyRef, which may hold either a Ref or a RefRange.
const Versification* small() {
    static Versification v((testsupport::fixture("refs/small.vrs")).string());
    return &v;
}

Ref R(std::string_view text) {
    ParseOptions o;
    o.versification = small();
    return Ref(text, o);
}

// Writes an empty result as "none", so that a case with no next verse can sit in the same table as
// the others.
std::string plain(const std::optional<Ref>& r) { return r ? r->str() : "none"; }

}  // namespace

TEST(RefValues, LenientEqualityIdentityAndContainment) {
    // A part missing on either side matches whatever the other has. This equality is therefore not
    // transitive: GEN equals both GEN 3:16 and GEN 3:17, which differ from each other. Use
    // identical() where the parts must agree exactly.
    EXPECT_TRUE(R("GEN") == R("GEN 3:16"));
    EXPECT_TRUE(R("GEN 3:16") == R("GEN"));
    EXPECT_FALSE(R("GEN 3:16").identical(R("GEN")));
    EXPECT_TRUE(R("GEN 3:16").identical(R("GEN 3:16")));
    EXPECT_FALSE(R("GEN 3:16") == R("GEN 3:17"));
    EXPECT_FALSE(R("GEN 3") == R("EXO 3"));

    struct Case { const char* x; const char* y; bool in; };
    const Case cases[] = {
        {"GEN 3:16", "GEN 3", true},   {"GEN 3", "GEN 3:16", false}, {"GEN 3:16", "GEN", true},
        {"EXO 3:16", "GEN 3", false},  {"GEN 3:16a", "GEN 3:16", true},
        {"GEN 3:16", "GEN 3:16a", false},
    };
    // contains() takes the container first, so y comes before x here. GEN 3:16 contains 3:16a, but
    // 3:16a does not contain the whole verse.
    for (const auto& c : cases) EXPECT_EQ(contains(R(c.y), R(c.x)), c.in) << c.x << " in " << c.y;

    AnyRef range = Ref::fromText("GEN 3:5-10");
    EXPECT_TRUE(contains(range, AnyRef(R("GEN 3:7"))));
    EXPECT_FALSE(contains(range, AnyRef(R("GEN 3:11"))));
    // A chapter contains a range when the range lies within it, as 3:5-10 does in GEN 3.
    EXPECT_TRUE(contains(AnyRef(R("GEN 3")), range));
    EXPECT_FALSE(contains(AnyRef(R("GEN 4")), range));
}

TEST(RefValues, Ordering) {
    // Both answers are listed because > is not < with its sides exchanged: GEN 3 > GEN 3:5 holds,
    // yet GEN 3:5 < GEN 3 does not.
    struct Case { const char* a; const char* b; bool lt; bool gt; };
    const Case cases[] = {
        {"GEN 3:16", "GEN 3:16a", true, false},
        // A chapter is never before or after its verses; being neither before nor
        // inside, it counts as after.
        {"GEN 3", "GEN 3:5", false, true},
        {"GEN 3:5", "GEN 3", false, false},
        {"GEN 3:40", "GEN 3:end", true, false},
        {"GEN 50", "GEN end", true, false},
        {"REV 22:21", "XYZ 1:1", true, false},  // unknown books sort last
        {"MAL 4:6", "MAT 1:1", true, false},
        {"GEN 2:1", "GEN 1:31", false, true},
        {"GEN 1:1!3", "GEN 1:1!4", true, false},
        {"GEN 1:1", "GEN 1:1!4", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(R(c.a) < R(c.b), c.lt) << c.a << " < " << c.b;
        EXPECT_EQ(R(c.a) > R(c.b), c.gt) << c.a << " > " << c.b;
    }
    AnyRef r = Ref::fromText("GEN 3:5-10");
    EXPECT_TRUE(AnyRef(R("GEN 3:4")) < r);
    EXPECT_TRUE(r < AnyRef(R("GEN 3:11")));
    // A range is before a reference only if its last verse is. GEN 3:10 is still part of 3:5-10,
    // so the answer is false, while 3:11 gives true.
    EXPECT_FALSE(r < AnyRef(R("GEN 3:10")));
    EXPECT_TRUE(r > AnyRef(R("GEN 2:1")));
}

TEST(RefValues, RangesCollapseAndRefuseToRunBackwards) {
    // make() returns an AnyRef because two identical ends give a single Ref and not a range of one
    // verse.
    AnyRef same = RefRange::make(R("GEN 3:1"), R("GEN 3:1"));
    ASSERT_TRUE(std::holds_alternative<Ref>(same));
    EXPECT_EQ(std::get<Ref>(same).str(), "GEN 3:1");

    try {
        RefRange::make(R("GEN 5"), R("GEN 3"));
        FAIL() << "a backwards range was accepted";
    } catch (const folvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "first=Ref('GEN 5') is after last=Ref('GEN 3')");
    }
    // With both flags false the same backwards pair is accepted, so a caller who passes them must
    // not rely on first coming before last.
    EXPECT_NO_THROW(RefRange::make(R("GEN 5"), R("GEN 3"), false, false));

    Ref nobook;
    nobook.chapter = 4;
    AnyRef r = RefRange::make(R("GEN 3"), nobook);
    // The end was given a chapter but no book, and takes GEN from the start of the range.
    EXPECT_EQ(lastof(r).book, "GEN");
}

TEST(RefValues, StrictRangeFieldReads) {
    RefRange r(R("GEN 3:1"), R("GEN 4:2"));
    EXPECT_EQ(std::get<std::string>(r.field("book")), "GEN");
    // Without strict the value comes from the first end: 3, although the range ends in chapter 4.
    EXPECT_EQ(std::get<int>(r.field("chapter")), 3);
    r.strict = true;
    // A strict range still answers when both ends agree, as they do on the book; the chapters 3
    // and 4 differ, so that read throws.
    EXPECT_EQ(std::get<std::string>(r.field("book")), "GEN");
    try {
        r.field("chapter");
        FAIL();
    } catch (const folvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "RefRange unequal values for chapter. 3 != 4");
    }
    EXPECT_THROW(r.field("colour"), folvane::ValueError);
}

TEST(RefValues, StartEndAndValidity) {
    EXPECT_EQ(R("GEN").end().str(), "GEN 50:26");
    EXPECT_EQ(R("GEN 1").end().str(), "GEN 1:31");
    EXPECT_EQ(R("GEN").start().str(), "GEN 1:1");
    // With false, end() goes below the verse to its last word and character. These stay symbolic
    // as "end", since a versification counts only verses.
    EXPECT_EQ(R("GEN 3:16").end(false).repr(), "Ref('GEN 3:16!end+end')");
    RefRange e = R("EXO 2").expand();
    EXPECT_EQ(e.str(), "EXO 2:1-25");

    struct Case { const char* ref; bool valid; };
    const Case cases[] = {{"GEN 50:26", true}, {"GEN 50:27", false}, {"GEN 51", false},
                          {"LEV 1:1", false},  // not counted by this versification
                          {"XYZ 1:1", false}, {"EXO 3", true}};
    // Validity depends on the versification the reference carries: LEV 1:1 is a real verse, but
    // the fixture has no counts for that book.
    for (const auto& c : cases) EXPECT_EQ(R(c.ref).isvalid(), c.valid) << c.ref;
}

TEST(RefValues, NextVerse) {
    // "after" and "thisbook" are passed to nextverse(). For a whole book or chapter, "after"
    // chooses between the verse following it and its own first verse: GEN gives EXO 1:1 or GEN
    // 1:1. "thisbook" keeps the step inside the book even past its last chapter, so GEN 50:26
    // leads to GEN 51:1, a verse that is not valid.
    struct Case { const char* ref; bool after; bool thisbook; const char* next; };
    const Case cases[] = {
        {"GEN 1:30", false, false, "GEN 1:31"},
        {"GEN 1:31", false, false, "GEN 2:1"},
        {"GEN 50:26", false, false, "EXO 1:1"},
        {"GEN 50:26", false, true, "GEN 51:1"},
        {"REV 22:21", false, false, "TOB 1:1"},  // the next book with chapters
        {"LAO 1:20", false, false, "none"},
        {"GEN", true, false, "EXO 1:1"},
        {"GEN 3", true, false, "GEN 4:1"},
        {"GEN", false, false, "GEN 1:1"},
        {"GEN 3", false, false, "GEN 3:1"},
        {"GEN 3:end", false, false, "GEN 4:1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plain(R(c.ref).nextverse(c.after, c.thisbook)), c.next) << c.ref;
    EXPECT_EQ(plain(Ref().nextverse(true)), "GEN 1:1");
}

TEST(RefValues, IterationWalksVerseByVerse) {
    struct Case { const char* range; std::vector<std::string> verses; };
    const std::vector<Case> cases = {
        {"GEN 1:30-GEN 2:2", {"GEN 1:30", "GEN 1:31", "GEN 2:1", "GEN 2:2"}},
        {"GEN 1:30-GEN 2", {"GEN 1:30", "GEN 1:31", "GEN 2:1"}},
        {"GEN 50:25-EXO 1:2", {"GEN 50:25", "GEN 50:26", "EXO 1:1", "EXO 1:2"}},
        {"GEN 3", {"GEN 3"}},
    };
    for (const auto& c : cases) {
        ParseOptions o;
        o.versification = small();
        // Needed for the case from GEN 50:25 to EXO 1:2, which has to stay one range to be walked
        // across the book border.
        o.bookranges = true;
        AnyRef r = Ref::fromText(c.range, nullptr, o);
        std::vector<std::string> got;
        // "GEN 3" parses to a single Ref, so it is walked through verses(), which here gives the
        // chapter itself and not its verses.
        if (auto* rr = std::get_if<RefRange>(&r))
            for (const Ref& v : *rr) got.push_back(v.str());
        else
            for (const Ref& v : std::get<Ref>(r).verses()) got.push_back(v.str());
        EXPECT_EQ(got, c.verses) << c.range;
    }
}

TEST(RefValues, AllChapsAndExpandBooks) {
    RefRange r(R("GEN 1:5"), R("GEN 4:3"));
    std::vector<std::string> got;
    for (const auto& p : r.allchaps()) got.push_back(str(p));
    // The range is cut at chapter borders. Chapters wholly inside it come out as plain chapters,
    // and only the first and last pieces carry verse numbers.
    EXPECT_EQ(got, (std::vector<std::string>{"GEN 1:5-31", "GEN 2", "GEN 3", "GEN 4:1-3"}));

    RefRange b(R("GEN 50:1"), R("LEV 2:3"));
    got.clear();
    for (const auto& p : b.expandBooks()) got.push_back(str(p));
    // expandBooks() leaves the end of the first piece as "end", whereas RefList::bookrange() gives
    // the counted verse, 50:26, for the same range.
    EXPECT_EQ(got, (std::vector<std::string>{"GEN 50:1-end", "EXO", "LEV 1:1-2:3"}));
}

// Verse counts that end a chapter or book before a reference does leave its numbers alone
// and never turn a stretch round: Joel 2 has 27 verses in org, Malachi three chapters.
TEST(RefValues, StretchesPastTheVerseCountsKeepTheirNumbers) {
    auto pieces = [](const AnyRef& r) {
        std::vector<std::string> out;
        for (const auto& p : std::visit([](const auto& x) { return x.allchaps(); }, r))
            out.push_back(repr(p));
        return out;
    };
    struct Case { const char* range; std::vector<std::string> chapters; };
    const std::vector<Case> cases = {
        {"JOL 2:28-3:2", {"Ref('JOL 2:28')", "RefRange(Ref('JOL 3:1')-Ref('JOL 3:2'))"}},
        {"MAL 4:3-5:2", {"RefRange(Ref('MAL 4:3')-Ref('MAL 4:end'))", "RefRange(Ref('MAL 5:1')-Ref('MAL 5:2'))"}},
        // The first piece ends with the whole of its chapter's last verse.
        {"GEN 1:5!3-2:2", {"RefRange(Ref('GEN 1:5!3')-Ref('GEN 1:31'))", "RefRange(Ref('GEN 2:1')-Ref('GEN 2:2'))"}},
        // "end" is the last chapter: GEN 49 lies between, and the last piece starts at GEN 50:1.
        {"GEN 48:3-GEN end", {"RefRange(Ref('GEN 48:3')-Ref('GEN 48:22'))", "Ref('GEN 49')",
                              "RefRange(Ref('GEN 50:1')-Ref('GEN end'))"}},
    };
    // In the Joel case the counts end chapter 2 at verse 27, before the start at 28, so the first
    // piece is verse 28 alone. Malachi has no chapter 4 in the counts, so its piece keeps the
    // symbolic "end".
    for (const auto& c : cases) EXPECT_EQ(pieces(Ref::fromText(c.range)), c.chapters) << c.range;

    struct Expand { const char* ref; const char* expanded; };
    const Expand expands[] = {
        {"JOL 2:28-JOL 2", "RefRange(Ref('JOL 2:28')-Ref('JOL 2:28'))"},
        {"JOL 2:20-JOL 2", "RefRange(Ref('JOL 2:20')-Ref('JOL 2:27'))"},
        {"MAL 4", "RefRange(Ref('MAL 4:1')-Ref('MAL 4:end'))"},
        {"MAL end", "RefRange(Ref('MAL end:1')-Ref('MAL 3:24'))"},
    };
    for (const auto& c : expands) {
        AnyRef r = Ref::fromText(c.ref);
        // Both forms of expand() return a RefRange, even when its ends are the same verse: JOL
        // 2:28-JOL 2 gives 2:28 to 2:28, because the counted end, 27, would run backwards.
        RefRange x = std::holds_alternative<Ref>(r) ? std::get<Ref>(r).expand()
                                                    : std::get<RefRange>(r).expand();
        EXPECT_EQ(x.repr(), c.expanded) << c.ref;
    }
}

// A walk yields only verses of its range: where the counts end the chapter first it goes
// on by the range's own numbers, and it never steps past the last verse.
TEST(RefValues, IterationStaysWithinItsRange) {
    // A null versification here stands for the default one.
    struct Case { const char* range; const Versification* v; std::vector<std::string> verses; };
    const std::vector<Case> cases = {
        {"JOL 2:26-3:1", nullptr, {"JOL 2:26", "JOL 2:27", "JOL 3:1"}},
        {"JOL 2:27-30", nullptr, {"JOL 2:27", "JOL 2:28", "JOL 2:29", "JOL 2:30"}},
        {"JOL 2:27-JOL 2:end", nullptr, {"JOL 2:27"}},
        {"GEN 1:1-2a", small(), {"GEN 1:1", "GEN 1:2"}},
    };
    for (const auto& c : cases) {
        AnyRef r = Ref::fromText(c.range, nullptr, {.versification = c.v});
        std::vector<std::string> got;
        for (const Ref& v : std::get<RefRange>(r)) got.push_back(v.str());
        EXPECT_EQ(got, c.verses) << c.range;
    }
}

TEST(RefValues, BcvRoundTrips) {
    for (const char* t : {"GEN 1:1", "MAL 4:6", "MAT 1:1", "REV 22:21", "LAO 1:20", "DAG 14:3"}) {
        Ref r = R(t);
        auto back = Ref::fromBCV(r.bcv());
        ASSERT_TRUE(back) << t;
        // identical() is needed because == would also pass if the chapter or verse were lost on
        // the way.
        EXPECT_TRUE(back->identical(r)) << t << " -> " << r.bcv();
    }
    EXPECT_EQ(R("GEN 1:1").bcv(), 1001);
    // The number is book * 1000000 + chapter * 1000 + verse, with books counted from zero: EXO is
    // 1, so 2:3 gives 1002003, and GEN 1:1 is just 1001.
    EXPECT_EQ(R("EXO 2:3").bcv(), 1002003);
    // A number whose book part is beyond the known books gives an empty result and no exception;
    // the other direction throws for a book that has no number, such as FRT.
    EXPECT_FALSE(Ref::fromBCV(int64_t(100) * 1000000));
    EXPECT_THROW(R("FRT 1").bcv(), folvane::ValueError);
}

TEST(RefValues, WordAndCharFollowTheMarkerPath) {
    Ref plainref = R("GEN 1:1");
    // The argument is the value to return when no word is set; it is not stored.
    EXPECT_EQ(plainref.getword(7), 7);
    plainref.setword(3);
    EXPECT_EQ(plainref.getword(), 3);

    Ref m = R("GEN 1:1!p!2+4");
    ASSERT_TRUE(m.mrkrs);
    EXPECT_EQ(m.getword(), 2);
    EXPECT_EQ(m.getchar(), 4);
    m.setchar(9);
    // With a marker path, word and character belong to the marker step. setchar() therefore writes
    // there and leaves the reference's own char_ unset.
    EXPECT_EQ((*m.mrkrs)[0].char_, 9);
    EXPECT_FALSE(m.char_);
}

TEST(RefValues, FieldsAndVerseText) {
    Ref r = Ref::make({.book = "GEN", .chapter = 3, .versetext = "12a"});
    EXPECT_EQ(r.verse, 12);
    EXPECT_EQ(r.subverse, "a");
    // A subverse given on its own wins over the letter in the verse text: "12a" with "c" gives
    // 12c.
    Ref s = Ref::make({.book = "GEN", .chapter = 3, .versetext = "12a", .subverse = "c"});
    EXPECT_EQ(s.subverse, "c");
    try {
        Ref::make({.book = "GEN", .versetext = "a12"});
        FAIL();
    } catch (const folvane::SyntaxError& e) {
        EXPECT_STREQ(e.what(), "Badly structured verse: a12");
    }
}

TEST(RefValues, DefaultVersificationIsTheShippedOrg) {
    // Made without options, so its verse counts come from the default versification; the loading
    // flag is read after end() has used them and must be false again.
    Ref g("GEN");
    EXPECT_EQ(g.end().str(), "GEN 50:26");
    EXPECT_EQ(Ref("PSA").end().str(), "PSA 150:6");
    EXPECT_FALSE(Ref::defaultLoading());
    ASSERT_NE(Ref::defaultVersification(), nullptr);
    EXPECT_EQ(Ref::defaultVersification()->name, "Original");
}
