// The action adapters' own readings of the window's texts.
#include "finishing/finishing.h"

#include <gtest/gtest.h>

#include "utils/colours.h"

using namespace folvane;
using namespace folvane::pdf;

// A case expects either a name or an error, not both: a refused text returns nullopt, reports one
// message and sets errored(). A size name in brackets decides the result, while a bare pair is
// converted to millimetres, so the 7in in the fifth case becomes 7 * 25.4, printed at full
// precision.
TEST(Adapters, SheetSizeTexts) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
        std::string error;
    };
    const Case cases[] = {
        {"8.5in, 11in (Letter)", "ltr", ""},
        {"297mm, 420mm (A3)", "a3", ""},
        {"8.5in, 11in", utils::pyfloat(8.5 * 25.4) + "x" + utils::pyfloat(11 * 25.4), ""},
        {"210mm, 297mm", "210.0x297.0", ""},
        {" 100 mm , 7in", "100.0x177.79999999999998", ""},
        {"210, 297", std::nullopt, "Unknown or unspecified unit!"},
        {"210mm x 297mm", std::nullopt,
         "Format of sheet dimensions not understood. Please specify in format \"width, height\""},
        {"1mm, 2mm, 3mm", std::nullopt,
         "Format of sheet dimensions not understood. Please specify in format \"width, height\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> messages;
        FinishingChain chain([&](const std::string& m) { messages.push_back(m); });
        EXPECT_EQ(_get_sheet_size(chain, c.text), c.name) << c.text;
        EXPECT_EQ(messages, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        EXPECT_EQ(chain.errored(), !c.error.empty());
    }
    FinishingChain chain([](const std::string&) {});
    // The unit is valid here but the number is not, and that throws ValueError instead of going to
    // the reporter.
    EXPECT_THROW(_get_sheet_size(chain, "2a0mm, 297mm"), ValueError);
}

TEST(Adapters, SpotColourTextReadsBackAsTheColour) {
    // Full strength is written as 256, not 255, and must read back as exactly 1.0.
    EXPECT_EQ(spotcolorstring({1.0, 0.0, 0.0}), "rgb(256.0, 0.0, 0.0)");
    EXPECT_EQ(utils::coltoonemax(spotcolorstring({1.0, 0.0, 0.0})), (std::vector<double>{1.0, 0.0, 0.0}));
    // 0.5 and 0.25 are exact in binary, so plain equality holds.
    EXPECT_EQ(utils::coltoonemax(spotcolorstring({0.5, 0.25, 1.0})), (std::vector<double>{0.5, 0.25, 1.0}));
}
