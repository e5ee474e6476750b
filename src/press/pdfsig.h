// Imposition: places the pages of a book onto larger printer's sheets so that,
// once the sheets are printed on both sides, folded, cut and gathered, the pages
// read in order.
//
// The geometry (layout tables for 2, 4 and 8 pages a side, cells, margins,
// placement matrices, page order and crop marks) lives in `Signature`;
// `make_signatures` drives it over a whole document, renders each sheet side as a
// new page, rebuilds the page tree and carries named destinations to the sheets.
// `get_page_size` turns paper-size names and "WxH" millimetre texts into points.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "pdf/pdfobj.h"
#include "utils/progress.h"

namespace folvane::pdf {

// One position on a sheet: the cell column and row, the side (0 front, 1 back)
// and whether the page is placed upside down.
struct PL {
    int x = 0;
    int y = 0;
    int page = 0;
    int invert = 0;
};

struct Size {
    double w = 0;
    double h = 0;
    void swap() { std::swap(w, h); }
};

// A placement matrix as the `cm` operator takes it: (a, b, c, d, e, f).
using Matrix = std::array<double, 6>;

struct Point {
    double x = 0;
    double y = 0;
};

// Pages per sheet (both sides: 4, 8 or 16) to the positions in layout-index order.
extern const std::map<int, std::vector<PL>> layouts;

// The arc constant of the cubic Bezier quarter circle.
inline constexpr double k = 0.5522847498;
// Crop marks are never drawn larger than this, in points.
inline constexpr double cropmarkcap = 18.0;
// Line width of a crop mark after scaling, in points.
inline constexpr double cropmarkwidth = 0.1;

// (a·x + c·y + e, b·x + d·y + f)
Point applycm(const Matrix& m, Point p);

// Content-stream text of one quarter arc from start to end bending towards corner.
std::string pdfqarc(Point start, Point end, Point corner, bool move = true);

// The content-stream text of one crop mark of unit size around the origin.
const std::string& cropstr();

// The geometry of one imposition job.
class Signature {
public:
    // pagesperside must be 2, 4 or 8. Throws OverflowError when the page does not fit
    // its cell, or the cells leave less slack than the fold margin needs.
    Signature(Size src, Size tgt, int pagesperside, int sigsheets, double fold, bool hascrops = false);

    // Slack is compared with the fold margin to within 0.01 mm, so that a sheet given in one
    // unit holds pages given in another (ANSI C in millimetres holds four Letter pages).
    static constexpr double tolerance = 0.01 * 2.834467;
    // A page may exceed its cell by this much in width or height, about 0.18 mm: the named
    // paper sizes are whole points (A4 is 595 × 842 for 595.28 × 841.89), which leaves an
    // A5 page 0.28 pt taller than its cell on A4, two a side.
    static constexpr double overhang = 0.5;

    // Throws OverflowError, naming page `number` when it is above 0, unless a page of the
    // given size fits its cell with the slack the fold margin needs.
    void checkfit(Size page, int number = 0) const;

    bool hascrops = false;
    Size src;
    Size tgt;
    std::array<double, 4> mbox{};
    int pages = 0;       // both sides of a sheet
    int sigsheets = 0;   // 0: one signature for the whole document
    bool rotate = false;
    double fold = 0;
    int numx = 0;
    int numy = 0;
    Size cell;
    Size margin;         // w: whole horizontal slack; h: half the vertical slack
    std::vector<std::string> crops;

    // Placement matrix of layout index i; leaves the position's crop marks in `crops`.
    // A page of another size than `src` is placed by its own size: against the binding
    // side of its cell, centred across it, crop marks at its own corners.
    Matrix cm(int i);
    Matrix cm(int i, Size page);

    // (signature number, sheet side number, layout index) of source page i of npages.
    // The sheet side number counts over the whole output, so it is the output page.
    std::tuple<int, int, int> pagenum(int i, int npages, bool rtl, bool cutfirst = true) const;

    // Appends the crop mark at page point p with corner code n (1 to 4) to `crops`.
    // The mark is drawn in the page's own space, so the placement matrix plays no part.
    void docropmark(const Matrix& matrix, Point p, int n);

    // How far the crop marks reach beyond the page: the smaller margin, capped.
    double cropscale() const;

    // The position of layout index i.
    const PL& position(int i) const { return layouts.at(pages).at(i); }

private:
    Matrix cm(int i, double markscale);
    void cropmark(Point p, int n, double scale);

public:
    // Places source page i (of npages) on the front or back merge of its sheet, by its
    // trimmed page (PageFrame::Trim). The page's running index is recorded in the merge's
    // `indices`.
    void appendpage(int i, Obj page, PageMerge& front, PageMerge& back, int npages, bool rtl,
                    bool cutfirst);
    // The same with the page's trimmed view already worked out.
    void appendpage(int i, Obj page, const PageView& view, PageMerge& front, PageMerge& back, int npages,
                    bool rtl, bool cutfirst);
};

// Paper size text (a name of the table, a name with "l" for landscape, or
// "WxH" in millimetres) to (width, height) in points.
std::pair<double, double> get_page_size(const std::string& page_size);

// A page tree over the pages with at most n kids a node; returns its indirect root.
// Every page's Parent is set to the node that holds it.
Obj buildPagesTree(QPDF& pdf, const std::vector<Obj>& pages, int n = 8);

// Gives the document a new page tree over its page list, so that a tree that lied (a
// Count far from the truth, null or repeated kids, cycles) is written as the pages really
// are. What pages inherited from the old tree (MediaBox, CropBox, Resources, Rotate)
// becomes their own first.
void rebuildpagetree(PdfDocument& doc);

// Where the source pages went: running index to the sheet page that holds the page
// and the placement matrix of the page on it, and the running index of each source page.
struct PageMap {
    std::map<int, std::pair<Obj, Matrix>> sheets;
    ObjMap<int> runindex;
};

// Points the destinations in a name-tree node (and its kids) at the sheets that now hold
// their pages, moving XYZ left/top through the placement.
void mapnamepages(Obj node, const PageMap& pagemap);

// Moves an annotation's Rect (and QuadPoints) by the matrix. False when it has no
// rectangle to move.
bool moveannotation(Obj annot, const Matrix& m);

// Merges `newdict` into `base` and returns base. Throws ValueError on a collision.
Obj mergedict(Obj base, Obj newdict);

struct SignatureOptions {
    int sigsheets = 0;
    double foldmargin = 0;   // points
    bool crops = false;
    bool rtl = false;
    bool foldfirst = false;
    // The caller's promise that the document is as PdfDocument::open read it: nothing has
    // made new names in it, so the writer need not look for names holding '#' in every
    // object of a file that has none.
    bool asread = false;
    // Hears the pages placed; answering false stops with RunCancelled before anything is
    // written.
    PageProgress progress;
};

// The size of the cells' pages: the first page's trimmed page as a viewer shows it (its
// TrimBox, else its visible box, turned and in UserUnit). ValueError for a document without
// pages or a first page without a usable box.
std::array<double, 2> sourcesize(PdfDocument& doc);

// Imposes a document already read onto sheets of the given size in points. The
// document's page tree is replaced by the sheets; everything else in its catalogue is
// carried along; the pages' annotations go onto the sheets with them, moved by their
// placement, and links and named destinations (in the name tree and in the catalogue's
// Dests) point at the sheets. Returns the writer holding the imposed document (its trailer is the
// document's); writes it only when an output path is given. Throws OverflowError, before
// anything is changed, when a page does not fit its cell or the margins are too small.
PdfWriter make_signatures(PdfDocument& doc, double width, double height, int pagesperside,
                          const SignatureOptions& options = {},
                          std::optional<std::string> outpath = std::nullopt);

// The same on a file read here; the document is returned with the writer, which needs it.
struct Imposed {
    PdfDocument doc;
    PdfWriter writer;
};
Imposed make_signatures(const std::string& path, double width, double height, int pagesperside,
                        const SignatureOptions& options = {},
                        std::optional<std::string> outpath = std::nullopt);

}  // namespace folvane::pdf
