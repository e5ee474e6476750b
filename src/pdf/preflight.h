// Preflight: what a printer checks before accepting a PDF. For every page it lists each
// colour space in use and what uses it (a fill or stroke operator, an image, a shading, a
// pattern, a form, an annotation appearance or a field's default appearance, a Type 3
// glyph, a transparency group; JPEG 2000 data without a colour space by the colour its
// headers declare; content that cannot be decoded as a space outside every model). Forms
// are followed to any depth, each once, and names are looked up through the resources of
// whatever draws a stream, up to the page's, as viewers do. It also lists the
// images with their pixel size, colour space, depth and effective resolution at the size
// drawn, the fonts (type, embedded or not), the page boxes and /Rotate, and the document's
// output intent. `outside` lists every use that falls outside an output model (the models
// of fixcol/colourspace.h), which is how a converted file is proved to be what its output
// promises.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "pdf/fixcol/colourspace.h"
#include "pdf/pdfobj.h"

namespace folvane::pdf {

struct ColourUse {
    std::string space;   // ColourSpace::describe()
    std::string by;      // "fill (rg)", "stroke (SCN)", "image /Im0", "shading /Sh0", "group"...
    std::string where;   // "page content", "form 12 0", "annotation 7 0 /N", "Type 3 glyph /a"...
    std::shared_ptr<const ColourSpace> cs;
};

struct ImageUse {
    std::string name;    // resource name, or "inline"
    std::string where;
    int width = 0, height = 0, bits = 0;
    std::string space;   // empty for stencil masks
    double ppix = 0, ppiy = 0;  // pixels per inch at the size drawn
};

struct FontUse {
    std::string name;     // resource name
    std::string base;     // BaseFont
    std::string type;     // Type1, TrueType, Type0, Type3...
    bool embedded = false;
};

struct PageReport {
    int number = 0;
    std::array<double, 4> mediabox{};
    std::optional<std::array<double, 4>> cropbox, trimbox, bleedbox;
    int rotate = 0;
    std::vector<ColourUse> colours;
    std::vector<ImageUse> images;
    std::vector<FontUse> fonts;
};

struct PreflightReport {
    std::string file;
    std::string outputintent;  // "" when the document has none
    std::vector<PageReport> pages;
};

// Raises ValueError (naming the file and page) for a file that cannot be read or content
// that cannot be decoded.
PreflightReport preflight(const std::string& path);
PreflightReport preflight(const PdfDocument& doc, const std::string& label);

// Every colour use outside the model, one line each: "page 2, form 12 0: DeviceRGB used
// by fill (rg)". For the spot model the one spot colorant is the first found in the file.
std::vector<std::string> outside(const PreflightReport& report, Model model);

std::string reporttext(const PreflightReport& report);
std::string reportjson(const PreflightReport& report, std::optional<Model> expect = std::nullopt);

}  // namespace folvane::pdf
