// libFuzzer target for the changes engine. The first byte chooses what the rest is:
// changes files (read, then applied to a small book) or a replacement template (expanded
// both as a template text and as a function template against a fixed match).
//
// As changes files, the rest is split at each byte 0x01 into up to eight files c0.txt ...
// c7.txt, which may include each other (include "c3.txt"), so that deep and repeated
// includes are reached as well as long lines. Run with -max_len of at least 1 MB and the
// dictionary changes.dict.
#include <cstdint>
#include <string>

#include "changes/changes.h"
#include "changes/runner.h"
#include "errors.h"
#include "fuzzfile.h"

using namespace folvane::changes;

namespace {

const std::string book = "\\id GEN\n\\c 1\n\\s Head\n\\p\n\\v 1 In the beginning \\w God\\w* created.\n"
                         "\\v 2-3 And the earth.\n\\v 4a Light \\v 4b dark\n"
                         "\\c 2\n\\s Heading\n\\v 1 Thus \\f + \\ft note\\f* were finished.\n";

std::string writefiles(const std::string& text) {
    size_t start = 0;
    int n = 0;
    std::string first;
    while (n < 8) {
        size_t end = text.find('\x01', start);
        if (end == std::string::npos || n == 7) end = text.size();
        std::string path = fuzzfile::write(reinterpret_cast<const uint8_t*>(text.data() + start), end - start,
                                           "c" + std::to_string(n) + ".txt");
        if (n == 0) first = path;
        ++n;
        if (end >= text.size()) break;
        start = end + 1;
    }
    for (; n < 8; ++n) fuzzfile::write(nullptr, 0, "c" + std::to_string(n) + ".txt");
    return first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        ReadOptions o;
        o.doError = [](const std::string&) {};
        o.warn = o.doError;
        for (auto& [pass, list] : readChanges(writefiles(text), "GEN", o)) {
            // Includes may add up to a million changes; the time a run takes for so many is
            // the benchmarks' concern, so that each input here stays quick.
            if (list.size() > 10'000) list.resize(10'000);
            try {
                runChanges(list, "GEN", book, [](const std::string&) {});
            } catch (const folvane::TypeError&) {
            }
        }
        return 0;
    }
    static const Regex re("(a)(?<n>b)|(c)");
    auto m = re.search("xab");
    try {
        expandTemplate(text, *m);
    } catch (const RegexError&) {
    }
    try {
        ChangeRun run({}, std::nullopt, "GEN");
        expandFunctions(text, run, *m);
    } catch (const RegexError&) {
    } catch (const folvane::TypeError&) {
    }
    return 0;
}
