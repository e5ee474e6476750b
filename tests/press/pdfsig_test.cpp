/*
 * Checks how source pages are laid out on folded sheets, from the arithmetic up to finished files
 * and the command line. Signature is the common reference: pagenum gives a page its sheet side and
 * layout index, and cm turns that index into a matrix. The first tests pin both to tables of
 * numbers. The document tests then impose real files, read the sheets back and compare them with a
 * Signature built from the same values. The last group follows links, form fields, destinations
 * and annotation appearances to their new places. Calling cm also refills the crops of the
 * Signature, so crops belong to the latest index asked for.
 */
#include "press/pdfsig.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "errors.h"
#include "support/oddpdf.h"
#include "support/testsupport.h"

using namespace folvane;
using namespace folvane::pdf;
namespace fs = std::filesystem;

namespace {

void expectmatrix(const Matrix& got, const Matrix& want, const std::string& what) {
    // The tolerance allows for matrices read back from a file as decimal text as well as for
    // rounding in the arithmetic.
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(got[j], want[j], 1e-6) << what << " element " << j;
}

// ---------------------------------------------------------------------------------------
// Page order

struct OrderCase {
    std::string name;
    int perside, sigsheets, npages;
    bool rtl, cutfirst;
    std::vector<int> sides;   // sheet side of source page i
    std::vector<int> layout;  // layout index of source page i
};

TEST(SignatureOrder, PageGoesToSheetSideAndPosition) {
    // Sides count through the whole job: side / 2 is the sheet, side % 2 its front or back. With
    // two sheets four a side, cutting first nests the cut halves, so pages 0 to 7 go to sides 0 1
    // 2 3 3 2 1 0. Folding first keeps four neighbouring pages on one sheet, giving 0 1 1 0 2 3 3
    // 2. Zero sheets means one signature that grows with the page count: 9 pages need 3 sheets of
    // 4 positions, and the last 3 positions stay empty.
    const std::vector<OrderCase> cases = {
        {"4 a side, one sheet, cut first", 4, 1, 8, false, true,
         {0, 1, 1, 0, 0, 1, 1, 0}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"4 a side, two sheets, cut first", 4, 2, 16, false, true,
         {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0},
         {0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7}},
        {"4 a side, two sheets, fold first", 4, 2, 16, false, false,
         {0, 1, 1, 0, 2, 3, 3, 2, 2, 3, 3, 2, 0, 1, 1, 0},
         {0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 4, 5, 6, 7}},
        // Two a side has no cutting order: the sheets nest inside one another.
        {"2 a side, one signature of 9 pages", 2, 0, 9, false, true,
         {0, 1, 2, 3, 4, 5, 5, 4, 3}, {0, 1, 0, 1, 0, 1, 2, 3, 2}},
        {"2 a side, one sheet each", 2, 1, 9, false, true,
         {0, 1, 1, 0, 2, 3, 3, 2, 4}, {0, 1, 2, 3, 0, 1, 2, 3, 0}},
        {"8 a side, one sheet, cut first", 8, 1, 16, false, true,
         {0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"8 a side, two sheets, cut first", 8, 2, 32, false, true,
         {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0},
         {0, 1, 0, 1, 2, 3, 2, 3, 4, 5, 4, 5, 6, 7, 6, 7, 8, 9, 8, 9, 10, 11, 10, 11, 12, 13, 12, 13, 14, 15, 14, 15}},
        // T = 8: page 1 takes the last position, positions 0 and 1 stay empty.
        {"right to left, 6 pages", 4, 1, 6, true, true, {0, 1, 1, 0, 0, 1}, {7, 6, 5, 4, 3, 2}},
        {"right to left, two signatures", 2, 1, 8, true, true,
         {2, 3, 3, 2, 0, 1, 1, 0}, {3, 2, 1, 0, 3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        // The page is tiny against the sheet, so it fits at 2, 4 and 8 a side and the order can be
        // tested without the size checks getting in the way.
        Signature sig({100, 100}, {1000, 1000}, c.perside, c.sigsheets, 0);
        std::vector<int> sides, layout;
        for (int i = 0; i < c.npages; ++i) {
            auto [g, side, lidx] = sig.pagenum(i, c.npages, c.rtl, c.cutfirst);
            sides.push_back(side);
            layout.push_back(lidx);
        }
        EXPECT_EQ(sides, c.sides) << c.name;
        EXPECT_EQ(layout, c.layout) << c.name;
    }
}

TEST(SignatureOrder, EveryPositionOfEverySheetIsUsedOnce) {
    for (int perside : {2, 4, 8})
        for (int sheets : {0, 1, 2, 3})
            for (bool cutfirst : {true, false})
                for (bool rtl : {false, true}) {
                    Signature sig({100, 100}, {1000, 1000}, perside, sheets, 0);
                    // Page counts are whole multiples of a sheet, so no position is left empty by
                    // a short last signature. Without max the count would be 0 for the
                    // single-signature setting and the loop would check nothing.
                    int n = sig.pages * std::max(sheets, 1) * 3;
                    std::set<std::pair<int, int>> seen;
                    for (int i = 0; i < n; ++i) {
                        auto [g, side, lidx] = sig.pagenum(i, n, rtl, cutfirst);
                        // The front or back must follow from the layout index alone, since cm sees
                        // that index and not the side. If the two disagreed, a page would be drawn
                        // in the place meant for the other face of the sheet.
                        ASSERT_EQ(side % 2, sig.position(lidx).page);
                        // insert reports false for a pair already present, which means two source
                        // pages landed on the same spot of the same sheet.
                        EXPECT_TRUE(seen.insert({side / 2, lidx}).second)
                            << perside << " a side, " << sheets << " sheets, page " << i;
                    }
                    EXPECT_EQ(seen.size(), static_cast<size_t>(n));
                }
}

// ---------------------------------------------------------------------------------------
// Geometry

struct MatrixCase {
    Size src, tgt;
    int perside, index;
    Matrix want;
};

TEST(SignatureGeometry, PlacementMatrices) {
    // In the first row the sheet is turned, so a page point (x, y) goes to (587.5 - y, 421 + x).
    // The 400 wide page then covers 421 to 821 of 842, leaving the whole spare 21 at the outer
    // edge. Index 1 covers 21 to 421, so the two pages meet at the fold. Four a side, indexes 2
    // and 3 stand on their heads above the others: 831.5 - 400 = 431.5, which is the cell edge 421
    // plus the margin 10.5.
    const std::vector<MatrixCase> cases = {
        {{400, 580}, {595, 842}, 2, 0, {0, 1, -1, 0, 587.5, 421}},
        {{400, 580}, {595, 842}, 2, 1, {0, 1, -1, 0, 587.5, 21}},
        {{400, 580}, {595, 842}, 2, 3, {0, 1, -1, 0, 587.5, 21}},
        {{280, 400}, {595, 842}, 4, 0, {1, 0, 0, 1, 297.5, 10.5}},
        {{280, 400}, {595, 842}, 4, 1, {1, 0, 0, 1, 17.5, 10.5}},
        {{280, 400}, {595, 842}, 4, 2, {-1, 0, 0, -1, 297.5, 831.5}},
        {{280, 400}, {595, 842}, 4, 3, {-1, 0, 0, -1, 577.5, 831.5}},
        // 8 a side: cells 210.5 x 297.5 in the turned frame, margin 10.5 x 8.75.
        {{200, 280}, {595, 842}, 8, 0, {0, 1, -1, 0, 586.25, 631.5}},
        {{200, 280}, {595, 842}, 8, 4, {0, -1, 1, 0, 8.75, 210.5}},
        {{200, 280}, {595, 842}, 8, 5, {0, -1, 1, 0, 8.75, 831.5}},
    };
    for (const auto& c : cases) {
        Signature sig(c.src, c.tgt, c.perside, 1, 0);
        expectmatrix(sig.cm(c.index), c.want, fmt::format("{} a side, index {}", c.perside, c.index));
    }
}

TEST(SignatureGeometry, CellsAndMargins) {
    // Turned, the sheet is 842 x 595, so two cells are 421 x 595 each. The width margin is the
    // full spare width, 421 - 400 = 21, because it lies on one side of the page; the height margin
    // is halved, (595 - 580) / 2 = 7.5, as it lies on both. The fold of 5 passed in is dropped for
    // two a side.
    Signature two({400, 580}, {595, 842}, 2, 1, 5);
    EXPECT_TRUE(two.rotate);
    EXPECT_EQ(two.fold, 0);  // no fold between the two pages of a side
    EXPECT_DOUBLE_EQ(two.cell.w, 421);
    EXPECT_DOUBLE_EQ(two.cell.h, 595);
    EXPECT_DOUBLE_EQ(two.margin.w, 21);
    EXPECT_DOUBLE_EQ(two.margin.h, 7.5);
    Signature four({280, 400}, {595, 842}, 4, 1, 0);
    EXPECT_FALSE(four.rotate);
    EXPECT_DOUBLE_EQ(four.cell.w, 297.5);
    EXPECT_DOUBLE_EQ(four.cell.h, 421);
    EXPECT_DOUBLE_EQ(four.margin.w, 17.5);
    EXPECT_DOUBLE_EQ(four.margin.h, 10.5);
    EXPECT_EQ(four.mbox, (std::array<double, 4>{0, 0, 595, 842}));
    // Two cells across 595 and four up 842 are 297.5 x 210.5 pieces. A 200 x 280 page fits such a
    // piece only when turned, hence rotate.
    Signature eight({200, 280}, {595, 842}, 8, 1, 0);
    EXPECT_TRUE(eight.rotate);
    EXPECT_EQ(eight.numx, 2);
    EXPECT_EQ(eight.numy, 4);
}

struct FoldCase {
    Size src;
    int perside;
    double fold;
    std::string error;  // empty: fits
};

TEST(SignatureGeometry, FoldMarginMustFit) {
    // The cell is checked before the fold, so the 500 x 700 page with a fold of 50 is reported as
    // too large. A fold equal to the margin is accepted: 10.5 passes and 11 does not. The 400 x
    // 280 page is refused although it would fit on its side, as pages are not turned to make them
    // fit. At eight a side the smaller of both margins counts, so 205 x 250 fails on its width
    // margin 210.5 - 205 = 5.5 against a fold of 6.
    const std::vector<FoldCase> cases = {
        {{280, 400}, 4, 11, "Margin (17.50 pt x 10.50 pt) less than folding margin 11.00 pt"},
        {{280, 400}, 4, 10.5, ""},
        // Whatever the number a side, a page must fit its cell in width and height.
        {{500, 700}, 2, 50, "Page (500.00 pt x 700.00 pt) larger than its cell on the sheet (421.00 pt x 595.00 pt)"},
        {{14400, 14400}, 2, 0, "Page (14400.00 pt x 14400.00 pt) larger than its cell on the sheet (421.00 pt x 595.00 pt)"},
        {{400, 280}, 4, 0, "Page (400.00 pt x 280.00 pt) larger than its cell on the sheet (297.50 pt x 421.00 pt)"},
        {{421, 595}, 2, 0, ""},
        // Eight a side needs the horizontal slack too ...
        {{200, 280}, 8, 8.75, ""},
        {{200, 280}, 8, 8.8, "Margin (10.50 pt x 8.75 pt) less than folding margin 8.80 pt"},
        {{205, 250}, 8, 6, "Margin (5.50 pt x 23.75 pt) less than folding margin 6.00 pt"},
        // ... four a side does not.
        {{297, 400}, 4, 10, ""},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            EXPECT_NO_THROW(Signature(c.src, {595, 842}, c.perside, 1, c.fold)) << c.fold;
        } else {
            try {
                Signature(c.src, {595, 842}, c.perside, 1, c.fold);
                ADD_FAILURE() << "no overflow for fold " << c.fold;
            } catch (const OverflowError& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
}

TEST(SignatureGeometry, SheetFitsAllowForRoundedPaperSizes) {
    // ANSI C given in millimetres holds four Letter pages a side, short by the millimetre
    // factor; the table's A4 holds two A5 pages a side; a page a millimetre too large is
    // still refused.
    const auto [w, h] = get_page_size("431.8x558.8");
    EXPECT_NO_THROW(Signature({612, 792}, {w, h}, 4, 1, 0));
    EXPECT_THROW(Signature({612 + 2.834, 792}, {w, h}, 4, 1, 0), OverflowError);
    EXPECT_NO_THROW(Signature({419.53, 595.28}, {595, 842}, 2, 1, 0));
    // A fold margin is measured to within a hundredth of a millimetre.
    EXPECT_NO_THROW(Signature({280, 400}, {595, 842}, 4, 1, 10.5 + 0.02));
    EXPECT_THROW(Signature({280, 400}, {595, 842}, 4, 1, 10.5 + 0.03), OverflowError);
}

TEST(SignatureGeometry, RefusesCountsWithoutALayout) {
    // The layouts exist for 2, 4 and 8 pages a side. Other counts are an argument error, kept
    // apart from the OverflowError for pages that do not fit.
    EXPECT_THROW(Signature({100, 100}, {1000, 1000}, 3, 1, 0), ValueError);
    EXPECT_THROW(Signature({100, 100}, {1000, 1000}, 16, 1, 0), ValueError);
}

TEST(SignatureGeometry, ApplyCm) {
    Point p = applycm({1, 0, 0, 1, 297.5, 10.5}, {72, 720});
    EXPECT_DOUBLE_EQ(p.x, 369.5);
    EXPECT_DOUBLE_EQ(p.y, 730.5);
    // The terms are x' = a x + c y + e and y' = b x + d y + f. For (10, 20) that is -20 + 587.5 =
    // 567.5 and 10 + 421 = 431. Swapping b and c would turn the page the other way.
    p = applycm({0, 1, -1, 0, 587.5, 421}, {10, 20});
    EXPECT_DOUBLE_EQ(p.x, 567.5);
    EXPECT_DOUBLE_EQ(p.y, 431);
}

// ---------------------------------------------------------------------------------------
// Crop marks

TEST(CropMarks, UnitMarkText) {
    // The unit mark is a circle of radius 0.7 drawn as two halves, with a cross that reaches from
    // -1 to 1. It is compared as text because it goes into the content stream as it is, and
    // because later tests search for this very string.
    EXPECT_EQ(cropstr(),
              "-0.70 0.00 m -0.70 0.39 -0.39 0.70 0.00 0.70 c 0.39 0.70 0.70 0.39 0.70 0.00 c "
              "0.70 -0.39 0.39 -0.70 0.00 -0.70 c S -1 0 m 1 0 l S 0 1 m 0 -1 l S");
    // The third point is the corner the quarter arc bends towards. The control points lie 0.5523
    // of the way to it, the usual factor for a circle: 10 * 0.5523 = 5.52 up from the start, and
    // 10 - 5.52 = 4.48 along the top.
    EXPECT_EQ(pdfqarc({0, 0}, {10, 10}, {0, 10}, false), "0.00 5.52 4.48 10.00 10.00 10.00 c");
}

TEST(CropMarks, MarksOnTheOuterCorners) {
    // Margin 17.5 x 10.5: the mark is 10.5 across, the line 0.1/10.5 wide.
    Signature sig({280, 400}, {595, 842}, 4, 1, 0, true);
    // The returned matrix is ignored here; the call is made because it fills crops. Index 0 is the
    // page right of the fold, so its marks sit at x = 280, at the foot and the head. The left
    // page, index 1, has them at x = 0. The inner corners get none, as they touch the neighbouring
    // page.
    sig.cm(0);
    ASSERT_EQ(sig.crops.size(), 2u);
    EXPECT_EQ(sig.crops[0], " q 0.01 w 0.00 -10.50 10.50 0.00 280.00 0.00  cm " + cropstr() + " Q");
    // The numbers are compared as printed, so the minus of "-0.00" is part of the expected text.
    // The mark is moved to the corner by the last two values and scaled to the margin of 10.5 by
    // the first four.
    EXPECT_EQ(sig.crops[1], " q 0.01 w 10.50 0.00 -0.00 10.50 280.00 400.00  cm " + cropstr() + " Q");
    sig.cm(1);
    // Still two marks after the second call: cm replaces the list and does not add to it.
    ASSERT_EQ(sig.crops.size(), 2u);
    EXPECT_EQ(sig.crops[0], " q 0.01 w -10.50 0.00 -0.00 -10.50 0.00 0.00  cm " + cropstr() + " Q");
    EXPECT_EQ(sig.crops[1], " q 0.01 w 0.00 10.50 -10.50 0.00 0.00 400.00  cm " + cropstr() + " Q");
}

TEST(CropMarks, SizeIsCappedAndNeedsSlack) {
    // The smaller margin would allow a mark of 147.75, so this shows the cap of 18 points.
    Signature wide({200, 300}, {842, 1191}, 4, 1, 0, true);  // margin 221 x 147.75
    wide.cm(0);
    ASSERT_EQ(wide.crops.size(), 2u);
    EXPECT_EQ(wide.crops[1], " q 0.01 w 18.00 0.00 -0.00 18.00 200.00 300.00  cm " + cropstr() + " Q");
    EXPECT_DOUBLE_EQ(wide.cropscale(), 18);
    // The page fills its cell to the edge, so no room is left for a mark and the list stays empty
    // although crops were asked for.
    Signature exact({421, 595}, {595, 842}, 2, 1, 0, true);  // margin 0 x 0
    exact.cm(0);
    EXPECT_TRUE(exact.crops.empty());
}

// ---------------------------------------------------------------------------------------
// Paper sizes

TEST(PaperSize, NamesLandscapeAndMillimetres) {
    struct Case {
        std::string text;
        double w, h;
    };
    // Case and blanks are ignored, and a final l swaps width and height. "lgl" has an l that
    // belongs to the name, so its landscape form is "LGLL". A b enlarges the sheet: a3b is 842 +
    // 20 by 1191 + 20, while a4b adds 40 each way. A size in millimetres is multiplied by
    // 2.834467, so 210 gives 595.23807.
    const std::vector<Case> cases = {
        {"a4", 595, 842},    {"A4L", 842, 595},     {"lgl", 612, 1008},  {"LGLL", 1008, 612},
        {"ltr", 612, 792},   {"a3", 842, 1191},     {"a3b", 862, 1211},  {"a2bl", 1704, 1211},
        {"a4b", 635, 882},   {"a2", 1191, 1684},
        {"210x297", 595.23807, 841.836699},
        {" 431.8 x 558.8 ", 431.8 * 2.834467, 558.8 * 2.834467},
    };
    for (const auto& c : cases) {
        auto [w, h] = get_page_size(c.text);
        EXPECT_NEAR(w, c.w, 1e-9) << c.text;
        EXPECT_NEAR(h, c.h, 1e-9) << c.text;
    }
}

TEST(PaperSize, UnknownSizes) {
    // A lone suffix, a known suffix on an unknown name, a missing side, a third side and a
    // negative number are all refused. The message repeats the text as the user gave it.
    for (std::string text : {"b5", "", "l", "a5l", "210x", "x297", "210x297x3", "axb", "-210x297"}) {
        try {
            get_page_size(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), "Unknown paper size: " + text + ".");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Page tree, destinations, dictionary merge

std::vector<Obj> makepages(QPDF& q, int n) {
    std::vector<Obj> pages;
    for (int i = 0; i < n; ++i) {
        Obj p = Obj::newDictionary();
        p.replaceKey("/Type", Obj::newName("/Page"));
        // The pages are made indirect because the tree and the destinations refer to them, and the
        // tests compare them by object identity.
        pages.push_back(q.makeIndirectObject(p));
    }
    return pages;
}

// Leaf counts of each kid of the root, or {-1} for a root that holds the pages itself.
std::vector<int> shape(Obj root) {
    std::vector<int> out;
    for (auto& kid : root.getKey("/Kids").aitems()) {
        if (kid.getKey("/Type").isNameAndEquals("/Page")) return {-1};
        // The parent must be the new root itself. A reader climbs /Parent to find inherited
        // entries, so a stale link would take it into a different tree.
        EXPECT_TRUE(kid.getKey("/Parent").isSameObjectAs(root));
        out.push_back(static_cast<int>(kid.getKey("/Count").getIntValue()));
        // /Count counts leaf pages and /Kids direct children. That they agree shows the nodes
        // below the root hold pages and no further level.
        EXPECT_EQ(kid.getKey("/Kids").getArrayNItems(), kid.getKey("/Count").getIntValue());
    }
    return out;
}

TEST(PagesTree, Shapes) {
    struct Case {
        int n;
        std::vector<int> kids;
    };
    // Up to 7 pages the root holds the pages directly, from 8 on it has eight nodes filled from
    // the left. Each takes the page count divided by eight, rounded up: 9 pages give 2 a node, so
    // the fifth gets the last page and three stay empty. With 20 pages it is 3 a node, six full
    // ones and one of 2.
    const std::vector<Case> cases = {
        {0, {}}, {7, {-1}}, {8, {1, 1, 1, 1, 1, 1, 1, 1}}, {9, {2, 2, 2, 2, 1, 0, 0, 0}},
        {20, {3, 3, 3, 3, 3, 3, 2, 0}},
    };
    for (const auto& c : cases) {
        QPDF q;
        q.emptyPDF();
        auto pages = makepages(q, c.n);
        Obj root = buildPagesTree(q, pages);
        EXPECT_TRUE(root.isIndirect());
        EXPECT_TRUE(root.getKey("/Type").isNameAndEquals("/Pages"));
        EXPECT_EQ(root.getKey("/Count").getIntValue(), c.n);
        EXPECT_EQ(shape(root), c.kids) << c.n << " pages";
        // The tree reads back in order.
        q.getTrailer().getKey("/Root").replaceKey("/Pages", root);
        // QPDF keeps its own list of pages, which does not notice that /Pages was replaced by
        // hand, so it has to be rebuilt before the pages are read.
        q.updateAllPagesCache();
        auto back = q.getAllPages();
        ASSERT_EQ(back.size(), pages.size());
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(back[i].isSameObjectAs(pages[i]));
    }
}

TEST(NamedDestinations, FollowThePagesToTheirSheets) {
    QPDF q;
    q.emptyPDF();
    auto pages = makepages(q, 3);
    auto sheets = makepages(q, 1);
    PageMap map;
    // runindex leads from a page object to its place in the run, and sheets from that place to the
    // sheet and matrix. The third page has no entry, which is how a page left out of the run looks
    // to mapnamepages.
    map.runindex[pages[0].getObjGen()] = 0;
    map.runindex[pages[1].getObjGen()] = 1;
    map.sheets[0] = {sheets[0], {1, 0, 0, 1, 297.5, 10.5}};
    map.sheets[1] = {sheets[0], {0, 1, -1, 0, 587.5, 421}};
    auto dest = [&](Obj page, const std::string& rest) {
        Obj a = Obj::parse("[" + rest + "]");
        a.insertItem(0, page);
        return a;
    };
    Obj shared = q.makeIndirectObject(dest(pages[0], "/XYZ 72 720 null"));
    Obj leaf = Obj::newDictionary();
    Obj names = Obj::newArray();
    names.appendItem(Obj::newString("a"));
    names.appendItem(shared);
    names.appendItem(Obj::newString("b"));
    names.appendItem(dest(pages[1], "/FitH 500"));
    names.appendItem(Obj::newString("c"));
    names.appendItem(dest(pages[2], "/XYZ 1 2 null"));  // not imposed: left alone
    names.appendItem(Obj::newString("d"));
    names.appendItem(dest(pages[1], "/XYZ null 100 0"));
    names.appendItem(Obj::newString("e"));
    names.appendItem(Obj::newInteger(7));
    leaf.replaceKey("/Names", names);
    Obj root = Obj::newDictionary();
    Obj kids = Obj::newArray();
    kids.appendItem(q.makeIndirectObject(leaf));
    // Two leaves that reach one indirect array are the case where a plain walk would move the same
    // point twice: 72 would become 369.5 and then 667.
    kids.appendItem(q.makeIndirectObject(leaf.shallowCopy()));  // reaches `shared` again
    root.replaceKey("/Kids", kids);

    mapnamepages(root, map);
    // The handles taken before the call still refer to the live objects, so the changes can be
    // read through shared and names.
    EXPECT_TRUE(shared.getArrayItem(0).isSameObjectAs(sheets[0]));
    EXPECT_EQ(shared.getArrayItem(2).unparse(), "369.50");  // moved once, not twice
    EXPECT_EQ(shared.getArrayItem(3).unparse(), "730.50");
    // This kind of destination has just its page replaced; the 500 is not moved.
    EXPECT_EQ(names.getArrayItem(3).unparse(), fmt::format("[ {} /FitH 500 ]", sheets[0].unparse()));
    EXPECT_TRUE(names.getArrayItem(5).getArrayItem(0).isSameObjectAs(pages[2]));
    EXPECT_EQ(names.getArrayItem(5).getArrayItem(2).unparse(), "1");
    EXPECT_TRUE(names.getArrayItem(7).getArrayItem(0).isSameObjectAs(sheets[0]));
    // A null coordinate means the viewer keeps its current value. It must stay null, since there
    // is no number to transform.
    EXPECT_TRUE(names.getArrayItem(7).getArrayItem(2).isNull());
    // A value that is no destination passes through unchanged, and so does a missing tree in the
    // call below.
    EXPECT_EQ(names.getArrayItem(9).unparse(), "7");
    mapnamepages(Obj::newNull(), map);
}

TEST(MergeDict, MergesAndRefusesCollisions) {
    // Equal values under one key are no conflict, so /A and /S pass. Nested dictionaries are
    // merged key by key, and arrays are joined without repeating an element, so /Text appears once
    // in the result.
    Obj base = Obj::parse("<< /A 1 /Font << /F1 1 >> /Procs [ /PDF /Text ] /S (x) >>");
    Obj add = Obj::parse("<< /A 1 /B 2 /Font << /F2 2 >> /Procs [ /Text /ImageB ] /S (x) >>");
    Obj got = mergedict(base, add);
    // The base is changed in place and returned, so a caller who still needs the old dictionary
    // has to copy it beforehand.
    EXPECT_TRUE(got.isSameObjectAs(base));
    EXPECT_EQ(base.unparse(),
              "<< /A 1 /B 2 /Font << /F1 1 /F2 2 >> /Procs [ /PDF /Text /ImageB ] /S (x) >>");
    EXPECT_EQ(mergedict(base, Obj::newNull()).unparse(), base.unparse());
    try {
        mergedict(base, Obj::parse("<< /Font << /F1 3 >> >>"));
        ADD_FAILURE() << "collision not reported";
    } catch (const ValueError& e) {
        // The message names the inner key /F1 and not /Font, so the merge really went down one
        // level before it found 1 against 3.
        EXPECT_STREQ(e.what(), "Dictionary collision at /F1 of 1 and 3");
    }
}

// ---------------------------------------------------------------------------------------
// Whole documents

std::string bufstring(std::shared_ptr<Buffer> b) {
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// The decoded content of every page of a file, in page order.
std::vector<std::string> pagecontents(const fs::path& path) {
    QPDF q;
    q.processFile(path.c_str());
    std::vector<std::string> out;
    for (auto page : q.getAllPages()) {
        // Streams of an array are joined by line breaks, as a placed page joins them.
        std::string data;
        Obj c = page.getKey("/Contents");
        if (c.isStream())
            data = bufstring(c.getStreamData(qpdf_dl_generalized));
        else
            for (auto& s : c.aitems()) {
                if (!data.empty()) data += '\n';
                data += bufstring(s.getStreamData(qpdf_dl_generalized));
            }
        // An empty string is found in any text, so a source page without content would seem to
        // match each form in readsheets.
        EXPECT_FALSE(data.empty());
        out.push_back(data);
    }
    return out;
}

// One drawn form as read from a sheet, with the matrix in force at its Do.
struct Placed {
    int source;  // source page index, -1 when no page matches
    Matrix m;
    std::string formdata;
    std::array<double, 4> bbox;
};

struct Sheet {
    std::array<double, 4> mediabox;
    long long rotate;
    std::string content;
    std::vector<Placed> placed;
};

// Reads an imposed file back: each sheet's box and turn, and the forms it draws with their
// matrices, each matched to the source page whose content it holds.
std::vector<Sheet> readsheets(const fs::path& path, const std::vector<std::string>& sources) {
    QPDF q;
    q.processFile(path.c_str());
    std::vector<Sheet> out;
    for (auto page : q.getAllPages()) {
        Sheet s;
        s.mediabox = rect(page.getKey("/MediaBox"));
        s.rotate = page.getKey("/Rotate").getIntValue();
        std::string content;
        Obj c = page.getKey("/Contents");
        if (c.isStream()) content = bufstring(c.getStreamData(qpdf_dl_generalized));
        else
            for (auto& st : c.aitems()) content += bufstring(st.getStreamData(qpdf_dl_generalized));
        s.content = content;
        std::istringstream in(content);
        std::string tok;
        std::vector<double> nums;
        Matrix m{1, 0, 0, 1, 0, 0};
        std::string name;
        // A small reader for sheet content, split at blanks. Numbers pile up as operands until an
        // operator comes. There is one matrix and no stack: cm replaces it and Q goes back to the
        // identity. This works as long as a form is drawn under a single cm inside its own q and
        // Q; nested states would need a real stack.
        while (in >> tok) {
            if (tok == "cm") {
                EXPECT_EQ(nums.size(), 6u);
                // The six operands must be exact, so an operator such as the w of a crop mark has
                // to clear the list first. Otherwise the line width would be counted as a seventh
                // number.
                std::copy(nums.end() - 6, nums.end(), m.begin());
            } else if (tok == "Q") {
                m = {1, 0, 0, 1, 0, 0};
            } else if (tok[0] == '/') {
                name = tok;
            } else if (tok == "Do") {
                Obj form = page.getKey("/Resources").getKey("/XObject").getKey(name);
                Placed p{-1, m, bufstring(form.getStreamData(qpdf_dl_generalized)),
                         rect(form.getDict().getKey("/BBox"))};
                // The match is a substring search, since a form may hold more than the page's own
                // content. The price is that a page whose content is contained in another page's
                // would match both, which the check inside reports.
                for (size_t i = 0; i < sources.size(); ++i)
                    if (p.formdata.find(sources[i]) != std::string::npos) {
                        EXPECT_EQ(p.source, -1) << "form matches two source pages";
                        p.source = static_cast<int>(i);
                    }
                s.placed.push_back(p);
            } else if (tok == "q") {
                nums.clear();
            } else {
                // Any other operator (the crop marks' w, m, c, S) ends the operands.
                char* end;
                double v = std::strtod(tok.c_str(), &end);
                // strtod stops at the first character it cannot use, so a token is a number only
                // if the end of the string was reached.
                if (*end == 0)
                    nums.push_back(v);
                else
                    nums.clear();
            }
        }
        out.push_back(s);
    }
    return out;
}

// The shell answers 127 for a program it cannot find, so a missing qpdf or pdftoppm shows up as a
// failed comparison with the expected status.
int run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Renders page 1 at a low resolution and counts the pixels that are not white.
long inkpixels(const fs::path& pdf, const fs::path& dir) {
    fs::path stem = dir / "render";
    // A failed render returns -1, which lies below any ink limit, so the caller's check fails
    // without a separate test.
    if (run(fmt::format("pdftoppm -gray -r 30 -f 1 -l 1 -singlefile '{}' '{}'", pdf.string(), stem.string())) != 0)
        return -1;
    std::string pgm = testsupport::readfile(stem.string() + ".pgm");
    std::istringstream in(pgm);
    std::string magic;
    int w, h, maxval;
    in >> magic >> w >> h >> maxval;
    // Exactly one blank separates the header from the pixels. Skipping all white space would be
    // wrong, because dark pixels can have the same byte values as blanks or line ends.
    in.get();
    std::string pixels = pgm.substr(static_cast<size_t>(in.tellg()));
    long ink = 0;
    for (unsigned char px : pixels) ink += px < 200;
    return ink;
}

struct DocCase {
    std::string file;  // under the shared fixtures, or "sig/..." under ours
    std::string paper;
    int perside;
    int sigsheets;
    bool crops, rtl, foldfirst;
};

fs::path casefile(const std::string& file) {
    return file.starts_with("sig/") ? testsupport::fixture(file) : testsupport::shared("fixtures/pdf/" + file);
}

// Imposes one file and checks everything that can be read back against the geometry.
void checkimposition(const DocCase& c) {
    SCOPED_TRACE(fmt::format("{} {} a side on {}, {} sheets{}{}{}", c.file, c.perside, c.paper, c.sigsheets,
                             c.crops ? ", crops" : "", c.rtl ? ", rtl" : "", c.foldfirst ? ", fold first" : ""));
    fs::path in = casefile(c.file);
    testsupport::ScratchDir dir;
    fs::path out = dir / "out.pdf";
    auto [w, h] = get_page_size(c.paper);
    auto sources = pagecontents(in);
    const int n = static_cast<int>(sources.size());
    make_signatures(in.string(), w, h, c.perside,
                    {.sigsheets = c.sigsheets, .crops = c.crops, .rtl = c.rtl, .foldfirst = c.foldfirst},
                    out.string());
    // ASSERT returns from this helper and not from the test that called it, so the next file in a
    // table is still tried. The trace set above names the case in the output.
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' > /dev/null", out.string())), 0);

    QPDF src;
    src.processFile(in.c_str());
    auto box = rect(inherited(src.getAllPages().front(), "/MediaBox"));
    // Pages are imposed as a viewer shows them, turned by their Rotate.
    const auto viewed = viewsize(src.getAllPages().front());
    // The reference uses the viewed size, so a page with a quarter turn is measured with its sides
    // swapped. The fold is 0 because the options passed to make_signatures set none.
    Signature sig({viewed[0], viewed[1]}, {w, h}, c.perside, c.sigsheets, 0, c.crops);

    auto sheets = readsheets(out, sources);
    int lastside = 0;
    for (int i = 0; i < n; ++i) lastside = std::max(lastside, std::get<1>(sig.pagenum(i, n, c.rtl, !c.foldfirst)));
    // Sheets have two sides, so the output is rounded up to a full pair. Nine pages two a side
    // with one sheet per signature end on side 4, and 4 / 2 * 2 + 2 = 6 pages are expected, the
    // last one blank.
    EXPECT_EQ(sheets.size(), static_cast<size_t>(lastside / 2 * 2 + 2));
    std::vector<int> found(n, 0);
    for (size_t k = 0; k < sheets.size(); ++k) {
        const auto& s = sheets[k];
        EXPECT_EQ(s.mediabox, (std::array<double, 4>{0, 0, w, h})) << "sheet " << k;
        // A turned layout keeps the paper's box as given and sets /Rotate, so width and height
        // must not be swapped in the box as well.
        EXPECT_EQ(s.rotate, sig.rotate ? 90 : 0);
        for (const auto& p : s.placed) {
            ASSERT_GE(p.source, 0) << "sheet " << k << " draws a form that is no source page";
            ++found[p.source];
            auto [g, side, lidx] = sig.pagenum(p.source, n, c.rtl, !c.foldfirst);
            EXPECT_EQ(static_cast<size_t>(side), k) << "page " << p.source;
            // This call also sets sig.crops for the index, and the search for marks below reads
            // them. Moving it after that loop would compare with the marks of the previous page.
            expectmatrix(p.m, sig.cm(lidx), fmt::format("page {}", p.source));
            // The form clips to the page's own box; the crop marks are drawn on the sheet,
            // outside the form, so nothing the page leaves open can move them.
            EXPECT_NEAR(p.bbox[0], box[0], 1e-6);
            EXPECT_NEAR(p.bbox[3], box[3], 1e-6);
            // The marks are looked up in the sheet's own content as complete strings. Without
            // crops an empty list is walked, and the sheet is searched for the start of a mark
            // instead.
            for (const auto& mark : c.crops ? sig.crops : std::vector<std::string>{})
                EXPECT_NE(s.content.find(mark), std::string::npos) << "page " << p.source << " lacks " << mark;
            EXPECT_EQ(p.formdata.find(" cm -0.70 0.00 m"), std::string::npos);
            if (!c.crops) {
                EXPECT_EQ(s.content.find(" cm -0.70 0.00 m"), std::string::npos);
            }
        }
    }
    // Counting placements catches both a lost page and one drawn twice, which the checks per form
    // cannot see.
    EXPECT_EQ(found, std::vector<int>(n, 1)) << "every source page is placed exactly once";
    EXPECT_GT(inkpixels(out, dir.path()), 50) << "the first sheet shows something";
}

TEST(MakeSignatures, SharedBooks) {
    // After the paper come the pages a side and the sheets per signature, where 0 puts the whole
    // book into one signature, then the switches for crop marks, right to left and fold first. The
    // nine-page book appears at each count a side because it never fills its last sheet.
    const std::vector<DocCase> cases = {
        {"book-8.pdf", "a4", 2, 1, false, false, false},
        {"book-9.pdf", "a4", 2, 1, true, false, false},
        {"book-9.pdf", "a4", 2, 0, false, true, false},
        {"book-8.pdf", "a3", 4, 1, false, false, false},
        {"book-16.pdf", "a3", 4, 2, true, false, false},
        {"book-16.pdf", "a3", 4, 2, false, true, true},
        {"book-9.pdf", "a3", 4, 0, true, true, false},
        {"book-16.pdf", "a2", 8, 1, true, false, false},
        {"book-16.pdf", "a2", 8, 2, false, true, false},
        {"book-9.pdf", "a2", 8, 1, false, false, true},
    };
    REQUIRE_SHARED(book, "fixtures/pdf/book-16.pdf");
    for (const auto& c : cases) checkimposition(c);
}

TEST(MakeSignatures, SmallFiles) {
    // The turned fixture is viewed as 300 x 200 and so tests the swapped sides. The last file
    // fills its cell of 421 x 595 exactly, so crop marks are asked for but none can be expected.
    const std::vector<DocCase> cases = {
        {"sig/pages-280x400.pdf", "a4", 4, 1, true, false, false},
        {"sig/pages-280x400.pdf", "a4", 4, 1, false, true, true},
        {"sig/four-rotated.pdf", "a2", 8, 0, true, false, false},
        {"sig/pages-421x595.pdf", "a4", 2, 1, true, false, false},
    };
    for (const auto& c : cases) checkimposition(c);
}

TEST(MakeSignatures, NinePagesTwoASideLeaveABlankBack) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-9.pdf");
    testsupport::ScratchDir dir;
    auto imposed = make_signatures(book.string(), 595, 842, 2, {.sigsheets = 1});
    auto& sheets = imposed.writer.pages();
    ASSERT_EQ(sheets.size(), 6u);
    // The ninth page is alone on the front of the third sheet. Its back draws nothing but must
    // still be there with the full paper size, or later sheets would print on the wrong face.
    EXPECT_EQ(sheets[4].getKey("/Resources").getKey("/XObject").getKeys().size(), 1u);
    EXPECT_EQ(sheets[5].getKey("/Resources").getKey("/XObject").getKeys().size(), 0u);
    EXPECT_EQ(rect(sheets[5].getKey("/MediaBox")), (std::array<double, 4>{0, 0, 595, 842}));
    // Nothing was written, and the document now is the imposed one.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // No output path was given, so the result lives in memory: the document's own page list now
    // holds the sheets, and the writer can save them at a later time.
    EXPECT_EQ(imposed.doc.pages().size(), 6u);
    imposed.writer.write((dir / "later.pdf").string());
    QPDF q;
    q.processFile((dir / "later.pdf").c_str());
    EXPECT_EQ(q.getAllPages().size(), 6u);
}

TEST(MakeSignatures, InMemoryDocumentKeepsItsCatalogue) {
    auto doc = PdfDocument::open(testsupport::fixture("sig/pages-280x400.pdf").string());
    Obj outlines = doc.Root().getKey("/Outlines");
    // This overload works on a document the caller already holds. The catalogue must remain the
    // same object with its outline in place, and its page tree alone is exchanged, so other
    // references to the root stay valid.
    PdfWriter writer = make_signatures(doc, 595, 842, 4, {.sigsheets = 1});
    ASSERT_TRUE(writer.trailer.has_value());
    EXPECT_TRUE(writer.trailer->getKey("/Root").isSameObjectAs(doc.Root()));
    EXPECT_TRUE(doc.Root().getKey("/Outlines").isSameObjectAs(outlines));
    EXPECT_EQ(doc.Root().getKey("/Pages").getKey("/Count").getIntValue(), 2);
    // QPDF's list of pages is checked as well as /Count, because the two can differ after the tree
    // was replaced.
    EXPECT_EQ(doc.qpdf().getAllPages().size(), 2u);
}

TEST(MakeSignatures, DestinationsFollowTheirPages) {
    testsupport::ScratchDir dir;
    fs::path out = dir / "dests.pdf";
    // 280 x 400 pages four a side on A4: page 1 sits at (297.5, 10.5) on the front.
    make_signatures(testsupport::fixture("sig/pages-280x400.pdf").string(), 595, 842, 4, {.sigsheets = 1},
                    out.string());
    QPDF q;
    q.processFile(out.c_str());
    auto pages = q.getAllPages();
    ASSERT_EQ(pages.size(), 2u);
    auto index = [&](Obj p) {
        for (size_t i = 0; i < pages.size(); ++i)
            if (pages[i].isSameObjectAs(p)) return static_cast<int>(i);
        return -1;
    };
    Obj root = q.getRoot();
    Obj names = root.getKey("/Names").getKey("/Dests").getKey("/Names");
    std::map<std::string, Obj> dests;
    // A names array alternates keys and values, so the loop goes in steps of two and stops before
    // a key that has no value.
    for (int i = 0; i + 1 < names.getArrayNItems(); i += 2)
        dests[names.getArrayItem(i).getUTF8Value()] = names.getArrayItem(i + 1);
    // first: page 1, layout 0, front; third: page 3, layout 2 (inverted), back;
    // fit: page 2, layout 1, back; dict: page 4, layout 3 (inverted), front.
    EXPECT_EQ(index(dests["first"].getArrayItem(0)), 0);
    // The first destination is (72, 720) on its page, moved by (297.5, 10.5). It lies above the
    // 400 point page, which shows that points are moved but not clipped to the page.
    EXPECT_EQ(dests["first"].getArrayItem(2).unparse(), "369.50");
    EXPECT_EQ(dests["first"].getArrayItem(3).unparse(), "730.50");
    EXPECT_EQ(index(dests["third"].getArrayItem(0)), 1);
    EXPECT_EQ(dests["third"].getArrayItem(2).unparse(), "287.50");  // 297.5 - 10
    EXPECT_EQ(dests["third"].getArrayItem(3).unparse(), "811.50");  // 831.5 - 20
    EXPECT_EQ(index(dests["fit"].getArrayItem(0)), 1);
    // /Fit has no coordinates, so replacing the page is the whole change.
    EXPECT_EQ(dests["fit"].getArrayItem(1).unparse(), "/Fit");
    // A named destination may also be a dictionary with the array under /D; the array inside has
    // to be found and moved the same way.
    Obj d = dests["dict"].getKey("/D");
    EXPECT_EQ(index(d.getArrayItem(0)), 0);
    EXPECT_EQ(d.getArrayItem(2).unparse(), "572.50");  // 577.5 - 5
    // Direct destinations of the outline and the open action move too.
    Obj item = root.getKey("/Outlines").getKey("/First").getKey("/Dest");
    EXPECT_EQ(index(item.getArrayItem(0)), 0);
    // Under page 1's matrix the point (0, 400), the top left corner of a 280 x 400 page, lands on
    // (297.5, 410.5).
    EXPECT_EQ(item.getArrayItem(2).unparse(), "297.50");
    EXPECT_EQ(item.getArrayItem(3).unparse(), "410.50");
    EXPECT_EQ(index(root.getKey("/OpenAction").getArrayItem(0)), 0);
    // No page of the source is left behind in the file.
    for (auto obj : q.getAllObjects())
        if (obj.isDictionary() && obj.getKey("/Type").isNameAndEquals("/Page")) {
            // A forgotten reference to a source page would drag that page into the output, where
            // it would be a page object outside the page tree.
            EXPECT_NE(index(obj), -1) << obj.unparse();
        }
}

TEST(MakeSignatures, CropMarksAtZeroAndNegativeMargins) {
    struct Case {
        std::string file;
        int layout;             // of page 1
    };
    // A page wider than its cell is refused rather than left to overlap its neighbour.
    EXPECT_THROW(make_signatures(testsupport::fixture("sig/pages-431x595.pdf").string(), 595, 842, 2,
                                 {.sigsheets = 1, .crops = true}),
                 OverflowError);
    for (const auto& c : std::vector<Case>{{"sig/pages-421x595.pdf", 0}}) {
        auto imposed = make_signatures(testsupport::fixture(c.file).string(), 595, 842, 2, {.sigsheets = 1, .crops = true});
        Obj sheet = imposed.writer.pages().front();
        Obj xobjects = sheet.getKey("/Resources").getKey("/XObject");
        ASSERT_EQ(xobjects.getKeys().size(), 1u);
        Obj form = xobjects.getKey(*xobjects.getKeys().begin());
        auto bbox = rect(form.getDict().getKey("/BBox"));
        double w = c.file.find("431") != std::string::npos ? 431 : 421;
        // The clip box stays the full page even though there is no margin around it, so nothing of
        // the page is cut away.
        EXPECT_EQ(bbox, (std::array<double, 4>{0, 0, w, 595})) << c.file;
        EXPECT_EQ(bufstring(form.getStreamData(qpdf_dl_generalized)).find(cropstr()), std::string::npos);
        EXPECT_EQ(bufstring(sheet.getKey("/Contents").getStreamData(qpdf_dl_generalized)).find(cropstr()),
                  std::string::npos);
    }
}

TEST(MakeSignatures, BadInputWritesNothing) {
    testsupport::ScratchDir dir;
    fs::path out = dir / "out.pdf";
    // Pages too tall for a fold margin of 11 points four a side.
    try {
        // The A4 cells leave 10.5 points above and below a 400 point page, half a point short of
        // this fold.
        make_signatures(testsupport::fixture("sig/pages-280x400.pdf").string(), 595, 842, 4,
                        {.sigsheets = 1, .foldmargin = 11}, out.string());
        ADD_FAILURE() << "no overflow";
    } catch (const OverflowError& e) {
        EXPECT_STREQ(e.what(), "Margin (17.50 pt x 10.50 pt) less than folding margin 11.00 pt");
    }
    struct Case {
        std::string file;
        std::string says;
    };
    for (const auto& c : std::vector<Case>{{"sig/damaged.pdf", "damaged.pdf"},
                                           {"sig/nopages.pdf", "no pages"},
                                           {"sig/missing.pdf", "missing.pdf"}}) {
        try {
            make_signatures(testsupport::fixture(c.file).string(), 595, 842, 4, {}, out.string());
            ADD_FAILURE() << c.file << " imposed";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    // One check after all failures: none of them may leave a file behind, not even an empty or
    // partial one.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------------------
// Command line

struct CliResult {
    int status;
    std::string out;
    std::string err;
};

CliResult pdfsig(const std::string& args, const testsupport::ScratchDir& dir) {
    // The arguments are pasted into a shell command unchanged, so callers put quotes around their
    // own paths. Both output files are overwritten by each call, so the result belongs to that run
    // alone.
    std::string cmd = fmt::format("'{}/pdfsig' {} > '{}' 2> '{}'", FOLVANE_BINARY_DIR, args, (dir / "stdout").string(),
                                  (dir / "stderr").string());
    int status = run(cmd);
    return {status, testsupport::readfile(dir / "stdout"), testsupport::readfile(dir / "stderr")};
}

TEST(PdfsigCommand, ImposesAndChecks) {
    testsupport::ScratchDir dir;
    std::string in = testsupport::fixture("sig/pages-280x400.pdf").string();
    std::string out = (dir / "imposed.pdf").string();

    auto r = pdfsig(fmt::format("'{}' -o '{}' -n 4 -s a4 -c -r", in, out), dir);
    EXPECT_EQ(r.status, 0) << r.err;
    QPDF q;
    q.processFile(out.c_str());
    EXPECT_EQ(q.getAllPages().size(), 2u);

    r = pdfsig(fmt::format("'{}' -n 4 -s a4", in), dir);
    EXPECT_EQ(r.status, 2);  // a usage error
    EXPECT_NE(r.err.find("Must specify an output file if processing an input file"), std::string::npos) << r.err;

    // Without an input file the program just checks whether the sizes work together. A fold of 11
    // exceeds the 10.5 point margin and fails, while 10 passes without printing anything to
    // stdout.
    r = pdfsig("-W 280 -H 400 --outwidth 595 --outheight 842 -n 4 -f 11", dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Paper Size Error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Margin (17.50 pt x 10.50 pt) less than folding margin 11.00 pt"), std::string::npos);
    r = pdfsig("-W 280 -H 400 -s a4 -n 4 -f 10", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");

    std::string bad = (dir / "bad.pdf").string();
    r = pdfsig(fmt::format("'{}' -o '{}' -n 4 -s b5", in, bad), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unknown paper size: b5."), std::string::npos) << r.err;
    // Three a side is turned down while the options are read, so it ends with 2, unlike the
    // unknown paper size above, which ends with 1.
    r = pdfsig(fmt::format("'{}' -o '{}' -n 3 -s a4", in, bad), dir);
    EXPECT_EQ(r.status, 2);
    r = pdfsig(fmt::format("'{}' -o '{}' -n 4 -s a4", testsupport::fixture("sig/damaged.pdf").string(), bad), dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("damaged.pdf"), std::string::npos) << r.err;
    // None of the three failed runs may have created the file they were told to write.
    EXPECT_FALSE(fs::exists(bad));

    r = pdfsig("--help", dir);
    EXPECT_EQ(r.status, 0);
    for (const char* help : {"Input PDF file", "Output PDF file (required if input PDF file)", "Number of pages per side",
                             "Paper size: name or widthxheight", "Target page height (in pts)",
                             "Target page width (in pts)", "Number of sheets per signature", "Minimum fold cut margin",
                             "Add cropmarks", "Right-to-left?", "Fold before cut", "Source page height",
                             "Source page width"})
        EXPECT_NE(r.out.find(help), std::string::npos) << help;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Links, notes and named destinations on the sheets

TEST(MakeSignatures, AnnotationsAndDestinationsFollowTheirPages) {
    testsupport::ScratchDir dir;
    const fs::path in = dir / "links.pdf";
    oddpdf::links(in);
    auto doc = PdfDocument::open(in.string());
    // Taken before the imposition, because afterwards pages() lists the sheets and this page could
    // not be reached that way.
    const Obj page2 = doc.pages()[1];
    PdfWriter writer = make_signatures(doc, 595, 842, 2, {.sigsheets = 1});
    std::vector<Obj> sheets = writer.pages();
    ASSERT_EQ(sheets.size(), 2u);

    // A 200 x 300 page two a side has margins of 221 and (595 - 300) / 2 = 147.5. The first page's
    // matrix is therefore {0, 1, -1, 0, 447.5, 421}, and the link's box [10 10 60 40] becomes
    // [407.5 431 437.5 481] on the sheet.
    Signature sig({200, 300}, {595, 842}, 2, 1, 0);
    auto placed = [&](int i) {
        auto [g, side, lidx] = sig.pagenum(i, 2, false);
        return std::pair{side, sig.cm(lidx)};
    };
    const auto [side1, m1] = placed(0);
    const auto [side2, m2] = placed(1);
    Obj annots = sheets[size_t(side1)].getKey("/Annots");
    ASSERT_TRUE(annots.isArray());
    ASSERT_EQ(annots.getArrayNItems(), 2);
    Obj link = annots.getArrayItem(0);
    EXPECT_EQ(rect(link.getKey("/Rect")), transformrect(m1, {10, 10, 60, 40}));
    EXPECT_TRUE(link.getKey("/P").isSameObjectAs(sheets[size_t(side1)]));
    Obj dest = link.getKey("/Dest");
    EXPECT_TRUE(dest.getArrayItem(0).isSameObjectAs(sheets[size_t(side2)])) << "the link points at the second page's sheet";
    // The link sits on one page and points to another, so its box moves by the first page's matrix
    // and its target by the second's. For (10, 290) that gives 157.5 and 231; the tolerance covers
    // coordinates written with two decimals.
    const Point top = applycm(m2, {10, 290});
    EXPECT_NEAR(dest.getArrayItem(2).getNumericValue(), top.x, 0.01);
    EXPECT_NEAR(dest.getArrayItem(3).getNumericValue(), top.y, 0.01);

    Obj named = doc.Root().getKey("/Dests").getKey("/chap2");
    // This name lives in the catalogue's /Dests dictionary and not in a name tree, so it is a
    // second place that has to be searched for destinations.
    EXPECT_TRUE(named.getArrayItem(0).isSameObjectAs(sheets[size_t(side2)]));
    EXPECT_FALSE(named.getArrayItem(0).isSameObjectAs(page2));

    const fs::path out = dir / "out.pdf";
    writer.write(out.string());
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' > /dev/null", out.string())), 0);
}

// An annotation goes onto the sheet itself, so a form field still finds its widget there;
// one that two pages list is copied, each page's sheet getting one in its own place.
TEST(MakeSignatures, FormFieldsKeepTheirWidgetsAndSharedAnnotationsAreCopied) {
    testsupport::ScratchDir dir;
    const fs::path in = dir / "form.pdf", out = dir / "out.pdf";
    {
        // The builder has a block of its own, so it is gone before the finished file is opened
        // again.
        oddpdf::Builder b;
        Obj p1 = b.blockpage({}, 0), p2 = b.blockpage({}, 1);
        Obj widget = b.q.makeIndirectObject(
            Obj::parse("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [10 10 60 30] >>"));
        Obj shared = b.q.makeIndirectObject(Obj::parse("<< /Type /Annot /Subtype /Square /Rect [20 200 40 220] >>"));
        p1.replaceKey("/Annots", Obj::parse("[]"));
        p1.getKey("/Annots").appendItem(widget);
        p1.getKey("/Annots").appendItem(shared);
        p2.replaceKey("/Annots", Obj::parse("[]"));
        p2.getKey("/Annots").appendItem(shared);
        Obj form = Obj::parse("<< /Fields [] >>");
        // The same indirect object is listed as a field and as an annotation. Copying it while
        // placing would leave the form pointing at a widget that is on no sheet.
        form.getKey("/Fields").appendItem(widget);
        b.q.getRoot().replaceKey("/AcroForm", form);
        b.write(in);
    }
    auto doc = PdfDocument::open(in.string());
    PdfWriter writer = make_signatures(doc, 595, 842, 2, {.sigsheets = 1});
    const std::vector<Obj> sheets = writer.pages();
    Signature sig({200, 300}, {595, 842}, 2, 1, 0);
    auto placed = [&](int i) {
        auto [g, side, lidx] = sig.pagenum(i, 2, false);
        return std::pair{sheets.at(size_t(side)), sig.cm(lidx)};
    };
    auto [sheet1, m1] = placed(0);
    auto [sheet2, m2] = placed(1);

    Obj field = doc.Root().getKey("/AcroForm").getKey("/Fields").getArrayItem(0);
    // Identity is what matters here: the widget was changed in place, so the form sees the new box
    // and the new /P.
    EXPECT_TRUE(field.isSameObjectAs(sheet1.getKey("/Annots").getArrayItem(0)));
    EXPECT_TRUE(field.getKey("/P").isSameObjectAs(sheet1));
    EXPECT_EQ(rect(field.getKey("/Rect")), transformrect(m1, {10, 10, 60, 30}));

    Obj square1 = sheet1.getKey("/Annots").getArrayItem(1), square2 = sheet2.getKey("/Annots").getArrayItem(0);
    EXPECT_FALSE(square1.isSameObjectAs(square2));
    // One object has room for one box, yet the square has to appear twice. On the first sheet side
    // it becomes [227.5 441 247.5 461], on the second [227.5 241 247.5 261], which calls for two
    // objects.
    EXPECT_EQ(rect(square1.getKey("/Rect")), transformrect(m1, {20, 200, 40, 220}));
    EXPECT_EQ(rect(square2.getKey("/Rect")), transformrect(m2, {20, 200, 40, 220}));
    EXPECT_TRUE(square2.getKey("/P").isSameObjectAs(sheet2));

    writer.write(out.string());
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' > /dev/null", out.string())), 0);
}

// A document promised to be as read is written without looking at every name, so names
// holding '#' must come through all the same.
TEST(MakeSignatures, NamesWithAHashSurviveADocumentAsRead) {
    testsupport::ScratchDir dir;
    const fs::path in = dir / "hash.pdf";
    oddpdf::hashnames(in);
    auto doc = PdfDocument::open(in.string());
    const fs::path out = dir / "out.pdf";
    make_signatures(doc, 595, 842, 2, {.asread = true}, out.string());
    auto back = PdfDocument::open(out.string());
    Obj forms = back.pages()[0].getKey("/Resources").getKey("/XObject");
    ASSERT_TRUE(forms.isDictionary());
    for (auto& [key, form] : forms.ditems())
        EXPECT_TRUE(form.getDict().getKey("/Resources").getKey("/XObject").hasKey("/Fm#A")) << key;
}

// A turned page is placed as a viewer shows it: its form carries the turn, so the same
// placement serves for it and for a plain page of the viewed size.
TEST(MakeSignatures, TurnedPagesArePlacedAsViewed) {
    testsupport::ScratchDir dir;
    const fs::path in = dir / "turned.pdf";
    oddpdf::formed(in, {.mediabox = "[0 0 300 200]", .rotate = 90});
    auto doc = PdfDocument::open(in.string());
    EXPECT_EQ(sourcesize(doc), (std::array<double, 2>{200, 300}));
    PdfWriter writer = make_signatures(doc, 595, 842, 2, {.sigsheets = 1});
    Obj xobjects = writer.pages().front().getKey("/Resources").getKey("/XObject");
    Obj form = xobjects.getKey(*xobjects.getKeys().begin());
    // The matrix sends (x, y) to (y, 300 - x), a quarter turn clockwise: the corner (300, 0)
    // arrives at the origin. /BBox is applied before the matrix, so it keeps the unturned 300 x
    // 200.
    EXPECT_EQ(form.getDict().getKey("/Matrix").unparse(), "[ 0 -1 1 0 0 300 ]");
    EXPECT_EQ(rect(form.getDict().getKey("/BBox")), (std::array<double, 4>{0, 0, 300, 200}));
}

namespace {

// A grey picture of page 1 at 72 dpi, one pixel a point.
struct Grey {
    int w = 0, h = 0;
    std::string px;
    // Ink at a point of the page as a viewer shows it (origin at the bottom left).
    bool ink(Point p) const {
        // The picture's rows run from the top down while page coordinates run upwards, so the
        // height is flipped. Points outside the picture count as white, which keeps the index
        // within px.
        const int x = int(p.x), y = h - 1 - int(p.y);
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        return static_cast<unsigned char>(px[size_t(y) * size_t(w) + size_t(x)]) < 128;
    }
};

Grey render72(const fs::path& pdf, const fs::path& dir) {
    const fs::path stem = dir / "render72";
    EXPECT_EQ(run(fmt::format("pdftoppm -gray -r 72 -f 1 -l 1 -singlefile '{}' '{}'", pdf.string(), stem.string())), 0);
    const std::string pgm = testsupport::readfile(stem.string() + ".pgm");
    std::istringstream in(pgm);
    std::string magic;
    Grey g;
    int maxval;
    in >> magic >> g.w >> g.h >> maxval;
    in.get();
    // Here too the pixels start right after the single blank that follows the header.
    g.px = pgm.substr(static_cast<size_t>(in.tellg()));
    return g;
}

}  // namespace

// On a turned page a stamp's appearance turns with the page when the page is placed on a
// sheet, and a note keeps its pop-up: what a viewer shows of the page is what the sheet
// shows where the page went.
TEST(MakeSignatures, AnnotationAppearancesTurnWithTheirPage) {
    testsupport::ScratchDir dir;
    const fs::path in = dir / "stamp.pdf", out = dir / "out.pdf";
    {
        oddpdf::Builder b;
        // The page draws nothing itself, so the ink found where the stamp sits comes from the
        // stamp.
        Obj page = b.page({.mediabox = "[0 0 300 200]", .rotate = 90}, {b.q.newStream(std::string("\n"))});
        // The left half of the appearance is black: which way it faces shows the turn.
        Obj ap = b.q.newStream(std::string("0 g 0 0 20 20 re f\n"));
        ap.getDict().replaceKey("/Type", Obj::newName("/XObject"));
        ap.getDict().replaceKey("/Subtype", Obj::newName("/Form"));
        ap.getDict().replaceKey("/BBox", Obj::parse("[0 0 40 20]"));
        // The rectangle is as large as the appearance's box, 40 x 20, so the appearance is drawn
        // without scaling. The value 4 under /F is the print flag.
        Obj stamp = b.q.makeIndirectObject(Obj::parse("<< /Type /Annot /Subtype /Stamp /F 4 /Rect [100 50 140 70] >>"));
        Obj apdict = Obj::newDictionary();
        apdict.replaceKey("/N", ap);
        stamp.replaceKey("/AP", apdict);
        Obj note = b.q.makeIndirectObject(Obj::parse("<< /Type /Annot /Subtype /Text /Rect [200 150 220 170] /Contents (n) >>"));
        Obj popup = b.q.makeIndirectObject(Obj::parse("<< /Type /Annot /Subtype /Popup /Rect [220 100 290 160] >>"));
        note.replaceKey("/Popup", popup);
        popup.replaceKey("/Parent", note);
        Obj annots = Obj::newArray();
        for (Obj a : {stamp, note, popup}) annots.appendItem(a);
        page.replaceKey("/Annots", annots);
        b.write(in);
    }
    // Both renders use the same file name in the directory. The first picture is already in memory
    // when the second one overwrites it.
    const Grey before = render72(in, dir.path());
    ASSERT_EQ(before.w, 200);

    auto doc = PdfDocument::open(in.string());
    // Must be fetched before make_signatures, because the document's first page is a sheet
    // afterwards.
    const Matrix toview = viewmatrix(doc.pages()[0]);
    PdfWriter writer = make_signatures(doc, 595, 842, 4, {.sigsheets = 1});
    Obj sheet = writer.pages()[0];
    writer.write(out.string());
    ASSERT_EQ(run(fmt::format("qpdf --check '{}' > /dev/null", out.string())), 0);
    const Grey after = render72(out, dir.path());

    Signature sig({200, 300}, {595, 842}, 4, 1, 0);
    const auto [g, side, lidx] = sig.pagenum(0, 1, false);
    ASSERT_EQ(side, 0);
    const Matrix place = sig.cm(lidx);
    const Matrix sheetview = viewmatrix(sheet);
    // The quarters of the stamp, as the viewer showed them and where they went.
    const auto stampview = transformrect(toview, {100, 50, 140, 70});
    int inked = 0;
    for (double fx : {0.25, 0.75})
        for (double fy : {0.25, 0.75}) {
            const Point p{stampview[0] + fx * (stampview[2] - stampview[0]),
                          stampview[1] + fy * (stampview[3] - stampview[1])};
            const Point q = applycm(sheetview, applycm(place, p));
            EXPECT_EQ(after.ink(q), before.ink(p)) << "at " << fx << ", " << fy;
            inked += before.ink(p);
        }
    // Without this count two blank pictures would agree at each point and the comparison would
    // prove nothing.
    EXPECT_EQ(inked, 2) << "half the stamp is black";

    Obj annots = sheet.getKey("/Annots");
    ASSERT_TRUE(annots.isArray());
    ASSERT_EQ(annots.getArrayNItems(), 3);
    Obj note = annots.getArrayItem(1), popup = annots.getArrayItem(2);
    // Note and pop-up refer to each other. Both links must lead to the objects that are now on the
    // sheet, or a viewer would open a pop-up that is not there.
    EXPECT_TRUE(note.getKey("/Popup").isSameObjectAs(popup));
    EXPECT_TRUE(popup.getKey("/Parent").isSameObjectAs(note));
    // The view transform comes first and the placement second. The box [220 100 290 160] is seen
    // as [100 10 160 80] and lands on [397.5 70.5 457.5 140.5].
    EXPECT_EQ(rect(popup.getKey("/Rect")), transformrect(compose(toview, place), {220, 100, 290, 160}));
}
