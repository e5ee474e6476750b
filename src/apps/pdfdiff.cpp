// pdfdiff: renders two PDFs and writes the pages that differ, with the changes marked
// in two colours.
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>

#include "diff/pdfdiff.h"
#include "utils/i18n.h"

namespace folvane::pdf {

namespace fs = std::filesystem;
using utils::_;

namespace {

std::optional<Rgb8> parsehexcolour(const std::string& s) {
    if (s.empty()) return std::nullopt;
    Rgb8 c{};
    for (size_t k = 0; k < 3; ++k) c[k] = uint8_t(std::stoi(s.substr(2 * k, 2), nullptr, 16));
    return c;
}

}  // namespace

int pdfdiff_main(int argc, char** argv) {
    CLI::App app{"Create a PDF that shows the visual differences between two PDF files", "pdfdiff"};
    std::string infilea, infileb, outfile, oldcol, newcol;
    bool allpages = false;
    int maxpages = 0;
    const auto hex6 = CLI::Validator(
        [](std::string& s) -> std::string {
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    // Every changed page builds a dozen page-sized images one after another. Keeping freed
    // memory in the heap, instead of mapping fresh zeroed pages from the kernel for each,
    // makes those pages several times cheaper.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest threshold glibc accepts
    mallopt(M_TRIM_THRESHOLD, 512 << 20);

    utils::setup_i18n(std::nullopt);
    auto report = [](const std::string& text, const ErrorOptions&) { std::cerr << "pdfdiff: " << text << std::endl; };
    const DiffOptions options{.color = parsehexcolour(oldcol),
                              .onlydiffs = !allpages,
                              .oldcolor = parsehexcolour(newcol),
                              .limit = maxpages};
    try {
        const DiffResult r = createDiff(fs::absolute(infilea).string(), fs::absolute(infileb).string(),
                                        fs::absolute(outfile).string(), report, options);
        if (std::holds_alternative<std::string>(r)) return 0;
        switch (std::get<int>(r)) {
        case DiffNone:
        case DiffOutputLocked: return 0;
        case DiffNoRenderer:
            std::cerr << "pdfdiff: " << _("the page renderer is not available") << " (pdfdiff-render)" << std::endl;
            return 1;
        case DiffNoBase:
            std::cerr << "pdfdiff: " << fs::absolute(infileb).string() << ": " << _("no such file") << std::endl;
            return 1;
        default: return 1;  // reported through the reporter
        }
    } catch (const std::exception& e) {
        std::cerr << "pdfdiff: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace folvane::pdf

int main(int argc, char** argv) { return folvane::pdf::pdfdiff_main(argc, argv); }
