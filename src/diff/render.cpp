// pdfdiff-render's work: rendering a file's pages with Poppler into the memory the
// diff shares with it. Kept apart from the diff so that only this helper program loads
// Poppler and cairo (and what they bring: fonts, TLS, X11), not every program that can
// run a diff.
#include <cairo.h>
#include <poppler.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "diff/pdfdiff.h"
#include "diff/renderproto.h"
#include "utils/i18n.h"

namespace folvane::pdf {

using utils::_;
using namespace renderproto;

namespace {

// User and system time are added because RLIMIT_CPU, which grantcpu sets from this sum, counts
// both.
double cpuseconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Allows `seconds` more of processor time from now; the kernel ends the process with
// SIGXCPU beyond that. The hard limit stays open so that the next page can be granted
// its own allowance.
void grantcpu(int seconds) {
    rlimit rl{};
    // The limit counts from the start of the process, so time already used is added, rounded up to
    // whole seconds: after 7.3 seconds, an allowance of 20 sets the limit to 28.
    rl.rlim_cur = rlim_t(std::ceil(cpuseconds())) + rlim_t(seconds);
    rl.rlim_max = RLIM_INFINITY;
    setrlimit(RLIMIT_CPU, &rl);
}

// Error codes have meaning only within their domain, so the domain is compared before the code.
// Other errors, and a null `err`, end in the general message at the bottom.
std::string openerror(const GError* err) {
    const std::string reason = err ? err->message : "unknown error";
    if (err && err->domain == POPPLER_ERROR) {
        switch (err->code) {
        case POPPLER_ERROR_ENCRYPTED: return _("the file is password-protected");
        case POPPLER_ERROR_OPEN_FILE: return fmt::format("{} ({})", _("the file cannot be opened"), reason);
        default: break;
        }
    }
    return fmt::format("{} ({})", _("not a PDF file, or damaged"), reason);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The rendering helper

int pdfdiff_render_main(int argc, char** argv) {
    // The program name and six arguments: path, scale, pixel limit, memory limit, seconds per page
    // and number of slots.
    if (argc != 7) {
        std::fprintf(stderr, "%s: started by pdfdiff to render pages; not meant to be run by hand\n", helper_name);
        return 2;
    }
    const std::string path = argv[1];
    const double scale = std::strtod(argv[2], nullptr);
    const int64_t maxpixels = std::strtoll(argv[3], nullptr, 10);
    const int64_t memory = std::strtoll(argv[4], nullptr, 10);
    const int seconds = std::max(1, std::atoi(argv[5]));
    const int nslots = std::atoi(argv[6]);
    // Written as a negated comparison so that a NaN scale is refused too.
    if (!(scale > 0) || nslots < 1 || nslots > 16) return 2;

    rlimit rl{};
    rl.rlim_cur = rl.rlim_max = 0;
    setrlimit(RLIMIT_CORE, &rl);  // a page that breaks its limits is not worth a core file
    // Set before the document is opened, so that parsing it falls under the limit as well. A
    // `memory` of zero or less sets no limit.
    if (memory > 0 && address_limit_applies) {
        rl.rlim_cur = rl.rlim_max = rlim_t(memory);
        setrlimit(RLIMIT_AS, &rl);
    }

    const int sock = helper_socket_fd;
    // Sends the fixed-size header, then `textlen` bytes of text. A failed write means nobody is
    // left to report to, so the process ends at once, with status 0.
    auto send = [&](Msg m, const std::string& text = {}) {
        m.textlen = int32_t(text.size());
        if (!writeall(sock, &m, sizeof m) || !writeall(sock, text.data(), text.size())) std::_Exit(0);
    };
    // The failure travels in the message, not in the exit status, so callers return this 0 from
    // the main function.
    auto failed = [&](const std::string& text) {
        send(Msg{MsgKind::Failed}, text);
        return 0;
    };

    // A stream socket may deliver fewer bytes than asked for, so this reads on until `len` is
    // reached. A length of 0 succeeds without reading, as with an empty password.
    auto readexactly = [&](void* buf, size_t len) {
        char* p = static_cast<char*>(buf);
        while (len > 0) {
            const ssize_t k = ::read(sock, p, len);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return false;  // the caller has gone
            p += k;
            len -= size_t(k);
        }
        return true;
    };
    uint32_t passlen = 0;
    if (!readexactly(&passlen, sizeof passlen) || passlen > 4096) return 0;
    std::string password(passlen, '\0');
    if (!readexactly(password.data(), passlen)) return 0;

    grantcpu(seconds);
    GError* err = nullptr;
    // GLib accepts only an absolute path here.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (!uri) return failed(openerror(err));
    PopplerDocument* doc = poppler_document_new_from_file(uri, password.empty() ? nullptr : password.c_str(), &err);
    g_free(uri);
    if (!doc) return failed(openerror(err));
    const int n = poppler_document_get_n_pages(doc);
    send(Msg{MsgKind::Opened, n});
    // The caller answers with the pages it wants, one byte each.
    std::vector<uint8_t> wanted(size_t(std::max(n, 0)));
    if (!readexactly(wanted.data(), wanted.size())) return 0;

    // One shared memory file as mapped here. `size` is the mapped length, and `free` is false from
    // announcing a page until the caller returns the slot.
    struct Slot {
        uint8_t* map = nullptr;
        size_t size = 0;
        bool free = true;
    };
    std::vector<Slot> slots(static_cast<size_t>(nslots));
    int rendered = 0;
    for (int i = 0; i < n; ++i) {
        if (!wanted[size_t(i)]) continue;
        // Turns are counted over wanted pages, not page numbers: with two slots, wanted pages 0, 3
        // and 5 go to slots 0, 1 and 0. A skipped page uses up its turn, but its slot stays free.
        const int slot = rendered++ % nslots;
        // Bytes that return other slots are recorded as well, so the caller may hand slots back in
        // any order.
        while (!slots[size_t(slot)].free) {
            uint8_t b = 0;
            const ssize_t k = ::read(sock, &b, 1);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) return 0;  // the caller has stopped reading
            if (b < slots.size()) slots[b].free = true;
        }
        PopplerPage* page = poppler_document_get_page(doc, i);
        if (!page) {
            send(Msg{MsgKind::Skipped, i});
            continue;
        }
        double w = 0, h = 0;
        poppler_page_get_size(page, &w, &h);
        // Part pixels are dropped: a 595.28 × 841.89 point page at scale 3 becomes 1785 × 2525
        // pixels.
        const double pw = std::floor(w * scale), ph = std::floor(h * scale);
        if (!(pw >= 1 && ph >= 1)) {
            g_object_unref(page);
            return failed(fmt::format("{} {} {}", _("page"), i + 1, _("has no area to render")));
        }
        // Compared as doubles before the conversion to int, so a huge page cannot overflow the
        // product. Both sides are at least 1 by now, so neither alone exceeds `maxpixels` either.
        if (!(pw * ph <= double(maxpixels))) {
            g_object_unref(page);
            return failed(fmt::format("{} {} {} ({:.0f} × {:.0f} {}; {} {})", _("page"), i + 1,
                                      _("is too large to render"), pw, ph, _("pixels"), _("the limit is"),
                                      maxpixels));
        }
        const int width = int(pw), height = int(ph);
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
        const size_t need = size_t(stride) * size_t(height);
        Slot& s = slots[size_t(slot)];
        // A slot that is large enough keeps its mapping; the file only grows.
        if (s.size < need) {
            if (s.map) munmap(s.map, s.size);
            s.map = nullptr;
            s.size = 0;
            const int fd = helper_first_slot_fd + slot;
            void* p = MAP_FAILED;
            // The file is extended before it is mapped, since touching mapped memory beyond the
            // end of a file raises SIGBUS.
            if (ftruncate(fd, off_t(need)) == 0)
                p = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                g_object_unref(page);
                return failed(fmt::format("{} {}: {}", _("page"), i + 1, _("not enough memory to render it")));
            }
            s.map = static_cast<uint8_t*>(p);
            s.size = need;
        }
        // Replaces the allowance given for opening or for the previous page, so unused time does
        // not add up.
        grantcpu(seconds);
        // Cairo draws straight into the shared mapping, so the pixels need no copying afterwards.
        cairo_surface_t* surface =
            cairo_image_surface_create_for_data(s.map, CAIRO_FORMAT_ARGB32, width, height, stride);
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, scale, scale);
        // The white ground also covers what an earlier page left in a reused slot.
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        poppler_page_render(page, cr);
        // A cairo context keeps its first error, so one check after rendering covers the drawing
        // calls above; it must be read before the context is destroyed.
        const cairo_status_t status = cairo_status(cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        cairo_surface_destroy(surface);
        g_object_unref(page);
        if (status != CAIRO_STATUS_SUCCESS)
            return failed(fmt::format("{} {}: {}", _("page"), i + 1, cairo_status_to_string(status)));
        // The page is announced only after the surface is flushed and finished. From here the
        // caller may read the slot, and it must not be drawn into until its number comes back.
        s.free = false;
        send(Msg{MsgKind::Page, i, slot, width, height, stride});
    }
    send(Msg{MsgKind::Done});
    g_object_unref(doc);
    return 0;
}

}  // namespace folvane::pdf
