// Fuzz target for the USFM lexer, parser and the USX passes that follow a parse.
// The first byte picks the parser options; the rest is the USFM text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tarnel/usfmparser.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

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
    return 0;
}
