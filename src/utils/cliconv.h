// What every command line of the product does the same way, as users of qpdf and pdfjam
// expect: the program's own name in usage lines (never the path it was started by),
// --version, an "Exit status" section closing --help, usage errors as one line on
// standard error with status 2, and a closing line on standard error naming what was
// written. Header-only, so that any program that already reads its options with CLI11 can
// use it without linking anything more.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "version.h"

namespace folvane::cli {

inline constexpr int ExitOk = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

// The statuses most programs have; a program with others passes its own lines.
inline constexpr std::string_view DefaultStatuses =
    "0  success\n"
    "1  the work failed; the message on standard error names the file and the cause\n"
    "2  usage error: an unknown option or a missing or bad argument";

// Names the program, adds --version and ends --help with the exit statuses.
inline void conventions(CLI::App& app, const std::string& name,
                        std::string_view statuses = DefaultStatuses) {
    app.name(name);
    app.set_version_flag("--version", fmt::format("{} {}", name, folvane::VersionStr),
                         "Print the program's name and version and exit.");
    std::string footer = "Exit status:\n";
    size_t start = 0;
    while (start <= statuses.size()) {
        size_t end = statuses.find('\n', start);
        if (end == std::string_view::npos) end = statuses.size();
        footer += "  ";
        footer += statuses.substr(start, end - start);
        footer += '\n';
        start = end + 1;
    }
    app.footer(footer);
}

// Parses the command line. Returns -1 when the program should go on, else the status to
// exit with now: 0 after --help or --version (printed on standard output), 2 after a
// usage error (one line on standard error). An unknown option is named as such even when
// a required argument is missing too, since the unknown option is usually why.
inline int parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
        return -1;
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        for (const std::string& extra : app.remaining()) {
            if (extra.size() > 1 && extra[0] == '-') {
                what = "unknown option " + extra;
                break;
            }
        }
        fmt::print(stderr, "{}: {} (see {} --help)\n", app.get_name(), what, app.get_name());
        return ExitUsage;
    }
}

// A usage error found after parsing (two options that exclude each other, say).
inline int usage_error(const CLI::App& app, std::string_view what) {
    fmt::print(stderr, "{}: {} (see {} --help)\n", app.get_name(), what, app.get_name());
    return ExitUsage;
}

// The closing line of a successful run: what was written, on standard error so that an
// output piped to standard output stays clean.
inline void wrote(std::string_view program, std::string_view path) {
    if (path == "-")
        fmt::print(stderr, "{}: wrote standard output\n", program);
    else
        fmt::print(stderr, "{}: wrote {}\n", program, path);
}

}  // namespace folvane::cli
