/*
 * Turns PDF colour space objects into ColourSpace values, and colours or image samples given in
 * them into grey, RGB or CMYK numbers. resolve builds the description, recursing into alternate
 * and base spaces; device clamps the operands and follows the same chain down to a DeviceColour,
 * which modelcolour then carries into the output model. devicepixels takes that path for image
 * samples. LittleCMS does the calibrated, Lab, ICC RGB and CMYK-to-RGB conversions, and inmodel
 * and kept tell whether a space already suits an output model.
 */
#include "pdf/fixcol/colourspace.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <lcms2.h>

#include "errors.h"
#include "pdf/fixcol/colour.h"
#include "utils/environment.h"

namespace folvane::pdf {

namespace {

// Entries that are not numbers are dropped, so one bad entry shortens the result. Callers compare
// the size with what they need and replace the whole list by a default when it differs.
std::vector<double> nums(Obj a) {
    std::vector<double> out;
    if (!a.isArray()) return out;
    for (auto& o : a.getArrayAsVector())
        if (o.isNumber()) out.push_back(o.getNumericValue());
    return out;
}

// NaN is tested first because std::clamp would hand it back unchanged.
double clip01(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

// A LittleCMS transform from some space to sRGB, in doubles.
struct Transform {
    cmsHTRANSFORM h = nullptr;
    Transform() = default;
    // The destructor deletes the handle, so a copy would delete it twice; transforms are shared
    // through shared_ptr instead.
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    ~Transform() {
        if (h) cmsDeleteTransform(h);
    }
};

// Takes over `in` and closes it whether or not the transform succeeds, so a caller must not close
// it again. The profiles can go because a LittleCMS transform does not need them once created. A
// null profile or a failed transform gives null.
std::shared_ptr<Transform> tosrgb(cmsHPROFILE in, cmsUInt32Number informat) {
    auto t = std::make_shared<Transform>();
    if (!in) return nullptr;
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    t->h = cmsCreateTransform(in, informat, out, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    if (!t->h) return nullptr;
    return t;
}

// XYZ to chromaticity plus luminance: 0.9505, 1, 1.089 sums to 3.0395 and gives x 0.3127, y
// 0.3290. A sum of zero or less cannot be divided by and yields that same white.
cmsCIExyY xyyof(double X, double Y, double Z) {
    const double s = X + Y + Z;
    if (s <= 0) return {0.3127, 0.3290, 1.0};
    return {X / s, Y / s, Y};
}

std::string readfile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Names that resolve takes as they stand, without a lookup in the resources.
const std::array<const char*, 4> devicenames{"/DeviceGray", "/DeviceRGB", "/DeviceCMYK", "/Pattern"};

}  // namespace

struct ColourSpace::Cms {
    // Null when no transform could be made. device then uses the alternate for ICC, and yields
    // black for CalRGB and Lab.
    std::shared_ptr<Transform> t;
    // Lab: its ranges are kept in `ranges`; inputs are L, a, b as PDF gives them.
};

std::string modelname(Model m) {
    switch (m) {
    case Model::gray: return "gray";
    case Model::cmyk: return "cmyk";
    case Model::spot: return "spot";
    case Model::rgb: return "rgb";
    }
    return "";
}

// Matches the exact, case-sensitive names modelname gives. A new model has to be added to this
// list as well as to that switch.
std::optional<Model> modelfromname(const std::string& name) {
    for (Model m : {Model::gray, Model::cmyk, Model::spot, Model::rgb})
        if (modelname(m) == name) return m;
    return std::nullopt;
}

// Undoes the #xx escapes of PDF names: A#20B becomes "A B". A # without two hex digits after it
// stays as it is, and decoded characters are not scanned again, so #2341 gives #41.
std::string decodedname(std::string_view token) {
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    std::string out;
    out.reserve(token.size());
    for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '#' && i + 2 < token.size() && hex(token[i + 1]) >= 0 && hex(token[i + 2]) >= 0) {
            out.push_back(char(hex(token[i + 1]) * 16 + hex(token[i + 2])));
            i += 2;
        } else {
            out.push_back(token[i]);
        }
    }
    return out;
}

// A link of an immutable list, innermost resources first. Scopes made from the same outer scope
// share its nodes.
struct ResourceScope::Node {
    Obj res;
    std::shared_ptr<const Node> next;
};

ResourceScope ResourceScope::inner(Obj resources) const {
    // Without a dictionary of its own, the content goes on seeing the surrounding resources.
    if (!resources.isDictionary()) return *this;
    ResourceScope s;
    s.node_ = std::make_shared<const Node>(Node{resources, node_});
    return s;
}

Obj ResourceScope::innermost() const { return node_ ? node_->res : Obj::newNull(); }

// Searches outwards, so an inner entry hides an outer one of the same name, while a dictionary
// lacking the name does not end the search. The second value is the resource dictionary that held
// the entry; both are null when there is none.
std::pair<Obj, Obj> ResourceScope::find(const std::string& category, const std::string& name) const {
    for (const Node* n = node_.get(); n; n = n->next.get()) {
        Obj res = n->res;
        Obj dict = res.getKey(category);
        if (dict.isDictionary() && dict.hasKey(name)) return {dict.getKey(name), res};
    }
    return {Obj::newNull(), Obj::newNull()};
}

// Each nested space is one level deeper: Indexed over Separation over DeviceCMYK uses depths 0, 1
// and 2. The limit also ends the recursion for a space that refers to itself.
std::shared_ptr<const ColourSpace> ColourSpace::resolve(Obj space, const ResourceScope& resources, int depth) {
    if (depth > 8) throw ValueError("colour spaces nest too deep");
    auto cs = std::make_shared<ColourSpace>();
    if (space.isName()) {
        const std::string n = space.getName();
        // Device names and their short forms skip the lookup, so a resource entry of the same name
        // has no effect on them.
        const bool device = std::find(devicenames.begin(), devicenames.end(), n) != devicenames.end() ||
                            n == "/G" || n == "/RGB" || n == "/CMYK" || n == "/I";
        if (!device) {
            Obj found = resources.find("/ColorSpace", n).first;
            if (found.isNull()) {
                cs->name = n;
                cs->obj = space;
                return cs;  // Unknown
            }
            // The definition is resolved with an empty scope, so a further resource name inside it
            // comes out as Unknown. Two entries that name each other therefore cannot loop.
            return resolve(found, ResourceScope(), depth + 1);
        }
    }
    cs->obj = space;
    // A family may stand alone as a name or lead an array, so /DeviceRGB and [/DeviceRGB] resolve
    // alike.
    Obj fam = space.isArray() && space.getArrayNItems() > 0 ? space.getArrayItem(0) : space;
    if (!fam.isName()) throw ValueError(fmt::format("a colour space that is not a name or array: {}", excerpt(objtext(space))));
    std::string f = fam.getName();
    static const std::map<std::string, std::string> abbreviations{
        {"/G", "/DeviceGray"}, {"/RGB", "/DeviceRGB"}, {"/CMYK", "/DeviceCMYK"}, {"/I", "/Indexed"}};
    if (auto it = abbreviations.find(f); it != abbreviations.end()) f = it->second;
    cs->name = f;
    // Gives null for a missing element or a bare name, so the branches below need no length checks
    // of their own.
    auto item = [&](int i) { return space.isArray() && space.getArrayNItems() > i ? space.getArrayItem(i) : Obj::newNull(); };
    if (f == "/DeviceGray" || f == "/G") {
        cs->kind = CsKind::Gray;
    } else if (f == "/DeviceRGB" || f == "/RGB") {
        cs->kind = CsKind::RGB;
        cs->ncomp = 3;
    } else if (f == "/DeviceCMYK" || f == "/CMYK") {
        cs->kind = CsKind::CMYK;
        cs->ncomp = 4;
    } else if (f == "/CalGray") {
        cs->kind = CsKind::CalGray;
        // For this kind alone `ranges` holds a gamma and not bounds. Code that reads it as bounds
        // has to exclude CalGray, as clamp, device and devicepixels do.
        Obj g = item(1).isDictionary() ? item(1).getKey("/Gamma") : Obj::newNull();
        cs->ranges = {g.isNumber() ? g.getNumericValue() : 1.0};  // the gamma, kept here
    } else if (f == "/CalRGB") {
        cs->kind = CsKind::CalRGB;
        cs->ncomp = 3;
        Obj p = item(1);
        auto wp = nums(p.isDictionary() ? p.getKey("/WhitePoint") : Obj::newNull());
        auto gamma = nums(p.isDictionary() ? p.getKey("/Gamma") : Obj::newNull());
        auto m = nums(p.isDictionary() ? p.getKey("/Matrix") : Obj::newNull());
        if (wp.size() != 3) wp = {0.9505, 1.0, 1.089};
        if (gamma.size() != 3) gamma = {1, 1, 1};
        if (m.size() != 9) m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        cmsCIExyY white = xyyof(wp[0], wp[1], wp[2]);
        // Each triple of Matrix is the XYZ of one primary: 0.4124 0.2126 0.0193 gives x 0.640, y
        // 0.330.
        cmsCIExyYTRIPLE prim{xyyof(m[0], m[1], m[2]), xyyof(m[3], m[4], m[5]), xyyof(m[6], m[7], m[8])};
        cmsToneCurve* curves[3];
        for (int i = 0; i < 3; ++i) curves[i] = cmsBuildGamma(nullptr, gamma[size_t(i)]);
        cmsHPROFILE prof = cmsCreateRGBProfile(&white, &prim, curves);
        // The profile holds its own copies of the curves, so these can be freed now. The profile
        // itself passes to tosrgb, which closes it.
        for (auto* c : curves) cmsFreeToneCurve(c);
        auto cms = std::make_shared<Cms>();
        cms->t = tosrgb(prof, TYPE_RGB_DBL);
        cs->cms = cms;
    } else if (f == "/Lab") {
        cs->kind = CsKind::Lab;
        cs->ncomp = 3;
        Obj p = item(1);
        auto wp = nums(p.isDictionary() ? p.getKey("/WhitePoint") : Obj::newNull());
        auto r = nums(p.isDictionary() ? p.getKey("/Range") : Obj::newNull());
        if (r.size() != 4) r = {-100, 100, -100, 100};
        // L is fixed at 0 to 100 and the two pairs of Range follow, so clamp can treat the three
        // components by one rule.
        cs->ranges = {0, 100, r[0], r[1], r[2], r[3]};
        if (wp.size() != 3) wp = {0.9642, 1.0, 0.8249};
        cmsCIExyY white = xyyof(wp[0], wp[1], wp[2]);
        auto cms = std::make_shared<Cms>();
        cms->t = tosrgb(cmsCreateLab4Profile(&white), TYPE_Lab_DBL);
        cs->cms = cms;
    } else if (f == "/ICCBased") {
        cs->kind = CsKind::ICC;
        Obj prof = item(1);
        if (!prof.isStream()) throw ValueError("an ICCBased colour space without a profile stream");
        Obj n = prof.getDict().getKey("/N");
        // An /N that is missing or not an integer becomes 0 and is refused by the test below.
        cs->ncomp = n.isInteger() ? n.getIntValueAsInt() : 0;
        if (cs->ncomp != 1 && cs->ncomp != 3 && cs->ncomp != 4)
            throw ValueError(fmt::format("an ICCBased colour space with N {}", excerpt(objtext(n))));
        cs->ranges = nums(prof.getDict().getKey("/Range"));
        // A Range of the wrong length is dropped whole in favour of 0 to 1 for each component.
        if (cs->ranges.size() != size_t(2 * cs->ncomp)) {
            cs->ranges.clear();
            for (int i = 0; i < cs->ncomp; ++i) cs->ranges.insert(cs->ranges.end(), {0.0, 1.0});
        }
        Obj alt = prof.getDict().getKey("/Alternate");
        // The alternate is resolved for every N: device uses it for one and four components, and
        // for three when the profile gives no transform. Without /Alternate the device space with
        // the same component count stands in.
        cs->base = resolve(alt.isNull() ? Obj::newName(cs->ncomp == 1 ? "/DeviceGray" : cs->ncomp == 3 ? "/DeviceRGB"
                                                                                                         : "/DeviceCMYK")
                                        : alt,
                           resources, depth + 1);
        if (cs->ncomp == 3) {
            std::string data = decodeddata(prof);
            cmsHPROFILE h = cmsOpenProfileFromMem(data.data(), cmsUInt32Number(data.size()));
            auto cms = std::make_shared<Cms>();
            // Exactly one side closes the profile: tosrgb when it is RGB, the branch below when it
            // is something else.
            if (h && cmsGetColorSpace(h) == cmsSigRgbData) cms->t = tosrgb(h, TYPE_RGB_DBL);
            else if (h) cmsCloseProfile(h);
            cs->cms = cms;  // without a transform the alternate shows the colour
        }
    } else if (f == "/Indexed" || f == "/I") {
        cs->kind = CsKind::Indexed;
        cs->base = resolve(item(1), resources, depth + 1);
        Obj hi = item(2);
        // Clamped to 0 to 255, which bounds the palette size computed below.
        cs->hival = hi.isNumber() ? std::clamp(int(hi.getNumericValue()), 0, 255) : 0;
        cs->ranges = {0.0, double(cs->hival)};
        Obj look = item(3);
        std::string table = look.isString() ? look.getStringValue() : look.isStream() ? decodeddata(look) : "";
        // Sized for all entries and filled with zeros, so a short table leaves zero components and
        // surplus bytes are ignored. With hival 3 over an RGB base it has 4 * 3 = 12 bytes, and
        // device can index it without checking the table's length.
        cs->palette.assign(size_t(cs->hival + 1) * size_t(cs->base->ncomp), 0);
        std::copy_n(table.begin(), std::min(table.size(), cs->palette.size()), cs->palette.begin());
    } else if (f == "/Separation" || f == "/DeviceN") {
        cs->kind = f == "/Separation" ? CsKind::Separation : CsKind::DeviceN;
        Obj names = item(1);
        if (cs->kind == CsKind::Separation) {
            // Colorants are stored without their slash, the form in which "Black", "None" and the
            // spot name are compared.
            if (names.isName()) cs->colorants.push_back(names.getName().substr(1));
        } else if (names.isArray()) {
            for (auto& n : names.getArrayAsVector())
                if (n.isName()) cs->colorants.push_back(n.getName().substr(1));
        }
        // At least one component, even when no usable colorant name was found.
        cs->ncomp = std::max<int>(1, int(cs->colorants.size()));
        cs->base = resolve(item(2), resources, depth + 1);
        cs->tint = PdfFunction::read(item(3));
    } else if (f == "/Pattern") {
        cs->kind = CsKind::Pattern;
        // A plain Pattern has no operands of its own; one with an underlying space takes that
        // space's count.
        cs->ncomp = 0;
        if (!item(1).isNull()) {
            cs->base = resolve(item(1), resources, depth + 1);
            cs->ncomp = cs->base->ncomp;
        }
    } else {
        cs->kind = CsKind::Unknown;
    }
    return cs;
}

// The colour in force when a space has just been selected. For tints 1 is full ink, unlike the
// zeros of the other spaces, and four-component spaces start at pure black.
std::vector<double> ColourSpace::initial() const {
    switch (kind) {
    case CsKind::CMYK: return {0, 0, 0, 1};
    case CsKind::Separation:
    case CsKind::DeviceN: return std::vector<double>(size_t(ncomp), 1.0);
    case CsKind::Lab: return {0, 0, 0};
    case CsKind::ICC:
        if (ncomp == 4) return {0, 0, 0, 1};
        return std::vector<double>(size_t(ncomp), 0.0);
    default: return std::vector<double>(size_t(std::max(ncomp, 1)), 0.0);
    }
}

std::vector<double> ColourSpace::clamp(std::vector<double> c) const {
    for (size_t i = 0; i < c.size(); ++i) {
        double lo = 0, hi = 1;
        // Components without a pair in `ranges` are held to 0 to 1.
        if (2 * i + 1 < ranges.size() && kind != CsKind::CalGray) {
            lo = ranges[2 * i];
            hi = ranges[2 * i + 1];
        }
        if (std::isnan(c[i])) c[i] = lo;
        // Sorting the bounds matters because std::clamp is undefined when the lower one exceeds
        // the upper, as with a Range of [1 0].
        c[i] = std::clamp(c[i], std::min(lo, hi), std::max(lo, hi));
        // An index is rounded to the nearest entry, 2.6 to 3. The bounds are whole numbers, so
        // rounding cannot leave them.
        if (kind == CsKind::Indexed) c[i] = std::floor(c[i] + 0.5);
    }
    return c;
}

DeviceColour ColourSpace::device(const std::vector<double>& in) const {
    std::vector<double> c = clamp(in);
    // Missing operands become 0 and surplus ones are cut, so the cases below can index up to the
    // component count.
    c.resize(size_t(std::max(ncomp, 1)), 0.0);
    DeviceColour out;
    if (kind == CsKind::Unknown) c = clamp(in);  // read by the operand count below
    auto viacms = [&](const std::vector<double>& v) {
        double src[3] = {v[0], v[1], v[2]}, dst[3] = {0, 0, 0};
        // Without a transform dst keeps its zeros and the colour comes out black.
        if (cms && cms->t) cmsDoTransform(cms->t->h, src, dst, 1);
        out.n = 3;
        for (int i = 0; i < 3; ++i) out.v[size_t(i)] = clip01(dst[i]);
    };
    switch (kind) {
    case CsKind::Gray: out = {1, {c[0], 0, 0, 0}}; break;
    case CsKind::RGB: out = {3, {c[0], c[1], c[2], 0}}; break;
    case CsKind::CMYK: out = {4, {c[0], c[1], c[2], c[3]}}; break;
    case CsKind::CalGray: {
        // The lightness a viewer shows: gamma to linear light, then the sRGB encoding.
        double y = std::pow(clip01(c[0]), ranges.empty() ? 1.0 : ranges[0]);
        // With gamma 2.2, an operand of 0.5 gives y of about 0.218 and a result of about 0.504.
        y = y <= 0.0031308 ? 12.92 * y : 1.055 * std::pow(y, 1 / 2.4) - 0.055;
        out = {1, {clip01(y), 0, 0, 0}};
        break;
    }
    case CsKind::CalRGB:
    case CsKind::Lab: viacms(c); break;
    case CsKind::ICC:
        if (ncomp == 3 && cms && cms->t) viacms(c);
        else out = base ? base->device(c) : DeviceColour{};
        break;
    case CsKind::Indexed: {
        // `e` is the byte where the entry starts: entry 2 over a three-component base begins at
        // byte 6.
        const size_t nb = size_t(base->ncomp), e = size_t(std::clamp(int(c[0]), 0, hival)) * nb;
        std::vector<double> bc(nb);
        for (size_t k = 0; k < nb; ++k) {
            const double v = palette[e + k] / 255.0;
            // Palette bytes span the base's ranges (Lab, ICC) as samples do.
            const double lo = 2 * k + 1 < base->ranges.size() && base->kind != CsKind::CalGray ? base->ranges[2 * k] : 0;
            const double hi = 2 * k + 1 < base->ranges.size() && base->kind != CsKind::CalGray ? base->ranges[2 * k + 1] : 1;
            // Over Lab with Range -100 to 100, a byte of 51 is 0.2 of the span: 20 for L, -60 for
            // a.
            bc[k] = lo + v * (hi - lo);
        }
        out = base->device(bc);
        break;
    }
    case CsKind::Separation:
    case CsKind::DeviceN:
        if (colorants.size() == 1 && colorants[0] == "Black") {
            // The black plate, whatever the tint transform says.
            out = {1, {1 - c[0], 0, 0, 0}};
            break;
        }
        // The function's result may differ in length from the base's component count; the base's
        // own device call pads or cuts it.
        out = base->device(tint(c));
        break;
    case CsKind::Pattern: out = base ? base->device(c) : DeviceColour{}; break;
    case CsKind::Unknown:
        // A space we cannot resolve: read the operands by their count.
        if (c.size() >= 4) out = {4, {clip01(c[0]), clip01(c[1]), clip01(c[2]), clip01(c[3])}};
        else if (c.size() == 3) out = {3, {clip01(c[0]), clip01(c[1]), clip01(c[2]), 0}};
        else if (c.size() == 1 || c.size() == 2) out = {1, {clip01(c[0]), 0, 0, 0}};
        else throw ValueError("a colour without operands in a space that does not say how many it has");
        break;
    }
    return out;
}

// True when colours in this space already belong to the model. Grey belongs to every model, an
// Indexed or Pattern space is judged by its base, and Lab and unknown spaces belong to none.
bool ColourSpace::inmodel(Model m, const std::string& spotname) const {
    switch (kind) {
    case CsKind::Gray:
    case CsKind::CalGray: return true;
    case CsKind::RGB:
    case CsKind::CalRGB: return m == Model::rgb;
    case CsKind::CMYK: return m == Model::cmyk;
    case CsKind::ICC: return ncomp == 1 || (ncomp == 3 && m == Model::rgb) || (ncomp == 4 && m == Model::cmyk);
    case CsKind::Lab:
    case CsKind::Unknown: return false;
    case CsKind::Indexed: return base && base->inmodel(m, spotname);
    case CsKind::Separation:
    case CsKind::DeviceN:
        if (paintsnothing()) return true;
        // For these two models each plate counts: a DeviceN of Black and Cyan fails even if its
        // alternate is grey. For cmyk and rgb the alternate decides, at the end of this case.
        if (m == Model::gray || m == Model::spot) {
            // Judged by the plates it prints on, whatever the alternate.
            return !colorants.empty() && std::all_of(colorants.begin(), colorants.end(), [&](const std::string& c) {
                return c == "Black" || c == "None" || (m == Model::spot && !spotname.empty() && c == spotname);
            });
        }
        return base && base->inmodel(m);
    case CsKind::Pattern: return !base || base->inmodel(m, spotname);
    }
    return false;
}

// The test for an empty list is needed because all_of is true for one.
bool ColourSpace::paintsnothing() const {
    return (kind == CsKind::Separation || kind == CsKind::DeviceN) && !colorants.empty() &&
           std::all_of(colorants.begin(), colorants.end(), [](const std::string& c) { return c == "None"; });
}

// Narrower than inmodel for tint spaces: Separation Black is in the gray model but not kept there.
// For the spot model with the name Gold, a DeviceN of Black and Gold is kept, while Black alone is
// not.
bool ColourSpace::kept(Model m, const std::string& spotname) const {
    if (!inmodel(m, spotname)) return false;
    switch (kind) {
    case CsKind::Separation:
    case CsKind::DeviceN:
        if (m != Model::gray && m != Model::spot) return true;
        return paintsnothing() || (m == Model::spot && !spotname.empty() &&
                                   std::find(colorants.begin(), colorants.end(), spotname) != colorants.end());
    // The base exists here, since inmodel has already returned false for an Indexed space without
    // one.
    case CsKind::Indexed: return base->kept(m, spotname);
    case CsKind::Pattern: return !base || base->kept(m, spotname);
    default: return true;
    }
}

// Gives text such as Indexed(256)/ICCBased(3) or Separation(Gold)/DeviceCMYK, with the base
// described by the same method. The number for Indexed is the entry count, one more than hival.
std::string ColourSpace::describe() const {
    std::string n = name.size() > 1 && name[0] == '/' ? name.substr(1) : name;
    switch (kind) {
    case CsKind::ICC: return fmt::format("ICCBased({})", ncomp);
    case CsKind::Indexed: return fmt::format("Indexed({})/{}", hival + 1, base->describe());
    case CsKind::Separation:
    case CsKind::DeviceN: {
        std::string names;
        for (auto& c : colorants) names += (names.empty() ? "" : ",") + c;
        return fmt::format("{}({})/{}", n, names, base->describe());
    }
    case CsKind::Pattern: return base ? "Pattern/" + base->describe() : "Pattern";
    case CsKind::Unknown: return fmt::format("unknown {}", n);
    default: return n;
    }
}

double luma(const DeviceColour& c) {
    switch (c.n) {
    case 1: return c.v[0];
    case 3: return 0.30 * c.v[0] + 0.59 * c.v[1] + 0.11 * c.v[2];
    default: {
        // Each ink becomes light, (1 - ink) * (1 - black), before weighting: 0 1 1 0 leaves only
        // red and gives 0.30.
        const double k = 1 - c.v[3];
        return 0.30 * (1 - c.v[0]) * k + 0.59 * (1 - c.v[1]) * k + 0.11 * (1 - c.v[2]) * k;
    }
    }
}

namespace {
// The resource directory's CMYK profile, or null when it is missing or not CMYK.
cmsHPROFILE cmykprofile() {
    auto file = utils::pycodedir() / "default_cmyk.icc";
    std::string data = std::filesystem::is_regular_file(file) ? readfile(file) : std::string();
    cmsHPROFILE h = data.empty() ? nullptr : cmsOpenProfileFromMem(data.data(), cmsUInt32Number(data.size()));
    // A profile of another colour space is closed and treated as missing. A handle that is
    // returned belongs to the caller, who has to close it.
    if (h && cmsGetColorSpace(h) != cmsSigCmykData) {
        cmsCloseProfile(h);
        h = nullptr;
    }
    return h;
}
}  // namespace

Image cmykimagetorgb(const Image& cmyk) {
    // Made once per process, on first use, and kept for its life.
    static const std::shared_ptr<Transform> t = [] {
        cmsHPROFILE h = cmykprofile();
        if (!h) return std::shared_ptr<Transform>();
        auto tr = std::make_shared<Transform>();
        cmsHPROFILE out = cmsCreate_sRGBProfile();
        tr->h = cmsCreateTransform(h, TYPE_CMYK_8, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
        cmsCloseProfile(h);
        cmsCloseProfile(out);
        return tr->h ? tr : std::shared_ptr<Transform>();
    }();
    // Without a usable profile, or for an image not in CMYK mode, the general conversion takes
    // over.
    if (!t || cmyk.mode != Mode::CMYK) return convert(cmyk, Mode::RGB);
    Image rgb(Mode::RGB, cmyk.width, cmyk.height);
    // Converts the whole buffer in one call, reading four bytes and writing three for each pixel.
    cmsDoTransform(t->h, cmyk.data.data(), rgb.data.data(), cmsUInt32Number(cmyk.pixels()));
    return rgb;
}

std::array<double, 3> cmyktorgb(double c, double m, double y, double k) {
    // Made once per process, on first use, and kept for its life.
    static const std::shared_ptr<Transform> t = tosrgb(cmykprofile(), TYPE_CMYK_DBL);
    if (!t) return {(1 - c) * (1 - k), (1 - m) * (1 - k), (1 - y) * (1 - k)};
    // LittleCMS takes CMYK doubles as percentages, so 0.5 goes in as 50; its RGB doubles come back
    // on the 0 to 1 scale.
    double src[4] = {clip01(c) * 100, clip01(m) * 100, clip01(y) * 100, clip01(k) * 100}, dst[3];
    cmsDoTransform(t->h, src, dst, 1);
    return {clip01(dst[0]), clip01(dst[1]), clip01(dst[2])};
}

// Decodes raw samples into an image of `mode`. Each pixel's samples are scaled to component
// values, taken through device and modelcolour, and stored as bytes.
Image devicepixels(const ColourSpace& cs, std::string_view samples, int width, int height, int bits,
                   const std::vector<double>& decode, Mode mode, double maxsat) {
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16)
        throw ValueError(fmt::format("images of {} bits per component cannot be read", bits));
    checkimagesize(width, height);
    const size_t n = size_t(std::max(cs.ncomp, 1));
    const Model model = mode == Mode::L ? Model::gray : mode == Mode::RGB ? Model::rgb : Model::cmyk;
    const size_t nout = size_t(modechannels(mode));
    // The largest raw sample: 1 for one bit, 255 for eight, 65535 for sixteen.
    const double maxraw = std::ldexp(1.0, bits) - 1;
    std::vector<double> lo(n, 0.0), hi(n, 1.0);
    for (size_t i = 0; i < n; ++i) {
        // An explicit decode array comes first, and one that is too short is ignored altogether.
        // For Indexed the bounds 0 and maxraw make the scaled value equal the raw sample, which is
        // the palette index.
        if (decode.size() >= 2 * n) {
            lo[i] = decode[2 * i];
            hi[i] = decode[2 * i + 1];
        } else if (cs.kind == CsKind::Indexed) {
            hi[i] = maxraw;
        } else if (cs.kind != CsKind::CalGray && cs.ranges.size() >= 2 * n) {
            lo[i] = cs.ranges[2 * i];
            hi[i] = cs.ranges[2 * i + 1];
        }
    }
    Image out(mode, width, height);
    const SampleReader read{samples, int(n), bits, width};
    // Converted colours by their raw samples; the cache stops growing at 64 K entries.
    std::unordered_map<std::string, std::array<uint8_t, 4>> cache;
    // Two bytes per component hold samples of up to 16 bits, so different raw colours cannot share
    // a key.
    std::string key(n * 2, '\0');
    std::vector<double> vals(n);
    for (size_t y = 0; y < size_t(height); ++y)
        for (size_t x = 0; x < size_t(width); ++x) {
            for (size_t i = 0; i < n; ++i) {
                const unsigned raw = read(y, x, i);
                key[2 * i] = char(raw >> 8);
                key[2 * i + 1] = char(raw);
                // A decode of [1 0] inverts: an eight-bit 51 gives 1 - 51 / 255 = 0.8.
                vals[i] = lo[i] + raw * (hi[i] - lo[i]) / maxraw;
            }
            auto it = cache.find(key);
            std::array<uint8_t, 4> px{};
            if (it != cache.end()) {
                px = it->second;
            } else {
                auto c = modelcolour(model, cs.device(vals), maxsat);
                for (size_t k = 0; k < nout; ++k) px[k] = uint8_t(std::lround(clip01(c[k]) * 255));
                // Once the cache is full, new colours are still converted, only not remembered,
                // which bounds the memory an image with many colours needs.
                if (cache.size() < 65536) cache.emplace(key, px);
            }
            std::copy_n(px.begin(), nout, out.data.begin() + long((y * size_t(width) + x) * nout));
        }
    return out;
}

// The result has as many values as the model has channels, one for gray and spot alike. maxsat
// acts only where RGB is converted to CMYK; colours that are already CMYK pass through unchanged.
std::vector<double> modelcolour(Model m, const DeviceColour& c, double maxsat) {
    switch (m) {
    case Model::gray:
    case Model::spot: return {luma(c)};
    case Model::cmyk:
        // Grey goes to the black plate alone, so 0.25 becomes 0 0 0 0.75.
        if (c.n == 1) return {0, 0, 0, 1 - c.v[0]};
        if (c.n == 4) return {c.v[0], c.v[1], c.v[2], c.v[3]};
        {
            auto k = rgb_to_cmyk(c.v[0], c.v[1], c.v[2], maxsat);
            return {k[0], k[1], k[2], k[3]};
        }
    case Model::rgb:
        if (c.n == 1) return {c.v[0], c.v[0], c.v[0]};
        if (c.n == 3) return {c.v[0], c.v[1], c.v[2]};
        {
            auto r = cmyktorgb(c.v[0], c.v[1], c.v[2], c.v[3]);
            return {r[0], r[1], r[2]};
        }
    }
    return {};
}

// Spot output shares /DeviceGray with gray, matching the single value modelcolour gives for both.
std::string modelspace(Model m) {
    switch (m) {
    case Model::cmyk: return "/DeviceCMYK";
    case Model::rgb: return "/DeviceRGB";
    default: return "/DeviceGray";
    }
}

}  // namespace folvane::pdf
