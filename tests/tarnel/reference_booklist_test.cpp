// Book lists: reading a user's list and checking its books and chapters.
#include "utils/booklist.h"

#include <gtest/gtest.h>

#include "tarnel/reference.h"

using folvane::utils::parseBookList;

TEST(BookList, ParsesAndChecks) {
    struct Case { const char* text; const char* written; const char* message; };
    // Each row sets either the written form or the message and leaves the other null, which is how
    // the loop picks its branch.
    const Case cases[] = {
        {"RUT JON", "RUT; JON", nullptr},
        {"MAT 5:3-7:29", "MAT 5:3-7:29", nullptr},
        {"GEN 50:1-EXO 2", "GEN 50:1-EXO 2", nullptr},  // one range across books
        {"GEN 51", nullptr, "GEN only has 50 chapters"},
        {"XYZ 1", nullptr, "Unknown book code: XYZ"},
        {"XYZ 1-2", nullptr, "Unknown book code: XYZ"},
        {"XYZ 1; GEN 60; ABC", nullptr,
         "Unknown book code: XYZ\nGEN only has 50 chapters\nUnknown book code: ABC"},
        {"EXO 3 - GEN 2", nullptr,
         "The range from EXO 3 to GEN 2 goes backwards. The start of a range must come before its end."},
        {"GEN 1:1; %", nullptr, "Cannot parse reference '%' (GEN 1:1; %)"},
        {"FRT; GLO 3", "FRT; GLO 3", nullptr},
    };
    for (const auto& c : cases) {
        // Bad books are gathered and joined by newlines, so "XYZ 1; GEN 60; ABC" yields three
        // messages in text order. A range such as "XYZ 1-2" names its unknown book once, not once
        // for each end.
        auto [list, msg] = parseBookList(c.text);
        if (c.message) {
            EXPECT_FALSE(list) << c.text;
            EXPECT_EQ(msg.value_or("<none>"), c.message) << c.text;
        } else {
            // The assertion leaves the test before an empty list could be dereferenced below.
            ASSERT_TRUE(list) << c.text << ": " << msg.value_or("");
            EXPECT_FALSE(msg);
            EXPECT_EQ(list->str(), c.written);
        }
    }
}
