/*
 * Tests how highlight annotations that belong to one passage are merged, and how a location file
 * trims them to the place where the passage starts and ends. annotdoc writes a one-page document
 * from annotation texts, fixhighlights changes it in memory, and the tests read the annotations or
 * the new content stream from the same document. The last two tests call readparlocs on its own,
 * with well-formed, malformed and very long lines.
 */
#include "pdf/fixcol/highlights.h"

#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "support/mkpdf.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;
using testsupport::writefile;

namespace {
// Coordinates are in units of 1/65536 point: the start is x = 6553600 / 65536 = 100, y = 705, and
// the end is x = 150, y = 692, both on page 1. The start thus lies in a box from y 700 to 712 and
// the end in one from 686 to 698, as the tests below use them.
const char* R1LOCS = "\\startannot{R1}{6553600}{46202880}{1}\n\\endannot{R1}{9830400}{45350912}{1}\n";

// A one-page document whose page carries the given annotations (PDF syntax, one each).
std::string annotdoc(const ScratchDir& dir, const std::vector<std::string>& annots) {
    QPDF q;
    q.emptyPDF();
    auto page = mkpdf::page(q, "0 g 10 10 m 20 20 l S", "[0 0 400 800]");
    Obj arr = Obj::newArray();
    // The order of the texts is the order in /Annots, on which both the grouping and the placing
    // of the results depend.
    for (auto& a : annots) arr.appendItem(q.makeIndirectObject(Obj::parse(a)));
    page.replaceKey("/Annots", arr);
    QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(page), false);
    auto path = (dir / "in.pdf").string();
    QPDFWriter w(q, path.c_str());
    w.write();
    return path;
}

std::vector<double> nums(Obj a) {
    std::vector<double> out;
    for (auto& v : a.aitems()) out.push_back(v.getNumericValue());
    return out;
}

// The default /Ref puts boxes into one group; annotations with equal references are merged.
std::string hl(const std::string& sub, const std::string& rect, const std::string& extra = "/Ref (R1)") {
    return "<< /Type /Annot /Subtype " + sub + " /Rect " + rect + " /C [1 1 0] " + extra + " >>";
}
}  // namespace

TEST(Highlights, HighlightPassageTrimmedToItsLocations) {
    struct Case {
        std::string name, locs;
        std::vector<double> quads;
    };
    // Eight numbers per box: lower left, lower right, upper left, upper right. Trimming replaces
    // the left x of the first box by 100 and the right x of the last by 150. In the third case y
    // is 40000000 / 65536, about 610, which lies in no box, so nothing is trimmed.
    const std::vector<double> untrimmed{72, 700, 300, 700, 72, 712, 300, 712, 72, 686, 200, 686, 72, 698, 200, 698};
    std::vector<Case> cases{
        {"trimmed", R1LOCS, {100, 700, 300, 700, 100, 712, 300, 712, 72, 686, 150, 686, 72, 698, 150, 698}},
        {"other page", "\\startannot{R1}{6553600}{46202880}{2}\n", untrimmed},
        {"y outside the box", "\\startannot{R1}{6553600}{40000000}{1}\n", untrimmed},
        {"start only (end = start, outside the last box)", "\\startannot{R1}{6553600}{46202880}{1}\n",
         {100, 700, 300, 700, 100, 712, 300, 712, 72, 686, 200, 686, 72, 698, 200, 698}},
        {"end only", "junk\n\\endannot{R1}{9830400}{45350912}{1}\n",
         {72, 700, 300, 700, 72, 712, 300, 712, 72, 686, 150, 686, 72, 698, 150, 698}},
        {"no file", "", untrimmed},
    };
    for (auto& c : cases) {
        ScratchDir dir;
        auto doc = PdfDocument::open(annotdoc(dir, {hl("/Highlight", "[72 700 300 712]"), hl("/Highlight", "[72 686 200 698]")}));
        std::optional<std::string> locs;
        if (!c.locs.empty()) {
            writefile(dir / "book.parlocs", c.locs);
            locs = (dir / "book.parlocs").string();
        } else {
            // A path to a file that does not exist has to act like no locations at all, not fail.
            locs = (dir / "missing.parlocs").string();
        }
        fixhighlights(doc, locs);
        Obj annots = doc.pages()[0].getKey("/Annots");
        ASSERT_EQ(annots.getArrayNItems(), 1) << c.name;
        Obj a = annots.getArrayItem(0);
        EXPECT_EQ(nums(a.getKey("/QuadPoints")), c.quads) << c.name;
        // The same in all cases, trimmed or not: the second line still begins at 72 and the first
        // still ends at 300.
        EXPECT_EQ(nums(a.getKey("/Rect")), (std::vector<double>{72, 686, 300, 712})) << c.name;
        EXPECT_FALSE(a.hasKey("/Ref")) << c.name;
        EXPECT_EQ(nametext(a.getKey("/Subtype")), "/Highlight");
    }
}

TEST(Highlights, BackgroundBecomesAnOutlineBeneathThePage) {
    ScratchDir dir;
    auto doc = PdfDocument::open(annotdoc(dir, {hl("/Background", "[72 700 300 712]", "/Ref (R1) /Margin 2"),
                                                hl("/Background", "[72 686 200 698]", "/Ref (R1) /Margin 2")}));
    writefile(dir / "b.parlocs", R1LOCS);
    fixhighlights(doc, (dir / "b.parlocs").string());
    Obj page = doc.pages()[0];
    EXPECT_FALSE(page.hasKey("/Annots"));
    Obj contents = page.getKey("/Contents");
    ASSERT_TRUE(contents.isArray());
    ASSERT_EQ(contents.getArrayNItems(), 2);
    // The margin of 2 widens the boxes sideways only: 300 becomes 302, 150 becomes 152, 72 becomes
    // 70 and the trimmed start 100 becomes 98. The path runs down the right edges and up the left
    // ones, stepping at 700 on the right and 698 on the left, so the gap between the lines is
    // filled as well.
    EXPECT_EQ(streamdata(contents.getArrayItem(0)),
              "q\n1 1 0 rg\n302 712 m\n302 700 l\n152 700 l\n152 686 l\n70 686 l\n70 698 l\n98 698 l\n98 712 l\nh f\nQ");
    EXPECT_TRUE(contents.getArrayItem(0).isIndirect());
    EXPECT_EQ(decodeddata(contents.getArrayItem(1)), "0 g 10 10 m 20 20 l S");
}

TEST(Highlights, OutlineMergesVerticalRuns) {
    // Three boxes of one width: the right and left edges are single vertical runs.
    ScratchDir dir;
    auto doc = PdfDocument::open(annotdoc(dir, {hl("/Background", "[10 30 50 40]", "/Ref 7"),
                                                hl("/Background", "[10 20 50 30]", "/Ref 7"),
                                                hl("/Background", "[10 10 50 20]", "/Ref 7")}));
    fixhighlights(doc);
    // Four corners are left of twelve: the boxes touch at y 30 and 20 with equal edges, so no
    // points are needed there.
    EXPECT_EQ(streamdata(doc.pages()[0].getKey("/Contents").getArrayItem(0)),
              "q\n1 1 0 rg\n50 40 m\n50 10 l\n10 10 l\n10 40 l\nh f\nQ");
}

TEST(Highlights, OtherAnnotationsAndOrder) {
    ScratchDir dir;
    const std::string link1 = "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /Border [0 0 0] >>";
    const std::string link2 = "<< /Type /Annot /Subtype /Link /Rect [20 0 30 10] >>";
    const std::string done = "<< /Type /Annot /Subtype /Highlight /Rect [0 0 5 5] /QuadPoints [0 0 5 0 0 5 5 5] /Ref (R9) >>";
    auto doc = PdfDocument::open(annotdoc(dir, {hl("/Highlight", "[0 50 10 60]", "/Ref (A)"), link1,
                                                hl("/Highlight", "[0 0 10 10]", ""),  // no Ref: dropped
                                                hl("/Highlight", "[0 40 10 50]", "/Ref (B)"), link2, done,
                                                hl("/Highlight", "[0 30 10 40]", "/Ref (A)")}));
    fixhighlights(doc);
    Obj annots = doc.pages()[0].getKey("/Annots");
    // Of seven annotations, the second box of A merges into the first and the one without a
    // reference goes, which leaves five.
    ASSERT_EQ(annots.getArrayNItems(), 5);
    // Group A, then the others where the first of them stood, then group B.
    EXPECT_EQ(nums(annots.getArrayItem(0).getKey("/Rect")), (std::vector<double>{0, 30, 10, 60}));
    EXPECT_EQ(nametext(annots.getArrayItem(1).getKey("/Subtype")), "/Link");
    EXPECT_EQ(nametext(annots.getArrayItem(2).getKey("/Subtype")), "/Link");
    EXPECT_TRUE(annots.getArrayItem(3).hasKey("/Ref"));  // already finished: untouched
    EXPECT_EQ(nums(annots.getArrayItem(4).getKey("/Rect")), (std::vector<double>{0, 40, 10, 50}));

    // Only links: the page is left exactly as it was.
    ScratchDir dir2;
    // annotdoc uses a fixed file name, so a second document in the same directory would overwrite
    // the first one's file.
    auto links = PdfDocument::open(annotdoc(dir2, {link1, link2}));
    Obj before = links.pages()[0].getKey("/Annots");
    fixhighlights(links);
    Obj after = links.pages()[0].getKey("/Annots");
    EXPECT_TRUE(after.isSameObjectAs(before));
    EXPECT_EQ(objtext(after.getArrayItem(0)), objtext(before.getArrayItem(0)));
}

TEST(Highlights, ReadsLocationFiles) {
    ScratchDir dir;
    writefile(dir / "l.parlocs",
              "% comment\n\\startannot{R1}{65536}{131072}{3}\r\n\\endannot{R1}{196608}{262144}{4}\n"
              "\\endannot{R2}{65536}{65536}{1}\n\\startannot{R3}{x}{1}{1}\n  \\startannot{R4}{1}{1}{1}\n"
              "\\startannot{a{b}{655360}{0}{2}\n");
    auto locs = readparlocs((dir / "l.parlocs").string());
    // Checked before the access below, because operator[] would insert an empty entry for an
    // absent key, and its start could not be read.
    ASSERT_TRUE(locs.count("R1"));
    EXPECT_EQ(locs["R1"].start->x, 1.0);
    EXPECT_EQ(locs["R1"].start->y, 2.0);
    EXPECT_EQ(locs["R1"].start->page, 3);
    EXPECT_EQ(locs["R1"].end->x, 3.0);
    EXPECT_EQ(locs["R1"].end->page, 4);
    EXPECT_FALSE(locs["R2"].start);
    EXPECT_TRUE(locs["R2"].end);
    EXPECT_FALSE(locs.count("R3"));  // not a number
    EXPECT_FALSE(locs.count("R4"));  // not at the line start
    ASSERT_TRUE(locs.count("a{b"));  // fields end at the first closing brace
    // 655360 / 65536 = 10.
    EXPECT_EQ(locs["a{b"].start->x, 10.0);
    EXPECT_TRUE(readparlocs((dir / "none.parlocs").string()).empty());
    EXPECT_TRUE(readparlocs(std::nullopt).empty());
}

TEST(Highlights, LongLocationLinesAreReadInOnePass) {
    // Megabyte lines: a long reference, a long number field, braces without an end.
    ScratchDir dir;
    const std::string mb(size_t(1) << 20, 'x');
    std::string braces;
    for (int i = 0; i < (1 << 19); ++i) braces += "}{";
    // The number field is a million zeros before 65536 and must still read as 1. The third line
    // has no closing brace and gives no entry. In the last one the page field closes at once and
    // is empty, with half a million brace pairs behind it; searching the rest again from each
    // brace would take time that grows with the square of the length.
    writefile(dir / "long.parlocs", "\\startannot{" + mb + "}{65536}{131072}{2}\n" + "\\endannot{R1}{" +
                                        std::string(size_t(1) << 20, '0') + "65536}{0}{1}\n" + "\\startannot{" + mb +
                                        "\n" + "\\startannot{R2}{1}{2}{" + braces + "\n");
    auto locs = readparlocs((dir / "long.parlocs").string());
    ASSERT_TRUE(locs.count(mb));
    EXPECT_EQ(locs[mb].start->y, 2.0);
    EXPECT_EQ(locs[mb].start->page, 2);
    ASSERT_TRUE(locs.count("R1"));
    EXPECT_EQ(locs["R1"].end->x, 1.0);
    EXPECT_FALSE(locs.count("R2"));  // its page is no number
}
