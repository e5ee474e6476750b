/*
 * Runs the colour and text conversions over tables of inputs and expected outputs, one loop per
 * table, and streams the input or the expected text so that a failing row names itself. Colours
 * pass between decimal triples, hexadecimal strings, space-separated fractions and packed
 * integers, and the tables fix which malformed inputs fall back to a default and which throw.
 * Doubles are compared exactly, so a change in rounding shows up as a failure. No state passes
 * from one test to another.
 */
#include "utils/colours.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "errors.h"

using namespace folvane::utils;

// Each channel takes two upper-case digits, so 10,11,12 gives 0A0B0C with its leading zeros kept.
// Failure is the empty string, which differs from black, x000000.
TEST(Colours, ColToTex) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"rgb(255,128,0)", "xFF8000"},
        {"rgb(255.9, 12.2, 3)", "xFF0C03"},   // truncated, spaces allowed
        {"rgb(0,0,0)", "x000000"},
        {"rgb(10,11,12,13)", "x0A0B0C"},      // only the first three
        {"rgb(1e2,0x1,0)", ""},               // 0x1 is not a number
        {"blue", ""},
        {"rgb(a,b,c)", ""},
        {"rgb(inf,0,0)", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(coltotex(c.in), c.out) << c.in;
}

// The divisor is 256, not 255, so FF gives 255/256 = 0.99609375 and only a decimal 256 reaches
// 1.0. Space-separated values are taken as fractions already and are not divided.
TEST(Colours, ColToOneMax) {
    struct Case { std::string in; std::vector<double> out; };
    // The fallback for text that cannot be read: always three values, however many the input had.
    const std::vector<double> grey{0.8, 0.8, 0.8};
    const Case cases[] = {
        {"rgb(256,128,0)", {1.0, 0.5, 0.0}},
        {"rgb(256, 128, 0, 64)", {1.0, 0.5, 0.0, 0.25}},  // as many values as there are
        {"1 0.5 0", {1.0, 0.5, 0.0}},
        {"#FF8000", {0.99609375, 0.5, 0.0}},
        {"#ff8000", {0.99609375, 0.5, 0.0}},
        {"blue", grey},
        {"rgb(a,b,c)", grey},
        {"1,0.5,0", grey},         // no "(": the last value loses its final character
        {"1 x 0", grey},
        {"#FF80", grey},           // too short
        {"#GG8000", grey},
        {"", grey},
    };
    // Comparing doubles for equality works here because dividing these whole numbers by 256 is
    // exact in binary.
    for (const auto& c : cases) EXPECT_EQ(coltoonemax(c.in), c.out) << c.in;
}

// A plain integer is split into base-256 digits, lowest first as red: 65280 = 0 + 255 × 256 gives
// rgb(0,255,0). Fractions are scaled by 255, whereas coltoonemax divides by 256, so a channel of
// 128 becomes 0.5 there and comes back from here as 127.
TEST(Colours, TexToCol) {
    struct Case { std::optional<std::string> in; std::string out; };
    const Case cases[] = {
        {std::nullopt, "rgb(0,0,0)"},
        {"xFF8000", "rgb(255,128,0)"},
        {"#ff8000", "rgb(255,128,0)"},
        {"x12", "rgb(0,0,0)"},          // any failure of the hex pairs
        {"#zz8000", "rgb(0,0,0)"},
        {"1 0.5 0", "rgb(255,127,0)"},   // × 255, truncated
        {"0.2 0.4 0.6", "rgb(51,102,153)"},
        {"rgb(255,128,0)", "rgb(255.0,128.0,0.0)"},
        {"rgb(0.5,1e-05,1e16)", "rgb(0.5,1e-05,1e+16)"},
        {"65280", "rgb(0,255,0)"},
        {"1", "rgb(1,0,0)"},
        {"16777215", "rgb(255,255,255)"},
        {"16777217", "rgb(1,0,0)"},      // only the lowest three base-256 digits
        {"123456789012345678901234567890", "rgb(210,10,63)"},  // read exactly, any length
        {"+6_5280", "rgb(0,255,0)"},     // as Python's int() reads it
        {"-5", "rgb(0,0,0)"},
        {"blue", "rgb(0,0,0)"},
        {"", "rgb(0,0,0)"},
    };
    for (const auto& c : cases) EXPECT_EQ(textocol(c.in), c.out) << c.in.value_or("<none>");
}

// Once the text has the shape of space-separated values or of rgb(...), a bad part or a wrong
// number of parts throws; only the other shapes end in black as in the test above.
TEST(Colours, TexToColRejectsBadValuesWithoutFallback) {
    // "rgb(1, 2, 3)" has spaces, so it is read as space-separated values (the space test comes before the rgb test).
    for (const char* bad : {"1 x 0", "1 0.5", "rgb(a,b,c)", "rgb(1,2)", "rgb(1, 2, 3)"})
        EXPECT_THROW(textocol(std::string(bad)), folvane::ValueError) << bad;
}

// Underscores count only between digits, and a number out of range becomes infinity or zero
// instead of the default.
TEST(Colours, AsFloatFollowsPythonFloat) {
    struct Case { std::string in; double out; };
    // No good row expects -7.5, so a fallback cannot pass for a parsed number.
    const double d = -7.5;
    const Case cases[] = {
        {"1.5", 1.5}, {" 2 ", 2.0}, {"+3e2", 300.0}, {"-.5", -0.5}, {"5.", 5.0},
        {"1_000.5", 1000.5}, {"1E-3", 0.001}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL},
        {"1e-400", 0.0}, {"Infinity", HUGE_VAL}, {"-inf", -HUGE_VAL},
        {"", d}, {"abc", d}, {"1,5", d}, {"0x10", d}, {"1__0", d}, {"_1", d}, {"1_", d},
        {"1e", d}, {".", d}, {"nan(1)", d}, {"1.5.2", d}, {"++1", d},
    };
    for (const auto& c : cases) EXPECT_EQ(asfloat(c.in, d), c.out) << c.in;
    // NaN differs from itself, so it cannot go through the equality check of the table.
    EXPECT_TRUE(std::isnan(asfloat("NaN", d)));
}

// Matching is on the whole text with no trimming: "yes" and " true" are both false.
TEST(Colours, StrToBool) {
    struct Case { std::string in; bool out; };
    const Case cases[] = {{"True", true}, {"T", true}, {"true", true}, {"1", true}, {"t", true},
                          {"yes", false}, {"False", false}, {"0", false}, {"", false}, {" true", false}};
    for (const auto& c : cases) EXPECT_EQ(strtobool(c.in), c.out) << c.in;
    EXPECT_TRUE(strtobool(true));
    EXPECT_FALSE(strtobool(false));
}

// Rounding looks at the stored binary value: 2.675 is held slightly below that and gives 2.67,
// while exact ties such as 0.125 and 2.5 go to the even digit. Zeros are dropped only after a
// decimal point, so 100 with no places stays "100".
TEST(Colours, F2sRoundsAsPrintfAndDropsZeros) {
    struct Case { double x; int dp; std::string out; };
    const Case cases[] = {
        {2.0, 3, "2"}, {10.0, 3, "10"}, {2.5, 3, "2.5"}, {1.23456, 3, "1.235"}, {0.0, 3, "0"},
        {-0.0001, 3, "-0"}, {-0.0, 3, "-0"}, {100.0, 0, "100"}, {2.5, 0, "2"}, {3.5, 0, "4"},
        {0.125, 2, "0.12"}, {0.375, 2, "0.38"}, {2.675, 2, "2.67"}, {1.0005, 3, "1"},
        {-1.5, 1, "-1.5"}, {1e20, 2, "100000000000000000000"}, {0.1, 20, "0.10000000000000000555"},
    };
    for (const auto& c : cases) EXPECT_EQ(f2s(c.x, c.dp), c.out) << c.x << " dp " << c.dp;
    // Without a second argument, three places are used.
    EXPECT_EQ(f2s(12.3456), "12.346");
}

// The shortest digits that read back as the same double are printed. Exponent form starts at 1e16
// and below 0.0001, with at least two exponent digits, and the sign of a NaN is dropped.
TEST(Colours, PyFloatIsPythonRepr) {
    struct Case { double x; std::string out; };
    const Case cases[] = {
        {255.0, "255.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
        {1e15, "1000000000000000.0"}, {9007199254740992.0, "9007199254740992.0"}, {1e16, "1e+16"},
        {1.5e16, "1.5e+16"}, {1e22, "1e+22"}, {0.0001, "0.0001"}, {1e-05, "1e-05"}, {1.5e-07, "1.5e-07"},
        {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {-2.5, "-2.5"},
        {HUGE_VAL, "inf"}, {-HUGE_VAL, "-inf"}, {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    // The message shows the expected text because a stream prints a double with six digits by
    // default, too few to tell some rows apart.
    for (const auto& c : cases) EXPECT_EQ(pyfloat(c.x), c.out) << c.out;
}

// A surrogate pair is joined before encoding: d83d and de00 give 0x10000 + 0x3D × 0x400 + 0x200 =
// 0x1F600, four bytes in UTF-8.
TEST(Colours, UstrReplacesFourDigitEscapes) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"caf\\u00e9", "café"},
        {"caf\\U00E9", "café"},
        {"\\u00e91", "é1"},                 // exactly four digits are taken
        {"\\u00e", "\\u00e"},               // fewer are left alone
        {"\\u20ac\\u0041", "€A"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {"\\ud83dx", "\xEF\xBF\xBDx"},            // a lone surrogate cannot be UTF-8
        {"\\u005CU00e9", "é"},              // the \U pass runs after the \u pass
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ustr(c.in), c.out) << c.in;
}
