#include "finishing/plissetcli.h"

#include <unistd.h>

#include <cctype>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "finishing/finishing.h"
#include "utils/cliconv.h"
#include "utils/colours.h"
#include "utils/i18n.h"

namespace folvane::pdf {

using utils::_;

namespace {

// "RRGGBB" (with or without "#") to channels 0..255.
std::array<int, 3> hexcolour(const std::string& text) {
    const std::string hex = text.starts_with("#") ? text.substr(1) : text;
    return {std::stoi(hex.substr(0, 2), nullptr, 16), std::stoi(hex.substr(2, 2), nullptr, 16),
            std::stoi(hex.substr(4, 2), nullptr, 16)};
}

const CLI::Validator& hexcheck() {
    static const CLI::Validator check(
        [](std::string& text) -> std::string {
            const std::string hex = text.starts_with("#") ? text.substr(1) : text;
            if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return "'" + text + "' is not a colour in the form RRGGBB";
            return {};
        },
        "RRGGBB");
    return check;
}

// Paper names, in any case, for the window's sheet texts: "a3" is "297mm, 420mm (A3)".
std::map<std::string, std::string> papernames() {
    std::map<std::string, std::string> names{{"a5", "148mm, 210mm (A5)"}};
    for (const auto& [label, size] : sheetsizes()) {
        const size_t open = label.rfind('('), close = label.rfind(')');
        if (open == std::string::npos || close < open) continue;
        std::string paper = label.substr(open + 1, close - open - 1);
        for (char& c : paper) c = char(std::tolower(static_cast<unsigned char>(c)));
        names.emplace(paper, label);
    }
    return names;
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

std::variant<CliJob, int> parseplissetcli(int argc, char** argv) {
    const std::string name = cli::progname(argv, "plisset-cli");
    CLI::App app{"Finishes a typeset PDF without a window. The actions given run in the fixed order "
                 "watermark, overlay, format, repaginate, diff, each on the file the one before it "
                 "wrote; the last file is moved to OUTPUT. Settings not given are the window's first "
                 "settings. INPUT may be - for standard input and OUTPUT - for standard output; OUTPUT "
                 "may not be the input unless --replace-input is given."};
    cli::conventions(app, name);
    CliJob job;
    app.add_option("input", job.input, "Input PDF file")->required();
    app.add_option("output", job.output, "Output PDF file")->required();
    app.add_flag("--replace-input", job.replaceinput, "Allow OUTPUT to be the input file, replacing it");
    app.add_option("--password", job.password, "The password of an encrypted input (the output is never encrypted)");

    std::string watermark;
    app.add_option("--watermark", watermark, "Watermark: draw the first page of this PDF beneath every page");

    bool overlay = false;
    OverlaySettings overlaysettings;
    app.add_flag("--overlay", overlay, "Overlay: stack all pages onto one blank page");
    app.add_flag("--mirrored", overlaysettings.mirrored, "Overlay the odd and the even pages onto a blank page each");

    // The window's first settings: CMYK, a blue spot colour of 1 % tolerance, two pages a
    // side on A3, red for what only the base has and blue for what only the input has.
    std::string format;
    FormatSettings formatsettings;
    std::string spot = "#0000FF";
    const std::map<std::string, std::string> formats{{"screen", "Screen"}, {"digital", "Digital"},
                                                     {"cmyk", "CMYK"},     {"transparency", "Transparency"},
                                                     {"gray", "Gray"},     {"grey", "Gray"},
                                                     {"spot", "Spot"}};
    app.add_option("--format", format,
                   "Format: convert colours for Screen, Digital, CMYK, Transparency, Gray or Spot (any case)")
        ->transform(cli::oneof(formats, "an output format"));
    app.add_option("--spot-color", spot, "Spot colour as RRGGBB (Format Spot)")->check(hexcheck())->capture_default_str();
    app.add_option("--spot-tolerance", formatsettings.spottolerance, "Spot hue tolerance in percent")
        ->capture_default_str();

    std::string repaginate;
    RepaginateSettings sig;
    app.add_option("--repaginate", repaginate, "Repaginate: pages per sheet side (2, 4 or 8; 1 only scales to fit, "
                                               "with --scale-to-fit)")
        ->check(CLI::IsMember({"1", "2", "4", "8"}));
    app.add_option("--sheet-size", sig.sheetsize,
                   "Sheet size (Repaginate, and --scale-to-fit): A2, A3, A4, A5, B3, B4, B5, letter, ANSI B, "
                   "ANSI C (any case), a listed size such as \"297mm, 420mm (A3)\", or \"width, height\" in mm "
                   "or in")
        ->transform(CLI::Transformer(papernames(), CLI::ignore_case).description(""))
        ->capture_default_str();
    app.add_option("--sheets-per-signature", sig.sheetspersignature, "Sheets per signature (0: one signature)")
        ->capture_default_str();
    app.add_option("--fold-cut-margin", sig.foldcutmargin, "Fold and cut margin in millimetres")->capture_default_str();
    app.add_flag("--crop-marks", sig.cropmarks, "Draw crop marks");
    app.add_flag("--rtl", sig.rtl, "Right-to-left page order");
    app.add_flag("--fold-first", sig.foldfirst, "Fold before cutting");
    bool scaletofit = false;
    app.add_flag("--scale-to-fit", scaletofit, "Scale pages to fit the sheet of --sheet-size (Format and Repaginate)");

    std::string diffbase;
    std::string basecolour = "F00000", newcolour = "0000F0";
    DiffSettings diff;
    bool allpages = false;
    app.add_option("--diff", diffbase, "Diff: mark the differences against this base PDF");
    app.add_option("--diff-base-color", basecolour, "Diff: colour of what only the base (older) file has, RRGGBB")
        ->check(hexcheck())
        ->capture_default_str();
    app.add_option("--diff-new-color", newcolour, "Diff: colour of what only the input (newer) file has, RRGGBB")
        ->check(hexcheck())
        ->capture_default_str();
    // The earlier spellings, named the other way round, still work but are not offered.
    app.add_option("--diff-color", basecolour)->check(hexcheck())->group("");
    app.add_option("--diff-old-color", newcolour)->check(hexcheck())->group("");
    app.add_flag("--all-pages", allpages, "Diff: write every page, not only those that differ");
    app.add_option("--diff-limit", diff.limit, "Diff: most pages to write (0 for all)")->capture_default_str();
    if (const int status = cli::parse(app, argc, argv); status >= 0) return status;

    if (repaginate == "1" && !scaletofit)
        return cli::usage_error(app, "--repaginate 1 only scales pages to fit: give --scale-to-fit too");
    // As every program does, a usage error; the chain refuses the files the actions read.
    if (const int status = cli::refuse_input_as_output(app, job.input, job.output, job.replaceinput); status >= 0)
        return status;

    if (!watermark.empty()) job.watermark = watermark;
    if (overlay) job.overlay = overlaysettings;
    if (!format.empty()) {
        const auto rgb = hexcolour(spot);
        job.format = FormatSettings{.format = format,
                                    .spotcolor = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0},
                                    .spottolerance = formatsettings.spottolerance,
                                    .scaletofit = scaletofit,
                                    .sheetsize = sig.sheetsize};
    }
    if (!repaginate.empty()) {
        sig.pagesperside = repaginate;
        sig.scaletofit = scaletofit;
        job.repaginate = sig;
    }
    if (!diffbase.empty()) {
        diff.base = diffbase;
        diff.color = hexcolour(basecolour);
        diff.oldcolor = hexcolour(newcolour);
        diff.onlydiffs = !allpages;
        job.diff = diff;
    }
    return job;
}

int plissetcli_main(int argc, char** argv) {
    auto parsed = parseplissetcli(argc, argv);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    const CliJob& job = std::get<CliJob>(parsed);
    const std::string name = cli::progname(argv, "plisset-cli");

    // The blender's "PDF:" and "Wrote:" lines name the chain's private files; the chain's
    // own messages and the closing line say it all, on standard error.
    cli::drop_library_output();
    utils::setup_i18n(std::nullopt);
    std::optional<cli::InputFile> infile;
    std::optional<cli::OutputFile> outfile;
    // Messages name standard input and output, never the private files that stand in for them.
    auto shown = [&](const std::string& text) { return cli::explain(text, infile ? &*infile : nullptr, outfile ? &*outfile : nullptr); };
    auto report = [&](const std::string& text, const ErrorOptions& options) {
        ErrorOptions o = options;
        o.secondary = shown(o.secondary);
        printerror(shown(text), o);
    };

    // The window's actions, with the checks each makes before any of them runs.
    std::vector<Action> actions;
    if (job.watermark) actions.push_back(watermarkaction(job.watermark));
    if (job.overlay) actions.push_back(overlayaction(*job.overlay));
    if (job.format) actions.push_back(formataction(*job.format, report));
    if (job.repaginate) actions.push_back(repaginateaction(*job.repaginate, report));
    if (job.diff) actions.push_back(diffaction(*job.diff, report));

    FinishingChain chain([&](const std::string& message) { errline() << shown(message) << std::endl; });
    chain.setwarner([&](const std::string& message) { errline() << shown(message) << std::endl; });
    chain.replace_input = job.replaceinput;
    chain.password = job.password;
    // Progress is for a person watching; a log or a pipe gets only the messages.
    if (isatty(STDERR_FILENO))
        chain.setprogress([](const std::string& action, int done, int total) {
            return ProgressLine::get().show(action, done, total);
        });
    int status = cli::ExitFailure;
    try {
        outfile.emplace(job.output);
        infile.emplace(job.input);
        const auto written = chain.process(fs::path(infile->path()), fs::path(outfile->path()), actions);
        // A run that ends without a file and without an error (no differences) succeeded.
        if (written) {
            ProgressLine::get().end();
            if (outfile->finish(name)) {
                cli::wrote(name, job.output);
                status = cli::ExitOk;
            }
        } else if (!chain.errored()) {
            status = cli::ExitOk;
        }
    } catch (const std::exception& e) {
        errline() << shown(e.what()) << std::endl;
    }
    ProgressLine::get().end();
    return status;
}

}  // namespace folvane::pdf
