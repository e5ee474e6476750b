// pdfsig: imposes a PDF file onto printer's sheets in folded signatures, or, without
// an input file, only checks that pages of a given size fit the sheet.
#include <cstdio>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "errors.h"
#include "press/pdfsig.h"
#include "utils/cliconv.h"

using namespace folvane;

// Checks a sheet layout or imposes a whole PDF, depending on whether an input file is named. The
// options are validated by hand after parsing, since which ones are required depends on each
// other. Without an input file, building a pdf::Signature is the whole check and the program ends
// there. Otherwise the output and input are set up, the document is opened and make_signatures
// writes the result, which is then finished and announced. A layout that does not fit arrives as
// OverflowError and gets its own message.
int main(int argc, char** argv) {
#ifdef __GLIBC__
    // A book's objects are made and freed by the hundred thousand: handing freed memory
    // back to the system each time only to fault it in again costs more than it saves.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
    const std::string name = cli::progname(argv, "pdfsig");
    CLI::App app{"Impose PDF pages onto sheets in folded signatures. Without an input file, only check that "
                 "pages of --width by --height fit the sheet. A file name of - is standard input or output."};
    cli::conventions(app, name);
    // Optional values tell an option that was left out from one that was given, which the checks
    // after parsing depend on.
    std::optional<std::string> infile, outfile, size;
    std::optional<int> num;
    std::optional<double> outheight, outwidth, height, width;
    int sigsheets = 1;
    double fold = 0.0;
    bool crops = false, rtl = false, foldfirst = false, replace = false;
    std::string password;

    app.add_option("infile", infile, "Input PDF file");
    app.add_option("-o,--outfile", outfile, "Output PDF file (required if input PDF file)");
    app.add_option("-n,--num", num, "Number of pages per side")->check(CLI::IsMember({2, 4, 8}));
    // The names people type for the sheets the table knows by other names.
    const std::map<std::string, std::string> papernames{{"letter", "ltr"}, {"legal", "lgl"}, {"a5", "148x210"}};
    // The transformer swaps only names found in the map, in any case: Letter becomes ltr and a5
    // becomes 148x210. Other text, such as a4 or 200x300, passes unchanged to get_page_size.
    app.add_option("-s,--size", size,
                   "Paper size: name or widthxheight (a name such as a2, a3, a4, a5, letter, legal, ltr, lgl, "
                   "a4b in any case, with an l at the end for landscape; width and height in mm)")
        ->transform(CLI::Transformer(papernames, CLI::ignore_case).description(""));
    app.add_option("--outheight", outheight, "Target page height (in pts)");
    app.add_option("--outwidth", outwidth, "Target page width (in pts)");
    app.add_option("-S,--sigsheets", sigsheets, "Number of sheets per signature")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    app.add_option("-f,--fold", fold, "Minimum fold cut margin")->capture_default_str();
    app.add_flag("-c,--crops", crops, "Add cropmarks");
    app.add_flag("-r,--rtl", rtl, "Right-to-left?");
    app.add_flag("-F,--foldfirst", foldfirst, "Fold before cut");
    app.add_option("-H,--height", height, "Source page height");
    app.add_option("-W,--width", width, "Source page width");
    app.add_flag("--replace-input", replace, "Allow the output to be the input file, replacing it");
    app.add_option("--password", password, "Password of an encrypted input file");
    if (const int status = cli::parse(app, argc, argv); status >= 0) return status;

    if (infile && !outfile) return cli::usage_error(app, "Must specify an output file if processing an input file");
    // num is dereferenced on both paths below, so it must hold a value from here on; the option's
    // own check has already limited it to 2, 4 or 8.
    if (!num) return cli::usage_error(app, "--num is required");
    if (infile) {
        if (const int status = cli::refuse_input_as_output(app, *infile, *outfile, replace); status >= 0)
            return status;
    }
    // Either --size or both target measures will do; --outwidth alone is refused.
    if (!size && (!outwidth || !outheight))
        return cli::usage_error(app, "the sheet size is required: --size, or --outwidth and --outheight");
    if (!infile && (!width || !height))
        return cli::usage_error(app, "without an input file, --width and --height are required");

    std::optional<cli::InputFile> in;
    std::optional<cli::OutputFile> out;
    // Declared outside the try because the document is still needed after the output is finished.
    std::optional<pdf::PdfDocument> doc;
    try {
        // --size takes precedence: it overwrites both --outwidth and --outheight if they were
        // given too.
        if (size) std::tie(outwidth, outheight) = pdf::get_page_size(*size);
        if (!infile) {
            // The object is built only for its constructor, which throws when the layout fails;
            // reaching the next line means that it was accepted.
            pdf::Signature({*width, *height}, {*outwidth, *outheight}, *num, sigsheets, fold);
            return cli::ExitOk;
        }
        out.emplace(*outfile);
        in.emplace(*infile);
        std::error_code ec;
        // The error_code form does not throw, so an unknown file size merely skips the heap
        // preparation. That step comes before open, which starts filling the heap.
        if (const auto bytes = std::filesystem::file_size(in->path(), ec); !ec) pdf::hugepageheap(bytes);
        doc.emplace(pdf::PdfDocument::open(in->path(), {.password = password}));
        pdf::make_signatures(*doc, *outwidth, *outheight, *num,
                             {.sigsheets = sigsheets, .foldmargin = fold, .crops = crops, .rtl = rtl,
                              .foldfirst = foldfirst, .asread = true},
                             out->path());
    } catch (const OverflowError& e) {
        // The window's "Paper Size Error" dialog, as one line.
        const std::string file = in ? in->shown() + ": " : "";
        fmt::print(stderr, "{}: {}Paper Size Error: Try adjusting the output paper size to account for the number "
                   "of pages you want ({})\n", name, file, e.what());
        return cli::ExitFailure;
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}: {}\n", name, cli::explain(e.what(), in ? &*in : nullptr, out ? &*out : nullptr));
        return cli::ExitFailure;
    }
    // Only a run with an input file that met no exception gets here, since the check and both
    // handlers return. out and doc therefore hold values.
    if (!out->finish(name)) return cli::ExitFailure;
    cli::wrote(name, out->arg());
    // The output is in place: the document's objects need not be freed one by one.
    pdf::keepuntilexit(std::move(*doc));
    return cli::ExitOk;
}
