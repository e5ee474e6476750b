/*
 * Renumbers the named books one after another and reports what goes wrong on stderr. versifymain
 * fills an Options from the command line and hands it to run, which reads the versifications once,
 * expands directories through findinputs and picks an output path for each input. renumber then
 * loads, reversifies and saves one document. A failure in one book is kept for the exit status
 * while the rest are still tried, but a versification that fails to read ends the run before a
 * book is opened.
 */
#include "tarnel/versifycli.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "errors.h"
#include "tarnel/usx.h"
#include "tarnel/versification.h"
#include "utils/cliconv.h"

namespace tarnel {

namespace fs = std::filesystem;

namespace {

struct Options {
    std::vector<std::string> infiles;
    // The default is a directory, so each result lands in the working directory under its input's
    // own file name.
    std::string outfile = ".";
    // Empty means not given; run insists on at least one of the two.
    std::string from, to;
    bool keep = false, withcnums = false, replaceinput = false;
};

bool isdir(const std::string& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Tests just the last three letters, in either case, so "41MAT.SFM" and "gen.usfm" both pass.
bool endssfm(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.size() >= 3 && name.compare(name.size() - 3, 3, "sfm") == 0;
}

// The files named, with the USFM files of each directory named (in name order); names
// that exist as neither are left out, with a warning.
std::vector<std::string> findinputs(const std::vector<std::string>& names) {
    std::vector<std::string> res;
    for (const std::string& n : names) {
        std::error_code ec;
        if (fs::is_directory(n, ec)) {
            std::vector<std::string> found;
            for (const auto& e : fs::directory_iterator(n, ec))
                if (endssfm(e.path().filename().string())) found.push_back(e.path().string());
            // Directory iteration has no set order, so each directory's files are sorted here; the
            // order of the names given is kept.
            std::sort(found.begin(), found.end());
            res.insert(res.end(), found.begin(), found.end());
        } else if (fs::exists(n, ec)) {
            res.push_back(n);
        } else {
            fmt::print(stderr, "{}: no such file or directory, left out\n", n);
        }
    }
    return res;
}

// An empty path gives nullptr. The conversion to fs::path picks the overload that takes a path,
// since the string_view one would read a name longer than 127 characters as file content.
std::unique_ptr<Versification> readvrs(const std::string& path) {
    if (path.empty()) return nullptr;
    auto v = std::make_unique<Versification>();
    v->readFile(fs::path(path));
    return v;
}

// One job; false (with a message) when it failed.
bool renumber(const std::string& in, const std::string& out, const Versification* from, const Versification* to,
              const Options& o) {
    try {
        std::optional<USX> doc = readFile(in);
        if (!doc) {
            fmt::print(stderr, "{}: cannot tell the format of this file\n", in);
            return false;
        }
        doc->reversify(from, to, o.keep, o.withcnums);
        if (!doc->saveAs(out)) {
            fmt::print(stderr, "{}: cannot tell the format to write\n", out);
            return false;
        }
    } catch (const folvane::Error& e) {
        fmt::print(stderr, "{}: {}\n", in, e.what());
        return false;
    }
    return true;
}

int run(const Options& o) {
    if (o.from.empty() && o.to.empty()) {
        fmt::print(stderr, "tarnel-versify: give a versification to map from (-f) or to (-t), or both "
                           "(see tarnel-versify --help)\n");
        return folvane::cli::ExitUsage;
    }
    std::unique_ptr<Versification> from, to;
    try {
        from = readvrs(o.from);
        to = readvrs(o.to);
    } catch (const folvane::Error& e) {
        fmt::print(stderr, "{}\n", e.what());
        return 1;
    }
    const std::vector<std::string> inputs = findinputs(o.infiles);
    if (inputs.empty()) {
        std::string names;
        for (const auto& n : o.infiles) names += (names.empty() ? "" : ", ") + n;
        fmt::print(stderr, "No input files found in {}\n", names);
        return 1;
    }
    const bool outdir = isdir(o.outfile);
    // Several results need a directory to go into; a single input may name its output file
    // directly.
    if (inputs.size() > 1 && !outdir) {
        fmt::print(stderr, "Can't map multiples files onto one\n");
        return 1;
    }
    bool ok = true;
    for (const std::string& in : inputs) {
        // With outfile "." the input "nt/41MAT.sfm" is written to "./41MAT.sfm".
        std::string out = outdir ? (fs::path(o.outfile) / fs::path(in).filename()).string() : o.outfile;
        // Under the default output, a book in the working directory would be its own target, so it
        // is refused unless --replace-input is given.
        if (!o.replaceinput && folvane::cli::samefile(in, out)) {
            fmt::print(stderr, "{}\n", folvane::cli::replacesinput(in));
            ok = false;
            continue;
        }
        // renumber stands left of && so that it still runs after an earlier book has failed.
        ok = renumber(in, out, from.get(), to.get(), o) && ok;
    }
    return ok ? 0 : 1;
}

}  // namespace

int versifymain(int argc, char** argv) {
    Options o;
    CLI::App app{"Renumber the chapters and verses of USFM files from one versification to another"};
    folvane::cli::conventions(app, "tarnel-versify");
    app.add_option("infiles", o.infiles, "Input files, or directories of USFM files")->required();
    app.add_option("-o,--outfile", o.outfile, "Output file or directory")->capture_default_str();
    app.add_option("-f,--from", o.from, "Source versification file");
    app.add_option("-t,--to", o.to, "Target versification file");
    app.add_flag("-k,--keep", o.keep, "Add vp for change verse numbers");
    app.add_flag("-C,--withcnums", o.withcnums, "with --keep include chapter numbers if different");
    app.add_flag("--replace-input", o.replaceinput, "Allow writing a book over itself (the default output . holds it)");
    // A result of zero or more is an exit status to return at once; a negative one means carry on.
    if (int rc = folvane::cli::parse(app, argc, argv); rc >= 0) return rc;
    return run(o);
}

}  // namespace tarnel
