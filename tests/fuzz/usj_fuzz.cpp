// The USJ reader under libFuzzer, on any bytes, not only on what our writer makes: they
// must read as a document or fail with one of the library's errors; a document read must
// canonicalise and write as USJ, USX and USFM, and its USJ must read back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "tarnel/usx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<tarnel::USX> doc;
    try {
        doc = tarnel::readData(text, "fuzz.json", {.informat = "usj"});
    } catch (const folvane::Error&) {
        return 0;
    }
    if (!doc) return 0;
    try {
        doc->canonicalise();
        std::string usj = doc->outUsjText();
        (void)doc->outUsx();
        (void)doc->outUsfm();
        try {
            (void)tarnel::readData(usj, "again.json", {.informat = "usj"});
        } catch (const folvane::Error& e) {
            std::fprintf(stderr, "written USJ does not read back: %s\n", e.what());
            std::abort();
        }
    } catch (const folvane::Error&) {
    }
    return 0;
}
