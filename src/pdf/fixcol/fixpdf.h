// The colour-fix driver: converts a document's colours for one output, installs the
// matching ICC profile in its output intent, finishes its highlight annotations, and sets
// up the writer every colour-fixed document goes through.
//
// Colour ids: "cmyk" (CMYK page state, annotation colours to CMYK, CMYK output profile),
// "rgbx4" (colours into an ICC-based sRGB space, CMYK images to RGB, sRGB output profile),
// "spot" (black plus one spot ink of the hue of options.color, everything else grey),
// "gray" (everything grey); any other id only finishes highlights.
//
// The profiles "default_cmyk.icc" and "sRGB.icc" are read from the resource directory; a
// missing file leaves the document's own profile data in place.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "pdf/fixcol/streamparser.h"
#include "pdf/pdfobj.h"

namespace folvane::pdf {

struct FixOptions {
    std::optional<std::string> parlocs;           // paragraph-locations file
    double threshold = 1.0;                       // for the CMYK page state
    double maxsat = 0.0;                          // total-ink limit of CMYK output; 0 = none
    bool copy = false;                            // copy the output intent before changing it
    std::optional<std::array<double, 3>> color;   // spot colour r, g, b in 0..1
    double range = 0.0;                           // spot hue tolerance, 0..1
    // Hears the warnings of the conversion (damaged content left out or copied through),
    // each naming the page; without it they go to standard error.
    std::function<void(const std::string&)> warn;
};

// The options as the page states take them ("maxsat", "threshold", "range", "copy").
KwArgs kwargs(const FixOptions& options);

// Converts the open document in place and returns the writer for it (also writing
// `outfile` when given). Errors from the conversion (ValueError for non-numeric colour
// operands and undecodable images, naming the page or image) pass to the caller.
PdfWriter fixpdffile(PdfDocument& doc, std::optional<std::string> outfile = std::nullopt,
                     const std::string& colour = "rgb", const FixOptions& options = {});
// The same on a file, which is opened first; the returned writer keeps the document alive.
PdfWriter fixpdffile(const std::string& infile, std::optional<std::string> outfile = std::nullopt,
                     const std::string& colour = "rgb", const FixOptions& options = {});

void fixpdfcmyk(PdfDocument& doc, double threshold = 1.0, const FixOptions& options = {});
void fixpdfrgb(PdfDocument& doc, const FixOptions& options = {});
void fixpdfspot(PdfDocument& doc, bool hashue, double hue, double hrange, const FixOptions& options = {});

// Replaces the profile of the document's first output intent with the resource file
// `fname` (when it exists) and sets its N to `n` (when not 0). Returns the profile bytes,
// or nothing when the document has no output intent (none is created).
std::optional<std::string> _pushICC(PdfDocument& doc, const std::string& fname, int n,
                                    const FixOptions& options = {});

// The writer for a colour-fixed document: version 1.4, compressed by `compress`, the
// catalogue's metadata stored uncompressed. Writes `outfile` when given.
PdfWriter outpdf(PdfDocument& doc, std::optional<std::string> outfile = std::nullopt,
                 const FixOptions& options = {});

// The Separation and DeviceN colour spaces of a spot ink for the given colorant name and
// spot CMYK, as fixpdfspot installs them (under the first two /CSn names the document
// does not use yet).
std::pair<Obj, Obj> spotcolourspaces(QPDF& qpdf, const std::string& name, const std::array<double, 4>& cmyk);
// The PostScript program of the DeviceN tint transform for a spot CMYK.
std::string devicenprogram(const std::array<double, 4>& cmyk);

}  // namespace folvane::pdf
