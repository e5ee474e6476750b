/*
 * Rewrites or measures the colours of page content and images for RGB and duotone output. Each
 * state's constructor sets its colour model and registers a handler that receives a colour
 * operator with its operands and returns the tokens to write; processImg does the same job for
 * images. PageRGBState turns colours into scn/SCN operators, PageDuoToneStateRead gathers the
 * saturation and value extremes of colours near a hue, and PageDuoToneStateWrite expresses such
 * colours as a two-component spot mix and the rest as grey. The two duotone states classify
 * colours by way of rgb_to_hsv.
 */
#include "pdf/fixcol/rgbstate.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "errors.h"
#include "pdf/fixcol/cmykstate.h"
#include "pdf/fixcol/colourspace.h"
#include "pdf/pdfimage.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {
auto& log() {
    static auto l = utils::logger("fixcol");
    return l;
}

std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Accepts a std::string or a C string, since std::any keeps the exact type it was given. A missing
// key, an empty value and a null pointer all give an empty string; any other type raises
// TypeError.
std::string kwstring(const KwArgs& options, const std::string& key) {
    auto it = options.find(key);
    if (it == options.end() || !it->second.has_value()) return {};
    if (auto s = std::any_cast<std::string>(&it->second)) return *s;
    if (auto c = std::any_cast<const char*>(&it->second)) return *c ? *c : "";
    throw TypeError(fmt::format("option {} is not a text", key));
}
}  // namespace

// All three results lie in 0..1 for components in 0..1. Greys, black included, return early with
// hue and saturation 0, which also avoids dividing by a zero spread.
std::array<double, 3> rgb_to_hsv(double r, double g, double b) {
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    if (mx == mn) return {0.0, 0.0, mx};
    double s = (mx - mn) / mx;
    double rc = (mx - r) / (mx - mn), gc = (mx - g) / (mx - mn), bc = (mx - b) / (mx - mn);
    double h;
    if (r == mx)
        h = bc - gc;
    else if (g == mx)
        h = 2.0 + rc - bc;
    else
        h = 4.0 + gc - rc;
    h = h / 6.0;
    // Hues just below red come out negative: (1, 0, 0.5) gives bc - gc = -0.5, then -0.083, and is
    // wrapped to 0.917.
    h -= std::floor(h);  // modulo 1, into 0..1
    return {h, s, mx};
}

// The integer part of h * 6 picks one of six sectors and f is the position inside it. A hue of 1
// gives sector 6, which wraps to 0 and equals red again. For h 0.5, s 0.5, v 0.8 the sector is 3
// and the result (0.4, 0.8, 0.8).
std::array<double, 3> hsv_to_rgb(double h, double s, double v) {
    if (s == 0.0) return {v, v, v};
    int i = int(h * 6.0);
    double f = h * 6.0 - i;
    double p = v * (1.0 - s), q = v * (1.0 - s * f), t = v * (1.0 - s * (1.0 - f));
    switch (((i % 6) + 6) % 6) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}

// ---------------------------------------------------------------------------------------

PageRGBState::PageRGBState() {
    model = Model::rgb;
    opmap["RG"] = "rg";
    opmap["G"] = "rg";
    opmap["g"] = "rg";
    handlers["rg"] = [](const std::string& op, std::vector<Operand>& ops, const KwArgs& options) {
        const bool stroke = op == "RG" || op == "G";
        std::vector<std::string> out;
        // With a cskey the colour space is selected right before the colour; without one, scn
        // relies on the space already current.
        std::string key = kwstring(options, "cskey");
        if (!key.empty()) {
            out.push_back("/" + key);
            out.push_back(stroke ? "CS" : "cs");
        }
        // A grey level becomes three equal components, so "0.5 g" ends as "0.5 0.5 0.5 scn". The
        // operands' own text is reused, so no digits change.
        const int times = (op == "g" || op == "G") ? 3 : 1;
        for (int i = 0; i < times; ++i)
            for (auto& o : ops) out.push_back(o.text);
        out.push_back(stroke ? "SCN" : "scn");
        return out;
    };
}

std::optional<Obj> PageRGBState::processImg(PDFImage& image) {
    if (!image.haspixels() || lower(image.cs).find("cmyk") == std::string::npos) return std::nullopt;
    // The pixels are converted first, then both colour space fields are set to match them, before
    // asXobj builds the new object.
    image.img = profiled ? cmykimagetorgb(*image.img) : convert(*image.img, Mode::RGB);
    image.colorspace = Obj::newName("/DeviceRGB");
    image.cs = "/DeviceRGB";
    return image.asXobj();
}

// ---------------------------------------------------------------------------------------

PageDuoToneStateRead::PageDuoToneStateRead(double hue_, double hrange_) : hue(hue_), hrange(hrange_) {
    model = Model::spot;
    readonly = true;
    opmap["RG"] = "rg";
    // The handler captures this and updates the members of this very object; a copied or moved
    // state would still report to the original. The operator is returned unchanged.
    handlers["rg"] = [this](const std::string& op, std::vector<Operand>& ops, const KwArgs&) {
        auto [r, g, b] = rgboperands(op, ops);
        auto [h, s, v] = rgb_to_hsv(r, g, b);
        if (std::abs(h - hue) <= hrange) {
            // Element 0 holds the smallest value seen and element 1 the largest: {0.4, 0.6}
            // becomes {0.4, 0.7} after a saturation of 0.7.
            sats = {std::min(sats[0], s), std::max(sats[1], s)};
            values = {std::min(values[0], v), std::max(values[1], v)};
        }
        std::vector<std::string> out;
        for (auto& o : ops) out.push_back(o.text);
        out.push_back(op);
        return out;
    };
}

// Merges an image's result, saturation first and value second. Only the upper ends can grow; the
// lower ends come from the content operators alone.
void PageDuoToneStateRead::add_analysis(const std::optional<std::pair<double, double>>& results) {
    if (!results) return;
    sats[1] = std::max(sats[1], results->first);
    values[1] = std::max(values[1], results->second);
}

std::optional<Obj> PageDuoToneStateRead::processImg(PDFImage& image) {
    add_analysis(image.analyse(hue, hrange));
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------

PageDuoToneStateWrite::PageDuoToneStateWrite(bool hashue_, std::array<double, 3> spothsv_, double hrange_,
                                             std::string name_, std::shared_ptr<ImageCache> imgcache_,
                                             Obj spotcspace_)
    : PdfStreamParser(std::move(imgcache_)),
      hashue(hashue_),
      spothsv(spothsv_),
      hrange(hrange_),
      name(std::move(name_)),
      spotcspace(spotcspace_) {
    // Without a spot hue everything is written as grey, so the model is gray and no spot name is
    // announced.
    model = hashue ? Model::spot : Model::gray;
    spotname = hashue ? name : std::string();
    opmap["RG"] = "rg";
    handlers["rg"] = [this](const std::string& op, std::vector<Operand>& ops, const KwArgs&) {
        const bool fill = op == "rg";
        auto [r, g, b] = rgboperands(op, ops);
        if (auto mix = spotmix(r, g, b)) {
            usesColour = true;
            return std::vector<std::string>{spotkey, fill ? "cs" : "CS", fmt::format("{:.2f}", mix->first),
                                            fmt::format("{:.2f}", mix->second), fill ? "scn" : "SCN"};
        }
        // Weighted brightness of a colour outside the spot range: pure red becomes "0.30 g".
        double y = 0.30 * r + 0.59 * g + 0.11 * b;
        return std::vector<std::string>{fmt::format("{:.2f}", y), fill ? "g" : "G"};
    };
}

// The first number is how much darker the colour is than the spot, the second its saturation
// relative to the spot's, whose saturation must not be 0. With spot s 0.8 and v 0.9, a colour of s
// 0.4 and v 0.7 gives 0.2 and 0.5. Nearly grey colours are refused, as their hue means little.
std::optional<std::pair<double, double>> PageDuoToneStateWrite::spotmix(double r, double g, double b) const {
    auto [h, s, v] = rgb_to_hsv(r, g, b);
    if (!hashue || std::abs(h - spothsv[0]) > hrange || s <= 0.01) return std::nullopt;
    return std::pair{spothsv[2] - v, s / spothsv[1]};
}

PdfStreamParser::OutColour PageDuoToneStateWrite::outcolour(const DeviceColour& c) {
    const DeviceColour rgb = c.n == 3 ? c
                             : c.n == 1
                                 ? DeviceColour{3, {c.v[0], c.v[0], c.v[0], 0}}
                                 : DeviceColour{3, {(1 - c.v[0]) * (1 - c.v[3]), (1 - c.v[1]) * (1 - c.v[3]), (1 - c.v[2]) * (1 - c.v[3]), 0}};
    if (auto mix = spotmix(rgb.v[0], rgb.v[1], rgb.v[2])) {
        usesColour = true;
        // A colour brighter than the spot gives a negative first component, which is clamped to 0.
        return {true, {std::clamp(mix->first, 0.0, 1.0), std::clamp(mix->second, 0.0, 1.0)}};
    }
    return {false, {luma(rgb)}};
}

std::optional<Obj> PageDuoToneStateWrite::processImg(PDFImage& image) {
    log()->debug("spotting from {} [{}, {}, {}] {} {}", image.cs, spothsv[0], spothsv[1], spothsv[2], hrange, name);
    if (!image.haspixels()) return std::nullopt;
    // The flag is only ever raised, here and for content colours, so one spot colour anywhere is
    // enough to set it.
    if (image.duotone(hashue, spothsv, hrange, spotcspace, Obj::newName("/DeviceGray"))) usesColour = true;
    return image.asXobj();
}

}  // namespace folvane::pdf
