// The `tarnel` converter: reads USFM, USX or USJ files and writes each in another of the
// three formats. A run over several inputs does all it can and ends with status 1 when
// any of them failed; usage errors end with status 2.
#include <glob.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <set>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "errors.h"
#include "tarnel/usx.h"
#include "tarnel/usxmilestones.h"
#include "utils/cliconv.h"
#include "utils/logging.h"
#include "utils/outputfile.h"

namespace tarnel {

namespace fs = std::filesystem;

namespace {

// Turns the command line into a list of conversions and carries them out one input after another.
// The parsed options go to a run object, which first checks them, then expands the file patterns,
// settles the formats and prepares the grammar, and only then reads an input. For each input it
// works out an output path, parses the document, narrows it to the requested ranges and writes it.
// Failures of one input are recorded in a shared flag that decides the exit status, while a
// failure that makes going on pointless is thrown as a status and caught at the top of the run.
constexpr const char* kLogFile = "diredavi.log";

struct Options {
    std::vector<std::string> infiles;
    // An empty string means the option was not given, and the code tests for that instead of
    // keeping separate flags.
    std::string outfile, outformat, informat, grammar, version, logging;
    std::vector<std::string> extfiles, refs;
    bool text = false;  // with -R: the plain text of the ranges instead of a document
    bool intro = false, esids = false, strict = false, validate = false, nocanon = false, ascii = false,
         quiet = false, nooutput = false, replaceinput = false;
    double timeout = 10000000.0;  // seconds the validating parser may take for one file
};

// Ends the run with the status it carries.
struct Final {
    int status;
};

// The markers and reference lists are settled before the first conversion and stay unchanged after
// it; from then on conversions change only the failure flag and the set of books read.
class Run {
public:
    Run(const Options& o, const ConverterPaths* validating) : o_(o), validating_(validating) {}

    int main();

private:
    // A reference, so the options must outlive the run; tarnelmain keeps them in a local variable
    // for that.
    const Options& o_;
    // May be null. main refuses -V in that case, so code that runs under validate can use it
    // without a test.
    const ConverterPaths* validating_;
    std::vector<std::string> markers_;  // marker-description files that exist
    // Stays null without -l, which is why the code tests it before logging a message.
    std::shared_ptr<spdlog::logger> log_;
    // Set by error() and never cleared, so one failed input gives status 1 even when later ones
    // succeed. Parse problems that are merely listed do not set it.
    bool failed_ = false;
    std::set<std::string> booksread_;  // the books of the inputs, for -R
    RefList refs_;  // the -R lists joined

    // Writes what make puts into its stream to outpath, or to standard output for "-", as
    // it is made; a failure to make or write it is reported once, naming outpath.
    void emit(const std::string& outpath, const folvane::utils::OutputWriter& make);
    // With final set this does not return, so callers need no return after it. Final is caught
    // only in main's try block, so a final error has to be raised from inside it. Under --quiet
    // the message is not printed, but the failure still counts.
    void error(const std::string& msg, bool final = false) {
        if (log_) log_->error(msg);
        if (!o_.quiet) fmt::print(stderr, "{}\n", msg);
        failed_ = true;
        if (final) throw Final{1};
    }
    // Progress and notices go to standard error, so that data on standard output stays clean.
    void say(const std::string& msg) {
        if (!o_.quiet) fmt::print(stderr, "{}\n", msg);
    }
    // Prints even under --quiet and hands back the status, so main can return it directly. It is
    // for option errors found before any input is read.
    static int usage(const std::string& msg) {
        fmt::print(stderr, "tarnel: {} (see tarnel --help)\n", msg);
        return folvane::cli::ExitUsage;
    }

    std::vector<std::string> expand(const std::vector<std::string>& patterns);
    void convert(const std::string& infile, const std::string& outpath, const std::string& informat,
                 const std::string& outformat, bool single, std::shared_ptr<const Grammar> ingrammar);
};

// The error_code overload makes a path that cannot be examined count as no directory instead of
// throwing. "-" is ruled out first, so it means standard output even if a directory has that name.
bool isdir(const std::string& p) {
    std::error_code ec;
    return !p.empty() && p != "-" && fs::is_directory(p, ec);
}

// The prefix test gives usfm3.0 the same extension as usfm. An empty result means no output format
// is known, and main relies on that to decide whether a path can be derived.
std::string extfor(const std::string& format) {
    if (format == "usx") return ".xml";
    if (format == "usj") return ".json";
    if (format.rfind("usfm", 0) == 0) return ".usfm";
    return {};
}

// Python's list form, as users of the original tool know it: ['a', 'b'].
std::string listform(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", '" : "'") + v[i] + "'";
    return s + "]";
}

// usfm3.0 can be asked for with -F but not with -I.
bool validformat(const std::string& f, bool out) {
    if (f == "usfm" || f == "usx" || f == "usj") return true;
    return out && f == "usfm3.0";
}

// Keeps the order of the patterns and does not remove duplicates, so a file matched by two
// patterns is converted twice. Main ends the run if nothing at all is found.
std::vector<std::string> Run::expand(const std::vector<std::string>& patterns) {
    std::vector<std::string> res;
    for (const std::string& p : patterns) {
        if (p == "-") {
            res.push_back(p);
            continue;
        }
        // Zeroed so that globfree below has a valid structure to work on even when glob fails.
        glob_t g{};
        // GLOB_NOCHECK also lets a literal name with pattern characters through: a[1].usfm does
        // not match itself as a pattern, but it comes back unchanged and is kept if such a file
        // exists.
        if (glob(p.c_str(), GLOB_NOCHECK, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                std::string f = g.gl_pathv[i];
                std::error_code ec;
                // A pattern with no match comes back as itself; only existing names count.
                if (fs::exists(f, ec)) res.push_back(f);
            }
        }
        globfree(&g);
    }
    return res;
}

// Failures are reported through error() and end just this input, unless it is the single one and
// cannot be read, which ends the run. An empty outpath means the input is read and its problems
// listed, but nothing is written.
void Run::convert(const std::string& infile, const std::string& outpath, const std::string& informat,
                  const std::string& outformat, bool single, std::shared_ptr<const Grammar> ingrammar) {
    say(outpath.empty() ? infile : infile + " -> " + outpath);
    std::optional<USX> doc;
    // Marker files given with -x reach this parser through ingrammar, where main has merged them,
    // so the list here stays empty.
    ReadFileOptions ro{.informat = informat, .grammar = ingrammar, .markerfiles = {}, .strict = o_.strict};
    try {
        // Standard input without -I has an empty format here, so it takes the ordinary reader
        // below.
        if (o_.validate && isusfmtype(informat)) {
            // Only standard input is read here; for a named file the null pointer passed below
            // tells the reader to open the path itself.
            std::string data = infile == "-" ? readsrc(std::cin) : std::string();
            doc = validating_->read(infile, infile == "-" ? &data : nullptr, informat, o_.grammar, markers_,
                                    o_.timeout);
        } else if (infile == "-") {
            std::string data = readsrc(std::cin);
            doc = readData(std::move(data), "-", ro);
        } else {
            doc = readFile(infile, ro);
        }
    } catch (const folvane::Error& e) {
        error(fmt::format("Failed to parse {}: {}", infile, e.what()));
        // The exception leaves main's loop too, so the closing check for books that no input holds
        // is not made in this case.
        if (single) error(fmt::format("Unable to read in {}", listform(o_.infiles)), true);
        return;
    }
    // An empty result is not a parse failure: neither -I nor the extension told the format.
    if (!doc) {
        error(fmt::format("Cannot tell the format of {}: give it with -I", infile));
        if (single) error(fmt::format("Unable to read in {}", listform(o_.infiles)), true);
        return;
    }
    if (doc->errors)
        for (const ParseError& e : *doc->errors) {
            // The parser does not know the file's name, and the progress line may be far above.
            const std::string shown = infile == "-" ? "standard input" : infile;
            std::string msg = e.pos.valid() ? fmt::format("{}: {} ({}): {}", shown, e.ref, e.pos.str(), e.message)
                                            : fmt::format("{}: {}", shown, e.message);
            // Logged as a warning and not passed to error(), so the document is still written and
            // the status is unaffected.
            if (log_) log_->warn(msg);
            if (!o_.quiet) fmt::print(stderr, "{}\n", msg);
        }
    if (!refs_.empty()) {
        // Only the asked ranges of this book are kept; those of other books are named.
        std::optional<std::string> code = doc->book();
        // Recorded before the ranges are extracted, so a bad range in this book is reported as
        // such and not also as a book no input holds.
        if (code) booksread_.insert(*code);
        RefList mine, others;
        for (const AnyRef& r : refs_) {
            // The first reference of a range decides its book. For a GEN document, a range
            // starting in EXO goes to others. A range that names no book is kept, and so is every
            // range when the document has no book code.
            const Ref& a = firstof(r);
            (a.book && code && *a.book != *code ? others : mine).push_back(r);
        }
        if (!others.empty()) {
            // Only a notice, because another input may hold that book; main fails the run at the
            // end if none did.
            std::string msg = fmt::format("{}: not in {}: {}", infile, code.value_or("the book"), others.str());
            if (log_) log_->warn(msg);
            if (!o_.quiet) fmt::print(stderr, "{}\n", msg);
        }
        std::string text;
        // The extraction is finished before emit is called, so a reference outside the book leaves
        // the output untouched.
        try {
            if (o_.text)
                text = doc->gettext(mine);
            else
                *doc = doc->getrefs(mine, {.addintro = o_.intro, .headers = true});
        } catch (const folvane::Error& e) {
            error(fmt::format("{}: {}", infile, e.what()));
            return;
        }
        if (o_.text) {
            // Text output ends here: version and canonical form matter only to a document. With
            // --nooutput the ranges have still been extracted, so bad ones are reported.
            if (!o_.nooutput) emit(outpath, [&](std::ostream& out) { out << text; });
            return;
        }
    }
    if (o_.nooutput || outpath.empty()) return;
    // -v overrides whatever the document says; otherwise an existing version is kept and 3.1 fills
    // in a missing one. A document marked 3.0 thus stays 3.0 without -v.
    if (!o_.version.empty())
        doc->setversion(o_.version);
    else if (!doc->version())
        doc->setversion("3.1");
    if (!o_.nocanon) doc->canonicalise();
    // The writer captures locals by reference, so it must be run before convert returns.
    emit(outpath, [&](std::ostream& out) {
        // The validating writer returns the whole text, so a document the grammar rejects raises
        // its error before anything goes into the stream.
        if (o_.validate && isusfmtype(outformat))
            out << validating_->write(*doc, o_.grammar, markers_, o_.timeout);
        else
            doc->output(out, outformat, o_.esids, nullptr, o_.ascii);
    });
}

void Run::emit(const std::string& outpath, const folvane::utils::OutputWriter& make) {
    // Tells the two kinds of failure apart: it is filled only when make itself raised the error.
    std::optional<std::string> cause;  // a failure to make the output, which names no file
    try {
        folvane::utils::writeoutput(outpath, [&](std::ostream& out) {
            try {
                make(out);
            } catch (const folvane::Error& e) {
                // The error is noted and then rethrown, so that writeoutput learns that the output
                // is incomplete.
                cause = e.what();
                throw;
            }
        });
    } catch (const folvane::Error& e) {
        // A failure to write already names the file.
        error(cause ? fmt::format("Failed to write {}: {}", outpath == "-" ? "standard output" : outpath, *cause)
                    : std::string(e.what()));
    }
}

int Run::main() {
    if (!o_.logging.empty()) {
        std::string l = o_.logging;
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold.
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        spdlog::level::level_enum level;
        // An all-digit level is cut to six digits, so stoi cannot overflow: 1234567890 is read as
        // 123456.
        if (!l.empty() && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; }))
            level = folvane::utils::levelfromnumber(std::stoi(l.substr(0, 6)));
        else if (l == "warning")
            level = spdlog::level::warn;
        else if (l == "critical")
            level = spdlog::level::critical;
        else if ((level = spdlog::level::from_str(l)) == spdlog::level::off && l != "off") {
            // from_str answers off for names it does not know, so off counts as an error unless
            // the user typed it.
            return usage(fmt::format("Unknown logging level {}", o_.logging));
        }
        // The unnamed stream truncates the file and closes it at the end of the statement, before
        // the logger opens it.
        std::ofstream(kLogFile, std::ios::trunc);  // each run starts a fresh log
        folvane::utils::logtofile(kLogFile);
        folvane::utils::setloglevel(level);
        log_ = folvane::utils::logger("diredavi");
        log_->set_pattern("%d/%b/%Y %H:%M:%S.%e %l:%n(%#) %v");
    }
    if (o_.text && o_.refs.empty()) {
        return usage("--text needs -R/--refs");
    }
    for (const std::string& r : o_.refs) {
        try {
            // Lists from repeated -R options are joined in the order given, and a bad one stops
            // the run before any input is opened.
            refs_.extend(RefList(r));
        } catch (const folvane::Error& e) {
            return usage(fmt::format("Bad reference list {}: {}", r, e.what()));
        }
    }
    // Has to come before the grammar is loaded below, which calls through this pointer.
    if (o_.validate && !validating_) {
        return usage("-V/--validate is not available in this version of tarnel");
    }
    if (!o_.grammar.empty() && !o_.validate) {
        return usage("-g/--grammar is used only with -V/--validate");
    }
    if (!o_.outformat.empty() && !validformat(o_.outformat, true)) {
        return usage(fmt::format("Unknown output format {}: use usfm, usx, usj or usfm3.0", o_.outformat));
    }
    if (!o_.informat.empty() && !validformat(o_.informat, false)) {
        return usage(fmt::format("Unknown input format {}: use usfm, usx or usj", o_.informat));
    }
    // From here on problems are failures of the run with status 1, no longer usage errors.
    try {
        std::vector<std::string> files = expand(o_.infiles);
        if (files.empty()) error(fmt::format("No files found in {}", listform(o_.infiles)), true);
        const bool outdir = isdir(o_.outfile);
        // Several inputs cannot share one output, and this includes "-": two files with -o - end
        // the run here.
        if (!o_.outfile.empty() && !outdir && files.size() > 1)
            error(fmt::format("{} is not a directory: give a directory for several inputs", o_.outfile), true);
        // The first input stands for the whole list when deciding whether a USFM grammar is
        // prepared. Standard input has no extension to go by, so its format stays empty without
        // -I.
        std::string informat = o_.informat.empty() ? (files[0] == "-" ? std::string() : filetype(files[0]))
                                                   : o_.informat;
        std::string outformat = o_.outformat;
        // Neither a directory nor "-" tells a format, so in those cases only -F can set it.
        if (outformat.empty() && !o_.outfile.empty() && !outdir && o_.outfile != "-") outformat = filetype(o_.outfile);
        // Names inside a directory are built from the input's stem and the format's extension, so
        // the format must be known beforehand.
        if (outdir && extfor(outformat).empty())
            error(fmt::format("invalid output format {} in {}", outformat, o_.outfile), true);

        std::shared_ptr<const Grammar> ingrammar;
        // The validating writer needs the marker files as much as a reader does.
        if (isusfmtype(informat) || (o_.validate && isusfmtype(outformat))) {
            // A missing marker file does not stop the run, but it makes the final status 1.
            for (auto& f : o_.extfiles) {
                std::error_code ec;
                if (fs::exists(f, ec))
                    markers_.push_back(f);
                else
                    error(fmt::format("Marker file {} not found", f));
            }
            // The markers.ext beside the first input serves all inputs read with this grammar.
            // Standard input has no directory to look in.
            if (files[0] != "-") {
                fs::path beside = fs::path(files[0]).parent_path() / "markers.ext";
                std::error_code ec;
                if (fs::exists(beside, ec)) markers_.push_back(beside.string());
            }
        }
        if (o_.validate && (isusfmtype(informat) || isusfmtype(outformat))) {
            try {
                // Loaded after the marker list is complete, since the grammar is extended with it.
                validating_->load(o_.grammar, markers_);
            } catch (const folvane::Error& e) {
                error(fmt::format("Cannot use the grammar: {}", e.what()), true);
            }
        }
        if (isusfmtype(informat)) {
            try {
                ingrammar = usfmGrammar(markers_);
            } catch (const folvane::Error& e) {
                error(fmt::format("Cannot read marker files: {}", e.what()), true);
            }
        }

        for (const std::string& infile : files) {
            // Without -I each file is read by its own extension, so mixed inputs work.
            std::string inf = o_.informat.empty() && infile != "-" ? filetype(infile) : informat;
            std::string outpath;
            std::string ext = extfor(outformat);
            // Without -o the output goes beside the input under the new extension: gen.usfm with
            // -F usx becomes gen.xml. Without -F there is no extension, the path stays empty and
            // the input is only checked.
            if (o_.outfile.empty()) {
                if (infile == "-") {
                    if (!ext.empty()) outpath = "-";
                } else if (!ext.empty()) {
                    outpath = fs::path(infile).replace_extension(ext).string();
                }
            } else if (outdir) {
                // Only the stem is kept: a/gen.usfm with -F usj and -o out becomes out/gen.json.
                std::string stem = infile == "-" ? std::string("stdin") : fs::path(infile).stem().string();
                outpath = (fs::path(o_.outfile) / (stem + ext)).string();
            } else {
                outpath = o_.outfile;
            }
            // The plain text of the ranges goes to standard output unless -o names a file.
            if (o_.text) outpath = o_.outfile.empty() || outdir ? "-" : o_.outfile;
            // This can happen without -o: gen.usfm with -F usfm yields its own name. Such an input
            // is skipped and counts as failed.
            if (!o_.replaceinput && folvane::cli::samefile(infile, outpath)) {
                error(folvane::cli::replacesinput(infile));
                continue;
            }
            // Reached for example with -o - and no -F. Plain text needs no format, so --text is
            // let through.
            if (!outpath.empty() && outformat.empty() && !o_.text) {
                error(fmt::format("Cannot tell the output format for {}: give it with -F", outpath));
                continue;
            }
            convert(infile, outpath, inf, outformat, files.size() == 1, ingrammar);
        }
        // A range of a book that no input holds is asked for in vain: say so, and fail.
        RefList missing;
        // Ranges without a book are never missing. An input that failed to parse has not recorded
        // its book, so ranges in it are named here as well.
        for (const AnyRef& r : refs_)
            if (const Ref& a = firstof(r); a.book && !booksread_.count(*a.book)) missing.push_back(r);
        if (!missing.empty()) error(fmt::format("No input holds {}", missing.str()));
    } catch (const Final& f) {
        return f.status;
    }
    return failed_ ? 1 : 0;
}

}  // namespace

// Options are only gathered here; format names, the logging level and combinations of options are
// checked in Run::main.
int tarnelmain(int argc, char** argv, const ConverterPaths* validating) {
    Options o;
    CLI::App app{"Convert Scripture books between USFM, USX and USJ"};
    folvane::cli::conventions(app, "tarnel");
    app.add_option("infile", o.infiles, "Input file(s), wildcards allowed; - is standard input")->required();
    app.add_option("-o,--outfile", o.outfile, "Output file or directory, with inferred format; - is standard output");
    app.add_option("-F,--outformat", o.outformat, "Output format [usfm, usx, usj, usfm3.0] if not inferrable");
    app.add_option("-I,--informat", o.informat, "Input format [usfm, usx, usj] if not inferrable");
    app.add_option("-x,--extfiles", o.extfiles, "markers.ext files to include (repeatable)");
    app.add_option("-g,--grammar", o.grammar, "Grammar file to use, if needed");
    app.add_option("-R,--refs", o.refs, "Extract a reference list (repeatable)");
    app.add_flag("--intro", o.intro, "Include intro material before references output");
    app.add_flag("--text", o.text, "With -R, print the plain text of each range on a line");
    app.add_flag("-e,--esids", o.esids, "Add esids, vids, sids, etc. to USX output");
    app.add_flag("-S,--strict", o.strict, "Be strict in parsing");
    app.add_option("-v,--usfm-version", o.version, "Set USFM version [3.1] (--version prints the program's)");
    app.add_flag("-V,--validate", o.validate, "Use validating parser for USFM");
    app.add_option("--timeout", o.timeout, "Seconds the validating parser may take for one file")
        ->check(CLI::PositiveNumber);
    // Stored as a negative, so canonicalising is the default and -C turns it off.
    app.add_flag("-C,--canonical", o.nocanon, "Do not canonicalise");
    app.add_flag("-A,--ascii", o.ascii, "Output as ASCII only in json");
    app.add_option("-l,--logging", o.logging, std::string("Set logging level to ") + kLogFile);
    app.add_flag("-q,--quiet", o.quiet, "Don't say much");
    app.add_flag("--nooutput", o.nooutput, "Don't output any data");
    app.add_flag("--replace-input", o.replaceinput, "Allow an output that is its own input");
    // Zero or more is an exit status and ends the program here; a negative value lets the run
    // begin.
    if (int rc = folvane::cli::parse(app, argc, argv); rc >= 0) return rc;
    return Run(o, validating).main();
}

}  // namespace tarnel
