// Images decoded, converted and written back, checked the way a reader sees them: each
// source and each result is put on a page of its own, written, read back with qpdf and
// rendered with Poppler (and Ghostscript where the point is what readers agree on).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pdf/image.h"
#include "pdf/imagecolour.h"
#include "pdf/imagefixtures.h"
#include "pdf/pdfimage.h"
#include "support/testsupport.h"

using namespace folvane;
using namespace folvane::pdf;
using namespace imagefixtures;
using Obj = QPDFObjectHandle;
using testsupport::ScratchDir;

namespace {

using imagefixtures::deflate;

std::string raw(const Image& img) { return tobytes(img); }

std::string streambytes(Obj stream) {
    auto b = stream.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// A smooth picture with every hue in it.
Image picture(int w, int h) {
    Image img(Mode::RGB, w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.row(y) + 3 * x;
            p[0] = uint8_t(255 * x / std::max(w - 1, 1));
            p[1] = uint8_t(255 * y / std::max(h - 1, 1));
            p[2] = uint8_t(255 - 200 * x / std::max(w - 1, 1));
        }
    return img;
}

// An image stream in q: the dictionary entries (PDF syntax) and the stored data as given.
Obj imagestream(QPDF& q, const std::string& dict, const std::string& stored) {
    Obj s = q.newStream();
    s.replaceDict(Obj::parse("<< /Type /XObject /Subtype /Image " + dict + " >>"));
    s.replaceStreamData(stored, s.getDict().getKey("/Filter"), s.getDict().getKey("/DecodeParms"));
    return s;
}

// Whether an image's data are stored lossily (as JPEG).
bool lossy(Obj image) {
    Obj f = image.getDict().getKey("/Filter");
    return f.isName() && f.getName() == "/DCTDecode";
}

using Convert = std::function<void(PDFImage&)>;

// Renders, with r, the page of the source image and the page of the image that
// `convert` makes of it; `check` sees the new image as qpdf reads it back from the file.
struct Pair {
    Image before, after;
};
Pair renderpair(const ScratchDir& dir, int w, int h, const std::string& dict, const std::string& stored,
                const Convert& convert, Renderer r, const std::function<void(Obj)>& check = {},
                const std::string& background = "") {
    writeimagepage(dir / "in.pdf", w, h, [&](QPDF& q) { return imagestream(q, dict, stored); }, background);
    writeimagepage(
        dir / "out.pdf", w, h,
        [&](QPDF& q) {
            PDFImage img(imagestream(q, dict, stored));
            EXPECT_TRUE(img.haspixels());
            if (!img.haspixels()) return imagestream(q, dict, stored);
            convert(img);
            return img.asXobj();
        },
        background);
    if (check) {
        QPDF back;
        back.processFile((dir / "out.pdf").string().c_str());
        Obj page = back.getAllPages().at(0);
        check(page.getKey("/Resources").getKey("/XObject").getKey("/Im0"));
    }
    return {render(dir / "in.pdf", r), render(dir / "out.pdf", r)};
}

const Convert tocmyk = [](PDFImage& img) { img.rgb_cmyk(); };
const Convert togrey = [](PDFImage& img) {
    img.duotone(false, {0, 0, 0}, 0.0, Obj::newNull(), Obj::newName("/DeviceGray"));
};

}  // namespace

// Filter arrays ending in an image codec, and the generalized filters on their own, are
// decoded through the whole chain: the picture is converted and renders as before.
TEST(PdfImageRender, EveryFilterChainIsDecodedAndConverted) {
    if (!haverenderer(Renderer::Poppler)) GTEST_SKIP() << "pdftoppm is not installed; skipping";
    const Image pic = picture(24, 16);
    const std::string jpeg = encodejpeg(pic, {.quality = 95, .subsample = false});
    const std::string j2k = encodej2k(pic, false);
    const std::string base = "/Width 24 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 ";
    struct Case {
        const char* name;
        std::string filters, stored;
        bool lossless;
    } cases[] = {
        {"Flate then DCT", "[/FlateDecode /DCTDecode]", deflate(jpeg), false},
        {"ASCIIHex then DCT", "[/ASCIIHexDecode /DCTDecode]", asciihex(jpeg), false},
        {"ASCII85 then Flate then DCT", "[/ASCII85Decode /FlateDecode /DCTDecode]", ascii85(deflate(jpeg)), false},
        {"ASCIIHex then JPX", "[/ASCIIHexDecode /JPXDecode]", asciihex(j2k), false},
        {"LZW", "/LZWDecode", lzw(raw(pic)), true},
        {"RunLength", "/RunLengthDecode", runlength(raw(pic)), true},
        {"ASCII85", "/ASCII85Decode", ascii85(raw(pic)), true},
        {"ASCIIHex then LZW", "[/ASCIIHexDecode /LZWDecode]", asciihex(lzw(raw(pic))), true},
    };
    ScratchDir dir;
    // What the converted picture should look like: its CMYK samples stored raw.
    const Image want = rgbtocmyk(pic, 0.01f, 0.0f);
    writeimagepage(dir / "want.pdf", 24, 16, [&](QPDF& q) {
        return imagestream(q, "/Width 24 /Height 16 /ColorSpace /DeviceCMYK /BitsPerComponent 8", raw(want));
    });
    const Image wanted = render(dir / "want.pdf", Renderer::Poppler);
    ASSERT_FALSE(wanted.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPDF q;
        q.emptyPDF();
        PDFImage img(imagestream(q, base + "/Filter " + c.filters, c.stored));
        ASSERT_TRUE(img.haspixels());
        if (c.lossless) {
            EXPECT_EQ(img.img->data, pic.data);
        }
        Pair p = renderpair(dir, 24, 16, base + "/Filter " + c.filters, c.stored, tocmyk, Renderer::Poppler,
                            [&](Obj out) {
                                EXPECT_EQ(out.getDict().getKey("/ColorSpace").getName(), "/DeviceCMYK");
                                // Lossless in, lossless out.
                                EXPECT_EQ(lossy(out), !c.lossless);
                            });
        if (c.lossless)
            EXPECT_EQ(meandiff(p.after, wanted), 0.0);
        else
            EXPECT_LT(meandiff(p.after, wanted), 3.0);
    }
}

// The sizes of JPEG and JPEG 2000 data come from their headers, and a JPX image without a
// colour space takes the colour of its codestream and is converted by it.
TEST(PdfImageRender, JpxWithoutColourSpaceIsConvertedByItsCodestreamColour) {
    if (!haverenderer(Renderer::Poppler)) GTEST_SKIP() << "pdftoppm is not installed; skipping";
    const Image pic = picture(20, 12);
    const std::string dict = "/Width 20 /Height 12 /Filter /JPXDecode";
    ScratchDir dir;
    QPDF q;
    q.emptyPDF();
    Obj src = imagestream(q, dict, encodej2k(pic, false));
    EXPECT_TRUE(colourincodestream(src.getDict()));
    src.getDict().replaceKey("/ColorSpace", Obj::newName("/DeviceRGB"));
    EXPECT_FALSE(colourincodestream(src.getDict()));

    writeimagepage(dir / "want.pdf", 20, 12, [&](QPDF& d) {
        return imagestream(d, "/Width 20 /Height 12 /ColorSpace /DeviceCMYK /BitsPerComponent 8",
                           raw(rgbtocmyk(pic, 0.01f, 0.0f)));
    });
    Pair p = renderpair(dir, 20, 12, dict, encodej2k(pic, false), tocmyk, Renderer::Poppler, [](Obj out) {
        EXPECT_EQ(out.getDict().getKey("/ColorSpace").getName(), "/DeviceCMYK");
    });
    ASSERT_FALSE(p.after.empty());
    EXPECT_LT(meandiff(p.after, render(dir / "want.pdf", Renderer::Poppler)), 3.0);
}

// A JPEG 2000 image's own opacity channel is its soft mask when /SMaskInData says so, with
// its colours pre-blended with a matte colour (black unless /Matte says otherwise) for 2:
// the converted image carries the opacity as an /SMask of its own and shows the same
// colours through it; with 0 the channel is ignored.
TEST(PdfImageRender, JpxOpacityBecomesTheSoftMask) {
    // Three 8 x 8 blocks: opaque blue, half-transparent red, transparent yellow.
    const uint8_t colours[3][3] = {{30, 60, 200}, {220, 40, 40}, {250, 250, 0}};
    const uint8_t alphas[3] = {255, 128, 0};
    auto blocks = [&](const std::array<double, 3>& matte, bool blended) {
        Image img(Mode::RGB, 24, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 24; ++x)
                for (int k = 0; k < 3; ++k) {
                    const double c = colours[x / 8][k], m = matte[size_t(k)] * 255, a = alphas[x / 8] / 255.0;
                    img.row(y)[3 * x + k] = uint8_t(std::lround(blended ? m + a * (c - m) : c));
                }
        return img;
    };
    Image alpha(Mode::L, 24, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 24; ++x) alpha.row(y)[x] = alphas[x / 8];
    struct Case {
        const char* name;
        std::string dict;
        std::array<double, 3> matte;
        bool blended, masked;
    } cases[] = {
        {"opacity", "/ColorSpace /DeviceRGB /SMaskInData 1", {0, 0, 0}, false, true},
        {"pre-blended with black", "/ColorSpace /DeviceRGB /SMaskInData 2", {0, 0, 0}, true, true},
        {"pre-blended with a matte, colour in the codestream", "/SMaskInData 2 /Matte [0 0 1]", {0, 0, 1}, true, true},
        {"opacity ignored", "/ColorSpace /DeviceRGB /SMaskInData 0", {0, 0, 0}, false, false},
    };
    const std::string background = "0.5 0.5 0.5 rg";
    ScratchDir dir;
    // What each should look like: the true colours in CMYK, raw, through the opacity.
    writeimagepage(dir / "want.pdf", 24, 8, [&](QPDF& d) {
        Obj want = imagestream(d, "/Width 24 /Height 8 /ColorSpace /DeviceCMYK /BitsPerComponent 8",
                               raw(rgbtocmyk(blocks({0, 0, 0}, false), 0.01f, 0.0f)));
        want.getDict().replaceKey(
            "/SMask", imagestream(d, "/Width 24 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8", raw(alpha)));
        return want;
    }, background);
    writeimagepage(dir / "opaque.pdf", 24, 8, [&](QPDF& d) {
        return imagestream(d, "/Width 24 /Height 8 /ColorSpace /DeviceCMYK /BitsPerComponent 8",
                           raw(rgbtocmyk(blocks({0, 0, 0}, false), 0.01f, 0.0f)));
    }, background);
    for (Renderer r : {Renderer::Poppler, Renderer::Ghostscript}) {
        if (!haverenderer(r)) {
            std::printf("%s is not installed; not compared\n", renderername(r));
            continue;
        }
        const Image masked = render(dir / "want.pdf", r), opaque = render(dir / "opaque.pdf", r);
        ASSERT_FALSE(masked.empty());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(renderername(r)) + ": " + c.name);
            const std::string jp2 = encodej2k(blocks(c.matte, c.blended), true, &alpha);
            ASSERT_FALSE(jp2.empty());
            const std::string dict = "/Width 24 /Height 8 /BitsPerComponent 8 /Filter /JPXDecode " + c.dict;
            Pair p = renderpair(dir, 24, 8, dict, jp2, tocmyk, r, [&](Obj out) {
                EXPECT_EQ(out.getDict().getKey("/ColorSpace").getName(), "/DeviceCMYK");
                EXPECT_EQ(out.getDict().getKey("/SMask").isStream(), c.masked);
            }, background);
            EXPECT_LT(meandiff(p.after, c.masked ? masked : opaque), 3.0);
        }
    }
}

// A colour-key mask is kept through every conversion, and its image is never made lossy:
// exactly the pixels the key picked out let the page's background show, as before.
TEST(PdfImageRender, ColourKeyMaskedPixelsStayTransparent) {
    if (!haverenderer(Renderer::Poppler)) GTEST_SKIP() << "pdftoppm is not installed; skipping";
    // 16 x 8: the left 8 x 8 block is the key colour (exact even through JPEG at full
    // quality), the right one a blue.
    Image pic(Mode::RGB, 16, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            uint8_t* px = pic.row(y) + 3 * x;
            px[0] = x < 8 ? 255 : 30;
            px[1] = x < 8 ? 0 : 60;
            px[2] = x < 8 ? 0 : 200;
        }
    Image index(Mode::L, 16, 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) index.row(y)[x] = x < 8 ? 1 : 0;
    const std::string rgbdict = "/Width 16 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8 ";
    struct Case {
        const char* name;
        std::string dict, stored;
    } cases[] = {
        {"Flate RGB", rgbdict + "/Filter /FlateDecode /Mask [250 255 0 5 0 5]", deflate(raw(pic))},
        {"JPEG RGB", rgbdict + "/Filter /DCTDecode /Mask [240 255 0 15 0 15]",
         encodejpeg(pic, {.quality = 100, .subsample = false})},
        {"indexed", "/Width 16 /Height 8 /ColorSpace [/Indexed /DeviceRGB 1 <1E3CC8FF0000>] /BitsPerComponent 8 "
                    "/Mask [1 1]",
         raw(index)},
    };
    const std::pair<const char*, Convert> conversions[] = {{"to CMYK", tocmyk}, {"to grey", togrey}};
    ScratchDir dir;
    for (const auto& c : cases)
        for (const auto& [what, convert] : conversions) {
            SCOPED_TRACE(std::string(c.name) + " " + what);
            Pair p = renderpair(
                dir, 16, 8, c.dict, c.stored, convert, Renderer::Poppler,
                [](Obj out) {
                    EXPECT_TRUE(out.getDict().getKey("/Mask").isStream());
                    EXPECT_FALSE(lossy(out)) << "re-encoded lossily";
                },
                "0 1 0 rg");
            ASSERT_FALSE(p.before.empty());
            ASSERT_FALSE(p.after.empty());
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x) {
                    const uint8_t* a = p.before.row(y) + 3 * x;
                    const uint8_t* b = p.after.row(y) + 3 * x;
                    const bool green = a[0] == 0 && a[1] == 255 && a[2] == 0;
                    EXPECT_EQ(green, x < 8) << "source at " << x << "," << y;
                    EXPECT_EQ(b[0] == 0 && b[1] == 255 && b[2] == 0, green) << "result at " << x << "," << y;
                }
        }
}

// Sample data that stop short are filled the way Poppler shows them, with one warning
// naming the image.
TEST(PdfImageRender, ShortSamplesArePaddedAsPopplerShowsThem) {
    if (!haverenderer(Renderer::Poppler)) GTEST_SKIP() << "pdftoppm is not installed; skipping";
    struct Case {
        const char* name;
        std::string dict;
        std::string stored;
    } cases[] = {
        {"grey", "/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 8", std::string(24, '\x50')},
        {"RGB", "/Width 8 /Height 8 /ColorSpace /DeviceRGB /BitsPerComponent 8", std::string(100, '\x90')},
        {"1-bit", "/Width 8 /Height 8 /ColorSpace /DeviceGray /BitsPerComponent 1", std::string(3, '\x0F')},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPDF q;
        q.emptyPDF();
        PDFImage img(imagestream(q, c.dict, c.stored));
        ASSERT_EQ(img.warnings.size(), 1u);
        EXPECT_NE(img.warnings[0].find("image "), std::string::npos) << img.warnings[0];
        EXPECT_NE(img.warnings[0].find(fmt::format("stop after {} of", c.stored.size())), std::string::npos)
            << img.warnings[0];
        Pair p = renderpair(dir, 8, 8, c.dict, c.stored, [](PDFImage&) {}, Renderer::Poppler);
        ASSERT_FALSE(p.before.empty());
        EXPECT_EQ(meandiff(p.before, p.after), 0.0);
    }
}

// The CMYK JPEG a JPEG photograph becomes (inverted, with an Adobe marker and a Decode
// array) reads alike in Poppler, in Ghostscript and in our own decoder: each shows it as
// it shows the same CMYK samples stored raw.
TEST(PdfImageRender, CmykJpegReadsAlikeInEveryReader) {
    const Image pic = picture(48, 32);
    const std::string dict = "/Width 48 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode";
    const std::string jpeg = encodejpeg(pic, {.quality = 92});
    ScratchDir dir;
    QPDF q;
    q.emptyPDF();
    PDFImage img(imagestream(q, dict, jpeg));
    img.rgb_cmyk();
    const Image cmyk = *img.img;
    Obj out = img.asXobj();
    ASSERT_EQ(out.getDict().getKey("/Filter").getName(), "/DCTDecode");
    // Our decoder, as the next conversion of the file would read it.
    PDFImage back(out);
    ASSERT_EQ(back.img->mode, Mode::CMYK);
    EXPECT_LT(meandiff(*back.img, cmyk), 3.0);

    const std::string rawdict = "/Width 48 /Height 32 /ColorSpace /DeviceCMYK /BitsPerComponent 8";
    const std::string cmykjpeg = streambytes(out);
    for (Renderer r : {Renderer::Poppler, Renderer::Ghostscript}) {
        SCOPED_TRACE(renderername(r));
        if (!haverenderer(r)) {
            std::printf("%s is not installed; not compared\n", renderername(r));
            continue;
        }
        writeimagepage(dir / "raw.pdf", 48, 32, [&](QPDF& d) { return imagestream(d, rawdict, raw(cmyk)); });
        writeimagepage(dir / "jpeg.pdf", 48, 32, [&](QPDF& d) {
            return imagestream(d, rawdict + " /Filter /DCTDecode /Decode [1 0 1 0 1 0 1 0]", cmykjpeg);
        });
        Image a = render(dir / "raw.pdf", r), b = render(dir / "jpeg.pdf", r);
        ASSERT_FALSE(a.empty());
        EXPECT_LT(meandiff(a, b), 3.0);
    }
}
