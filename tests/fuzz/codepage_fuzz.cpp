// The code-page detection under libFuzzer: any bytes in a file must open as text in some
// encoding, or fail with one of the library's errors, and the text must be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <glib.h>

#include "errors.h"
#include "fuzzfile.h"
#include "utils/encodings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string path = fuzzfile::write(data, size, "book.sfm");
    try {
        std::optional<folvane::utils::TextReader> r = folvane::utils::universalopen(path);
        if (r) {
            std::string text = r->read();
            if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) std::abort();
        }
    } catch (const folvane::Error&) {
    }
    return 0;
}
