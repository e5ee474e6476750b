// The USX reader under libFuzzer: any bytes must read as a document or fail with one of
// the library's errors; a document read must canonicalise and write as USX, USFM and USJ,
// and its USX must read back.
#include <cstdint>

#include "fuzzdocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzdocument::readwriteread(data, size, "usx");
    return 0;
}
