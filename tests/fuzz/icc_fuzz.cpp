// ICC profiles from a file under libFuzzer: the bytes are the profile of an /ICCBased
// image whose component count the first byte picks. The image must convert to sRGB,
// CMYK and grey, or be refused with one of the library's errors naming the profile.
#include <cstdint>
#include <string>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "errors.h"
#include "fuzzimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (4u << 20)) return 0;
    const int n = data[0] % 3 == 0 ? 1 : data[0] % 3 == 1 ? 3 : 4;
    QPDF q;
    q.emptyPDF();
    QPDFObjectHandle xobj;
    try {
        QPDFObjectHandle profile =
            QPDFObjectHandle::newStream(&q, std::string(reinterpret_cast<const char*>(data + 1), size - 1));
        profile.replaceDict(QPDFObjectHandle::parse("<< /N " + std::to_string(n) + " >>"));
        QPDFObjectHandle cs = QPDFObjectHandle::newArray();
        cs.appendItem(QPDFObjectHandle::newName("/ICCBased"));
        cs.appendItem(q.makeIndirectObject(profile));
        std::string samples(size_t(4 * 4 * n), '\x80');
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<char>(i * 37);
        xobj = QPDFObjectHandle::newStream(&q, samples);
        xobj.replaceDict(
            QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /Width 4 /Height 4 /BitsPerComponent 8 >>"));
        xobj.getDict().replaceKey("/ColorSpace", cs);
    } catch (const std::exception&) {
        return 0;  // qpdf's own refusal, before any of our code runs
    }
    fuzzimage::everyoutput(xobj);
    return 0;
}
