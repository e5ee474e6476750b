// pdfsig: imposes a PDF file onto printer's sheets in folded signatures, or, without
// an input file, only checks that pages of a given size fit the sheet.
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "errors.h"
#include "press/pdfsig.h"

using namespace folvane;

namespace {

// Reports the way the window's error dialog would, on standard error.
void printerror(const std::string& text, const ErrorOptions& options) {
    // The title shares a line with the text, as in "Paper Size Error: Try adjusting...", while the
    // secondary text gets a line of its own.
    if (options.title) fmt::print(stderr, "{}: ", *options.title);
    fmt::print(stderr, "{}\n", text);
    if (!options.secondary.empty()) fmt::print(stderr, "{}\n", options.secondary);
}

}  // namespace

// Parses the options, settles the sheet size, checks that the needed values are there, then either
// tests the fit or writes the imposed file. Exits with 0 on success or help, 2 for missing or
// malformed arguments and 1 for an exception.
int main(int argc, char** argv) {
    CLI::App app{"Impose PDF pages onto sheets in folded signatures"};
    // Optional, so that a value not given can be told from one that was; the checks after parsing
    // depend on this.
    std::optional<std::string> infile, outfile, size;
    std::optional<int> num;
    std::optional<double> outheight, outwidth, height, width;
    int sigsheets = 1;
    double fold = 0.0;
    bool crops = false, rtl = false, foldfirst = false;

    app.add_option("infile", infile, "Input PDF file");
    app.add_option("-o,--outfile", outfile, "Output PDF file (required if input PDF file)");
    app.add_option("-n,--num", num, "Number of pages per side")->check(CLI::IsMember({2, 4, 8}));
    app.add_option("-s,--size", size, "Paper size: name or widthxheight");
    app.add_option("--outheight", outheight, "Target page height (in pts)");
    app.add_option("--outwidth", outwidth, "Target page width (in pts)");
    // The check lets 0 through as well as positive counts; a negative number is a usage error.
    app.add_option("-S,--sigsheets", sigsheets, "Number of sheets per signature")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("-f,--fold", fold, "Minimum fold cut margin")->capture_default_str();
    app.add_flag("-c,--crops", crops, "Add cropmarks");
    app.add_flag("-r,--rtl", rtl, "Right-to-left?");
    app.add_flag("-F,--foldfirst", foldfirst, "Fold before cut");
    app.add_option("-H,--height", height, "Source page height");
    app.add_option("-W,--width", width, "Source page width");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help exits 0; every usage error exits 2.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    // Returns the exit code, so that a caller can print the message and leave main in one
    // statement.
    auto usage = [&](const std::string& msg) {
        fmt::print(stderr, "{}\nRun with --help for more information.\n", msg);
        return 2;
    };

    try {
        // Replaces both --outwidth and --outheight, even when these were given too, so --size wins
        // over them.
        if (size) {
            auto [w, h] = pdf::get_page_size(*size);
            outwidth = w;
            outheight = h;
        }
        // Tested before --num, so a command that lacks both is told about the output file first.
        if (infile && !outfile) {
            fmt::print("Must specify an output file if processing an input file\n");
            return 2;
        }
        if (!num) return usage("--num is required");
        // Each dimension may come from --size or from its own option; one without the other is not
        // enough.
        if (!outwidth || !outheight) return usage("The sheet size is required: --size, or --outwidth and --outheight");
        if (!infile) {
            if (!width || !height) return usage("Without an input file, --width and --height are required");
            // The object is dropped at once, because constructing it is the check: an exception
            // goes to the handlers below, and getting past this line means exit 0.
            pdf::Signature({*width, *height}, {*outwidth, *outheight}, *num, sigsheets, fold);
            return 0;
        }
        pdf::make_signatures(*infile, *outwidth, *outheight, *num,
                             {.sigsheets = sigsheets, .foldmargin = fold, .crops = crops, .rtl = rtl,
                              .foldfirst = foldfirst},
                             *outfile);
    } catch (const OverflowError& e) {
        // The advice comes first, and the exception's own text follows as the secondary line.
        printerror("Try adjusting the output paper size to account for the number of pages you want",
                   {.secondary = e.what(), .title = "Paper Size Error"});
        return 1;
    } catch (const std::exception& e) {
        fmt::print(stderr, "pdfsig: {}\n", e.what());
        return 1;
    }
    return 0;
}
