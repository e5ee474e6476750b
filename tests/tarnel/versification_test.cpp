// Versification files: verse counts, mappings between schemes, the cache, bad files.
#include "tarnel/versification.h"

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

Ref R(std::string_view t) { return Ref(t); }

// What the mapping lines make of a reference, in org (or, with fromorg, from org).
std::string mapped(const Versification& v, const char* ref, bool fromorg = false) {
    // An empty result becomes the word none, so the tables below can compare plain strings and
    // tell an unmapped verse from one mapped to itself.
    auto m = fromorg ? v.fromorgof(Ref::fromText(ref)) : v.toorgof(Ref::fromText(ref));
    return m ? str(*m) : "none";
}

// With other null the reference goes from v's numbering to org; reverse turns that round and reads
// the reference as an org one. Unlike mapped, a verse that no line covers comes back unchanged
// instead of as none.
std::string remapped(const Versification& v, const char* ref, const Versification* other = nullptr,
                     bool reverse = false) {
    return str(v.remap(Ref::fromText(ref), other, reverse));
}

}  // namespace

TEST(Versification, ReadsCountsNamesAndComments) {
    // The first versification comment supplies the name, and the second must not replace it. A
    // line opening with "#!" is read as data although it starts with a comment sign, which is how
    // JUD and the segment line below get in.
    Versification v(std::string(
        "# Versification  \"Test\"\n"
        "# versification \"Second\" is only a comment\n"
        "GEN 1:31 2:25 3:24   # trailing comment\n"
        "\n"
        "#! JUD 1:25\n"
        "ZZZ 1:3\n"
        "-GEN 3:24\n"
        "#! *GEN 2:4,-,a,b\n"));
    EXPECT_EQ(v.name, "Test");
    ASSERT_NE(v["GEN"], nullptr);
    // Counts are held as running totals with a leading 0, so the verses of chapter c are entry c
    // less entry c-1. Here 31, 25 and 24 verses give 31, 56 and 80, and the vector is one longer
    // than the number of chapters.
    EXPECT_EQ(*v["GEN"], (std::vector<int>{0, 31, 56, 80}));
    EXPECT_EQ(v.numchapters("GEN"), 3);
    EXPECT_EQ(*v["JUD"], (std::vector<int>{0, 25}));
    EXPECT_EQ(v["ZZZ"], nullptr);  // not a book
    EXPECT_EQ(v["EXO"], nullptr);
    // A leading minus puts the verse in the exclusions, keyed by its reference as text. The verse
    // still counts in the totals above.
    EXPECT_EQ(v.exclusions, (std::set<std::string>{"GEN 3:24"}));
    // A leading star lists a verse's segments; the "-" entry is left out of the result and the
    // order of the others is kept.
    EXPECT_EQ(v.segments["GEN 2:4"], (std::vector<std::string>{"a", "b"}));

    // The reference holds a plain pointer to v, so v has to outlive it. Chapter 2 then has 56 - 31
    // = 25 verses, and chapter 4, past the last one, gives -1 instead of an error.
    Ref r = Ref::make({.book = "GEN", .chapter = 2, .versification = &v});
    EXPECT_EQ(r._getmaxvrs(r.book, 2), 25);
    EXPECT_EQ(r._getmaxvrs(r.book, 4), -1);
}

TEST(Versification, MappingLines) {
    // A plain line pairs verses by position, while a line opening with & ties one verse to a whole
    // run on the other side. The PSA lines overlap on purpose: 51:1 is a source in one and a
    // target in the other.
    Versification v(std::string(
        "GEN 1:31 31:55 32:32\n"
        "PSA 1:6 2:12 3:8 4:8 5:12 6:10 7:17 8:9 9:20 10:18 11:7 12:8 13:6 14:7 15:5 16:11 17:15 18:50 19:14 20:9 21:13 22:31 23:6 24:10 25:22 26:12 27:14 28:9 29:11 30:12 31:24 32:11 33:22 34:22 35:28 36:12 37:40 38:22 39:13 40:17 41:13 42:11 43:5 44:26 45:17 46:11 47:9 48:14 49:20 50:23 51:19\n"
        "GEN 31:55 = GEN 32:1\n"
        "&PSA 51:0 = PSA 51:1-2\n"
        "PSA 51:1-3 = PSA 51:3-5\n"
        "PSA 3:0 = PSA 3:1\n"
        "PSA 3:0 = PSA 3:2\n"));
    EXPECT_EQ(mapped(v, "GEN 31:55"), "GEN 32:1");
    EXPECT_EQ(mapped(v, "GEN 32:1", true), "GEN 31:55");
    EXPECT_EQ(mapped(v, "PSA 51:0"), "PSA 51:1-2");
    EXPECT_EQ(mapped(v, "PSA 51:1", true), "PSA 51:0");
    // Both org verses of the & line lead back to the single verse 51:0.
    EXPECT_EQ(mapped(v, "PSA 51:2", true), "PSA 51:0");
    // Position decides: 51:3 is the third verse on the left of its line, and the third on the
    // right is 51:5.
    EXPECT_EQ(mapped(v, "PSA 51:3"), "PSA 51:5");
    EXPECT_EQ(mapped(v, "PSA 3:0"), "PSA 3:1-2");  // two lines widen one entry
    // Forward and backward lookups are separate. Going to org, 51:1 is the first verse of the
    // plain line and gives 51:3; coming from org, the same number belongs to the & line and gives
    // 51:0.
    EXPECT_EQ(mapped(v, "PSA 51:1"), "PSA 51:3");
    EXPECT_EQ(mapped(v, "PSA 51:4"), "none");
    EXPECT_EQ(mapped(v, "PSA 51:5", true), "PSA 51:3");
    EXPECT_EQ(mapped(v, "PSA 51:6", true), "none");

    EXPECT_EQ(remapped(v, "GEN 31:55"), "GEN 32:1");
    EXPECT_EQ(remapped(v, "GEN 32:1", nullptr, true), "GEN 31:55");
    // Only the ends of a range are mapped. 31:1 has no line and stays, 31:55 becomes 32:1, so the
    // result runs across the chapter break.
    EXPECT_EQ(remapped(v, "GEN 31:1-55"), "GEN 31:1-32:1");
    EXPECT_EQ(remapped(v, "GEN 2:3"), "GEN 2:3");
    // Index 0 of the variant is a single reference, so a one-verse result must not come back as a
    // range or a list. It carries v as its scheme when no other scheme was passed.
    EXPECT_EQ(v.remap(R("GEN 31:55")).index(), 0u);
    EXPECT_EQ(firstof(v.remap(R("GEN 31:55"))).versification, &v);
}

// A line maps a run of verses as one record, however long the run: these lines once built
// a record per verse and ran out of memory.
TEST(Versification, LongRunsAreHeldAsRanges) {
    // The runs cover the shapes a line can take: equal lengths, one verse to many, many to one, a
    // run over a chapter break, and sides of unequal length. No chapter counts are given, so the
    // lookups work from the ranges alone.
    Versification v(std::string(
        "GEN 1:1-9999999 = GEN 2:1-9999999\n"
        "&GEN 3:1 = GEN 4:1-9999999\n"
        "&GEN 5:1-9999999 = GEN 6:2\n"
        "&GEN 7:1-8:5 = GEN 7:1\n"
        "GEN 9:3-9999999 = GEN 9:1-10\n"));
    // In the unequal line, 9:3 pairs with 9:1 and the pairing stops with the shorter side: 9:12 is
    // the tenth verse and gives 9:10, while 9:13 has no partner. The run 7:1-8:5 takes in 7:30 but
    // not 8:6. A verse with a letter, 1:5000000a, is not found inside a numeric run.
    const struct {
        const char* ref;
        bool fromorg;
        const char* result;
    } cases[] = {
        {"GEN 1:5000000", false, "GEN 2:5000000"}, {"GEN 2:9999999", true, "GEN 1:9999999"},
        {"GEN 3:1", false, "GEN 4:1-9999999"},     {"GEN 4:777", true, "GEN 3:1"},
        {"GEN 5:123456", false, "GEN 6:2"},        {"GEN 6:2", true, "GEN 5:1-9999999"},
        {"GEN 7:30", false, "GEN 7:1"},            {"GEN 8:5", false, "GEN 7:1"},
        {"GEN 8:6", false, "none"},                {"GEN 9:12", false, "GEN 9:10"},
        {"GEN 9:13", false, "none"},               {"GEN 9:10", true, "GEN 9:12"},
        {"GEN 1:5000000a", false, "none"},         {"EXO 1:1", false, "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(mapped(v, c.ref, c.fromorg), c.result) << c.ref;
    EXPECT_EQ(remapped(v, "GEN 1:2-3"), "GEN 2:2-3");
    EXPECT_TRUE(v.issame_map(v));
    Versification w(std::string("GEN 1:1-9999999 = GEN 2:1-9999998\n"));
    EXPECT_FALSE(v.issame_map(w));
}

// Errors must start with the path and carry the number of the offending line, and the kind of
// exception tells a reference that cannot be parsed from one that parses but makes no sense.
TEST(Versification, BadLinesNameFileAndLine) {
    testsupport::ScratchDir dir;
    struct Case { const char* content; const char* fragment; bool syntax; };
    // Blank lines count, so the third case reports 3 for its second line of content. In the
    // fourth, a range over a chapter break is refused on a plain line, though the & line in the
    // test above accepts one.
    const Case cases[] = {
        {"GEN 1:31\nEXO 1:22 2\n", ":2: Bad chapter:verses item '2' for EXO", false},
        {"GEN 1:31 2:\n", ":1: Bad chapter:verses item '2:' for GEN", false},
        {"GEN 1:31\n\nGEN 1:1 = %%\n", ":3: Cannot parse reference", true},
        {"GEN 1:1-2:3 = GEN 1:1-5\n", ":1: incompatible range: GEN 1:1-2:3", false},
        {"GEN 1:5 = GEN 1:3-1\n", ":1: first=Ref('GEN 1:3') is after last=Ref('GEN 1:1')", false},
    };
    for (const auto& c : cases) {
        fs::path p = dir / "bad.vrs";
        testsupport::writefile(p, c.content);
        try {
            // The constructor that took the text itself in the earlier tests is given a path here,
            // and reads the file.
            Versification v(p.string());
            ADD_FAILURE() << c.content;
        } catch (const folvane::Error& e) {
            std::string msg = e.what();
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test.
            EXPECT_EQ(msg.rfind(p.string(), 0), 0u) << msg;
            EXPECT_NE(msg.find(c.fragment), std::string::npos) << msg;
            EXPECT_EQ(dynamic_cast<const folvane::SyntaxError*>(&e) != nullptr, c.syntax) << msg;
        }
    }
    // A path to nothing is reported as a missing file and is not parsed as if it were
    // versification text.
    EXPECT_THROW(Versification((dir / "missing.vrs").string()), folvane::FileNotFoundError);
}

TEST(Versification, CacheFindsShippedFilesByName) {
    const Versification* eng = cached_versification("eng");
    ASSERT_NE(eng, nullptr);
    // The second lookup must give the same object, not an equal copy. The pointer is plain and the
    // caller never frees it.
    EXPECT_EQ(eng, cached_versification("eng"));
    EXPECT_EQ(eng->name, "English");
    // An unknown name, like no name at all, gives null and does not throw, so callers have to
    // check before using the result.
    EXPECT_EQ(cached_versification("no-such-scheme"), nullptr);
    EXPECT_EQ(cached_versification(std::nullopt), nullptr);
    const Versification* byPath = cached_versification(testsupport::fixture("refs/small.vrs").string());
    ASSERT_NE(byPath, nullptr);
    EXPECT_EQ(byPath->name, "Small");
}

TEST(Versification, EveryCorpusFileLoads) {
    REQUIRE_SHARED(dir, "corpus/vrs");
    int n = 0;
    // The iterator does not go into subfolders, so libpalaso has to be named as a second folder.
    for (const auto& sub : {dir, dir / "libpalaso"})
        for (const auto& e : fs::directory_iterator(sub)) {
            if (e.path().extension() != ".vrs") continue;
            SCOPED_TRACE(e.path().string());
            // Counted before the special case below, so the vul.vrs copies add to the total as
            // well.
            ++n;
            if (e.path().filename() == "vul.vrs") {
                // Both copies carry the backwards range "DAG 3:52-23" on line 812.
                try {
                    Versification v(e.path().string());
                    ADD_FAILURE() << "loaded despite its bad line";
                } catch (const folvane::ValueError& ex) {
                    EXPECT_EQ(std::string(ex.what()),
                              e.path().string() +
                                  ":812: first=Ref('DAG 3:52') is after last=Ref('DAG 3:23')");
                }
                continue;
            }
            Versification v(e.path().string());
            EXPECT_FALSE(v.vnums.empty());
        }
    // Without a minimum, folders holding no .vrs files would let the test pass with nothing
    // loaded.
    EXPECT_GE(n, 10);
    // The shipped copies, vul.vrs with that line mended, all load.
    for (const auto& e : fs::directory_iterator(versificationdir())) {
        if (e.path().extension() != ".vrs") continue;
        SCOPED_TRACE(e.path().string());
        Versification v(e.path().string());
        EXPECT_TRUE(v.name);
        EXPECT_EQ(v.numchapters("GEN"), 50);
    }
}

TEST(Versification, KnownCountsOfTheStandardSchemes) {
    REQUIRE_SHARED(dir, "corpus/vrs");
    // The references below keep plain pointers to these objects. Holding them through unique_ptr
    // gives them an address that does not depend on the map.
    std::map<std::string, std::unique_ptr<Versification>> vs;
    for (const char* s : {"org", "eng", "lxx", "rsc", "rso"})
        vs[s] = std::make_unique<Versification>((dir / (std::string(s) + ".vrs")).string());
    // The reference names a chapter only. The two schemes divide some books differently: the last
    // 6 verses of MAL are chapter 4 in eng but 3:19-24 in org, hence 4 chapters ending at 6
    // against 3 ending at 24.
    struct Case { const char* scheme; const char* ref; int chapters; int lastverse; };
    // chapters of the book; verses in the chapter named
    const Case cases[] = {
        {"org", "GEN 50", 50, 26},  {"eng", "GEN 50", 50, 26},  {"lxx", "GEN 50", 50, 26},
        {"org", "PSA 119", 150, 176}, {"eng", "PSA 119", 150, 176}, {"org", "PSA 150", 150, 6},
        {"org", "MAL 3", 3, 24},    {"eng", "MAL 4", 4, 6},     {"org", "REV 22", 22, 21},
        {"eng", "REV 22", 22, 21},  {"org", "JUD 1", 1, 25},     {"eng", "JOL 3", 3, 21},
        {"org", "JOL 4", 4, 21},
    };
    for (const auto& c : cases) {
        Ref r(c.ref);
        // The scheme must be set before the verse count is asked for, since _getmaxvrs takes its
        // counts from the reference's own versification.
        r.versification = vs[c.scheme].get();
        EXPECT_EQ(vs[c.scheme]->numchapters(*r.book), c.chapters) << c.scheme << " " << c.ref;
        EXPECT_EQ(r._getmaxvrs(r.book, r.chapter), c.lastverse) << c.scheme << " " << c.ref;
    }
    EXPECT_EQ(vs["org"]->name, "Original");
    EXPECT_EQ(vs["lxx"]->name, "Septuagint");
    EXPECT_TRUE(vs["lxx"]->exclusions.count("GEN 31:51"));
    EXPECT_EQ(vs["lxx"]->segments["EXO 28:29"], (std::vector<std::string>{"a"}));
}

TEST(Versification, OrgCountsAgreeWithTheVerseIndex) {
    REQUIRE_SHARED(vref, "corpus/vrs/vref-org.txt");
    REQUIRE_SHARED(orgfile, "corpus/vrs/org.vrs");
    Versification org(orgfile.string());
    std::map<std::string, int> counted;
    std::ifstream in(vref);
    // The index holds one verse per line, a book code and then chapter:verse. The second word is
    // read only to step over it; the number of lines for a book is its number of verses.
    std::string bk, cv;
    while (in >> bk >> cv) ++counted[bk];
    int checked = 0;
    for (const auto& [book, n] : counted) {
        // A book in the index that the scheme lacks is passed over. The minimum of 66 at the end
        // keeps that from emptying the test, and also fails it if the index could not be read.
        if (!org[book]) continue;
        // The last running total is the verse count of the whole book.
        EXPECT_EQ(org[book]->back(), n) << book;
        ++checked;
    }
    EXPECT_GE(checked, 66);
}

TEST(Versification, MappingsBetweenSchemes) {
    const Versification* eng = cached_versification("eng");
    const Versification* org = cached_versification("org");
    // Stops the test here, because the loop and the comparisons below dereference both pointers.
    ASSERT_TRUE(eng && org);
    struct Case { const char* ref; const Versification* other; bool reverse; const char* result; };
    // The offsets can be followed by hand: eng MAL 4:1 to 4:6 become org 3:19 to 3:24, always 18
    // further on, and eng PSA 51:1 becomes 51:3 because org numbers the title as verses 1 and 2.
    // PSA 23:1 shows a verse that stays as it is.
    const Case cases[] = {
        {"GEN 31:55", nullptr, false, "GEN 32:1"},
        {"MAL 4:1", nullptr, false, "MAL 3:19"},
        {"MAL 4:6", nullptr, false, "MAL 3:24"},
        {"PSA 51:0", nullptr, false, "PSA 51:1-2"},
        {"PSA 51:1", nullptr, false, "PSA 51:3"},
        {"PSA 23:1", nullptr, false, "PSA 23:1"},
        {"JOL 2:28", nullptr, false, "JOL 3:1"},
        {"MAL 3:19", nullptr, true, "MAL 4:1"},
        {"PSA 51:3", nullptr, true, "PSA 51:1"},
        {"MAL 4:1", org, false, "MAL 3:19"},
        {"GEN 31:55", eng, false, "GEN 31:55"},  // both map alike: unchanged
    };
    for (const auto& c : cases) {
        AnyRef r = eng->remap(Ref::fromText(c.ref), c.other, c.reverse);
        EXPECT_EQ(str(r), c.result) << c.ref;
        // The result must name the scheme passed as the target, or eng where none was passed, even
        // in the reverse cases.
        EXPECT_EQ(firstof(r).versification, c.other ? c.other : eng) << c.ref;
    }
    EXPECT_TRUE(eng->issame_map(*eng));
    // Checked from both sides, so the answer cannot depend on which scheme is asked.
    EXPECT_FALSE(eng->issame_map(*org));
    EXPECT_FALSE(org->issame_map(*eng));
}
