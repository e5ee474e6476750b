// Colour spaces as the colour pass and the preflight checker read them: a space named in a
// content stream or held by an image, shading or group is resolved into its kind, its
// number of components, its base or alternate space and its tint transform or palette, and
// a colour in it is turned into a device colour (grey, RGB or CMYK) that the page states
// convert further. ICC-based, CalRGB and Lab colours go through LittleCMS to sRGB.
//
// The output models: what a press (or a screen) accepts for each output.
//  - gray: DeviceGray, CalGray, ICC-based with one component, Indexed spaces on these, and
//    Separation and DeviceN spaces of the black plate only (colorants Black and None): a
//    greyscale file prints on one plate, whatever alternate a spot colour carries;
//  - spot: gray plus the one spot colorant (a Separation, or a DeviceN of it and black);
//  - cmyk: gray plus DeviceCMYK, ICC-based with four components, and Indexed, Separation
//    and DeviceN spaces whose base or alternate is inside the model;
//  - rgb:  gray plus DeviceRGB, ICC-based with three components, CalRGB and the spaces on
//    them, as for cmyk.
// Lab and anything unknown are outside every model; Pattern spaces count by what they draw.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdf/fixcol/pdffunction.h"
#include "pdf/image.h"
#include "pdf/pdfobj.h"

namespace folvane::pdf {

enum class Model { gray, cmyk, spot, rgb };
std::string modelname(Model m);
std::optional<Model> modelfromname(const std::string& name);

// A colour in a device space: n = 1 (grey), 3 (RGB) or 4 (CMYK), components in 0..1.
struct DeviceColour {
    int n = 1;
    std::array<double, 4> v{0, 0, 0, 0};
};

enum class CsKind { Gray, RGB, CMYK, CalGray, CalRGB, Lab, ICC, Indexed, Separation, DeviceN, Pattern, Unknown };

// A name as a content stream writes it (/C#23s), with its #xx escapes decoded into the
// name the resource dictionaries hold once read (/C#s). A '#' not followed by two hex
// digits stays, as readers keep it.
std::string decodedname(std::string_view token);

// The resource dictionaries a content stream looks names up in, innermost first: a form's
// own resources, then those of what draws it, up to the page's, as viewers look names up
// (a form often names a colour space that only its page defines).
class ResourceScope {
public:
    ResourceScope() = default;
    explicit ResourceScope(Obj resources) : ResourceScope(ResourceScope().inner(resources)) {}
    // This scope with `resources` innermost; a null or non-dictionary adds nothing.
    ResourceScope inner(Obj resources) const;
    // The innermost dictionary (a null object in an empty scope).
    Obj innermost() const;
    // The entry `name` (as read, escapes decoded) of the `category` dictionary
    // (/ColorSpace, /Pattern...) of the innermost resources that hold it, and those
    // resources; null objects when none does.
    std::pair<Obj, Obj> find(const std::string& category, const std::string& name) const;
    // The same for a name as a content stream writes it.
    std::pair<Obj, Obj> findtoken(const std::string& category, std::string_view token) const {
        return find(category, decodedname(token));
    }

private:
    struct Node;
    std::shared_ptr<const Node> node_;
};

class ColourSpace {
public:
    // Resolves a colour space object (a name, an array, or a reference to one). Names that
    // are not device names are looked up in the /ColorSpace dictionaries of the scope.
    // Raises ValueError for a malformed space; an unknown name gives kind Unknown.
    static std::shared_ptr<const ColourSpace> resolve(Obj space, const ResourceScope& scope, int depth = 0);
    static std::shared_ptr<const ColourSpace> resolve(Obj space, Obj resources = Obj::newNull()) {
        return resolve(space, ResourceScope(resources));
    }

    CsKind kind = CsKind::Unknown;
    int ncomp = 1;
    Obj obj;  // the resolved object
    // Indexed: the base; Separation/DeviceN: the alternate; ICC: the alternate (or the
    // device space of its component count); Pattern: the underlying space (may be null).
    std::shared_ptr<const ColourSpace> base;
    PdfFunction tint;
    std::vector<uint8_t> palette;  // Indexed: (hival + 1) × base components
    int hival = 0;
    std::vector<double> ranges;    // lo, hi per component (Lab and ICC Range, Indexed 0..hival)
    std::vector<std::string> colorants;  // Separation and DeviceN names, without slashes
    std::string name;              // the family as text ("/ICCBased")

    // The initial colour of the space (black for most, index 0, tint 1).
    std::vector<double> initial() const;
    // The components clipped to their ranges.
    std::vector<double> clamp(std::vector<double> comps) const;
    // The device colour that the (clamped) components show.
    DeviceColour device(const std::vector<double>& comps) const;
    // Whether colours in this space are inside the model. `spotname` is the spot colorant
    // the spot output uses (empty for the other models).
    bool inmodel(Model m, const std::string& spotname = "") const;
    // Whether the colour pass keeps this space as it is in the model's output. That is
    // inmodel, except that greyscale and spot output turn every Separation and DeviceN
    // into grey (a Black separation too, as DeviceGray 1 − tint) but those of None alone
    // (they paint nothing) and the spot output's own.
    bool kept(Model m, const std::string& spotname = "") const;
    // Separation or DeviceN whose colorants are all None: nothing is painted.
    bool paintsnothing() const;
    // A short description for reports ("DeviceRGB", "ICCBased(3)", "Separation(PANTONE 186 C)/DeviceRGB").
    std::string describe() const;

    struct Cms;
    std::shared_ptr<const Cms> cms;  // ICC (three components), CalRGB and Lab to sRGB
};

// The raw samples of an image: `rows` of `width` pixels of `n` components of `bits` bits
// (1, 2, 4, 8 or 16), each row padded to whole bytes; samples past the data read as 0.
struct SampleReader {
    std::string_view data;
    int n = 1, bits = 8, width = 0;
    unsigned operator()(size_t y, size_t x, size_t i) const {
        const size_t rowbytes = (size_t(width) * size_t(n) * size_t(bits) + 7) / 8;
        const size_t bit = (x * size_t(n) + i) * size_t(bits);
        const size_t at = y * rowbytes + bit / 8;
        if (bits == 16)
            return at + 1 < data.size() ? unsigned(uint8_t(data[at])) << 8 | uint8_t(data[at + 1]) : 0;
        if (at >= data.size()) return 0;
        if (bits == 8) return uint8_t(data[at]);
        return (unsigned(uint8_t(data[at])) >> (8 - bits - int(bit % 8))) & ((1u << bits) - 1);
    }
};

// Image samples in `cs` as 8-bit device pixels of `mode` (L, RGB or CMYK, converted as
// modelcolour does for gray, rgb and cmyk): `samples` holds height rows of width pixels of
// cs.ncomp components of `bits` bits (1, 2, 4, 8 or 16), each row padded to whole bytes,
// read through `decode` (two numbers per component; empty for the space's default). Each
// distinct sample is converted once, so a tint transform costs little. Short data gives
// black rows at the end. Raises ValueError for an unsupported depth.
Image devicepixels(const ColourSpace& cs, std::string_view samples, int width, int height, int bits,
                   const std::vector<double>& decode, Mode mode, double maxsat = 0.0);

// The device colour of the output model for a device colour (n = 1 for gray and spot, 3
// for rgb, 4 for cmyk): grey keeps its level, RGB goes to CMYK by rgb_to_cmyk, any colour
// to grey by its luma, CMYK to RGB through the CMYK profile (or the plain formula).
std::vector<double> modelcolour(Model m, const DeviceColour& c, double maxsat = 0.0);
// The device space name of a model's colours (/DeviceCMYK, /DeviceGray, /DeviceRGB).
std::string modelspace(Model m);
// Luma 0.30 R + 0.59 G + 0.11 B of a device colour (CMYK through the plain formula).
double luma(const DeviceColour& c);
// CMYK to sRGB through the default CMYK profile of the resources (plain formula without it).
std::array<double, 3> cmyktorgb(double c, double m, double y, double k);
// A CMYK image to RGB through the same profile (the plain formula without it).
Image cmykimagetorgb(const Image& cmyk);

}  // namespace folvane::pdf
