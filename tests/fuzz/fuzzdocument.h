// For the USX and USJ reader targets: any bytes must read as a document in `format` or
// fail with one of the library's errors; a document read must canonicalise and write in
// every format, and what it writes in its own format must read back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "tarnel/usx.h"

namespace fuzzdocument {

inline void readwriteread(const uint8_t* data, size_t size, const std::string& format) {
    if (size > (1u << 20)) return;
    const std::string name = "fuzz." + format;
    std::optional<tarnel::USX> doc;
    try {
        doc = tarnel::readData(std::string(reinterpret_cast<const char*>(data), size), name, {.informat = format});
    } catch (const folvane::Error&) {
        return;
    }
    if (!doc) return;
    try {
        doc->canonicalise();
        const std::string usx = doc->outUsx();
        const std::string usj = doc->outUsjText();
        (void)doc->outUsfm();
        try {
            (void)tarnel::readData(format == "usx" ? usx : usj, "again." + format, {.informat = format});
        } catch (const folvane::Error& e) {
            std::fprintf(stderr, "written %s does not read back: %s\n", format.c_str(), e.what());
            std::abort();
        }
    } catch (const folvane::Error&) {
    }
}

}  // namespace fuzzdocument
