#include "pdf/image.h"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include "errors.h"
#include "pdf/imagefixtures.h"
#include "support/testsupport.h"

using namespace folvane;
using namespace folvane::pdf;
namespace fs = std::filesystem;

namespace {

// Sets the fields directly with no check that the data fits, so the caller must supply width ×
// height × channels samples. The one call that passes empty data fills it before the image is
// used.
Image make(Mode mode, int w, int h, Samples data) {
    Image img;
    img.mode = mode;
    img.width = w;
    img.height = h;
    img.data = std::move(data);
    return img;
}

// A smooth colour picture (JPEG-friendly) of the given mode.
Image gradient(Mode mode, int w, int h) {
    Image img(mode, w, h);
    const int ch = img.channels();
    // Levels rise by up to 149 across, 59 down and 20 per channel. With up to three channels the
    // sum is at most 149 + 59 + 40 = 248, so the ramp has no wrap-around edge that JPEG would
    // blur.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < ch; ++k)
                img.row(y)[x * ch + k] = uint8_t(x * 150 / w + y * 60 / h + k * 20);
    return img;
}

// Gives the mean absolute difference per sample. A size mismatch is recorded as a failure but does
// not stop the test, so the loop runs over the shorter buffer to stay in bounds, and an empty
// first image gives 0 instead of a division by zero.
double meandiff(const Image& a, const Image& b) {
    EXPECT_EQ(a.data.size(), b.data.size());
    double sum = 0;
    for (size_t i = 0; i < std::min(a.data.size(), b.data.size()); ++i) sum += std::abs(int(a.data[i]) - int(b.data[i]));
    return a.data.empty() ? 0 : sum / double(a.data.size());
}

}  // namespace

TEST(ImageRaw, FrombytesRoundTripsEveryMode) {
    // The strings are built with explicit lengths because the first one starts with a zero byte,
    // which would end a plain C literal at once.
    struct Case {
        Mode mode;
        int w, h;
        std::string bytes;
    } cases[] = {
        {Mode::L, 3, 2, std::string("\x00\x10\x20\x30\x40\xff", 6)},
        {Mode::RGB, 2, 1, std::string("\x01\x02\x03\xfd\xfe\xff", 6)},
        {Mode::CMYK, 1, 2, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        // 10 one-bit pixels per row: two bytes, the last six bits padding.
        {Mode::One, 10, 2, std::string("\xA5\xC0\x0F\x40", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(modename(c.mode)));
        Image img = frombytes(c.mode, c.w, c.h, c.bytes);
        EXPECT_EQ(img.mode, c.mode);
        // Unpacked images hold one byte per channel even in one-bit mode, so the 10 × 2 case grows
        // from 4 packed bytes to 20 samples.
        EXPECT_EQ(img.data.size(), size_t(c.w * c.h * modechannels(c.mode)));
        // Packing must restore the input exactly. That works for the one-bit case because the
        // padding bits in 0xC0 and 0x40 are zero.
        EXPECT_EQ(tobytes(img), c.bytes);
    }
    // Bits are read from the highest down: 0xA5 is 1010 0101, giving 255, 0, 255, 0, 0, 255, 0,
    // 255, and the top two bits of 0xC0 supply pixels 8 and 9.
    Image one = frombytes(Mode::One, 10, 2, std::string("\xA5\xC0\x0F\x40", 4));
    EXPECT_EQ(one.data[0], 255);  // bit 7 of 0xA5
    EXPECT_EQ(one.data[1], 0);
    EXPECT_EQ(one.data[9], 255);  // bit 6 of 0xC0
}

TEST(ImageRaw, ShortDataAndAbsurdSizesAreRefused) {
    // The short cases miss by a single byte: RGB 4 × 4 needs 48, CMYK 2 × 2 needs 16, and one-bit
    // 9 × 3 needs two bytes per row, so 6. The zero width has ample data, which shows that the
    // size itself is refused.
    struct Case {
        Mode mode;
        int w, h;
        size_t have;
        const char* message;
    } cases[] = {
        {Mode::RGB, 4, 4, 47, "not enough image data"},
        {Mode::CMYK, 2, 2, 15, "not enough image data"},
        {Mode::One, 9, 3, 5, "not enough image data"},
        {Mode::L, 0, 5, 10, "not positive"},
        // 100 000 × 100 000 is ten gigapixels: refused before anything is allocated.
        {Mode::RGB, 100000, 100000, 16, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            frombytes(c.mode, c.w, c.h, std::string(c.have, '\x7f'));
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // cases run.
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ImageRaw, CopiesAreWholeAndIndependent) {
    const Image a = gradient(Mode::RGB, 5, 3);
    // This buffer holds 400 samples against the 45 of the source, so the assignment has to shrink
    // it as well as overwrite it.
    Image b(Mode::CMYK, 10, 10, 9);  // a larger buffer to be overwritten
    b = a;
    EXPECT_EQ(b.data, a.data);
    Image c(a);
    // Flipping the lowest bit is sure to change the sample, so equal buffers afterwards would mean
    // that the copy shares storage with its source.
    c.data[0] ^= 1;
    EXPECT_EQ(c.data.size(), a.data.size());
    EXPECT_NE(c.data, a.data);
    // The reference names b itself, making the next line a self-assignment: releasing the old
    // samples before copying would lose them.
    const Image& same = b;
    b = same;
    EXPECT_EQ(b.data, a.data);
    // Copying an empty image must also clear the samples the target already had.
    Image none;
    b = none;
    EXPECT_TRUE(b.empty());
}

TEST(ImageRaw, ArraysAndRgbaBuffers) {
    Image img = make(Mode::RGB, 2, 1, {0, 128, 255, 51, 102, 204});
    FloatArray a = toarray(img);
    // Asserted rather than expected, because the lines below index the array as RGB.
    ASSERT_EQ(a.channels, 3);
    EXPECT_FLOAT_EQ(a.data[1], 128.0f / 255.0f);
    EXPECT_EQ(fromarray(a, Mode::RGB).data, img.data);  // whole levels survive float rounding
    a.data[0] = 1.7f;
    a.data[1] = -0.2f;
    // 0.9999 × 255 is about 254.97, which tells truncation (254) from rounding (255). The two
    // values before it lie outside 0 to 1 and must be clipped.
    a.data[2] = 0.9999f;
    Image back = fromarray(a, Mode::RGB);
    EXPECT_EQ(back.data[0], 255);
    EXPECT_EQ(back.data[1], 0);
    EXPECT_EQ(back.data[2], 254);  // truncated, not rounded
    // The channel count has to fit the mode: three channels cannot fill CMYK pixels.
    EXPECT_THROW(fromarray(a, Mode::CMYK), ValueError);

    const uint8_t bgra[] = {1, 2, 3, 255, 4, 5, 6, 255, /* padding */ 0, 0, 0, 0,
                            7, 8, 9, 255, 10, 11, 12, 255, 0, 0, 0, 0};
    // The stride of 12 is two 4-byte pixels plus 4 bytes of padding. Ignoring it would read the
    // padding as the start of the second row. The fourth byte of each pixel is dropped.
    Image fromcairo = fromrgba(2, 2, bgra, 12, PixelOrder::BGRA);
    EXPECT_EQ(fromcairo.data, (Samples{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
    // With no order given the first three bytes are kept as they lie, so the same buffer comes out
    // with red and blue exchanged.
    EXPECT_EQ(fromrgba(2, 2, bgra, 12).data, (Samples{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(ImageJpeg, RoundTripKeepsModeAndPixels) {
    for (Mode mode : {Mode::L, Mode::RGB, Mode::CMYK}) {
        SCOPED_TRACE(std::string(modename(mode)));
        Image src = gradient(mode, 64, 48);
        std::string jpeg = encodejpeg(src, {.quality = 95});
        ASSERT_GE(jpeg.size(), 2u);
        EXPECT_EQ(uint8_t(jpeg[0]), 0xFF);
        Image back = decodeimage(jpeg);
        EXPECT_EQ(back.mode, mode);
        EXPECT_EQ(back.width, 64);
        EXPECT_EQ(back.height, 48);
        EXPECT_LT(meandiff(src, back), 3.0);
        // An image given up to the encoder, which may work in its samples, gives the same data.
        EXPECT_EQ(encodejpeg(Image(src), {.quality = 95}), jpeg);
    }
    // A 1-bit image is written as grey.
    Image one = frombytes(Mode::One, 16, 8, std::string(16, '\xF0'));
    EXPECT_EQ(decodejpeg(encodejpeg(one)).mode, Mode::L);
    EXPECT_THROW(encodejpeg(Image(Mode::LAB, 2, 2)), ValueError);
}

TEST(ImageJpeg, AdobeCmykIsInvertedBackToTrueInk) {
    // CMYK JPEG files carry an Adobe marker and hold inverted samples; decoding gives ink
    // amounts, and a PDF-style read (samples as stored) gives their complement.
    Image src = make(Mode::CMYK, 8, 8, {});
    // Adds 64 pixels of four samples to the empty buffer, the 256 that an 8 × 8 CMYK image needs.
    // The picture is flat, so checking the first pixel is enough.
    for (int i = 0; i < 64; ++i) src.data.insert(src.data.end(), {200, 20, 0, 90});
    std::string jpeg = encodejpeg(src, {.quality = 100});
    ASSERT_NE(jpeg.find("Adobe"), std::string::npos);
    Image ink = decodejpeg(jpeg);
    Image stored = decodejpeg(jpeg, {.adobeinvert = false});
    // JPEG is lossy even at quality 100, hence the tolerance of 2 levels against the source.
    EXPECT_NEAR(ink.data[0], 200, 2);
    EXPECT_NEAR(ink.data[3], 90, 2);
    // Both reads decode the same file and differ only in the inversion, so their samples must be
    // exact complements.
    EXPECT_EQ(stored.data[0], 255 - ink.data[0]);
    EXPECT_EQ(stored.data[3], 255 - ink.data[3]);
}

TEST(ImageJpeg, DamagedDataGivesTheCodecsReason) {
    std::string good = encodejpeg(gradient(Mode::RGB, 32, 32));
    // An absurd frame size in the SOF header: 40000 × 40000 is 1.6 gigapixels.
    std::string huge = good;
    // FF C0 starts a baseline frame header. Two length bytes and one precision byte follow, so the
    // height sits at offsets 5 and 6 and the width at 7 and 8, high byte first.
    size_t sof = huge.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // The high bytes become 0x9C and the low bytes 0x40, and 0x9C40 is 40000 for both dimensions.
    huge[sof + 5] = huge[sof + 7] = '\x9C';
    huge[sof + 6] = huge[sof + 8] = '\x40';

    // The first case keeps the JPEG signature so that it passes identification and fails inside
    // the codec. The last one fails at identification.
    struct Case {
        std::string name, data, reason;
    } cases[] = {
        {"not JPEG at all", "\xFF\xD8garbage that is no JPEG", "cannot read JPEG data: "},
        {"header only", good.substr(0, 20), "cannot read JPEG data: "},
        {"absurd size", huge, "too large"},
        {"no signature", "GIF89a", "cannot identify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeimage(c.data);
            ADD_FAILURE() << "no error";
        } catch (const ValueError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(c.reason), std::string::npos) << what;
            // A message no longer than the expected text would be a bare prefix with nothing from
            // the codec after it.
            EXPECT_GT(what.size(), c.reason.size()) << "the codec's reason is missing";
        }
    }
    // Data cut short inside the scan is only a warning to libjpeg: the rows decoded so far
    // are kept and the rest is filled, never read past the buffer.
    std::string big = encodejpeg(gradient(Mode::RGB, 256, 256));
    Image cut = decodejpeg(big.substr(0, big.size() * 2 / 3));
    EXPECT_EQ(cut.width, 256);
    // Every row is written even then: decoded into a buffer full of other samples, the
    // result is the same.
    Image reused(Mode::CMYK, 300, 300, 0xAB);
    // This overload decodes into an existing image and has to replace its mode and size as well as
    // its samples.
    decodejpeg(big.substr(0, big.size() * 2 / 3), reused);
    EXPECT_EQ(reused.mode, Mode::RGB);
    EXPECT_EQ(reused.width, 256);
    EXPECT_EQ(reused.data, cut.data);
    // A failed decode leaves the target empty rather than sized for samples it lacks.
    EXPECT_THROW(decodejpeg(huge, reused), ValueError);
    // The target still held the 256-pixel picture from the previous decode, so this shows that the
    // failure cleared it.
    EXPECT_TRUE(reused.empty());
    EXPECT_EQ(reused.width, 0);
}

using imagefixtures::encodej2k;

TEST(ImageJpx, CodestreamDecodesLosslessly) {
    for (Mode mode : {Mode::L, Mode::RGB}) {
        SCOPED_TRACE(std::string(modename(mode)));
        Image src = gradient(mode, 20, 13);
        std::string j2k = encodej2k(src, false);
        ASSERT_FALSE(j2k.empty());
        Image back = decodeimage(j2k);
        EXPECT_EQ(back.mode, mode);
        EXPECT_EQ(back.width, 20);
        EXPECT_EQ(back.height, 13);
        // The codestream was written losslessly, so exact equality is asked for here where the
        // JPEG test allows a difference.
        EXPECT_EQ(back.data, src.data);
    }
}

// A JP2 file's opacity channel is not colour: grey or RGB with opacity are not read as
// RGB or CMYK, by the header reader nor by the decoder, which hands the channel apart.
TEST(ImageJpx, OpacityChannelIsNotColour) {
    for (Mode mode : {Mode::L, Mode::RGB}) {
        SCOPED_TRACE(std::string(modename(mode)));
        const Image src = gradient(mode, 20, 13);
        Image alpha(Mode::L, 20, 13);
        for (size_t i = 0; i < alpha.pixels(); ++i) alpha.data[i] = uint8_t(i * 7);
        const std::string jp2 = encodej2k(src, true, &alpha);
        ASSERT_FALSE(jp2.empty());
        const ImageHeader hd = readimageheader(jp2);
        EXPECT_EQ(hd.mode, mode);
        EXPECT_EQ(hd.components, modechannels(mode));
        EXPECT_TRUE(hd.opacity);
        Image opacity;
        const Image back = decodejpx(jp2, 0, &opacity);
        EXPECT_EQ(back.mode, mode);
        EXPECT_EQ(back.data, src.data);
        EXPECT_EQ(opacity.mode, Mode::L);
        EXPECT_EQ(opacity.data, alpha.data);
        // Without a place for it, the opacity is dropped and the colour is the same.
        EXPECT_EQ(decodeimage(jp2).data, src.data);
    }
    Image none(Mode::CMYK, 1, 1, 9);
    decodejpx(encodej2k(gradient(Mode::RGB, 4, 4), true), 0, &none);
    EXPECT_TRUE(none.empty());
}

TEST(ImageJpx, DamagedDataIsAValueError) {
    std::string j2k = encodej2k(gradient(Mode::RGB, 20, 13), false);
    ASSERT_FALSE(j2k.empty());
    // Cuts inside the opening bytes, at 30 bytes and halfway. Unlike a shortened JPEG scan, which
    // still yields a picture, each of these must be an error.
    for (size_t keep : {size_t(4), size_t(30), j2k.size() / 2}) {
        SCOPED_TRACE(keep);
        EXPECT_THROW(decodejpx(j2k.substr(0, keep)), ValueError);
    }
    EXPECT_THROW(decodejpx("not a jpeg 2000 file"), ValueError);
}

// The header is read without decoding: size, model and, for JPEG, how coarse its tables
// are, which is what a re-encoding matches.
TEST(ImageHeaders, SizeModelAndQualityComeFromTheHeader) {
    struct Case {
        const char* name;
        std::string data;
        ImageCodec codec;
        int width, height;
        Mode mode;
        bool subsampled;
        int quality;
    } cases[] = {
        {"grey JPEG", encodejpeg(gradient(Mode::L, 40, 30), {.quality = 60}), ImageCodec::Jpeg, 40, 30, Mode::L, false,
         60},
        {"RGB JPEG 4:2:0", encodejpeg(gradient(Mode::RGB, 40, 30), {.quality = 85}), ImageCodec::Jpeg, 40, 30,
         Mode::RGB, true, 85},
        {"RGB JPEG 4:4:4", encodejpeg(gradient(Mode::RGB, 40, 30), {.quality = 95, .subsample = false}),
         ImageCodec::Jpeg, 40, 30, Mode::RGB, false, 95},
        {"CMYK JPEG", encodejpeg(gradient(Mode::CMYK, 16, 8), {.quality = 30}), ImageCodec::Jpeg, 16, 8, Mode::CMYK,
         true, 30},
        {"JPEG 2000 codestream", encodej2k(gradient(Mode::RGB, 20, 13), false), ImageCodec::Jpx, 20, 13, Mode::RGB,
         false, 0},
        {"grey JPEG 2000", encodej2k(gradient(Mode::L, 7, 5), false), ImageCodec::Jpx, 7, 5, Mode::L, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageHeader hd = readimageheader(c.data);
        EXPECT_EQ(hd.codec, c.codec);
        EXPECT_EQ(hd.width, c.width);
        EXPECT_EQ(hd.height, c.height);
        EXPECT_EQ(hd.mode, c.mode);
        if (c.codec == ImageCodec::Jpeg) {
            EXPECT_EQ(hd.subsampled, c.subsampled);
            EXPECT_NEAR(hd.quality, c.quality, 1);
            EXPECT_EQ(hd.decodedbytes, size_t(c.width * c.height * modechannels(c.mode)));
        } else {
            // OpenJPEG holds each sample as an int32.
            EXPECT_EQ(hd.decodedbytes, size_t(c.width * c.height * modechannels(c.mode) * 4));
        }
    }
    EXPECT_THROW(readimageheader("GIF89a"), ValueError);
}

// A JPEG whose header promises more than the limit allows is refused before anything is
// decoded, whatever the data after the header holds.
TEST(ImageHeaders, DecodeLimitIsCheckedAgainstTheHeader) {
    std::string jpeg = encodejpeg(gradient(Mode::CMYK, 32, 32));
    const size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    jpeg[sof + 5] = jpeg[sof + 7] = '\x7D';  // 32000 x 32000
    jpeg[sof + 6] = jpeg[sof + 8] = '\x00';
    try {
        decodejpeg(jpeg, {.maxbytes = size_t(512) << 20});
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "its JPEG data of 32000 x 32000 pixels decodes to more than 512 MB");
    }
    const std::string j2k = encodej2k(gradient(Mode::RGB, 20, 13), false);
    EXPECT_THROW(decodejpx(j2k, 20 * 13 * 3 * 4 - 1), ValueError);
    EXPECT_EQ(decodejpx(j2k, 20 * 13 * 3 * 4).width, 20);
}

TEST(ImageJpeg, StrayBytesBeforeTheStartMarkerAreSkipped) {
    const Image src = gradient(Mode::RGB, 24, 16);
    const std::string jpeg = encodejpeg(src);
    for (const std::string& junk : {std::string("\r\n"), std::string("junk \xFF\xD8 junk\n")}) {
        SCOPED_TRACE(junk);
        EXPECT_EQ(jpegstart(junk + jpeg), junk.size());
        EXPECT_EQ(decodeimage(junk + jpeg).data, decodejpeg(jpeg).data);
        EXPECT_EQ(readimageheader(junk + jpeg).width, 24);
    }
    EXPECT_EQ(jpegstart("no marker at all"), 0u);
}

// Straight to luma, a colour JPEG is within a level or two of the luma of its colours.
TEST(ImageJpeg, GreyDecodeIsTheLumaOfTheColours) {
    const std::string jpeg = encodejpeg(gradient(Mode::RGB, 64, 48), {.quality = 90});
    Image grey = decodejpeg(jpeg, {.grey = true});
    ASSERT_EQ(grey.mode, Mode::L);
    Image luma = convert(decodejpeg(jpeg), Mode::L);
    EXPECT_LT(meandiff(grey, luma), 1.5);
    // Grey and CMYK data are not changed by the option.
    EXPECT_EQ(decodejpeg(encodejpeg(gradient(Mode::CMYK, 8, 8)), {.grey = true}).mode, Mode::CMYK);
}

TEST(ImageIcc, ReadsProfilesAndRefusesGarbage) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsUInt32Number n = 0;
    // The first call has no buffer and only reports the size needed. The second fills a string of
    // that size.
    cmsSaveProfileToMem(srgb, nullptr, &n);
    std::string bytes(n, '\0');
    cmsSaveProfileToMem(srgb, bytes.data(), &n);
    cmsCloseProfile(srgb);

    IccProfile p = IccProfile::read(bytes);
    EXPECT_TRUE(p.valid());
    EXPECT_EQ(p.components(), 3);
    EXPECT_THROW(IccProfile::read("definitely not an ICC profile"), ValueError);
    // An ICC header is 128 bytes long, so 100 bytes of a genuine profile cannot even hold the
    // header.
    EXPECT_THROW(IccProfile::read(bytes.substr(0, 100)), ValueError);
}

TEST(ImageOps, ModeConversions) {
    // In the first case cyan and black of 128 each leave 127 / 255, and 127 × 127 / 255 is 63.25,
    // stored as 63. The last case fixes the one-bit threshold: 127 becomes 0 and 128 becomes 255.
    struct Case {
        const char* name;
        Image src;
        Mode to;
        Samples want;
    } cases[] = {
        // R = (1 − C)(1 − K): half cyan on half black is a quarter red.
        {"cmyk to rgb", make(Mode::CMYK, 2, 1, {128, 0, 255, 128, 0, 0, 0, 0}), Mode::RGB,
         {63, 127, 0, 255, 255, 255}},
        // BT.601 luma: pure red 76, green 150, blue 29.
        {"rgb to luma", make(Mode::RGB, 3, 1, {255, 0, 0, 0, 255, 0, 0, 0, 255}), Mode::L, {76, 150, 29}},
        {"cmyk to luma", make(Mode::CMYK, 1, 1, {0, 0, 0, 255}), Mode::L, {0}},
        {"grey to rgb", make(Mode::L, 1, 1, {77}), Mode::RGB, {77, 77, 77}},
        {"grey to 1", make(Mode::L, 3, 1, {0, 127, 128}), Mode::One, {0, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image out = convert(c.src, c.to);
        EXPECT_EQ(out.mode, c.to);
        EXPECT_EQ(out.data, c.want);
    }
    Image pal = make(Mode::P, 2, 1, {1, 0});
    pal.palette = {10, 20, 30, 40, 50, 60};
    // Index 1 comes first in the data, so the second palette entry, 40 50 60, leads the result.
    EXPECT_EQ(convert(pal, Mode::RGB).data, (Samples{40, 50, 60, 10, 20, 30}));
    EXPECT_THROW(convert(Image(Mode::LAB, 1, 1), Mode::RGB), ValueError);
}

TEST(ImageOps, DifferenceSubtractHistogramBBox) {
    Image a = make(Mode::L, 3, 2, {0, 10, 200, 255, 0, 50});
    Image b = make(Mode::L, 3, 2, {0, 30, 100, 0, 0, 50});
    EXPECT_EQ(difference(a, b).data, (Samples{0, 20, 100, 255, 0, 0}));
    // (a − b) / 0.5 + 127, clipped: the signed difference around mid grey.
    EXPECT_EQ(subtract(a, b, 0.5, 127).data, (Samples{127, 87, 255, 255, 127, 127}));
    // Swapping the operands mirrors the result around 127: the second pixel gives (30 − 10) / 0.5
    // + 127 = 167, and the third gives −73, which is clipped to 0.
    EXPECT_EQ(subtract(b, a, 0.5, 127).data, (Samples{127, 167, 0, 0, 127, 127}));
    // Differing modes are an error, whereas differing sizes are accepted below.
    EXPECT_THROW(difference(a, make(Mode::RGB, 1, 1, {1, 2, 3})), ValueError);

    // Sizes differ: the overlap is compared.
    Image wide = make(Mode::L, 4, 1, {5, 5, 5, 5});
    Image d = difference(a, wide);
    EXPECT_EQ(d.width, 3);
    EXPECT_EQ(d.height, 1);

    // Bins are laid out channel after channel, 256 each, so 256 + 2 below is level 2 of the green
    // channel.
    auto h = histogram(a);
    ASSERT_EQ(h.size(), 256u);
    EXPECT_EQ(h[0], 2u);
    EXPECT_EQ(h[255], 1u);
    EXPECT_EQ(histogram(make(Mode::RGB, 1, 1, {1, 2, 3}))[256 + 2], 1u);

    // Right and bottom edges are exclusive. The first image has samples at (2, 1) and (1, 2), so
    // the box runs from 1, 1 to 3, 3. An all-zero image has no box, and one non-zero channel is
    // enough to count a pixel.
    struct Case {
        Image img;
        std::optional<BBox> want;
    } boxes[] = {
        {make(Mode::L, 4, 3, {0, 0, 0, 0, 0, 0, 9, 0, 0, 1, 0, 0}), BBox{1, 1, 3, 3}},
        {make(Mode::L, 2, 2, {0, 0, 0, 0}), std::nullopt},
        {make(Mode::RGB, 2, 1, {0, 0, 0, 0, 0, 1}), BBox{1, 0, 2, 1}},
    };
    for (const auto& c : boxes) EXPECT_EQ(getbbox(c.img), c.want);
}

TEST(ImageOps, PointColorizeEnhancePaste) {
    Image g = make(Mode::L, 4, 1, {0, 12, 13, 255});
    EXPECT_EQ(point(g, [](uint8_t v) { return uint8_t(v > 12 ? 255 : 0); }).data,
              (Samples{0, 0, 255, 255}));

    // Black → red, 127 → white, 255 → blue; halfway between black and mid is pink.
    Image c = colorize(make(Mode::L, 4, 1, {0, 127, 255, 64}), {240, 0, 0}, {0, 0, 240}, {255, 255, 255});
    EXPECT_EQ(c.mode, Mode::RGB);
    EXPECT_EQ(Samples(c.data.begin(), c.data.begin() + 9),
              (Samples{240, 0, 0, 255, 255, 255, 0, 0, 240}));
    // The fourth pixel is 64 / 127 of the way from black to mid: 240 + 15 × 64 / 127 is about
    // 247.6, and 255 × 64 / 127 about 128.5, both rounded up.
    EXPECT_EQ(c.data[9], 248);
    EXPECT_EQ(c.data[10], 129);

    // Contrast pulls levels towards the mean (here 100), brightness scales them.
    Image e = make(Mode::L, 2, 1, {50, 150});
    // 100 + 0.7 × (50 − 100) = 65 and 100 + 0.7 × (150 − 100) = 135. A factor of 1 must change
    // nothing.
    EXPECT_EQ(enhance_contrast(e, 0.7).data, (Samples{65, 135}));
    EXPECT_EQ(enhance_contrast(e, 1.0).data, e.data);
    EXPECT_EQ(enhance_brightness(e, 1.5).data, (Samples{75, 225}));
    EXPECT_EQ(enhance_brightness(make(Mode::L, 1, 1, {200}), 1.5).data[0], 255);

    // Paste: a 2 × 1 red patch onto a 3 × 1 white image, fully, half and not at all.
    Image dst = make(Mode::RGB, 3, 1, Samples(9, 255));
    Image src = make(Mode::RGB, 2, 1, {255, 0, 0, 255, 0, 0});
    paste(dst, src, make(Mode::L, 2, 1, {255, 128}));
    // At mask 128 white keeps 127 / 255 of its green and blue, giving 127. The third pixel lies
    // outside the patch and stays white.
    EXPECT_EQ(dst.data, (Samples{255, 0, 0, 255, 127, 127, 255, 255, 255}));
    // The mask must be one-channel grey, so passing the RGB patch as its own mask is refused.
    EXPECT_THROW(paste(dst, src, src), ValueError);
}

TEST(ImagePdf, WritesOnePagePerImageAtOnePointPerPixel) {
    testsupport::ScratchDir dir;
    const auto out = dir / "pages.pdf";
    std::vector<Image> images{gradient(Mode::RGB, 30, 20), gradient(Mode::L, 10, 40),
                              frombytes(Mode::One, 8, 2, "\xF0\x0F"), gradient(Mode::CMYK, 5, 5)};
    writepdf(images, out.string());

    QPDF pdf;
    pdf.processFile(out.string().c_str());
    auto pages = QPDFPageDocumentHelper(pdf).getAllPages();
    ASSERT_EQ(pages.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(i);
        auto box = pages[i].getObjectHandle().getKey("/MediaBox");
        // A media box lists left, bottom, right and top, so items 2 and 3 equal the image size
        // when the page starts at the origin.
        EXPECT_EQ(box.getArrayItem(2).getNumericValue(), images[i].width);
        EXPECT_EQ(box.getArrayItem(3).getNumericValue(), images[i].height);
        auto imgs = pages[i].getImages();
        ASSERT_EQ(imgs.size(), 1u);
        EXPECT_EQ(imgs.begin()->second.getDict().getKey("/Width").getIntValue(), images[i].width);
    }
    // The 1-bit page keeps its bits exactly.
    auto one = QPDFPageDocumentHelper(pdf).getAllPages()[2].getImages().begin()->second;
    // Decodes the stream's filters, so the comparison is with the packed bits whatever compression
    // the file uses.
    auto data = one.getStreamData();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), "\xF0\x0F");
    // No temporary file is left beside the output.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ImagePdf, FailuresNameTheFileAndLeaveNothing) {
    testsupport::ScratchDir dir;
    try {
        // The parent directories do not exist, so the output cannot be opened.
        writepdf({gradient(Mode::RGB, 4, 4)}, (dir / "missing/sub/out.pdf").string());
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("out.pdf"), std::string::npos) << e.what();
    }
    // A bad image in the middle of the list: nothing is written, the old file stays.
    const auto out = dir / "out.pdf";
    testsupport::writefile(out, "old");
    EXPECT_THROW(writepdf({gradient(Mode::RGB, 4, 4), Image()}, out.string()), ValueError);
    EXPECT_EQ(testsupport::readfile(out), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // An empty list is refused as well, since it would give a document without pages.
    EXPECT_THROW(writepdf({}, out.string()), ValueError);
}
