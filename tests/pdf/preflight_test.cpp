/*
 * Checks the colour report that preflight gives for a PDF, against small files built on the spot.
 * Most tests write a fixture into their own scratch directory, run preflight on its path, and
 * compare the uses of colour, images, fonts and boxes listed for the page. The rest go below or
 * above that: colour spaces and name tokens are tested straight from strings, and the command-line
 * program is run through the shell. The verdict tests rest on outside, which lists the uses that
 * do not fit a given output model, so an empty result means the file suits it.
 */
#include "pdf/preflight.h"

#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "errors.h"
#include "pdf/fixcol/colourpdf.h"
#include "pdf/imagefixtures.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {
// The file name comes from the fixture name alone, so asking twice for one fixture in the same
// directory, as the table below does with "device", writes to the same path again.
fs::path fixture(const ScratchDir& dir, const std::string& name) { return colourpdf::write(name, dir / (name + ".pdf")); }
}  // namespace

TEST(Preflight, FindsEveryUseOfColourAndWhatUsesIt) {
    ScratchDir dir;
    struct Case {
        // Both strings are compared whole with the report, so they must follow its notation
        // exactly: "Indexed(2)/DeviceRGB" carries the number and the base space, and "shading
        // /Sh0" the resource name with its slash.
        std::string fixture, space, by;
    };
    const std::vector<Case> cases{
        {"device", "DeviceRGB", "fill (rg)"},
        {"device", "DeviceCMYK", "fill (k)"},
        {"iccbased", "ICCBased(3)", "stroke (CS)"},
        {"lab", "Lab", "fill (cs)"},
        {"separation", "Separation(PANTONE Red)/DeviceRGB", "fill (cs)"},
        {"nestedforms", "CalRGB", "fill (cs)"},
        {"shading", "DeviceRGB", "shading /Sh0"},
        {"shadingpattern", "DeviceRGB", "pattern /P0"},
        {"tilingpattern", "DeviceRGB", "fill (rg)"},
        {"annotation", "DeviceRGB", "fill (rg)"},
        {"type3", "DeviceRGB", "fill (rg)"},
        {"group", "DeviceRGB", "group"},
        {"inlineimage", "DeviceRGB", "inline image"},
        {"indexedimage", "Indexed(2)/DeviceRGB", "image /Im0"},
        // Names written with #23 are found as the resources hold them once read.
        {"hashnames", "CalRGB", "stroke (CS)"},
        {"hashnames", "DeviceRGB", "image /Im#23A"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto r = preflight(fixture(dir, c.fixture).string());
        // pages[0] is read next, so a wrong page count has to end the test here rather than let
        // the index run past the end.
        ASSERT_EQ(r.pages.size(), 1u);
        bool found = false;
        // One matching use is enough; a page may report others, as "device" must to satisfy both
        // its rows. Space and user have to match in the same entry.
        for (auto& u : r.pages[0].colours) found = found || (u.space == c.space && u.by == c.by);
        EXPECT_TRUE(found) << reporttext(r);
        // Each fixture in the table has at least one colour that gray output cannot take, so this
        // list must not be empty even where the row looks for something else.
        EXPECT_FALSE(outside(r, Model::gray).empty());
    }
}

TEST(Preflight, ModelsFollowTheirDefinitions) {
    struct Case {
        std::string space;
        bool gray, cmyk, rgb;
    };
    // Rows read gray, cmyk, rgb. Indexed is judged by its base, so an indexed DeviceCMYK gives
    // false, true, false. For Separation, gray goes by the colorant and rgb by the alternate: Gold
    // over DeviceGray fails gray but passes rgb, while Black over DeviceCMYK does the reverse.
    // None passes all three even over DeviceRGB.
    const std::vector<Case> cases{
        {"/DeviceGray", true, true, true},
        {"/DeviceRGB", false, false, true},
        {"/DeviceCMYK", false, true, false},
        {"[/CalGray << /WhitePoint [1 1 1] >>]", true, true, true},
        {colourpdf::calrgb, false, false, true},
        {colourpdf::lab, false, false, false},
        {"[/Indexed /DeviceCMYK 0 <00000000>]", false, true, false},
        // Greyscale output prints on the black plate alone, whatever the alternate says.
        {"[/Separation /Gold /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>]", false, true, true},
        {"[/Separation /Black /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 0 0 1] /N 1 >>]", true, true, false},
        {"[/Separation /None /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 0 0] /N 1 >>]", true, true, true},
        {"[/Separation /All /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>]", false, true, true},
        {"[/DeviceN [/Cyan /Magenta] /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 1 0 0] /N 1 >>]", false, true, false},
        {colourpdf::separation, false, false, true},
        {"[/Pattern]", true, true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.space);
        auto cs = ColourSpace::resolve(QPDFObjectHandle::parse(c.space));
        EXPECT_EQ(cs->inmodel(Model::gray), c.gray);
        EXPECT_EQ(cs->inmodel(Model::cmyk), c.cmyk);
        EXPECT_EQ(cs->inmodel(Model::rgb), c.rgb);
    }
    // The spot model takes one spot Separation, whatever its alternate, and black with it.
    auto sep = ColourSpace::resolve(QPDFObjectHandle::parse(colourpdf::separation));
    EXPECT_TRUE(sep->inmodel(Model::spot, "PANTONE Red"));
    EXPECT_FALSE(sep->inmodel(Model::spot, "Other"));
    // Black is allowed beside the one spot, so this pair passes when the spot is Red and fails for
    // Blue. The Red colorant also keeps it out of gray.
    auto duo = ColourSpace::resolve(QPDFObjectHandle::parse("[/DeviceN [/Black /Red] /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 1 1 0] /N 1 >>]"));
    EXPECT_TRUE(duo->inmodel(Model::spot, "Red"));
    EXPECT_FALSE(duo->inmodel(Model::spot, "Blue"));
    EXPECT_FALSE(duo->inmodel(Model::gray));
}

TEST(Preflight, NamesInContentAreReadAsTheResourcesHoldThem) {
    // A '#' without two hex digits after it stays, as readers keep it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/C#23s", "/C#s"}, {"/A#20B#41", "/A BA"}, {"/Plain", "/Plain"}, {"/a#2", "/a#2"}, {"/a#zz1", "/a#zz1"}, {"/#", "/#"}};
    // The leading slash is kept. In "/A#20B#41", hex 20 becomes a space and hex 41 an A, giving
    // "/A BA"; "/a#2" has one digit only and comes back unchanged.
    for (auto& [token, name] : cases) EXPECT_EQ(decodedname(token), name) << token;
}

TEST(Preflight, ImagesFontsBoxesAndResolution) {
    ScratchDir dir;
    auto r = preflight(fixture(dir, "rgbimage").string());
    ASSERT_EQ(r.pages[0].images.size(), 1u);
    const auto& i = r.pages[0].images[0];
    EXPECT_EQ(i.width, 32);
    EXPECT_EQ(i.bits, 8);
    EXPECT_EQ(i.space, "DeviceRGB");
    // 32 pixels over 180 points: 12.8 ppi.
    EXPECT_NEAR(i.ppix, 32 / (180.0 / 72), 1e-6);
    EXPECT_EQ(r.pages[0].mediabox, (std::array<double, 4>{0, 0, 200, 300}));
    auto t3 = preflight(fixture(dir, "type3").string());
    ASSERT_EQ(t3.pages[0].fonts.size(), 1u);
    EXPECT_EQ(t3.pages[0].fonts[0].type, "Type3");
}

TEST(Preflight, ProgramExpectsAModelAndWritesJson) {
    ScratchDir dir;
    const std::string prog = std::string(FOLVANE_BINARY_DIR) + "/pdfpreflight";
    // The program is a separate build target, so its absence skips the test instead of failing it.
    if (!fs::exists(prog)) GTEST_SKIP() << "pdfpreflight is not built";
    fs::path in = fixture(dir, "device");
    auto run = [&](const std::string& args) {
        // Output and error text go to one file, which each run overwrites, so what a run printed
        // must be read before the next call.
        return std::system(fmt::format("'{}' {} '{}' > '{}' 2>&1", prog, args, in.string(), (dir / "out.txt").string()).c_str());
    };
    // system returns a wait status, not the exit code, hence WEXITSTATUS. The code is 1 when some
    // colour lies outside the expected model.
    EXPECT_EQ(WEXITSTATUS(run("--expect cmyk")), 1);
    std::string out = testsupport::readfile(dir / "out.txt");
    EXPECT_NE(out.find("page 1, page content: DeviceRGB used by fill (rg)"), std::string::npos) << out;
    // With cmyk expected, only the uses that break it may be printed; the k fill fits and must not
    // be mentioned.
    EXPECT_EQ(out.find("DeviceCMYK"), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(run("--expect rgb")), 1);  // the k fill is outside rgb
    EXPECT_EQ(WEXITSTATUS(run("--json --expect gray")), 1);
    // Because error text shares this file, a stray message beside the JSON would make parse throw
    // and fail the test.
    auto j = nlohmann::json::parse(testsupport::readfile(dir / "out.txt"));
    EXPECT_EQ(j["pages"].size(), 1u);
    EXPECT_EQ(j["expect"], "gray");
    EXPECT_EQ(j["outside"].size(), 3u);  // rg, RG and k; g is inside
    // Without an expected model there is nothing to violate, so the same file now exits with 0.
    EXPECT_EQ(WEXITSTATUS(run("")), 0);
}

TEST(Preflight, VerdictOnEveryColourFixture) {
    // Which outputs each fixture already suits: g(ray), c(myk), s(pot), r(gb). The spot
    // model takes the first spot colorant of the file as its one spot.
    const std::map<std::string, std::string> expect{
        {"device", ""},           {"outofrange", ""},        {"iccbased", "r"},          {"calrgb", "r"},
        {"lab", ""},              {"indexed", "r"},          {"separation", "sr"},       {"devicen", "r"},
        {"spotcmyk", "cs"},       {"processdevicen", "c"},   {"spotgray", "csr"},        {"registration", "c"},
        {"blackseparation", "gcs"}, {"noneseparation", "gcsr"}, {"separationimage", "cs"}, {"devicenimage", "r"},  {"devicensampled", "r"}, {"devicensampledinline", "r"},
        {"separationshading", "cs"}, {"redglyph", "r"},      {"redinline", "r"},         {"redshading", "r"}, {"redmesh", "r"},         {"redpalette", "r"},
        {"deepforms", "r"},       {"pageresources", "r"},    {"formfield", "r"},         {"nestedforms", "r"},
        {"sharedform", "r"},      {"shading", "r"},          {"shadingpattern", "r"},    {"trianglemesh", "r"},
        {"trianglemeshfunction", "r"}, {"coonsmesh", "r"},   {"coonsmeshfunction", "r"}, {"tensormeshlab", ""},
        {"uncolouredpattern", "r"}, {"spacenames", "r"},     {"hashnames", "r"},     {"tilingpattern", "r"},     {"annotation", "r"},
        {"type3", "r"},           {"group", "r"},            {"inlineimage", "r"},       {"rgbimage", "r"},
        {"iccimage", "r"},        {"calrgbimage", "r"},      {"labimage", ""},           {"indexedimage", "r"},
        {"lineart", "gcsr"},      {"adobecmykjpeg", "c"},    {"maskedimage", "r"},
    };
    ScratchDir dir;
    // The loop runs over the fixture list, not the table, so a newly added fixture fails until it
    // gets a row here.
    for (const auto& fx : colourpdf::fixtures()) {
        SCOPED_TRACE(fx.name);
        ASSERT_TRUE(expect.count(fx.name)) << "no verdict for this fixture";
        const fs::path p = dir / (fx.name + ".pdf");
        colourpdf::write(fx, p);
        const auto r = preflight(p.string());
        std::string passes;
        // The first element spells out std::pair so that the type of the list can be deduced; the
        // others can then be bare braces.
        for (auto [m, c] : {std::pair{Model::gray, 'g'}, {Model::cmyk, 'c'}, {Model::spot, 's'}, {Model::rgb, 'r'}})
            if (outside(r, m).empty()) passes += c;
        EXPECT_EQ(passes, expect.at(fx.name)) << reporttext(r);
        // A verdict could come out right although a colour space was not recognised, so the kind
        // of every reported use is checked as well.
        for (auto& pg : r.pages)
            for (auto& c : pg.colours) EXPECT_NE(c.cs->kind, CsKind::Unknown) << c.space << " in " << c.where;
    }
}

TEST(Preflight, FormsOfAnyDepthAndFieldAppearances) {
    ScratchDir dir;
    // The thousandth nested form is read (each names its place), and the cycle ends.
    auto deep = preflight(fixture(dir, "deepforms").string());
    // A set counts distinct places, not uses: several colours in one form add one entry, so 1000
    // is reached only if that many different places are reported.
    std::set<std::string> places;
    for (auto& c : deep.pages[0].colours) places.insert(c.where);
    EXPECT_EQ(places.size(), 1000u);
    // A field's default appearance is a use of colour like any other.
    auto field = preflight(fixture(dir, "formfield").string());
    bool da = false;
    for (auto& c : field.pages[0].colours) da = da || (c.by == "default appearance (rg)" && c.space == "DeviceRGB");
    EXPECT_TRUE(da) << reporttext(field);
}

TEST(Preflight, ColourOfJpeg2000DataWithoutAColourSpace) {
    // Only the headers are read: a codestream's SIZ marker or a JP2 file's header boxes.
    auto flat = [](Mode m) {
        Image img(m, 8, 8);
        // The cast wraps at 256: byte 37 would be 259 and is stored as 3.
        for (size_t i = 0; i < img.data.size(); ++i) img.data[i] = uint8_t(i * 7);
        return img;
    };
    auto box = [](const std::string& type, const std::string& body) {
        // The length counts its own four bytes and the four of the type, and is written high byte
        // first. A 14-byte body gives 22, stored as 0, 0, 0, 22.
        const uint32_t n = uint32_t(body.size() + 8);
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + type + body;
    };
    // A JP2 file around a codestream, its colour box naming an enumerated space (method 1)
    // or carrying a profile (method 2), where the component count tells.
    auto jp2 = [&](Mode m, int method, int space) {
        const int nc = m == Mode::L ? 1 : m == Mode::RGB ? 3 : 4;
        // A braced list of chars keeps the zero bytes; a plain string literal would end at the
        // first one.
        std::string ihdr{0, 0, 0, 8, 0, 0, 0, 8, 0, char(nc), 7, 7, 0, 0};
        std::string colr{char(method), 0, 0, 0, 0, 0, char(space)};
        // The explicit length of 12 keeps the four zero bytes inside the ftyp body, for the same
        // reason. The ihdr and colr boxes are nested in jp2h, whose length therefore covers both.
        return box("jP  ", "\r\n\x87\n") + box("ftyp", std::string("jp2 \0\0\0\0jp2 ", 12)) +
               box("jp2h", box("ihdr", ihdr) + box("colr", colr)) +
               box("jp2c", imagefixtures::encodej2k(flat(m), false));
    };
    struct Case {
        std::string data, space;
    };
    // The last two rows must still yield a report: 20 bytes end before the SIZ segment reaches its
    // component count, and plain text has no header at all. Both come out as unknown instead of
    // failing.
    const std::vector<Case> cases{
        {imagefixtures::encodej2k(flat(Mode::L), false), "DeviceGray"},
        {imagefixtures::encodej2k(flat(Mode::RGB), false), "DeviceRGB"},
        {imagefixtures::encodej2k(flat(Mode::CMYK), false), "DeviceCMYK"},
        {jp2(Mode::L, 1, 17), "DeviceGray"},
        {jp2(Mode::RGB, 1, 16), "DeviceRGB"},
        {jp2(Mode::RGB, 1, 18), "DeviceRGB"},  // sYCC
        {jp2(Mode::RGB, 2, 0), "DeviceRGB"},
        {imagefixtures::encodej2k(flat(Mode::RGB), false).substr(0, 20), "unknown JPX colour unread"},
        {"not JPEG 2000", "unknown JPX colour unread"},
    };
    ScratchDir dir;
    for (auto& c : cases) {
        QPDF q;
        q.emptyPDF();
        QPDFPageDocumentHelper pages(q);
        // The dictionary has no /ColorSpace, which leaves the image data as the only source for
        // the answer.
        Obj img = colourpdf::stream(q, "", "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /BitsPerComponent 8 >>");
        // The bytes are already encoded, so they are stored as they stand under the /JPXDecode
        // filter, with null for no decode parameters.
        img.replaceStreamData(c.data, Obj::newName("/JPXDecode"), Obj::newNull());
        Obj p = colourpdf::page(q, "q 100 0 0 100 0 0 cm /Im0 Do Q", "<< /XObject << >> >>");
        // The image is an object of this QPDF and cannot be spelled in the resource string, so the
        // page starts with an empty /XObject. Handles share the object they refer to, so the
        // change reaches the page itself.
        p.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", img);
        colourpdf::add(pages, p);
        const std::string name = (dir / "jpx.pdf").string();
        QPDFWriter w(q, name.c_str());
        // preflight opens the file by name, so it must be written first; each case replaces the
        // one before.
        w.write();
        auto r = preflight(name);
        ASSERT_EQ(r.pages[0].colours.size(), 1u);
        EXPECT_EQ(r.pages[0].colours[0].space, c.space) << c.space;
        // The suffix sets a colour read from the image data apart from one stated in the
        // dictionary, which is reported as plain "image /Im0".
        EXPECT_EQ(r.pages[0].colours[0].by, "image /Im0 (JPEG 2000 data)");
    }
}
