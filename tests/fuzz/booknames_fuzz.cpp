// The book-names XML reader under libFuzzer: any bytes must read or fail with one of the
// library's errors, and the names read must serve reading and writing references.
#include <cstdint>
#include <string>

#include "errors.h"
#include "fuzzfile.h"
#include "tarnel/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string path = fuzzfile::write(data, size, "BookNames.xml");
    try {
        tarnel::BookNamesEnvironment env(path);
        for (const auto& [code, names] : *env.booknames) {
            (void)env.localbook(code);
            for (const auto* n : {&names.abbr, &names.short_, &names.long_})
                if (*n) (void)env.parsebook(**n);
        }
    } catch (const folvane::Error&) {
    }
    return 0;
}
