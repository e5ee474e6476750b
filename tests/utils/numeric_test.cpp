#include "utils/numeric.h"

#include <cmath>

#include <gtest/gtest.h>

#include "errors.h"

using namespace folvane::utils;

TEST(Numeric, Convert2mm) {
    const struct {
        const char* measure;
        double mm;
    } cases[] = {
        {"10mm", 10}, {"2in", 50.8}, {"2.5 cm", 25}, {"3\"", 76.2}, {"12pt", 12}, {"7", 7}, {" 4 mm ", 4},
        {"0.5in", 12.7},
    };
    for (const auto& c : cases) EXPECT_NEAR(convert2mm(c.measure), c.mm, 1e-9) << c.measure;
    for (const char* bad : {"", "mm", ".", "1.2.3mm"}) EXPECT_THROW(convert2mm(bad), folvane::ValueError) << bad;
}

TEST(Numeric, Mlcs) {
    const struct {
        std::vector<std::string> strings;
        std::string common;
    } cases[] = {
        {{"abcbdab", "bdcaba"}, "bcba"},
        {{"alone"}, "alone"},
        {{"abc", "xyz"}, ""},
        {{"same", "same", "same"}, "same"},  // duplicates count once
        {{"αβγδ", "βxδ"}, "βδ"},  // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(mlcs(c.strings), c.common) << c.strings[0];
    EXPECT_THROW(mlcs({}), folvane::ValueError);
    try {
        mlcs({});
    } catch (const folvane::ValueError& e) {
        EXPECT_STREQ(e.what(), "mlcs() argument is an empty sequence");
    }
}

TEST(Numeric, Binsearch) {
    auto cmp = [](const std::vector<int>& items, size_t i, int v) { return items[i] - v; };
    const std::vector<int> odd = {1, 3, 5};
    EXPECT_EQ(binsearch(std::vector<int>{}, 3, cmp), 0u);
    EXPECT_EQ(binsearch(odd, 3, cmp), 1u);
    EXPECT_EQ(binsearch(odd, 1, cmp), 0u);
    EXPECT_EQ(binsearch(odd, 5, cmp), 2u);
    // Absent values answer the last index looked at.
    EXPECT_EQ(binsearch(odd, 4, cmp), 2u);
    EXPECT_EQ(binsearch(odd, 0, cmp), 0u);
    EXPECT_EQ(binsearch(odd, 9, cmp), 2u);
    std::vector<int> many(1001);
    for (int i = 0; i < 1001; ++i) many[i] = 2 * i;
    for (int i = 0; i < 1001; ++i) EXPECT_EQ(binsearch(many, 2 * i, cmp), size_t(i));
}

TEST(Numeric, BrentFindsTheMinimum) {
    std::vector<std::pair<double, double>> log;
    const double x = brent(0, 5, 1, [](double x) { return std::optional<double>((x - 2) * (x - 2)); }, 1e-3, &log);
    EXPECT_NEAR(x, 2, 1e-3);
    EXPECT_FALSE(log.empty());
    EXPECT_LT(log.size(), 20u);
    // Every logged value is the function at the logged abscissa.
    for (auto [u, fu] : log) EXPECT_DOUBLE_EQ(fu, (u - 2) * (u - 2));

    // A minimum off-centre, on a function that is not a parabola.
    const double c = brent(0, 3, 2, [](double x) { return std::optional<double>(std::cosh(x - 0.7)); }, 1e-4);
    EXPECT_NEAR(c, 0.7, 1e-3);
}

TEST(Numeric, BrentStepsAwayFromPlacesWithoutAValue) {
    // No value right of 3: the search treats those places as worse and still finds 2.
    auto fn = [](double x) -> std::optional<double> {
        if (x > 3) return std::nullopt;
        return (x - 2) * (x - 2);
    };
    EXPECT_NEAR(brent(0, 5, 1, fn, 1e-3, nullptr, 50), 2, 1e-3);
}

TEST(Numeric, BrentAnswersTheMidpointAfterMaxiter) {
    // One round only: the answer is the first midpoint of the bracket.
    const double x = brent(0, 10, 1, [](double x) { return std::optional<double>(x * x); }, 1e-9, nullptr, 1);
    EXPECT_DOUBLE_EQ(x, 5);
}
