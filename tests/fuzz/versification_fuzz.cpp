// The .vrs reader under libFuzzer: any text must read or fail with one of the library's
// errors; a versification read must answer its questions (chapter counts, remapping a
// few references both ways) without failing otherwise.
#include <cstdint>
#include <sstream>
#include <string>

#include "errors.h"
#include "tarnel/versification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    tarnel::Versification v;
    try {
        v.readFile(in, "fuzz.vrs");
    } catch (const folvane::Error&) {
        return 0;
    }
    for (const char* ref : {"GEN 31:55", "PSA 51:1", "MAL 4:1", "3JN 1:15", "JUD 1:1"}) {
        try {
            tarnel::AnyRef r = tarnel::Ref(ref);
            (void)v.remap(r);
            (void)v.remap(r, nullptr, true);
            (void)v.numchapters(std::string(ref, 3));
        } catch (const folvane::Error&) {
        }
    }
    return 0;
}
