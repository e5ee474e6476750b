// Differential fuzz target: any USFM that parses with no recorded problem is written back
// as USFM, parsed again and must give the same tree; the tree written as USJ and read back
// must give the same tree too. The first byte picks the USFM version to write.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnel/usfmgenerate.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usjproc.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

#include "fuzzdefaults.h"

namespace {

// The canonical form depends on the version, so both sides are canonicalised in the one
// the output is written in.
tarnel::Document parse(const std::string& text, bool& clean, const char* version) {
    tarnel::USFMParser p(text);
    tarnel::Document d = p.parse();
    clean = p.errors.empty() && !p.hadbadutf8;
    tarnel::cleanup(d.root);
    if (version) d->set("version", version);
    tarnel::canonicalise(d.root);
    // Blanks after a verse number are not text. Before 3.2 the attribute lists of a
    // paragraph, chapter or verse have no USFM form (they come in 3.2), so they are not
    // expected back; a text with no \usfm line is a 3.0 book.
    const std::string written = d->get("version", "3.0");
    const bool older = written < "3.2";
    for (tarnel::ParentElement* e : d->iter()) {
        if (e->tag == "verse") e->tail.erase(0, e->tail.find_first_not_of(' '));
        if (older && (e->tag == "para" || e->tag == "row"))
            std::erase_if(e->attrib, [](const auto& kv) { return kv.first != "style"; });
        if (older && (e->tag == "chapter" || e->tag == "verse"))
            std::erase_if(e->attrib, [](const auto& kv) {
                return kv.first != "style" && kv.first != "number" && kv.first != "altnumber" &&
                       kv.first != "pubnumber" && kv.first != "sid" && kv.first != "eid";
            });
    }
    return d;
}

void check(bool ok, const char* what, const std::string& report) {
    if (ok) return;
    std::fprintf(stderr, "%s differs:\n%s\n", what, report.c_str());
    std::abort();
}

}  // namespace

// Inputs up to 1 MB (deep nesting needs long inputs), with the marker dictionary.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzdefaults::add(argc, argv, 1 << 20, fuzzdefaults::here(__FILE__) + "/usfm.dict");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const char* const versions[] = {"3.0", "3.1", "3.2", nullptr};
    const char* version = versions[data[0] % 4];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    bool clean = false;
    tarnel::Document a = parse(text, clean, version);
    // Text before the first marker is not book content and is not kept as written.
    if (!clean || !tarnel::isempty(a->text)) return 0;
    // A remark that holds markers was read by the rules before 3.2; a book written without
    // a \usfm line is read by the 3.2 rules, where a remark's line is only text.
    for (tarnel::ParentElement* e : a->iter())
        if (e->tag == "para" && e->get("style", "") == "rem" && !e->children.empty()) return 0;
    std::string usfm;
    try {
        tarnel::usx2usfm(usfm, a.root);
    } catch (const std::exception&) {
        return 0;  // a vid that is no reference
    }
    bool again = false;
    tarnel::Document b = parse(usfm, again, version);
    std::string report;
    auto sink = [&](const std::string& s) { report += s + "\n"; };
    check(tarnel::etCmp(a.root, b.root, true, sink), "USFM round trip", report + "----\n" + text + "\n----\n" + usfm);
    tarnel::Document j = tarnel::parseusj(tarnel::writeusj(a.root));
    report.clear();
    check(tarnel::etCmp(a.root, j.root, true, sink), "USJ round trip", report);
    return 0;
}
