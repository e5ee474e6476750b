// PDF functions (sampled, exponential, stitching and PostScript calculator) evaluated on
// numbers, and sampled functions built from any mapping. The colour pass needs both: a
// Separation's tint transform or a shading's colour function is read through its source
// colour space and written back as a sampled function that yields colours of the output.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pdf/pdfobj.h"

namespace folvane::pdf {

class PdfFunction {
public:
    PdfFunction() = default;
    // Reads a function dictionary or stream, or an array of one-output functions (as the
    // tint transforms and shadings allow). Raises ValueError naming what is malformed, and
    // for stitching functions nested more than 16 deep (a function that holds itself).
    static PdfFunction read(Obj fn, int depth = 0);

    bool valid() const { return bool(impl_); }
    int inputs() const;
    int outputs() const;
    // The function's Domain, two numbers per input.
    std::vector<double> domain() const;
    // Inputs are clipped to the domain and outputs to the range, as PDF requires.
    std::vector<double> operator()(const std::vector<double>& in) const;

    struct Impl;

private:
    std::shared_ptr<const Impl> impl_;
};

// A new sampled (type 0) function stream of `inputs` inputs over `domain` and `outputs`
// outputs in 0..1, with 8-bit samples of `fn`. The number of samples per input is chosen
// so that the table stays small (256 for one input, fewer for more).
Obj sampledfunction(QPDF& q, int inputs, const std::vector<double>& domain, int outputs,
                    const std::function<std::vector<double>(const std::vector<double>&)>& fn);

}  // namespace folvane::pdf
