// fixcol: a developer tool that runs the colour engine on one PDF file, as the press driver
// does for its Format action, and writes the result.
#include <array>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "errors.h"
#include "pdf/fixcol/fixpdf.h"
#include "utils/cliconv.h"
#include "utils/logging.h"

using namespace folvane;

// Runs one PDF through pdf::fixpdffile, from the command line to the finished output file. The
// steps that can end the run early come first: cli::parse and cli::refuse_input_as_output return a
// status of zero or more to stop with, and a negative one to go on. Then the output and the input
// are set up in that order, the document is opened and the conversion writes to the path that the
// output object gives. out->finish comes last and is skipped after an exception, so a failed
// conversion ends with ExitFailure and no message that a file was written.
int main(int argc, char** argv) {
    const std::string name = cli::progname(argv, "fixcol");
    CLI::App app{
        "Convert the colours of a PDF file for one output (developer tool of the colour engine).\n"
        "Colour ids: cmyk (CMYK colours and images, CMYK output profile), rgbx4 (colours in an\n"
        "ICC-based sRGB space, sRGB output profile), spot (black plus one spot ink of the hue of\n"
        "--color, everything else grey), gray (everything grey); any other id (rgb, none) only\n"
        "finishes the highlight annotations. The output profiles default_cmyk.icc and sRGB.icc\n"
        "come from the resource directory (FOLVANE_RESOURCES overrides it). An input or output\n"
        "of - is standard input or output."};
    cli::conventions(app, name);
    // capture_default_str copies the value a variable holds at that moment into the help text, so
    // a default has to be set here, before the options are added.
    std::string infile, outfile, colour = "rgb", password;
    std::optional<std::string> parlocs;
    double threshold = 1.0, maxsat = 0.0, range = 0.01;
    std::vector<double> color;
    bool debug = false, replace = false;
    app.add_option("infile", infile, "Input PDF file")->required();
    app.add_option("outfile", outfile, "Output PDF file")->required();
    app.add_option("colour", colour, "Colour id: cmyk, rgbx4, spot, gray, rgb")->capture_default_str();
    app.add_option("-p,--parlocs", parlocs, "Paragraph-locations file for the highlights");
    app.add_option("-t,--threshold", threshold, "Threshold of the CMYK page state")->capture_default_str();
    app.add_option("-m,--maxsat", maxsat, "Total-ink limit for cmyk (e.g. 2.8 = 280 %); 0 = none")
        ->capture_default_str();
    app.add_option("-c,--color", color, "Spot colour: three numbers r g b in 0..1")->expected(3);
    app.add_option("-r,--range", range, "Spot hue tolerance, 0..1")->capture_default_str();
    app.add_flag("-d,--debug", debug, "Log at debug level");
    app.add_flag("--replace-input", replace, "Allow the output to be the input file, replacing it");
    app.add_option("--password", password, "Password of an encrypted input file");
    if (const int status = cli::parse(app, argc, argv); status >= 0) return status;
    if (const int status = cli::refuse_input_as_output(app, infile, outfile, replace); status >= 0) return status;
    if (debug) utils::setloglevel(spdlog::level::debug);
    pdf::FixOptions options{.parlocs = parlocs, .threshold = threshold, .maxsat = maxsat, .range = range};
    // CLI11 rejects any count but three for --color, so the vector holds either nothing or r, g,
    // b. With --color 1 0 0 the array is 1, 0, 0; without the option options.color keeps its
    // initial value.
    if (color.size() == 3) options.color = std::array<double, 3>{color[0], color[1], color[2]};
    // Declared outside the try so that the handler and the closing steps can reach them. Either
    // may still be empty in the handler.
    std::optional<cli::InputFile> in;
    std::optional<cli::OutputFile> out;
    try {
        out.emplace(outfile);
        in.emplace(infile);
        pdf::PdfDocument doc = pdf::PdfDocument::open(in->path(), {.password = password});
        // The path comes from out, not from outfile, because outfile may be a plain - that names
        // no file.
        pdf::fixpdffile(doc, out->path(), colour, options);
    } catch (const std::exception& e) {
        const std::string shown = in ? in->shown() : infile;
        fmt::print(stderr, "{}: {}: {}\n", name, shown, cli::explain(e.what(), in ? &*in : nullptr, out ? &*out : nullptr));
        return cli::ExitFailure;
    }
    if (!out->finish(name)) return cli::ExitFailure;
    cli::wrote(name, outfile);
    return cli::ExitOk;
}
