// The headless finisher: the same chain of actions as the window, driven by a
// command line, for scripts and servers.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "finishing/finishing.h"

namespace folvane::pdf {

// What a command line asks for: the files, and the settings of each action given (an
// action that is not given has none). The settings an option leaves alone are the ones the
// window starts with.
struct CliJob {
    std::string input, output;  // "-" for standard input or output
    std::optional<fs::path> watermark;
    std::optional<OverlaySettings> overlay;
    std::optional<FormatSettings> format;
    std::optional<RepaginateSettings> repaginate;
    std::optional<DiffSettings> diff;
    bool replaceinput = false;  // the output may be the input file
    std::string password;       // opens an encrypted input
};

// Reads a plisset-cli command line: the job, or the status to exit with at once (0 after
// --help or --version, 2 after a usage error, which it has reported).
std::variant<CliJob, int> parseplissetcli(int argc, char** argv);

// plisset-cli [options] input output. Exit status 0 on success, 1 with the message
// on standard error for any error, 2 for a usage error.
int plissetcli_main(int argc, char** argv);

}  // namespace folvane::pdf
