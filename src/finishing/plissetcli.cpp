#include "finishing/plissetcli.h"

#include <unistd.h>

#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "finishing/finishing.h"
#include "utils/colours.h"
#include "utils/i18n.h"

namespace folvane::pdf {

using utils::_;

namespace {

// "RRGGBB" (with or without "#") to channels 0..255.
std::array<int, 3> hexcolour(const std::string& text) {
    std::string hex = text.starts_with("#") ? text.substr(1) : text;
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw CLI::ValidationError("colour", "'" + text + "' is not a colour in the form RRGGBB");
    return {std::stoi(hex.substr(0, 2), nullptr, 16), std::stoi(hex.substr(2, 2), nullptr, 16),
            std::stoi(hex.substr(4, 2), nullptr, 16)};
}

// The progress of a run on one line of a terminal's standard error, rewritten as pages
// are done. Anything else printed to standard error first ends the line.
class ProgressLine {
public:
    static ProgressLine& get() {
        static ProgressLine line;
        return line;
    }
    bool show(const std::string& action, int done, int total) {
        std::string text = fmt::format(fmt::runtime(_("{0}: page {1} of {2}")), action, done, total);
        const size_t width = text.size();
        // Spaces wipe what a longer line before left behind.
        if (text.size() < shown_) text.append(shown_ - text.size(), ' ');
        std::cerr << '\r' << text << std::flush;
        shown_ = width;
        open_ = true;
        return true;
    }
    void end() {
        if (open_) std::cerr << std::endl;
        open_ = false;
        shown_ = 0;
    }

private:
    bool open_ = false;
    size_t shown_ = 0;
};

// A message line on standard error, after the progress line.
std::ostream& errline() {
    ProgressLine::get().end();
    return std::cerr << "plisset-cli: ";
}

// The report on one line, its secondary text in brackets; further lines of the secondary
// text (advice) follow on lines of their own.
void printerror(const std::string& text, const ErrorOptions& options) {
    errline();
    if (options.title) std::cerr << *options.title << ": ";
    std::cerr << text;
    const std::string& more = options.secondary;
    const size_t cut = more.find('\n');
    if (!more.empty()) std::cerr << " (" << more.substr(0, cut) << ")";
    std::cerr << std::endl;
    if (cut != std::string::npos) std::cerr << "plisset-cli: " << more.substr(cut + 1) << std::endl;
}

}  // namespace

int plissetcli_main(int argc, char** argv) {
    CLI::App app{"Finishes a typeset PDF without a window. The actions given run in the fixed order "
                 "watermark, overlay, format, repaginate, diff, each on the file the one before it "
                 "wrote; the last file is moved to OUTPUT.",
                 "plisset-cli"};
    std::string input, output, watermark;
    app.add_option("input", input, "Input PDF file")->required();
    app.add_option("output", output, "Output PDF file")->required();

    app.add_option("--watermark", watermark, "Watermark: draw the first page of this PDF beneath every page");

    bool overlay = false;
    OverlaySettings overlaysettings;
    app.add_flag("--overlay", overlay, "Overlay: stack all pages onto one blank page");
    app.add_flag("--mirrored", overlaysettings.mirrored, "Overlay the odd and the even pages onto a blank page each");

    std::string format;
    FormatSettings formatsettings;
    std::string spot = "#0000FF";
    app.add_option("--format", format, "Format: convert colours for Screen, Digital, CMYK, Transparency, Gray or Spot")
        ->check(CLI::IsMember({"Screen", "Digital", "CMYK", "Transparency", "Gray", "Spot"}));
    app.add_option("--spot-color", spot, "Spot colour as RRGGBB (Format Spot)")->capture_default_str();
    app.add_option("--spot-tolerance", formatsettings.spottolerance, "Spot hue tolerance in percent")->capture_default_str();

    std::string repaginate;
    RepaginateSettings sig;
    app.add_option("--repaginate", repaginate, "Repaginate: pages per sheet side (2, 4 or 8; 1 only scales to fit)")
        ->check(CLI::IsMember({"1", "2", "4", "8"}));
    app.add_option("--sheet-size", sig.sheetsize, "Sheet size (Repaginate, and scale-to-fit under Format): a listed size such as \"297mm, 420mm (A3)\", or \"width, height\" in mm or in")->capture_default_str();
    app.add_option("--sheets-per-signature", sig.sheetspersignature, "Sheets per signature (0: one signature)")->capture_default_str();
    app.add_option("--fold-cut-margin", sig.foldcutmargin, "Fold and cut margin in millimetres")->capture_default_str();
    app.add_flag("--crop-marks", sig.cropmarks, "Draw crop marks");
    app.add_flag("--rtl", sig.rtl, "Right-to-left page order");
    app.add_flag("--fold-first", sig.foldfirst, "Fold before cutting");
    bool scaletofit = false;
    app.add_flag("--scale-to-fit", scaletofit, "Scale pages to fit the sheet (Format and Repaginate)");

    std::string diffbase;
    std::string basecolour = "F00000", newcolour = "0000F0";
    DiffSettings diff;
    bool allpages = false;
    app.add_option("--diff", diffbase, "Diff: mark the differences against this base PDF");
    app.add_option("--diff-base-color", basecolour, "Diff: colour of what only the base (older) file has, RRGGBB")
        ->capture_default_str();
    app.add_option("--diff-new-color", newcolour, "Diff: colour of what only the input (newer) file has, RRGGBB")
        ->capture_default_str();
    // The earlier spellings, named the other way round, still work but are not offered.
    app.add_option("--diff-color", basecolour)->group("");
    app.add_option("--diff-old-color", newcolour)->group("");
    app.add_flag("--all-pages", allpages, "Diff: write every page, not only those that differ");
    app.add_option("--diff-limit", diff.limit, "Diff: most pages to write (0 for all)")->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version exit 0; every usage error exits 2.
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    std::vector<Action> actions;
    try {
        if (!watermark.empty())
            actions.push_back([&](FinishingChain& c, const fs::path& in, const fs::path& out) {
                _run_watermark(c, fs::path(watermark), in, out);
            });
        if (overlay)
            actions.push_back([&](FinishingChain& c, const fs::path& in, const fs::path& out) {
                _run_overlay(c, in, out, overlaysettings);
            });
        if (!format.empty()) {
            const auto rgb = hexcolour(spot);
            formatsettings = {.format = format,
                              .spotcolor = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0},
                              .spottolerance = formatsettings.spottolerance,
                              .scaletofit = scaletofit,
                              .sheetsize = sig.sheetsize};
            actions.push_back([&](FinishingChain& c, const fs::path& in, const fs::path& out) {
                _run_procpdf(c, in, out, formatsettings, printerror);
            });
        }
        if (!repaginate.empty()) {
            sig.pagesperside = repaginate;
            sig.scaletofit = scaletofit;
            actions.push_back([&](FinishingChain& c, const fs::path& in, const fs::path& out) {
                _run_pdfsig(c, in, out, sig, printerror);
            });
        }
        if (!diffbase.empty()) {
            diff.base = diffbase;
            diff.color = hexcolour(basecolour);
            diff.oldcolor = hexcolour(newcolour);
            diff.onlydiffs = !allpages;
            actions.push_back([&](FinishingChain& c, const fs::path& in, const fs::path& out) {
                _run_pdfdiff(c, in, out, diff, printerror);
            });
        }
    } catch (const CLI::Error& e) {
        app.exit(e);
        return 2;
    }

    utils::setup_i18n(std::nullopt);
    FinishingChain chain([](const std::string& message) { errline() << message << std::endl; },
                         [](const std::string& message) {
                             ProgressLine::get().end();
                             std::cout << message << std::endl;
                         });
    chain.setwarner([](const std::string& message) { errline() << message << std::endl; });
    // Progress is for a person watching; a log or a pipe gets only the messages.
    if (isatty(STDERR_FILENO))
        chain.setprogress([](const std::string& action, int done, int total) {
            return ProgressLine::get().show(action, done, total);
        });
    int status = 1;
    try {
        // A run that ends without a file and without an error (no differences) succeeded.
        status = chain.process(fs::path(input), fs::path(output), actions) || !chain.errored() ? 0 : 1;
    } catch (const std::exception& e) {
        errline() << e.what() << std::endl;
    }
    ProgressLine::get().end();
    return status;
}

}  // namespace folvane::pdf
