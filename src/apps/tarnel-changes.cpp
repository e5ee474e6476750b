// tarnel-changes: applies a changes file to USFM books.
//   tarnel-changes CHANGES INPUT... [-o OUT] [--pass NAME] [--encoding NAME]
// Each book's code comes from its \id line. With one input, OUT is the output file (or a
// folder to write into); with several it is a folder. Without -o the results go to
// standard output. Broken changes are reported on standard error with their file and
// line; the other changes still apply, and the exit status is then 1.
//
// A book is read as UTF-8 and refused, naming its first line that is not, when it is not
// UTF-8 throughout; --encoding names the code page it is written in instead. Nothing in a
// book is changed but what a change asks for.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <glib.h>

#include "changes/changes.h"
#include "changes/runner.h"
#include "errors.h"
#include "tarnel/extension.h"
#include "utils/cliconv.h"
#include "utils/encodings.h"
#include "utils/outputfile.h"

namespace fs = std::filesystem;
using namespace folvane::changes;

namespace {

constexpr const char* Program = "tarnel-changes";

std::optional<std::string> bookcode(const std::string& text) {
    static const Regex id(R"(^\s*\\id\s+(\S+))", Regex::Multiline);
    auto m = id.search(text);
    if (!m) return std::nullopt;
    std::string code(m->group(1)->substr(0, 3));
    for (char& c : code) c = g_ascii_toupper(c);
    return code;
}

// The book's text as UTF-8: read through the code page when one is given, else refused
// unless it is UTF-8 throughout. Throws folvane::Error naming the file.
std::string readbook(const std::string& path, const std::string& encoding) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) throw folvane::FileNotFoundError(fmt::format("{}: cannot read it", path));
    std::string bytes = std::move(ss).str();
    if (!encoding.empty()) return folvane::utils::TextReader(std::move(bytes), encoding, path).read();
    const gchar* bad = nullptr;
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), &bad)) {
        size_t line = 1 + static_cast<size_t>(std::count(static_cast<const char*>(bytes.data()), bad, '\n'));
        throw folvane::ValueError(
            fmt::format("{}: line {} is not UTF-8; use --encoding to name its code page", path, line));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Apply a changes file to USFM books"};
    folvane::cli::conventions(app, Program);
    std::string changes;
    std::vector<std::string> inputs;
    std::string out;
    std::string pass = "default";
    std::string encoding;
    bool replaceinput = false;
    app.add_option("CHANGES", changes, "The changes file")->required()->check(CLI::ExistingFile);
    app.add_option("INPUT", inputs, "USFM books to change")->required()->check(CLI::ExistingFile);
    app.add_option("-o,--output", out, "Output file for one input, or a folder for several (default, or -: standard output)");
    app.add_option("--pass", pass, "The pass of the changes file to apply (default: default)");
    app.add_option("--encoding", encoding,
                   "The code page the books are written in (such as cp1252), when it is not UTF-8");
    app.add_flag("--replace-input", replaceinput, "Allow writing a book over itself");
    if (int rc = folvane::cli::parse(app, argc, argv); rc >= 0) return rc;
    if (out == "-") out.clear();
    if (!encoding.empty()) {
        try {
            folvane::utils::TextReader("", encoding, "--encoding");
        } catch (const folvane::Error&) {
            return folvane::cli::usage_error(app, fmt::format("unknown encoding {}", encoding));
        }
    }

    bool broken = false;
    std::set<std::string> said;  // each message once, though every book reads the file again
    auto report = [&](const std::string& msg) {
        broken = true;
        if (said.insert(msg).second) fmt::print(stderr, "{}\n", msg);
    };
    bool todir = !out.empty() && (inputs.size() > 1 || fs::is_directory(out));
    if (todir) {
        std::error_code ec;
        fs::create_directories(out, ec);
        if (ec) {
            fmt::print(stderr, "{}: cannot make the folder {}: {}\n", Program, out, ec.message());
            return 1;
        }
    }

    ReadOptions opts;
    opts.cache = std::make_shared<PatternCache>();
    opts.grammar = &tarnel::Grammar::standard();
    opts.doError = report;
    opts.warn = report;
    int status = 0;
    for (const auto& input : inputs) {
        try {
            std::string text = readbook(input, encoding);
            auto book = bookcode(text);
            if (!book) {
                fmt::print(stderr, "{}: {} has no \\id line naming its book\n", Program, input);
                status = 1;
                continue;
            }
            opts.booktext = text;  // for verse bridges, without parsing the whole book
            PassMap passes = readChanges(changes, *book, opts);
            auto it = passes.find(pass);
            if (it == passes.end() && pass != "default") {
                fmt::print(stderr, "{}: {} has no pass {}\n", Program, changes, pass);
                return 1;
            }
            std::optional<std::string> result =
                runChanges(it == passes.end() ? ChangeList{} : it->second, book, std::move(text), report);
            const std::string target =
                out.empty() ? "-" : todir ? (fs::path(out) / fs::path(input).filename()).string() : out;
            if (!replaceinput && folvane::cli::samefile(input, target)) {
                fmt::print(stderr, "{}: {}\n", Program, folvane::cli::replacesinput(input));
                status = 1;
                continue;
            }
            folvane::utils::writeoutput(target, *result);
            folvane::cli::wrote(Program, target);
        } catch (const folvane::TypeError& e) {
            fmt::print(stderr, "{}: {}: {}\n", Program, input, e.what());
            status = 1;
        } catch (const std::bad_alloc&) {
            fmt::print(stderr, "{}: {}: not enough memory\n", Program, input);
            status = 1;
        } catch (const folvane::Error& e) {
            fmt::print(stderr, "{}: {}\n", Program, e.what());
            status = 1;
        }
    }
    return broken ? 1 : status;
}
