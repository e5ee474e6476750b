// The content-stream parser and the colour states under libFuzzer: any bytes, read as one
// page's content, must be rewritten or refused with the library's own errors, by each page
// state (CMYK, grey, spot, RGB, and the spot output's reading pass), never crash or hang;
// damaged colour operations are left out with a warning. The page's resources hold colour
// spaces of every kind, so cs/scn reach ICC-based, CalRGB, Lab, Indexed, Separation and
// DeviceN conversions. The same bytes after the first are also read as the vertex data of a
// mesh shading whose type and bit widths the first byte picks. Seed the corpus with the
// content streams of the colour fixtures (tests/pdf/fixcol/colourpdf.h).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>

#include "errors.h"
#include "pdf/fixcol/cmykstate.h"
#include "pdf/fixcol/meshshading.h"
#include "pdf/fixcol/rgbstate.h"
#include "pdf/fixcol/streamparser.h"

using namespace folvane::pdf;

namespace {

struct Setup {
    QPDF q;
    QPDFObjectHandle resources;
    Setup() {
        q.emptyPDF();
        resources = QPDFObjectHandle::parse(
            "<< /ColorSpace << /CR [/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] >>] "
            "/LB [/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-100 100 -100 100] >>] "
            "/IX [/Indexed /DeviceRGB 2 <FF0000 00FF00 0000FF>] "
            "/SP [/Separation /Spot /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [1 0 0] /N 1 >>] "
            "/CG [/CalGray << /WhitePoint [0.9505 1 1.089] /Gamma 2.2 >>] /PT [/Pattern /DeviceRGB] >> >>");
        auto fn = q.newStream("{ dup 3 1 roll add 2 div exch 0.5 mul }");
        fn.getDict().replaceKey("/FunctionType", QPDFObjectHandle::newInteger(4));
        fn.getDict().replaceKey("/Domain", QPDFObjectHandle::parse("[0 1 0 1]"));
        fn.getDict().replaceKey("/Range", QPDFObjectHandle::parse("[0 1 0 1 0 1]"));
        auto dn = QPDFObjectHandle::parse("[/DeviceN [/A /B] /DeviceRGB]");
        dn.appendItem(fn);
        resources.getKey("/ColorSpace").replaceKey("/DN", dn);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never destroyed: destroying the document at exit trips the vptr check of UBSan inside
    // qpdf, which is built by another compiler.
    static Setup& setup = *new Setup;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PageCMYKState cmyk;
    PageDuoToneStateWrite grey(false, {0, 0, 0}, 0, "spot", nullptr);
    PageDuoToneStateWrite spot(true, {0.0, 0.8, 0.9}, 0.05, "hsv00CCE5", nullptr);
    PageDuoToneStateRead read(0.0, 0.05);
    PageRGBState rgb;
    for (PdfStreamParser* p : std::initializer_list<PdfStreamParser*>{&cmyk, &grey, &spot, &read, &rgb})
        p->warn = [](const std::string&) {};
    for (PdfStreamParser* p : std::initializer_list<PdfStreamParser*>{&cmyk, &grey, &spot, &read, &rgb}) {
        try {
            (void)p->parsestream(text, {{"cskey", std::string("CS0")}}, setup.resources);
        } catch (const folvane::Error&) {
            // Content that cannot be tokenised is refused: that is the contract.
        }
    }
    if (size > 0) {
        static const int flagbits[] = {2, 4, 8}, coordbits[] = {1, 2, 4, 8, 12, 16, 24, 32}, compbits[] = {1, 2, 4, 8, 12, 16};
        const unsigned b = data[0];
        QPDF q;
        q.emptyPDF();
        auto sh = q.newStream(std::string(text.substr(1)));
        auto d = sh.getDict();
        d.replaceKey("/ShadingType", QPDFObjectHandle::newInteger(4 + (b & 3)));
        d.replaceKey("/BitsPerFlag", QPDFObjectHandle::newInteger(flagbits[(b >> 2) % 3]));
        d.replaceKey("/BitsPerCoordinate", QPDFObjectHandle::newInteger(coordbits[(b >> 4) & 7]));
        d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(compbits[(b >> 5) % 6]));
        d.replaceKey("/VerticesPerRow", QPDFObjectHandle::newInteger(2));
        const int nin = b & 0x80 ? 3 : 1;
        d.replaceKey("/Decode", QPDFObjectHandle::parse(nin == 3 ? "[0 1 0 1 0 100 -100 100 -100 100]" : "[0 1 0 1 0 1]"));
        static auto lab = ColourSpace::resolve(QPDFObjectHandle::parse("[/Lab << /WhitePoint [0.9642 1 0.8249] >>]"));
        static auto grey = ColourSpace::resolve(QPDFObjectHandle::newName("/DeviceGray"));
        auto space = nin == 3 ? lab : grey;
        try {
            convertmesh(sh, nin, 4, [&](const std::vector<double>& c) { return modelcolour(Model::cmyk, space->device(c)); });
        } catch (const folvane::Error&) {
        }
    }
    return 0;
}
