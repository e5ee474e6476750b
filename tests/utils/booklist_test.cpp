// Book-list checks and messages (the reading is tested with the toolkit).
#include "utils/booklist.h"

#include <gtest/gtest.h>

using namespace folvane::utils;

TEST(BookListChecks, Messages) {
    // Each end is a book code and a last chapter, and either may be missing. Without a chapter
    // only the code is checked, and a missing code is reported as an empty one. A message appears
    // once, where it first arises, however often its book is listed.
    struct Case { std::vector<BookListEnd> ends; std::vector<std::string> msgs; };
    const std::vector<Case> cases = {
        {{{"GEN", 50}, {"EXO", std::nullopt}}, {}},
        {{{"GEN", 51}}, {"GEN only has 50 chapters"}},
        {{{"XYZ", 1}, {"XYZ", 2}}, {"Unknown book code: XYZ"}},
        {{{std::nullopt, 3}}, {"Unknown book code: "}},
        {{{"FRT", 4}, {"GLO", 12}}, {}},  // FRT has no chapter count to check against
        {{{"JUD", 2}, {"GEN", 60}, {"JUD", 2}}, {"JUD only has 1 chapters", "GEN only has 50 chapters"}},
    };
    for (const auto& c : cases) EXPECT_EQ(checkBookList(c.ends), c.msgs);
}

// The two refs are taken out of the error text, and text of another form comes back unchanged.
TEST(BookListChecks, BackwardsRange) {
    EXPECT_EQ(backwardsRangeMessage("first=Ref('EXO 3') is after last=Ref('GEN 2')"),
              "The range from EXO 3 to GEN 2 goes backwards. The start of a range must come before its end.");
    EXPECT_EQ(backwardsRangeMessage("something else Ref('GEN 1')"), "something else Ref('GEN 1')");
}
