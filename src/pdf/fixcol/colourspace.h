// Colour spaces as the colour pass and the preflight checker read them: a space named in a
// content stream or held by an image, shading or group is resolved into its kind, its
// number of components, its base or alternate space and its tint transform or palette, and
// a colour in it is turned into a device colour (grey, RGB or CMYK) that the page states
// convert further. ICC-based, CalRGB and Lab colours go through LittleCMS to sRGB.
//
// The output models: what a press (or a screen) accepts for each output.
//  - gray: DeviceGray, CalGray, ICC-based with one component, and Separation, DeviceN and
//    Indexed spaces whose alternate or base is one of these;
//  - cmyk: gray plus DeviceCMYK, ICC-based with four components and the spaces on them;
//  - spot: gray plus one Separation (or a DeviceN of black and that spot);
//  - rgb:  gray plus DeviceRGB, ICC-based with three components, CalRGB and the spaces on
//    them.
// Lab and anything unknown are outside every model; Pattern spaces count by what they draw.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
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

class ColourSpace {
public:
    // Resolves a colour space object (a name, an array, or a reference to one). Names that
    // are not device names are looked up in the /ColorSpace dictionary of `resources`.
    // Raises ValueError for a malformed space; an unknown name gives kind Unknown.
    static std::shared_ptr<const ColourSpace> resolve(Obj space, Obj resources = Obj::newNull(), int depth = 0);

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
    // A short description for reports ("DeviceRGB", "ICCBased(3)", "Separation(PANTONE 186 C)/DeviceRGB").
    std::string describe() const;

    struct Cms;
    std::shared_ptr<const Cms> cms;  // ICC (three components), CalRGB and Lab to sRGB
};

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
