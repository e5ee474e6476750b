// The splash program's own reading of a UI file under libFuzzer: any bytes must have
// their image names rewritten or fail with one of the library's errors (GtkBuilder's own
// reading is not ours to fuzz).
#include <cstdint>
#include <string>

#include "errors.h"
#include "glimmet/glimmet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    try {
        (void)folvane::glimmet::rewrite_images(std::string_view(reinterpret_cast<const char*>(data), size), "/resources",
                                      "fuzz.ui");
    } catch (const folvane::Error&) {
    }
    return 0;
}
