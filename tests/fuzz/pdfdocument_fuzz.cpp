// Whole PDF documents through the actions under libFuzzer: any bytes, as an input file,
// must give an output file or be refused with one of the library's errors (through the
// exception or the error reporter), never crash, hang or leave the output half-written.
// The size of the input picks the action (so that real files can seed it as they are): a
// colour output of the press driver, imposition 2, 4 or 8 up, or the page blender. Seed
// the corpus with ../shared/corpus/realpdf or the tests' PDFs.
#include <cstdint>
#include <filesystem>
#include <string>

#include "errors.h"
#include "fuzzfile.h"
#include "press/pdfblender.h"
#include "press/procpdf.h"

namespace {

const char* const kFormats[] = {"Screen", "Digital", "CMYK", "Transparency", "Spot", "Gray"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (8u << 20)) return 0;
    namespace fs = std::filesystem;
    const size_t action = size % 10;
    const std::string in = fuzzfile::write(data, size, "in.pdf");
    const std::string out = (fuzzfile::folder() / "out.pdf").string();
    std::error_code ec;
    fs::remove(out, ec);
    folvane::ErrorReporter quiet = [](const std::string&, const folvane::ErrorOptions&) {};
    folvane::pdf::ProcOptions o;
    o.output_filepath = out;
    o.warn = [](const std::string&) {};
    try {
        if (action < 6) {
            folvane::pdf::procpdf((fuzzfile::folder() / "in.tex").string(), in, kFormats[action], quiet, {}, false, o);
        } else if (action < 9) {
            o.pgsperspread = action == 6 ? 2 : action == 7 ? 4 : 8;
            o.sheetsize = "297mm, 420mm (A3)";
            o.cropmarks = true;
            folvane::pdf::procpdf((fuzzfile::folder() / "in.tex").string(), in, "None", quiet, {}, false, o);
        } else {
            folvane::BlendOptions b;
            b.warn = [](const std::string&) {};
            folvane::blend_pdf(in, out, std::nullopt, std::nullopt, size % 2 == 0, b);
        }
    } catch (const folvane::Error&) {
    }
    return 0;
}
