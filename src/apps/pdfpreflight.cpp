// pdfpreflight: reports, page by page, the colour spaces a PDF uses and what uses them, its
// images, fonts, page boxes and output intent. With --expect it checks the file against an
// output's colour model and exits 1 listing every place outside it.
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "pdf/preflight.h"

using namespace folvane;

// Builds one report from the PDF and prints it as JSON, as plain text or, with a model, as the
// list of places outside that model. The exit code carries the verdict for scripts: 0 when no
// place is listed, 1 when at least one is, 2 for a usage error or an exception. Without --expect
// the list stays empty, so a plain report ends with 0.
int main(int argc, char** argv) {
    CLI::App app{
        "Report the colour spaces, images, fonts, page boxes and output intent of a PDF file, page by page.\n"
        "With --expect, list every colour outside the model and exit 1 when there is one. Models:\n"
        "gray (DeviceGray, CalGray, one-component ICC and spaces on them), cmyk (gray plus DeviceCMYK\n"
        "and four-component ICC), spot (gray plus one spot Separation), rgb (gray plus DeviceRGB,\n"
        "CalRGB and three-component ICC). Lab and unknown spaces are outside every model."};
    std::string infile, expect;
    bool json = false;
    app.add_option("infile", infile, "PDF file to check")->required();
    // Any other name is refused during parsing, so modelfromname below is given one of these four.
    app.add_option("--expect", expect, "Colour model the file must keep to")
        ->check(CLI::IsMember({"cmyk", "gray", "rgb", "spot"}));
    app.add_flag("--json", json, "Write the report as JSON");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    std::optional<pdf::Model> model;
    if (!expect.empty()) model = pdf::modelfromname(expect);
    try {
        pdf::PreflightReport r = pdf::preflight(infile);
        // Worked out before the output form is chosen, so --json with --expect still exits 1 when
        // a place lies outside.
        std::vector<std::string> bad = model ? pdf::outside(r, *model) : std::vector<std::string>{};
        if (json) {
            std::cout << pdf::reportjson(r, model);
        } else if (model) {
            for (auto& line : bad) std::cout << line << "\n";
            if (bad.empty()) std::cout << fmt::format("{}: every colour is inside the {} model\n", infile, expect);
            else std::cout << fmt::format("{}: {} places outside the {} model\n", infile, bad.size(), expect);
        } else {
            std::cout << pdf::reporttext(r);
        }
        return bad.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        fmt::print(stderr, "pdfpreflight: {}\n", e.what());
        // Not 1, so that a script can tell a check that could not be completed from a file outside
        // the model.
        return 2;
    }
}
