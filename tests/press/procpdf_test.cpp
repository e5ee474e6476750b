/*
 * Runs the prepress driver procpdf on small PDFs in scratch directories and checks what it leaves
 * behind: the map it returns, the files on disk, the pages inside them and the errors it reports.
 * Inputs are either built through QPDF by the helpers or copied from shared fixtures, then the
 * results are reopened with PdfDocument or passed to the qpdf command line tool. The tests share
 * no state, so they can run in any order. The book.tex path is passed as a name and is not created
 * here.
 */
#include "press/procpdf.h"

#include <gtest/gtest.h>

#include "support/mkpdf.h"
#include "pdf/pdfobj.h"
#include "pdf/pdfsanitise.h"
#include "support/testsupport.h"
#include "utils/colours.h"

using namespace folvane;
using namespace folvane::pdf;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Collects what the driver reports. The reporter captures this, so the Reports object has to
// outlive the callback and stay where it is in memory.
struct Reports {
    std::vector<std::pair<std::string, ErrorOptions>> seen;
    ErrorReporter reporter() {
        return [this](const std::string& t, const ErrorOptions& o) { seen.emplace_back(t, o); };
    }
};

// A page's /Contents may be one stream or an array of streams. Array parts are decoded and joined
// in order with nothing between them, so a search can match across a boundary. An index past the
// last page throws from at().
std::string pagecontent(PdfDocument& doc, size_t index) {
    Obj contents = doc.pages().at(index).getKey("/Contents");
    std::string text;
    if (contents.isArray())
        for (auto& c : contents.getArrayAsVector()) text += decodeddata(c);
    else
        text = decodeddata(contents);
    return text;
}

// Like mkpdf::write, with every page of the given media box.
void writepages(const fs::path& path, const std::vector<std::string>& contents, const std::string& box) {
    QPDF q;
    q.emptyPDF();
    QPDFPageDocumentHelper pages(q);
    // The false appends, so pages keep the order of the vector; true would put each new page
    // first.
    for (auto& c : contents) pages.addPage(QPDFPageObjectHelper(mkpdf::page(q, c, box)), false);
    QPDFWriter w(q, path.c_str());
    w.write();
}

// Zero means that qpdf ran and found nothing to say: it exits non-zero for warnings as well as
// errors, and the shell does the same when the tool isn't on the PATH. Its output is discarded, so
// a failing test shows just the status.
int qpdfcheck(const fs::path& p) { return std::system(("qpdf --check '" + p.string() + "' >/dev/null 2>&1").c_str()); }

}  // namespace

TEST(ProcPdf, SheetSizeTexts) {
    struct Case {
        std::string text;
        double w, h;
    };
    // Expected sizes are in points of 72.27 to the inch: 8.5in gives 8.5 * 72.27 = 614.295, and
    // 210mm gives 210 * 2.845275591 = 597.50787411. Text after the unit, such as (A4), is ignored.
    // An unknown unit makes its own dimension 0 and leaves the other intact, and text with no
    // sizes gives 0 for both.
    const Case cases[] = {
        {"210mm, 297mm (A4)", 597.50787411, 845.046850527},
        {"8.5in, 11in", 614.295, 794.97},
        {"595 pt, 842 pt", 595, 842},
        {" 10 furlongs, 5mm", 0, 5 * 2.845275591},
        {"nothing", 0, 0},
    };
    for (const auto& c : cases) {
        auto [w, h] = _get_sheet_dims(c.text);
        EXPECT_NEAR(w, c.w, 1e-9) << c.text;
        EXPECT_NEAR(h, c.h, 1e-9) << c.text;
    }
}

TEST(ProcPdf, ScreenAloneDoesNothing) {
    ScratchDir dir;
    mkpdf::write(dir / "book.pdf", {"0 0 m 10 10 l S"});
    Reports r;
    EXPECT_TRUE(procpdf((dir / "book.tex").string(), (dir / "book.pdf").string(), "Screen", r.reporter()).empty());
    // One entry, the input itself, shows that no output or temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(r.seen.empty());
}

TEST(ProcPdf, StripInfoAloneMovesTheInputAside) {
    ScratchDir dir;
    const fs::path book = dir / "book.pdf";
    {
        QPDF q;
        q.emptyPDF();
        auto info = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Title (Secret) /ModDate (D:2020) >>"));
        q.getTrailer().replaceKey("/Info", info);
        QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(mkpdf::page(q, "0 0 m 1 1 l S")), false);
        QPDFWriter w(q, book.c_str());
        w.write();
    }
    Reports r;
    auto result = procpdf((dir / "book.tex").string(), book.string(), "Screen", r.reporter(), {}, true);
    const std::string original = (dir / "book.prepress.pdf").string();
    // The whole map is compared, so an additional entry such as ResultFinished would fail here
    // too.
    EXPECT_EQ(result, (std::map<std::string, std::string>{{ResultOriginal, original}}));
    ASSERT_TRUE(fs::exists(original));
    auto stripped = PdfDocument::open(book.string());
    EXPECT_TRUE(stripped.Info().isNull()) << "no PieceInfo, so the whole dictionary goes";
    EXPECT_EQ(qpdfcheck(book), 0);
    auto kept = PdfDocument::open(original);
    EXPECT_EQ(kept.Info().getKey("/Title").getUTF8Value(), "Secret");
}

// Given an output path, the driver leaves the input where it is and as it was. Each page
// becomes a form drawn scaled and centred on the sheet.
TEST(ProcPdf, ScaleToFitWritesToTheGivenPathAndLeavesTheInput) {
    ScratchDir dir;
    const fs::path book = dir / "book.pdf";
    writepages(book, {"0 0 m 612 792 l S", "1 1 m 2 2 l S"}, "[0 0 612 792]");
    // Taken before the run, so the later comparison covers the bytes and not just the file's
    // existence.
    const std::string before = testsupport::readfile(book);
    Reports r;
    auto result = procpdf((dir / "book.tex").string(), book.string(), "Screen", r.reporter(), {}, false,
                          {.scaletofit = true, .output_filepath = (dir / "out.pdf").string()});
    EXPECT_FALSE(result.contains(ResultOriginal));
    EXPECT_EQ(testsupport::readfile(book), before);
    EXPECT_FALSE(fs::exists(dir / "book.prepress.pdf"));
    ASSERT_TRUE(fs::exists(dir / "out.pdf"));
    EXPECT_EQ(qpdfcheck(dir / "out.pdf"), 0);
    auto doc = PdfDocument::open((dir / "out.pdf").string());
    ASSERT_EQ(doc.pages().size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const std::string content = pagecontent(doc, i);
        // The smaller ratio wins: 597.5079 / 612 = 0.97632 against 845.0469 / 792 = 1.067. Width
        // then fills the sheet, giving x offset 0, and the height left over is halved: (845.0469 -
        // 792 * 0.97632) / 2 = 35.9007. Searching with rfind from position 0 makes this a prefix
        // test, so content may follow the Q.
        EXPECT_EQ(content.rfind("q 0.97632 0 0 0.97632 0 35.900683 cm /P0 Do Q", 0), 0u) << content;
        auto box = rect(doc.pages()[i].getKey("/MediaBox"));
        // No sheet size was passed, and the box is still the 210mm by 297mm one, rounded to four
        // decimals.
        EXPECT_DOUBLE_EQ(box[2], 597.5079);
        EXPECT_DOUBLE_EQ(box[3], 845.0469);
    }
}

// With an output path and nothing to change, the output is a plain copy.
TEST(ProcPdf, ScreenWithAnOutputPathWritesACopy) {
    ScratchDir dir;
    const fs::path book = dir / "book.pdf";
    writepages(book, {"0 0 m 10 10 l S"}, "[0 0 612 792]");
    Reports r;
    procpdf((dir / "book.tex").string(), book.string(), "Screen", r.reporter(), {}, false,
            {.output_filepath = (dir / "out.pdf").string()});
    ASSERT_TRUE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(fs::exists(book));
    auto copy = PdfDocument::open((dir / "out.pdf").string());
    EXPECT_EQ(pagecontent(copy, 0), "0 0 m 10 10 l S");
}

// The paper-size message is said once: to the reporter when there is one, else on standard
// error. Standard output is never the driver's to write on.
TEST(ProcPdf, MarginsTooSmallReportThePaperSizeErrorOnce) {
    ScratchDir dir;
    const fs::path book = dir / "book.pdf";
    writepages(book, std::vector<std::string>(8, "0 0 m 10 10 l S"), "[0 0 612 792]");
    // Both passes use the same directory. That works because a failed run leaves the input in
    // place and writes no out.pdf, which the checks below confirm.
    for (const bool withreporter : {true, false}) {
        SCOPED_TRACE(withreporter ? "with a reporter" : "without a reporter");
        Reports r;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        auto result = procpdf((dir / "book.tex").string(), book.string(), "None",
                              withreporter ? r.reporter() : folvane::ErrorReporter{}, {}, false,
                              {.sheetsize = "100pt, 100pt", .pgsperspread = 8, .foldcutmargin = 20,
                               .output_filepath = (dir / "out.pdf").string()});
        // Both captures are ended before the continue and before any ASSERT that could return
        // early, since a capture left open would break the next pass or a later test.
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(result.empty());
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
        EXPECT_TRUE(fs::exists(book));
        if (!withreporter) {
            EXPECT_NE(said.find("larger than its cell"), std::string::npos) << said;
            // With no reporter nothing lands in r.seen, so the remaining checks don't apply.
            continue;
        }
        EXPECT_EQ(said, "");
        ASSERT_EQ(r.seen.size(), 1u);
        EXPECT_EQ(r.seen[0].first, "Try adjusting the output paper size to account for the number of pages you want");
        EXPECT_EQ(r.seen[0].second.title, "Paper Size Error");
        EXPECT_NE(r.seen[0].second.secondary.find("larger than its cell"), std::string::npos)
            << r.seen[0].second.secondary;
    }
}

TEST(ProcPdf, CmykImposedOnARealBook) {
    REQUIRE_SHARED(fixture, "fixtures/pdf/book-8.pdf");
    ScratchDir dir;
    const fs::path book = dir / "book.pdf";
    // Works on a copy, so the shared fixture can't be moved or altered by the driver.
    fs::copy_file(fixture, book);
    Reports r;
    auto result = procpdf((dir / "book.tex").string(), book.string(), "CMYK", r.reporter(), {}, false,
                          {.sheetsize = "297mm, 420mm (A3)", .pgsperspread = 4,
                           .output_filepath = (dir / "out.pdf").string()});
    // The map keeps the name derived from the input, colour mode and pages per side even when an
    // output path is given. The file itself is at that output path, so callers can't open the
    // mapped name in this case.
    EXPECT_EQ(result, (std::map<std::string, std::string>{{ResultFinished, (dir / "book_cmyk_4up.pdf").string()}}));
    EXPECT_FALSE(fs::exists(dir / "book_cmyk_4up.pdf"));
    ASSERT_TRUE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(fs::exists(book));
    EXPECT_EQ(qpdfcheck(dir / "out.pdf"), 0);
    auto doc = PdfDocument::open((dir / "out.pdf").string());
    EXPECT_EQ(doc.pages().size(), 2u) << "8 pages, 4 a side: one sheet, two sides";
    for (size_t i = 0; i < doc.pages().size(); ++i) {
        const std::string content = pagecontent(doc, i);
        // The operator rg sets an RGB fill colour, which should be gone after conversion to CMYK.
        // Its operands come first, hence the leading space.
        EXPECT_EQ(content.find(" rg"), std::string::npos);
    }
}

TEST(ProcPdf, CoverPagesGoToAFileOfTheirOwn) {
    REQUIRE_SHARED(fixture, "fixtures/pdf/book-16-marked.pdf");
    ScratchDir dir;
    const fs::path book = dir / "book.pdf";
    fs::copy_file(fixture, book);
    auto original = PdfDocument::open(book.string());
    // The expected counts come from the fixture's own marks. A page with another category adds to
    // neither, so the two may sum to less than the page total.
    size_t covers = 0, unmarked = 0;
    for (auto& page : original.pages()) {
        auto category = insertioncategory(page);
        covers += category == "cover";
        unmarked += !category;
    }
    Reports r;
    auto result = procpdf((dir / "book.tex").string(), book.string(), "Gray", r.reporter(), {}, false,
                          {.cover = true});
    // An ASSERT, because at() below would throw on a missing key.
    ASSERT_TRUE(result.count("cover")) << "the fixture marks cover pages";
    EXPECT_EQ(result.at("cover"), (dir / "book_cover.pdf").string());
    EXPECT_EQ(result.at(ResultFinished), (dir / "book_gray.pdf").string());
    auto cover = PdfDocument::open(result.at("cover"));
    auto rest = PdfDocument::open(result.at(ResultFinished));
    // Without this, a fixture with no cover pages could match an empty cover file, 0 against 0.
    EXPECT_GT(covers, 0u);
    EXPECT_EQ(cover.pages().size(), covers);
    // Other insertions are pulled out too and only written with burst.
    EXPECT_EQ(rest.pages().size(), unmarked);
    EXPECT_EQ(qpdfcheck(result.at("cover")), 0);
    EXPECT_EQ(qpdfcheck(result.at(ResultFinished)), 0);
}
