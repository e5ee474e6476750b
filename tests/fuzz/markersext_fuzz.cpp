// The markers.ext reader under libFuzzer: any text must extend a copy of the standard
// marker grammar or fail with one of the library's errors, and the grammar must still
// answer for the markers it knows and the ones just read.
#include <cstdint>
#include <sstream>
#include <string>

#include "errors.h"
#include "tarnel/extension.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    tarnel::Grammar g = tarnel::Grammar::standard().copy();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        g.readmrkrs(in);
    } catch (const folvane::Error&) {
        return 0;
    }
    for (const char* m : {"p", "v", "c", "f", "ft", "w", "zaln-s", "tl", "t", "qt-s", "ref"}) {
        (void)g.category(m);
        (void)g.defattrib(m);
    }
    for (const auto& [marker, category] : g.marker_categories) (void)g.defattrib(marker);
    return 0;
}
