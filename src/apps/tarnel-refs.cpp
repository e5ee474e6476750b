// tarnel-refs: reads its arguments, joined with spaces, as one reference list and
// prints it back in its shortest form, marker steps included.
//   tarnel-refs GEN 1:1 - 5 ";" GEN 3:2   →   GEN 1:1-5; 3:2
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "tarnel/reference.h"

int main(int argc, char** argv) {
    CLI::App app{"Normalise a Scripture reference list, such as GEN 1:1-5; 3:2,4; EXO 2"};
    std::vector<std::string> words;
    app.add_option("refs", words, "The reference list; all arguments are joined with spaces.");
    app.allow_extras(false);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    if (words.empty()) return 0;
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    try {
        tarnel::RefList refs(text);
        tarnel::StrOptions o;
        o.force = 1;
        fmt::print("{}\n", refs.str(nullptr, o));
    } catch (const std::exception& e) {
        fmt::print(stderr, "tarnel-refs: {}\n", e.what());
        return 1;
    }
    return 0;
}
