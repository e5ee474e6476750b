// PageCMYKState: the page state of the CMYK output. Every RGB colour operation (rg, RG)
// becomes a grey (g, G) or CMYK (k, K) operation, every RGB image becomes a greyscale or
// CMYK image, neutral CMYK images become greyscale, and with an ink limit (maxsat above
// 1.0) CMYK images have their total ink limited. One object serves all pages of a document.
//
// Overprint: the state records the graphics state selected last (currgs) and carries
// threshold and testnumcols, but k and K operations are copied unchanged; no overprint
// graphics states are written.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "pdf/fixcol/streamparser.h"

namespace folvane::pdf {

// A number option of a KwArgs map (double, float, int or long), or `def` when absent.
double kwnumber(const KwArgs& options, const std::string& key, double def);

// The last three operands of a colour operation `op` as numbers. Fewer than three, or one
// that is not a number, raises ValueError: the conversion cannot go past it.
std::array<double, 3> rgboperands(const std::string& op, const std::vector<Operand>& operands);

class PageCMYKState : public PdfStreamParser {
public:
    // The option "maxsat" (a number) sets the total-ink limit; 0.0 (the default) is none.
    explicit PageCMYKState(double threshold = 1.0, const KwArgs& options = {});

    // Name (with its slash) of the graphics state selected last by gs, or nothing.
    std::optional<std::string> currgs;
    double threshold = 1.0;
    bool testnumcols = false;
    double maxsat = 0.0;
    // The page's ExtGState dictionary (a null object when the page has none).
    Obj gstates;

    using PdfStreamParser::parsepage;
    // Stores gstates, then rewrites the page. A colour operation whose last three operands
    // are not numbers raises ValueError naming the page.
    void parsepage(Obj page, const PdfDocument& doc, Obj gstates, const KwArgs& options = {});

    std::optional<Obj> processImg(PDFImage& image) override;
};

}  // namespace folvane::pdf
