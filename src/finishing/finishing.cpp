#include "finishing/finishing.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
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

fs::path maketmpdir() {
    std::string pattern = (fs::temp_directory_path() / "plisset-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "creating a temporary directory");
    return pattern;
}

// The private directory to remove when the program is stopped by a signal. The handler may
// only make system calls, so the path waits in a fixed buffer and the directory is emptied
// with getdents64/unlinkat (it holds plain files only).
char signaldir[PATH_MAX];
struct sigaction oldint, oldterm;
bool handling = false;

struct dirent64raw {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[];
};

extern "C" void removeonsignal(int sig) {
    const int dfd = ::open(signaldir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

// Removes the directory on SIGINT and SIGTERM, unless the program handles them itself.
void watchsignals(const fs::path& dir) {
    const std::string d = dir.string();
    if (d.size() >= sizeof signaldir) return;
    std::memcpy(signaldir, d.c_str(), d.size() + 1);
    if (handling) return;
    struct sigaction sa {};
    sa.sa_handler = removeonsignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, nullptr, &oldint);
    sigaction(SIGTERM, nullptr, &oldterm);
    if (oldint.sa_handler == SIG_DFL) sigaction(SIGINT, &sa, nullptr);
    if (oldterm.sa_handler == SIG_DFL) sigaction(SIGTERM, &sa, nullptr);
    handling = true;
}

void unwatchsignals(const fs::path& dir) {
    if (!handling || dir.string() != signaldir) return;
    sigaction(SIGINT, &oldint, nullptr);
    sigaction(SIGTERM, &oldterm, nullptr);
    signaldir[0] = '\0';
    handling = false;
}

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
}

FinishingChain::~FinishingChain() {
    unwatchsignals(tmpdir_);
    std::error_code ec;
    fs::remove_all(tmpdir_, ec);
}

void FinishingChain::nothingwritten(const std::string& message) { nothing_ = message; }

std::string FinishingChain::explain(const std::string& message, const fs::path& in, const fs::path& out) const {
    std::string text = message;
    if (in != input_) replaceall(text, in.string(), input_.string());
    replaceall(text, out.string(), output_.string());
    // Some steps name files by their absolute path.
    if (input_.is_relative()) replaceall(text, fs::absolute(input_).string(), input_.string());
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

void FinishingChain::show_error(const std::string& message) {
    errored_ = true;
    reporter_(message);
}

void FinishingChain::run_action(const Action& action, const fs::path& input) {
    tmp_file_2 = tmpdir_ / (uuid4() + ".pdf");
    const fs::path& in = tmp_file_1.empty() ? input : tmp_file_1;
    action(*this, in, tmp_file_2);
    tmp_file_1 = tmp_file_2;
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
    try {
        // A file without pages would go through some actions as an empty document.
        if (PdfDocument::open(input_.string()).pages().empty()) {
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
            const std::string text = explain(e.what(), in, tmp_file_2);
            discard();
            throw ValueError(text);
        }
        if (errored_) return std::nullopt;
        if (nothing_) {
            notifier_(*nothing_);
            return std::nullopt;
        }
    }
    std::error_code ec;
    if (!tmp_file_1.empty() && fs::exists(tmp_file_1, ec)) {
        movefile(tmp_file_1, output);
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
    try {
        fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
        fs::rename(tmp, to);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    fs::remove(from, ec);
}

bool haspdfext(const fs::path& p) {
    const std::string s = p.string();
    return s.size() >= 4 && s.compare(s.size() - 4, 4, ".pdf") == 0;
}

void watermarkpdf(const fs::path& in, const fs::path& watermark, const fs::path& out,
                  const PageProgress& progress) {
    PdfDocument doc = PdfDocument::open(in.string());
    PdfDocument mark = PdfDocument::open(watermark.string());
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
    watermarkpdf(in, *watermark, out, chain.pageprogress(_("Watermark")));
}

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
        auto number = utils::parsefloat(half.substr(0, unit));
        if (!number)
            throw ValueError(fmt::format("could not convert the sheet dimension '{}' to a number", half));
        millimetres[i] = utils::pyfloat(*number * factor);
    }
    return millimetres[0] + "x" + millimetres[1];
}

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
               .warn = [&chain](const std::string& w) { chain.warn(w); }});
}

std::optional<std::string> sheetpoints(FinishingChain& chain, const std::string& text) {
    auto name = _get_sheet_size(chain, text);
    if (!name) return std::nullopt;
    const auto [width, height] = get_page_size(*name);
    return fmt::format("{} pt, {} pt", width, height);
}

std::optional<std::string> smallestfittingsheet(const fs::path& pdf, int pagesperside, int sigsheets,
                                                double foldmargin) {
    PdfDocument doc = PdfDocument::open(pdf.string());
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
    const double foldmargin = std::trunc(settings.foldcutmargin) * 2.845275591;
    // The layout that does not fit is shown once, naming the file, with the sheet that would do.
    ErrorReporter papersize = [&](const std::string& text, const ErrorOptions& options) {
        chain.fail();
        ErrorOptions shown = options;
        if (auto fits = smallestfittingsheet(in, pages, settings.sheetspersignature, foldmargin))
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
    ErrorReporter reported = [&](const std::string& text, const ErrorOptions& options) {
        chain.fail();
        if (doError) doError(chain.input().string() + ": " + text, options);
    };
    const DiffResult result = createDiff(
        in.string(), settings.base->string(), out.string(), reported,
        {.color = rgb8(settings.color), .onlydiffs = settings.onlydiffs, .oldcolor = rgb8(settings.oldcolor),
         .limit = settings.limit, .progress = chain.pageprogress(_("Diff"))});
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

}  // namespace folvane::pdf
