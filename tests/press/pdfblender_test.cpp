/*
 * Runs the page blender and checks both what it prints and what it writes. A typical test copies a
 * four-page fixture into a scratch directory, blends it, then opens the result with QPDF and works
 * out which source pages each output page draws. It does this by comparing the decoded stream of
 * each drawn form with the decoded content of the source pages, so the source contents have to be
 * read by the same joining rule the blender follows. The remaining tests cover path cleaning,
 * range suffixes, the blank page, refused input, warnings, a rendered book and the command line
 * program.
 */
#include "press/pdfblender.h"

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "errors.h"
#include "support/oddpdf.h"
#include "support/testsupport.h"

using namespace folvane;
using folvane::pdf::Obj;
namespace fs = std::filesystem;

namespace {

std::string bufstring(std::shared_ptr<Buffer> b) {
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

std::string contentof(Obj page) {
    std::string data;
    Obj c = page.getKey("/Contents");
    if (c.isStream()) return bufstring(c.getStreamData(qpdf_dl_generalized));
    // A form takes a lone stream of an array as it is, and joins several with line breaks.
    if (c.getArrayNItems() == 1) return bufstring(c.getArrayItem(0).getStreamData(qpdf_dl_generalized));
    // Each stream gets a break after it, the last one included, so streams A and B give "A\nB\n".
    // readblend compares whole strings with ==, so one break more or less here would leave a form
    // without a matching source page.
    for (auto& s : c.aitems()) data += bufstring(s.getStreamData(qpdf_dl_generalized)) + "\n";
    return data;
}

std::vector<std::string> pagecontents(const fs::path& path) {
    QPDF q;
    q.processFile(path.c_str());
    std::vector<std::string> out;
    for (auto page : q.getAllPages()) out.push_back(contentof(page));
    return out;
}

struct BlendedPage {
    std::array<double, 4> mediabox;
    int rotate;                // 0 when the page has none
    std::vector<int> stacked;  // source page numbers (from 1) in drawing order
};

// Reads a blended file: each page's box and turn, and which source pages its forms hold,
// in the order they are drawn.
std::vector<BlendedPage> readblend(const fs::path& path, const std::vector<std::string>& sources) {
    QPDF q;
    q.processFile(path.c_str());
    std::vector<BlendedPage> out;
    for (auto page : q.getAllPages()) {
        BlendedPage b{pdf::rect(page.getKey("/MediaBox")),
                      page.getKey("/Rotate").isInteger() ? int(page.getKey("/Rotate").getIntValue()) : 0, {}};
        std::istringstream in(contentof(page));
        std::string tok, name;
        // A form is drawn as "/Name Do", so the loop remembers the last token that starts with a
        // slash and looks it up when Do arrives. Graphics state and matrices are skipped, since
        // these tests ask for the order of the pages and not for their position.
        while (in >> tok) {
            if (tok[0] == '/') name = tok;
            if (tok != "Do") continue;
            Obj form = page.getKey("/Resources").getKey("/XObject").getKey(name);
            EXPECT_TRUE(form.isStream()) << name;
            std::string data = bufstring(form.getStreamData(qpdf_dl_generalized));
            // Pages are numbered from 1 so that 0 can mean no match. If two source pages had the
            // same content the later one would win, so the fixtures need pages that differ.
            int which = 0;
            for (size_t i = 0; i < sources.size(); ++i)
                if (data == sources[i]) which = static_cast<int>(i) + 1;
            EXPECT_NE(which, 0) << "a form that is no source page";
            b.stacked.push_back(which);
        }
        out.push_back(b);
    }
    return out;
}

// std::system returns a wait status and not the exit code itself. A command ended by a signal has
// no exit code and gives -1, which no caller expects.
int run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A copy of one of our small files in a scratch directory, so that default output names
// land there.
fs::path copyfixture(const testsupport::ScratchDir& dir, const std::string& name) {
    fs::path to = dir / name;
    fs::copy_file(testsupport::fixture("sig/" + name), to);
    // copy_file carries the permissions of the source over, so a fixture from a read-only source
    // tree would otherwise give a read-only copy.
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    return to;
}

std::vector<std::string> dirnames(const testsupport::ScratchDir& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename().string());
    // The order of a directory_iterator is unspecified; sorting lets callers compare against a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(NormalizePath, Cleans) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"C:\\docs\\book.pdf\"", "C:/docs/book.pdf"},
        {"  \"C:\\docs\\book.pdf\" \n", "C:/docs/book.pdf"},
        {"a///b", "a/b"},
        {"a//b//c", "a/b/c"},
        {"x://y", "x://y"},
        {"x:///y", "x://y"},
        {"x:////y/", "x://y/"},
        {"\\\\server\\share\\f.pdf", "/server/share/f.pdf"},
        {"'/tmp/a b.pdf'", "/tmp/a b.pdf"},
        {"\"'quoted'\"", "quoted"},
        {"plain.pdf", "plain.pdf"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalize_path(in), want) << in;
}

TEST(RangeSuffix, NamesTheRange) {
    struct Case {
        std::optional<int> start, end;
        std::string want;
    };
    // The last argument of the call, 4, is the page count. An end past it is cut back, so 3 to 5
    // is named "-3-4", and a start without an end gives "-2ff". Without a start there is no suffix
    // even when an end is given, so a blend of pages 1 to 2 asked for by its end alone has the
    // same name as a full blend.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, ""}, {std::nullopt, 2, ""}, {2, std::nullopt, "-2ff"},
        {3, 5, "-3-4"}, {1, 2, "-1-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_range_suffix(c.start, c.end, 4), c.want);
}

// The pages are stacked as a viewer shows them, so the blank page is the first page as
// viewed: its inherited 200 x 300 box turned by its inherited Rotate 90, upright.
TEST(BlankPage, TakesTheViewedSizeEvenWhenInherited) {
    QPDF q;
    q.processFile(testsupport::fixture("sig/four-rotated.pdf").c_str());
    Obj first = q.getAllPages().front();
    // hasKey looks at the page's own dictionary. Were the box stored there, the test would pass
    // without the lookup through the page tree ever being tried.
    ASSERT_FALSE(first.hasKey("/MediaBox"));  // the fixture keeps it on the page tree
    Obj blank = make_blank_page_like(first);
    EXPECT_TRUE(blank.isIndirect());
    EXPECT_EQ(blank.getKey("/MediaBox").unparse(), "[ 0 0 300 200 ]");
    EXPECT_FALSE(blank.hasKey("/Rotate"));
    EXPECT_EQ(blank.getKey("/Resources").unparse(), "<< >>");
    EXPECT_EQ(blank.getKey("/Contents").unparse(), "[ ]");
}

TEST(BlendPdf, RangeOfPagesWithDefaultName) {
    testsupport::ScratchDir dir;
    fs::path in = copyfixture(dir, "four-rotated.pdf");
    // Both streams are captured apart because the messages belong on stderr while stdout stays
    // empty. Each capture has to be fetched before the same stream is captured again, as
    // GoogleTest allows one at a time.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Asking for pages 3 to 5 of a four-page file is no error: the end is cut to 4, and the name
    // and the stack both show the shortened range.
    std::string out = blend_pdf(in.string(), std::nullopt, 3, 5);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(out, (dir / "four-rotated-blend-3-4.pdf").string());
    EXPECT_EQ(printed, fmt::format("PDF: {}\nWrote: {}\n", in.string(), out));
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' > /dev/null", out)), 0);
    auto pages = readblend(out, pagecontents(in));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].mediabox, (std::array<double, 4>{0, 0, 300, 200}));
    EXPECT_EQ(pages[0].rotate, 0);
    EXPECT_EQ(pages[0].stacked, (std::vector<int>{3, 4}));
}

TEST(BlendPdf, Selections) {
    struct Case {
        std::optional<int> start, end;
        bool mirrored;
        std::string name;                        // default output name
        std::vector<std::vector<int>> stacked;   // per output page
        std::string says;                        // besides PDF: and Wrote:
    };
    // Mirrored blends give two pages, the odd source pages first and the even ones second, counted
    // by their number in the file and not by their place in the range. Pages 2 to 3 therefore give
    // {3} and then {2}. A range of one page leaves one side without any source, which still comes
    // out as a blank page of the usual size, so the output keeps two pages.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, "four-rotated-blend.pdf", {{1, 2, 3, 4}}, ""},
        {std::nullopt, 2, false, "four-rotated-blend.pdf", {{1, 2}}, ""},
        {2, std::nullopt, false, "four-rotated-blend-2ff.pdf", {{2, 3, 4}}, ""},
        {std::nullopt, std::nullopt, true, "four-rotated-blend.pdf", {{1, 3}, {2, 4}}, ""},
        {2, 3, true, "four-rotated-blend-2-3.pdf", {{3}, {2}}, ""},
        {2, 2, true, "four-rotated-blend-2-2.pdf", {{}, {2}},
         "No odd pages in the selected range; odd page will be blank.\n"},
        {3, 3, true, "four-rotated-blend-3-3.pdf", {{3}, {}},
         "No even pages in the selected range; even page will be blank.\n"},
    };
    for (const auto& c : cases) {
        testsupport::ScratchDir dir;
        fs::path in = copyfixture(dir, "four-rotated.pdf");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        std::string out = blend_pdf(in.string(), std::nullopt, c.start, c.end, c.mirrored);
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(out, (dir / c.name).string());
        EXPECT_EQ(printed, fmt::format("PDF: {}\n{}Wrote: {}\n", in.string(), c.says, out));
        // A caller that listens hears of the blank side instead.
        if (!c.says.empty()) {
            // The callback receives the message without a line end, while the expected text has
            // the one printed on stderr, hence the added "\n". Captured stderr must be empty here,
            // so with a listener even the PDF: and Wrote: lines are left out.
            std::vector<std::string> heard;
            testing::internal::CaptureStderr();
            blend_pdf(in.string(), (dir / "heard.pdf").string(), c.start, c.end, c.mirrored,
                      {.warn = [&](const std::string& w) { heard.push_back(w + "\n"); }});
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
            EXPECT_EQ(heard, std::vector<std::string>{c.says});
        }
        auto pages = readblend(out, pagecontents(in));
        ASSERT_EQ(pages.size(), c.stacked.size()) << c.name;
        for (size_t i = 0; i < pages.size(); ++i) {
            EXPECT_EQ(pages[i].stacked, c.stacked[i]) << c.name << " page " << i;
            EXPECT_EQ(pages[i].mediabox, (std::array<double, 4>{0, 0, 300, 200}));
        }
    }
}

TEST(BlendPdf, BadInputWritesNothing) {
    struct Case {
        std::string file;
        std::optional<int> start, end;
        std::string error;
    };
    // A missing end becomes the page count before the range is checked, which is why start 5 is
    // reported with end=4. A number below 1 has a message of its own and does not reach the range
    // message.
    const std::vector<Case> cases = {
        {"four-rotated.pdf", 5, std::nullopt, "Invalid page range: start=5, end=4 (PDF has 4 pages)."},
        {"four-rotated.pdf", 3, 2, "Invalid page range: start=3, end=2 (PDF has 4 pages)."},
        {"four-rotated.pdf", 0, std::nullopt, "start_page must be >= 1"},
        {"four-rotated.pdf", std::nullopt, 0, "end_page must be >= 1"},
        {"nopages.pdf", std::nullopt, std::nullopt, "PDF has no pages."},
    };
    for (const auto& c : cases) {
        testsupport::ScratchDir dir;
        fs::path in = copyfixture(dir, c.file);
        testing::internal::CaptureStderr();
        try {
            blend_pdf(in.string(), std::nullopt, c.start, c.end);
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const ValueError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        // The text is of no interest, but fetching it ends the capture; the next round could not
        // start another one otherwise.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(dirnames(dir), std::vector<std::string>{c.file}) << c.error;
    }

    testsupport::ScratchDir dir;
    fs::path damaged = copyfixture(dir, "damaged.pdf");
    testing::internal::CaptureStderr();
    try {
        blend_pdf(damaged.string(), (dir / "out.pdf").string());
        ADD_FAILURE() << "damaged file blended";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("damaged.pdf"), std::string::npos) << e.what();
    }
    try {
        // The path goes in with quotes around it and comes back in the message without them, so
        // the path is cleaned before the file is looked for.
        blend_pdf("\"" + (dir / "missing.pdf").string() + "\"");
        ADD_FAILURE() << "missing file blended";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(e.what(), "PDF not found: " + (dir / "missing.pdf").string());
    }
    EXPECT_THROW(blend_pdf(dir.path().string()), FileNotFoundError);  // a directory is no PDF
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dirnames(dir), std::vector<std::string>{"damaged.pdf"});
}

// What a stack cannot keep, or shows only as far as a viewer can, is said once, and the
// stack is still written; a page with bleed is stacked by its trimmed page.
TEST(BlendPdf, SaysWhatTheStackLeavesOut) {
    testsupport::ScratchDir dir;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string warning;  // empty: none
    };
    // Builds the smallest outline that counts as one: a root with a single item, tied together by
    // /First, /Last and /Parent. The objects are indirect because they refer to each other in a
    // circle.
    const auto withoutline = [](const fs::path& p) {
        oddpdf::Builder b;
        Obj page = b.blockpage({}, 0);
        Obj outlines = b.q.makeIndirectObject(Obj::parse("<< /Type /Outlines /Count 1 >>"));
        Obj item = b.q.makeIndirectObject(Obj::parse("<< /Title (One) >>"));
        item.replaceKey("/Parent", outlines);
        Obj dest = Obj::newArray();
        dest.appendItem(page);
        dest.appendItem(Obj::newName("/Fit"));
        item.replaceKey("/Dest", dest);
        outlines.replaceKey("/First", item);
        outlines.replaceKey("/Last", item);
        b.q.getRoot().replaceKey("/Outlines", outlines);
        b.write(p);
    };
    const std::vector<Case> cases = {
        {"plain", [](const fs::path& p) { oddpdf::plain(p); }, ""},
        {"outline", withoutline, "the outline (bookmarks) of the file is not kept."},
        {"links", oddpdf::links, "the links and annotations of the blended pages are not kept."},
        {"undecodable", oddpdf::undecodable, "page 1: its content cannot be decoded"},
        {"trimmed", oddpdf::trimmed, ""},
    };
    for (const auto& c : cases) {
        const fs::path in = dir / (c.name + ".pdf"), out = dir / (c.name + "-out.pdf");
        c.make(in);
        std::vector<std::string> warnings;
        testing::internal::CaptureStderr();
        blend_pdf(in.string(), out.string(), std::nullopt, std::nullopt, false,
                  {.warn = [&](const std::string& w) { warnings.push_back(w); }});
        testing::internal::GetCapturedStderr();
        if (c.warning.empty()) {
            // GoogleTest evaluates the streamed part only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u) << c.name;
            // A position of 0 means the warning begins with the expected text. What follows may
            // vary, as with the undecodable page, where the table holds just the start.
            EXPECT_EQ(warnings[0].find(c.warning), 0u) << warnings[0];
        }
        // qpdf ends with 2 for errors and 3 for warnings. Status 3 is let through, since a file
        // that carries undecodable content may well draw a warning.
        EXPECT_EQ(run("qpdf --check '" + out.string() + "' >/dev/null 2>&1") == 2, false) << c.name;
        QPDF q;
        q.processFile(out.c_str());
        EXPECT_EQ(pdf::rect(Obj(q.getAllPages()[0]).getKey("/MediaBox")), (std::array<double, 4>{0, 0, 200, 300}))
            << c.name;
    }
}

TEST(BlendPdf, WholeBookRendersInk) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-8.pdf");
    testsupport::ScratchDir dir;
    fs::path out = dir / "blend.pdf";
    testing::internal::CaptureStderr();
    blend_pdf(book.string(), out.string());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(run(fmt::format("qpdf --check '{}' > /dev/null", out.string())), 0);
    auto pages = readblend(out, pagecontents(book));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].stacked, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    // The book keeps its size on the page tree; the blank page takes it over.
    EXPECT_NEAR(pages[0].mediabox[2], 419.53, 1e-9);
    EXPECT_NEAR(pages[0].mediabox[3], 595.28, 1e-9);
    fs::path stem = dir / "render";
    // With -singlefile pdftoppm adds no page number, so the picture is found at the stem plus
    // ".pgm".
    ASSERT_EQ(run(fmt::format("pdftoppm -gray -r 30 -singlefile '{}' '{}'", out.string(), stem.string())), 0);
    std::string pgm = testsupport::readfile(stem.string() + ".pgm");
    std::istringstream head(pgm);
    std::string magic;
    int w, h, maxval;
    head >> magic >> w >> h >> maxval;
    long ink = 0;
    // A binary PGM ends with its pixels, one byte each here, so counting w * h bytes back from the
    // end finds them whatever the header's length. The cast matters: where char is signed, white
    // (255) would read as -1 and count as ink.
    for (size_t i = pgm.size() - static_cast<size_t>(w) * h; i < pgm.size(); ++i)
        ink += static_cast<unsigned char>(pgm[i]) < 200;
    EXPECT_GT(ink, 100);
}

TEST(PdfblenderCommand, RunsAndReports) {
    testsupport::ScratchDir dir;
    fs::path in = copyfixture(dir, "four-rotated.pdf");
    std::string bin = fmt::format("'{}/pdfblender'", FOLVANE_BINARY_DIR);
    fs::path log = dir / "log";
    // Reading the log also deletes it. The calls below that ignore the text are there for that,
    // because the last check expects the directory to hold just the input and the one output.
    auto logtext = [&] {
        std::string t = testsupport::readfile(log);
        fs::remove(log);
        return t;
    };
    EXPECT_EQ(run(fmt::format("{} '{}' 2 3 -m -o '{}/m.pdf' > '{}' 2>&1", bin, in.string(), dir.path().string(),
                              log.string())), 0);
    EXPECT_NE(logtext().find("Wrote: " + (dir / "m.pdf").string()), std::string::npos);
    QPDF q;
    q.processFile((dir / "m.pdf").c_str());
    EXPECT_EQ(q.getAllPages().size(), 2u);

    // A request that cannot be met ends with 1; a missing path or a page that is no number is a
    // usage error and ends with 2.
    EXPECT_EQ(run(fmt::format("{} '{}' 5 > '{}' 2>&1", bin, in.string(), log.string())), 1);
    EXPECT_NE(logtext().find("Invalid page range: start=5, end=4 (PDF has 4 pages)."), std::string::npos);
    EXPECT_EQ(run(fmt::format("{} > '{}' 2>&1", bin, log.string())), 2);
    logtext();
    EXPECT_EQ(run(fmt::format("{} '{}' x > '{}' 2>&1", bin, in.string(), log.string())), 2);
    logtext();

    EXPECT_EQ(run(fmt::format("{} --help > '{}' 2>&1", bin, log.string())), 0);
    std::string help = logtext();
    EXPECT_NE(help.find("Blend (overlay) PDF pages into a single page (qpdf)"), std::string::npos) << help;
    for (const char* text : {"PDF path (Windows or forward-slash style).", "Output filepath.",
                             "Optional start page (1-based).", "Optional end page (1-based, inclusive).",
                             "Blend odd/even pages separately into two PDFs."})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    EXPECT_EQ(dirnames(dir), (std::vector<std::string>{"four-rotated.pdf", "m.pdf"}));
}

}  // namespace
