// pdfblender: stacks a range of a PDF's pages onto one blank page (or, mirrored, the
// odd and the even pages onto one each) and writes the result as a new PDF.
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "press/pdfblender.h"

int main(int argc, char** argv) {
    CLI::App app{"Blend (overlay) PDF pages into a single page (qpdf)"};
    std::string pdf_path;
    std::optional<std::string> output;
    std::optional<int> start_page, end_page;
    bool mirrored = false;
    app.add_option("pdf_path", pdf_path, "PDF path (Windows or forward-slash style).")->required();
    app.add_option("-o,--output", output, "Output filepath.");
    app.add_option("start_page", start_page, "Optional start page (1-based).");
    app.add_option("end_page", end_page, "Optional end page (1-based, inclusive).");
    app.add_flag("-m,--mirrored", mirrored, "Blend odd/even pages separately into two PDFs.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help exits 0; every usage error exits 2.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    try {
        folvane::blend_pdf(pdf_path, output, start_page, end_page, mirrored);
    } catch (const std::exception& e) {
        fmt::print(stderr, "pdfblender: {}\n", e.what());
        return 1;
    }
    return 0;
}
