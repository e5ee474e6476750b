// libFuzzer target for the changes engine. The first byte chooses what the rest is:
// a changes file (read, then applied to a small book) or a replacement template (expanded
// both as a template text and as a function template against a fixed match).
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "changes/changes.h"
#include "changes/runner.h"
#include "errors.h"

using namespace folvane::changes;

namespace {

const std::string book = "\\id GEN\n\\c 1\n\\p\n\\v 1 In the beginning \\w God\\w* created.\n\\v 2-3 And the earth.\n"
                         "\\c 2\n\\s Heading\n\\v 1 Thus \\f + \\ft note\\f* were finished.\n";

std::string scratch() {
    static const std::string path = "/tmp/changes_fuzz." + std::to_string(getpid()) + ".txt";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        {
            std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
            out << text;
        }
        ReadOptions o;
        o.doError = [](const std::string&) {};
        o.warn = o.doError;
        // One change at a time, so that changes that keep doubling the text stop early.
        for (const auto& [pass, list] : readChanges(scratch(), "GEN", o)) {
            std::optional<std::string> result = book;
            for (const Change& c : list) {
                try {
                    result = runChanges({c}, "GEN", result, [](const std::string&) {});
                } catch (const folvane::TypeError&) {
                }
                if (result->size() > 64 * 1024) break;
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
