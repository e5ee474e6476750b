#include "utils/outputfile.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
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

// A stream buffer that writes to a file descriptor in large pieces and keeps the first
// error instead of throwing, so that a failure is told once, naming the user's file.
class FdBuf : public std::streambuf {
public:
    explicit FdBuf(int fd) : fd_(fd), buf_(kSize) { setp(buf_.data(), buf_.data() + kSize); }
    // Writes what is buffered; returns 0 or the errno of the first failure.
    int finish() {
        drain();
        return err_;
    }

protected:
    int_type overflow(int_type c) override {
        if (drain() != 0) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto room = static_cast<std::streamsize>(epptr() - pptr());
        if (n <= room) {
            std::memcpy(pptr(), s, static_cast<size_t>(n));
            pbump(static_cast<int>(n));
            return n;
        }
        // A piece larger than the buffer goes straight to the file after what is buffered.
        if (drain() != 0) return 0;
        if (n < static_cast<std::streamsize>(kSize)) return xsputn(s, n);
        err_ = writeall(fd_, std::string_view(s, static_cast<size_t>(n)));
        return err_ ? 0 : n;
    }
    int sync() override { return drain() == 0 ? 0 : -1; }

private:
    static constexpr size_t kSize = 1 << 16;
    int drain() {
        const size_t n = static_cast<size_t>(pptr() - pbase());
        if (n && !err_) err_ = writeall(fd_, std::string_view(pbase(), n));
        setp(buf_.data(), buf_.data() + kSize);
        return err_;
    }
    int fd_;
    int err_ = 0;
    std::vector<char> buf_;
};

// Runs the writer into fd; returns 0 or the errno of a failed write. An exception from
// the writer passes through once what it wrote is dropped from the buffer.
int writeto(int fd, const OutputWriter& write) {
    FdBuf buf(fd);
    std::ostream os(&buf);
    write(os);
    return buf.finish();
}

void writeinplace(const std::string& shown, const std::string& target, const OutputWriter& write) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail(shown, errno);
    int err = 0;
    try {
        err = writeto(fd, write);
    } catch (...) {
        ::close(fd);
        throw;
    }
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

void writeoutput(const std::string& path, const OutputWriter& write) {
    if (path == "-") {
        std::fflush(stdout);  // what the program printed before comes first
        if (int err = writeto(STDOUT_FILENO, write)) fail(path, err);
        return;
    }
    const std::string target = outputtarget(path);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) fail(path, EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        writeinplace(path, target, write);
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
    int err = 0;
    try {
        err = writeto(fd, write);
    } catch (...) {
        ::close(fd);
        ::unlink(name.data());
        throw;
    }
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

void writeoutput(const std::string& path, std::string_view bytes) {
    writeoutput(path, [bytes](std::ostream& out) { out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())); });
}

}  // namespace folvane::utils
