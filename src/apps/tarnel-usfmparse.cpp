// Developer entry point: parses a USFM file and prints its USX, laid out with indentation.
// Parse problems go to standard error as "reference (line:column): message".
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

#include "errors.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

int main(int argc, char** argv) {
    CLI::App app{"Parse a USFM file and print it as USX"};
    std::string infile;
    bool strict = false, raw = false;
    app.add_option("infile", infile, "USFM file to parse")->required();
    app.add_flag("-S,--strict", strict, "Stop at the first problem");
    app.add_flag("--raw", raw, "Print the parser's tree without clean-up");
    CLI11_PARSE(app, argc, argv);

    // Binary mode gives the parser the bytes as stored, with no translation of line endings.
    std::ifstream in(infile, std::ios::binary);
    if (!in) {
        std::cerr << infile << ": cannot open file\n";
        return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    try {
        tarnel::USFMParser parser(ss.str(), {.strict = strict});
        // Read before parse() runs, so it tells only what constructing the parser found.
        if (parser.hadbadutf8)
            std::cerr << "In file " << infile << ": invalid UTF-8 bytes replaced with U+FFFD\n";
        tarnel::Document doc = parser.parse();
        // Problems listed here leave the exit status at 0; a thrown folvane::Error goes to the
        // handler below and gives 1, with no USX printed if parse() threw it.
        for (auto& e : parser.errors)
            std::cerr << e.ref << " (" << e.pos.str() << "): " << e.message << "\n";
        // --raw skips only this step; the tree is still indented and written as XML.
        if (!raw) tarnel::cleanup(doc.root);
        tarnel::prettyxml(doc.root);
        tarnel::writexml(std::cout, doc.root);
    } catch (const folvane::Error& e) {
        std::cerr << infile << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
