// XDV postamble readers under libFuzzer: any bytes must give a page number and a font set
// without crashing, and every font path must be valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <glib.h>

#include "utils/xdv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)folvane::utils::xdvidatapages(bytes);
    for (const auto& font : folvane::utils::xdvidatafonts(bytes))
        if (!g_utf8_validate(font.data(), gssize(font.size()), nullptr)) abort();
    return 0;
}
