#include "finishing/finishing.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "errors.h"
#include "diff/pdfdiff.h"
#include "pdf/pdfobj.h"
#include "press/pdfsig.h"
#include "press/procpdf.h"
#include "press/pdfblender.h"
#include "utils/colours.h"
#include "utils/i18n.h"
#include "utils/logging.h"

namespace folvane::pdf {

using utils::_;

namespace {

// The private directory's name carries the owner's process id, so that a later run can
// tell a folder that a crash left behind from one that a running program still uses.
constexpr std::string_view tmpprefix = "plisset-";

fs::path maketmpdir() {
    std::string pattern =
        (fs::temp_directory_path() / fmt::format("{}{}-XXXXXX", tmpprefix, ::getpid())).string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "creating a temporary directory");
    return pattern;
}

// Removes the private directories of this user's runs that ended without removing them
// (a crash, a kill -9) more than a day ago. A folder is taken only when its name is the
// one maketmpdir gives, it is a real directory owned by this user, and the process its
// name holds is gone.
void removestale(const fs::path& tmp) {
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(tmpprefix)) continue;
        const std::string rest = name.substr(tmpprefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.size() - dash - 1 != 6 ||
            rest.find_first_not_of("0123456789") != dash)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        std::error_code tec;
        const auto changed = fs::last_write_time(it->path(), tec);
        if (tec || now - changed < std::chrono::hours(24)) continue;
        const long pid = std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
        if (pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)) continue;
        std::error_code rec;
        fs::remove_all(it->path(), rec);
    }
}

// What to remove when the program is stopped by a signal: the private directory, and the
// copy of the result that is on its way to the output's folder. The handler may only make
// system calls, so the paths wait in fixed buffers and the directory is emptied with
// getdents64/unlinkat (it holds plain files only).
char signaldir[PATH_MAX];
char signalfile[PATH_MAX];
constexpr int watchedsignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction oldactions[std::size(watchedsignals)];
bool handling = false;

// Mirrors the record that the getdents64 system call writes, so field order and sizes must stay as
// they are. `reclen` covers the whole record with its padding, and `name` ends with a zero byte.
struct dirent64raw {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

extern "C" void removeonsignal(int sig) {
    if (signalfile[0]) ::unlink(signalfile);
    const int dfd = signaldir[0] ? ::open(signaldir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (dfd >= 0) {
        alignas(8) char buf[4096];
        for (bool removed = true; removed;) {
            removed = false;
            ::lseek(dfd, 0, SEEK_SET);
            for (long n; (n = ::syscall(SYS_getdents64, dfd, buf, sizeof buf)) > 0;)
                for (long at = 0; at < n;) {
                    auto* d = reinterpret_cast<dirent64raw*>(buf + at);
                    if (std::strcmp(d->name, ".") != 0 && std::strcmp(d->name, "..") != 0 &&
                        ::unlinkat(dfd, d->name, 0) == 0)
                        removed = true;
                    at += d->reclen;
                }
        }
        ::close(dfd);
        ::rmdir(signaldir);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Sets a path the handler reads. The handler may run between any two writes, so the
// buffer is emptied first and the first byte, which makes the path visible, goes last.
bool setsignalpath(char (&buffer)[PATH_MAX], const fs::path& p) {
    const std::string s = p.string();
    if (s.size() >= PATH_MAX) return false;
    buffer[0] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (s.empty()) return true;
    std::memcpy(buffer + 1, s.c_str() + 1, s.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    buffer[0] = s[0];
    return true;
}

// Removes the directory on SIGINT, SIGTERM and SIGHUP, unless the program handles them
// itself.
void watchsignals(const fs::path& dir) {
    if (!setsignalpath(signaldir, dir) || handling) return;
    struct sigaction sa {};
    sa.sa_handler = removeonsignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(watchedsignals); ++i) {
        sigaction(watchedsignals[i], nullptr, &oldactions[i]);
        if (oldactions[i].sa_handler == SIG_DFL) sigaction(watchedsignals[i], &sa, nullptr);
    }
    handling = true;
}

void unwatchsignals(const fs::path& dir) {
    if (!handling || dir.string() != signaldir) return;
    for (size_t i = 0; i < std::size(watchedsignals); ++i) sigaction(watchedsignals[i], &oldactions[i], nullptr);
    signaldir[0] = '\0';
    handling = false;
}

// The search goes on after the inserted text, so a replacement that contains `from` is not matched
// again: "a.pdf" to "xa.pdf" would otherwise never end. An empty `from` matches everywhere and is
// refused; process passes an empty output path when the input cannot be opened.
void replaceall(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty() || from == to) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

FinishingChain::FinishingChain(std::function<void(const std::string&)> reporter,
                               std::function<void(const std::string&)> notifier)
    : reporter_(std::move(reporter)), notifier_(notifier ? std::move(notifier) : reporter_),
      tmpdir_(maketmpdir()) {
    watchsignals(tmpdir_);
    removestale(tmpdir_.parent_path());
}

FinishingChain::~FinishingChain() {
    // The handlers stay until the directory is gone: a signal in between would leave it.
    std::error_code ec;
    fs::remove_all(tmpdir_, ec);
    unwatchsignals(tmpdir_);
}

// Records a normal end without a result. process passes the message to the notifier after the
// action returns, unless the chain has also errored, which is checked first.
void FinishingChain::nothingwritten(const std::string& message) { nothing_ = message; }

std::string FinishingChain::explain(const std::string& message, const fs::path& in, const fs::path& out) const {
    std::string text = message;
    if (in != input_) replaceall(text, in.string(), input_.string());
    replaceall(text, out.string(), output_.string());
    // Some steps name files by their absolute path.
    if (input_.is_relative()) replaceall(text, fs::absolute(input_).string(), input_.string());
    // Whatever else names the private directory is on its way to the output.
    const std::string tmp = tmpdir_.string();
    for (size_t at; (at = text.find(tmp)) != std::string::npos;) {
        const size_t end = text.find_first_of(" \t\n'\"])},", at);
        text.replace(at, end == std::string::npos ? std::string::npos : end - at,
                     output_.empty() ? input_.string() : output_.string());
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    bool named = text.find(input_.string()) != std::string::npos;
    for (const auto& f : userfiles_) named = named || text.find(f.string()) != std::string::npos;
    return named ? text : input_.string() + ": " + text;
}

PageProgress FinishingChain::pageprogress(const std::string& action) const {
    if (!progress_) return {};
    return [this, action](int done, int total) { return progress_(action, done, total); };
}

void FinishingChain::warn(const std::string& message) {
    warnings_.push_back(explain(message, tmp_file_1.empty() ? input_ : tmp_file_1, tmp_file_2));
    if (warner_) warner_(warnings_.back());
}

// Only records and reports the error; it does not throw. An action must return after calling it,
// and process then stops before the next action.
void FinishingChain::show_error(const std::string& message) {
    errored_ = true;
    reporter_(message);
}

// `in` may refer to tmp_file_1 itself, so tmp_file_1 may change only after the action has
// returned. If the action throws, tmp_file_1 still names the last good result. Intermediate files
// are not deleted here and use disk space until the chain is destroyed.
void FinishingChain::run_action(const Action& action, const fs::path& input) {
    tmp_file_2 = tmpdir_ / (uuid4() + ".pdf");
    const fs::path& in = tmp_file_1.empty() ? input : tmp_file_1;
    action(*this, in, tmp_file_2);
    tmp_file_1 = tmp_file_2;
}

namespace {

// The same file, also through a link or another path to it.
bool samefile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// True when a failure came from a full disk (or quota): by its error code or its text, or
// because the disk it wrote to has nearly nothing left (some writers report a full disk
// only as an input/output error).
bool outofspace(const std::exception& e, const fs::path& dir) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e))
        if (se->code() == std::errc::no_space_on_device || se->code().value() == EDQUOT) return true;
    const std::string what = e.what();
    for (int code : {ENOSPC, EDQUOT})
        if (what.find(std::strerror(code)) != std::string::npos) return true;
    struct statvfs vfs {};
    return ::statvfs(dir.c_str(), &vfs) == 0 && uintmax_t(vfs.f_bavail) * vfs.f_frsize < (1u << 20);
}

}  // namespace

bool FinishingChain::checkoutput(const fs::path& output) {
    auto refuse = [this](const std::string& text, const fs::path& file) {
        show_error(fmt::format(fmt::runtime(text), file.string()));
        return false;
    };
    if (output.empty()) return refuse(_("You need to select an output file!"), output);
    if (!replace_input && samefile(input_, output))
        return refuse(_("{0}: this is the input file; choose another output file so that the input is kept"), output);
    std::error_code ec;
    if (fs::is_directory(output, ec)) return refuse(_("{0}: this is a folder; choose a file name for the output"), output);
    const fs::path folder = fs::absolute(output, ec).parent_path();
    if (!fs::is_directory(folder, ec)) return refuse(_("{0}: the output folder does not exist"), folder);
    // Trying is the only sure test: permissions, a read-only disk or a folder that only
    // looks writable (sysfs) all show in the answer.
    // A signal waits until the probe is gone, so that a stopped run leaves none behind.
    const fs::path probe = folder / (".plisset-" + uuid4() + ".probe");
    sigset_t stops, before;
    sigemptyset(&stops);
    for (const int sig : watchedsignals) sigaddset(&stops, sig);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const int err = errno;
    if (fd >= 0) {
        ::close(fd);
        ::unlink(probe.c_str());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) {
        show_error(fmt::format(fmt::runtime(_("{0}: cannot write in the output folder: {1}")), folder.string(),
                               std::strerror(err)));
        return false;
    }
    return true;
}

bool FinishingChain::checkactions(const std::vector<Action>& actions) {
    checking_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{checking_};
    for (const auto& action : actions) {
        if (action.check) action.check(*this);
        if (errored_) return false;
    }
    // The run must not replace a file it reads either.
    for (const auto& f : userfiles_)
        if (samefile(f, output_)) {
            show_error(fmt::format(
                fmt::runtime(_("{0}: this file is read by the run; choose another output file so that it is kept")),
                output_.string()));
            return false;
        }
    return true;
}

std::optional<fs::path> FinishingChain::process(const std::optional<fs::path>& input,
                                                const fs::path& output,
                                                const std::vector<Action>& actions) {
    errored_ = false;
    nothing_.reset();
    tmp_file_1.clear();
    tmp_file_2.clear();
    input_ = input.value_or(fs::path());
    output_ = output;
    userfiles_.clear();
    warnings_.clear();

    if (!input || input->empty()) {
        show_error(_("You need to select an input file!"));
        return std::nullopt;
    }
    if (!haspdfext(*input)) {
        show_error(_("You must select an input file with a .pdf extension."));
        return std::nullopt;
    }
    if (actions.empty()) {
        show_error(_("There is nothing to do! Select at least one action before clicking Process."));
        return std::nullopt;
    }
    // Everything the user can put right is said before any work is done.
    if (!checkoutput(output)) return std::nullopt;
    try {
        if (!checkactions(actions)) return std::nullopt;
        // A file without pages would go through some actions as an empty document.
        // Only a look at the pages: what reading mends is said once, by the action that reads it.
        if (PdfDocument::open(input_.string(), {.password = password, .warn = [](const std::string&) {}})
                .pages()
                .empty()) {
            show_error(input_.string() + ": " + _("PDF has no pages."));
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        throw ValueError(explain(e.what(), input_, fs::path()));
    }
    // What a stopped run leaves in the private directory is only half done.
    auto discard = [this] {
        std::error_code ec;
        for (fs::path* f : {&tmp_file_1, &tmp_file_2}) {
            if (!f->empty() && f->parent_path() == tmpdir_) fs::remove(*f, ec);
            f->clear();
        }
    };
    for (const auto& action : actions) {
        const fs::path in = tmp_file_1.empty() ? input_ : tmp_file_1;
        try {
            run_action(action, input_);
        } catch (const RunCancelled&) {
            discard();
            throw;
        } catch (const std::bad_alloc&) {
            const std::string text = explain(_("there is not enough memory to finish it"), in, tmp_file_2);
            discard();
            throw ValueError(text);
        } catch (const std::exception& e) {
            // The actions write only into the private directory, so a full disk is that one.
            const std::string text =
                outofspace(e, tmpdir_)
                    ? fmt::format(fmt::runtime(_("{0}: No space left on device for temporary files in {1} "
                                                 "(TMPDIR chooses another folder)")),
                                  input_.string(), tmpdir_.parent_path().string())
                    : explain(e.what(), in, tmp_file_2);
            discard();
            throw ValueError(text);
        }
        if (errored_) {
            discard();
            return std::nullopt;
        }
        if (nothing_) {
            notifier_(*nothing_);
            return std::nullopt;
        }
    }
    std::error_code ec;
    if (!tmp_file_1.empty() && fs::exists(tmp_file_1, ec)) {
        try {
            movefile(tmp_file_1, output);
        } catch (const std::exception& e) {
            const fs::path folder = fs::absolute(output, ec).parent_path();
            std::string why = _("No space left on device");
            if (!outofspace(e, folder)) {
                auto* se = dynamic_cast<const std::system_error*>(&e);
                why = se ? se->code().message() : explain(e.what(), input_, output_);
            }
            discard();
            throw ValueError(output_.string() + ": " + why);
        }
        tmp_file_1.clear();
        tmp_file_2.clear();
    }
    if (!fs::exists(output, ec)) {
        show_error(_("File not created as expected!"));
        return std::nullopt;
    }
    return output;
}

std::string uuid4() {
    unsigned char b[16];
    size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
    // continues from what has arrived.
    while (got < sizeof b) {
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string s;
    s.reserve(36);
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12: 32 hexadecimal digits and 4
    // hyphens, 36 characters.
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += fmt::format("{:02x}", b[i]);
    }
    return s;
}

void movefile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link)
        throw std::system_error(ec, fmt::format("moving {} to {}", from.string(), to.string()));
    // Another file system: copy beside the target first, so that `to` is either the
    // old file or the whole new one, never half of it.
    fs::path tmp = to;
    tmp += "." + uuid4() + ".tmp";
    // A signal while the copy is on its way takes the copy with it.
    const bool watched = handling && setsignalpath(signalfile, tmp);
    try {
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, to);
    } catch (...) {
        fs::remove(tmp, ec);
        if (watched) setsignalpath(signalfile, {});
        throw;
    }
    if (watched) setsignalpath(signalfile, {});
    fs::remove(from, ec);
}

// The comparison is case-sensitive, so "book.PDF" is refused.
bool haspdfext(const fs::path& p) {
    const std::string s = p.string();
    return s.size() >= 4 && s.compare(s.size() - 4, 4, ".pdf") == 0;
}

void watermarkpdf(const fs::path& in, const fs::path& watermark, const fs::path& out,
                  const PageProgress& progress, const std::string& password,
                  const std::function<void(const std::string&)>& warn) {
    PdfDocument doc = PdfDocument::open(in.string(), {.password = password, .warn = warn});
    PdfDocument mark = PdfDocument::open(watermark.string(), {.warn = warn});
    if (mark.pages().empty())
        throw ValueError(fmt::format("{}: the watermark PDF has no pages", watermark.string()));
    const Obj markpage = mark.pages().front();
    const int total = static_cast<int>(doc.pages().size());
    int index = 0;
    for (Obj& page : doc.pages()) {
        if (progress && !progress(index, total)) throw RunCancelled();
        ++index;
        try {
            // The watermark stands upright on the page as a viewer shows it.
            const auto toview = viewmatrix(page);
            PageMerge merge(page);
            merge.add(markpage, true).Matrix = invert(toview);
            merge.render();
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("page {}: {}", index, e.what()));
        }
    }
    if (progress && !progress(total, total)) throw RunCancelled();
    rebuildpagetree(doc);
    PdfWriter writer(out.string(), {.trailer = doc.trailer()});
    writer.write();
}

void _run_watermark(FinishingChain& chain, const std::optional<fs::path>& watermark,
                    const fs::path& in, const fs::path& out) {
    if (!watermark || watermark->empty()) {
        chain.show_error(_("You need to select a file for the watermark!"));
        return;
    }
    if (!haspdfext(*watermark)) {
        chain.show_error(_("You must select a file with .pdf extension for the watermark."));
        return;
    }
    chain.usesfile(*watermark);
    if (chain.checking()) {
        std::error_code ec;
        if (!fs::exists(*watermark, ec))
            chain.show_error(fmt::format("{}: {}", watermark->string(), _("no such file")));
        return;
    }
    watermarkpdf(in, *watermark, out, chain.pageprogress(_("Watermark")), chain.password,
                 [&chain](const std::string& message) { chain.warn(message); });
}

// Pairs the label a user picks with the name get_page_size takes. Sizes in inches without a short
// name are given in millimetres: 17 × 25.4 = 431.8. smallestfittingsheet also tries these entries,
// so a new one becomes a candidate there.
const std::vector<std::pair<std::string, std::string>>& sheetsizes() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"420mm, 594mm (A2)", "a2"},          {"297mm, 420mm (A3)", "a3"},
        {"210mm, 297mm (A4)", "a4"},          {"17in, 22in (ANSI C)", "431.8x558.8"},
        {"11in, 17in (ANSI B)", "279.4x431.8"}, {"8.5in, 11in (Letter)", "ltr"},
        {"353mm, 500mm (B3)", "353x500"},     {"250mm, 353mm (B4)", "250x353"},
        {"176mm, 250mm (B5)", "176x250"},
    };
    return table;
}

// Accepts a listed label or free text with exactly one comma, so a decimal comma as in "8,5in,
// 11in" is refused. Each half has its own unit: "2in, 100mm" gives 50.8 by 100 millimetres. A bad
// format or unit is shown and returns nothing, while an unreadable number raises ValueError.
std::optional<std::string> _get_sheet_size(FinishingChain& chain, const std::string& text) {
    for (const auto& [label, name] : sheetsizes())
        if (label == text) return name;
    const size_t comma = text.find(',');
    if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) {
        chain.show_error(_("Format of sheet dimensions not understood. Please specify in format \"width, height\""));
        return std::nullopt;
    }
    std::string millimetres[2];
    const std::string halves[2] = {text.substr(0, comma), text.substr(comma + 1)};
    for (int i = 0; i < 2; ++i) {
        const std::string& half = halves[i];
        double factor = 1;
        size_t unit = half.find("mm");
        if (unit == std::string::npos) {
            unit = half.find("in");
            factor = 25.4;
        }
        if (unit == std::string::npos) {
            chain.show_error(_("Unknown or unspecified unit!"));
            return std::nullopt;
        }
        // Only the text before the unit is read as the number; anything after the unit is ignored.
        auto number = utils::parsefloat(half.substr(0, unit));
        if (!number)
            throw ValueError(fmt::format("could not convert the sheet dimension '{}' to a number", half));
        millimetres[i] = utils::pyfloat(*number * factor);
    }
    return millimetres[0] + "x" + millimetres[1];
}

// A channel of 0.5 becomes 128, which the reader divides back to 0.5. As 256 is a power of two,
// the scaling itself adds no rounding error.
std::string spotcolorstring(const std::array<double, 3>& c) {
    // Channels count in 256ths, as the colour-string reader divides them.
    return fmt::format("rgb({}, {}, {})", utils::pyfloat(c[0] * 256), utils::pyfloat(c[1] * 256),
                       utils::pyfloat(c[2] * 256));
}

void _run_overlay(FinishingChain& chain, const fs::path& in, const fs::path& out, const OverlaySettings& settings) {
    blend_pdf(in.string(), out.string(), std::nullopt, std::nullopt, settings.mirrored,
              {.input = chain.input().string(),
               .output = chain.output().string(),
               .progress = chain.pageprogress(_("Overlay")),
               .warn = [&chain](const std::string& w) { chain.warn(w); },
               .password = chain.password});
}

// An empty result means that the error has already been shown, so callers just return.
std::optional<std::string> sheetpoints(FinishingChain& chain, const std::string& text) {
    auto name = _get_sheet_size(chain, text);
    if (!name) return std::nullopt;
    const auto [width, height] = get_page_size(*name);
    return fmt::format("{} pt, {} pt", width, height);
}

std::optional<std::string> smallestfittingsheet(const fs::path& pdf, int pagesperside, int sigsheets,
                                                double foldmargin, const std::string& password) {
    PdfDocument doc = PdfDocument::open(pdf.string(), {.password = password, .warn = [](const std::string&) {}});
    const auto src = sourcesize(doc);
    std::optional<std::string> best;
    double bestarea = 0;
    for (const auto& [label, name] : sheetsizes()) {
        const auto [w, h] = get_page_size(name);
        try {
            Signature({src[0], src[1]}, {w, h}, pagesperside, sigsheets, foldmargin);
        } catch (const OverflowError&) {
            continue;
        }
        if (!best || w * h < bestarea) best = label, bestarea = w * h;
    }
    return best;
}

namespace {

// The settings both press-driver actions share: warnings named after the user's input, and
// the output written to the chain's file.
ProcOptions chainoptions(FinishingChain& chain, const fs::path& out, const std::string& action) {
    return {.output_filepath = out.string(),
            .password = chain.password,
            .warn = [&chain](const std::string& w) { chain.warn(w); },
            .progress = chain.pageprogress(action)};
}

}  // namespace

void _run_procpdf(FinishingChain& chain, const fs::path& in, const fs::path& out, const FormatSettings& settings,
                  const ErrorReporter& doError) {
    ProcOptions options = chainoptions(chain, out, _("Format"));
    options.spotcolor = spotcolorstring(settings.spotcolor);
    options.spottolerance = settings.spottolerance;
    options.scaletofit = settings.scaletofit;
    if (settings.scaletofit) {
        auto sheet = sheetpoints(chain, settings.sheetsize);
        if (!sheet) return;
        options.sheetsize = *sheet;
    }
    if (chain.checking()) return;
    // The typesetter leaves its paragraph locations beside the PDF it made (book.parlocs
    // beside book.pdf); the driver finds them from the .tex name.
    fs::path tex = chain.input();
    tex.replace_extension(".tex");
    procpdf(tex.string(), in.string(), settings.format, doError, {}, false, options);
}

void _run_pdfsig(FinishingChain& chain, const fs::path& in, const fs::path& out,
                 const RepaginateSettings& settings, const ErrorReporter& doError) {
    auto sheet = sheetpoints(chain, settings.sheetsize);
    if (!sheet) return;
    int pages = 1;
    try {
        pages = std::stoi(settings.pagesperside);
    } catch (const std::exception&) {
        throw ValueError(fmt::format("pages per side '{}' is not a whole number", settings.pagesperside));
    }
    if (chain.checking()) return;
    const double foldmargin = std::trunc(settings.foldcutmargin) * 2.845275591;
    // The layout that does not fit is shown once, naming the file, with the sheet that would do.
    ErrorReporter papersize = [&](const std::string& text, const ErrorOptions& options) {
        chain.fail();
        ErrorOptions shown = options;
        if (auto fits = smallestfittingsheet(in, pages, settings.sheetspersignature, foldmargin, chain.password))
            shown.secondary += "\n" + fmt::format(fmt::runtime(_("The smallest listed sheet that fits is \"{0}\".")), *fits);
        else
            shown.secondary += "\n" + _("No listed sheet fits.");
        if (doError) doError(chain.input().string() + ": " + text, shown);
    };
    ProcOptions options = chainoptions(chain, out, _("Repaginate"));
    options.sheetsize = *sheet;
    options.pgsperspread = pages;
    options.sheetsinsigntr = settings.sheetspersignature;
    options.foldcutmargin = settings.foldcutmargin;
    options.cropmarks = settings.cropmarks;
    options.ifrtl = settings.rtl ? "True" : "False";
    options.foldfirst = settings.foldfirst;
    options.scaletofit = settings.scaletofit;
    procpdf(out.string(), in.string(), "None", papersize, {}, false, options);
}

void _run_pdfdiff(FinishingChain& chain, const fs::path& in, const fs::path& out, const DiffSettings& settings,
                  const ErrorReporter& doError) {
    if (!settings.base || settings.base->empty()) {
        chain.show_error(_("You need to select a file for computing the diff!"));
        return;
    }
    if (!haspdfext(*settings.base)) {
        chain.show_error(_("You must select a file with .pdf extension for computing the diff."));
        return;
    }
    auto rgb8 = [](const std::array<int, 3>& c) {
        return Rgb8{uint8_t(c[0]), uint8_t(c[1]), uint8_t(c[2])};
    };
    chain.usesfile(*settings.base);
    if (!fs::exists(*settings.base)) {
        chain.show_error(fmt::format("{}: {}", settings.base->string(), _("no such file")));
        return;
    }
    if (chain.checking()) return;
    ErrorReporter reported = [&](const std::string& text, const ErrorOptions& options) {
        chain.fail();
        if (doError) doError(chain.input().string() + ": " + text, options);
    };
    DiffOptions options;
    options.color = rgb8(settings.color);
    options.onlydiffs = settings.onlydiffs;
    options.oldcolor = rgb8(settings.oldcolor);
    options.limit = settings.limit;
    options.password = chain.password;
    options.progress = chain.pageprogress(_("Diff"));
    const DiffResult result = createDiff(in.string(), settings.base->string(), out.string(), reported, options);
    if (std::holds_alternative<std::string>(result) || chain.errored()) return;
    switch (std::get<int>(result)) {
    case DiffNoRenderer: chain.show_error(_("the page renderer is not available")); break;
    // Nothing differs, so nothing is written; a file left at the output name is not this run's.
    default:
        chain.nothingwritten(
            fmt::format(fmt::runtime(_("No differences: no file was written to {0}")), chain.output().string()));
        break;
    }
}

namespace {

// An action checked by its own adapter: while the chain is checking, an adapter stops
// after looking at its settings, before it touches a file.
Action selfchecked(Action::Run run) {
    return {run, [run](FinishingChain& chain) { run(chain, {}, {}); }};
}

}  // namespace

Action watermarkaction(std::optional<fs::path> watermark) {
    return selfchecked([watermark](FinishingChain& chain, const fs::path& in, const fs::path& out) {
        _run_watermark(chain, watermark, in, out);
    });
}

Action overlayaction(OverlaySettings settings) {
    return [settings](FinishingChain& chain, const fs::path& in, const fs::path& out) {
        _run_overlay(chain, in, out, settings);
    };
}

Action formataction(FormatSettings settings, ErrorReporter doError) {
    return selfchecked([settings, doError](FinishingChain& chain, const fs::path& in, const fs::path& out) {
        _run_procpdf(chain, in, out, settings, doError);
    });
}

Action repaginateaction(RepaginateSettings settings, ErrorReporter doError) {
    return selfchecked([settings, doError](FinishingChain& chain, const fs::path& in, const fs::path& out) {
        _run_pdfsig(chain, in, out, settings, doError);
    });
}

Action diffaction(DiffSettings settings, ErrorReporter doError) {
    return selfchecked([settings, doError](FinishingChain& chain, const fs::path& in, const fs::path& out) {
        _run_pdfdiff(chain, in, out, settings, doError);
    });
}

}  // namespace folvane::pdf
