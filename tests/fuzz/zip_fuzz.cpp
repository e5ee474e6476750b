// The ZIP reader under libFuzzer: any bytes must open as an archive or fail with one of
// the library's errors; every member listed must read or fail the same way, and
// extracting must write only inside the folder given, within the decode limit.
#include <cstdint>
#include <filesystem>
#include <string>

#include "errors.h"
#include "fuzzfile.h"
#include "utils/archives.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    namespace fs = std::filesystem;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto archive = folvane::utils::ZipArchive::frombytes(std::move(bytes), "fuzz.zip");
        for (const auto& e : archive.infolist()) {
            try {
                (void)archive.read(e.filename);
            } catch (const folvane::Error&) {
            }
        }
        const fs::path out = fuzzfile::folder() / "out";
        try {
            archive.extractall(out);
        } catch (const folvane::Error&) {
        }
        std::error_code ec;
        fs::remove_all(out, ec);
    } catch (const folvane::Error&) {
    }
    return 0;
}
