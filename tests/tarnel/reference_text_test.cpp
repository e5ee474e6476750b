// Reading references from text and writing them back.
#include "tarnel/reference.h"

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"

using namespace tarnel;

namespace {

// One reference read at offset 0, the way the list reader reads each entry.
Ref readone(std::string_view text, const Ref* context = nullptr, bool strict = false,
            bool single = true) {
    // Parsing fills an existing reference and records in strend where it stopped, which the tests
    // below compare.
    Ref r;
    r.parse(text, context, 0, strict, single);
    return r;
}

// Writes every field in a fixed order, with a dash for an unset one. This keeps "not given" apart
// from "end", which is stored as -1 and which str() would not show as a number.
std::string fieldsof(const Ref& r) {
    auto n = [](const std::optional<int>& v) { return v ? std::to_string(*v) : std::string("-"); };
    auto t = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
    std::string m;
    if (r.mrkrs)
        for (const auto& s : *r.mrkrs)
            m += "[" + s.mrkr + " " + n(s.index) + " " + n(s.word) + " " + n(s.char_) + "]";
    return t(r.product) + " " + t(r.book) + " " + n(r.chapter) + " " + n(r.verse) + " " +
           t(r.subverse) + " " + n(r.word) + " " + n(r.char_) + (m.empty() ? "" : " " + m);
}

}  // namespace

TEST(RefText, ReadsOneReference) {
    // strend counts bytes, not characters: the mark U+200F takes three bytes in UTF-8, so "GEN
    // 1:1" with it inside ends at 10 instead of 7.
    struct Case { const char* text; const char* context; const char* fields; size_t strend; };
    // fields: product book chapter verse subverse word char [markers]
    const Case cases[] = {
        {"GEN 1:1", nullptr, "- GEN 1 1 - - -", 7},
        {"gen 1.1", nullptr, "- GEN 1 1 - - -", 7},
        {"GEN 1:1a", nullptr, "- GEN 1 1 a - -", 8},
        {"GEN 1:1A", nullptr, "- GEN 1 1 a - -", 8},
        {"GEN 1\u200F:1", nullptr, "- GEN 1 1 - - -", 10},
        {"GEN 1:1!3+2", nullptr, "- GEN 1 1 - 3 2", 11},
        {"GEN 1:1!p[2]!3+5", nullptr, "- GEN 1 1 - - - [p 2 3 5]", 16},
        {"GEN 1:1!p!q[3]", nullptr, "- GEN 1 1 - - - [p - - -][q 3 - -]", 14},
        {"GEN 1:1!end", nullptr, "- GEN 1 1 - -1 -", 11},
        {"GEN 1:1!end51", nullptr, "- GEN 1 1 - - - [end51 - - -]", 13},  // a marker, not word "end"
        {"5!end51", "GEN 1:1", "- GEN 1 5 - - - [end51 - - -]", 7},
        {"kjv+GEN 1:1", nullptr, "kjv+ GEN 1 1 - - -", 11},
        {"GEN end", nullptr, "- GEN -1 - - - -", 7},
        {"GEN 3:end", nullptr, "- GEN 3 -1 - - -", 9},
        {"JUD 5", nullptr, "- JUD 1 5 - - -", 5},
        {"JUD", nullptr, "- JUD 1 - - - -", 3},
        {"GEN", nullptr, "- GEN - - - - -", 3},
        {"  GEN 2; EXO", nullptr, "- GEN 2 - - - -", 7},
        {"GEN 1:12!12", nullptr, "- GEN 1 12 - 1 -", 10},  // positions are single digits
        {"5", "GEN 1:1", "- GEN 1 5 - - -", 1},
        {"5a", "GEN 1:1", "- GEN 1 5 a - -", 2},
        {"3:2", "GEN 1:1", "- GEN 3 2 - - -", 3},
        {"5", "GEN 1", "- GEN 5 - - - -", 1},
        {"5", "GEN 1:1!3", "- GEN 1 1 - 5 -", 1},
        {"2:5", "GEN 1:1!3", "- GEN 2 5 - - -", 3},
        {"EXO 2", "kjv+GEN 1:1", "kjv+ EXO 2 - - - -", 5},
        {"3+2", "GEN 1:1!1+1", "- GEN 1 1 - 3 2", 3},
    };
    for (const auto& c : cases) {
        // Holds the context for the length of the call, since only a pointer to it is passed on.
        std::optional<Ref> ctx;
        if (c.context) ctx = readone(c.context);
        Ref r = readone(c.text, ctx ? &*ctx : nullptr);
        EXPECT_EQ(fieldsof(r), c.fields) << c.text;
        EXPECT_EQ(r.strend, c.strend) << c.text;
    }
    // With single off, the number after a book of one chapter is kept as a chapter, where the
    // table above has verse 5 of chapter 1.
    EXPECT_EQ(fieldsof(readone("JUD 5", nullptr, false, false)), "- JUD 5 - - - -");
}

TEST(RefText, ReadingErrorsNameTheText) {
    struct Case { const char* text; bool strict; const char* message; };
    // The book name is reported in capitals, whatever the text had. Strict reading also refuses a
    // book without a chapter, which is accepted otherwise.
    const Case cases[] = {
        {"Genesis 1:1", false, "Illegal book name: GENESIS"},
        {"GEN1:1", false, "Illegal book name: GEN1"},
        {"!p", false, "Cannot parse reference '!p' (!p)"},
        {"GEN", true, "Cannot parse reference 'GEN' (GEN)"},
        {"1G 3", true, "Illegal book name: 1G"},
        {"GEN 1:1!P", false, "Badly formed marker reference P in GEN 1:1!P"},
    };
    for (const auto& c : cases) {
        try {
            readone(c.text, nullptr, c.strict);
            ADD_FAILURE() << c.text << " was read";
        } catch (const folvane::SyntaxError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
    // Positions the grammar lets through but that mean nothing.
    EXPECT_THROW(readone("GEN 1:1!3+2+"), folvane::ValueError);
    EXPECT_THROW(readone("GEN 1:1!p!3+end"), folvane::ValueError);
}

TEST(RefText, ConstructionFromText) {
    // Several entries are accepted if they can be joined into one range. Verses 1 and 2 follow
    // each other, but "GEN 1:3,1" below does not and is refused.
    AnyRef r = Ref::fromText("GEN 1:1,2");
    ASSERT_TRUE(std::holds_alternative<RefRange>(r));
    EXPECT_EQ(str(r), "GEN 1:1-2");

    struct Case { const char* text; const char* message; };
    // Text made up only of separators counts as empty, and the message quotes it unchanged.
    const Case cases[] = {
        {"GEN 1:3,1", "Non contiguous ranges in reference: 'GEN 1:3,1'"},
        {"", "Empty reference: ''"},
        {" ;, ", "Empty reference: ' ;, '"},
    };
    for (const auto& c : cases) {
        try {
            Ref::fromText(c.text);
            ADD_FAILURE() << c.text;
        } catch (const folvane::SyntaxError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The constructor can hold only one reference, so a range is a TypeError here, while
    // fromText() would return it.
    EXPECT_THROW(Ref("GEN 1:1-5"), folvane::TypeError);

    Ref at = Ref::at("GEN 1:1; EXO 2", nullptr, 9);
    EXPECT_EQ(at.str(), "EXO 2");
    // The position is counted from the start of the text and not from the offset: 9 plus the five
    // bytes of "EXO 2".
    EXPECT_EQ(at.strend, 14u);
    try {
        // The last argument demands that nothing follows the reference. The message puts a bar
        // between what was read and what was left over.
        Ref::at("GEN 1:1 x", nullptr, 0, false, true);
        FAIL();
    } catch (const folvane::SyntaxError& e) {
        EXPECT_STREQ(e.what(), "Extra content after reference GEN 1:1 |  x");
    }
    EXPECT_THROW(Ref::at("  ", nullptr, 0, false, true), folvane::SyntaxError);
}

TEST(RefText, WritesRelativeToAContext) {
    struct Case { const char* ref; const char* context; int force; std::string_view start; const char* text; };
    // An empty start leaves out whatever the context already says, as long as the result would
    // read back the same. With "book" the reference is written from its book on, context or not.
    // Markers appear only when force is above zero.
    const Case cases[] = {
        {"GEN 3:16", nullptr, 0, "book", "GEN 3:16"},
        {"JUD 1:5", nullptr, 0, "book", "JUD 5"},
        {"JUD 1:5a", nullptr, 0, "book", "JUD 1:5a"},  // "JUD 5a" would read as two entries
        {"kjv+GEN 3:2", "kjv+GEN 3:1", 0, "", "2"},
        {"niv+GEN 3:2", "kjv+GEN 3:1", 0, "", "niv+GEN 3:2"},  // a prefix needs its book
        {"GEN 3:16", "GEN 3:1", 0, "", "16"},
        {"GEN 4:2", "GEN 3:1", 0, "", "4:2"},
        {"EXO 4:2", "GEN 3:1", 0, "", "EXO 4:2"},
        {"GEN 3:16", "GEN 3:1", 0, "book", "GEN 3:16"},
        {"GEN 3:16!p", nullptr, 0, "book", "GEN 3:16"},
        {"GEN 3:16!p", nullptr, 1, "book", "GEN 3:16!p"},
        {"GEN 3:16!p[2]!3+5", nullptr, 2, "book", "GEN 3:16!p[2]!3+5"},
        {"GEN 3:end", nullptr, 0, "book", "GEN 3:end"},
        {"GEN 3:16b", "GEN 3:16a", 0, "", "16b"},
        {"GEN 3:16!4", "GEN 3:16!2", 0, "", "4"},
        // A bare number after a verse reads as a verse: a chapter must bring its book.
        {"GEN 4", "GEN 3:1", 0, "", "GEN 4"},
        // After a word a bare number is a word: a new verse brings its chapter.
        {"GEN 3:4", "GEN 3:1!2", 0, "", "GEN 3:4"},
        // Nothing differs: written in full rather than as nothing.
        {"GEN 3:1", "GEN 3:1", 0, "", "GEN 3:1"},
    };
    for (const auto& c : cases) {
        std::optional<Ref> ctx;
        if (c.context) ctx = readone(c.context);
        StrOptions o;
        o.force = c.force;
        o.start = c.start;
        EXPECT_EQ(readone(c.ref).str(ctx ? &*ctx : nullptr, o), c.text) << c.ref;
    }
    StrOptions full;
    full.fullchap = true;
    // A book of one chapter normally drops its chapter number and gives "JUD 5"; fullchap keeps
    // it.
    EXPECT_EQ(readone("JUD 1:5").str(nullptr, full), "JUD 1:5");
    // repr() shows the marker without any force, although str() leaves it out by default.
    EXPECT_EQ(readone("GEN 3:16!p").repr(), "Ref('GEN 3:16!p')");
    EXPECT_EQ(std::get<RefRange>(Ref::fromText("GEN 1-EXO 2", nullptr, {.bookranges = true})).repr(),
              "RefRange(Ref('GEN 1')-Ref('EXO 2'))");
}

TEST(RefText, RangesWriteTheirEndsRelativeToEachOther) {
    ParseOptions o;
    o.bookranges = true;
    // The second end is written only as far as it differs from the first: "GEN 1:1-5" within a
    // chapter, "1:1-2:5" across chapters, and with its book in "GEN 1-EXO 2". Each text must come
    // back unchanged.
    for (const char* t : {"GEN 1:1-5", "GEN 1:1-2:5", "GEN 1-EXO 2", "GEN 1:1a-1b", "GEN 50:1-end",
                          "kjv+GEN 1:1-3"})
        EXPECT_EQ(str(Ref::fromText(t, nullptr, o)), t);
}

TEST(RefText, Environments) {
    auto env = std::make_shared<Environment>();
    env->titlecase = true;
    Ref r = Ref::make({.book = "GEN", .chapter = 3, .verse = 16, .env = env});
    EXPECT_EQ(r.str(), "Gen 3:16");
    EXPECT_EQ(Ref::make({.book = "1SA", .chapter = 2, .env = env}).str(), "1Sa 2");
    // A verse number as high as 250 is written as "end", just as -1 is for a chapter.
    EXPECT_EQ(env->localverse(250), "end");
    EXPECT_EQ(env->localchapter(-1), "end");

    StrOptions o;
    // A plain pointer is stored, so the shared environment must outlive the options.
    o.env = env.get();
    o.start = "verse";
    Ref ctx = readone("GEN 3:1");
    // Starting at "verse" drops book and chapter but puts the verse label in front, where an empty
    // start would give just "16".
    EXPECT_EQ(readone("GEN 3:16").str(&ctx, o), "v16");

    auto c = env->copy([](Environment& e) { e.cvsep = "."; });
    EXPECT_EQ(c->cvsep, ".");
    // The copy does not take over titlecase, which is set on env. The function passed to copy() is
    // where the new environment gets its settings.
    EXPECT_FALSE(c->titlecase);
    EXPECT_EQ(env->parsebook("GEN"), "GEN");
    // The plain environment takes codes only as they stand, in capitals.
    EXPECT_THROW(env->parsebook("gen"), folvane::SyntaxError);
}

TEST(RefText, BookNamesEnvironment) {
    auto env = std::make_shared<BookNamesEnvironment>(testsupport::fixture("refs/booknames.xml").string());
    ParseOptions o;
    o.env = env;
    struct Case { const char* text; const char* code; };
    // Names in more than one language can lead to the same kind of code, upper or lower case makes
    // no difference, and the codes themselves still work.
    const Case cases[] = {{"Genesis 1:1", "GEN"}, {"gene 2:1", "GEN"}, {"Mt 5:3", "MAT"},
                          {"matt 5:3", "MAT"},   {"EXO 1:1", "EXO"},  {"jean 3:16", "JHN"}};
    for (const auto& c : cases)
        EXPECT_EQ(std::get<Ref>(Ref::fromText(c.text, nullptr, o)).book, c.code) << c.text;
    EXPECT_THROW(Ref::fromText("Deuteronomy 1:1", nullptr, o), folvane::SyntaxError);
    // Names outside ASCII are found by the environment, whatever their case.
    EXPECT_EQ(env->parsebook("évangile"), "JHN");
    // The capital É is two bytes in UTF-8, so lowering ASCII letters alone would not find this
    // name.
    EXPECT_EQ(env->parsebook("ÉVANGILE"), "JHN");

    Ref r = Ref::make({.book = "GEN", .chapter = 1, .verse = 1, .env = env});
    EXPECT_EQ(r.str(), "The Book of Genesis 1:1");
    StrOptions lv;
    // Level 0 selects the short name, while the default above gives the long one.
    lv.level = 0;
    EXPECT_EQ(r.str(nullptr, lv), "Gen 1:1");
    EXPECT_EQ(env->localbook("1SA"), "1SA");  // no long name: the code
    EXPECT_EQ(env->localbook("1SA", 1), "1 Samuel");

    // copy() returns the base type, so the cast checks that the copy is still an environment with
    // book names. A plain one would not know "exodus".
    auto c = std::dynamic_pointer_cast<BookNamesEnvironment>(env->copy());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->parsebook("exodus"), "EXO");

    testsupport::ScratchDir dir;
    testsupport::writefile(dir / "bad.xml", "<BookNames><book code=");
    try {
        BookNamesEnvironment bad((dir / "bad.xml").string());
        FAIL();
    } catch (const folvane::ValueError& e) {
        // Only the file name is looked for, which leaves the rest of the message free to change.
        EXPECT_NE(std::string(e.what()).find("bad.xml"), std::string::npos);
    }
    // A missing file has its own error type, so callers can tell it from a file that exists but is
    // malformed.
    EXPECT_THROW(BookNamesEnvironment((dir / "none.xml").string()), folvane::FileNotFoundError);
}
