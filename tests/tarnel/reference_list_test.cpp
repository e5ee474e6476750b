// Reference lists: reading, writing back, simplification and splitting across books.
#include "tarnel/reference.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/versification.h"

using namespace tarnel;

namespace {
// Runs RefList through tables of cases: text is parsed, written back with str() and, in most
// tests, compared with an exact expected string. This helper lists entries by repr, which shows
// whether an entry is a Ref or a RefRange; comparing Refs with == would be too weak, because it
// lets a book match any of its verses. Parsing takes an optional context Ref and ParseOptions,
// where bookranges decides if a range across books stays one entry or is cut at book borders. The
// later tests cover sorting and joining in simplify(), splitting by book, errors that must leave a
// list unchanged, and field and JSON output.
std::vector<std::string> entriesof(const RefList& l) {
    std::vector<std::string> out;
    for (const auto& e : l) out.push_back(repr(e));
    return out;
}
}  // namespace

TEST(RefListText, ReadsAndWritesBack) {
    // The written form may differ from the text read. "GEN 1:1; 5" reads 5 as a verse, since the
    // reference before it has one, and is written "GEN 1:1,5", while in "GEN 1; 2" the 2 is a
    // chapter and the semicolon stays.
    struct Case { const char* text; bool bookranges; std::vector<std::string> entries; const char* written; };
    const std::vector<Case> cases = {
        {"GEN 1:1-5; 3:2,4; EXO 2", false,
         {"RefRange(Ref('GEN 1:1')-Ref('GEN 1:5'))", "Ref('GEN 3:2')", "Ref('GEN 3:4')", "Ref('EXO 2')"},
         "GEN 1:1-5; 3:2,4; EXO 2"},
        {"RUT JON", false, {"Ref('RUT')", "Ref('JON')"}, "RUT; JON"},
        {"GEN 50:1-EXO 2:3", false,
         {"RefRange(Ref('GEN 50:1')-Ref('GEN 50:end'))", "RefRange(Ref('EXO 1:1')-Ref('EXO 2:3'))"},
         "GEN 50:1-end; EXO 1:1-2:3"},
        {"GEN 50:1-EXO 2:3", true, {"RefRange(Ref('GEN 50:1')-Ref('EXO 2:3'))"}, "GEN 50:1-EXO 2:3"},
        {"GEN 1:1; 5", false, {"Ref('GEN 1:1')", "Ref('GEN 1:5')"}, "GEN 1:1,5"},
        {"GEN 1:1, 5", false, {"Ref('GEN 1:1')", "Ref('GEN 1:5')"}, "GEN 1:1,5"},
        {"GEN 1:1 - 5", false, {"RefRange(Ref('GEN 1:1')-Ref('GEN 1:5'))"}, "GEN 1:1-5"},
        {"GEN 1; 2; EXO 3:4", false, {"Ref('GEN 1')", "Ref('GEN 2')", "Ref('EXO 3:4')"}, "GEN 1; 2; EXO 3:4"},
        {"JUD 5-7; PHM 2", false, {"RefRange(Ref('JUD 5')-Ref('JUD 7'))", "Ref('PHM 2')"}, "JUD 5-7; PHM 2"},
        {"MAT 5:3-7:29", false, {"RefRange(Ref('MAT 5:3')-Ref('MAT 7:29'))"}, "MAT 5:3-7:29"},
        {"", false, {}, ""},
    };
    for (const auto& c : cases) {
        ParseOptions o;
        o.bookranges = c.bookranges;
        RefList l(c.text, nullptr, o);
        EXPECT_EQ(entriesof(l), c.entries) << c.text;
        EXPECT_EQ(l.str(), c.written) << c.text;
        // What is written reads back to the same entries.
        RefList back(l.str(), nullptr, o);
        EXPECT_EQ(entriesof(back), entriesof(l)) << c.text;
    }
    // first() and last() give null on an empty list, so a caller has to test the pointer before
    // using it.
    RefList empty("");
    EXPECT_EQ(empty.first(), nullptr);
    EXPECT_EQ(empty.last(), nullptr);
}

TEST(RefListText, RangeMarksWithBidiMarksAreKept) {
    std::string text = "GEN 1:1\u200F-\u200F5";
    RefList l(text);
    // This must stop the test on failure, because the next line indexes the list and takes the
    // entry as a range.
    ASSERT_EQ(l.size(), 1u);
    const auto& r = std::get<RefRange>(l[0]);
    // The separator is stored as it was typed, direction marks included, which is how str() can
    // give back the same bytes.
    EXPECT_EQ(r.sep, "\u200F-\u200F");
    EXPECT_EQ(r.last.str(), "GEN 1:5");
    EXPECT_EQ(l.str(), text);
}

TEST(RefListText, ContextAndForce) {
    Ref ctx("GEN 1:1");
    // The context ends in a verse, so the bare "5-7" is read as verses of GEN 1 and not as
    // chapters; "2:3" then brings its own chapter and takes only the book.
    RefList l("5-7; 2:3", &ctx);
    EXPECT_EQ(entriesof(l), (std::vector<std::string>{"RefRange(Ref('GEN 1:5')-Ref('GEN 1:7'))",
                                                      "Ref('GEN 2:3')"}));
    EXPECT_EQ(l.str(&ctx), "GEN 1:5-7; 2:3");
    StrOptions rel;
    rel.start = "";
    EXPECT_EQ(l.str(&ctx, rel), "5-7; 2:3");
    // With false as the last argument the text opens with the separator that would follow the
    // context: a comma, since verse 5 is in the same chapter as GEN 1:1.
    EXPECT_EQ(l.str(&ctx, rel, false), ",5-7; 2:3");
    StrOptions f;
    f.force = 1;
    // With force set to 1 the marker, word and character steps are written out. The next verse
    // still shortens to ",4", as it shares book and chapter with the entry before it.
    EXPECT_EQ(RefList("GEN 1:1!p[2]!3+5; 1:4").str(nullptr, f), "GEN 1:1!p[2]!3+5,4");
}

// What the writer makes of a list must read back as the same entries: a marker step
// after a verse or word of its own keeps its marker name, and "end" is never a book.
TEST(RefListText, WrittenTextReadsBackAsTheSameList) {
    struct Case { const char* text; bool strict; int force; const char* written; };
    const Case cases[] = {
        {"1!e 7e!1!e!2", false, 1, "GEN 1:1!e,7e!1!e!2"},
        {"1!e 7e!1!e!2", false, 0, "GEN 1:1,7e!1"},
    };
    Ref ctx("GEN 1:1");
    for (const auto& c : cases) {
        ParseOptions opts;
        opts.strict = c.strict;
        RefList l;
        l.parse(c.text, &ctx, opts);
        StrOptions f;
        f.force = c.force;
        const std::string written = l.str(nullptr, f);
        EXPECT_EQ(written, c.written) << c.text;
        // The text is read again without the context, so it has to carry its own book and chapter.
        // Only the number of entries is compared, because force 0 leaves steps out and the entries
        // need not be identical.
        RefList again(written);
        EXPECT_EQ(again.size(), l.size()) << written;
    }
    ParseOptions strict;
    strict.strict = true;
    strict.single = false;
    strict.bookranges = true;
    // "!end!0" is the last word and a stray step, not a marker named "end".
    EXPECT_THROW(RefList("GEN 1:1!end!0"), folvane::SyntaxError);
    RefList l;
    // In this C++ literal \v is the vertical tab character, followed by the digit 0; it is not a
    // verse marker.
    l.parse("end\v0", nullptr, strict);
    const std::string written = l.str();
    // Book names are written in capitals, so "END" in the output would mean that the word had been
    // taken for a book.
    EXPECT_EQ(written.find("END"), std::string::npos) << written;
    EXPECT_NO_THROW(RefList(written, nullptr, {.bookranges = true})) << written;
}

TEST(RefListText, MalformedTextIsASyntaxErrorAndAddsNothing) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"- GEN 1", "Bad - in - GEN 1 (- GEN 1)"},
        {"GEN 1:1-3-5", "Bad - in GEN 1:1-3-5 (-5)"},
        {"GEN 1:1-", "Bad - in GEN 1:1- ()"},
        {"GEN 1:1; %", "Cannot parse reference '%' (GEN 1:1; %)"},
        {"GEN 1:1; \u200F", "Cannot parse reference '\u200F' (GEN 1:1; \u200F)"},
    };
    for (const auto& c : cases) {
        // The list starts with one entry so that a half-done parse shows. In "GEN 1:1; %" the
        // first reference is good and the second is not; a size of 2 would mean that GEN 1:1 was
        // added before the error.
        RefList l("EXO 1");
        try {
            l.parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (const folvane::SyntaxError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(l.size(), 1u) << c.text;
    }
    // This text is well formed but runs backwards, so the error is a ValueError and not a
    // SyntaxError.
    EXPECT_THROW(RefList("EXO 3 - GEN 2"), folvane::ValueError);
    // The byte 0xFF cannot occur in UTF-8. The length of 6 covers the five plain characters and
    // that byte.
    EXPECT_THROW(RefList(std::string_view("GEN 1\xff", 6)), folvane::SyntaxError);
}

TEST(RefListText, Simplify) {
    struct Case { const char* text; const char* simplified; };
    const Case cases[] = {
        {"GEN 1:1, GEN 1:2, GEN 1:3-5", "GEN 1:1-5"},
        {"GEN 1:1-5, GEN 1:3", "GEN 1:1-5"},
        {"GEN 1:1, GEN 1:3", "GEN 1:1,3"},
        {"GEN 3, GEN 3:5", "GEN 3"},
        {"GEN 1:3, GEN 1:1-5", "GEN 1:1-5"},
        {"GEN 1:3-8, GEN 1:1-5", "GEN 1:1-8"},
        {"GEN 3:5, GEN 3", "GEN 3"},
        {"GEN 1:1-5, GEN 1:3, GEN 1:4", "GEN 1:1-5"},
        {"EXO 2:1; GEN 1:31; GEN 2:1", "GEN 1:31-2:1; EXO 2:1"},
        {"GEN 50:26; EXO 1:1", "GEN 50:26; EXO 1:1"},
        {"LAO 1:20; LAO 1:19", "LAO 19-20"},
        {"", ""},
    };
    for (const auto& c : cases) {
        RefList l(c.text);
        // Entries are sorted first, then overlapping or adjoining ones are joined. GEN 1:31 and
        // GEN 2:1 join because 31 is the last verse of chapter 1, and GEN 3:5 vanishes into GEN 3.
        // GEN 50:26 and EXO 1:1 also adjoin but stay apart, since by default no join crosses a
        // book.
        EXPECT_EQ(l.simplify().str(), c.simplified) << c.text;
    }
    RefList across("GEN 50:26; EXO 1:1");
    EXPECT_EQ(across.simplify(true, true).str(), "GEN 50:26-EXO 1:1");

    // A range across books read whole, then split while simplifying: its pieces outnumber
    // the entries before it, and a later verse still joins the last piece.
    ParseOptions whole;
    whole.bookranges = true;
    RefList split("RUT 1:1; GEN 50:1-LEV 2:3; LEV 2:4; GEN 1:1; GEN 50:2", nullptr, whole);
    ASSERT_EQ(split.size(), 5u);
    // The long range splits into GEN 50:1-26, EXO and LEV 1:1-2:3. GEN 50:2 is already inside the
    // first piece, LEV 2:4 extends the last one to 2:4, and RUT 1:1 sorts to the end.
    EXPECT_EQ(split.simplify().str(), "GEN 1:1; 50:1-26; EXO; LEV 1:1-2:4; RUT 1:1");
}

TEST(RefListText, BookRange) {
    struct Case { const char* range; std::vector<std::string> pieces; };
    const std::vector<Case> cases = {
        {"GEN 50:1-LEV 2:3", {"GEN 50:1-26", "EXO", "LEV 1:1-2:3"}},
        {"GEN 1:1-EXO 2", {"GEN", "EXO 1:1-EXO 2"}},
        {"GEN 3-NUM", {"GEN 3-50:26", "EXO", "LEV", "NUM"}},
        {"MAL 3:24-MAT 1:1", {"MAL 3:24", "MAT 1:1"}},
    };
    for (const auto& c : cases) {
        auto r = std::get<RefRange>(Ref::fromText(c.range, nullptr, {.bookranges = true}));
        std::vector<std::string> got;
        // A piece that covers its whole book is given as the book alone: GEN 1:1 to the end of
        // Genesis becomes "GEN". The last piece starts at 1:1 unless the range ends in a whole
        // book, as with NUM.
        for (const auto& p : RefList::bookrange(r)) got.push_back(str(p));
        EXPECT_EQ(got, c.pieces) << c.range;
    }
}

// A range across books whose start the versification in force does not reach (Malachi
// and Joel have 3 and 4 chapters in org, 4 and 3 in eng; Psalms has 151 only in lxx)
// keeps its start's numbers and never runs backwards, whether split while reading or
// while simplifying.
TEST(RefListText, RangesAcrossBooksFollowTheVersificationInForce) {
    // "read" is the list as split while parsing, where a piece may end in "end"; "simplified" has
    // the verse counts filled in, so JOL 2:28-3:end becomes 2:28-3:21 in eng. "valid" tells
    // whether the versification has the starting verse at all.
    struct Case { const char* text; const char* vrs; const char* read; const char* simplified; bool valid; };
    const Case cases[] = {
        {"MAL 4:6-MAT 1:1", "org", "MAL 4:6; MAT 1:1", "MAL 4:6; MAT 1:1", false},
        {"MAL 4:6-MAT 1:1", "eng", "MAL 4:6-end; MAT 1:1", "MAL 4:6; MAT 1:1", true},
        {"MAL 3:24-MAT 1:1", "org", "MAL 3:24-end; MAT 1:1", "MAL 3:24; MAT 1:1", true},
        {"MAL end-MAT 1:1", "org", "MAL end-MAL end:end; MAT 1:1", "MAL end-MAL end:24; MAT 1:1", true},
        {"JOL 2:28-AMO 1:1", "org", "JOL 2:28-4:end; AMO 1:1", "JOL 2:28-4:21; AMO 1:1", false},
        {"JOL 2:28-AMO 1:1", "eng", "JOL 2:28-3:end; AMO 1:1", "JOL 2:28-3:21; AMO 1:1", true},
        {"PSA 151:1-PRO 1:1", "org", "PSA 151:1; PRO 1:1", "PSA 151:1; PRO 1:1", false},
        {"PSA 151:1-PRO 1:1", "lxx", "PSA 151:1-end; PRO 1:1", "PSA 151:1-7; PRO 1:1", true},
    };
    // No entry may run backwards, nor once expanded by the verse counts (against its
    // start with an "end" chapter counted too).
    auto forward = [](const RefList& l) {
        for (const auto& e : l)
            if (auto* r = std::get_if<RefRange>(&e)) {
                RefRange x = r->copy();
                // Both forms are needed: a range ending in "end" looks forward as written, and
                // only expand() shows whether the counted last verse falls before the start.
                if (r->last < r->first || x.expand().last < x.first.end()) return false;
            }
        return true;
    };
    for (const auto& c : cases) {
        const Versification* v = cached_versification(c.vrs);
        ASSERT_NE(v, nullptr) << c.vrs;
        const std::string what = std::string(c.text) + " in " + c.vrs;
        RefList l(c.text, nullptr, {.versification = v});
        EXPECT_EQ(l.str(), c.read) << what;
        EXPECT_TRUE(forward(l)) << what;
        // first() is null for an empty list and is dereferenced on the next line.
        ASSERT_FALSE(l.empty());
        // The repr strings are compared because == would also accept a start that had lost its
        // verse.
        EXPECT_EQ(l.first()->repr(), Ref::at(c.text, nullptr, 0).repr()) << what;  // numbers kept
        EXPECT_EQ(l.first()->isvalid(), c.valid) << what;
        EXPECT_EQ(entriesof(RefList(l.str(), nullptr, {.versification = v})), entriesof(l)) << what;

        RefList whole(c.text, nullptr, {.bookranges = true, .versification = v});
        ASSERT_EQ(whole.size(), 1u) << what;
        EXPECT_EQ(whole.simplify().str(), c.simplified) << what;
        EXPECT_TRUE(forward(whole)) << what;
    }
}

// A range into a book outside the book order has nothing to run through: reading it
// fails, naming the book, instead of listing every book to the end of the Bible.
TEST(RefListText, RangeAcrossBooksIntoAnUnknownBookIsASyntaxError) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"GEN 3-XYZ 2", "Unknown book XYZ at the end of range GEN 3-XYZ 2"},
        {"XYZ 2-GEN 3", "Unknown book XYZ at the start of range XYZ 2-GEN 3"},
        {"GEN 1:1; 3 - xyz 2", "Unknown book XYZ at the end of range 3 - xyz 2"},
        {"GEN 1-FRT", "Unknown book FRT at the end of range GEN 1-FRT"},
    };
    // The error must come with either setting, so the check on the book cannot depend on the range
    // being split.
    for (bool bookranges : {false, true})
        for (const auto& c : cases) {
            RefList l("EXO 1");
            try {
                l.parse(c.text, nullptr, {.bookranges = bookranges});
                ADD_FAILURE() << c.text;
            } catch (const folvane::SyntaxError& e) {
                // The message gives the book in capitals but quotes the range as typed: "3 - xyz
                // 2" is reported for book XYZ.
                EXPECT_STREQ(e.what(), c.message);
            }
            EXPECT_EQ(l.size(), 1u) << c.text;
        }
    // Within one book any name still reads, for the book-list checks to report.
    EXPECT_EQ(RefList("XYZ 1-3").str(), "XYZ 1-3");
    RefRange built(Ref("GEN 3"), Ref("XYZ 2"));
    // The constructor accepts this pair, since an unknown book sorts after GEN; the failure comes
    // only when the range is expanded. No text is being parsed here, so it is a ValueError.
    EXPECT_THROW(built.expandBooks(), folvane::ValueError);
}

TEST(RefListText, FieldReadsAndAllRefs) {
    RefList l("GEN 3:1-3; EXO 1");
    // A list that is not strict answers with the value of its first entry, GEN, although it also
    // holds EXO 1.
    EXPECT_EQ(std::get<std::string>(l.field("book")), "GEN");
    EXPECT_THROW(l.field("colour"), folvane::ValueError);
    l.strict = true;
    try {
        // Once strict is set, even a field name that exists is refused.
        l.field("book");
        FAIL();
    } catch (const folvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "Ref attribute book queried on strict list");
    }
    std::vector<std::string> all;
    // Ranges are opened into their verses, but a whole chapter such as EXO 1 stays one reference.
    for (const auto& r : l.allrefs()) all.push_back(r.str());
    EXPECT_EQ(all, (std::vector<std::string>{"GEN 3:1", "GEN 3:2", "GEN 3:3", "EXO 1"}));
}

TEST(RefListText, Json) {
    nlohmann::json j = {{"list", RefList("GEN 1:1-5; 3:2")}, {"ref", Ref("EXO 2")},
                        {"set", std::set<std::string>{"b", "a"}}};
    // A list and a reference both become plain JSON strings, as str() writes them. The order is
    // fixed because nlohmann::json sorts object keys by default and std::set keeps its members
    // sorted.
    EXPECT_EQ(j.dump(), R"({"list":"GEN 1:1-5; 3:2","ref":"EXO 2","set":["a","b"]})");
}
