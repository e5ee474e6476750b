#include "pdf/pdfimage.h"

#include <cmath>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <fmt/format.h>

#include "errors.h"
#include "pdf/imagecolour.h"
#include "pdf/imagefixtures.h"
#include "support/testsupport.h"

using namespace folvane;
using namespace folvane::pdf;
using Obj = QPDFObjectHandle;

namespace {

using imagefixtures::deflate;

// Takes ints so that values above 127 and zero bytes can be listed plainly, without the early end
// a C literal would have.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s.push_back(char(x));
    return s;
}

// Gives the bytes as stored unless decoded is set, so by default a filter on the stream shows up
// in the comparison.
std::string streambytes(Obj stream, bool decoded = false) {
    auto b = decoded ? stream.getStreamData() : stream.getRawStreamData();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// Takes over the profile and closes it, so the caller must not use the handle afterwards. The
// first save call only measures the size.
std::string iccbytes(cmsHPROFILE p) {
    cmsUInt32Number n = 0;
    cmsSaveProfileToMem(p, nullptr, &n);
    std::string out(n, '\0');
    cmsSaveProfileToMem(p, out.data(), &n);
    cmsCloseProfile(p);
    return out;
}

// A one-object document to hang image streams on.
class PdfImageTest : public ::testing::Test {
protected:
    // The fixture is rebuilt for each test, so objects never leak from one to the next. The
    // document must be initialised before streams are attached to it.
    void SetUp() override { pdf.emptyPDF(); }

    // An image stream with the given dictionary (PDF syntax) and samples, Flate-compressed
    // unless the dictionary names another filter or flate is off.
    Obj image(const std::string& dict, const std::string& data, bool flate = true) {
        Obj s = Obj::newStream(&pdf);
        s.replaceDict(Obj::parse(&pdf, "<< /Type /XObject /Subtype /Image " + dict + " >>"));
        // Read back from the parsed dictionary, because replacing the stream data below sets the
        // filter anew and would otherwise drop the one named in the text.
        Obj filter = s.getDict().getKey("/Filter");
        if (flate && filter.isNull())
            s.replaceStreamData(deflate(data), Obj::newName("/FlateDecode"), Obj::newNull());
        else
            s.replaceStreamData(data, filter.isNull() ? Obj::newNull() : filter, Obj::newNull());
        return s;
    }
    Obj rgbimage(int w, int h, const std::string& data, const std::string& extra = "") {
        return image(fmt::format("/Width {} /Height {} /ColorSpace /DeviceRGB /BitsPerComponent 8 {}", w, h, extra),
                     data);
    }
    Obj cmykimage(int w, int h, const std::string& data) {
        return image(fmt::format("/Width {} /Height {} /ColorSpace /DeviceCMYK /BitsPerComponent 8", w, h), data);
    }

    // Streams made by the helpers belong to this document, so it has to outlive their handles. As
    // a member it lasts for the whole test body.
    QPDF pdf;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Decoding and encoding

TEST_F(PdfImageTest, FlateRgbComesBackLosslessOfTheSameSize) {
    const std::string samples = bytes({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
    Obj src = rgbimage(2, 2, samples);
    PDFImage img(src);
    EXPECT_EQ(img.cs, "/DeviceRGB");
    EXPECT_EQ(img.filt, "/FlateDecode");
    ASSERT_TRUE(img.haspixels());
    EXPECT_EQ(img.img->mode, Mode::RGB);
    EXPECT_EQ(img.img->data[4], 255);
    // The source stays as stored: the document holds no decoded copy of it.
    EXPECT_EQ(nametext(src.getDict().getKey("/Filter")), "/FlateDecode");
    EXPECT_NE(streambytes(src), samples);

    // What came in lossless goes out as raw samples, which the writer compresses.
    Obj out = img.asXobj();
    Obj d = out.getDict();
    EXPECT_FALSE(d.hasKey("/Filter"));
    EXPECT_TRUE(d.getKey("/Binary").getBoolValue());
    EXPECT_EQ(streambytes(out), samples);
    EXPECT_EQ(d.getKey("/Width").getIntValue(), 2);
    EXPECT_EQ(d.getKey("/Height").getIntValue(), 2);
    EXPECT_EQ(d.getKey("/BitsPerComponent").getIntValue(), 8);
    EXPECT_EQ(d.getKey("/ColorSpace").getName(), "/DeviceRGB");
    EXPECT_EQ(d.getKey("/Subtype").getName(), "/Image");
    PDFImage back(out);
    EXPECT_EQ(back.img->mode, Mode::RGB);
}

// A JPEG source goes out as JPEG at the source's quality and chroma resolution, CMYK
// included (inverted, with a Decode array that gives readers the true ink).
TEST_F(PdfImageTest, JpegComesBackAsJpegOfTheSourceQuality) {
    Image rgb(Mode::RGB, 64, 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            for (int k = 0; k < 3; ++k) rgb.row(y)[3 * x + k] = uint8_t(40 + x * 2 + y * (k + 1) + k * 30);
    for (int quality : {50, 85}) {
        SCOPED_TRACE(quality);
        Obj src = image("/Width 64 /Height 32 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                        encodejpeg(rgb, {.quality = quality}));
        PDFImage img(src);
        Obj same = img.asXobj();
        EXPECT_EQ(same.getDict().getKey("/Filter").getName(), "/DCTDecode");
        ImageHeader hd = readimageheader(streambytes(same));
        EXPECT_NEAR(hd.quality, quality, 1);
        EXPECT_TRUE(hd.subsampled);

        img.rgb_cmyk();
        Obj cmyk = img.asXobj();
        EXPECT_EQ(cmyk.getDict().getKey("/Filter").getName(), "/DCTDecode");
        EXPECT_EQ(cmyk.getDict().getKey("/Decode").unparse(), "[ 1 0 1 0 1 0 1 0 ]");
        hd = readimageheader(streambytes(cmyk));
        EXPECT_EQ(hd.mode, Mode::CMYK);
        EXPECT_NEAR(hd.quality, quality, 1);
        PDFImage back(cmyk);
        ASSERT_EQ(back.img->mode, Mode::CMYK);
        double sum = 0;
        for (size_t i = 0; i < back.img->data.size(); ++i) sum += std::abs(back.img->data[i] - img.img->data[i]);
        EXPECT_LT(sum / double(back.img->data.size()), 3.0);
    }
}

// JPEG data made on a second thread, while the next image is decoded, are the data made in
// place: a document of several converted JPEG images is written byte for byte the same,
// though each image is gone before the writer asks for its data.
TEST(PdfImageBackground, JpegDataAreTheSameAsMadeInPlace) {
    auto document = [](bool background) {
        encodeinbackground(background);
        QPDF pdf;
        pdf.emptyPDF();
        Obj list = Obj::newArray();
        for (int i = 0; i < 4; ++i) {
            Image pic(Mode::RGB, 512 + 8 * i, 512);
            for (int y = 0; y < pic.height; ++y)
                for (int x = 0; x < pic.width; ++x)
                    for (int k = 0; k < 3; ++k)
                        pic.row(y)[3 * x + k] = uint8_t(x / 2 * (k + 1) + y / 2 * (i + 1) + 40 * k);
            Obj src = Obj::newStream(&pdf);
            src.replaceDict(Obj::parse(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height 512 "
                                                   "/ColorSpace /DeviceRGB /BitsPerComponent 8 >>",
                                                   pic.width)));
            src.replaceStreamData(encodejpeg(pic, {.quality = 60 + 10 * i}), Obj::newName("/DCTDecode"),
                                  Obj::newNull());
            auto img = std::make_unique<PDFImage>(src, ImageReadOptions{.grey = i % 2 == 1});
            if (i % 2 == 0) img->rgb_cmyk();
            list.appendItem(img->asXobj());
        }
        pdf.getTrailer().replaceKey("/Images", list);
        QPDFWriter w(pdf);
        w.setOutputMemory();
        w.setDeterministicID(true);
        w.write();
        auto b = w.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
    };
    const std::string inplace = document(false);
    const std::string background = document(true);
    EXPECT_NE(inplace.find("/DCTDecode"), std::string::npos);
    EXPECT_EQ(background, inplace);
}

TEST_F(PdfImageTest, CmykComesBackAsRawBinarySamples) {
    std::string samples;
    // Varied, partly steep values make an altered or reordered byte show up in the exact
    // comparison below.
    for (int i = 0; i < 6; ++i) samples += bytes({i * 40, 255 - i * 40, 7, i});
    PDFImage img(cmykimage(3, 2, samples));
    Obj out = img.asXobj();
    EXPECT_FALSE(out.getDict().hasKey("/Filter"));
    EXPECT_TRUE(out.getDict().getKey("/Binary").getBoolValue());
    EXPECT_EQ(streambytes(out), samples);  // 4 × width × height bytes, unchanged
}

TEST_F(PdfImageTest, OnlyImageEntriesAndTransparencyAreCarriedOver) {
    Obj mask = image("/Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", bytes({0, 255}));
    Obj src = rgbimage(2, 1, bytes({10, 20, 30, 40, 50, 60}),
                       "/Intent /Perceptual /Decode [0 1 0 1 0 1] /Interpolate true /Metadata 1 0 R");
    src.getDict().replaceKey("/SMask", mask);
    Obj out = PDFImage(src).asXobj();
    std::set<std::string> keys;
    for (auto& k : out.getDict().getKeys()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"/Binary", "/BitsPerComponent", "/ColorSpace", "/Height", "/Interpolate",
                                           "/Length", "/SMask", "/Subtype", "/Type", "/Width"}));
    EXPECT_EQ(out.getDict().getKey("/SMask").getObjGen(), mask.getObjGen());
}

// The fax message goes to standard error once in a process, however many fax images it
// meets; standard output stays clean. Run in a fresh process (the death-test child re-runs
// only this test), where the message has not been said yet.
TEST_F(PdfImageTest, CcittFaxSaysSoOnceOnStandardErrorAndHasNoPixels) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto once = testing::MatchesRegex("^No CCITTFaxDecode support yet\n$");
    EXPECT_EXIT(
        {
            testing::internal::CaptureStdout();
            for (int i = 0; i < 2; ++i) {
                Obj src = image("/Width 8 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 1 "
                                "/Filter [/ASCIIHexDecode /CCITTFaxDecode]",
                                "0001>", false);
                PDFImage img(src);
                if (img.haspixels()) std::exit(3);
            }
            std::exit(testing::internal::GetCapturedStdout().empty() ? 0 : 4);
        },
        testing::ExitedWithCode(0), once);
    Obj src = image("/Width 8 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode",
                    "\x00\x01", false);
    PDFImage img(src);
    EXPECT_FALSE(img.haspixels());
    EXPECT_THROW(img.asXobj(), ValueError);
    // The colour operations leave an image without pixels alone.
    EXPECT_FALSE(img.rgb_black());
    EXPECT_FALSE(img.analyse(0.0, 0.1));
}

TEST_F(PdfImageTest, ImagesWithoutDecodablePixelsAreLeftAlone) {
    struct Case {
        const char* name;
        std::string dict;
    } cases[] = {
        {"separation", "/ColorSpace [/Separation /Gold /DeviceCMYK 1 0 R] /BitsPerComponent 8"},
        {"devicen", "/ColorSpace [/DeviceN [/A /B] /DeviceCMYK 1 0 R] /BitsPerComponent 8"},
        {"stencil mask", "/ImageMask true"},
        {"12-bit samples", "/ColorSpace /DeviceGray /BitsPerComponent 12"},
        {"JBIG2", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /JBIG2Decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen bytes are ample: the largest unfiltered case, two 8-bit components on 2 × 2
        // pixels, needs 8. A missing picture is therefore due to the format and not to short data.
        PDFImage img(image("/Width 2 /Height 2 " + c.dict, std::string(16, '\x55'), false));
        EXPECT_FALSE(img.haspixels());
    }
}

TEST_F(PdfImageTest, BadInputNamesTheImageAndTheProblem) {
    std::string jpeg = encodejpeg(Image(Mode::RGB, 16, 16, 90));
    // A 1 KB CMYK JPEG whose frame header claims 32000 x 32000 (4 GB of samples) or
    // 20000 x 20000 (1.6 GB).
    auto claiming = [](int size) {
        std::string j = encodejpeg(Image(Mode::CMYK, 32, 32, 9));
        const size_t sof = j.find("\xFF\xC0");
        j[sof + 5] = j[sof + 7] = char(size >> 8);
        j[sof + 6] = j[sof + 8] = char(size & 0xFF);
        return j;
    };
    const std::string j2k = imagefixtures::encodej2k(Image(Mode::RGB, 20, 13, 40), false);
    struct Case {
        const char* name;
        std::string dict;
        std::string data;
        bool flate;
        bool typeerror;
        const char* message;
    } cases[] = {
        {"no width", "/Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8", std::string(12, 'x'), true, true,
         "/Width"},
        {"text height", "/Width 2 /Height (two) /ColorSpace /DeviceRGB /BitsPerComponent 8", "", true, true,
         "/Height"},
        {"no depth", "/Width 2 /Height 2 /ColorSpace /DeviceRGB", std::string(12, 'x'), true, true,
         "/BitsPerComponent"},
        {"absurd size", "/Width 100000 /Height 100000 /ColorSpace /DeviceRGB /BitsPerComponent 8", "x", true, false,
         "too large"},
        {"short data claiming 1.2 GB", "/Width 20000 /Height 20000 /ColorSpace /DeviceRGB /BitsPerComponent 8", "x",
         true, false, "20000 x 20000 pixels would take more than 512 MB"},
        {"negative size", "/Width -3 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8", "x", true, false,
         "not positive"},
        {"JPEG bomb", "/Width 32 /Height 32 /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter /DCTDecode",
         claiming(32000), false, false, "its JPEG data is 32000 x 32000 pixels, its dictionary says 32 x 32"},
        {"JPEG past the limit", "/Width 20000 /Height 20000 /ColorSpace /DeviceCMYK /BitsPerComponent 8 /Filter "
         "/DCTDecode", claiming(20000), false, false, "decodes to more than 512 MB"},
        {"JPX of another size", "/Width 20 /Height 14 /ColorSpace /DeviceRGB /Filter /JPXDecode", j2k, false, false,
         "its JPEG 2000 data is 20 x 13 pixels, its dictionary says 20 x 14"},
        {"damaged jpeg", "/Width 16 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
         jpeg.substr(0, 200), false, false, "cannot read JPEG data: "},
        {"damaged flate", "/Width 2 /Height 2 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode",
         "this is not zlib data at all", false, false, "/FlateDecode"},
        {"bad ICC profile", "/Width 1 /Height 1 /ColorSpace [/ICCBased 1 0 R] /BitsPerComponent 8", "xyz", true,
         false, "ICC"},
    };
    Obj badprofile = Obj::newStream(&pdf, "not a profile");
    badprofile.getDict().replaceKey("/N", Obj::newInteger(3));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Obj src = image(c.dict, c.data, c.flate);
        if (std::string(c.name) == "bad ICC profile")
            src.getDict().replaceKey("/ColorSpace", Obj::newArray({Obj::newName("/ICCBased"), badprofile}));
        const std::string label = fmt::format("image {} 0", src.getObjectID());
        if (std::string(c.name).find("JP") == 0) {
            // Callers that keep the image can tell the same without decoding it.
            auto problem = imageheaderproblem(src);
            ASSERT_TRUE(problem);
            EXPECT_NE(problem->find(c.message), std::string::npos) << *problem;
            EXPECT_EQ(problem->rfind(label, 0), 0u) << *problem;
        }
        try {
            PDFImage img(src);
            ADD_FAILURE() << "no error";
        } catch (const TypeError& e) {
            EXPECT_TRUE(c.typeerror) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(label), std::string::npos) << e.what();
        } catch (const ValueError& e) {
            EXPECT_FALSE(c.typeerror) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(label), std::string::npos) << e.what();
        }
    }
}

TEST_F(PdfImageTest, SampleDepthsAndDecodeArrays) {
    // Low depths are stretched to 0–255: 4-bit level 8 becomes 8 × 17 = 136, and 2-bit level 1
    // becomes 85. Sixteen-bit samples keep their high byte, so 0x1234 gives 0x12. Each row starts
    // on a new byte, which is why 0x1B yields just its first two 2-bit pixels, 0 and 1.
    struct Case {
        const char* name;
        std::string dict;
        std::string data;
        Mode mode;
        Samples want;
    } cases[] = {
        {"1-bit grey", "/ColorSpace /DeviceGray /BitsPerComponent 1", bytes({0xA0, 0x40}), Mode::One,
         {255, 0, 0, 255}},
        {"1-bit inverted", "/ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0]", bytes({0xA0, 0x40}),
         Mode::One, {0, 255, 255, 0}},
        {"4-bit grey", "/ColorSpace /DeviceGray /BitsPerComponent 4", bytes({0x0F, 0x80}), Mode::L,
         {0, 255, 136, 0}},
        {"2-bit grey", "/ColorSpace /DeviceGray /BitsPerComponent 2", bytes({0x1B, 0xC0}), Mode::L,
         {0, 85, 255, 0}},
        {"16-bit grey", "/ColorSpace /DeviceGray /BitsPerComponent 16", bytes({0x12, 0x34, 0xFF, 0x00, 0, 0, 1, 2}),
         Mode::L, {0x12, 0xFF, 0, 1}},
        {"8-bit inverted", "/ColorSpace /DeviceGray /BitsPerComponent 8 /Decode [1 0]", bytes({0, 10, 200, 255}),
         Mode::L, {255, 245, 55, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PDFImage img(image("/Width 2 /Height 2 " + c.dict, c.data));
        ASSERT_TRUE(img.haspixels());
        EXPECT_EQ(img.img->mode, c.mode);
        EXPECT_EQ(img.img->data, c.want);
        // The Decode array is applied, so the new image must not carry it.
        EXPECT_FALSE(img.asXobj().getDict().hasKey("/Decode"));
    }
}

TEST_F(PdfImageTest, IndexedImagesAreLookedUpInTheirPalette) {
    const std::string palette = bytes({255, 0, 0, 0, 255, 0, 0, 0, 255});
    Obj lookupstream = Obj::newStream(&pdf, palette);
    // The 4-bit case packs the same four indices, two to a byte: 0x20 is 2 and 0, 0x17 is 1 and 7.
    struct Case {
        const char* name;
        Obj lookup;
        int bits;
        std::string data;
    } cases[] = {
        {"string lookup", Obj::newString(palette), 8, bytes({2, 0, 1, 7})},
        {"stream lookup", lookupstream, 8, bytes({2, 0, 1, 7})},
        {"4-bit indices", Obj::newString(palette), 4, bytes({0x20, 0x17})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Obj src = image(fmt::format("/Width 2 /Height 2 /BitsPerComponent {}", c.bits), c.data);
        // The array holds the base space, the highest valid index and the lookup table. With 2 as
        // the limit there are three entries of three bytes.
        src.getDict().replaceKey("/ColorSpace", Obj::newArray({Obj::newName("/Indexed"), Obj::newName("/DeviceRGB"),
                                                               Obj::newInteger(2), c.lookup}));
        PDFImage img(src);
        ASSERT_TRUE(img.haspixels());
        EXPECT_EQ(img.img->mode, Mode::RGB);
        // After the lookup the samples are plain RGB, so both records of the colour space must
        // name the base. If they stayed Indexed, the new stream would have its samples read as
        // indices.
        EXPECT_EQ(img.cs, "/DeviceRGB");
        EXPECT_EQ(img.colorspace.getName(), "/DeviceRGB");
        // Blue, red, green; index 7 is past hival and reads as the last entry.
        EXPECT_EQ(img.img->data, (Samples{0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
        EXPECT_EQ(img.asXobj().getDict().getKey("/ColorSpace").getName(), "/DeviceRGB");
    }
}

TEST_F(PdfImageTest, IccBasedLabAndCalibratedSpaces) {
    Obj rgbprofile = Obj::newStream(&pdf, iccbytes(cmsCreate_sRGBProfile()));
    rgbprofile.getDict().replaceKey("/N", Obj::newInteger(3));
    cmsToneCurve* gamma = cmsBuildGamma(nullptr, 2.2);
    Obj greyprofile = Obj::newStream(&pdf, iccbytes(cmsCreateGrayProfile(cmsD50_xyY(), gamma)));
    // The curve can go now, because the profile was already turned into bytes on the line above.
    cmsFreeToneCurve(gamma);
    greyprofile.getDict().replaceKey("/N", Obj::newInteger(1));

    Obj rgbsrc = image("/Width 1 /Height 1 /BitsPerComponent 8", bytes({1, 2, 3}));
    rgbsrc.getDict().replaceKey("/ColorSpace", Obj::newArray({Obj::newName("/ICCBased"), rgbprofile}));
    PDFImage rgb(rgbsrc);
    EXPECT_TRUE(rgb.icc.valid());
    // An ICC-based image keeps its own space and its samples unconverted, in contrast to the
    // calibrated spaces further down, which are turned into device samples.
    EXPECT_EQ(rgb.cs, "/ICCBased");
    EXPECT_EQ(rgb.img->mode, Mode::RGB);
    EXPECT_EQ(rgb.img->data, (Samples{1, 2, 3}));
    // The new image keeps the ICC-based space (the same profile stream).
    EXPECT_EQ(rgb.asXobj().getDict().getKey("/ColorSpace").getArrayItem(1).getObjGen(), rgbprofile.getObjGen());

    Obj g = image("/Width 1 /Height 1 /BitsPerComponent 8", bytes({77}));
    g.getDict().replaceKey("/ColorSpace", Obj::newArray({Obj::newName("/ICCBased"), greyprofile}));
    // The component count of the profile decides the mode, so one component gives grey.
    EXPECT_EQ(PDFImage(g).img->mode, Mode::L);

    // Lab samples stay Lab and are written back raw, with their colour space.
    PDFImage lab(image("/Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace [/Lab << /WhitePoint [0.9505 1 1.089] >>]",
                       bytes({50, 128, 128})));
    EXPECT_EQ(lab.img->mode, Mode::LAB);
    Obj labout = lab.asXobj();
    EXPECT_EQ(streambytes(labout), bytes({50, 128, 128}));
    EXPECT_EQ(labout.getDict().getKey("/ColorSpace").getArrayItem(0).getName(), "/Lab");

    // Calibrated spaces become device samples: white and black stay put, and a D65
    // CalGray of gamma 2.2 is close to sRGB already.
    PDFImage cal(image("/Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace [/CalRGB << /WhitePoint [0.9505 1 1.089]"
                       " /Gamma [2.2 2.2 2.2] /Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505]"
                       " >>]",
                       bytes({255, 255, 255, 0, 0, 0})));
    // The recorded space changes along with the samples. Keeping the calibrated one would apply
    // the gamma a second time on display.
    EXPECT_EQ(cal.cs, "/DeviceRGB");
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(cal.img->data[size_t(i)], 255, 1);
        EXPECT_EQ(cal.img->data[size_t(3 + i)], 0);
    }
    PDFImage calgrey(image("/Width 3 /Height 1 /BitsPerComponent 8 /ColorSpace [/CalGray << /WhitePoint [0.9505 1 "
                           "1.089] /Gamma 2.2 >>]",
                           bytes({0, 128, 255})));
    EXPECT_EQ(calgrey.cs, "/DeviceGray");
    EXPECT_EQ(calgrey.img->data[0], 0);
    // Mid grey moves slightly, since a pure 2.2 gamma and the sRGB curve are close but not equal.
    // The end points cannot move.
    EXPECT_NEAR(calgrey.img->data[1], 128, 4);
    EXPECT_EQ(calgrey.img->data[2], 255);
}

// Every kind of image in a real typeset book survives decode and re-encode: the same mode
// and size, transparency kept, lossless images exact and JPEG ones within JPEG's losses.
TEST(PdfImageBook, EveryImageKindRoundTrips) {
    REQUIRE_SHARED(path, "fixtures/pdf/book-16.pdf");
    QPDF pdf;
    pdf.processFile(path.string().c_str());
    std::set<std::string> kinds;
    int count = 0;
    for (auto& obj : pdf.getAllObjects()) {
        if (!obj.isStream() || !obj.getDict().getKey("/Subtype").isName() ||
            obj.getDict().getKey("/Subtype").getName() != "/Image")
            continue;
        Obj dict = obj.getDict();
        std::string kind = dict.getKey("/ColorSpace").isArray() ? dict.getKey("/ColorSpace").getArrayItem(0).getName()
                                                                 : dict.getKey("/ColorSpace").getName();
        kind += fmt::format(" {} {}", dict.getKey("/BitsPerComponent").getIntValue(), dict.getKey("/Filter").getName());
        if (dict.hasKey("/SMask")) kind += " SMask";
        SCOPED_TRACE(kind);
        kinds.insert(kind);
        ++count;
        const bool hadsmask = dict.hasKey("/SMask");
        const std::string raw = streambytes(obj);

        PDFImage first(obj);
        ASSERT_TRUE(first.haspixels());
        Obj out = first.asXobj();
        EXPECT_EQ(out.getDict().hasKey("/SMask"), hadsmask);
        PDFImage second(out);
        ASSERT_TRUE(second.haspixels());
        const Image& a = *first.img;
        const Image& b = *second.img;
        EXPECT_EQ(b.width, a.width);
        EXPECT_EQ(b.height, a.height);
        EXPECT_EQ(b.mode, a.mode);
        ASSERT_EQ(b.data.size(), a.data.size());
        double sum = 0;
        for (size_t i = 0; i < a.data.size(); ++i) sum += std::abs(int(a.data[i]) - int(b.data[i]));
        const double mean = sum / double(a.data.size());
        // What came in lossless comes back exactly; JPEG with no more than JPEG's losses.
        const bool lossless = dict.getKey("/Filter").getName() != "/DCTDecode";
        if (lossless)
            EXPECT_EQ(mean, 0.0);
        else
            EXPECT_LT(mean, 3.0);
        if (a.mode == Mode::CMYK) {
            // Stored inverted with a Decode array: true ink comes out, as Adobe's reading gives.
            EXPECT_EQ(a.data, decodejpeg(raw).data);
        }
    }
    EXPECT_GE(count, 8);
    for (const char* want : {"/DeviceCMYK 8 /DCTDecode", "/DeviceRGB 8 /DCTDecode", "/DeviceRGB 8 /FlateDecode SMask",
                             "/DeviceGray 1 /FlateDecode", "/DeviceGray 8 /FlateDecode", "/Indexed 8 /FlateDecode",
                             "/ICCBased 8 /DCTDecode", "/DeviceRGB 8 /FlateDecode"})
        EXPECT_TRUE(kinds.count(want)) << want;
}

// ---------------------------------------------------------------------------------------
// Colour arithmetic

namespace {

// Lays the values out as a single row. Their count must be a multiple of the channel count, or the
// copy would run past the array.
FloatArray array1(std::initializer_list<float> px, int channels) {
    FloatArray a(int(px.size()) / channels, 1, channels);
    std::copy(px.begin(), px.end(), a.data.begin());
    return a;
}

}  // namespace

TEST(ColourArrays, HsvOfChosenPixels) {
    // The saturations fit spread / (maximum + 0.0001), which avoids dividing by zero for black:
    // 0.4 / 0.4001 is 0.99975. For dark orange the hue is (0.2 − 0) / 0.4 / 6 = 1/12. Magenta
    // gives −1/6, and adding 1 brings it to 5/6.
    struct Case {
        const char* name;
        float r, g, b, h, s, v;
    } cases[] = {
        {"red", 1, 0, 0, 0, 0.9999f, 1},
        {"green", 0, 1, 0, 1.0f / 3, 0.9999f, 1},
        {"blue", 0, 0, 1, 2.0f / 3, 0.9999f, 1},
        {"grey", 0.5f, 0.5f, 0.5f, 0, 0, 0.5f},
        {"black", 0, 0, 0, 0, 0, 0},
        {"yellow: red and green tie, green wins", 1, 1, 0, 1.0f / 6, 0.9999f, 1},
        {"magenta wraps below zero", 1, 0, 1, 5.0f / 6, 0.9999f, 1},
        {"dark orange", 0.4f, 0.2f, 0.0f, 1.0f / 12, 0.99975f, 0.4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloatArray hsv = rgb_vecto_hsv(array1({c.r, c.g, c.b}, 3));
        EXPECT_NEAR(hsv.data[0], c.h, 1e-3);
        EXPECT_NEAR(hsv.data[1], c.s, 1e-3);
        EXPECT_NEAR(hsv.data[2], c.v, 1e-6);
    }
    // A grey (one-channel) array reads as its channel three times.
    FloatArray g = rgb_vecto_hsv(array1({0.25f}, 1));
    // Exact equality works because grey has no hue or saturation, and 0.25 has an exact binary
    // form.
    EXPECT_EQ(g.data, (std::vector<float>{0, 0, 0.25f}));
}

TEST(ColourArrays, CmykOfChosenPixels) {
    // K is 1 minus the largest channel, and the other inks fit (maximum − channel) / (maximum +
    // 0.001), so 0.1 / 0.201 is 0.4975. Under a limit of 2.0, K = 0.8 leaves 1.2 for inks that
    // total 1.4925, and scaling both alike gives 0.4 and 0.8. Below the black level the colour
    // inks are dropped and K alone remains.
    struct Case {
        const char* name;
        float r, g, b, black, maxsat;
        std::array<float, 4> want;
    } cases[] = {
        {"near black under the black level", 0.005f, 0.005f, 0.005f, 0.01f, 0, {0, 0, 0, 0.995f}},
        {"red", 1, 0, 0, 0.01f, 0, {0, 0.999f, 0.999f, 0}},
        {"black", 0, 0, 0, 0, 0, {0, 0, 0, 1}},
        {"white", 1, 1, 1, 0.01f, 0, {0, 0, 0, 0}},
        {"dark orange unlimited", 0.2f, 0.1f, 0, 0, 0, {0, 0.4975f, 0.995f, 0.8f}},
        // Total ink limited to 2.0: c + m + y = 2.0 − k.
        {"dark orange limited", 0.2f, 0.1f, 0, 0, 2.0f, {0, 0.4f, 0.8f, 0.8f}},
        {"limit of 1.0 or less is no limit", 0.2f, 0.1f, 0, 0, 1.0f, {0, 0.4975f, 0.995f, 0.8f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloatArray k = rgb_vecto_cmyk(array1({c.r, c.g, c.b}, 3), c.black, c.maxsat);
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(k.data[size_t(i)], c.want[size_t(i)], 1e-3) << i;
    }
    // The first pixel gives (1 − 0.5) × (1 − 0.5) = 0.25 for red, and no ink at all gives white.
    // These fractions are exact in binary, so no tolerance is needed.
    FloatArray rgb = cmyk_vecto_rgb(array1({0.5f, 0, 1, 0.5f, 0, 0, 0, 0}, 4));
    EXPECT_EQ(rgb.data, (std::vector<float>{0.25f, 0.5f, 0, 1, 1, 1}));
}

TEST(ColourArrays, FusedImageLoopsAgreeWithTheArrayFormulas) {
    // Every 8-bit RGB value on a coarse grid, through both paths.
    Image rgb(Mode::RGB, 18 * 18 * 18, 1);
    // A running write position. The steps 0, 15 … 255 are 18 values per channel, so the loops fill
    // exactly the 18 × 18 × 18 pixels allocated above.
    size_t i = 0;
    for (int r = 0; r < 256; r += 15)
        for (int g = 0; g < 256; g += 15)
            for (int b = 0; b < 256; b += 15) {
                rgb.data[i++] = uint8_t(r);
                rgb.data[i++] = uint8_t(g);
                rgb.data[i++] = uint8_t(b);
            }
    // Zero leaves the ink unlimited and 2.4 brings in the scaling, so both branches are compared.
    for (float maxsat : {0.0f, 2.4f}) {
        SCOPED_TRACE(maxsat);
        // The samples must be identical, not merely close, so a change to the order of the float
        // operations in one path has to be made in the other as well.
        EXPECT_EQ(rgbtocmyk(rgb, 0.01f, maxsat).data, fromarray(rgb_vecto_cmyk(toarray(rgb), 0.01f, maxsat), Mode::CMYK).data);
    }
}

// ---------------------------------------------------------------------------------------
// Colour operations on images

TEST_F(PdfImageTest, RgbBlackTurnsNeutralImagesGrey) {
    // Channels within 2 levels (0.0078) are neutral; 5 levels (0.02) are colour.
    PDFImage grey(rgbimage(2, 1, bytes({100, 102, 98, 7, 7, 7})));
    // The return value reports whether the image was changed. The name, the colour space object
    // and the pixel mode must then all agree, since asXobj describes the new stream from them.
    EXPECT_TRUE(grey.rgb_black());
    EXPECT_EQ(grey.cs, "/DeviceGray");
    EXPECT_EQ(grey.colorspace.getName(), "/DeviceGray");
    EXPECT_EQ(grey.img->mode, Mode::L);
    EXPECT_EQ(grey.img->data, (Samples{98, 7}));  // the blue channel, levels kept
    EXPECT_EQ(grey.asXobj().getDict().getKey("/ColorSpace").getName(), "/DeviceGray");

    PDFImage colour(rgbimage(2, 1, bytes({100, 105, 100, 7, 7, 7})));
    // A single coloured pixel keeps the whole image RGB, although the second one is neutral.
    EXPECT_FALSE(colour.rgb_black());
    EXPECT_EQ(colour.cs, "/DeviceRGB");
    EXPECT_EQ(colour.img->mode, Mode::RGB);
}

TEST_F(PdfImageTest, RgbCmykConvertsWithTheBlackLevel) {
    // The first pixel, at 1 / 255 = 0.004, lies under the black level and becomes K 254 alone. For
    // the third the maximum is 0.2, so magenta is 26 / 255 / 0.201 × 255, about 129.4, truncated
    // to 129.
    PDFImage img(rgbimage(3, 1, bytes({1, 1, 1, 255, 0, 0, 51, 25, 0})));
    img.rgb_cmyk();
    EXPECT_EQ(img.cs, "/DeviceCMYK");
    EXPECT_EQ(img.img->mode, Mode::CMYK);
    // Near black is pure K; red is 0 254 254 0 (1/1.001 truncated); dark orange keeps its inks.
    EXPECT_EQ(img.img->data, (Samples{0, 0, 0, 254, 0, 254, 254, 0, 0, 129, 253, 204}));
    Obj out = img.asXobj();
    EXPECT_TRUE(out.getDict().getKey("/Binary").getBoolValue());
    EXPECT_EQ(out.getDict().getKey("/ColorSpace").getName(), "/DeviceCMYK");

    PDFImage limited(rgbimage(1, 1, bytes({51, 25, 0})));
    limited.rgb_cmyk(2.0);
    const auto& d = limited.img->data;
    // Truncation can only lower a sample, so the total must not pass the limit. Each of the four
    // samples loses less than one level, which gives the lower bound on the next line.
    EXPECT_LE((d[0] + d[1] + d[2] + d[3]) / 255.0, 2.0 + 1e-9);
    EXPECT_GE((d[0] + d[1] + d[2] + d[3]) / 255.0, 2.0 - 4.0 / 255);
}

TEST_F(PdfImageTest, CmykBlackAndInkLimit) {
    // Neutral pixels turn into 255 minus the shared ink level, so 100 gives 155. Differences of
    // one level and a K of 1 are tolerated, but a K of 10 is not, even with equal C, M and Y.
    struct Case {
        const char* name;
        std::string px;
        bool neutral;
        Samples grey;
    } cases[] = {
        {"equal c m y", bytes({100, 100, 100, 0, 101, 99, 100, 1}), true, {155, 155}},
        {"white", bytes({0, 0, 0, 0, 0, 0, 0, 0}), true, {255, 255}},
        {"black ink present", bytes({100, 100, 100, 10, 0, 0, 0, 0}), false, {}},
        {"colour", bytes({100, 0, 100, 0, 0, 0, 0, 0}), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PDFImage img(cmykimage(2, 1, c.px));
        EXPECT_EQ(img.cmyk_black(), c.neutral);
        EXPECT_EQ(img.cs, c.neutral ? "/DeviceGray" : "/DeviceCMYK");
        // An image that is not neutral must keep its samples byte for byte.
        if (c.neutral) EXPECT_EQ(img.img->data, c.grey);
        else EXPECT_EQ(tobytes(*img.img), c.px);
    }

    // Limit 2.0: full CMY (3.0) scales to 2/3 each; a pixel under the limit and an inkless
    // one keep their samples exactly.
    PDFImage ink(cmykimage(3, 1, bytes({255, 255, 255, 0, 50, 60, 70, 80, 0, 0, 0, 255})));
    ink.cmyk_maxsat(2.0);
    // Three full inks total 3.0, and 255 × 2 / 3 is 170. The second pixel totals 260 / 255, about
    // 1.02, so the limit does not touch it.
    EXPECT_EQ(ink.img->data, (Samples{170, 170, 170, 0, 50, 60, 70, 80, 0, 0, 0, 255}));
    EXPECT_EQ(ink.cs, "/DeviceCMYK");
}

TEST_F(PdfImageTest, AnalyseFindsTheHueAndReportsWholeImageMaxima) {
    // A half-saturated red and a bright, fully saturated blue.
    Obj src = rgbimage(2, 1, bytes({200, 100, 100, 0, 0, 255}));
    PDFImage img(src);
    auto red = img.analyse(0.0, 0.05);
    // The result is read through the pointer below, so a missing match has to stop the test here.
    ASSERT_TRUE(red);
    EXPECT_NEAR(red->first, 1.0, 1e-3);  // largest saturation over the whole image (the blue)
    EXPECT_NEAR(red->second, 1.0, 1e-6);
    EXPECT_FALSE(img.analyse(0.4, 0.05));  // nothing near green

    // CMYK images are read through the plain RGB formula: full magenta and yellow is red.
    PDFImage cmyk(cmykimage(1, 1, bytes({0, 255, 255, 0})));
    // An inkless K and full magenta and yellow give R = 1, G = B = 0, which is hue 0.
    EXPECT_TRUE(cmyk.analyse(0.0, 0.01));
    EXPECT_FALSE(cmyk.analyse(0.5, 0.01));
}

TEST_F(PdfImageTest, DuotoneSplitsBlackAndSpotTint) {
    // The tint transform is just a reference that the operation passes through unresolved, so the
    // output is compared by its text form.
    Obj spot = Obj::parse(&pdf, "[/DeviceN [/Black /Spot] /DeviceCMYK 1 0 R]");
    Obj grey = Obj::newName("/DeviceGray");
    // Spot red (0, 0.8, 0.9); pixels: the spot itself, a pale red, blue, white.
    Obj src = rgbimage(4, 1, bytes({230, 46, 46, 115, 92, 92, 0, 0, 255, 255, 255, 255}));
    PDFImage img(src);
    EXPECT_TRUE(img.duotone(true, {0.0, 0.8, 0.9}, 0.05, spot, grey));
    EXPECT_EQ(img.cs, "/DeviceN");
    // The two planes stay separate, one value per pixel, until asXobj interleaves them.
    ASSERT_EQ(img.spotb.size(), 4u);
    ASSERT_EQ(img.spotc.size(), 4u);
    // The spot colour: no black (clipped at 0), full tint.
    EXPECT_NEAR(img.spotb[0], 0.0, 1e-6);
    EXPECT_NEAR(img.spotc[0], 1.0, 1e-3);
    // Pale red: black = 0.9 − 0.45, tint = 0.2 / 0.8.
    EXPECT_NEAR(img.spotb[1], 0.45, 0.01);
    EXPECT_NEAR(img.spotc[1], 0.25, 0.01);
    // Blue does not match: no tint, and its black is an ink amount like the others that
    // keeps its lightness (1 − luma): a pure blue is a dark grey, never white.
    EXPECT_NEAR(img.spotb[2], 0.89, 1e-5);
    // Exactly zero, because a pixel outside the hue range gets no tint instead of a small computed
    // one.
    EXPECT_EQ(img.spotc[2], 0.0f);
    // White has hue 0 and so matches; its black is clipped to no ink.
    EXPECT_EQ(img.spotb[3], 0.0f);

    Obj out = img.asXobj();
    EXPECT_TRUE(out.getDict().getKey("/Binary").getBoolValue());
    EXPECT_EQ(out.getDict().getKey("/ColorSpace").unparse(), spot.unparse());
    const std::string data = streambytes(out);
    // Four pixels of two bytes each, black first and then tint, so odd offsets are tints.
    ASSERT_EQ(data.size(), 8u);
    EXPECT_GE(uint8_t(data[1]), 254);  // tint byte of the spot pixel: full, up to rounding
    EXPECT_EQ(uint8_t(data[3]), colourpx::to8(img.spotc[1]));
}

TEST_F(PdfImageTest, DuotoneWithoutTheHueIsGreyscale) {
    Obj spot = Obj::parse(&pdf, "[/DeviceN [/Black /Spot] /DeviceCMYK 1 0 R]");
    Obj grey = Obj::newName("/DeviceGray");
    struct Case {
        const char* name;
        bool hashue;
        std::array<double, 3> hsv;
    } cases[] = {
        {"no hue", false, {0, 0, 0}},
        {"no pixel of the hue", true, {0.33, 0.8, 0.9}},
        {"spot without saturation", true, {0.66, 0.0, 0.9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PDFImage img(rgbimage(2, 1, bytes({0, 0, 255, 128, 64, 64})));
        EXPECT_FALSE(img.duotone(c.hashue, c.hsv, 0.05, spot, grey));
        EXPECT_EQ(img.cs, "/DeviceGray");
        EXPECT_TRUE(img.spotc.empty());
        // The grey level keeps each pixel's lightness (its luma; DeviceGray 1 is white): a
        // pure blue is a dark grey, not the white its value would give.
        ASSERT_EQ(img.spotb.size(), 2u);
        EXPECT_NEAR(img.spotb[0], 0.11, 1e-6);
        EXPECT_NEAR(img.spotb[1], (0.30 * 128 + 0.59 * 64 + 0.11 * 64) / 255.0, 1e-5);
        Obj out = img.asXobj();
        EXPECT_TRUE(out.getDict().getKey("/Binary").getBoolValue());
        PDFImage back(out);
        EXPECT_EQ(back.img->mode, Mode::L);
    }
}

// A grey picture read straight to luma, as the grey output reads a colour JPEG, goes out
// with its own samples at the source's quality.
TEST_F(PdfImageTest, GreyReadOfAColourJpegGoesOutAsItsLuma) {
    Image rgb(Mode::RGB, 32, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x)
            for (int k = 0; k < 3; ++k) rgb.row(y)[3 * x + k] = uint8_t(30 + 6 * x + 4 * y * k);
    const std::string jpeg = encodejpeg(rgb, {.quality = 88});
    Obj src = image("/Width 32 /Height 16 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode", jpeg);
    PDFImage img(src, {.grey = true});
    ASSERT_EQ(img.img->mode, Mode::L);
    EXPECT_EQ(img.cs, "/DeviceGray");
    EXPECT_EQ(img.img->data, decodejpeg(jpeg, {.grey = true}).data);
    EXPECT_FALSE(img.duotone(false, {0, 0, 0}, 0.0, Obj::newNull(), Obj::newName("/DeviceGray")));
    Obj out = img.asXobj();
    EXPECT_EQ(out.getDict().getKey("/ColorSpace").getName(), "/DeviceGray");
    const std::string data = streambytes(out);
    EXPECT_NEAR(readimageheader(data).quality, 88, 1);
    Image back = decodejpeg(data);
    double sum = 0;
    for (size_t i = 0; i < back.data.size(); ++i) sum += std::abs(back.data[i] - img.img->data[i]);
    EXPECT_LT(sum / double(back.data.size()), 2.0);
}

// A stream that inflates past the limit is refused with that reason, whatever qpdf makes
// of the exception inside its decoding pipeline; within the limit it decodes as usual.
TEST(DecodeLimited, AStreamThatInflatesPastTheLimitIsRefusedSayingSo) {
    QPDF q;
    q.emptyPDF();
    const std::string plain(2 << 20, ' ');
    Obj stream = q.newStream(deflate(plain));
    stream.getDict().replaceKey("/Filter", Obj::newName("/FlateDecode"));
    try {
        decodelimited(stream, size_t(1) << 20);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "it decodes to more than 1 MB");
    }
    DecodeResult r = decodelimited(stream, size_t(3) << 20);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.data, plain);
    // The earlier pieces of a joined content stream count against the limit, and the
    // message gives the limit itself, not what was left of it.
    try {
        decodelimited(stream, size_t(3) << 20, size_t(2) << 20);
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "it decodes to more than 3 MB");
    }
}
