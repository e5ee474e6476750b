// pdfpreflight: reports, page by page, the colour spaces a PDF uses and what uses them, its
// images, fonts, page boxes and output intent. With --expect it checks the file against an
// output's colour model and exits 1 listing every place outside it.
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "pdf/preflight.h"
#include "utils/cliconv.h"

using namespace folvane;

// Builds a preflight report for one PDF and prints it in one of three forms: JSON, the list of
// places outside a colour model, or plain text. The input is opened, the report made, and the
// places outside the model collected before anything is printed. That list alone decides between
// exit status 0 and 1, whatever the form of the output. Exceptions lead to status 3.
int main(int argc, char** argv) {
    const std::string name = cli::progname(argv, "pdfpreflight");
    CLI::App app{
        "Report the colour spaces, images, fonts, page boxes and output intent of a PDF file, page by page.\n"
        "With --expect, list every colour outside the model and exit 1 when there is one. Models:\n"
        "gray (DeviceGray, CalGray, one-component ICC and spaces on them), cmyk (gray plus DeviceCMYK\n"
        "and four-component ICC), spot (gray plus one spot Separation), rgb (gray plus DeviceRGB,\n"
        "CalRGB and three-component ICC). Lab and unknown spaces are outside every model. The model\n"
        "may also be named by the output format that makes it (CMYK, Transparency, Gray, Spot,\n"
        "Digital), in any case. An input of - reads standard input."};
    // This program passes its own status table because 1 already means a colour outside the model,
    // so a file that cannot be read needs another number. The returns below must agree with this
    // text.
    cli::conventions(app, name,
                     "0  success; with --expect, every colour is inside the model\n"
                     "1  with --expect: some colour is outside the model (each place is listed)\n"
                     "2  usage error: an unknown option or a missing or bad argument\n"
                     "3  the file could not be read; the message on standard error says why");
    std::string infile, expect, password;
    bool json = false;
    // Format ids name the model their output keeps to.
    const std::map<std::string, std::string> models{{"cmyk", "cmyk"},   {"transparency", "cmyk"}, {"gray", "gray"},
                                                    {"grey", "gray"},   {"spot", "spot"},         {"rgb", "rgb"},
                                                    {"digital", "rgb"}};
    app.add_option("infile", infile, "PDF file to check")->required();
    // The transform replaces what was typed by the value in the map: transparency becomes cmyk and
    // digital becomes rgb. The messages below therefore show the model's name and not the
    // format's.
    app.add_option("--expect", expect, "Colour model the file must keep to: cmyk, gray, rgb or spot")
        ->transform(cli::oneof(models, "a colour model"));
    app.add_flag("--json", json, "Write the report as JSON");
    app.add_option("--password", password, "Password of an encrypted file");
    if (const int status = cli::parse(app, argc, argv); status >= 0) return status;
    std::optional<pdf::Model> model;
    if (!expect.empty()) model = pdf::modelfromname(expect);
    std::optional<cli::InputFile> in;
    try {
        in.emplace(infile);
        // The opened document is a temporary that ends with this statement, so the report must not
        // refer back into it.
        pdf::PreflightReport r = pdf::preflight(pdf::PdfDocument::open(in->path(), {.password = password}), in->shown());
        // Without --expect the list stays empty, and the exit status is then 0.
        std::vector<std::string> bad = model ? pdf::outside(r, *model) : std::vector<std::string>{};
        // JSON wins when --json and --expect are both given; the model goes into the report, and
        // the status still follows the list.
        if (json) {
            std::cout << cli::explain(pdf::reportjson(r, model), &*in, nullptr);
        } else if (model) {
            for (auto& line : bad) std::cout << line << "\n";
            if (bad.empty())
                std::cout << fmt::format("{}: every colour is inside the {} model\n", in->shown(), expect);
            else
                std::cout << fmt::format("{}: {} places outside the {} model\n", in->shown(), bad.size(), expect);
        } else {
            std::cout << cli::explain(pdf::reporttext(r), &*in, nullptr);
        }
        return bad.empty() ? 0 : 1;
    } catch (const std::exception& e) {
        // in is empty when setting up the input itself failed, so it is tested before use.
        fmt::print(stderr, "{}: {}\n", name, cli::explain(e.what(), in ? &*in : nullptr, nullptr));
        return 3;
    }
}
