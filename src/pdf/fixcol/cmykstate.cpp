/*
 * Rewrites a page's colours for CMYK output. The constructor installs one handler per colour
 * operator, each turning an operator and its operands into the tokens to write; parsepage resets
 * the per-page state before the base parser runs, and processImg deals with images. Operators and
 * images use the same maxsat, read from the options once at construction.
 */
#include "pdf/fixcol/cmykstate.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "errors.h"
#include "pdf/fixcol/colour.h"
#include "pdf/pdfimage.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {
auto& log() {
    static auto l = utils::logger("fixcol");
    return l;
}
}  // namespace

// The stored type has to match exactly, since any_cast converts nothing: a number put in as
// unsigned or bool raises TypeError. An entry holding an empty any counts as absent.
double kwnumber(const KwArgs& options, const std::string& key, double def) {
    auto it = options.find(key);
    if (it == options.end() || !it->second.has_value()) return def;
    const std::any& v = it->second;
    if (auto d = std::any_cast<double>(&v)) return *d;
    if (auto f = std::any_cast<float>(&v)) return *f;
    if (auto i = std::any_cast<int>(&v)) return *i;
    if (auto l = std::any_cast<long>(&v)) return double(*l);
    throw TypeError(fmt::format("option {} is not a number", key));
}

std::array<double, 3> rgboperands(const std::string& op, const std::vector<Operand>& operands) {
    if (operands.size() < 3)
        throw ValueError(fmt::format("{} needs three colour operands, found {}", op, operands.size()));
    std::array<double, 3> out{};
    for (size_t i = 0; i < 3; ++i) {
        // Counted from the end, so surplus leading operands are ignored: of 9 0.2 0.4 0.6 the last
        // three are taken.
        const Operand& o = operands[operands.size() - 3 + i];
        const char* s = o.text.c_str();
        char* end = nullptr;
        double v = o.kind == Operand::Kind::Number ? std::strtod(s, &end) : 0.0;
        // `end == s` catches text with no number in it, `*end` catches a number with something
        // after it, such as 0.5x.
        if (o.kind != Operand::Kind::Number || end == s || *end != '\0')
            throw ValueError(fmt::format("could not convert colour operand '{}' of {} to a number", excerpt(o.text), op));
        out[i] = v;
    }
    return out;
}

PageCMYKState::PageCMYKState(double threshold_, const KwArgs& options)
    : threshold(threshold_), maxsat(kwnumber(options, "maxsat", 0.0)), gstates(Obj::newNull()) {
    model = Model::cmyk;
    modelmaxsat = maxsat;
    opmap["K"] = "k";
    opmap["RG"] = "rg";
    // The gs and rg handlers capture `this`, so the object must stay at the address where it was
    // built.
    handlers["gs"] = [this](const std::string& op, std::vector<Operand>& ops, const KwArgs&) {
        if (!ops.empty()) currgs = ops.back().text;
        std::vector<std::string> out;
        for (auto& o : ops) out.push_back(o.text);
        out.push_back(op);
        return out;
    };
    handlers["k"] = [](const std::string& op, std::vector<Operand>& ops, const KwArgs&) {
        std::vector<std::string> out;
        for (auto& o : ops) out.push_back(o.text);
        out.push_back(op);
        return out;
    };
    handlers["rg"] = [this](const std::string& op, std::vector<Operand>& ops, const KwArgs&) {
        auto [r, g, b] = rgboperands(op, ops);
        const bool fill = op == "rg";
        // Neutral only when no two channels differ by more than 0.01, as for images: a
        // wider test greys out clear pale and mid colours. The red channel is the level.
        constexpr double near = 0.01 + 1e-9;  // 0.01 itself, whatever the binary rounding
        if (std::abs(r - g) <= near && std::abs(r - b) <= near && std::abs(g - b) <= near)
            return std::vector<std::string>{fmt::format("{:.2f}", r), fill ? "g" : "G"};
        // With no limit, 1 0 0 rg becomes 0 1 1 0 k. With maxsat 1.5 the inks sum to 2, are scaled
        // by 0.75 and give 0 0.75 0.75 0 k.
        auto cmyk = rgb_to_cmyk(r, g, b, maxsat);
        return std::vector<std::string>{simplefloat(cmyk[0]), simplefloat(cmyk[1]), simplefloat(cmyk[2]),
                                        simplefloat(cmyk[3]), fill ? "k" : "K"};
    };
}

void PageCMYKState::parsepage(Obj page, const PdfDocument& doc, Obj gstates_, const KwArgs& options) {
    gstates = gstates_;
    // One object serves page after page, so the state selected on the previous page must be
    // forgotten before parsing starts.
    currgs.reset();
    PdfStreamParser::parsepage(page, doc, options);
}

namespace {
bool contains(std::string s, std::string_view what) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s.find(what) != std::string::npos;
}
}  // namespace

std::optional<Obj> PageCMYKState::processImg(PDFImage& image) {
    if (!image.haspixels()) return std::nullopt;
    // Greyscale is tried first, and the CMYK conversion runs only when rgb_black declines.
    if (contains(image.cs, "rgb")) {
        if (!image.rgb_black()) image.rgb_cmyk(maxsat);
        log()->debug("After convert to CMYK, img.cs={}", image.cs);
        return image.asXobj();
    }
    if (contains(image.cs, "cmyk") && maxsat > 1.0) {
        image.cmyk_maxsat(maxsat);
        return image.asXobj();
    }
    // Judged by channel count, so a four-channel image whose space name lacks "cmyk" is tested for
    // neutrality too. An empty result means that nothing was converted.
    if (image.channels() == 4) {
        if (image.cmyk_black()) return image.asXobj();
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace folvane::pdf
