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
#include "utils/cliconv.h"

// Loads the whole input into memory, from a file or standard input, parses it and prints the
// resulting tree as indented XML. Problems that the parser collects are printed to standard error
// after the parse and leave the exit status at 0. A file that cannot be opened, a failed write or
// a folvane::Error thrown on the way gives 1.
int main(int argc, char** argv) {
    CLI::App app{"Parse a USFM file and print it as USX"};
    folvane::cli::conventions(app, "tarnel-usfmparse");
    std::string infile;
    bool strict = false, raw = false;
    app.add_option("infile", infile, "USFM file to parse; - is standard input")->required();
    app.add_flag("-S,--strict", strict, "Stop at the first problem");
    app.add_flag("--raw", raw, "Print the parser's tree without clean-up");
    if (int rc = folvane::cli::parse(app, argc, argv); rc >= 0) return rc;

    std::ostringstream ss;
    if (infile == "-") {
        ss << std::cin.rdbuf();
    } else {
        std::ifstream in(infile, std::ios::binary);
        if (!in) {
            std::cerr << infile << ": cannot open file\n";
            return 1;
        }
        ss << in.rdbuf();
    }
    const std::string shown = infile == "-" ? "standard input" : infile;
    try {
        tarnel::USFMParser parser(ss.str(), {.strict = strict});
        if (parser.hadbadutf8)
            std::cerr << "In file " << shown << ": invalid UTF-8 bytes replaced with U+FFFD\n";
        tarnel::Document doc = parser.parse();
        for (auto& e : parser.errors)
            std::cerr << e.ref << " (" << e.pos.str() << "): " << e.message << "\n";
        if (!raw) tarnel::cleanup(doc.root);
        tarnel::prettyxml(doc.root);
        tarnel::writexml(std::cout, doc.root);
        // The flush hands buffered output to the system now, so that a full disk marks the stream
        // as failed before the test below rather than after main has returned 0.
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "tarnel-usfmparse: standard output: cannot write\n";
            return 1;
        }
    } catch (const folvane::Error& e) {
        std::cerr << shown << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
