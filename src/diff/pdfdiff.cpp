#include "diff/pdfdiff.h"
#include "diff/renderproto.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <unordered_set>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "pdf/pdfobj.h"
#include "utils/i18n.h"
#include "utils/logging.h"

extern char** environ;

namespace folvane::pdf {

namespace fs = std::filesystem;
using utils::_;
using namespace renderproto;

namespace {

// ---------------------------------------------------------------------------------------
// The caller's side: one helper process rendering one file.

// The rendering helper could not be started at all.
class RendererUnavailable : public Error {
public:
    using Error::Error;
};

// The link names the running program itself, so the result depends neither on the working
// directory nor on argv[0]. Empty when the link cannot be read.
std::string exedir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// The helper program: the one named in the limits, else $FOLVANE_PDFDIFF_RENDER, else
// pdfdiff-render beside the running program, in ../libexec/folvane from it (where the
// package installs it: /usr/bin and /usr/libexec/folvane), or one folder above it (where
// test programs in a sub-folder of the build find the build's programs). Empty when none
// is found.
std::string findrenderer(const RenderLimits& limits) {
    auto usable = [](const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; };
    if (!limits.renderer.empty()) return usable(limits.renderer) ? limits.renderer : std::string();
    if (const char* env = std::getenv("FOLVANE_PDFDIFF_RENDER"); env && *env)
        return usable(env) ? std::string(env) : std::string();
    const fs::path dir = exedir();
    if (dir.empty()) return {};
    for (const fs::path& p : {dir / helper_name, dir.parent_path() / "libexec" / "folvane" / helper_name,
                              dir.parent_path() / helper_name})
        if (usable(p)) return p.string();
    return {};
}

// A descriptor above the standard ones and above the fds the helper receives, closed on
// exec, so that the spawn's dup2 calls can never overwrite one another.
int highfd(int fd) {
    if (fd < 0) return fd;
    // The duplicate gets the lowest free number from 16 up, clear of the targets 3 to 5. The first
    // descriptor is closed next, so the caller owns only the returned one.
    int h = fcntl(fd, F_DUPFD_CLOEXEC, 16);
    ::close(fd);
    return h;
}

// A view, not a copy: data points into a mapping owned by RenderProcess and must not be read after
// release() or once that object is gone.
struct Frame {
    int page = 0;  // 0-based
    int slot = 0;
    int width = 0;
    int height = 0;
    size_t stride = 0;
    const uint8_t* data = nullptr;  // BGRA, cairo's ARGB32 on little-endian machines
};

class RenderProcess {
public:
    RenderProcess(const std::string& helper, const fs::path& path, double scale, const RenderLimits& limits,
                  const std::string& password)
        : path_(path), limits_(limits) {
        // A constructor that throws gets no destructor call: release what was made so far.
        try {
            start(helper, scale, password);
        } catch (...) {
            cleanup();
            throw;
        }
    }

    // Kills a helper that is still rendering, so an object dropped halfway through a file leaves
    // no process behind.
    ~RenderProcess() { cleanup(); }

    RenderProcess(const RenderProcess&) = delete;
    RenderProcess& operator=(const RenderProcess&) = delete;

    // The count from the Opened message; next() may yield fewer frames, since skipped pages give
    // none.
    int pages() const { return pages_; }

    // Says which pages to render (a non-zero byte each); the others are never rendered.
    // Sent once, before the first page is asked for; a shorter plan renders no more pages.
    void plan(std::vector<uint8_t> wanted) {
        wanted.resize(size_t(pages_), 0);
        plan_ = wanted;
        if (!writeall(sock_, wanted.data(), wanted.size())) helperlost();
    }

    // The rendered page `page` (from 0), or nothing when it was not rendered (not in the
    // plan, or one Poppler cannot fetch). Pages are asked for in increasing order.
    std::optional<Frame> frame(int page) {
        while (!pending_ || pending_->page < page) {
            if (pending_) release(*pending_);  // a page nobody asked for
            pending_ = next();
            if (!pending_) return std::nullopt;
        }
        if (pending_->page != page) return std::nullopt;
        Frame f = *pending_;
        pending_.reset();
        return f;
    }

    // The next rendered page, or nothing after the last one. The frame stays valid until
    // release() hands its slot back.
    std::optional<Frame> next() {
        while (!done_) {
            Msg m = readmsg();
            switch (m.kind) {
            case MsgKind::Done: done_ = true; break;
            case MsgKind::Skipped:
                utils::logger("pdfdiff")->debug("{}: page {} cannot be fetched; skipped", path_.string(), m.page + 1);
                lastpage_ = m.page;
                break;
            case MsgKind::Page: {
                // These values come from another process and are about to be used as an index and
                // a mapping size. A page 100 pixels wide needs a stride of at least 400.
                if (m.slot < 0 || m.slot >= slotcount || m.width <= 0 || m.height <= 0 ||
                    m.stride < 4 * m.width)
                    protocolerror();
                lastpage_ = m.page;
                Slot& s = slots_[m.slot];
                const size_t need = size_t(m.stride) * size_t(m.height);
                // The helper grew the file before sending this message, so the longer mapping lies
                // within it. The old mapping can go because the helper reuses a slot only after
                // its previous frame was released.
                if (s.size < need) {
                    if (s.map) munmap(s.map, s.size);
                    // Cleared before mmap, so that after a failure cleanup() does not unmap the
                    // old range a second time.
                    s.map = nullptr;
                    s.size = 0;
                    void* p = mmap(nullptr, need, PROT_READ, MAP_SHARED, s.fd, 0);
                    if (p == MAP_FAILED)
                        throw ValueError(fmt::format("{}: page {}: {}", path_.string(), m.page + 1,
                                                     std::strerror(errno)));
                    s.map = p;
                    s.size = need;
                }
                return Frame{m.page, m.slot, m.width, m.height, size_t(m.stride),
                             static_cast<const uint8_t*>(s.map)};
            }
            default: protocolerror();
            }
        }
        return std::nullopt;
    }

    // Gives the helper leave to draw over these pixels. Call it once per frame, after the last
    // read of f.data.
    void release(const Frame& f) {
        const uint8_t b = uint8_t(f.slot);
        // A helper that has finished or died no longer reads; that is not an error here.
        writeall(sock_, &b, 1);
    }

private:
    void start(const std::string& helper, double scale, const std::string& password) {
        const RenderLimits& limits = limits_;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw ValueError(fmt::format("{}: cannot start rendering: {}", path_.string(), std::strerror(errno)));
        sock_ = highfd(sv[0]);
        const int childsock = highfd(sv[1]);
        for (int k = 0; k < slotcount; ++k) {
            slots_[k].fd = highfd(memfd_create("pdfdiff-page", MFD_CLOEXEC));
            if (slots_[k].fd < 0) {
                ::close(childsock);
                throw ValueError(fmt::format("{}: cannot start rendering: {}", path_.string(), std::strerror(errno)));
            }
        }

        const std::vector<std::string> args = {
            helper, path_.string(), fmt::format("{}", scale), std::to_string(limits.maxpixels),
            std::to_string(limits.memory), std::to_string(limits.seconds), std::to_string(slotcount)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // Poppler reports every syntax problem on standard error; shown only when debugging.
        if (!utils::logger("pdfdiff")->should_log(spdlog::level::debug))
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, childsock, helper_socket_fd);
        for (int k = 0; k < slotcount; ++k)
            posix_spawn_file_actions_adddup2(&fa, slots_[k].fd, helper_first_slot_fd + k);
        posix_spawn_file_actions_addclosefrom_np(&fa, helper_first_slot_fd + slotcount);
        const int rc = posix_spawn(&pid_, helper.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(childsock);
        if (rc != 0) {
            pid_ = -1;
            throw RendererUnavailable(fmt::format("{}: {}", helper, std::strerror(rc)));
        }

        // The password goes over the socket, never on a command line others can read.
        const uint32_t len = uint32_t(std::min<size_t>(password.size(), 4096));
        if (!writeall(sock_, &len, sizeof len) || !writeall(sock_, password.data(), len)) helperlost();
        Msg m = readmsg();
        if (m.kind != MsgKind::Opened) protocolerror();
        pages_ = m.page;
    }

    // Works on a half-built object and may run twice, because each resource is tested and then
    // marked as gone.
    void cleanup() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        for (auto& s : slots_) {
            if (s.map) munmap(s.map, s.size);
            if (s.fd >= 0) ::close(s.fd);
            s = Slot{};
        }
        if (sock_ >= 0) ::close(sock_);
        sock_ = -1;
    }

    struct Slot {
        int fd = -1;
        void* map = nullptr;
        size_t size = 0;
    };

    [[noreturn]] void fail(const std::string& message) {
        throw ValueError(fmt::format("{}: {}", path_.string(), message));
    }

    [[noreturn]] void protocolerror() { fail(_("the page renderer sent an unexpected reply")); }

    // Blocks until the helper has ended, so it is called after a kill or after Failed, when the
    // helper is leaving by itself. pid_ is cleared because the kernel may reuse the number
    // afterwards.
    int reap() {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

    // The processor limit does not count time spent blocked, so this clock limit catches a stalled
    // helper. An allowance of 5 s gives 60, one of 20 s gives 200.
    int wallseconds() const { return std::max(60, limits_.seconds * 10); }

    // Reads exactly n bytes, waiting at most until the deadline. False when the helper has
    // gone away or the deadline passed (timedout_ tells which).
    bool readall(void* buf, size_t n, std::chrono::steady_clock::time_point deadline) {
        char* p = static_cast<char*>(buf);
        while (n > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                timedout_ = true;
                return false;
            }
            pollfd pfd{sock_, POLLIN, 0};
            // poll takes its milliseconds as an int, hence the cap of about 12 days; waking early
            // only leads back to the deadline check.
            const int pr = poll(&pfd, 1, int(std::min<int64_t>(left.count(), 1 << 30)));
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 0) continue;  // the deadline check above decides
            const ssize_t k = ::read(sock_, p, n);
            if (k < 0 && errno == EINTR) continue;
            // A result of 0 means that the helper's end is closed. A short read is no error on a
            // stream socket; the loop fetches the rest.
            if (k <= 0) return false;
            p += k;
            n -= size_t(k);
        }
        return true;
    }

    // Reads one message under a fresh deadline, which also covers any text after it. A Failed
    // message is not returned but thrown as a ValueError.
    Msg readmsg() {
        if (done_) protocolerror();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wallseconds());
        Msg m{};
        if (!readall(&m, sizeof m, deadline)) helperlost();
        if (m.kind == MsgKind::Failed) {
            // The length is clamped before it sizes a buffer: -5 becomes 0 and 9000 becomes 4096.
            std::string text(size_t(std::clamp(m.textlen, 0, 4096)), '\0');
            if (!readall(text.data(), text.size(), deadline)) helperlost();
            reap();
            fail(text);
        }
        return m;
    }

    // The helper stopped answering: it was killed by its limits, crashed, or stalled.
    [[noreturn]] void helperlost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
        }
        const int status = pid_ > 0 ? reap() : 0;
        int page = lastpage_ + 1;  // the next page in the plan, from 1
        while (page < int(plan_.size()) && !plan_[size_t(page)]) ++page;
        ++page;
        if (timedout_)
            fail(fmt::format("{} {} {}", _("rendering page"), page,
                             fmt::format(fmt::runtime(_("did not finish within {} seconds")), wallseconds())));
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
            fail(fmt::format("{} {} {}", _("rendering page"), page,
                             fmt::format(fmt::runtime(_("took more than {} seconds of processor time")),
                                         limits_.seconds)));
        const std::string how = WIFSIGNALED(status) ? strsignal(WTERMSIG(status))
                                                    : fmt::format("exit status {}", WEXITSTATUS(status));
        fail(fmt::format("{} {} {} ({}); {}", _("the page renderer stopped on page"), page,
                         _("without an answer"), how,
                         fmt::format(fmt::runtime(_("the page is damaged or needs more than {} MB of memory")),
                                     limits_.memory >> 20)));
    }

    fs::path path_;
    RenderLimits limits_;
    pid_t pid_ = -1;
    int sock_ = -1;
    Slot slots_[slotcount];
    int pages_ = 0;
    int lastpage_ = -1;
    std::vector<uint8_t> plan_;
    std::optional<Frame> pending_;
    bool done_ = false;
    bool timedout_ = false;
};

// Checks what can be checked before a helper starts, so that the common mistakes get a
// plain message.
void checkinput(const fs::path& path) {
    std::error_code ec;
    // Follows symbolic links, so a link to a PDF passes, while folders, pipes and devices are
    // refused below.
    const auto st = fs::status(path, ec);
    if (!fs::exists(st))
        throw FileNotFoundError(fmt::format("{}: {}", path.string(), _("no such file")));
    if (!fs::is_regular_file(st))
        throw ValueError(fmt::format("{}: {}", path.string(), _("not a regular file")));
}

// PDF sizes are in points, 72 to the inch: 144 dpi gives 2.0. Zero or less selects 3.0, which is
// 216 dpi.
double scalefordpi(double dpi) { return dpi > 0 ? dpi / 72.0 : 3.0; }

std::unique_ptr<RenderProcess> startrender(const fs::path& path, double dpi, const RenderLimits& limits,
                                           const std::string& password = {}) {
    checkinput(path);
    const std::string helper = findrenderer(limits);
    if (helper.empty())
        throw RendererUnavailable(fmt::format("{} {}", helper_name, _("was not found beside the program")));
    return std::make_unique<RenderProcess>(helper, path, scalefordpi(dpi), limits, password);
}

// ---------------------------------------------------------------------------------------
// The difference PDF: one JPEG image per page, one pixel to the point. Pages are written
// as they are made, to a temporary file beside the target that is renamed into place when
// the last page is written, so that the result pages never pile up in memory.

class DiffPdf {
public:
    explicit DiffPdf(fs::path target) : target_(std::move(target)) {}
    ~DiffPdf() {
        if (f_) std::fclose(f_);
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
    }
    DiffPdf(const DiffPdf&) = delete;
    DiffPdf& operator=(const DiffPdf&) = delete;

    size_t pages() const { return pageobjs_.size(); }

    void add(int width, int height, const std::string& jpeg) {
        if (!f_) create();
        const int image = nextobj_++, content = nextobj_++, page = nextobj_++;
        const std::string draw = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", width, height);
        begin(image);
        put(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                        "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                        width, height, jpeg.size()));
        put(jpeg);
        put("\nendstream\nendobj\n");
        begin(content);
        put(fmt::format("<< /Length {} >>\nstream\n{}\nendstream\nendobj\n", draw.size(), draw));
        begin(page);
        put(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 {} 0 R "
                        ">> >> /Contents {} 0 R >>\nendobj\n",
                        width, height, image, content));
        pageobjs_.push_back(page);
    }

    // Writes the page tree, the catalogue and the cross-reference table, and puts the file
    // in place.
    void finish() {
        if (!f_) create();
        begin(1);
        put("<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
        begin(2);
        std::string kids;
        for (int p : pageobjs_) kids += fmt::format("{} 0 R ", p);
        put(fmt::format("<< /Type /Pages /Count {} /Kids [ {}] >>\nendobj\n", pageobjs_.size(), kids));
        const long long xref = at_;
        std::string table = fmt::format("xref\n0 {}\n0000000000 65535 f \n", nextobj_);
        for (int n = 1; n < nextobj_; ++n) table += fmt::format("{:010d} 00000 n \n", offsets_[size_t(n)]);
        put(table);
        put(fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", nextobj_, xref));
        const bool flushed = std::fflush(f_) == 0 && ::fsync(fileno(f_)) == 0;
        const bool closed = std::fclose(f_) == 0;
        f_ = nullptr;
        if (!flushed || !closed) failed(errno);
        if (::rename(tmp_.c_str(), target_.c_str()) != 0) failed(errno);
        tmp_.clear();
    }

private:
    void create() {
        const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
        std::string tmpl = (dir / ("." + target_.filename().string() + ".XXXXXX")).string();
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) failed(errno);
        tmp_ = tmpl;
        const mode_t mask = ::umask(0);
        ::umask(mask);
        fchmod(fd, 0666 & ~mask);  // mkstemp makes the file private; the result is an ordinary document
        f_ = fdopen(fd, "wb");
        if (!f_) {
            const int e = errno;
            ::close(fd);
            failed(e);
        }
        offsets_.assign(3, 0);
        put("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    }
    void begin(int obj) {
        if (offsets_.size() <= size_t(obj)) offsets_.resize(size_t(obj) + 1, 0);
        offsets_[size_t(obj)] = at_;
        put(fmt::format("{} 0 obj\n", obj));
    }
    void put(const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), f_) != text.size()) failed(errno);
        at_ += (long long)text.size();
    }
    [[noreturn]] void failed(int err) {
        throw ValueError(fmt::format("{}: {} ({})", target_.string(), _("cannot write the difference PDF"),
                                     std::strerror(err)));
    }

    fs::path target_;
    std::string tmp_;
    FILE* f_ = nullptr;
    long long at_ = 0;
    int nextobj_ = 3;  // 1 is the catalogue, 2 the page tree
    std::vector<long long> offsets_;
    std::vector<int> pageobjs_;
};

// ---------------------------------------------------------------------------------------
// Pages equal by value

// Compares the pages of two files object by object: a page pair is equal when the page
// dictionaries (with what they inherit, without their place in the page tree) and
// everything they reach (content, resources, fonts, images, annotations and their
// appearances, groups) are equal, stream data byte for byte. Two such pages render alike,
// so the pair needs no rendering. Object numbers play no part, so a copy that qpdf or
// another tool renumbered still compares equal.
class PageValues {
public:
    PageValues(PdfDocument& a, PdfDocument& b) : a_(a), b_(b) {
        for (size_t i = 0; i < a.pages().size(); ++i)
            if (a.pages()[i].isIndirect()) indexa_[a.pages()[i].getObjGen()] = int(i);
        for (size_t i = 0; i < b.pages().size(); ++i)
            if (b.pages()[i].isIndirect()) indexb_[b.pages()[i].getObjGen()] = int(i);
        // What the catalogue gives every page: optional content and the form fields'
        // defaults. When these differ, no page is taken for equal.
        Obj ra = a.Root(), rb = b.Root();
        shared_ = true;
        for (const char* key : {"/OCProperties", "/AcroForm"})
            shared_ = shared_ && equal(ra.getKey(key), rb.getKey(key), {});
    }

    bool pageequal(size_t i) {
        if (!shared_ || i >= a_.pages().size() || i >= b_.pages().size()) return false;
        Obj pa = a_.pages()[i], pb = b_.pages()[i];
        if (!pa.isDictionary() || !pb.isDictionary()) return false;
        return equal(asviewed(pa), asviewed(pb), {pa, pb});
    }

private:
    // The page dictionary a renderer sees: its inherited entries its own, its parent gone.
    static Obj asviewed(Obj page) {
        Obj d = page.shallowCopy();
        d.removeKey("/Parent");
        for (const char* key : {"/MediaBox", "/CropBox", "/Resources", "/Rotate"})
            if (!d.hasKey(key))
                if (Obj v = inherited(page, key); !v.isNull()) d.replaceKey(key, v);
        return d;
    }

    static uint64_t pairkey(QPDFObjGen x, QPDFObjGen y) {
        return (uint64_t(uint32_t(x.getObj())) << 32) ^ (uint64_t(uint32_t(y.getObj())) * 0x9E3779B97F4A7C15ull) ^
               uint64_t(x.getGen()) ^ (uint64_t(y.getGen()) << 16);
    }

    // Equal by value, walking both graphs side by side without recursion. Pairs of
    // indirect objects met again while comparing count as equal (a cycle, or a part shared
    // by several pages); they are kept for later pages only when the whole comparison
    // succeeded. `root` is the page pair itself.
    bool equal(Obj x0, Obj y0, std::pair<Obj, Obj> root) {
        std::unordered_set<uint64_t> tentative;
        std::vector<std::pair<QPDFObjGen, QPDFObjGen>> pairs;
        auto enter = [&](Obj x, Obj y) {
            const uint64_t k = pairkey(x.getObjGen(), y.getObjGen());
            if (verified_.contains(k) || !tentative.insert(k).second) return false;
            return true;
        };
        if (root.first.isInitialized()) enter(root.first, root.second);
        std::vector<std::pair<Obj, Obj>> todo{{x0, y0}};
        size_t visited = 0;
        while (!todo.empty()) {
            auto [x, y] = std::move(todo.back());
            todo.pop_back();
            if (++visited > 2'000'000) return false;  // not worth it: render instead
            if (x.isIndirect() && y.isIndirect()) {
                // Another page is only pointed at (a link): the same place in both files.
                auto pa = indexa_.find(x.getObjGen());
                auto pb = indexb_.find(y.getObjGen());
                if (pa != indexa_.end() || pb != indexb_.end()) {
                    if (pa == indexa_.end() || pb == indexb_.end() || pa->second != pb->second) return false;
                    continue;
                }
                if (!enter(x, y)) continue;
            }
            const auto type = x.getTypeCode();
            if (type != y.getTypeCode()) return false;
            switch (type) {
            case ::ot_array: {
                const int n = x.getArrayNItems();
                if (n != y.getArrayNItems()) return false;
                for (int i = 0; i < n; ++i) todo.emplace_back(x.getArrayItem(i), y.getArrayItem(i));
                break;
            }
            case ::ot_stream: {
                const auto dx = x.getRawStreamData(), dy = y.getRawStreamData();
                if (dx->getSize() != dy->getSize() ||
                    (dx->getSize() > 0 && std::memcmp(dx->getBuffer(), dy->getBuffer(), dx->getSize()) != 0))
                    return false;
                todo.emplace_back(x.getDict(), y.getDict());
                break;
            }
            case ::ot_dictionary: {
                auto kx = x.getKeys(), ky = y.getKeys();
                if (kx != ky) return false;
                for (const auto& key : kx) todo.emplace_back(x.getKey(key), y.getKey(key));
                break;
            }
            case ::ot_string:
                if (x.getStringValue() != y.getStringValue()) return false;
                break;
            default:
                if (x.unparse() != y.unparse()) return false;
            }
        }
        verified_.insert(tentative.begin(), tentative.end());
        return true;
    }

    PdfDocument& a_;
    PdfDocument& b_;
    ObjMap<int> indexa_, indexb_;
    std::unordered_set<uint64_t> verified_;
    bool shared_ = false;
};

// For each page pair, whether it is equal by value; all false when either file cannot be
// read for this (the renderer then decides alone) or when qpdf and Poppler count the
// pages differently.
std::vector<uint8_t> equalpages(const fs::path& a, const fs::path& b, const DiffOptions& options, int pagesa,
                                int pagesb) {
    const size_t n = size_t(std::min(pagesa, pagesb));
    std::vector<uint8_t> equal(n, 0);
    try {
        const auto quiet = [](const std::string&) {};
        PdfDocument da = PdfDocument::open(a.string(), {.password = options.password, .warn = quiet});
        PdfDocument db = PdfDocument::open(b.string(), {.password = options.basepassword, .warn = quiet});
        if (int(da.pages().size()) != pagesa || int(db.pages().size()) != pagesb) return equal;
        PageValues values(da, db);
        for (size_t i = 0; i < n; ++i) equal[i] = values.pageequal(i);
    } catch (const std::exception& e) {
        utils::logger("pdfdiff")->debug("pages not compared by value: {}", e.what());
        std::fill(equal.begin(), equal.end(), 0);
    }
    return equal;
}

std::string bboxtext(const std::optional<BBox>& b) {
    if (!b) return "None";
    return fmt::format("({}, {}, {}, {})", b->left, b->top, b->right, b->bottom);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// pdfimages

struct pdfimages::Impl {
    std::unique_ptr<RenderProcess> proc;
};

pdfimages::pdfimages(const std::string& path, double dpi, const RenderLimits& limits) : impl_(new Impl) {
    const fs::path abs = fs::absolute(path);
    try {
        impl_->proc = startrender(abs, dpi, limits);
        impl_->proc->plan(std::vector<uint8_t>(size_t(impl_->proc->pages()), 1));
    } catch (const RendererUnavailable& e) {
        throw ValueError(fmt::format("{}: {}: {}", abs.string(), _("the page renderer is not available"), e.what()));
    }
}

pdfimages::~pdfimages() = default;

int pdfimages::pages() const { return impl_->proc->pages(); }

std::optional<Image> pdfimages::next() {
    auto f = impl_->proc->next();
    if (!f) return std::nullopt;
    Image img = fromrgba(f->width, f->height, f->data, f->stride, PixelOrder::BGRA);
    // From here on the helper may draw over the slot, so the image has to be built before this
    // call.
    impl_->proc->release(*f);
    return img;
}

// ---------------------------------------------------------------------------------------
// createDiff

DiffResult createDiff(const std::string& infile, const std::string& basefile, const std::string& outfile,
                      const ErrorReporter& doError, const DiffOptions& options) {
    auto log = utils::logger("pdfdiff");
    const Rgb8 color = options.color.value_or(default_diff_color);
    const Rgb8 oldcolor = options.oldcolor.value_or(default_diff_oldcolor);
    const Rgb8 white{255, 255, 255};
    const fs::path newpath = fs::absolute(infile);
    const fs::path basepath = fs::absolute(basefile);
    const fs::path outpath = fs::absolute(outfile);

    std::error_code ec;
    if (!fs::exists(basepath, ec)) return DiffNoBase;

    std::unique_ptr<RenderProcess> newr, baser;
    try {
        newr = startrender(newpath, options.dpi, options.limits, options.password);
        baser = startrender(basepath, options.dpi, options.limits, options.basepassword);
    } catch (const RendererUnavailable& e) {
        log->warn("{}: {}", _("the page renderer is not available"), e.what());
        return DiffNoRenderer;
    }

    // A pair equal by value needs no rendering; with every page shown, the new page is
    // still rendered to be shown washed out. Pages past the shorter file are ignored.
    const int total = std::min(newr->pages(), baser->pages());
    const std::vector<uint8_t> equal = equalpages(newpath, basepath, options, newr->pages(), baser->pages());
    std::vector<uint8_t> wantnew(static_cast<size_t>(total)), wantbase(static_cast<size_t>(total));
    for (size_t i = 0; i < size_t(total); ++i) {
        wantnew[i] = !(equal[i] && options.onlydiffs);
        wantbase[i] = !equal[i];
    }
    newr->plan(wantnew);
    baser->plan(wantbase);

    DiffPdf out(outpath);
    bool differences = false;
    const PageProgress& progress = options.progress;
    for (int i = 0; i < total; ++i) {
        // Leaving by the exception ends both helpers as their owners go.
        if (progress && !progress(i, total)) throw RunCancelled();
        if (!wantnew[size_t(i)]) {
            log->debug("Difference val = 0.0 size(None)");
            continue;
        }
        const auto a = newr->frame(i);
        const auto b = wantbase[size_t(i)] ? baser->frame(i) : std::nullopt;
        if (!a || (wantbase[size_t(i)] && !b)) {  // a page Poppler could not fetch
            if (a) newr->release(*a);
            if (b) baser->release(*b);
            continue;
        }

        if (b && (a->width != b->width || a->height != b->height)) {
            log->debug("page {}: {}x{} against {}x{}", i + 1, a->width, a->height, b->width, b->height);
            ErrorOptions eo;
            eo.title = _("Difference Error");
            doError(_("Page sizes differ between output and base. Cannot create a difference."), eo);
            return DiffPageSizes;
        }

        // Identical pixels give an all-zero mask; comparing the raw buffers settles the
        // common case of an unchanged page without building any image.
        const bool identical = !b || (a->stride == b->stride &&
                                      std::memcmp(a->data, b->data, a->stride * size_t(a->height)) == 0);
        if (identical && options.onlydiffs) {
            log->debug("Difference val = 0.0 size(None)");
            newr->release(*a);
            baser->release(*b);
            continue;
        }

        const Image newimg = fromrgba(a->width, a->height, a->data, a->stride, PixelOrder::BGRA);
        newr->release(*a);
        Image page = enhance_brightness(enhance_contrast(newimg, 0.7), 1.5);
        if (!identical) {
            const Image baseimg = fromrgba(b->width, b->height, b->data, b->stride, PixelOrder::BGRA);
            baser->release(*b);

            Image mask = convert(difference(newimg, baseimg), Mode::L);
            const auto hist = histogram(mask);
            double value = 0.0;
            for (int v = 13; v < 256; ++v) value += double(v) * double(hist[size_t(v)]) / 256.0;
            const auto bbox = getbbox(mask);
            log->debug("Difference val = {} size({})", value, bboxtext(bbox));

            const bool changed = bbox && value >= 2.0;
            if (!changed && options.onlydiffs) continue;
            if (changed) differences = true;

            if (options.maxdiff) mask = point(mask, [](uint8_t v) { return uint8_t(v ? 255 : 0); });
            // Darker in the base gives low levels (color), darker in the new page high ones (oldcolor).
            const Image signedgrey = convert(subtract(baseimg, newimg, 0.5, 127), Mode::L);
            const Image coloured = colorize(signedgrey, color, oldcolor, white);
            paste(page, coloured, mask);
        } else if (b) {
            baser->release(*b);
        }
        out.add(page.width, page.height, encodejpeg(page, {.quality = 90, .subsample = false}));

        if (options.limit > 0 && int(out.pages()) >= options.limit) break;
    }
    // Stop the helpers before writing: they may still be rendering pages nobody will read.
    newr.reset();
    baser.reset();
    if (progress && !progress(total, total)) throw RunCancelled();

    if (differences && out.pages() > 0) {
        out.finish();
        return outfile;
    }
    if (fs::exists(outpath, ec)) {
        if (!fs::remove(outpath, ec) || ec) {
            log->warn(_("No changes were detected between the two PDFs, but the (old) _diff PDF appears to be "
                        "open and so cannot be deleted."));
            return DiffOutputLocked;
        }
    }
    return DiffNone;
}

}  // namespace folvane::pdf
