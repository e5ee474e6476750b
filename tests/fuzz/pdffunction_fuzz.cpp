// PDF functions from a file under libFuzzer, PostScript calculator (type 4) functions
// above all: the bytes are the function's program (or, after a first byte of 0, a
// function object in PDF syntax). Reading must give a function or one of the library's
// errors; a function read must evaluate anywhere in and out of its domain, and sample into
// a new function, without failing otherwise, however deep its nesting.
#include <cstdint>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "errors.h"
#include "pdf/fixcol/pdffunction.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    using namespace folvane::pdf;
    QPDF q;
    q.emptyPDF();
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    QPDFObjectHandle fn;
    try {
        if (data[0] == 0) {
            fn = QPDFObjectHandle::parse(text);
        } else {
            fn = QPDFObjectHandle::newStream(&q, text);
            const int ins = 1 + data[0] % 4, outs = 1 + (data[0] / 4) % 4;
            std::string dom, rng;
            for (int i = 0; i < ins; ++i) dom += " 0 1";
            for (int i = 0; i < outs; ++i) rng += " 0 1";
            fn.replaceDict(QPDFObjectHandle::parse("<< /FunctionType 4 /Domain [" + dom + "] /Range [" + rng + "] >>"));
        }
    } catch (const std::exception&) {
        return 0;  // text qpdf itself cannot parse
    }
    try {
        PdfFunction f = PdfFunction::read(fn);
        if (!f.valid()) return 0;
        const int ins = f.inputs();
        if (ins < 1 || ins > 8) return 0;
        for (double x : {-1.0, 0.0, 0.25, 0.5, 1.0, 2.0}) (void)f(std::vector<double>(size_t(ins), x));
        if (f.outputs() >= 1 && f.outputs() <= 8)
            (void)sampledfunction(q, ins, f.domain(), f.outputs(), [&](const std::vector<double>& in) { return f(in); });
    } catch (const folvane::Error&) {
    }
    return 0;
}
