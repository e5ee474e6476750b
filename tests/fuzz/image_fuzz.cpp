// The image decoders under libFuzzer: the first bytes pick an image dictionary (filter,
// colour space, bit depth, size, predictor, colour-key mask, opacity in JPEG 2000 data),
// the rest is the stream's encoded data. Every image must decode and convert to each
// output (sRGB, CMYK, grey) and be written back as an image, or be refused with one of the
// library's errors, within the decode limit, never crash. Seed it with JPEG and JPEG 2000
// files after a few bytes.
#include <cstdint>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "errors.h"
#include "fuzzimage.h"

namespace {

const char* const kFilters[] = {"", "/DCTDecode", "/JPXDecode", "/FlateDecode", "/LZWDecode",
                                "/RunLengthDecode", "/ASCII85Decode", "/ASCIIHexDecode",
                                "[/FlateDecode /DCTDecode]", "[/ASCIIHexDecode /DCTDecode]"};
const char* const kSpaces[] = {
    "",
    "/DeviceGray",
    "/DeviceRGB",
    "/DeviceCMYK",
    "[/Indexed /DeviceRGB 3 <ff000000ff000000ff000000>]",
    "[/Lab << /WhitePoint [0.9505 1 1.089] /Range [-100 100 -100 100] >>]",
    "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>]",
    "[/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>]",
    "[/Separation /Spot /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 0 0 0] /N 1 >>]",
    "[/DeviceN [/Cyan /Spot] /DeviceCMYK << /FunctionType 2 /Domain [0 1 0 1] /C0 [0 0 0 0] /C1 [1 1 0 0] /N 1 >>]",
};
const int kBits[] = {1, 2, 4, 8, 16, 8, 8, 8};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (4u << 20)) return 0;
    const uint8_t pick = data[0], shape = data[1], extra = data[2];
    QPDF q;
    q.emptyPDF();
    std::string dict = "<< /Type /XObject /Subtype /Image";
    dict += " /Width " + std::to_string(1 + shape % 64) + " /Height " + std::to_string(1 + (shape / 4) % 64);
    dict += " /BitsPerComponent " + std::to_string(kBits[extra % 8]);
    if (const char* cs = kSpaces[(pick / 10) % 10]; *cs) dict += std::string(" /ColorSpace ") + cs;
    if (const char* f = kFilters[pick % 10]; *f) dict += std::string(" /Filter ") + f;
    if (extra & 8) dict += " /DecodeParms << /Predictor " + std::to_string(extra & 16 ? 15 : 2) + " /Columns 8 /Colors 3 >>";
    if (extra & 32) dict += " /Mask [0 10 0 10 0 10]";
    if (extra & 64) dict += " /Decode [1 0 1 0 1 0 1 0]";
    if (extra & 128) dict += " /SMaskInData 2 /Matte [0 0 1]";
    dict += " >>";
    QPDFObjectHandle xobj;
    try {
        xobj = QPDFObjectHandle::newStream(&q, std::string(reinterpret_cast<const char*>(data + 3), size - 3));
        xobj.replaceDict(QPDFObjectHandle::parse(dict));
    } catch (const std::exception&) {
        return 0;  // qpdf's own refusal of the dictionary, before any of our code runs
    }
    fuzzimage::everyoutput(xobj);
    return 0;
}
