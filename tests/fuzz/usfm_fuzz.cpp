// Fuzz target for the USFM lexer, parser, the USX passes that follow a parse and the
// writers of every format.
// The first byte picks the parser options; the rest is the USFM text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarnel/usfmgenerate.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usjproc.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

#include "fuzzdefaults.h"

// Inputs up to 1 MB (deep nesting needs long inputs), with the marker dictionary.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzzdefaults::add(argc, argv, 1 << 20, fuzzdefaults::here(__FILE__) + "/usfm.dict");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t flags = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    tarnel::USFMParserOptions opts;
    opts.expanded = flags & 1;
    if (flags & 2) opts.version = {3, 1};
    tarnel::USFMParser parser(std::move(text), opts);
    tarnel::Document doc = parser.parse();
    tarnel::cleanup(doc.root);
    std::string xml = tarnel::writexml(doc.root);
    tarnel::Document copy = doc.copy();
    tarnel::canonicalise(copy.root);
    tarnel::etCmp(doc.root, copy.root, true, [](const std::string&) {});
    if (flags & 4) {
        tarnel::regularise(copy.root, flags & 8);
        tarnel::clear_empties(copy.root);
    }
    tarnel::prettyxml(copy.root);
    xml = tarnel::writexml(copy.root);
    // The USX written is XML: it parses, and holds no character XML 1.0 cannot (those
    // below U+0020 but tab, LF and CR, and U+FFFE, U+FFFF).
    try {
        tarnel::parsexmlstring(xml);
    } catch (const std::exception& e) {
        // Canonical note content may go a level past what a reader takes.
        if (!std::strstr(e.what(), "nested deeper")) std::abort();
    }
    for (size_t i = 0; i < xml.size(); ++i) {
        auto c = static_cast<unsigned char>(xml[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
            (c == 0xEF && xml.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < xml.size() &&
             (static_cast<unsigned char>(xml[i + 2]) & 0xFE) == 0xBE))
            std::abort();
    }
    // Whatever was read is written in the other formats too.
    std::string usfm;
    try {
        tarnel::usx2usfm(usfm, copy.root);
    } catch (const std::exception&) {
        // a vid that is no reference
    }
    tarnel::writeusj(copy.root);
    return 0;
}
