#include "pdf/fixcol/cmykstate.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "errors.h"
#include "support/mkpdf.h"
#include "pdf/pdfimage.h"
#include "support/testsupport.h"
#include "pdf/fixcol/colourtest.h"

using namespace folvane::pdf;
using colourtest::rawimage;
using testsupport::ScratchDir;

TEST(PageCMYKState, ColourOperations) {
    struct Case {
        double maxsat;
        std::string in, out;
    };
    std::vector<Case> cases{
        // Neutral when no two channels differ by more than 0.01; the red channel is the level.
        {0.0, "0.5 0.505 0.51 rg", "0.50 g"},
        {0.0, "0.2 0.21 0.2 RG", "0.20 G"},
        {0.0, "0.5 0.52 0.49 rg", "0.038 0 0.058 0.48 k"},  // 0.03 apart: coloured
        {0.0, "0.5 0.7 0.5 RG", "0.286 0 0.286 0.3 K"},     // a clear green
        {0.0, "1 1 0.8 rg", "0 0 0.2 0 k"},                 // pale yellow, not white
        {0.0, "0.3 0.5 0.5 rg", "0.4 0 0 0.5 k"},
        {0.0, "1 0 0 rg", "0 1 1 0 k"},
        {0.0, "0 0 1 RG", "1 1 0 0 K"},
        {0.0, "0 0 0 1 k", "0 0 0 1 k"},
        {0.0, "0.1 0.2 0.3 0.4 K", "0.1 0.2 0.3 0.4 K"},
        {0.0, "/GS1 gs", "/GS1 gs"},
        {0.0, "0.3 0 0 rg", "0 1 1 0.7 k"},
        {2.5, "0.3 0 0 rg", "0 0.9 0.9 0.7 k"},  // total ink exactly 2.5
        {0.0, "0.1 0 0 rg", "0 1 1 0.9 k"},      // a dark red stays red
        {2.8, "1 0 0 rg", "0 1 1 0 k"},            // under the limit: unchanged
        {0.0, "7 8 1 0 0 rg", "0 1 1 0 k"},        // operands before the last three are dropped
        // Colours set through colour spaces are converted too: an RGB space starts black, and
        // without a cs its operands are read by their count.
        {0.0, "0.5 0.5 0.5 sc 1 0 0 scn /DeviceRGB cs 0.2 G", "0.50 g\r\n0 1 1 0 k\r\n0.00 g\r\n0.2 G"},
        {0.0, "/DeviceRGB CS 0 0 1 SC /DeviceCMYK cs 0 1 0 0 sc", "0.00 G\r\n1 1 0 0 K\r\n/DeviceCMYK cs\r\n0 1 0 0 sc"},
        // Operands are clipped to their range first.
        {0.0, "2 0 0.5 rg 1.5 -0.2 0 0.3 K", "0 1 0.5 0 k\r\n1 0 0 0.3 K"},
    };
    for (auto& c : cases) {
        PageCMYKState st(1.0, {{"maxsat", c.maxsat}});
        EXPECT_EQ(st.parsestream(c.in), c.out) << c.in << " maxsat " << c.maxsat;
    }
}

TEST(PageCMYKState, RecordsTheGraphicsState) {
    PageCMYKState st;
    EXPECT_FALSE(st.currgs);
    st.parsestream("/GS1 gs 1 0 0 rg /GS2a gs q Q");
    ASSERT_TRUE(st.currgs);
    EXPECT_EQ(*st.currgs, "/GS2a");
    EXPECT_DOUBLE_EQ(st.threshold, 1.0);
    EXPECT_FALSE(st.testnumcols);
}

TEST(PageCMYKState, DamagedColourOperationsAreLeftOutWithOneWarningPerPage) {
    // As viewers do: the operation goes, the rest of the page stays.
    for (std::string bad : {"/a 0 0 rg", "0 (x) 0 RG", "0 0 rg", "rg", "[1] 0 0 rg", "1 0 true RG", "scn", "SC",
                            "1e999 0 0 rg", "nan nan nan rg", "(a) g", "cs", "/DeviceRGB cs 0.5 scn"}) {
        PageCMYKState st;
        std::vector<std::string> warnings;
        st.warn = [&](const std::string& w) { warnings.push_back(w); };
        const std::string out = st.parsestream("q " + bad + " 0 0 1 1 re f Q");
        EXPECT_EQ(out.substr(0, 3), "q\r\n") << bad;
        EXPECT_NE(out.find("0 0 1 1 re\r\nf\r\nQ"), std::string::npos) << bad << ": " << out;
        EXPECT_EQ(out.find(" rg"), std::string::npos) << bad << ": " << out;
        EXPECT_EQ(warnings.size(), 1u) << bad;
    }
    // Through a page: one warning for each kind, naming the page, the count and the first
    // operation, quoted short however long its operands are.
    ScratchDir dir;
    const std::string huge(10000, '7');
    auto doc = PdfDocument::open(
        mkpdf::write(dir / "bad.pdf", {"0 g", "(" + huge + ") 0 0 k 1 /x 0 rg 0 1 rg 1 0 0 rg"}).string());
    PageCMYKState st;
    std::vector<std::string> warnings;
    st.warn = [&](const std::string& w) { warnings.push_back(w); };
    st.parsepage(doc.pages()[0], doc, Obj::newNull());
    EXPECT_TRUE(warnings.empty());
    st.parsepage(doc.pages()[1], doc, Obj::newNull());
    ASSERT_EQ(warnings.size(), 2u);
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings[0], "page 2: a colour operation with an operand that is not a number is left out: '1 /x 0 rg'");
    EXPECT_EQ(warnings[1].rfind("page 2: a colour operation with too few operands is left out (2 times; first: '(777", 0), 0u)
        << warnings[1];
    EXPECT_LT(warnings[1].size(), 160u) << warnings[1];
    EXPECT_EQ(decodeddata(doc.pages()[1].getKey("/Contents")), "0 1 1 0 k");
}

TEST(PageCMYKState, Images) {
    struct Case {
        std::string name, cs;
        int w, h;
        std::string samples;
        double maxsat;
        bool replaced;
        std::string newcs;  // colour space of the replacement
        std::string data;   // its samples, when raw
    };
    const std::string grey4("\x40\x40\x41\x80\x80\x80\xff\xfe\xff\x00\x00\x00", 12);  // within 0.01 everywhere
    std::vector<Case> cases{
        {"neutral rgb", "/DeviceRGB", 2, 2, grey4, 0.0, true, "/DeviceGray", ""},
        {"coloured rgb", "/DeviceRGB", 1, 1, std::string("\xff\x00\x00", 3), 0.0, true, "/DeviceCMYK", std::string("\x00\xfe\xfe\x00", 4)},
        {"rgb one step off", "/DeviceRGB", 1, 2, std::string("\x80\x80\x80\x80\x85\x80", 6), 0.0, true, "/DeviceCMYK", ""},
        {"neutral cmyk", "/DeviceCMYK", 1, 1, std::string("\x20\x20\x20\x00", 4), 0.0, true, "/DeviceGray", ""},
        {"coloured cmyk kept", "/DeviceCMYK", 1, 1, std::string("\x00\x80\xff\x10", 4), 0.0, false, "", ""},
        {"cmyk with ink limit", "/DeviceCMYK", 1, 1, std::string("\xff\xff\xff\xff", 4), 2.0, true, "/DeviceCMYK", ""},
        {"grey kept", "/DeviceGray", 2, 1, "\x10\x20", 0.0, false, "", ""},
    };
    for (auto& c : cases) {
        QPDF q;
        q.emptyPDF();
        PDFImage img(rawimage(q, c.cs, c.w, c.h, c.samples));
        PageCMYKState st(1.0, {{"maxsat", c.maxsat}});
        auto out = st.processImg(img);
        ASSERT_EQ(out.has_value(), c.replaced) << c.name;
        if (!out) continue;
        EXPECT_EQ(nametext(out->getDict().getKey("/ColorSpace")), c.newcs) << c.name;
        EXPECT_EQ(out->getDict().getKey("/Width").getIntValue(), c.w) << c.name;
        if (c.newcs == "/DeviceGray") { EXPECT_EQ(img.channels(), 1) << c.name; }
        if (!c.data.empty()) { EXPECT_EQ(streamdata(*out), c.data) << c.name; }
        if (c.name == "cmyk with ink limit") {
            // c + m + y limited to 2.0 − k = 1.0: a third each (85 of 255).
            auto d = streamdata(*out);
            ASSERT_EQ(d.size(), 4u);
            EXPECT_NEAR(uint8_t(d[0]) + uint8_t(d[1]) + uint8_t(d[2]), 255, 3) << c.name;
            EXPECT_EQ(uint8_t(d[3]), 255) << c.name;
        }
    }
}
