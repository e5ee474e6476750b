// Writes a USX file as USFM by an annotated RELAX NG grammar, checking the USX against
// the grammar on the way; the grammar's `skip` tests see the USFM version of the file.
// Nothing is written when the USX does not fit the grammar or gives no text; the reason
// goes to standard error, naming the file. Usage errors exit with status 2.
#include <iostream>

#include <CLI/CLI.hpp>
#include <pugixml.hpp>

#include "errors.h"
#include "tarnel/validating/usxdocument.h"
#include "tarnel/validating/usxparser.h"
#include "tarnel/usx.h"
#include "tarnel/xmlutils.h"
#include "utils/cliconv.h"
#include "utils/outputfile.h"

int main(int argc, char** argv) {
    CLI::App app{"Convert USX to USFM by a grammar"};
    folvane::cli::conventions(app, "tarnel-usxtousfm");
    std::string infile, grammarfile, outfile;
    double timeout = 10000000.0;
    app.add_option("infile", infile, "Input USX file; - is standard input")->required();
    app.add_option("-g,--grammar", grammarfile, "Grammar RelaxNG XML file")->required();
    app.add_option("-o,--outfile", outfile, "Output USFM file (default, or -: standard output)");
    app.add_option("--timeout", timeout, "Give up after this many seconds");
    if (int rc = folvane::cli::parse(app, argc, argv); rc >= 0) return rc;

    pugi::xml_document grammar;
    pugi::xml_parse_result r = grammar.load_file(grammarfile.c_str());
    if (!r) {
        std::cerr << grammarfile << ": " << r.description() << " at offset " << r.offset << "\n";
        return 1;
    }
    try {
        tarnel::Document usx = infile == "-" ? tarnel::parsexmlstring(tarnel::readsrc(std::cin))
                                             : tarnel::parsexml(infile);
        namespace v = tarnel::validating;
        v::UsfmOutput out = v::usxtousfm(usx.root, grammar, {.outversion = v::outversion(usx.root)}, timeout);
        if (!out.ok) {
            std::cerr << infile << ": " << out.error << "\n";
            return 1;
        }
        if (out.text.empty()) {
            std::cerr << infile << ": no USFM text\n";
            return 1;
        }
        folvane::utils::writeoutput(outfile.empty() ? "-" : outfile, out.text);
    } catch (const folvane::Error& e) {
        // A time-out is reported like any other failure of this file. The XML reader and
        // the output helper name the file themselves; the rest gets it in front.
        const std::string what = e.what();
        const std::string shown = infile == "-" ? "standard input" : infile;
        std::cerr << (what.rfind(infile + ":", 0) == 0 || what.rfind(outfile + ":", 0) == 0 ? what
                                                                                                : shown + ": " + what)
                  << "\n";
        return 1;
    }
    return 0;
}
