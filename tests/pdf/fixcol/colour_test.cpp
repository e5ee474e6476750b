/*
 * Checks four colour helpers: number formatting, RGB to CMYK, operand parsing and stream
 * compression. The first three are called directly on small sets of inputs. The last goes through
 * a whole round trip: streams are hung on a document's root, the writer is given `compress` as its
 * compressor, and the file is opened again to see what was stored.
 */
#include "pdf/fixcol/colour.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "support/mkpdf.h"
#include "support/testsupport.h"

using namespace folvane::pdf;

TEST(Colour, SimplefloatRoundsAsPrintfAndTrims) {
    struct Case {
        double v;
        int dp;
        std::string text;
    };
    // Rounding comes before trimming, so -0.0001 passes through -0.000 and keeps its sign as -0.
    // Trimming has to stop at the point: 100 keeps its zeros.
    for (const auto& c : std::vector<Case>{{0.5, 3, "0.5"},
                                           {1.0, 3, "1"},
                                           {100.0, 3, "100"},
                                           {0.12349, 3, "0.123"},
                                           {0.0001, 3, "0"},
                                           {-0.0001, 3, "-0"},
                                           {2.675, 2, "2.67"},  // 2.675 is stored just below
                                           {2.5, 0, "2"},       // exact half: to even
                                           {1.0 / 3, 5, "0.33333"},
                                           {-12.5, 3, "-12.5"}}) {
        EXPECT_EQ(simplefloat(c.v, c.dp), c.text) << c.v << " dp " << c.dp;
    }
}

TEST(Colour, RgbToCmykWithAndWithoutInkLimit) {
    struct Case {
        std::array<double, 3> rgb;
        double maxsat;
        std::array<double, 4> cmyk;
    };
    // K is 1 minus the largest channel: 0.2, 0.1, 0 gives K 0.8, then M (0.2 - 0.1) / 0.2 = 0.5
    // and Y 1. A limit of 2.0 leaves 1.2 for inks that sum to 1.5, so these shrink by 0.8 to 0.4
    // and 0.8 while K stays.
    for (const auto& c : std::vector<Case>{{{0, 0, 0}, 0.0, {0, 0, 0, 1}},
                                           {{1, 1, 1}, 0.0, {0, 0, 0, 0}},
                                           {{1, 0, 0}, 0.0, {0, 1, 1, 0}},
                                           {{0.2, 0.1, 0.0}, 0.0, {0, 0.5, 1.0, 0.8}},
                                           {{0.2, 0.1, 0.0}, 2.0, {0, 0.4, 0.8, 0.8}},
                                           {{0.2, 0.1, 0.0}, 1.0, {0, 0.5, 1.0, 0.8}},  // 1.0 is no limit
                                           {{0.1, 0, 0}, 2.8, {0, 0.95, 0.95, 0.9}},
                                           {{1.2, 0.5, 0.5}, 0.0, {0, 0.5833333333333333, 0.5833333333333333, -0.2}}}) {
        auto got = rgb_to_cmyk(c.rgb[0], c.rgb[1], c.rgb[2], c.maxsat);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.cmyk[i], 1e-12) << c.rgb[0] << "," << c.rgb[1] << " i=" << i;
        // The row with a limit of 1.0 is passed over, as it expects 2.3 of ink in total.
        if (c.maxsat > 1.0) {
            EXPECT_LE(got[0] + got[1] + got[2] + got[3], c.maxsat + 1e-12);
        }
    }
}

TEST(Colour, ParsestrtokKeepsTokenTextAndObjects) {
    // Text such as 0.50 or 007 would come back changed if it went through a number.
    for (std::string t : {"0.50", "-.5", "+3.", "true", "007"}) EXPECT_EQ(parsestrtok(t).unparse(), t);
    Obj name = Obj::newName("/F1");
    EXPECT_TRUE(parsestrtok(name).isSameObjectAs(name));
}

namespace {
// Deterministic bytes that zlib cannot shrink.
std::string noise(size_t n) {
    std::string s(n, '\0');
    // The state must not start at zero: shifts and exclusive ors would keep it there and give
    // nothing but zero bytes.
    uint32_t x = 2463534242u;
    for (auto& ch : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = char(x);
    }
    return s;
}
}  // namespace

TEST(Colour, CompressDecidesPerStreamAndTheWriterKeepsIt) {
    testsupport::ScratchDir dir;
    auto doc = PdfDocument::open(mkpdf::write(dir / "in.pdf", {"0 g"}).string());
    QPDF& q = doc.qpdf();
    struct Case {
        std::string key;
        std::string data;
        std::string filter;  // as stored before compress: "", "[]" or a filter name
        bool binary;
        std::string wantfilter;  // after writing and reading back
    };
    std::string text(2000, 'a');
    // A stored deflate block holds at most 65535 bytes and costs 5 more, so 400000 bytes of noise
    // need 7 blocks: 35 bytes, and 6 for zlib's header and checksum, which is past 30. The /Icc
    // bytes give their length because the literal starts with a NUL.
    std::vector<Case> cases{
        {"/Text", text, "", false, "/FlateDecode"},
        {"/Tiny", "0 g", "", false, "/FlateDecode"},            // zlib form is longer, by less than 30
        {"/Noise", noise(400000), "", false, ""},                // 30 or more bytes longer once compressed: kept plain
        {"/Icc", std::string("\x00\x01\x02\xff", 4) + text, "", true, "/FlateDecode"},
        {"/Meta", "<x:xmpmeta/>", "[]", false, ""},              // empty array: stored plain
        {"/Jpeg", "\xff\xd8 not decoded", "/DCTDecode", false, "/DCTDecode"},
    };
    for (auto& c : cases) {
        Obj s = q.newStream();
        Obj filter = c.filter.empty() ? Obj::newNull() : c.filter == "[]" ? Obj::newArray() : Obj::newName(c.filter);
        s.replaceStreamData(c.data, filter, Obj::newNull());
        if (c.binary) setbinary(s);
        doc.Root().replaceKey(c.key, s);
    }
    PdfWriter((dir / "out.pdf").string(), {.trailer = doc.trailer(), .compress = true, .compressor = compress}).write();
    auto back = PdfDocument::open((dir / "out.pdf").string());
    for (auto& c : cases) {
        Obj s = back.Root().getKey(c.key);
        EXPECT_EQ(nametext(s.getDict().getKey("/Filter")), c.wantfilter) << c.key;
        EXPECT_FALSE(s.getDict().hasKey("/Binary")) << c.key;
        EXPECT_FALSE(s.getDict().hasKey("/DecodeParms")) << c.key;
        // Streams expected without Flate are compared as stored, which also shows that the JPEG
        // bytes were left alone.
        std::string got = c.wantfilter == "/FlateDecode" ? decodeddata(s) : streamdata(s);
        EXPECT_EQ(got, c.data) << c.key;
    }
    EXPECT_LT(streamdata(back.Root().getKey("/Tiny")).size(), 3u + 30u);
}
