// The RGB and duotone page states.
//  - PageRGBState moves every RGB and grey colour of a page into the ICC-based RGB colour
//    space that the page's ColorSpace resources hold under the option "cskey", and turns
//    CMYK images into RGB ones. A new one is made for each page.
//  - PageDuoToneStateRead measures, changing nothing, how saturated and how bright the
//    colours of one hue are across a document (colour operations and images).
//  - PageDuoToneStateWrite turns the colours of that hue into a mix of black and one spot
//    ink (the DeviceN space the page knows as `spotkey`) and every other colour into grey; with
//    no hue it turns everything grey.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pdf/fixcol/streamparser.h"

namespace folvane::pdf {

// Hue, saturation and value of an RGB colour, each 0..1 (a grey has hue and saturation 0).
std::array<double, 3> rgb_to_hsv(double r, double g, double b);
// The RGB colour of hue, saturation and value.
std::array<double, 3> hsv_to_rgb(double h, double s, double v);

class PageRGBState : public PdfStreamParser {
public:
    // parsepage takes the option "cskey" (a std::string such as "CS0"): the page's resource
    // key of the ICC-based colour space.
    PageRGBState();
    // CMYK images go to RGB through the default CMYK profile rather than the plain formula.
    bool profiled = false;
    std::optional<Obj> processImg(PDFImage& image) override;
};

class PageDuoToneStateRead : public PdfStreamParser {
public:
    // It walks as the writing pass does (forms, patterns, glyphs, annotations, inline
    // images, palettes), so that every colour the writer will put on the spot plate is
    // measured, but changes nothing.
    PageDuoToneStateRead(double hue, double hrange);

    double hue;
    double hrange;
    // [smallest, largest] saturation and value seen among colours of the hue.
    std::array<double, 2> sats{1.0, 0.0};
    std::array<double, 2> values{1.0, 0.0};

    // Raises the largest saturation and value to an image's maxima (when it has the hue).
    void add_analysis(const std::optional<std::pair<double, double>>& results);
    std::optional<Obj> processImg(PDFImage& image) override;
};

class PageDuoToneStateWrite : public PdfStreamParser {
public:
    // spotcspace is the DeviceN colour space of black and the spot ink (a null object for
    // greyscale output); imgcache, when given, holds decoded images to share.
    PageDuoToneStateWrite(bool hashue, std::array<double, 3> spothsv, double hrange, std::string name,
                          std::shared_ptr<ImageCache> imgcache, Obj spotcspace = Obj::newNull());

    bool hashue;
    std::array<double, 3> spothsv;
    double hrange;
    std::string name;
    Obj spotcspace;
    // The resource name under which the pages know spotcspace.
    std::string spotkey = "/CS1";
    // Set when the page rewritten last used the spot ink; cleared by the caller per page.
    bool usesColour = false;

    std::optional<Obj> processImg(PDFImage& image) override;
    // Black and tint of the spot ink for a colour of the spot hue, in the DeviceN space.
    OutColour outcolour(const DeviceColour& c) override;
    Obj spotdevicen() const override { return spotcspace; }
    // Black and tint for an RGB colour of the spot hue; nothing for any other colour.
    std::optional<std::pair<double, double>> spotmix(double r, double g, double b) const;
};

}  // namespace folvane::pdf
