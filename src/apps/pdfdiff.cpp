// pdfdiff: renders two PDFs and writes the pages that differ, with the changes marked
// in two colours.
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "diff/pdfdiff.h"
#include "utils/cliconv.h"
#include "utils/i18n.h"

namespace folvane::pdf {

namespace fs = std::filesystem;
using utils::_;

namespace {

// Compares two PDFs and turns the outcome into messages and an exit status. main hands over to
// pdfdiff_main, which checks the options, sets up the output and both inputs, and calls createDiff
// with a reporter for its messages. The result is either a string, when a difference file was
// written, or a code that says why there is none. Only the first case finishes the output. The
// colour helper relies on the validator in pdfdiff_main having run before it.
std::optional<Rgb8> parsehexcolour(const std::string& s) {
    // An option that was not given leaves an empty string; nullopt then stands for no choice of
    // colour.
    if (s.empty()) return std::nullopt;
    Rgb8 c{};
    // Each pass reads two digits: ff8000 is cut into ff, 80 and 00, which gives 255, 128 and 0.
    // stoi throws on text that is not hexadecimal, and this runs outside the try of pdfdiff_main,
    // so the digits must be checked beforehand.
    for (size_t k = 0; k < 3; ++k) c[k] = uint8_t(std::stoi(s.substr(2 * k, 2), nullptr, 16));
    return c;
}

}  // namespace

int pdfdiff_main(int argc, char** argv) {
    const std::string name = cli::progname(argv, "pdfdiff");
    CLI::App app{"Create a PDF that shows the visual differences between two PDF files"};
    cli::conventions(app, name);
    app.footer("One of the input files may be - for standard input, and the output - for standard output.\n"
               "When no page differs, nothing is written and \"No differences\" is said on standard error.\n\n" +
               app.get_footer());
    std::string infilea, infileb, outfile, oldcol, newcol, password, basepassword;
    bool allpages = false, replace = false;
    int maxpages = 0;
    // A CLI11 validator accepts by returning an empty string; any other text is the error message
    // shown to the user.
    const auto hex6 = CLI::Validator(
        [](std::string& s) -> std::string {
            // The parameter is unsigned char because isxdigit is undefined for negative values,
            // which a plain char can hold for bytes above 127.
            if (s.size() == 6 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); }))
                return {};
            return "expected six hex digits RRGGBB, got " + s;
        },
        "RRGGBB");
    app.add_option("infilea", infilea, "Original input PDF file")->required();
    app.add_option("infileb", infileb, "Different input PDF file")->required();
    app.add_option("outfile", outfile, "Output difference PDF file")->required();
    app.add_option("-O,--oldcol", oldcol, "From colour 6 hex RGB digits. Default: red.")->check(hex6);
    app.add_option("-N,--newcol", newcol, "To colour 6 hex RGB digits. Default: blue.")->check(hex6);
    app.add_flag("-A,--allpages", allpages, "Show all pages? Default: show only non-identical pages.");
    app.add_option("-m,--maxpages", maxpages, "Maximum pages to show. Default: no maximum")
        ->default_val(0)
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--replace-input", replace, "Allow the output to be one of the input files, replacing it");
    app.add_option("--password", password, "Password of an encrypted infilea");
    app.add_option("--base-password", basepassword, "Password of an encrypted infileb");
    if (const int status = cli::parse(app, argc, argv); status >= 0) return status;
    // Standard input can be read through only once, so it cannot supply both documents.
    if (infilea == "-" && infileb == "-") return cli::usage_error(app, "only one input can be standard input");
    for (const std::string* in : {&infilea, &infileb})
        if (const int status = cli::refuse_input_as_output(app, *in, outfile, replace); status >= 0) return status;

    // Every changed page builds a dozen page-sized images one after another. Keeping freed
    // memory in the heap, instead of mapping fresh zeroed pages from the kernel for each,
    // makes those pages several times cheaper.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest threshold glibc accepts
    // Up to 512 MiB of free memory may stay at the top of the heap before glibc returns it to the
    // system. The line above keeps blocks below 32 MiB in the heap, and this one keeps them there
    // after they are freed.
    mallopt(M_TRIM_THRESHOLD, 512 << 20);

    utils::setup_i18n(std::nullopt);
    std::optional<cli::InputFile> a, b;
    std::optional<cli::OutputFile> out;
    // cli::explain takes one input file, so the text goes through it twice: first for a and the
    // output, then for b. The lambda captures by reference and tests each optional when called, so
    // it also works while some of the files are not set up yet.
    auto shown = [&](const std::string& text) {
        std::string s = cli::explain(text, a ? &*a : nullptr, out ? &*out : nullptr);
        return cli::explain(s, b ? &*b : nullptr, nullptr);
    };
    // createDiff calls this for problems it reports itself, which is why the default case of the
    // switch below prints nothing more.
    auto report = [&](const std::string& text, const ErrorOptions&) {
        std::cerr << name << ": " << shown(text) << std::endl;
    };
    const DiffOptions options{.color = parsehexcolour(oldcol),
                              .onlydiffs = !allpages,
                              .oldcolor = parsehexcolour(newcol),
                              .limit = maxpages,
                              .password = password,
                              .basepassword = basepassword};
    try {
        out.emplace(outfile);
        a.emplace(infilea);
        b.emplace(infileb);
        const DiffResult r = createDiff(fs::absolute(a->path()).string(), fs::absolute(b->path()).string(),
                                        fs::absolute(out->path()).string(), report, options);
        // A string means that the difference file exists, so the output can be finished and
        // announced. For the integer codes finish is not called.
        if (std::holds_alternative<std::string>(r)) {
            if (!out->finish(name)) return cli::ExitFailure;
            cli::wrote(name, outfile);
            return cli::ExitOk;
        }
        switch (std::get<int>(r)) {
        case DiffNone:
        case DiffOutputLocked: std::cerr << name << ": " << _("No differences") << std::endl; return cli::ExitOk;
        case DiffNoRenderer:
            std::cerr << name << ": " << _("the page renderer is not available") << " (pdfdiff-render)" << std::endl;
            return cli::ExitFailure;
        case DiffNoBase:
            // The second input is the base of the comparison, as with --base-password, so the
            // message names b.
            std::cerr << name << ": " << b->shown() << ": " << _("no such file") << std::endl;
            return cli::ExitFailure;
        default: return cli::ExitFailure;  // reported through the reporter
        }
    } catch (const std::exception& e) {
        std::cerr << name << ": " << shown(e.what()) << std::endl;
        return cli::ExitFailure;
    }
}

}  // namespace folvane::pdf

int main(int argc, char** argv) { return folvane::pdf::pdfdiff_main(argc, argv); }
