// tarnel-refs: reads its arguments, joined with spaces, as one reference list and
// prints it back in its shortest form, marker steps included.
//   tarnel-refs GEN 1:1 - 5 ";" GEN 3:2   →   GEN 1:1-5; 3:2
// With no arguments, or the single argument -, each line of standard input is a list and
// gets a line of its own.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tarnel/reference.h"
#include "utils/cliconv.h"

namespace {

// Prints the list in its shortest form; false, with a message, when it cannot be read.
bool normalise(const std::string& text, const std::string& where) {
    try {
        tarnel::RefList refs(text);
        tarnel::StrOptions o;
        o.force = 1;
        fmt::print("{}\n", refs.str(nullptr, o));
        return true;
    } catch (const std::exception& e) {
        fmt::print(stderr, "tarnel-refs: {}{}\n", where, e.what());
        return false;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Normalise a Scripture reference list, such as GEN 1:1-5; 3:2,4; EXO 2"};
    folvane::cli::conventions(app, "tarnel-refs");
    std::vector<std::string> words;
    app.add_option("refs", words,
                   "The reference list; all arguments are joined with spaces. Without any, or with -, "
                   "each line of standard input is a list.");
    if (int rc = folvane::cli::parse(app, argc, argv); rc >= 0) return rc;
    if (words.empty() || (words.size() == 1 && words[0] == "-")) {
        bool ok = true;
        std::string line;
        for (long n = 1; std::getline(std::cin, line); ++n) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) {
                fmt::print("\n");
                continue;
            }
            ok = normalise(line, fmt::format("standard input, line {}: ", n)) && ok;
        }
        std::fflush(stdout);
        if (std::ferror(stdout)) {
            fmt::print(stderr, "tarnel-refs: standard output: cannot write\n");
            return 1;
        }
        return ok ? 0 : 1;
    }
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    return normalise(text, "") ? 0 : 1;
}
