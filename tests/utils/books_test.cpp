// The product's book tables and sort keys.
#include "utils/books.h"

#include <set>

#include <gtest/gtest.h>

#include "errors.h"

using namespace folvane::utils;

TEST(Books, MasterListAndDerivedTables) {
    EXPECT_EQ(allbooks.size(), 125u);
    EXPECT_EQ(allbooks[0], "GEN");
    // Takes up a place in the list so that MAT has index 40 and not 39. It has no entry in books,
    // as checked below.
    EXPECT_EQ(allbooks[39], "ZZZ");
    EXPECT_EQ(allbooks[124], "LAO");

    struct Case { const char* code; int index; const char* numcode; int number; const char* chapters; };
    const Case cases[] = {
        {"GEN", 0, "01", 1, "50"},     {"MAL", 38, "39", 39, "4"},   {"MAT", 40, "41", 41, "28"},
        {"REV", 66, "67", 67, "22"},   {"PS2", 84, "85", 85, "1"},   {"XXA", 93, "94", 94, "999"},
        {"XXG", 99, "100", 100, "999"}, {"BAK", 101, "A1", 111, "999"}, {"DAG", 113, "B2", 122, "14"},
        {"LAO", 124, "C3", 133, "1"},  {"FRT", -1, "A0", 110, "0"},  {"XXM", -1, "101", 101, "0"},
        {"XXS", -1, "102", 102, "0"},
    };
    for (const auto& c : cases) {
        auto b = books.find(c.code);
        // Looked up with find because FRT, XXM and XXS have a code and a number but no index,
        // which the table writes as -1.
        EXPECT_EQ(b == books.end() ? -1 : b->second, c.index) << c.code;
        EXPECT_EQ(bookcodes.at(c.code), c.numcode) << c.code;
        EXPECT_EQ(booknumbers.at(c.code), c.number) << c.code;
        EXPECT_EQ(chaps.at(c.code), c.chapters) << c.code;
    }
    EXPECT_FALSE(books.count("ZZZ"));
    EXPECT_EQ(chaps.at("ZZZ"), "0");
    EXPECT_EQ(oneChbooks, (std::vector<std::string>{"OBA", "PHM", "2JN", "3JN", "JUD", "LJE", "S3Y",
                                                    "SUS", "BEL", "MAN", "PS2", "LAO"}));
}

TEST(Books, Booknum) {
    struct Case { const char* code; int n; };
    // Two-character codes with a letter carry on from 110, ten to a letter: A0 is 110, B2 is
    // 110+10+2=122 and C3 is 110+20+3=133. The empty code gives 0, while X1 is refused.
    const Case cases[] = {{"", 0}, {"07", 7}, {"100", 100}, {"A0", 110}, {"A9", 119}, {"B2", 122}, {"C3", 133}};
    for (const auto& c : cases) EXPECT_EQ(booknum(c.code), c.n) << c.code;
    EXPECT_THROW(booknum("X1"), folvane::ValueError);
}

TEST(Books, OrdersCategoriesAndColours) {
    EXPECT_EQ(_allbooks.size(), 103u);
    EXPECT_EQ(_allbkmap.at("FRT"), 0);
    // Positions here differ from those in books, where GEN is 0, so the two must not be mixed.
    EXPECT_EQ(_allbkmap.at("GEN"), 2);
    EXPECT_EQ(_allbkmap.at("TOB"), 41);
    EXPECT_EQ(_allbkmap.at("MAT"), 61);
    EXPECT_EQ(_allbkmap.at("BAK"), 102);
    EXPECT_EQ(_hebOrder.size(), 39u);
    EXPECT_EQ(_hebOrder[26], "PSA");

    std::set<std::string> seen;
    for (const auto& [cat, codes] : _bookCategories)
        for (const auto& c : codes) {
            // insert reports false when the code was already seen, which means it's listed under
            // two categories.
            EXPECT_TRUE(seen.insert(c).second) << c << " in two categories";
            EXPECT_EQ(_bookToCategory.at(c), cat);
        }
    EXPECT_EQ(seen.size(), _allbooks.size());  // every offered book has one category
    for (const auto& [cat, codes] : _bookCategories) EXPECT_TRUE(_categoryColors.count(cat)) << cat;
    EXPECT_EQ(_categoryColors.at("Gospels").checked, "#FFECB3");
    EXPECT_EQ(_categoryColors.at("Default").normal, "#FAFAFA");
    EXPECT_EQ(rtlScripts.size(), 18u);
    EXPECT_EQ(nonSpacingScripts, (std::vector<std::string>{"Khmr", "Laoo", "Mymr", "Thai"}));
}

TEST(Books, RefKeyAndRefSort) {
    // The key holds book number, chapter, verse, the letter after the book code, the second
    // argument passed through, the part after the verse, and the leftover text. "MATL 5.3" thus
    // splits into MAT (41) and "L", with a full stop accepted for the colon.
    struct Case { const char* text; bool sort; RefKey key; };
    const Case cases[] = {
        {"GEN 3:16b", false, {1, 3, 16, "", "i", "b", ""}},
        {"MAT 5", false, {41, 5, 0, "", "i", "", ""}},
        {"MATL 5.3", false, {41, 5, 3, "L", "i", "", ""}},
        {"GEN intro", true, {100, 0, 0, "", "i", "intro", ""}},
        {"GEN intro", false, {1, 0, 0, "", "i", "intro", ""}},
        {"JHN 3:16 and more", false, {44, 3, 16, "", "i", "", " and more"}},
        {"1SA 2:3", false, {9, 2, 3, "", "i", "", ""}},
        {"", false, {100, 0, 0, "", "i", "", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.sort ? refSort(c.text, "i") : refKey(c.text, "i"), c.key) << c.text;
    // refSort gives "GEN intro" the book number 100 where refKey gives 1, so it comes after the
    // numbered references: 100 against 1 decides before the chapter is looked at.
    EXPECT_LT(refSort("GEN 50:1"), refSort("GEN intro"));
}

TEST(Books, Dediglotref) {
    // One letter directly after a three-character code is dropped, with or without a chapter
    // behind it. Longer words such as GENESIS are left alone.
    struct Case { const char* in; const char* out; };
    const Case cases[] = {{"GENL 1:1", "GEN 1:1"}, {"1SAR 2:3", "1SA 2:3"}, {"GEN 1:1", "GEN 1:1"},
                          {"GENESIS 1", "GENESIS 1"}, {"MATL", "MAT"}};
    for (const auto& c : cases) EXPECT_EQ(dediglotref(c.in), c.out) << c.in;
}

TEST(Books, RecordsCompare) {
    // Held by shared_ptr so that copies share one callback and can be compared by pointer; two
    // std::function objects have no equality of their own.
    auto cb = std::make_shared<const std::function<void()>>([] {});
    BuildParams a{.pid = "WSG", .timeout = 5, .setupfn = cb, .setupargs = 1};
    BuildParams b = a;
    b.setupargs = std::string("other");
    EXPECT_TRUE(a == b);  // setupargs are not compared
    b.pubid = "x";
    EXPECT_FALSE(a == b);
    ProgressEvent e{.book = "GEN", .page = 3, .mode = "page"};
    EXPECT_EQ(e, (ProgressEvent{.book = "GEN", .page = 3, .mode = "page"}));
    EXPECT_FALSE(e.msg);
}
