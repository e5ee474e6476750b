// The paragraph-locations (.parlocs) reader under libFuzzer: the file is read on its own
// whenever it lies beside a book, so any bytes, of any line length, must give passages
// without failing.
#include <cstdint>
#include <string>

#include "fuzzfile.h"
#include "pdf/fixcol/highlights.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (4u << 20)) return 0;
    const std::string path = fuzzfile::write(data, size, "book.parlocs");
    (void)folvane::pdf::readparlocs(path);
    return 0;
}
