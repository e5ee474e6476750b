/*
 * Checks the colour report that preflight makes of a PDF, from single colour spaces up to the
 * command-line program. Most tests write a named colour fixture into a scratch directory, run
 * preflight on it and look for expected entries in the page's lists of colours, images and fonts.
 * The colour models are tested directly on parsed space definitions, without a file. The last test
 * runs the built program through the shell and checks its exit status, text and JSON.
 */
#include "pdf/preflight.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "pdf/fixcol/colourpdf.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {
// Writes the named fixture into the directory and returns its path, which is valid for as long as
// the ScratchDir lives. An unknown name throws, so a misspelt case fails at once.
fs::path fixture(const ScratchDir& dir, const std::string& name) {
    for (auto& f : colourpdf::fixtures())
        if (f.name == name) {
            fs::path p = dir / (name + ".pdf");
            colourpdf::write(f, p);
            return p;
        }
    throw std::runtime_error("no fixture " + name);
}
}  // namespace

TEST(Preflight, FindsEveryUseOfColourAndWhatUsesIt) {
    ScratchDir dir;
    struct Case {
        std::string fixture, space, by;
    };
    // The "by" text names the operator, resource or group that brings the colour in. A fixture may
    // report further colours: "device" appears twice, once for its rg fill and once for its k
    // fill.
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
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto r = preflight(fixture(dir, c.fixture).string());
        ASSERT_EQ(r.pages.size(), 1u);
        bool found = false;
        for (auto& u : r.pages[0].colours) found = found || (u.space == c.space && u.by == c.by);
        EXPECT_TRUE(found) << reporttext(r);
        // Each fixture in the table holds some colour that gray does not allow, so this list
        // cannot be empty.
        EXPECT_FALSE(outside(r, Model::gray).empty());
    }
}

TEST(Preflight, ModelsFollowTheirDefinitions) {
    struct Case {
        std::string space;
        bool gray, cmyk, rgb;
    };
    // Gray fits all three models, and Lab fits none of them. Indexed follows its base and
    // Separation its alternate: /Gold over DeviceGray passes everywhere, while the separation over
    // RGB passes in rgb alone. A Pattern space with no underlying space rules nothing out.
    const std::vector<Case> cases{
        {"/DeviceGray", true, true, true},
        {"/DeviceRGB", false, false, true},
        {"/DeviceCMYK", false, true, false},
        {"[/CalGray << /WhitePoint [1 1 1] >>]", true, true, true},
        {colourpdf::calrgb, false, false, true},
        {colourpdf::lab, false, false, false},
        {"[/Indexed /DeviceCMYK 0 <00000000>]", false, true, false},
        {"[/Separation /Gold /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0] /N 1 >>]", true, true, true},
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
    // The spot model takes one spot Separation, whatever its alternate.
    auto sep = ColourSpace::resolve(QPDFObjectHandle::parse(colourpdf::separation));
    EXPECT_TRUE(sep->inmodel(Model::spot, "PANTONE Red"));
    EXPECT_FALSE(sep->inmodel(Model::spot, "Other"));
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
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(r.pages[0].mediabox, (std::array<double, 4>{0, 0, 200, 300}));
    auto t3 = preflight(fixture(dir, "type3").string());
    ASSERT_EQ(t3.pages[0].fonts.size(), 1u);
    EXPECT_EQ(t3.pages[0].fonts[0].type, "Type3");
}

TEST(Preflight, ProgramExpectsAModelAndWritesJson) {
    ScratchDir dir;
    const std::string prog = std::string(FOLVANE_BINARY_DIR) + "/pdfpreflight";
    if (!fs::exists(prog)) GTEST_SKIP() << "pdfpreflight is not built";
    fs::path in = fixture(dir, "device");
    // Both output streams go to the same out.txt, which is overwritten by the next run, so the
    // text has to be read before running again.
    auto run = [&](const std::string& args) {
        return std::system(fmt::format("'{}' {} '{}' > '{}' 2>&1", prog, args, in.string(), (dir / "out.txt").string()).c_str());
    };
    // Status 1 means that some colour lies outside the expected model. The k fill fits cmyk and
    // must not be listed, while the rg fill is reported.
    EXPECT_EQ(WEXITSTATUS(run("--expect cmyk")), 1);
    std::string out = testsupport::readfile(dir / "out.txt");
    EXPECT_NE(out.find("page 1, page content: DeviceRGB used by fill (rg)"), std::string::npos) << out;
    EXPECT_EQ(out.find("DeviceCMYK"), std::string::npos) << out;
    EXPECT_EQ(WEXITSTATUS(run("--expect rgb")), 1);  // the k fill is outside rgb
    EXPECT_EQ(WEXITSTATUS(run("--json --expect gray")), 1);
    // The whole file is parsed, so any message printed beside the JSON would make this fail.
    auto j = nlohmann::json::parse(testsupport::readfile(dir / "out.txt"));
    EXPECT_EQ(j["pages"].size(), 1u);
    EXPECT_EQ(j["expect"], "gray");
    EXPECT_EQ(j["outside"].size(), 3u);  // rg, RG and k; g is inside
    // With no model to hold the file against, the same colours end in status 0.
    EXPECT_EQ(WEXITSTATUS(run("")), 0);
}
