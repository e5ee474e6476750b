/*
 * Checks the states that rewrite the colours of a page: to RGB, to black plus one spot ink or
 * plain grey, and one that only measures. Text goes in through parsestream and comes back as the
 * converted text; images go in through processImg, which gives a replacement object, or nothing
 * when the image keeps its entry. What a state learns on the way stays in its fields, such as
 * usesColour, sats and values, so the tests read those after the call.
 */
#include "pdf/fixcol/rgbstate.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "errors.h"
#include "pdf/fixcol/colourtest.h"
#include "pdf/pdfimage.h"

using namespace folvane::pdf;
using colourtest::rawimage;

TEST(ColourHsv, RoundTripsAndKnownHues) {
    struct Case {
        std::array<double, 3> rgb, hsv;
    };
    // Hue is a fraction of a full turn. For {0.9, 0.18, 0.18} the saturation is (0.9 - 0.18) / 0.9
    // = 0.8; for {1, 0, 0.5} the hue is (0 - 0.5) / 6 = -1/12, brought up to 11/12. A grey has no
    // hue and gets 0.
    std::vector<Case> cases{
        {{1, 0, 0}, {0, 1, 1}},         {{0, 1, 0}, {1.0 / 3, 1, 1}}, {{0, 0, 1}, {2.0 / 3, 1, 1}},
        {{0.5, 0.5, 0.5}, {0, 0, 0.5}}, {{0.9, 0.18, 0.18}, {0, 0.8, 0.9}},
        {{1, 1, 0}, {1.0 / 6, 1, 1}},   // red and green both largest: the red formula
        {{1, 0, 0.5}, {11.0 / 12, 1, 1}},
    };
    for (auto& c : cases) {
        auto hsv = rgb_to_hsv(c.rgb[0], c.rgb[1], c.rgb[2]);
        auto rgb = hsv_to_rgb(hsv[0], hsv[1], hsv[2]);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(hsv[i], c.hsv[i], 1e-9) << c.rgb[0] << " " << c.rgb[1] << " " << c.rgb[2];
            EXPECT_NEAR(rgb[i], c.rgb[i], 1e-9);
        }
    }
}

TEST(PageRGBState, ColourOperations) {
    struct Case {
        std::string key, in, out;
    };
    std::vector<Case> cases{
        {"CS2", "0 g", "/CS2 cs 0 0 0 scn"},
        {"CS2", "0.2 0.4 0.6 rg", "/CS2 cs 0.2 0.4 0.6 scn"},
        {"CS0", "0.5 g", "/CS0 cs 0.5 0.5 0.5 scn"},
        {"CS0", "1 0 0 RG", "/CS0 CS 1 0 0 SCN"},
        {"CS1", "0.25 G", "/CS1 CS 0.25 0.25 0.25 SCN"},
        {"", "0.2 0.4 0.6 rg", "0.2 0.4 0.6 scn"},  // without a key only the operator changes
        // CMYK has no place in RGB output: it goes through the CMYK profile. A colour space
        // name the resources do not hold stays as written.
        {"CS0", "0 0 0 1 k /X cs 1 scn", "/CS0 cs 0.169 0.1676 0.1643 scn\r\n/X cs\r\n1 scn"},
    };
    for (auto& c : cases) {
        PageRGBState st;
        KwArgs kw;
        if (!c.key.empty()) kw["cskey"] = c.key;
        EXPECT_EQ(st.parsestream(c.in, kw), c.out) << c.in;
    }
}

TEST(PageRGBState, CmykImagesBecomeRgb) {
    QPDF q;
    q.emptyPDF();
    // The length is given because the data starts with a zero byte, which would end a plain
    // literal. The pixels are full magenta plus yellow, and black at 128 of 255.
    PDFImage cmyk(rawimage(q, "/DeviceCMYK", 2, 1, std::string("\x00\xff\xff\x00\x00\x00\x00\x80", 8)));
    PageRGBState st;
    auto out = st.processImg(cmyk);
    ASSERT_TRUE(out);
    EXPECT_EQ(nametext(out->getDict().getKey("/ColorSpace")), "/DeviceRGB");
    // The decoded picture inside the PDFImage is converted too, not only the returned stream.
    EXPECT_EQ(cmyk.img->mode, Mode::RGB);
    auto px = tobytes(*cmyk.img);
    ASSERT_EQ(px.size(), 6u);
    EXPECT_EQ(uint8_t(px[0]), 255);  // red
    EXPECT_EQ(uint8_t(px[1]), 0);
    EXPECT_NEAR(uint8_t(px[3]), 127, 1);  // half black: mid grey
    PDFImage grey(rawimage(q, "/DeviceGray", 1, 1, "\x80"));
    EXPECT_FALSE(st.processImg(grey));
    PDFImage rgb(rawimage(q, "/DeviceRGB", 1, 1, "\x80\x10\x10"));
    EXPECT_FALSE(st.processImg(rgb));
}

TEST(PageDuoToneStateWrite, ColourOperations) {
    struct Case {
        bool hashue;
        std::string in, out;
        bool uses;
    };
    // Grey is the luma with two decimals: red 0.299 gives 0.30, blue 0.114 gives 0.11. With a spot
    // ink the operands are black, then tint: 0.45 0.36 0.36 has saturation 0.2, a quarter of the
    // spot's 0.8, so its tint is 0.25.
    std::vector<Case> cases{
        // greyscale writer
        {false, "1 0 0 rg", "0.30 g", false},
        {false, "0 0 1 RG", "0.11 G", false},
        {false, "1 1 1 rg", "1.00 g", false},
        {false, "0.5 g 0 0 0 1 k", "0.5 g\r\n0.00 g", false},  // full black stays full black
        {false, "0 1 1 0 K", "0.30 G", false},
        // spot writer, spot hsv (0, 0.8, 0.9), tolerance 0.05
        {true, "0.9 0.18 0.18 rg", "/CS1 cs 0.00 1.00 scn", true},
        {true, "0.45 0.36 0.36 RG", "/CS1 CS 0.45 0.25 SCN", true},
        {true, "0.5 0.499 0.499 rg", "0.50 g", false},  // the spot hue, but s <= 0.01
        {true, "0 0 1 rg", "0.11 g", false},            // another hue
    };
    for (auto& c : cases) {
        PageDuoToneStateWrite st(c.hashue, c.hashue ? std::array<double, 3>{0.0, 0.8, 0.9} : std::array<double, 3>{},
                                 c.hashue ? 0.05 : 0.0, "hsv00CCE5", nullptr);
        EXPECT_EQ(st.parsestream(c.in), c.out) << c.in;
        EXPECT_EQ(st.usesColour, c.uses) << c.in;
    }
    // No wrap-around: hue 0.99 is far from a spot hue of 0.01.
    PageDuoToneStateWrite st(true, {0.01, 1.0, 1.0}, 0.05, "x", nullptr);
    // The hue is (0 - 0.06) / 6 = -0.01, stored as 0.99. The plain difference from 0.01 is 0.98,
    // far over the tolerance of 0.05, so the colour becomes grey: 0.299 + 0.06 * 0.114 = 0.31.
    auto hsv = rgb_to_hsv(1.0, 0.0, 0.06);
    ASSERT_NEAR(hsv[0], 0.99, 1e-9);
    EXPECT_EQ(st.parsestream("1 0 0.06 rg"), "0.31 g");
    EXPECT_FALSE(st.usesColour);
}

TEST(PageDuoToneStateRead, MeasuresWithoutChanging) {
    PageDuoToneStateRead st(0.0, 0.05);
    std::string in = "0.9 0.18 0.18 rg 0.45 0.36 0.36 RG 0 0 1 rg 0.2 g 0.99 0 0.06 rg";
    EXPECT_EQ(st.parsestream(in), "0.9 0.18 0.18 rg\r\n0.45 0.36 0.36 RG\r\n0 0 1 rg\r\n0.2 g\r\n0.99 0 0.06 rg");
    // Index 0 holds the minimum and index 1 the maximum. Only the first two colours count: the
    // grey would have pulled the lowest value to 0.2, and the last colour, hue 0.99, would have
    // raised the highest to 0.99.
    EXPECT_NEAR(st.sats[0], 0.2, 1e-9);
    EXPECT_NEAR(st.sats[1], 0.8, 1e-9);
    EXPECT_NEAR(st.values[0], 0.45, 1e-9);
    EXPECT_NEAR(st.values[1], 0.9, 1e-9);

    // Images raise the maxima when they have the hue, and keep their entry.
    QPDF q;
    q.emptyPDF();
    PDFImage red(rawimage(q, "/DeviceRGB", 2, 1, std::string("\xff\x00\x00\x00\x00\xff", 6)));
    EXPECT_FALSE(st.processImg(red));
    EXPECT_NEAR(st.sats[1], 1.0, 0.01);
    EXPECT_NEAR(st.values[1], 1.0, 0.01);
    PageDuoToneStateRead none(0.5, 0.01);
    PDFImage blue(rawimage(q, "/DeviceRGB", 1, 1, std::string("\x00\x00\xff", 3)));
    EXPECT_FALSE(none.processImg(blue));
    // Blue has hue 2/3, outside 0.5 ± 0.01, so the maxima are still at zero.
    EXPECT_EQ(none.sats[1], 0.0);
    EXPECT_EQ(none.values[1], 0.0);
}

TEST(PageDuoToneStateWrite, Images) {
    QPDF q;
    q.emptyPDF();
    Obj devn = Obj::parse("[/DeviceN [/Black /hsv00FFFF] /DeviceCMYK null]");
    // Made indirect so that the test below can recognise the colour space by its object number.
    devn = q.makeIndirectObject(devn);
    PageDuoToneStateWrite spot(true, {0.0, 1.0, 1.0}, 0.05, "hsv00FFFF", nullptr, devn);
    PDFImage red(rawimage(q, "/DeviceRGB", 2, 1, std::string("\xff\x00\x00\x80\x80\x80", 6)));
    auto out = spot.processImg(red);
    ASSERT_TRUE(out);
    // One red pixel is enough to set this, although the other pixel is grey.
    EXPECT_TRUE(spot.usesColour);
    EXPECT_EQ(out->getDict().getKey("/ColorSpace").getObjGen(), devn.getObjGen());
    EXPECT_EQ(streamdata(*out).size(), 4u);  // black and tint bytes per pixel

    PageDuoToneStateWrite grey(false, {}, 0.0, "x", nullptr);
    PDFImage blue(rawimage(q, "/DeviceRGB", 1, 1, std::string("\x00\x00\xff", 3)));
    out = grey.processImg(blue);
    ASSERT_TRUE(out);
    EXPECT_FALSE(grey.usesColour);
    EXPECT_EQ(nametext(out->getDict().getKey("/ColorSpace")), "/DeviceGray");
}
