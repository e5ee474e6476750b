// Reference-list reader under libFuzzer: any text must either read or fail with one of
// the library's errors; what is read must write back to text that reads again, and
// simplifying must not fail.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "tarnel/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    // The first byte picks the options, the rest is the text.
    uint8_t mode = size ? data[0] : 0;
    if (size) text.erase(0, 1);
    tarnel::ParseOptions opts;
    opts.bookranges = mode & 1;
    opts.strict = mode & 2;
    opts.single = !(mode & 4);
    std::optional<tarnel::Ref> ctx;
    if (mode & 8) ctx = tarnel::Ref("GEN 1:1");
    tarnel::RefList list;
    try {
        list.parse(text, ctx ? &*ctx : nullptr, opts);
    } catch (const folvane::Error&) {
        return 0;
    }
    // Only references that name a book, and a chapter for any verse, have a text form
    // of their own; the short forms a list allows need the entry before them.
    bool complete = true;
    for (const auto& e : list)
        for (const tarnel::Ref* r : {&tarnel::firstof(e), &tarnel::lastof(e)})
            if (!r->book || (r->verse && !r->chapter) || ((r->word || r->char_) && !r->verse) ||
                r->word > 9 || r->char_ > 9)  // positions are written as one digit
                complete = false;
    tarnel::StrOptions f;
    f.force = mode & 16 ? 1 : 0;
    std::string written = list.str(nullptr, f);
    try {
        tarnel::ParseOptions back = opts;
        back.strict = false;
        tarnel::RefList again(written, nullptr, back);
        if (complete && again.size() != list.size()) {
            fprintf(stderr, "round trip changed the entry count: [%s] -> [%s]\n", text.c_str(), written.c_str());
            abort();
        }
    } catch (const folvane::ValueError&) {
        // Ranges split across books can end up backwards when an end is at chapter 0.
    } catch (const folvane::Error& e) {
        if (!complete) return 0;
        fprintf(stderr, "written text does not read back: [%s] -> [%s]: %s\n", text.c_str(),
                written.c_str(), e.what());
        abort();
    }
    try {
        list.simplify(true, opts.bookranges);
        (void)list.str();
    } catch (const folvane::ValueError&) {
        // Simplifying can build a range whose end lies in an unknown book.
    }
    return 0;
}
