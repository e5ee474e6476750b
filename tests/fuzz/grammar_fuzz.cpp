// The grammar compiler under libFuzzer (the file given to tarnel -V -g): any bytes must
// compile into a parser or be refused with one of the library's errors, never recurse
// without end; a grammar that compiles must read a small book under a short deadline to a
// document, a parse error or a time-out. Seed it with resources/grammar/usx.rng.
#include <cstdint>
#include <string>

#include "errors.h"
#include "fuzzfile.h"
#include "tarnel/validating/usxdocument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string path = fuzzfile::write(data, size, "grammar.rng");
    namespace v = tarnel::validating;
    try {
        v::ValidatingGrammar g(path);
        try {
            (void)v::fromUsfm("\\id GEN t\n\\c 1\n\\p \\v 1 In the \\bd beginning\\bd*.\n", g,
                              {.timeout = 0.5, .name = "fuzz.usfm"});
        } catch (const folvane::Error&) {
            // A parse error or a time-out: the grammar's answer for this book.
        }
    } catch (const folvane::Error&) {
    }
    return 0;
}
