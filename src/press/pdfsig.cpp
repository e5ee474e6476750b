#include "press/pdfsig.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <qpdf/QPDF.hh>

#include "errors.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {

auto& log() {
    static auto l = utils::logger("pdfsig");
    return l;
}

// Points per millimetre for paper sizes given as numbers.
constexpr double mmpts = 2.834467;

struct PaperSize {
    const char* name;
    double w;
    double h;
};

constexpr PaperSize paper_sizes[] = {
    {"a4", 595, 842},   {"a4b", 635, 882},   {"ltr", 612, 792},   {"lgl", 612, 1008},
    {"a3", 842, 1191},  {"a3b", 862, 1211},  {"a2", 1191, 1684}, {"a2b", 1211, 1704},
};

// Matches exactly against lower-case names, so the caller lowers the text first. The pointer leads
// into the static table and stays valid; null means no such name.
const PaperSize* findpaper(const std::string& name) {
    for (const auto& p : paper_sizes)
        if (name == p.name) return &p;
    return nullptr;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A whole-text decimal number, or nothing.
std::optional<double> parsenumber(const std::string& text) {
    std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so comparing the end pointer refuses
    // "12mm". The finite test refuses "inf" and "nan", which strtod accepts without setting errno.
    if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Fixed notation matters here: content streams do not allow exponents, which a general float
// format could produce for very small or large values.
std::string f2(double v) { return fmt::format("{:.2f}", v); }

// Whole division rounding up, for non-negative numbers.
int roundup(int n, int m) { return (n + m - 1) / m * m; }

}  // namespace

// Indices 2j and 2j+1 are the two faces of one leaf: they lie on opposite sides of the sheet in
// mirrored cells. The mirror runs along y for 4 and 16 pages, whose sheets are turned, and along x
// for 8. For example, with 8 pages index 0 is column 1 on the front and index 1 is column 0 on the
// back. pagenum relies on this pairing, so entries cannot be reordered freely.
const std::map<int, std::vector<PL>> layouts = {
    {4, {{0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0}, {0, 0, 0, 0}}},
    {8,
     {{1, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 1}, {1, 1, 0, 1},
      {0, 1, 0, 1}, {1, 1, 1, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}}},
    {16,
     {{1, 3, 0, 0}, {1, 0, 1, 0}, {1, 3, 1, 0}, {1, 0, 0, 0},
      {0, 0, 0, 1}, {0, 3, 1, 1}, {0, 0, 1, 1}, {0, 3, 0, 1},
      {0, 2, 0, 1}, {0, 1, 1, 1}, {0, 2, 1, 1}, {0, 1, 0, 1},
      {1, 1, 0, 0}, {1, 2, 1, 0}, {1, 1, 1, 0}, {1, 2, 0, 0}}},
};

Point applycm(const Matrix& m, Point p) {
    return {m[0] * p.x + m[2] * p.y + m[4], m[1] * p.x + m[3] * p.y + m[5]};
}

// Both control points lie the fraction k of the way from an end of the arc to the corner. With
// move false no "m" is written, so the arc continues the current path and start must equal the
// point where that path ended.
std::string pdfqarc(Point start, Point end, Point corner, bool move) {
    Point p1{start.x + (corner.x - start.x) * k, start.y + (corner.y - start.y) * k};
    Point p2{end.x - (end.x - corner.x) * k, end.y - (end.y - corner.y) * k};
    std::string out;
    if (move) out = f2(start.x) + " " + f2(start.y) + " m ";
    out += f2(p1.x) + " " + f2(p1.y) + " " + f2(p2.x) + " " + f2(p2.y) + " " + f2(end.x) + " " +
           f2(end.y) + " c";
    return out;
}

// Three arcs of radius 0.7 run through the upper left, upper right and lower right quarters, then
// two lines cross at the origin. The lower left quarter has no arc; docropmark turns the mark so
// that this gap faces the page.
const std::string& cropstr() {
    static const std::string s = [] {
        std::vector<std::string> parts = {
            pdfqarc({-0.7, 0}, {0, 0.7}, {-0.7, 0.7}),
            pdfqarc({0, 0.7}, {0.7, 0}, {0.7, 0.7}, false),
            pdfqarc({0.7, 0}, {0, -0.7}, {0.7, -0.7}, false),
            "S", "-1 0 m", "1 0 l", "S", "0 1 m", "0 -1 l", "S"};
        std::string out;
        for (const auto& p : parts) {
            if (!out.empty()) out += ' ';
            out += p;
        }
        return out;
    }();
    return s;
}

Signature::Signature(Size src_, Size tgt_, int pagesperside, int sigsheets_, double fold_,
                     bool hascrops_)
    : hascrops(hascrops_), src(src_), tgt(tgt_), mbox{0, 0, tgt_.w, tgt_.h},
      pages(2 * pagesperside), sigsheets(sigsheets_) {
    if (!layouts.contains(pages))
        throw ValueError(fmt::format("No imposition layout for {} pages per side (use 2, 4 or 8)",
                                     pagesperside));
    if (sigsheets < 0)
        throw ValueError(fmt::format("Sheets per signature must not be negative (got {})", sigsheets));
    // A quarter turn when the whole part of log2(pages) is even: 4 and 16 pages.
    rotate = (std::bit_width(static_cast<unsigned>(pages)) - 1) % 2 == 0;
    fold = pages == 4 ? 0.0 : fold_;
    if (rotate) {
        numy = static_cast<int>(std::sqrt(static_cast<double>(pages)));
        numx = numy / 2;
        cell = {tgt.h / numy, tgt.w / numx};
    } else {
        numx = numy = static_cast<int>(std::sqrt(pages / 2.0));
        cell = {tgt.w / numx, tgt.h / numx};
    }
    margin = {cell.w - src.w, 0.5 * (cell.h - src.h)};
    checkfit(src);
    log()->debug("signature: {} pages a sheet, cell {}x{}, margin {}x{}, rotate {}", pages, cell.w,
                 cell.h, margin.w, margin.h, rotate);
}

void Signature::checkfit(Size page, int number) const {
    const Size slack{cell.w - page.w, 0.5 * (cell.h - page.h)};
    if (slack.w < -overhang || 2 * slack.h < -overhang)
        throw OverflowError(fmt::format("{} ({:.2f} pt x {:.2f} pt) larger than its cell on the sheet ({:.2f} pt x "
                                        "{:.2f} pt)",
                                        number > 0 ? fmt::format("Page {}", number) : std::string("Page"), page.w,
                                        page.h, cell.w, cell.h));
    // Without a fold margin the fit above is all; with one, the slack must hold it.
    if (fold > 0 && ((pages > 8 && slack.w < fold - tolerance) || (pages > 4 && slack.h < fold - tolerance)))
        throw OverflowError(fmt::format("{}Margin ({:.2f} pt x {:.2f} pt) less than folding margin {:.2f} pt",
                                        number > 0 ? fmt::format("Page {}: ", number) : std::string(), slack.w,
                                        slack.h, fold));
}

Matrix Signature::cm(int i, Size page) {
    // The geometry is that of a page of this size; the job's own is kept.
    const Size keepsrc = src, keepmargin = margin;
    src = page;
    margin = {cell.w - page.w, 0.5 * (cell.h - page.h)};
    // Crop marks keep the job's size, so that every mark on a sheet is alike.
    const double scale = std::min(std::min(keepmargin.w, keepmargin.h), cropmarkcap);
    Matrix m = cm(i, scale);
    src = keepsrc;
    margin = keepmargin;
    return m;
}

Matrix Signature::cm(int i) { return cm(i, std::min(std::min(margin.w, margin.h), cropmarkcap)); }

Matrix Signature::cm(int i, double markscale) {
    crops.clear();
    const PL& pos = position(i);
    double a = 1, b = 0, c = 0, d = 1;
    if (rotate) a = 0, b = 1, c = -1, d = 0;
    double cx, cy;
    if (pos.invert) {
        a = -a, b = -b, c = -c, d = -d;
        cx = rotate ? pos.x : pos.x + 1;
        cy = pos.y + 1;
    } else {
        cx = rotate ? pos.x + 1 : pos.x;
        cy = pos.y;
    }
    double e, f;
    if (rotate) {
        e = cx * cell.h;
        f = cy * cell.w;
    } else {
        e = cx * cell.w;
        f = cy * cell.h;
    }
    // Even positions lie against the binding side of their cell.
    double sx = i % 2 == 0 ? 0.0 : margin.w, sy = margin.h;
    e = a * sx + c * sy + e;
    f = b * sx + d * sy + f;
    Matrix m{a, b, c, d, e, f};
    // Marks go on the page's outer corners, away from the binding side.
    if (i % 2 == 0) {
        cropmark({src.w, 0}, 4, markscale);
        cropmark({src.w, src.h}, 3, markscale);
    } else {
        cropmark({0, 0}, 1, markscale);
        cropmark({0, src.h}, 2, markscale);
    }
    return m;
}

// Splits the page number into a signature g and a place n within it, then finds the sheet and
// layout index for n. Blank places count too: 10 pages at 4 a sheet fill 12 places, so with rtl
// page 0 takes place 11 and the blanks come first.
std::tuple<int, int, int> Signature::pagenum(int i, int npages, bool rtl, bool cutfirst) const {
    if (rtl) i = roundup(npages, pages) - 1 - i;
    // With sigsheets 0 the single signature covers the whole document, so g is 0 and the g *
    // sigsheets term in the side number drops out.
    int P = sigsheets == 0 ? roundup(npages, pages) : pages * sigsheets;
    int g = i / P;
    int n = i - g * P;
    int sheet, lidx;
    if (cutfirst && pages > 4) {
        int a = P / pages;
        // Sheets are cut before they are nested, so leaves run inwards through the stack and back
        // out again. With 8 pages a sheet, 2 sheets and n = 5: a is 2, r is 2, sheet is 4 - 1 - 2
        // = 1 and lidx is 2 * 1 + 1 = 3, a front position, which gives side 2.
        int r = (n / 2) % (2 * a);
        sheet = r >= a ? 2 * a - 1 - r : r;
        lidx = 2 * (n / (2 * a)) + n % 2;
    } else {
        int half = pages / 2;
        // Whole sheets are nested and folded together, so each sheet takes half its pages from the
        // front of the signature and half from the back. With 8 pages a sheet, 2 sheets and n =
        // 10: r is 5, sheet is 1 and lidx is 8 - (16 - 10 - 4) = 6, on the back, which gives side
        // 3.
        int r = n < P / 2 ? n : P - n - 1;
        sheet = r / half;
        lidx = n < P / 2 ? n - sheet * half : pages - (P - n - sheet * half);
    }
    int side = g * sigsheets * 2 + sheet * 2 + position(lidx).page;
    return {g, side, lidx};
}

double Signature::cropscale() const { return std::min(std::min(margin.w, margin.h), cropmarkcap); }

void Signature::docropmark(const Matrix&, Point p, int n) {
    cropmark(p, n, std::min(std::min(margin.w, margin.h), cropmarkcap));
}

void Signature::cropmark(Point p, int n, double scale) {
    if (!(scale > 0)) return;
    double lw = cropmarkwidth / scale;
    double s = (n & 2) ? scale : -scale;
    double xs = 0, ys = 0;
    if (n % 2 == 1)
        xs = s;
    else
        ys = s;
    std::string out = " q " + f2(lw) + " w ";
    for (double v : {xs, ys, -ys, xs, p.x, p.y}) out += f2(v) + " ";
    out += " cm " + cropstr() + " Q";
    crops.push_back(std::move(out));
}

void Signature::appendpage(int i, Obj page, PageMerge& front, PageMerge& back, int npages, bool rtl,
                           bool cutfirst) {
    appendpage(i, page, pageview(page, PageFrame::Trim), front, back, npages, rtl, cutfirst);
}

void Signature::appendpage(int i, Obj page, const PageView& view, PageMerge& front, PageMerge& back, int npages,
                           bool rtl, bool cutfirst) {
    auto [sig, side, lidx] = pagenum(i, npages, rtl, cutfirst);
    Matrix m = cm(lidx, {view.size[0], view.size[1]});
    PageMerge& target = position(lidx).page ? back : front;
    auto& placement = target.add(page, false, PageFrame::Trim, view);
    // The marks are drawn on the sheet right after the page, in the page's placed space but
    // outside its form: the page itself is left untouched, and whatever its content leaves
    // open cannot swallow them.
    if (hascrops) {
        for (const auto& c : crops) {
            if (!placement.after.empty()) placement.after += '\n';
            placement.after += c;
        }
    }
    target.indices.push_back(i);
    placement.Matrix = m;
    log()->debug("page {} -> signature {}, side {}, layout {}", i, sig, side, lidx);
}

std::pair<double, double> get_page_size(const std::string& page_size) {
    auto unknown = [&] { return ValueError(fmt::format("Unknown paper size: {}.", page_size)); };
    if (page_size.find('x') != std::string::npos) {
        size_t at = page_size.find('x');
        if (page_size.find('x', at + 1) != std::string::npos) throw unknown();
        auto w = parsenumber(page_size.substr(0, at));
        auto h = parsenumber(page_size.substr(at + 1));
        if (!w || !h || *w <= 0 || *h <= 0) throw unknown();
        return {*w * mmpts, *h * mmpts};
    }
    std::string lower = page_size;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The whole name is tried before a final "l" is read as landscape, so "lgl" is found as
    // itself, while "a4l" falls through to a4 with its sides swapped, 842 x 595.
    if (auto p = findpaper(lower)) return {p->w, p->h};
    if (!lower.empty() && lower.back() == 'l')
        if (auto p = findpaper(lower.substr(0, lower.size() - 1))) return {p->h, p->w};
    throw unknown();
}

Obj buildPagesTree(QPDF& pdf, const std::vector<Obj>& pages, int n) {
    // With n = 1 the single kid would receive the full list again and the recursion would not end.
    if (n < 2) throw ValueError(fmt::format("A page tree needs at least 2 kids a node (got {})", n));
    Obj node = pdf.makeIndirectObject(Obj::newDictionary());
    node.replaceKey("/Type", Obj::newName("/Pages"));
    node.replaceKey("/Count", Obj::newInteger(static_cast<long long>(pages.size())));
    Obj kids = Obj::newArray();
    if (pages.size() < static_cast<size_t>(n)) {
        for (const auto& p : pages) {
            Obj page = p;
            page.replaceKey("/Parent", node);
            kids.appendItem(page);
        }
    } else {
        // The share is rounded up and the bounds are clamped to the list: 20 pages with n = 8 give
        // x = 3, so six kids hold 3 pages, one holds 2 and the last is an empty node. Exactly n
        // pages also go this way, one to each kid.
        size_t x = (pages.size() + n - 1) / n;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            size_t b = std::min(i * x, pages.size()), e = std::min((i + 1) * x, pages.size());
            Obj kid = buildPagesTree(pdf, std::vector<Obj>(pages.begin() + b, pages.begin() + e), n);
            kid.replaceKey("/Parent", node);
            kids.appendItem(kid);
        }
    }
    node.replaceKey("/Kids", kids);
    return node;
}

void rebuildpagetree(PdfDocument& doc) {
    // The inherited values are found through the old Parent chain, which buildPagesTree
    // overwrites, so this loop must finish first.
    for (Obj& page : doc.pages())
        for (const char* key : {"/MediaBox", "/CropBox", "/Resources", "/Rotate"})
            if (!page.hasKey(key))
                if (Obj v = inherited(page, key); !v.isNull()) page.replaceKey(key, v);
    doc.Root().replaceKey("/Pages", buildPagesTree(doc.qpdf(), doc.pages()));
    // QPDF keeps its own list of the pages and does not notice an edit made directly to the tree,
    // so it has to be told.
    doc.qpdf().updateAllPagesCache();
}

namespace {

// Points one destination (an array, or a dictionary holding it under D) at the sheet
// that holds its page. A destination already pointing at a sheet is left alone, so an
// array reached twice is moved once.
void mapdest(Obj dest, const PageMap& pagemap) {
    if (dest.isDictionary()) dest = dest.getKey("/D");
    if (!dest.isArray() || dest.getArrayNItems() < 1) return;
    Obj page = dest.getArrayItem(0);
    if (!page.isIndirect()) return;
    auto ri = pagemap.runindex.find(page.getObjGen());
    if (ri == pagemap.runindex.end()) return;
    auto sh = pagemap.sheets.find(ri->second);
    if (sh == pagemap.sheets.end()) return;
    const auto& [sheet, m] = sh->second;
    dest.setArrayItem(0, sheet);
    if (dest.getArrayNItems() >= 4 && dest.getArrayItem(1).isNameAndEquals("/XYZ")) {
        Obj l = dest.getArrayItem(2), t = dest.getArrayItem(3);
        if (l.isNumber() && t.isNumber()) {
            Point p = applycm(m, {l.getNumericValue(), t.getNumericValue()});
            // Two decimals as qpdf's own newReal(v, 2) writes them, without its stream.
            dest.setArrayItem(2, Obj::newReal(f2(p.x)));
            dest.setArrayItem(3, Obj::newReal(f2(p.y)));
        }
    }
}

// Outline items point at pages directly (Dest, or a GoTo action's D) as well as by name.
void mapoutlines(Obj item, const PageMap& pagemap, std::set<QPDFObjGen>& seen) {
    while (item.isDictionary()) {
        // The shared set ends loops in damaged outlines. Siblings are followed by the loop and
        // only children by recursion, so a long flat outline does not deepen the stack.
        if (item.isIndirect() && !seen.insert(item.getObjGen()).second) return;
        mapdest(item.getKey("/Dest"), pagemap);
        Obj action = item.getKey("/A");
        if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo"))
            mapdest(action.getKey("/D"), pagemap);
        mapoutlines(item.getKey("/First"), pagemap, seen);
        item = item.getKey("/Next");
    }
}

void mapnames(Obj node, const PageMap& pagemap, std::set<QPDFObjGen>& seen) {
    if (!node.isDictionary()) return;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return;
    Obj kids = node.getKey("/Kids");
    if (kids.isArray())
        for (auto& kid : kids.aitems()) mapnames(kid, pagemap, seen);
    Obj names = node.getKey("/Names");
    if (names.isArray()) {
        int n = names.getArrayNItems();
        // A name-tree leaf alternates key and value, so the destinations sit at the odd places.
        for (int j = 1; j < n; j += 2) mapdest(names.getArrayItem(j), pagemap);
    }
}

// Two references are equal when they name the same object. Otherwise the texts are compared, and a
// reference prints as its number, so a direct value does not equal a reference to the same
// content.
bool samevalue(Obj a, Obj b) {
    if (a.isIndirect() && b.isIndirect()) return a.getObjGen() == b.getObjGen();
    return a.unparse() == b.unparse();
}

}  // namespace

void mapnamepages(Obj node, const PageMap& pagemap) {
    std::set<QPDFObjGen> seen;
    mapnames(node, pagemap, seen);
}

// Works in place: nested dictionaries and arrays reached through base are changed themselves,
// including shared ones. A collision found midway leaves the keys merged so far in base.
Obj mergedict(Obj base, Obj newdict) {
    if (newdict.isNull() || samevalue(base, newdict)) return base;
    // Handles resolve indirect references on use, so both sides are the objects themselves.
    if (!base.isDictionary() || !newdict.isDictionary())
        throw ValueError(fmt::format("Cannot merge {} into {}", objtext(newdict), objtext(base)));
    for (auto [key, v] : newdict.ditems()) {
        if (!base.hasKey(key)) {
            base.replaceKey(key, v);
            continue;
        }
        Obj bv = base.getKey(key);
        if (samevalue(bv, v)) continue;
        if (v.isDictionary() && bv.isDictionary()) {
            mergedict(bv, v);
        } else if (v.isArray() && bv.isArray()) {
            // Arrays become a union in base's order: [/PDF /Text] merged with [/Text /ImageC]
            // gives [/PDF /Text /ImageC].
            for (auto& item : v.aitems()) {
                bool found = false;
                for (auto& have : bv.aitems())
                    if (samevalue(have, item)) {
                        found = true;
                        break;
                    }
                if (!found) bv.appendItem(item);
            }
        } else {
            throw ValueError(fmt::format("Dictionary collision at {} of {} and {}", key, objtext(bv),
                                         objtext(v)));
        }
    }
    return base;
}

std::array<double, 2> sourcesize(PdfDocument& doc) {
    if (doc.pages().empty()) throw ValueError("PDF has no pages.");
    try {
        return viewsize(doc.pages().front(), PageFrame::Trim);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("page 1: {}", e.what()));
    }
}

namespace {

// A form's /Matrix, the identity when it has none or a malformed one.
Matrix formmatrix(Obj dict) {
    Matrix m{1, 0, 0, 1, 0, 0};
    Obj a = dict.getKey("/Matrix");
    if (!a.isArray() || a.getArrayNItems() != 6) return m;
    for (int i = 0; i < 6; ++i) {
        Obj v = a.getArrayItem(i);
        if (!v.isNumber()) return {1, 0, 0, 1, 0, 0};
        m[size_t(i)] = v.getNumericValue();
    }
    return m;
}

// A viewer draws an appearance by scaling and shifting its box onto the annotation's
// rectangle, never turning it. On a page that is turned or mirrored as it is placed, the
// appearance is wrapped in a form whose /Matrix does what the viewer drew it with on the
// old page and then the placement, and whose box, so moved, is the new rectangle exactly.
Obj turnedappearance(Obj appearance, const std::array<double, 4>& oldrect, const Matrix& m) {
    QPDF* q = appearance.getOwningQPDF();
    if (!q) return appearance;
    Obj dict = appearance.getDict();
    std::array<double, 4> shown;
    try {
        shown = transformrect(formmatrix(dict), rect(dict.getKey("/BBox")));
    } catch (const ValueError&) {
        return appearance;  // a viewer cannot draw it either
    }
    const double w = shown[2] - shown[0], h = shown[3] - shown[1];
    if (!(w > 0) || !(h > 0)) return appearance;
    const double sx = (oldrect[2] - oldrect[0]) / w, sy = (oldrect[3] - oldrect[1]) / h;
    const Matrix onrect{sx, 0, 0, sy, oldrect[0] - shown[0] * sx, oldrect[1] - shown[1] * sy};
    Obj wrap = q->newStream("/Ap Do\n");
    Obj wd = wrap.getDict();
    wd.replaceKey("/Type", Obj::newName("/XObject"));
    wd.replaceKey("/Subtype", Obj::newName("/Form"));
    wd.replaceKey("/BBox", rectobj(shown));
    Obj matrix = Obj::newArray();
    for (double v : compose(onrect, m)) matrix.appendItem(number(v));
    wd.replaceKey("/Matrix", matrix);
    Obj xobjects = Obj::newDictionary();
    xobjects.replaceKey("/Ap", appearance);
    Obj resources = Obj::newDictionary();
    resources.replaceKey("/XObject", xobjects);
    wd.replaceKey("/Resources", resources);
    return wrap;
}

bool turns(const Matrix& m) {
    constexpr double eps = 1e-9;
    return std::fabs(m[1]) > eps || std::fabs(m[2]) > eps || m[0] < 0 || m[3] < 0;
}

void turnappearances(Obj annot, const std::array<double, 4>& oldrect, const Matrix& m) {
    Obj ap = annot.getKey("/AP");
    if (!ap.isDictionary()) return;
    // The dictionaries may be shared with other annotations: the turned ones are new.
    Obj turned = Obj::newDictionary();
    for (auto [key, v] : ap.ditems()) {
        if (v.isStream()) {
            turned.replaceKey(key, turnedappearance(v, oldrect, m));
        } else if (v.isDictionary()) {
            Obj states = Obj::newDictionary();
            for (auto [state, stream] : v.ditems())
                states.replaceKey(state, stream.isStream() ? turnedappearance(stream, oldrect, m) : stream);
            turned.replaceKey(key, states);
        } else {
            turned.replaceKey(key, v);
        }
    }
    annot.replaceKey("/AP", turned);
}

}  // namespace

bool moveannotation(Obj annot, const Matrix& m) {
    Obj r = annot.getKey("/Rect");
    std::array<double, 4> oldrect;
    try {
        oldrect = rect(r);
        annot.replaceKey("/Rect", rectobj(transformrect(m, oldrect)));
    } catch (const ValueError&) {
        return false;
    }
    if (turns(m)) turnappearances(annot, oldrect, m);
    Obj quads = annot.getKey("/QuadPoints");
    if (quads.isArray()) {
        Obj moved = Obj::newArray();
        const int n = quads.getArrayNItems();
        for (int j = 0; j + 1 < n; j += 2) {
            Obj x = quads.getArrayItem(j), y = quads.getArrayItem(j + 1);
            if (!x.isNumber() || !y.isNumber()) break;
            Point p = applycm(m, {x.getNumericValue(), y.getNumericValue()});
            moved.appendItem(number(p.x));
            moved.appendItem(number(p.y));
        }
        annot.replaceKey("/QuadPoints", moved);
    }
    return true;
}

namespace {

// Whether pointing the destination held in v at its sheet changes v itself: a direct
// destination array, held as it is or under /D of a direct dictionary (an action, or a
// dictionary holding a destination).
bool changesinplace(Obj v) {
    for (int depth = 0; depth < 3 && !v.isIndirect(); ++depth) {
        if (v.isArray()) return true;
        if (!v.isDictionary()) return false;
        v = v.getKey("/D");
    }
    return false;
}

// Points the destination of a link (its /Dest, or the /D of its GoTo action) at the sheet.
void maplink(Obj annot, const PageMap& pagemap) {
    mapdest(annot.getKey("/Dest"), pagemap);
    Obj action = annot.getKey("/A");
    if (action.isDictionary() && action.getKey("/S").isNameAndEquals("/GoTo")) mapdest(action.getKey("/D"), pagemap);
}

// Moves the annotations of a placed page onto its sheet, their rectangles (and quad
// points) moved by the placement and their destinations pointed at the sheets, which must
// all be known by now. An annotation is moved itself, so that what refers to it (a form
// field, a note's pop-up) finds it on the sheet; one that is not an object of its own, or
// that another page lists too (`listed` counts the pages), is copied instead.
void carryannotations(Obj page, Obj sheet, const Matrix& m, QPDF& q, const PageMap& pagemap,
                      const ObjMap<int>& listed) {
    Obj annots = page.getKey("/Annots");
    if (!annots.isArray()) return;
    Obj onsheet = sheet.getKey("/Annots");
    if (!onsheet.isArray()) {
        onsheet = Obj::newArray();
        sheet.replaceKey("/Annots", onsheet);
    }
    // The page's annotations -> what stands for them on the sheet, for the links between a
    // note and its pop-up window.
    ObjMap<Obj> onthesheet;
    std::vector<std::pair<Obj, Obj>> carried;
    for (auto& annot : annots.aitems()) {
        if (!annot.isDictionary()) continue;
        const bool own = annot.isIndirect() && listed.at(annot.getObjGen()) == 1;
        Obj moved = annot;
        if (!own) {
            // The copy shares the values it keeps with the original: what is changed on the
            // sheet is replaced whole, except a destination, which is pointed at the sheet
            // in place and so is copied when it is part of the annotation.
            moved = annot.unsafeShallowCopy();
            for (const char* key : {"/A", "/Dest"})
                if (Obj v = moved.getKey(key); changesinplace(v)) moved.replaceKey(key, v.shallowCopy());
        }
        if (!moveannotation(moved, m)) continue;  // an annotation without a place is dropped
        moved.replaceKey("/P", sheet);
        maplink(moved, pagemap);
        if (!own) moved = q.makeIndirectObject(moved);
        onsheet.appendItem(moved);
        if (annot.isIndirect()) onthesheet.emplace(annot.getObjGen(), moved);
        carried.emplace_back(annot, moved);
    }
    for (auto& [annot, moved] : carried)
        for (const char* key : {"/Popup", "/Parent"}) {
            Obj target = moved.getKey(key);
            if (!target.isIndirect()) continue;
            if (auto at = onthesheet.find(target.getObjGen()); at != onthesheet.end()) {
                if (!at->second.isSameObjectAs(target)) moved.replaceKey(key, at->second);
            } else if (target.isDictionary() && target.hasKey("/Subtype")) {
                moved.removeKey(key);  // an annotation that stayed behind on the old page
            }
            // Anything else (a widget's form field) is not on the page and stays linked.
        }
}

}  // namespace

PdfWriter make_signatures(PdfDocument& doc, double width, double height, int pagesperside,
                          const SignatureOptions& options, std::optional<std::string> outpath) {
    auto& pages = doc.pages();
    const auto size = sourcesize(doc);
    Signature sig({size[0], size[1]}, {width, height}, pagesperside, options.sigsheets, options.foldmargin,
                  options.crops);

    PdfWriter writer(outpath, WriterOptions{.trailer = doc.trailer(), .compress = true, .namesasread = options.asread});
    QPDF& q = doc.qpdf();
    const int npages = static_cast<int>(pages.size());
    // Every page must fit its cell, not only the first: refused before anything changes.
    std::vector<PageView> views(pages.size());
    for (int i = 0; i < npages; ++i) {
        try {
            views[i] = pageview(pages[i], PageFrame::Trim);
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("page {}: {}", i + 1, e.what()));
        }
        sig.checkfit({views[i].size[0], views[i].size[1]}, i + 1);
    }
    PageMap pagemap;
    std::vector<PageMerge> merges;
    const PageProgress& progress = options.progress;
    for (int i = 0; i < npages; ++i) {
        if (progress && !progress(i, npages)) throw RunCancelled();
        Obj page = pages[i];
        if (page.isIndirect()) pagemap.runindex[page.getObjGen()] = i;
        int side = std::get<1>(sig.pagenum(i, npages, options.rtl, !options.foldfirst));
        if (side % 2 == 0) ++side;
        while (static_cast<int>(merges.size()) <= side) merges.emplace_back(q);
        try {
            sig.appendpage(i, page, views[i], merges[side - 1], merges[side], npages, options.rtl,
                           !options.foldfirst);
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("page {}: {}", i + 1, e.what()));
        }
    }

    std::vector<Obj> sheets;
    for (auto& merge : merges) {
        merge.mediabox = sig.mbox;
        Obj sheet = merge.render();
        sheet.replaceKey("/Rotate", Obj::newInteger(sig.rotate ? 90 : 0));
        writer.addpage(sheet);
        sheets.push_back(sheet);
        auto placement = merge.placements().begin();
        for (int ri : merge.indices) {
            // Destinations and annotations are in the page's own space: turn it as a viewer
            // shows it, then place it.
            pagemap.sheets[ri] = {sheet, compose(views[ri].view, placement->Matrix)};
            ++placement;
        }
    }
    ObjMap<int> listed;  // how many pages list each annotation
    for (const Obj& page : pages)
        if (Obj annots = Obj(page).getKey("/Annots"); annots.isArray())
            for (auto& annot : annots.aitems())
                if (annot.isIndirect()) ++listed[annot.getObjGen()];
    for (int i = 0; i < npages; ++i)
        if (auto at = pagemap.sheets.find(i); at != pagemap.sheets.end())
            carryannotations(pages[i], at->second.first, at->second.second, q, pagemap, listed);

    Obj root = doc.Root();
    Obj names = root.getKey("/Names");
    if (names.isDictionary()) mapnamepages(names.getKey("/Dests"), pagemap);
    // The older catalogue dictionary of named destinations.
    Obj olddests = root.getKey("/Dests");
    if (olddests.isDictionary())
        for (auto [key, dest] : olddests.ditems()) mapdest(dest, pagemap);
    // Direct destinations would otherwise point at pages that are no longer in the document.
    std::set<QPDFObjGen> seen;
    Obj outlines = root.getKey("/Outlines");
    if (outlines.isDictionary()) mapoutlines(outlines.getKey("/First"), pagemap, seen);
    Obj open = root.getKey("/OpenAction");
    if (open.isArray())
        mapdest(open, pagemap);
    else if (open.isDictionary() && open.getKey("/S").isNameAndEquals("/GoTo"))
        mapdest(open.getKey("/D"), pagemap);

    if (progress && !progress(npages, npages)) throw RunCancelled();
    root.replaceKey("/Pages", buildPagesTree(q, writer.pages()));
    pages = sheets;
    q.updateAllPagesCache();
    log()->debug("imposed {} pages onto {} sheet sides", npages, sheets.size());
    if (outpath) writer.write();
    return writer;
}

// Opens the file and passes on to the overload above. An error in reading or imposing leaves as an
// exception, so a caller receives both objects or neither.
Imposed make_signatures(const std::string& path, double width, double height, int pagesperside,
                        const SignatureOptions& options, std::optional<std::string> outpath) {
    PdfDocument doc = PdfDocument::open(path);
    PdfWriter writer = make_signatures(doc, width, height, pagesperside, options, outpath);
    return {doc, writer};
}

}  // namespace folvane::pdf
