// The USJ reader under libFuzzer, on any bytes, not only on what our writer makes: they
// must read as a document or fail with one of the library's errors; a document read must
// canonicalise and write as USJ, USX and USFM, and its USJ must read back.
#include <cstdint>

#include "fuzzdocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzdocument::readwriteread(data, size, "usj");
    return 0;
}
