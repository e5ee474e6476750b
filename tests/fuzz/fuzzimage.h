// For the image targets: an image XObject decoded and converted to each output the
// colour pass makes (sRGB, CMYK, grey), then written back as an image. Every step may
// refuse with one of the library's errors; nothing else may escape.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

#include "errors.h"
#include "pdf/pdfimage.h"

namespace fuzzimage {

inline void everyoutput(QPDFObjectHandle xobj) {
    for (int output = 0; output < 3; ++output) {
        try {
            folvane::pdf::PDFImage img(xobj, {.grey = output == 2});
            if (!img.haspixels()) continue;
            if (output == 0) (void)img.tosrgb();
            if (output == 1) img.rgb_cmyk(0.9);
            (void)img.asXobj();
        } catch (const folvane::Error&) {
        }
    }
}

}  // namespace fuzzimage
