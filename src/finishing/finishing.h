// The chain of finishing actions, free of any GUI so that both the window and a
// headless command line can drive it.
//
// A chain owns a private temporary directory, removed when the chain goes and also when
// the program is stopped by SIGINT, SIGTERM or SIGHUP; a new chain removes what crashed
// runs of this user left more than a day ago. Each run first checks everything the user
// can put right (the input, the output's folder, each action's settings) and only then
// hands every ticked action a fresh file name in that directory and the file the previous
// action wrote; the last file is moved to the output name. The user's input is only ever
// read, and the output is never the input, unless `replace_input` says so. User errors are reported
// through the chain's reporter, which marks the run as failed; any other failure ends the
// run as a ValueError whose one-line message names the user's input (never a private
// temporary file) in front of the cause.
//
// A caller follows a run through two listeners, both called on the thread that runs
// `process`: `setprogress` hears the running action's name and its pages done out of its
// total (and cancels the run by answering false), `setwarner` hears each warning as it
// comes; `warnings()` holds the run's warnings afterwards.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "errors.h"
#include "utils/progress.h"

namespace folvane::pdf {

namespace fs = std::filesystem;

class FinishingChain;

// How far a run is: the running action's name as the window labels it, translated
// ("Format"), and that action's pages done out of its total. An action reports 0 of its
// total as it starts and total of total when its pages are done. Answering false cancels
// the run: the action throws RunCancelled at its next page, `process` passes it on, and
// neither the output nor any temporary file of the run is left behind.
using RunProgress = std::function<bool(const std::string& action, int done, int total)>;

// An action reads `in` and writes `out`, or reports a user error through
// `chain.show_error` and writes nothing, or throws. Its check, when it has one, runs
// before any action of the run starts and reports what is wrong with its settings the
// same way (the chain says `checking()` meanwhile).
struct Action {
    using Run = std::function<void(FinishingChain& chain, const fs::path& in, const fs::path& out)>;
    Run run;
    std::function<void(FinishingChain& chain)> check;

    Action() = default;
    template <class F>
        requires std::is_invocable_v<F&, FinishingChain&, const fs::path&, const fs::path&>
    Action(F f) : run(std::move(f)) {}
    Action(Run r, std::function<void(FinishingChain&)> c) : run(std::move(r)), check(std::move(c)) {}
    void operator()(FinishingChain& chain, const fs::path& in, const fs::path& out) const { run(chain, in, out); }
};

class FinishingChain {
public:
    // `reporter` shows a user error (the window's message box, or standard error);
    // `notifier` shows an outcome that is not an error ("No differences"), and defaults to
    // the reporter.
    explicit FinishingChain(std::function<void(const std::string&)> reporter,
                            std::function<void(const std::string&)> notifier = {});
    ~FinishingChain();
    FinishingChain(const FinishingChain&) = delete;
    FinishingChain& operator=(const FinishingChain&) = delete;

    const fs::path& tmpdir() const { return tmpdir_; }

    // Marks the run as failed and reports the message.
    void show_error(const std::string& message);
    bool errored() const { return errored_; }
    // Marks the run as failed when the error was already shown another way (through the
    // error reporter an action was given).
    void fail() { errored_ = true; }

    // The action wrote nothing because there was nothing to write (a diff without
    // differences): the run ends there with the message, and the output is left alone.
    void nothingwritten(const std::string& message);

    // Listens to the progress of every run from now on; empty (the default) for none,
    // which leaves the actions with nothing to report to.
    void setprogress(RunProgress progress) { progress_ = std::move(progress); }
    // The page callback an action hands down to its page loop, naming the action; empty
    // when nobody listens.
    PageProgress pageprogress(const std::string& action) const;

    // Records a warning of the current run (pages nobody will see, annotations dropped,
    // ...): private file names are replaced by the user's, and the user's input goes in
    // front unless the text names a file of the user's. The warner, when set, hears it.
    void warn(const std::string& message);
    void setwarner(std::function<void(const std::string&)> warner) { warner_ = std::move(warner); }
    // The warnings of the current (or last) run, in order; cleared when a run starts.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // The input and output of the current run, as the user gave them.
    const fs::path& input() const { return input_; }
    const fs::path& output() const { return output_; }
    // Another file of the user's that an action reads (the watermark, the diff's base): an
    // error naming it needs no other file name in front.
    void usesfile(const fs::path& p) { userfiles_.push_back(p); }

    // An error message as the user should see it: private file names replaced by the
    // user's, and the user's input in front when the message names none of the user's files.
    std::string explain(const std::string& message, const fs::path& in, const fs::path& out) const;

    // Lets a run write its output over its own input (plisset-cli --replace-input). Off, a
    // run whose output is the input, by any path or link, is refused before it starts.
    bool replace_input = false;

    // The password of an encrypted input (its user or owner password); every action opens
    // its input with it. What the run writes is never encrypted.
    std::string password;

    // True while `process` has the actions check their settings before the run starts.
    bool checking() const { return checking_; }

    // Runs one action on the current file (or `input` before the first action).
    void run_action(const Action& action, const fs::path& input);

    // One whole run: checks the input name, the output (not the input, nor a file the run
    // reads, nor a folder; its folder exists and takes a new file), each action's
    // settings and that the input has pages, reporting the first fault through the
    // reporter; then runs the actions in order and moves the last file to `output`. Returns the output path to open, or nothing
    // when the run ended with a reported error or wrote nothing. Unexpected failures
    // propagate as ValueError with the message of `explain`; a cancel propagates as
    // RunCancelled. Either way the run's temporary files are removed.
    std::optional<fs::path> process(const std::optional<fs::path>& input, const fs::path& output,
                                    const std::vector<Action>& actions);

    // The chain files of the current run: the last file written, and the file
    // the running action writes.
    fs::path tmp_file_1, tmp_file_2;

private:
    bool checkoutput(const fs::path& output);
    bool checkactions(const std::vector<Action>& actions);

    std::function<void(const std::string&)> reporter_, notifier_, warner_;
    RunProgress progress_;
    std::vector<std::string> warnings_;
    fs::path tmpdir_;
    bool errored_ = false;
    bool checking_ = false;
    std::optional<std::string> nothing_;
    fs::path input_, output_;
    std::vector<fs::path> userfiles_;
};

// A random (version 4) UUID in its 36-character lower-case form.
std::string uuid4();

// Moves a file, replacing `to`, also across file systems (copy to a temporary
// name beside the target, rename into place, then remove the source).
void movefile(const fs::path& from, const fs::path& to);

// True when the name ends in ".pdf" (case-sensitive, as the window checks it).
bool haspdfext(const fs::path& p);

// Draws the first page of `watermark` beneath every page of `in` and writes the
// whole document, with its catalogue, to `out`. `progress` hears each page marked, `warn`
// what reading either file mended (standard error without it).
void watermarkpdf(const fs::path& in, const fs::path& watermark, const fs::path& out,
                  const PageProgress& progress = {}, const std::string& password = {},
                  const std::function<void(const std::string&)>& warn = {});

// The Watermark action: checks the watermark file name, then watermarks.
// `watermark` is the chosen watermark file, or nothing.
void _run_watermark(FinishingChain& chain, const std::optional<fs::path>& watermark,
                    const fs::path& in, const fs::path& out);

// What the other four actions need, as the window's widgets or the command line give it.
struct OverlaySettings {
    bool mirrored = false;  // the odd and the even pages onto a blank page each
};

struct FormatSettings {
    std::string format = "CMYK";                   // output-format id of the press driver
    std::array<double, 3> spotcolor{0.0, 0.0, 1.0};  // red, green, blue in 0..1
    double spottolerance = 1;                      // percent
    bool scaletofit = false;
    std::string sheetsize = "210mm, 297mm (A4)";   // the sheet scale-to-fit fits onto, as Repaginate takes it
};

struct RepaginateSettings {
    std::string pagesperside = "2";                // decimal page count: 1, 2, 4 or 8
    std::string sheetsize = "297mm, 420mm (A3)";   // a text of the sheet-size list, or "width, height"
    int sheetspersignature = 0;
    double foldcutmargin = 0;                      // millimetres
    bool cropmarks = false;
    bool rtl = false;
    bool foldfirst = false;
    bool scaletofit = false;
};

struct DiffSettings {
    std::optional<fs::path> base;                  // the file to compare with
    std::array<int, 3> color{240, 0, 0};           // 0..255
    std::array<int, 3> oldcolor{0, 0, 240};
    bool onlydiffs = true;
    int limit = 0;                                 // most result pages; 0 for all
};

// Overlay: stacks the pages onto a blank page.
void _run_overlay(FinishingChain& chain, const fs::path& in, const fs::path& out, const OverlaySettings& settings);
// Format: converts the colours through the press driver.
void _run_procpdf(FinishingChain& chain, const fs::path& in, const fs::path& out, const FormatSettings& settings,
                  const ErrorReporter& doError);
// Repaginate: imposes the pages onto sheets (or only scales them, one page a side).
void _run_pdfsig(FinishingChain& chain, const fs::path& in, const fs::path& out,
                 const RepaginateSettings& settings, const ErrorReporter& doError);
// Diff: marks the differences against the base file.
void _run_pdfdiff(FinishingChain& chain, const fs::path& in, const fs::path& out, const DiffSettings& settings,
                  const ErrorReporter& doError);

// The five actions with their checks, as the window and the command line run them.
Action watermarkaction(std::optional<fs::path> watermark);
Action overlayaction(OverlaySettings settings);
Action formataction(FormatSettings settings, ErrorReporter doError);
Action repaginateaction(RepaginateSettings settings, ErrorReporter doError);
Action diffaction(DiffSettings settings, ErrorReporter doError);

// The paper-size name of a sheet-size text: a name of the list ("297mm, 420mm (A3)" is
// a3), or "WxH" in millimetres for a typed "width, height" with mm or in units. Reports
// a malformed text through the chain and answers nothing; a number that does not parse
// raises ValueError.
std::optional<std::string> _get_sheet_size(FinishingChain& chain, const std::string& text);

// The sheet size as the press driver takes it ("595 pt, 842 pt") for a sheet-size text,
// or nothing after reporting a malformed text through the chain.
std::optional<std::string> sheetpoints(FinishingChain& chain, const std::string& text);

// The smallest sheet of the list onto which `pagesperside` pages of the input fit with the
// given signature settings, or nothing when none does.
std::optional<std::string> smallestfittingsheet(const fs::path& pdf, int pagesperside, int sigsheets,
                                                double foldmargin, const std::string& password = {});

// A colour (channels in 0..1) as the press driver's spot colour text: "rgb(256.0, 0.0, 0.0)"
// for pure red.
std::string spotcolorstring(const std::array<double, 3>& rgb);

// The sheet sizes the window offers, with the paper-size names they map to.
const std::vector<std::pair<std::string, std::string>>& sheetsizes();

}  // namespace folvane::pdf
