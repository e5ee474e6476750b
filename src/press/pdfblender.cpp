#include "press/pdfblender.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>
#include <qpdf/QPDF.hh>

#include "errors.h"
#include "press/pdfsig.h"
#include "utils/logging.h"

namespace folvane {

namespace fs = std::filesystem;
using pdf::Obj;

namespace {

auto& log() {
    static auto l = utils::logger("pdfblender");
    return l;
}

std::string strip(const std::string& s, auto&& isstrip) {
    size_t b = 0, e = s.size();
    while (b < e && isstrip(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isstrip(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The trailer of a new document made of the given pages of a file already read. The
// Size entry is there so that the writer writes the file's real object count.
Obj newtrailer(QPDF& q, const std::vector<Obj>& pages) {
    Obj catalog = Obj::newDictionary();
    catalog.replaceKey("/Type", Obj::newName("/Catalog"));
    catalog.replaceKey("/Pages", pdf::buildPagesTree(q, pages));
    Obj trailer = Obj::newDictionary();
    trailer.replaceKey("/Root", q.makeIndirectObject(catalog));
    trailer.replaceKey("/Size", Obj::newInteger(0));
    return trailer;
}

}  // namespace

std::string normalize_path(const std::string& path) {
    std::string p = strip(path, [](unsigned char c) { return std::isspace(c) != 0; });
    p = strip(p, [](unsigned char c) { return c == '"'; });
    p = strip(p, [](unsigned char c) { return c == '\''; });
    std::replace(p.begin(), p.end(), '\\', '/');
    // A run of slashes becomes one, except that a run starting right after a colon keeps
    // its first slash and the rest of it collapses to one more: "x:///y" gives "x://y".
    std::string out;
    out.reserve(p.size());
    for (size_t i = 0; i < p.size();) {
        if (p[i] == '/' && i + 1 < p.size() && p[i + 1] == '/' && (i == 0 || p[i - 1] != ':')) {
            while (i < p.size() && p[i] == '/') ++i;
            out += '/';
        } else {
            out += p[i++];
        }
    }
    return out;
}

std::string build_range_suffix(std::optional<int> start_page, std::optional<int> end_page, int num_pages) {
    if (!start_page) return "";
    if (!end_page) return fmt::format("-{}ff", *start_page);
    return fmt::format("-{}-{}", *start_page, std::min(*end_page, num_pages));
}

Obj make_blank_page_like(Obj page) {
    QPDF* q = page.getOwningQPDF();
    if (!q) throw ValueError("a blank page can only be made like a page of a document");
    Obj blank = Obj::newDictionary();
    blank.replaceKey("/Type", Obj::newName("/Page"));
    // Pages are stacked as a viewer shows them (see PageMerge), so the blank page is the
    // page as viewed: upright, in points, with its corner at the origin.
    const auto size = pdf::viewsize(page, pdf::PageFrame::Trim);
    blank.replaceKey("/MediaBox", pdf::rectobj({0, 0, size[0], size[1]}));
    blank.replaceKey("/Resources", Obj::newDictionary());
    blank.replaceKey("/Contents", Obj::newArray());
    return q->makeIndirectObject(blank);
}

namespace {

// Draws the pages, in order, over the base page; `numbers` are their page numbers in the
// file, for the messages. `done` counts the pages stacked so far over every stack.
Obj stackpages(Obj base, const std::vector<Obj>& pages, const std::vector<int>& numbers, const PageProgress& progress,
               int& done, int total, const std::function<void(const std::string&)>& warn) {
    // One merge takes every page in order, so later pages are drawn over earlier ones.
    pdf::PageMerge merge(base);
    for (size_t i = 0; i < pages.size(); ++i) {
        if (progress && !progress(done, total)) throw RunCancelled();
        const int number = numbers.empty() ? int(i) + 1 : numbers[i];
        try {
            // A single content stream is placed as it is stored: say so when it is damaged,
            // since the stack then shows only what a viewer can make of it.
            if (Obj contents = Obj(pages[i]).getKey("/Contents"); contents.isStream() && warn) {
                const auto decoded = pdf::decodelimited(contents, pdf::PageMerge::maxjoined);
                if (!decoded.ok || decoded.damaged)
                    warn(fmt::format("page {}: its content cannot be decoded ({}); it is stacked as it is stored",
                                     number, !decoded.error.empty() ? decoded.error
                                             : decoded.attempted    ? "the data is damaged or cut short"
                                                                    : "unsupported filter"));
            }
            merge.add(pages[i], false, pdf::PageFrame::Trim);
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("page {}: {}", number, e.what()));
        }
        ++done;
    }
    return merge.render();
}

}  // namespace

Obj overlay_pages_onto_blank(Obj base, const std::vector<Obj>& pages) {
    int done = 0;
    return stackpages(base, pages, {}, {}, done, 0, {});
}

std::string blend_pdf(const std::string& pdf_path_, std::optional<std::string> output_path,
                      std::optional<int> start_page, std::optional<int> end_page, bool mirrored,
                      const BlendOptions& shown) {
    std::string pdf_path = normalize_path(pdf_path_);
    std::error_code ec;
    if (!fs::is_regular_file(pdf_path, ec)) throw FileNotFoundError(fmt::format("PDF not found: {}", pdf_path));
    // Standard output is the caller's (it may be the PDF itself): what the blender has to
    // say goes to the caller's listener when it has one, else to standard error. A caller
    // that listens says itself what it read and wrote.
    const bool listened = bool(shown.warn);
    if (!listened) fmt::print(stderr, "PDF: {}\n", shown.input.value_or(pdf_path));

    const std::string shownin = shown.input.value_or(pdf_path);
    const std::function<void(const std::string&)> warn = [&](const std::string& text) {
        if (listened) shown.warn(text);
        else fmt::print(stderr, "{}: {}\n", shownin, text);
    };
    pdf::PdfDocument doc = pdf::PdfDocument::open(pdf_path, {.password = shown.password, .warn = shown.warn});
    const auto& pages = doc.pages();
    const int num_pages = static_cast<int>(pages.size());
    if (num_pages == 0) throw ValueError("PDF has no pages.");

    int start_idx = 0;
    if (start_page) {
        if (*start_page < 1) throw ValueError("start_page must be >= 1");
        start_idx = *start_page - 1;
    }
    int end_idx_excl = num_pages;
    if (end_page) {
        if (*end_page < 1) throw ValueError("end_page must be >= 1");
        end_idx_excl = std::min(*end_page, num_pages);
    }
    if (start_idx >= end_idx_excl)
        throw ValueError(fmt::format("Invalid page range: start={}, end={} (PDF has {} pages).", start_idx + 1,
                                     end_idx_excl, num_pages));
    std::vector<Obj> selection(pages.begin() + start_idx, pages.begin() + end_idx_excl);
    // A stack of pages has no place for their links and notes, nor for bookmarks.
    for (Obj p : selection)
        if (Obj annots = p.getKey("/Annots"); annots.isArray() && annots.getArrayNItems() > 0) {
            warn("the links and annotations of the blended pages are not kept.");
            break;
        }
    if (Obj outlines = doc.Root().getKey("/Outlines"); outlines.isDictionary() && outlines.hasKey("/First"))
        warn("the outline (bookmarks) of the file is not kept.");

    fs::path src(pdf_path);
    std::string src_dir = normalize_path(src.parent_path().string());
    std::string src_base = src.stem().string();
    std::string range_suffix = build_range_suffix(start_page, end_page, num_pages);
    // A bare file name is blended into the current directory, not the root.
    std::string out = output_path ? *output_path
                      : src_dir.empty()
                          ? fmt::format("{}-blend{}.pdf", src_base, range_suffix)
                          : fmt::format("{}/{}-blend{}.pdf", src_dir, src_base, range_suffix);

    const Obj& first = pages.front();
    const int total = end_idx_excl - start_idx;
    int done = 0;
    std::vector<Obj> blended;
    try {
        // Without mirroring every page goes into the first stack; mirrored, the odd pages
        // into the first and the even ones into the second.
        std::vector<Obj> stacks[2];
        std::vector<int> numbers[2];
        for (int n = start_idx + 1; n <= end_idx_excl; ++n) {
            const int which = mirrored && n % 2 == 0 ? 1 : 0;
            stacks[which].push_back(pages[size_t(n - 1)]);
            numbers[which].push_back(n);
        }
        const char* parity[2] = {"odd", "even"};
        for (int which = 0; which < (mirrored ? 2 : 1); ++which) {
            Obj blank = make_blank_page_like(first);
            if (stacks[which].empty()) {
                const std::string blankpage =
                    fmt::format("No {0} pages in the selected range; {0} page will be blank.", parity[which]);
                if (listened) shown.warn(blankpage);
                else fmt::print(stderr, "{}\n", blankpage);
                blended.push_back(blank);
            } else {
                blended.push_back(stackpages(blank, stacks[which], numbers[which], shown.progress, done, total, warn));
            }
        }
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", pdf_path, e.what()));
    }
    if (shown.progress && !shown.progress(total, total)) throw RunCancelled();
    pdf::PdfWriter writer(out, {.trailer = newtrailer(doc.qpdf(), blended), .compress = true});
    writer.addpages(blended);
    writer.write();
    log()->debug("blended {} pages of {} into {}", selection.size(), pdf_path, out);
    if (!listened) fmt::print(stderr, "Wrote: {}\n", shown.output.value_or(out));
    return out;
}

}  // namespace folvane
