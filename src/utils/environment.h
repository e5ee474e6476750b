// Program environment: where the resource files live, environment
// variables for native libraries, opening a file with the desktop's default application,
// the Windows console, relative paths that never fail, and stack descriptions for
// diagnostics.
//
// Resource directory (pycodedir), first match wins:
//   1. the environment variable FOLVANE_RESOURCES, when set and not empty (read at each
//      call; a relative value is taken from the current directory), for tests and
//      relocated installs;
//   2. the packaged install tree: the running executable lives in <prefix>/bin and
//      <prefix>/share/folvane holds plisset.glade (see ispackaged());
//   3. the source tree's resources/ folder, whose absolute path the build passes as
//      FOLVANE_SOURCE_RESOURCES.
// Nothing checks that the joined result exists.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::utils {

// The resource directory with the given subdirectory names joined on, as an absolute path.
// Logs "pycodedir " and the names at debug level.
std::filesystem::path pycodedir(std::initializer_list<std::string_view> subdirs = {});
std::filesystem::path pycodedir(const std::vector<std::string>& subdirs);

// True when the running executable sits in a packaged install tree: <exe dir>/../share/folvane
// exists and holds plisset.glade. Decided once per process.
bool ispackaged();

// The package's data directory (<prefix>/share) in a packaged install tree, else "".
std::filesystem::path packagedatadir();

// Sets an environment variable for the process (on Windows also in the C runtime's table).
void putenv(const std::string& name, const std::string& value);

// When the path exists, opens it with the desktop's default application and waits for the
// opener to finish: xdg-open (open on macOS, the shell's open action on Windows). The
// opener gets the path as one argument of an argument vector; no shell is involved. A
// missing path starts nothing and reports nothing; an opener that cannot be started is
// logged as an error, never thrown.
void startfile(const std::filesystem::path& path);
// The same with a named opener program (looked up in PATH when it has no "/"). Answers the
// opener's exit status, or -1 when nothing was started.
int startfile(const std::filesystem::path& path, const std::string& opener);

// On Windows attaches to the parent's console and reopens stdout and stderr on it (true on
// success). Elsewhere does nothing and answers false.
bool attach_console();

// The path relative to base (default the current directory), found lexically as Python's
// os.path.relpath does. An absent or empty path gives ""; when no relative path exists
// (another Windows drive, or the current directory is unreadable) the path is returned
// unchanged; a trailing separator is removed.
std::string saferelpath(const std::optional<std::string>& path, const std::string& base = ".");

// One entry of the current call stack, read from the program's debug information.
struct StackFrame {
    std::string file;      // source file, "" when unknown
    int line = 0;          // 0 when unknown
    std::string function;  // demangled name without its parameter list, "" when unknown
    std::string text;      // the source line, stripped of surrounding white space, "" when unreadable
};

// The call stack from the caller of stackframes() (skip = 0) outwards; skip drops that many
// more. Inlined calls appear as frames of their own when the debug information has them.
std::vector<StackFrame> stackframes(int skip = 0);

// One frame as a traceback shows it:
//   File "<file>", line <n>, in <function>
//       <source text>
// (the second line only when the source text is readable). What the binary cannot tell
// (no debug information: file and line; a stripped symbol: the function) is "?".
std::string formatframe(const StackFrame& frame);

// The formatted entry (formatframe) of the function that called calledme (or s levels
// further up); "" beyond the outermost frame.
std::string calledme(int s = 0);

// "<function>(<file>:<line>)" for the caller of the function that called getcaller, or
// the frame count levels further up, with "?" for what the binary cannot tell; "" beyond
// the outermost frame.
std::string getcaller(int count = 0);

// Prints the current call stack to standard error, outermost call first, in the format
// of formatframe.
void print_traceback();

}  // namespace folvane::utils
