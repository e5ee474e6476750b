// Every colour fixture converted to every output with a colour model, then checked two
// ways: the preflight finds nothing outside the model, and Poppler's rendering of the
// result keeps the lightness of the input's (nothing dark turns white).
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "errors.h"
#include "pdf/fixcol/colour.h"
#include "pdf/fixcol/colourpdf.h"
#include "pdf/fixcol/fixpdf.h"
#include "pdf/fixcol/rgbstate.h"
#include "pdf/preflight.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Pairs the output name passed to fixpdffile with the model that the preflight of its result is
// held to.
struct Output {
    std::string colour;
    Model model;
};
const std::vector<Output> outputs{{"cmyk", Model::cmyk}, {"gray", Model::gray}, {"spot", Model::spot}, {"rgbx4", Model::rgb}};

// Spot is the one output here that gets a target colour and a range; the others run on default
// options.
FixOptions optionsfor(const std::string& colour) {
    FixOptions o;
    if (colour == "spot") {
        o.color = std::array<double, 3>{0.8, 0.1, 0.1};
        o.range = 0.05;
    }
    return o;
}

// The lightness (luma, 0..255) of page 1 rendered by Poppler in RGB at a low resolution.
// Rendering in colour and taking the luma here reads CMYK the same way as RGB.
std::vector<int> render(const fs::path& pdf, const fs::path& stem) {
    // No grey option is passed, so pdftoppm writes a binary PPM with three bytes per pixel. At 18
    // dpi a 200 point page is about 50 pixels wide, which keeps the comparison quick.
    std::string cmd = fmt::format("pdftoppm -r 18 -f 1 -l 1 '{}' '{}' 2>/dev/null", pdf.string(), stem.string());
    // A failed run gives an empty vector, which the caller catches by asserting that the input's
    // pixels are not empty and that both sizes match.
    if (std::system(cmd.c_str()) != 0) return {};
    fs::path pgm;
    // pdftoppm appends a dash and a page number whose zero padding depends on the page count, so
    // the file is found by prefix. The dash in the prefix keeps the PDF with the same stem from
    // matching.
    for (auto& e : fs::directory_iterator(stem.parent_path()))
        if (e.path().filename().string().rfind(stem.filename().string() + "-", 0) == 0) pgm = e.path();
    std::ifstream in(pgm, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxv = 0;
    in >> magic >> w >> h >> maxv;
    // Skips the single whitespace byte between the header and the pixels, which the formatted
    // reads leave behind. Without it every channel would be read one byte off.
    in.get();
    std::vector<int> px(size_t(w) * size_t(h));
    for (auto& p : px) {
        // Declarators in one declaration are evaluated from left to right, so the bytes are read
        // in the order r, g, b.
        const int r = in.get(), g = in.get(), b = in.get();
        // The weights add up to 1, so the result stays within 0..255; pure green gives 0.59 * 255
        // = 150.45, stored as 150.
        p = int(std::lround(0.30 * r + 0.59 * g + 0.11 * b));
    }
    return px;
}

// Whether an uncompressed 8-bit separation that Ghostscript's tiffsep wrote carries any
// ink: its first IFD gives the size, the photometric sense and where the (contiguous)
// strips start.
bool inked(const std::string& tif) {
    if (tif.size() < 8 || tif.compare(0, 2, "II") != 0) return true;  // not what we asked for: count it
    auto u16 = [&](size_t at) { return at + 2 <= tif.size() ? unsigned(uint8_t(tif[at])) | unsigned(uint8_t(tif[at + 1])) << 8 : 0u; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t ifd = u32(4);
    size_t w = 0, h = 0, start = 0;
    unsigned blackiszero = 1;
    for (unsigned i = 0, n = u16(ifd); i < n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const unsigned tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        const unsigned value = type == 3 ? u16(e + 8) : u32(e + 8);
        if (tag == 256) w = value;
        if (tag == 257) h = value;
        if (tag == 262) blackiszero = value;
        if (tag == 273) start = count == 1 ? value : type == 3 ? u16(u32(e + 8)) : u32(u32(e + 8));
    }
    const char none = blackiszero ? '\xff' : '\0';
    if (start + w * h > tif.size()) return true;
    return std::any_of(tif.begin() + long(start), tif.begin() + long(start + w * h), [&](char c) { return c != none; });
}

// The plates a separating press would ink for page 1, as Ghostscript's tiffsep separates
// it: the process plates and each spot ink it meets, those with any ink. Nothing when
// Ghostscript is not installed.
std::optional<std::set<std::string>> plates(const fs::path& pdf, const fs::path& dir) {
    if (std::system("gs --version >/dev/null 2>&1") != 0) return std::nullopt;
    const fs::path seps = dir / "seps";
    fs::remove_all(seps);
    fs::create_directories(seps);
    const std::string cmd =
        fmt::format("gs -q -o '{}/p.tif' -sDEVICE=tiffsep -sCompression=none -r18 -dFirstPage=1 -dLastPage=1 '{}' >/dev/null 2>&1",
                    seps.string(), pdf.string());
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(seps)) {
        const std::string f = e.path().filename().string();  // p(Name).tif
        if (f.size() < 8 || f.rfind("p(", 0) != 0) continue;
        if (inked(testsupport::readfile(e.path()))) out.insert(f.substr(2, f.size() - 7));
    }
    return out;
}

// The image streams of a written file stored without any filter, as the file holds them.
std::vector<std::string> unfiltered(const fs::path& pdf) {
    QPDF q;
    q.processFile(pdf.string().c_str());
    std::vector<std::string> out;
    for (Obj o : q.getAllObjects())
        if (o.isStream() && nametext(o.getDict().getKey("/Subtype")) == "/Image" && o.getDict().getKey("/Filter").isNull())
            out.push_back(fmt::format("image {} is stored uncompressed ({} bytes)", o.getObjGen().unparse(' '),
                                      o.getRawStreamData()->getSize()));
    return out;
}

}  // namespace

TEST(ColourFixtures, GreyPrintsOnOnePlateAndSpotOnTwo) {
    // As a separating press sees it: every spot ink of the input, on any alternate, goes
    // to the black plate for grey and to black or the spot ink for spot output.
    ScratchDir dir;
    const std::vector<std::string> names{"separation", "devicen", "spotcmyk", "processdevicen", "spotgray", "registration",
                                         "blackseparation", "noneseparation", "separationimage", "devicenimage",
                                         "separationshading", "device", "redglyph", "redshading", "trianglemesh"};
    for (const auto& fx : colourpdf::fixtures()) {
        if (std::find(names.begin(), names.end(), fx.name) == names.end()) continue;
        const fs::path in = dir / (fx.name + ".pdf");
        colourpdf::write(fx, in);
        for (const std::string colour : {"gray", "spot"}) {
            SCOPED_TRACE(fx.name + " to " + colour);
            const fs::path out = dir / (fx.name + "_" + colour + ".pdf");
            fixpdffile(in.string(), out.string(), colour, optionsfor(colour));
            auto got = plates(out, dir.path());
            if (!got) GTEST_SKIP() << "Ghostscript is not installed: plates not counted";
            for (const auto& plate : *got)
                EXPECT_TRUE(plate == "Black" || (colour == "spot" && plate.rfind("hsv", 0) == 0)) << plate;
        }
    }
}

TEST(ColourFixtures, EveryOutputKeepsToItsModelAndItsLightness) {
    ScratchDir dir;
    for (const auto& fx : colourpdf::fixtures()) {
        const fs::path in = dir / (fx.name + ".pdf");
        colourpdf::write(fx, in);
        ASSERT_TRUE(preflight(in.string()).pages.size() >= 1) << fx.name;
        const auto before = render(in, dir / (fx.name + "_in"));
        ASSERT_FALSE(before.empty()) << fx.name << ": Poppler could not render the input";
        for (const auto& out : outputs) {
            SCOPED_TRACE(fx.name + " to " + out.colour);
            const fs::path result = dir / (fx.name + "_" + out.colour + ".pdf");
            ASSERT_NO_THROW(fixpdffile(in.string(), result.string(), out.colour, optionsfor(out.colour)));
            EXPECT_EQ(std::system(fmt::format("qpdf --check '{}' >/dev/null 2>&1", result.string()).c_str()), 0);
            for (const auto& line : outside(preflight(result.string()), out.model)) ADD_FAILURE() << line;
            for (const auto& line : unfiltered(result)) ADD_FAILURE() << line;
            const auto after = render(result, dir / (fx.name + "_" + out.colour));
            ASSERT_EQ(after.size(), before.size());
            double diff = 0;
            int whitened = 0;
            for (size_t i = 0; i < after.size(); ++i) {
                diff += std::abs(after[i] - before[i]);
                if (before[i] < 128 && after[i] > 230) ++whitened;
            }
            EXPECT_EQ(whitened, 0) << "dark pixels turned white";
            EXPECT_LT(diff / double(after.size()), 40.0) << "mean lightness change on 0..255";
        }
    }
}

TEST(ColourFixtures, OutOfRangeOperandsAreClampedFirst) {
    ScratchDir dir;
    colourpdf::write("outofrange", dir / "in.pdf");
    auto doc = PdfDocument::open((dir / "in.pdf").string());
    fixpdffile(doc, std::nullopt, "cmyk");
    std::string text = decodeddata(doc.pages()[0].getKey("/Contents"));
    // 2 0 0.5 rg shows as 1 0 0.5 rg; -1 0.2 3 RG as 0 0.2 1 RG; CMYK operands clip to 0..1.
    EXPECT_NE(text.find("0 1 0.5 0 k"), std::string::npos) << text;
    EXPECT_NE(text.find("1 0.8 0 0 K"), std::string::npos) << text;
    EXPECT_NE(text.find("1 0 0 0.3 k"), std::string::npos) << text;
}

TEST(ColourFixtures, DamagedOperationsAreLeftOutWithAWarningNamingThePage) {
    ScratchDir dir;
    for (const std::string content : {"/X 0 0 rg", "1e999 0 0 rg", "(a) g", "/CS0 cs (x) scn", "nan nan nan rg", "0 0 rg"}) {
        SCOPED_TRACE(content);
        {
            QPDF q;
            q.emptyPDF();
            QPDFPageDocumentHelper pages(q);
            colourpdf::add(pages, colourpdf::page(q, "0 g"));
            colourpdf::add(pages, colourpdf::page(q, content + " 0 0 1 1 re f 1 0 0 rg 0 0 2 2 re f",
                                                  "<< /ColorSpace << /CS0 /DeviceRGB >> >>"));
            const std::string name = (dir / "bad.pdf").string();
            QPDFWriter w(q, name.c_str());
            w.write();
        }
        // Digital leaves a document without an output intent as it is when nothing in it is
        // outside RGB, so it reads no operands there.
        for (const auto& out : outputs) {
            if (out.colour == "rgbx4") continue;
            std::vector<std::string> warnings;
            FixOptions o = optionsfor(out.colour);
            o.warn = [&](const std::string& w) { warnings.push_back(w); };
            const fs::path result = dir / ("bad_" + out.colour + ".pdf");
            fixpdffile((dir / "bad.pdf").string(), result.string(), out.colour, o);
            ASSERT_EQ(warnings.size(), 1u) << out.colour;
            EXPECT_EQ(warnings[0].rfind("page 2: a colour operation with ", 0), 0u) << warnings[0];
            EXPECT_TRUE(outside(preflight(result.string()), out.model).empty()) << out.colour;
            EXPECT_EQ(render(result, dir / ("bad_" + out.colour)).empty(), false) << out.colour;
        }
    }
}

TEST(ColourFixtures, LineArtStaysLossless) {
    ScratchDir dir;
    for (const std::string name : {"lineart", "indexedimage"}) {
        colourpdf::write(name, dir / "in.pdf");
        for (const auto& out : outputs) {
            SCOPED_TRACE(name + " to " + out.colour);
            fixpdffile((dir / "in.pdf").string(), (dir / "out.pdf").string(), out.colour, optionsfor(out.colour));
            auto doc = PdfDocument::open((dir / "out.pdf").string());
            Obj img = inherited(doc.pages()[0], "/Resources").getKey("/XObject").getKey("/Im0");
            EXPECT_EQ(img.getDict().getKey("/BitsPerComponent").getIntValue(), 1);
            EXPECT_NE(nametext(img.getDict().getKey("/Filter")), "/DCTDecode");
            EXPECT_LT(fs::file_size(dir / "out.pdf"), 20000u);
        }
    }
}

TEST(ColourFixtures, SharedFormIsConvertedOnce) {
    ScratchDir dir;
    colourpdf::write("sharedform", dir / "in.pdf");
    auto doc = PdfDocument::open((dir / "in.pdf").string());
    fixpdffile(doc, std::nullopt, "cmyk");
    Obj first = inherited(doc.pages()[0], "/Resources").getKey("/XObject").getKey("/Fm0");
    for (auto& p : doc.pages()) EXPECT_TRUE(inherited(p, "/Resources").getKey("/XObject").getKey("/Fm0").isSameObjectAs(first));
    EXPECT_EQ(decodeddata(first), "0.8 0 0.6 0.5 k\r\n10 10 180 280 re\r\nf");
}

TEST(ColourFixtures, ContentsArrayIsOneStream) {
    // An operator's operands in one stream and the operator in the next.
    ScratchDir dir;
    {
        QPDF q;
        q.emptyPDF();
        QPDFPageDocumentHelper pages(q);
        Obj p = colourpdf::page(q, "0.8 0.1");
        // The existing stream becomes the first array item, so rg finds two of its operands there
        // and the third in its own stream.
        p.replaceKey("/Contents", Obj::newArray({p.getKey("/Contents"), q.newStream("0.1 rg 0 0 10 10 re f")}));
        colourpdf::add(pages, p);
        const std::string name = (dir / "split.pdf").string();
        QPDFWriter w(q, name.c_str());
        w.write();
    }
    auto doc = PdfDocument::open((dir / "split.pdf").string());
    fixpdffile(doc, std::nullopt, "gray");
    Obj c = doc.pages()[0].getKey("/Contents");
    // The finished operator lands in the stream where its operands began, and the second stream
    // keeps the rest. The level is 0.30 * 0.8 + 0.59 * 0.1 + 0.11 * 0.1 = 0.31.
    EXPECT_EQ(decodeddata(c.getArrayItem(0)), "0.31 g");
    EXPECT_EQ(decodeddata(c.getArrayItem(1)), "0 0 10 10 re\r\nf");
}

TEST(ColourFixtures, SpotSpacesTakeNamesTheDocumentDoesNotUse) {
    // The page holds /CS0 and /CS1 and its form /CS2, all grey: they must keep drawing grey.
    ScratchDir dir;
    colourpdf::write("spacenames", dir / "in.pdf");
    auto doc = PdfDocument::open((dir / "in.pdf").string());
    fixpdffile(doc, std::nullopt, "spot", optionsfor("spot"));
    Obj res = doc.pages()[0].getKey("/Resources");
    Obj spaces = res.getKey("/ColorSpace");
    EXPECT_EQ(objtext(spaces.getKey("/CS0")), "/DeviceGray");
    EXPECT_EQ(nametext(spaces.getKey("/CS1").getArrayItem(0)), "/CalGray");
    Obj formspaces = res.getKey("/XObject").getKey("/Fm0").getDict().getKey("/Resources").getKey("/ColorSpace");
    EXPECT_EQ(objtext(formspaces.getKey("/CS2")), "/DeviceGray");
    EXPECT_EQ(nametext(spaces.getKey("/CS3").getArrayItem(0)), "/Separation");
    EXPECT_EQ(nametext(spaces.getKey("/CS4").getArrayItem(0)), "/DeviceN");
    const std::string text = decodeddata(doc.pages()[0].getKey("/Contents"));
    EXPECT_NE(text.find("/CS4 cs"), std::string::npos) << text;
    EXPECT_NE(text.find("/CS0 cs\r\n0.2 scn"), std::string::npos) << text;
}

namespace {
Obj fixed(const std::string& name, const std::string& colour, const ScratchDir& dir, std::shared_ptr<PdfDocument>& doc) {
    colourpdf::write(name, dir / "in.pdf");
    doc = std::make_shared<PdfDocument>(PdfDocument::open((dir / "in.pdf").string()));
    fixpdffile(*doc, std::nullopt, colour, optionsfor(colour));
    return doc->pages()[0];
}
}  // namespace

TEST(ColourFixtures, RedFoundOnlyInGlyphsInlineImagesPalettesShadingsAndMeshesGoesToTheSpotInk) {
    ScratchDir dir;
    for (const std::string name : {"redglyph", "redinline", "redpalette", "redshading", "redmesh"}) {
        SCOPED_TRACE(name);
        std::shared_ptr<PdfDocument> doc;
        fixed(name, "spot", dir, doc);
        const fs::path out = dir / (name + ".pdf");
        outpdf(*doc, out.string());
        const auto report = preflight(out.string());
        bool spot = false;
        for (auto& c : report.pages[0].colours) spot = spot || c.space.find("hsv") != std::string::npos;
        EXPECT_TRUE(spot) << reporttext(report);
        // The ink is measured from the vertices: the mesh's most saturated, brightest red.
        if (name == "redmesh") {
            EXPECT_NE(reporttext(report).find("hsv00DFCC"), std::string::npos) << reporttext(report);
        }
        if (auto got = plates(out, dir.path())) {
            EXPECT_EQ(std::count_if(got->begin(), got->end(), [](auto& p) { return p.rfind("hsv", 0) == 0; }), 1);
        }
    }
}

TEST(ColourFixtures, SeparationsBecomeGreyThroughTheirTint) {
    ScratchDir dir;
    std::shared_ptr<PdfDocument> doc;
    // Black as 1 - tint; the initial colour of a separation is full ink.
    Obj page = fixed("blackseparation", "gray", dir, doc);
    EXPECT_EQ(decodeddata(page.getKey("/Contents")).substr(0, 17), "0 g\r\n0.2 g\r\n10 10") << decodeddata(page.getKey("/Contents"));
    // A spot on a CMYK alternate: its tint transform, then the lightness.
    page = fixed("spotcmyk", "gray", dir, doc);
    const std::string text = decodeddata(page.getKey("/Contents"));
    EXPECT_EQ(text.find("scn"), std::string::npos) << text;
    EXPECT_NE(text.find(" g\r\n10 10 180 130 re"), std::string::npos) << text;
    // None stays: it paints nothing.
    page = fixed("noneseparation", "gray", dir, doc);
    EXPECT_NE(decodeddata(page.getKey("/Contents")).find("/CS0 cs\r\n1 scn"), std::string::npos);
    // A one-ink image keeps its samples, now indices into a palette of grey.
    page = fixed("separationimage", "gray", dir, doc);
    Obj img = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    Obj space = img.getDict().getKey("/ColorSpace");
    ASSERT_TRUE(space.isArray());
    EXPECT_EQ(objtext(space.getArrayItem(0)), "/Indexed");
    EXPECT_EQ(objtext(space.getArrayItem(1)), "/DeviceGray");
    EXPECT_EQ(img.getDict().getKey("/BitsPerComponent").getIntValue(), 8);
    // A two-ink image becomes grey pixels of the same size.
    page = fixed("devicenimage", "gray", dir, doc);
    img = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
    EXPECT_EQ(objtext(img.getDict().getKey("/ColorSpace")), "/DeviceGray");
    EXPECT_EQ(decodeddata(img).size(), 32u * 32u);
}

TEST(ColourFixtures, ThousandNestedFormsAndTheirPageResourcesAreConverted) {
    ScratchDir dir;
    std::shared_ptr<PdfDocument> doc;
    Obj page = fixed("deepforms", "cmyk", dir, doc);
    Obj form = page.getKey("/Resources").getKey("/XObject").getKey("/Fm");
    for (int i = 0; i < 1000; ++i) {
        const std::string text = decodeddata(form);
        ASSERT_EQ(text.find("rg"), std::string::npos) << "form " << i << ": " << text;
        ASSERT_NE(text.find("0 0.875 0.875 0.2 k"), std::string::npos) << "form " << i << ": " << text;
        form = form.getDict().getKey("/Resources").getKey("/XObject").getKey("/Fm");
    }
    page = fixed("pageresources", "gray", dir, doc);
    form = page.getKey("/Resources").getKey("/XObject").getKey("/Fm0");
    EXPECT_EQ(decodeddata(form).find("scn"), std::string::npos) << decodeddata(form);
}

TEST(ColourFixtures, FieldAppearancesTakeTheOutputColours) {
    ScratchDir dir;
    struct Case {
        std::string colour, widget, form;
    };
    const std::vector<Case> cases{
        {"cmyk", "/Helv 12 Tf 0 0.875 0.875 0.2 k", "/Helv 0 Tf 1 1 0 0 k"},
        {"gray", "/Helv 12 Tf 0.31 g", "/Helv 0 Tf 0.11 g"},
        // The red of the spot hue goes to the spot ink, as on the page, in the space that
        // the form's resources now hold; the blue to grey.
        {"spot", "/Helv 12 Tf /CS1 cs 0.00 1.00 scn", "/Helv 0 Tf 0.11 g"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.colour);
        std::shared_ptr<PdfDocument> doc;
        Obj page = fixed("formfield", c.colour, dir, doc);
        EXPECT_EQ(page.getKey("/Annots").getArrayItem(0).getKey("/DA").getStringValue(), c.widget);
        Obj form = doc->Root().getKey("/AcroForm");
        EXPECT_EQ(form.getKey("/DA").getStringValue(), c.form);
        Obj spaces = form.getKey("/DR").getKey("/ColorSpace");
        EXPECT_EQ(spaces.isDictionary() && spaces.hasKey("/CS1"), c.colour == "spot");
        outpdf(*doc, (dir / "out.pdf").string());
        const auto report = preflight((dir / "out.pdf").string());
        std::set<std::string> da;
        for (auto& u : report.pages[0].colours)
            if (u.by.starts_with("default appearance")) da.insert(u.space);
        const std::set<std::string> want = c.colour == "cmyk" ? std::set<std::string>{"DeviceCMYK"}
                                           : c.colour == "gray" ? std::set<std::string>{"DeviceGray"}
                                                                : std::set<std::string>{"DeviceN(Black,hsv00DFCC)/DeviceCMYK"};
        EXPECT_EQ(da, want) << reporttext(report);
    }
}

TEST(ColourFixtures, NamesHoldingAHashAreFoundAndWrittenEscaped) {
    // The content writes /C#23s, the resources hold /C#s once read: every output converts
    // what the names lead to, and writes them escaped again, as Poppler needs to draw.
    ScratchDir dir;
    colourpdf::write("hashnames", dir / "in.pdf");
    for (const auto& out : outputs) {
        SCOPED_TRACE(out.colour);
        const fs::path result = dir / ("hash_" + out.colour + ".pdf");
        fixpdffile((dir / "in.pdf").string(), result.string(), out.colour, optionsfor(out.colour));
        const std::string bytes = testsupport::readfile(result);
        for (const char* name : {"/C#23s", "/Fm#23A", "/Im#23A"}) EXPECT_NE(bytes.find(name), std::string::npos) << name;
        for (const char* name : {"/C#s", "/Fm#A", "/Im#A"}) EXPECT_EQ(bytes.find(name), std::string::npos) << name;
        const auto report = preflight(result.string());
        for (const auto& line : outside(report, out.model)) ADD_FAILURE() << line;
        // The form and the image are reached through their names.
        const auto& uses = report.pages[0].colours;
        EXPECT_TRUE(std::any_of(uses.begin(), uses.end(), [](auto& c) { return c.where.starts_with("form /Fm#23A"); }))
            << reporttext(report);
        EXPECT_EQ(report.pages[0].images.size(), 1u) << reporttext(report);
        const std::string err = (dir / "err.txt").string();
        ASSERT_EQ(std::system(fmt::format("pdftoppm -r 9 '{}' '{}' 2>'{}'", result.string(), (dir / "r").string(), err).c_str()), 0);
        EXPECT_EQ(testsupport::readfile(err), "");
    }
}

TEST(ColourFixtures, DeviceNImageTakesItsPixelsFromTheTintTransform) {
    // Each pixel's device colour is the tint transform's own value at its tints, which the
    // table gives by linear interpolation between its samples (the table is separable:
    // red follows the first ink, green the second, blue the third).
    auto channel = [](int raw) {
        const double at = raw / 255.0 * 10, lo = std::floor(at);
        const double a = colourpdf::zigzag(int(lo)), b = colourpdf::zigzag(std::min(int(lo) + 1, 10));
        return (a + (b - a) * (at - lo)) / 255.0;
    };
    ScratchDir dir;
    for (const std::string colour : {"cmyk", "gray"})
        for (const bool inlined : {false, true}) {
            SCOPED_TRACE(colour + (inlined ? " inline" : ""));
            std::shared_ptr<PdfDocument> doc;
            Obj page = fixed(inlined ? "devicensampledinline" : "devicensampled", colour, dir, doc);
            const size_t n = colour == "cmyk" ? 4 : 1;
            std::string px;
            if (inlined) {
                const std::string text = decodeddata(page.getKey("/Contents"));
                const std::string head = colour == "cmyk" ? "/CS /CMYK /BPC 8 ID " : "/CS /G /BPC 8 ID ";
                const size_t at = text.find(head);
                ASSERT_NE(at, std::string::npos) << text.substr(0, 80);
                px = text.substr(at + head.size(), 11 * 11 * n);
            } else {
                Obj img = page.getKey("/Resources").getKey("/XObject").getKey("/Im0");
                EXPECT_EQ(objtext(img.getDict().getKey("/ColorSpace")), colour == "cmyk" ? "/DeviceCMYK" : "/DeviceGray");
                px = decodeddata(img);
            }
            ASSERT_EQ(px.size(), 11u * 11u * n);
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 11; ++x) {
                    std::array<double, 3> rgb;
                    for (int i = 0; auto t : {x, y, (x + y) % 11}) rgb[size_t(i++)] = channel(int(std::lround(t * 25.5)));
                    std::vector<double> want{0.30 * rgb[0] + 0.59 * rgb[1] + 0.11 * rgb[2]};
                    if (n == 4) {
                        const auto c = rgb_to_cmyk(rgb[0], rgb[1], rgb[2]);
                        want.assign(c.begin(), c.end());
                    }
                    for (size_t k = 0; k < n; ++k)
                        EXPECT_NEAR(uint8_t(px[(size_t(y) * 11 + size_t(x)) * n + k]), want[k] * 255, 1.0)
                            << "pixel " << x << "," << y << " channel " << k;
                }
        }
}

TEST(ColourFixtures, SpotReadingPassMeasuresImagesWithoutKeepingThem) {
    // Holding a whole document's decoded pictures until the writing pass would take memory
    // in proportion to the pictures, not to the file.
    ScratchDir dir;
    colourpdf::write("rgbimage", dir / "in.pdf");
    auto doc = PdfDocument::open((dir / "in.pdf").string());
    PageDuoToneStateRead reader(0.0, 0.05);
    reader.parsepage(doc.pages()[0], doc);
    EXPECT_GT(reader.sats[1], 0.5);  // the picture's reds were measured
    EXPECT_TRUE(reader.imgcache->empty());
}
