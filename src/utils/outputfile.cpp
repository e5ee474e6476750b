#include "utils/outputfile.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "errors.h"

namespace fs = std::filesystem;

namespace folvane::utils {

namespace {

// The temporary files being written now. A signal handler may only call async-signal-safe
// functions, so the names live in fixed slots it can read without locking.
constexpr int kSlots = 64;
std::array<std::atomic<char*>, kSlots> g_temporaries{};

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
std::array<struct sigaction, kSignals.size()> g_previous{};

void removetemporaries(int sig) {
    for (auto& slot : g_temporaries)
        if (char* name = slot.load()) ::unlink(name);
    for (size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] != sig) continue;
        const struct sigaction& prev = g_previous[i];
        if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
            return;
        }
    }
    // End the program the way the signal would have, so the caller sees the usual status.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void installhandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (size_t i = 0; i < kSignals.size(); ++i) {
            struct sigaction now {};
            if (sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
            // A signal the user chose to ignore (nohup) stays ignored.
            if (!(g_previous[i].sa_flags & SA_SIGINFO) && g_previous[i].sa_handler == SIG_IGN) continue;
            now.sa_handler = removetemporaries;
            sigemptyset(&now.sa_mask);
            sigaction(kSignals[i], &now, nullptr);
        }
    });
}

[[noreturn]] void fail(const std::string& path, int err) {
    throw Error(fmt::format("{}: cannot write: {}", path == "-" ? "standard output" : path, std::strerror(err)));
}

// Writes all of the bytes; returns 0 or the errno of the failure.
int writeall(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(w);
    }
    return 0;
}

void writeinplace(const std::string& shown, const std::string& target, std::string_view bytes) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(shown, errno);
    int err = writeall(fd, bytes);
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err) fail(shown, err);
}

}  // namespace

TemporaryGuard::TemporaryGuard(const std::string& path) : slot_(-1) {
    installhandlers();
    char* name = ::strdup(path.c_str());
    if (!name) return;
    for (int i = 0; i < kSlots; ++i) {
        char* expected = nullptr;
        if (g_temporaries[i].compare_exchange_strong(expected, name)) {
            slot_ = i;
            return;
        }
    }
    std::free(name);
}

TemporaryGuard::~TemporaryGuard() {
    if (slot_ >= 0) std::free(g_temporaries[slot_].exchange(nullptr));
}

std::string outputtarget(const std::string& path) {
    fs::path p(path);
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
        fs::path next = fs::read_symlink(p, ec);
        if (ec) return p.string();
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    fail(path, ELOOP);
}

void writeoutput(const std::string& path, std::string_view bytes) {
    if (path == "-") {
        int err = writeall(STDOUT_FILENO, bytes);
        if (err) fail(path, err);
        return;
    }
    const std::string target = outputtarget(path);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) fail(path, EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        writeinplace(path, target, bytes);
        return;
    }

    fs::path t(target);
    fs::path dir = t.parent_path();
    std::string tmpl = (dir.empty() ? fs::path(".") : dir).string() + "/." + t.filename().string() + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    // The signals stay blocked until the new file's name is known to their handler, so
    // that no moment leaves a file behind.
    installhandlers();
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kSignals) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int fd = ::mkstemp(name.data());
    const int mkerr = errno;
    std::optional<TemporaryGuard> guard;
    if (fd >= 0) guard.emplace(name.data());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) fail(path, mkerr);
    int err = writeall(fd, bytes);
    if (exists) {
        // The result replaces the file the user had: it keeps that file's permissions.
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) { /* only root may give a file away */ }
        ::fchmod(fd, st.st_mode & 07777);
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && std::rename(name.data(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(name.data());
        fail(path, err);
    }
}

}  // namespace folvane::utils
