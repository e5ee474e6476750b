// Linkages read back as the places they were put at: a span from a verse's first word,
// inserted and read again, names word 1, as every other span names its first word.
#include <gtest/gtest.h>

#include "tarnel/usx.h"
#include "tarnel/usxlinkage.h"

using namespace tarnel;

TEST(UsxLinkage, SpansReadBackAsTheyWereInserted) {
    const std::string text = "\\id GEN\n\\c 1\n\\p \\v 1 In the beginning God created.\n"
                             "\\v 2 The earth was \\w empty|x\\w* and void.\n";
    const char* spans[] = {"GEN 1:1!1", "GEN 1:1!1-3", "GEN 1:1!2-5", "GEN 1:1!5", "GEN 1:2!1-2",
                           "GEN 1:2!4", "GEN 1:1!1+2-2+1", "GEN 1:2!1-6"};
    for (const char* span : spans) {
        USX doc = fromUsfmText(text);
        AnyRef ref = Ref::fromText(span);
        ASSERT_EQ(insertlinkages(doc, {{.ref = ref, .style = "za-s", .atend = false, .aid = "a", .type = "t"},
                                       {.ref = ref, .style = "za-e", .atend = true, .aid = "a", .type = "t"}}),
                  2u)
            << span;
        Linkages back = getlinkages(doc);
        ASSERT_EQ(back.size(), 1u) << span;
        EXPECT_EQ(std::visit([](const auto& r) { return r.str(); }, back.begin()->second), span);
    }
}
