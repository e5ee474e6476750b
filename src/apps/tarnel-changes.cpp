// tarnel-changes: applies a changes file to USFM books.
//   tarnel-changes CHANGES INPUT... [-o OUT] [--pass NAME]
// Each book's code comes from its \id line. With one input, OUT is the output file (or a
// folder to write into); with several it is a folder. Without -o the results go to
// standard output. Broken changes are reported on standard error with their file and
// line; the other changes still apply, and the exit status is then 1.
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "changes/changes.h"
#include "changes/runner.h"
#include "tarnel/extension.h"
#include "tarnel/usx.h"

namespace fs = std::filesystem;
using namespace folvane::changes;

namespace {

std::optional<std::string> bookcode(const std::string& text) {
    static const Regex id(R"(^\s*\\id\s+(\S+))", Regex::Multiline);
    auto m = id.search(text);
    if (!m) return std::nullopt;
    return std::string(m->group(1)->substr(0, 3));
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Apply a changes file to USFM books"};
    std::string changes;
    std::vector<std::string> inputs;
    std::string out;
    std::string pass = "default";
    app.add_option("CHANGES", changes, "The changes file")->required()->check(CLI::ExistingFile);
    app.add_option("INPUT", inputs, "USFM books to change")->required()->check(CLI::ExistingFile);
    app.add_option("-o,--output", out, "Output file for one input, or a folder for several");
    app.add_option("--pass", pass, "The pass of the changes file to apply (default: default)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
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
            fmt::print(stderr, "tarnel-changes: cannot make the folder {}: {}\n", out, ec.message());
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
        auto text = readtext(input);
        if (!text) {
            fmt::print(stderr, "tarnel-changes: cannot read {}\n", input);
            status = 1;
            continue;
        }
        auto book = bookcode(*text);
        if (!book) {
            fmt::print(stderr, "tarnel-changes: {} has no \\id line naming its book\n", input);
            status = 1;
            continue;
        }
        opts.get_usfm = [&](const std::string&) {
            return std::make_shared<tarnel::USX>(tarnel::fromUsfmText(*text));
        };
        PassMap passes = readChanges(changes, *book, opts);
        auto it = passes.find(pass);
        if (it == passes.end() && pass != "default") {
            fmt::print(stderr, "tarnel-changes: {} has no pass {}\n", changes, pass);
            return 1;
        }
        std::optional<std::string> result;
        try {
            result = runChanges(it == passes.end() ? ChangeList{} : it->second, book, *text, report);
        } catch (const folvane::Error& e) {
            fmt::print(stderr, "tarnel-changes: {}: {}\n", input, e.what());
            status = 1;
            continue;
        }
        try {
            if (out.empty())
                fmt::print("{}", *result);
            else
                tarnel::writeatomic(todir ? (fs::path(out) / fs::path(input).filename()).string() : out,
                                    *result);
        } catch (const std::exception& e) {
            fmt::print(stderr, "tarnel-changes: {}\n", e.what());
            status = 1;
        }
    }
    return broken ? 1 : status;
}
