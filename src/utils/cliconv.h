// What every command line of the product does the same way, as users of qpdf and pdfjam
// expect: the program's own name in usage lines (never the path it was started by),
// --version, an "Exit status" section closing --help, usage errors as one line on
// standard error with status 2, and a closing line on standard error naming what was
// written; and - for standard input or output wherever one file goes in or out.
// Header-only, so that any program that already reads its options with CLI11 can use it;
// the stand-ins for standard input and output need only folvane_utils, which every
// program links.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "utils/outputfile.h"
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

// Whether writing `output` would replace `input`: the same file, also when reached through
// a link or another path. Standard streams ("-") are never the same file.
inline bool samefile(const std::string& input, const std::string& output) {
    if (input == "-" || output == "-") return false;
    std::error_code ec;
    return std::filesystem::equivalent(input, output, ec) && !ec;
}

// The refusal every program gives for that, naming the file and the way out.
inline std::string replacesinput(std::string_view input) {
    return fmt::format("{}: the output would replace the input; give another output or --replace-input", input);
}

// An option value among a few names in any case, turned into the spelling the program
// uses: `names` maps each accepted name, in lower case, to that spelling. A value not
// among them is refused as "'purple' is not a colour model (cmyk, gray, ...)".
inline CLI::Validator oneof(std::map<std::string, std::string> names, const std::string& what) {
    std::vector<std::string> spellings;
    for (const auto& [name, spelling] : names)
        if (std::find(spellings.begin(), spellings.end(), spelling) == spellings.end()) spellings.push_back(spelling);
    const std::string listed = fmt::format("{}", fmt::join(spellings, ", "));
    return CLI::Validator(
        [names = std::move(names), what, listed](std::string& value) -> std::string {
            std::string lower = value;
            for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
            const auto found = names.find(lower);
            if (found == names.end()) return fmt::format("'{}' is not {} ({})", value, what, listed);
            value = found->second;
            return {};
        },
        "");
}

// The closing line of a successful run: what was written, on standard error so that an
// output piped to standard output stays clean.
inline void wrote(std::string_view program, std::string_view path) {
    if (path == "-")
        fmt::print(stderr, "{}: wrote standard output\n", program);
    else
        fmt::print(stderr, "{}: wrote {}\n", program, path);
}

// The name the program was started by, without its folder ("folvane-pdfsig" installed,
// "pdfsig" in the build tree), so that usage lines and messages name what the user typed.
inline std::string progname(char** argv, std::string_view fallback) {
    if (!argv || !argv[0] || !*argv[0]) return std::string(fallback);
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    return name.empty() ? std::string(fallback) : name;
}

// Refuses to write the output over the input, as qpdf does, unless the user asked for it
// with --replace-input. Returns the usage status when refused, -1 otherwise.
inline int refuse_input_as_output(const CLI::App& app, const std::string& input, const std::string& output,
                                  bool replace_input) {
    if (replace_input || !samefile(input, output)) return -1;
    return usage_error(app, replacesinput(input));
}

namespace detail {

// A private file in the temporary area that stands in for standard input or output: made
// empty and readable only by the user, removed when this goes, and also when INT, TERM or
// HUP ends the program meanwhile.
class StandIn {
public:
    explicit StandIn(const char* role) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / fmt::format("folvane-{}-XXXXXX.pdf", role)).string();
        fd_ = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
        if (fd_ < 0) throw std::runtime_error(fmt::format("creating a temporary file: {}", std::strerror(errno)));
        path_ = pattern;
        guard_ = std::make_unique<utils::TemporaryGuard>(path_);
    }
    ~StandIn() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    const std::string& path() const { return path_; }
    // The file as it was opened, for writing it; closed by the first call of close().
    int fd() const { return fd_; }
    int close() {
        const int status = ::close(fd_);
        fd_ = -1;
        return status;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::unique_ptr<utils::TemporaryGuard> guard_;
};

// Copies everything from one descriptor to another; false with errno set on failure.
inline bool copyfd(int from, int to) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t k = ::write(to, buf + done, size_t(n - done));
            if (k < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += k;
        }
    }
}

}  // namespace detail

// Keeps standard output for the program's result: from the first call on, whatever
// anything prints on standard output goes to standard error, and the result is written to
// the descriptor returned (the standard output the program was started with; -1 if that
// was closed).
inline int resultfd() {
    static const int fd = [] {
        std::fflush(stdout);
        const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
        return saved;
    }();
    return fd;
}

// The same, for a program whose libraries' own lines on standard output only repeat what
// the program reports itself: they are dropped instead.
inline void drop_library_output() {
    resultfd();
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

// An input file argument that may be "-" for standard input. Standard input is first
// copied into a private temporary file (PDF readers need to seek), which goes when this
// object goes. `shown()` is the name messages use: the user's file, or "standard input".
class InputFile {
public:
    explicit InputFile(std::string arg) : arg_(std::move(arg)) {
        if (arg_ != "-") return;
        file_ = std::make_unique<detail::StandIn>("stdin");
        if (!detail::copyfd(STDIN_FILENO, file_->fd()) || file_->close() != 0)
            throw std::runtime_error(fmt::format("standard input: {}", std::strerror(errno)));
    }
    const std::string& path() const { return file_ ? file_->path() : arg_; }
    std::string shown() const { return file_ ? "standard input" : arg_; }
    bool isstdin() const { return file_ != nullptr; }

private:
    std::string arg_;
    std::unique_ptr<detail::StandIn> file_;
};

// An output file argument that may be "-" for standard output. The work then writes a
// private temporary file, and `finish()` copies the finished file to standard output,
// so a failed run sends nothing down the pipe. From construction on, whatever anything
// prints on standard output goes to standard error instead (see resultfd), keeping the
// PDF clean.
class OutputFile {
public:
    explicit OutputFile(std::string arg) : arg_(std::move(arg)) {
        if (arg_ != "-") return;
        file_ = std::make_unique<detail::StandIn>("stdout");
        file_->close();
        resultfd();
    }

    const std::string& path() const { return file_ ? file_->path() : arg_; }
    const std::string& arg() const { return arg_; }
    std::string shown() const { return file_ ? "standard output" : arg_; }
    bool isstdout() const { return file_ != nullptr; }

    // Sends the finished file to standard output (nothing to do for a named file). False,
    // with the cause on standard error, when that fails.
    bool finish(std::string_view program) {
        if (!file_) return true;
        const int fd = ::open(file_->path().c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && resultfd() >= 0 && detail::copyfd(fd, resultfd());
        const int err = errno;
        if (fd >= 0) ::close(fd);
        if (!ok) fmt::print(stderr, "{}: standard output: {}\n", program, std::strerror(err));
        return ok;
    }

private:
    std::string arg_;
    std::unique_ptr<detail::StandIn> file_;
};

// A library's message as the user should see it: the private stand-ins for standard input
// and output named as such.
inline std::string explain(std::string message, const InputFile* in, const OutputFile* out) {
    auto swap = [&](const std::string& from, const std::string& to) {
        if (from.empty()) return;
        for (size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    };
    if (in && in->isstdin()) swap(in->path(), in->shown());
    if (out && out->isstdout()) swap(out->path(), out->shown());
    return message;
}

}  // namespace folvane::cli
