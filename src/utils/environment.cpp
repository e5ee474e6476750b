#include "utils/environment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <memory>

#include <cxxabi.h>

#include "utils/logging.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program; startfile passes it on so that the child inherits
// the environment.
extern char** environ;
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

// Stack descriptions: GCC's libbacktrace (shipped with libgcc-dev) maps addresses to
// file, line and function, inlined calls included. Without it (clang builds, other
// systems) execinfo's backtrace() with dladdr gives function names only.
#if defined(FOLVANE_HAVE_LIBBACKTRACE) && __has_include(<backtrace.h>)
#include <backtrace.h>
#define FOLVANE_STACK_LIBBACKTRACE 1
#elif __has_include(<execinfo.h>) && __has_include(<dlfcn.h>)
#include <dlfcn.h>
#include <execinfo.h>
#define FOLVANE_STACK_EXECINFO 1
#endif

#if defined(_MSC_VER)
#define FOLVANE_NOINLINE __declspec(noinline)
#else
// An inlined function might have no frame of its own, and the fixed skip counts below would then
// point at the wrong caller.
#define FOLVANE_NOINLINE __attribute__((noinline))
#endif

namespace fs = std::filesystem;

namespace folvane::utils {

namespace {

auto log() { return logger("utils"); }

// An empty path means that the location could not be found out; packageddir then reports no
// install tree.
fs::path executablepath() {
    std::error_code ec;
#if defined(_WIN32)
    std::wstring buf(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    // The call returns the length without the terminator, so this drops the unused rest of the
    // buffer.
    buf.resize(n);
    return fs::path(buf);
#elif defined(__APPLE__)
    uint32_t size = 0;
    // With no buffer this call only stores the size needed, which the next lines allocate.
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    // Resolves symbolic links, so that a link to the program leads to its real install tree; the
    // raw path serves if that fails.
    auto p = fs::weakly_canonical(fs::path(buf), ec);
    return ec ? fs::path(buf) : p;
#else
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

// The packaged resource directory, or "" when the program does not run from an install tree.
const fs::path& packageddir() {
    // Worked out on the first call and kept, so later changes on disk are not noticed.
    static const fs::path dir = [] {
        auto exe = executablepath();
        if (exe.empty()) return fs::path();
        // The tree is expected beside the program's directory: /opt/x/bin/prog gives
        // /opt/x/share/folvane. The ".." is removed textually, without following links.
        auto candidate = (exe.parent_path() / ".." / "share" / "folvane").lexically_normal();
        std::error_code ec;
        // The directory counts only if this file is in it, so a program run from some other place
        // is not taken as installed.
        if (fs::is_regular_file(candidate / "plisset.glade", ec)) return candidate;
        return fs::path();
    }();
    return dir;
}

fs::path resourcedir() {
    // Read on each call, unlike the cached install tree, and it wins over that tree. A variable
    // that is set but empty counts as unset.
    if (const char* env = std::getenv("FOLVANE_RESOURCES"); env && *env) {
        std::error_code ec;
        auto p = fs::absolute(fs::path(env), ec);
        return ec ? fs::path(env) : p;
    }
    if (!packageddir().empty()) return packageddir();
#ifdef FOLVANE_SOURCE_RESOURCES
    return fs::path(FOLVANE_SOURCE_RESOURCES);
#else
    return fs::current_path() / "resources";
#endif
}

// One body for both pycodedir overloads; the elements only need to convert to std::string.
template <typename Names>
fs::path joinresource(const Names& subdirs) {
    std::string names;
    fs::path p = resourcedir();
    for (const auto& s : subdirs) {
        if (!names.empty()) names += ", ";
        names += s;
        // By the rules of std::filesystem an absolute element replaces everything before it, so
        // the names should be relative.
        p /= fs::path(std::string(s));
    }
    log()->debug("pycodedir {}", names);
    return p;
}

// --- stack descriptions -------------------------------------------------------------

std::string demangle(const char* name) {
    if (!name || !*name) return {};
    int status = 0;
    // __cxa_demangle allocates with malloc, so the result is released with std::free. A name that
    // is not mangled, such as "main", fails to demangle and is returned unchanged.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// A demangled name without its parameter list, qualifiers, ABI tags and clone suffixes:
// "folvane::utils::calledme[abi:cxx11](int)" gives "folvane::utils::calledme".
std::string shortname(std::string n) {
    // Goes first because the clone note stands after the closing parenthesis, and the steps below
    // look at the end of the name.
    if (auto c = n.find(" [clone"); c != std::string::npos) n.erase(c);
    // Qualifiers can be stacked, so passes repeat until one removes nothing: "f() const &" loses "
    // &" in the first and " const" in the second.
    for (bool again = true; again;) {
        again = false;
        for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
            if (n.size() > q.size() && n.compare(n.size() - q.size(), q.size(), q) == 0) {
                n.erase(n.size() - q.size());
                again = true;
            }
        }
    }
    if (!n.empty() && n.back() == ')') {
        int depth = 0;
        // Walks back from the last ")" to its partner, so only the final parameter list goes:
        // "A::operator()(int)" keeps "A::operator()".
        for (size_t i = n.size(); i-- > 0;) {
            char c = n[i];
            if (c == ')' || c == '>') ++depth;
            else if (c == '(' || c == '<') --depth;
            if (depth == 0) {
                // A group that starts at the first character is the whole name and is kept.
                if (i > 0) n.erase(i);
                break;
            }
        }
    }
    for (size_t a; (a = n.find("[abi:")) != std::string::npos;) {
        auto e = n.find(']', a);
        // Without this exit an unclosed tag would be found again forever.
        if (e == std::string::npos) break;
        n.erase(a, e - a + 1);
    }
    return n;
}

std::string stripspace(const std::string& s) {
    auto a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) return {};
    auto b = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(a, b - a + 1);
}

// Lines count from 1. A source file that is absent or too short gives an empty text, which is
// normal where the program runs without its sources.
std::string sourceline(const std::string& file, int line) {
    if (file.empty() || line <= 0) return {};
    std::ifstream in(file);
    std::string text;
    for (int i = 0; i < line; ++i)
        if (!std::getline(in, text)) return {};
    return stripspace(text);
}

#if defined(FOLVANE_STACK_LIBBACKTRACE)

backtrace_state* btstate() {
    // Created once and kept for the life of the process, as libbacktrace requires.
    static backtrace_state* state =
        backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
    return state;
}

// Keeps the address beside the frame so that rawframes can look up a symbol later, when no
// function name came with it.
struct Collected {
    uintptr_t pc;
    StackFrame frame;
};

// Called by libbacktrace for each frame, and several times for one address when calls were inlined
// there. File and function may be null; returning 0 continues the walk.
int onframe(void* data, uintptr_t pc, const char* filename, int lineno, const char* function) {
    auto& out = *static_cast<std::vector<Collected>*>(data);
    StackFrame f;
    if (filename) f.file = filename;
    f.line = lineno;
    if (function) f.function = shortname(demangle(function));
    out.push_back({pc, std::move(f)});
    return 0;
}

void onsymbol(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
    if (symname) *static_cast<std::string*>(data) = shortname(demangle(symname));
}

FOLVANE_NOINLINE std::vector<Collected> rawframes() {
    std::vector<Collected> out;
    if (auto* state = btstate())
        backtrace_full(state, /*skip=*/2, onframe, [](void*, const char*, int) {}, &out);
    // skip 2: rawframes itself and stackframes, both never inlined.
    for (auto& c : out) {
        // Without debug information the function name is missing, but the symbol table may still
        // supply one for the address.
        if (c.frame.function.empty() && btstate())
            backtrace_syminfo(btstate(), c.pc, onsymbol, [](void*, const char*, int) {}, &c.frame.function);
    }
    return out;
}

#endif

// What a binary without line information cannot tell is shown as "?".
std::string orunknown(const std::string& s) { return s.empty() ? std::string("?") : s; }
std::string orunknown(int line) { return line > 0 ? std::to_string(line) : std::string("?"); }

}  // namespace

std::string formatframe(const StackFrame& f) {
    std::string s = "File \"" + orunknown(f.file) + "\", line " + orunknown(f.line) + ", in " + orunknown(f.function);
    if (!f.text.empty()) s += "\n    " + f.text;
    return s;
}

fs::path pycodedir(std::initializer_list<std::string_view> subdirs) { return joinresource(subdirs); }

fs::path pycodedir(const std::vector<std::string>& subdirs) { return joinresource(subdirs); }

// Tells whether an install tree was found, even when FOLVANE_RESOURCES points the resources
// elsewhere.
bool ispackaged() { return !packageddir().empty(); }

// One level above the resources: /opt/x/share for /opt/x/share/folvane.
fs::path packagedatadir() { return packageddir().empty() ? fs::path() : packageddir().parent_path(); }

// Replaces a value that is already set. Call it while no other thread reads the environment, since
// setenv may move what getenv returned.
void putenv(const std::string& name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name.c_str(), value.c_str());
    SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// Blocks until the opener exits and returns its exit code. A missing path, a failed start or an
// opener ended by a signal gives -1.
int startfile(const fs::path& path, const std::string& opener) {
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return -1;
#if defined(_WIN32)
    // Quote one argument by the rules the C runtime uses to split a command line.
    auto quote = [](const std::wstring& arg) {
        std::wstring out = L"\"";
        size_t slashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            // Backslashes are special only before a quote: n of them become 2n + 1, the last one
            // escaping the quote, so one becomes three. Before other characters they stay as they
            // are.
            out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
            slashes = 0;
            out += c;
        }
        // The closing quote comes next, so trailing backslashes are doubled; otherwise a path
        // ending in "\" would escape it.
        out.append(2 * slashes, L'\\');
        return out + L"\"";
    };
    std::wstring wopener = fs::path(opener).wstring();
    // Kept in a variable because CreateProcessW needs a buffer that it may write to.
    std::wstring cmdline = quote(wopener) + L" " + quote(path.wstring());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        log()->error("startfile: cannot start {}", opener);
        return -1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
#else
    std::string arg = path.string();
    char* argv[] = {const_cast<char*>(opener.c_str()), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, opener.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        // posix_spawnp returns the error number itself, so the text comes from rc and not from
        // errno.
        log()->error("startfile: cannot start {}: {}", opener, std::strerror(rc));
        return -1;
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs; EINTR therefore tries again.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

void startfile(const fs::path& path) {
#if defined(_WIN32)
    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return;
    // Does not wait for the program it opens, whereas the other systems go through the blocking
    // overload and drop its result.
    ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
#elif defined(__APPLE__)
    startfile(path, "open");
#else
    startfile(path, "xdg-open");
#endif
}

bool attach_console() {
#if defined(_WIN32)
    // Fails when the parent process has no console, or when this process already has one.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return false;
    FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stdout);
    freopen_s(&f, "CONOUT$", "w", stderr);
    std::setvbuf(stdout, nullptr, _IOLBF, 1024);
    std::setvbuf(stderr, nullptr, _IOLBF, 1024);
    return true;
#else
    return false;
#endif
}

std::string saferelpath(const std::optional<std::string>& path, const std::string& base) {
    if (!path || path->empty()) return path.value_or("");
    // Removes trailing separators but leaves a lone "/", which is the root.
    auto trim = [](std::string s) {
        while (s.size() > 1 && (s.back() == '/' || s.back() == fs::path::preferred_separator)) s.pop_back();
        return s;
    };
    if (base.empty()) return trim(*path);
    std::error_code ec;
    // Purely textual after the current directory is put in front: links are not followed, and the
    // paths need not exist.
    auto p = fs::absolute(fs::path(*path), ec).lexically_normal();
    if (ec) return trim(*path);
    auto b = fs::absolute(fs::path(base), ec).lexically_normal();
    if (ec) return trim(*path);
    // Paths on different drives have no relative form, so the path comes back as it was given,
    // trimmed.
    if (p.root_name() != b.root_name()) return trim(*path);
    auto parts = [](const fs::path& x) {
        std::vector<fs::path> out;
        for (const auto& e : x.relative_path())
            if (!e.empty() && e != ".") out.push_back(e);
        return out;
    };
    auto pp = parts(p), bp = parts(b);
    size_t common = 0;
    while (common < pp.size() && common < bp.size() && pp[common] == bp[common]) ++common;
    fs::path result;
    // One ".." for each base element past the shared start: /a/b/c seen from /a/d/e shares "a" and
    // gives "../../b/c".
    for (size_t i = common; i < bp.size(); ++i) result /= "..";
    for (size_t i = common; i < pp.size(); ++i) result /= pp[i];
    // Nothing is left when both paths are the same directory, which is written as ".".
    return result.empty() ? std::string(".") : trim(result.string());
}

// The first frame collected is the caller of stackframes. skip is applied after frames without
// file and name are dropped, so it counts only those that remain.
FOLVANE_NOINLINE std::vector<StackFrame> stackframes(int skip) {
    std::vector<StackFrame> frames;
#if defined(FOLVANE_STACK_LIBBACKTRACE)
    for (auto& c : rawframes())
        if (!c.frame.file.empty() || !c.frame.function.empty()) frames.push_back(std::move(c.frame));
#elif defined(FOLVANE_STACK_EXECINFO)
    void* pcs[256];
    int n = ::backtrace(pcs, 256);
    for (int i = 1; i < n; ++i) {  // 0 is stackframes itself
        StackFrame f;
        Dl_info info{};
        if (dladdr(pcs[i], &info) && info.dli_sname) f.function = shortname(demangle(info.dli_sname));
        if (!f.function.empty()) frames.push_back(std::move(f));
    }
#endif
    // The minimum guards against a skip larger than the stack, which leaves the list empty.
    if (skip > 0) frames.erase(frames.begin(), frames.begin() + std::min<size_t>(skip, frames.size()));
    // Done after the skipping, so source files are opened only for frames that are returned.
    for (auto& f : frames) f.text = sourceline(f.file, f.line);
    return frames;
}

FOLVANE_NOINLINE std::string calledme(int s) {
    auto frames = stackframes(1 + s);  // frame 0 would be calledme itself
    return frames.empty() ? std::string() : formatframe(frames.front());
}

FOLVANE_NOINLINE std::string getcaller(int count) {
    auto frames = stackframes(2 + count);  // skip getcaller and the function that called it
    if (frames.empty()) return {};
    const auto& f = frames.front();
    return orunknown(f.function) + "(" + orunknown(f.file) + ":" + orunknown(f.line) + ")";
}

FOLVANE_NOINLINE void print_traceback() {
    auto frames = stackframes(1);  // not print_traceback itself
    std::string out;
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) out += "  " + formatframe(*it) + "\n";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace folvane::utils
