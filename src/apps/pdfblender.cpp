// pdfblender: stacks a range of a PDF's pages onto one blank page (or, mirrored, the
// odd and the even pages onto one each) and writes the result as a new PDF.
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "press/pdfblender.h"
#include "utils/cliconv.h"

using namespace folvane;

// Collects a page range, a mirrored flag and the file names, and passes them to blend_pdf in one
// call. The input and output objects turn a - into a path that blend_pdf can work with, and the
// output object exists only when a target is known beforehand. Failures arrive as exceptions and
// are printed on standard error; out->finish runs only after blend_pdf has returned normally.
int main(int argc, char** argv) {
    const std::string name = cli::progname(argv, "pdfblender");
    CLI::App app{"Blend (overlay) PDF pages into a single page (qpdf)"};
    cli::conventions(app, name);
    // footer replaces the earlier text, so get_footer puts back what cli::conventions set. That
    // call therefore has to come first.
    app.footer("A PDF path of - reads standard input; an output of - writes standard output (the default for\n"
               "standard input). Every message goes to standard error.\n\n" +
               app.get_footer());
    std::string pdf_path;
    std::optional<std::string> output;
    std::optional<int> start_page, end_page;
    bool mirrored = false, replace = false;
    std::string password;
    app.add_option("pdf_path", pdf_path, "PDF path (Windows or forward-slash style).")->required();
    app.add_option("-o,--output", output, "Output filepath.");
    // CLI11 fills positionals in the order they are added: in.pdf 3 7 gives start_page 3 and
    // end_page 7, while a single number is the start page and leaves end_page empty.
    app.add_option("start_page", start_page, "Optional start page (1-based).");
    app.add_option("end_page", end_page, "Optional end page (1-based, inclusive).");
    app.add_flag("-m,--mirrored", mirrored, "Blend odd/even pages separately into two PDFs.");
    app.add_flag("--replace-input", replace, "Allow the output to be the input file, replacing it.");
    app.add_option("--password", password, "Password of an encrypted input file.");
    if (const int status = cli::parse(app, argc, argv); status >= 0) return status;
    if (output) {
        if (const int status = cli::refuse_input_as_output(app, normalize_path(pdf_path), *output, replace);
            status >= 0)
            return status;
    }

    // The blender's own lines ("PDF: ...", "Wrote: ...") are messages, not the result.
    cli::resultfd();
    std::optional<cli::InputFile> in;
    std::optional<cli::OutputFile> out;
    try {
        in.emplace(pdf_path == "-" ? pdf_path : normalize_path(pdf_path));
        // A named output is used as given. Without one, standard input goes to standard output,
        // and an ordinary file leaves out empty, so that target below is nullopt and blend_pdf
        // gets no output path.
        if (output || in->isstdin()) out.emplace(output.value_or("-"));
        BlendOptions options;
        options.password = password;
        if (in->isstdin()) options.input = in->shown();
        if (out && out->isstdout()) options.output = out->shown();
        std::optional<std::string> target;
        if (out) target = out->path();
        blend_pdf(in->path(), target, start_page, end_page, mirrored, options);
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}: {}\n", name, cli::explain(e.what(), in ? &*in : nullptr, out ? &*out : nullptr));
        return cli::ExitFailure;
    }
    // An empty out means that no target was handed over, so there is nothing to finish here.
    if (out && !out->finish(name)) return cli::ExitFailure;
    return cli::ExitOk;
}
