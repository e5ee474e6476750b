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
            // GLib calls a NUL invalid when given a length; it is valid UTF-8, so each run
            // between NULs is checked on its own.
            const std::string text = r->read();
            for (size_t start = 0; start <= text.size();) {
                size_t end = text.find('\0', start);
                if (end == std::string::npos) end = text.size();
                if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr)) std::abort();
                start = end + 1;
            }
        }
    } catch (const folvane::Error&) {
    }
    return 0;
}
