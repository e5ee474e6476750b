#include "diff/pdfdiff.h"

#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "support/mkpdf.h"
#include "support/testsupport.h"

using namespace folvane;
using namespace folvane::pdf;
namespace fs = std::filesystem;
using testsupport::ScratchDir;

namespace {

const fs::path bindir = FOLVANE_BINARY_DIR;

// Limits with the renderer taken from the build directory and the rest at their defaults. A
// missing program is recorded as a failure without stopping the test, so the message about
// building them appears beside whatever fails afterwards.
RenderLimits testlimits() {
    RenderLimits l;
    l.renderer = (bindir / "pdfdiff-render").string();
    if (!fs::exists(l.renderer) || !fs::exists(bindir / "pdfdiff"))
        ADD_FAILURE() << "these tests run the programs pdfdiff and pdfdiff-render of " << bindir
                      << "; build them first";
    return l;
}

// At 72 dpi one point is one pixel, so a rectangle at whole coordinates covers whole
// pixels. Pages are 200 × 300 points.
DiffOptions at72(DiffOptions o = {}) {
    o.dpi = 72;
    // Replaces any limits already in the options, so a test that needs its own limits must set
    // them on the returned value, as the missing-renderer test does.
    o.limits = testlimits();
    return o;
}

// One call of the error reporter, kept as copies so that it can be checked after createDiff has
// returned.
struct Report {
    std::string text;
    ErrorOptions options;
};

// Records what createDiff reports. The callback from fn() holds a pointer to this object, so the
// Reporter must stay in place and outlive the run that uses it.
struct Reporter {
    std::vector<Report> calls;
    ErrorReporter fn() {
        return [this](const std::string& t, const ErrorOptions& o) { calls.push_back({t, o}); };
    }
};

// The result pages of a difference PDF, decoded from their JPEG images.
std::vector<Image> resultpages(const fs::path& path) {
    QPDF q;
    q.processFile(path.c_str());
    std::vector<Image> out;
    for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
        // Relies on the layout of the difference file, where a page's picture is the image
        // resource Im0. A page without it makes the helper fail instead of being skipped.
        auto im = page.getObjectHandle().getKey("/Resources").getKey("/XObject").getKey("/Im0");
        // The raw bytes are taken with the stream filter still in place, because for a JPEG image
        // those bytes are a complete JPEG file that decodejpeg can read.
        auto data = im.getRawStreamData();
        out.push_back(decodejpeg(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())));
    }
    return out;
}

// Reads three consecutive bytes, so the image must be RGB. Nothing checks x and y against the
// size; callers pass coordinates inside the page, with (0, 0) at the top left.
Rgb8 pixel(const Image& img, int x, int y) {
    const uint8_t* p = img.row(y) + 3 * size_t(x);
    return {p[0], p[1], p[2]};
}

// Within a few levels per channel: result pages are JPEG.
::testing::AssertionResult near(Rgb8 got, Rgb8 want, int tol = 8) {
    // The tolerance applies to each channel separately: with 8, a wanted {240, 0, 0} accepts {232,
    // 8, 8} but not {231, 0, 0}. The first channel out of range ends the check.
    for (size_t k = 0; k < 3; ++k)
        if (std::abs(int(got[k]) - int(want[k])) > tol)
            return ::testing::AssertionFailure()
                   << fmt::format("({}, {}, {}) is not near ({}, {}, {})", got[0], got[1], got[2], want[0], want[1],
                                  want[2]);
    return ::testing::AssertionSuccess();
}

// A black square of `size` points with its top-left corner at pixel (x, y) on a 300-point
// high page, at 72 dpi.
std::string square(int x, int y, int size = 20) { return fmt::format("0 g {} {} {} {} re f\n", x, 300 - y - size, size, size); }

// One-pixel black squares along the top row.
std::string dots(int n) {
    // The dots stand 5 pixels apart, at x = 10, 15, 20 and so on, so they never touch and n dots
    // change exactly n pixels at 72 dpi.
    std::string s;
    for (int i = 0; i < n; ++i) s += square(10 + 5 * i, 10, 1);
    return s;
}

// Compresses `times` repetitions of the chunk without ever holding the expanded text, which can
// reach a gigabyte. Input is fed from one block of about 1 MiB made of whole chunks, and the zlib
// output is collected through a 64 KiB buffer.
std::string flate(const std::string& chunk, size_t times) {
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    std::string out;
    std::vector<unsigned char> buf(1 << 16);
    std::string block;
    while (block.size() < (1u << 20)) block += chunk;
    // Counting in whole chunks keeps the total exact. For "q " the block holds 524288 chunks, so
    // ten million repetitions take 19 full blocks and a last one of 38528 chunks.
    const size_t perblock = block.size() / chunk.size();
    // The second condition matters at the end: once all chunks are handed over, the last block may
    // still be partly unread because the output buffer filled first.
    for (size_t done = 0; done < times || z.avail_in;) {
        if (z.avail_in == 0) {
            const size_t k = std::min(perblock, times - done);
            z.next_in = reinterpret_cast<Bytef*>(block.data());
            z.avail_in = uInt(k * chunk.size());
            done += k;
        }
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        deflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    }
    int rc;
    // Finishing can need more than one buffer, so it is repeated until zlib says the stream is
    // complete; stopping earlier would leave a truncated stream.
    do {
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        rc = deflate(&z, Z_FINISH);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&z);
    return out;
}

// A one-page document whose page is given as a dictionary and whose other objects are
// added by `extra` (which gets the document and the page).
fs::path craft(const fs::path& path, const std::string& box,
               const std::function<void(QPDF&, QPDFObjectHandle&)>& extra) {
    QPDF q;
    q.emptyPDF();
    // The page is made an indirect object before `extra` runs, so that changes to its dictionary
    // go to the same object that is then added to the page tree.
    auto page = q.makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox " + box + " /Resources << >> >>"));
    extra(q, page);
    QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(page), false);
    QPDFWriter w(q, path.c_str());
    // Keeps stream data as supplied. The hostile streams must reach the renderer with the bytes
    // and filter the test chose, not in a form rewritten by the PDF library.
    w.setStreamDataMode(qpdf_s_preserve);
    w.write();
    return path;
}

// A page whose content stream is already Flate-compressed data.
fs::path craftflate(const fs::path& path, const std::string& compressed) {
    return craft(path, "[0 0 200 300]", [&](QPDF& q, QPDFObjectHandle& page) {
        auto s = q.newStream();
        // The final null means that the Flate data has no decode parameters.
        s.replaceStreamData(compressed, QPDFObjectHandle::newName("/FlateDecode"), QPDFObjectHandle::newNull());
        page.replaceKey("/Contents", s);
    });
}

// Form XObjects nested `levels` deep, each drawing the next one ten times: a few hundred
// bytes that ask for 10^(levels-1) fills.
fs::path craftforms(const fs::path& path, int levels) {
    return craft(path, "[0 0 200 300]", [&](QPDF& q, QPDFObjectHandle& page) {
        // Holds the form built in the previous round. Round 0 makes the innermost form with a
        // single fill, and each later round draws `inner` ten times: three levels give 1, then 10,
        // then 100 fills.
        QPDFObjectHandle inner;
        for (int k = 0; k < levels; ++k) {
            std::string body = "0 0 1 1 re f";
            auto res = QPDFObjectHandle::parse("<< >>");
            if (k > 0) {
                body.clear();
                for (int i = 0; i < 10; ++i) body += "/F Do ";
                res = QPDFObjectHandle::parse("<< /XObject << >> >>");
                // Each form carries its own resources, so the same name F means the next inner
                // form at every level and no form refers to itself.
                res.getKey("/XObject").replaceKey("/F", inner);
            }
            auto form = q.newStream(body);
            form.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
            form.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
            form.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 200 300]"));
            form.getDict().replaceKey("/Resources", res);
            inner = form;
        }
        page.replaceKey("/Resources", QPDFObjectHandle::parse("<< /XObject << >> >>"));
        // After the loop `inner` is the outermost form, so the page's single drawing command sets
        // off the whole cascade.
        page.getKey("/Resources").getKey("/XObject").replaceKey("/F", inner);
        page.replaceKey("/Contents", q.newStream("/F Do"));
    });
}

std::vector<fs::path> listdir(const fs::path& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted to let tests compare them
    // with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// pdfimages

TEST(PdfImages, RendersEachPageAtTheScaleOfTheResolution) {
    // One blank page and one filled with red, so that the test also notices pages delivered in the
    // wrong order.
    ScratchDir dir;
    auto f = mkpdf::write(dir / "a.pdf", {"", "1 0 0 rg 0 0 200 300 re f"});
    struct Case {
        double dpi;
        int width, height;
    };
    // A resolution of 0 selects the default scale of 3 pixels per point, which turns 200 × 300
    // points into 600 × 900 pixels. The others follow dpi / 72: 144 gives a factor of 2.
    for (const Case& c : std::vector<Case>{{0, 600, 900}, {144, 400, 600}, {72, 200, 300}}) {
        pdfimages images(f.string(), c.dpi, testlimits());
        EXPECT_EQ(images.pages(), 2);
        auto white = images.next();
        auto red = images.next();
        ASSERT_TRUE(white && red) << c.dpi;
        // After the last page next() gives an empty result, which is what loops over the pages
        // rely on to stop.
        EXPECT_FALSE(images.next());
        EXPECT_EQ(white->mode, Mode::RGB);
        EXPECT_EQ(white->width, c.width) << c.dpi;
        EXPECT_EQ(white->height, c.height) << c.dpi;
        EXPECT_EQ(pixel(*white, c.width / 2, c.height / 2), (Rgb8{255, 255, 255}));
        EXPECT_EQ(pixel(*red, c.width / 2, c.height / 2), (Rgb8{255, 0, 0}));
    }
}

TEST(PdfImages, OpensAnyFileName) {
    ScratchDir dir;
    // The names hold characters that a shell, a URL or a format string would treat specially. In
    // "a%20b.pdf" the %20 belongs to the name and must not be turned into a space.
    for (std::string name : {"with space.pdf", "hash#1.pdf", "100%.pdf", "é ü 東.pdf", "a%20b.pdf", "q?x.pdf"}) {
        auto f = mkpdf::write(dir / name, {square(0, 0)});
        pdfimages images(f.string(), 72, testlimits());
        auto img = images.next();
        ASSERT_TRUE(img) << name;
        // Opening alone is not enough: the black square in the corner shows that the page of this
        // very file was rendered.
        EXPECT_EQ(pixel(*img, 5, 5), (Rgb8{0, 0, 0})) << name;
    }
}

// ---------------------------------------------------------------------------------------
// createDiff: what counts as a change

TEST(CreateDiff, IdenticalFilesGiveZeroAndDeleteAnOlderOutput) {
    ScratchDir dir;
    auto a = mkpdf::write(dir / "a.pdf", {square(10, 10), square(50, 50)});
    auto b = mkpdf::write(dir / "b.pdf", {square(10, 10), square(50, 50)});
    // The older output is planted first, so its absence afterwards shows that it was deleted and
    // not merely never written. Otherwise a caller could take a stale file for a current
    // difference.
    testsupport::writefile(dir / "out.pdf", "an older difference file");
    Reporter rep;
    DiffResult r = createDiff(a.string(), b.string(), (dir / "out.pdf").string(), rep.fn(), at72());
    EXPECT_EQ(r, DiffResult(int(DiffNone)));
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(rep.calls.empty());
}

TEST(CreateDiff, ThresholdOfTheDifferenceValue) {
    // A fully changed pixel adds 255/256 to the value; a change needs at least 2.0.
    // Grey differences of 12 levels or less never count, however many pixels show them.
    struct Case {
        std::string name, content;
        bool changed;
    };
    // Two dots add 2 × 255/256 = 1.99, just below the limit, and three add 2.99. For the greys,
    // 0.952941 × 255 is 243, which is 12 below white, and 0.949020 × 255 is 242, which is 13
    // below.
    const std::vector<Case> cases = {
        {"two pixels", dots(2), false},
        {"three pixels", dots(3), true},
        {"whole page 12 levels lighter", "0.952941 0.952941 0.952941 rg 0 0 200 300 re f", false},
        {"whole page 13 levels lighter", "0.949020 0.949020 0.949020 rg 0 0 200 300 re f", true},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        auto a = mkpdf::write(dir / "new.pdf", {c.content});
        // The base page is blank, so the difference at a pixel is simply how far the new page's
        // content is from white.
        auto b = mkpdf::write(dir / "base.pdf", {""});
        const auto out = (dir / "out.pdf").string();
        DiffResult r = createDiff(a.string(), b.string(), out, {}, at72());
        if (c.changed) {
            EXPECT_EQ(r, DiffResult(out)) << c.name;
            EXPECT_EQ(resultpages(out).size(), 1u) << c.name;
        } else {
            EXPECT_EQ(r, DiffResult(int(DiffNone))) << c.name;
            EXPECT_FALSE(fs::exists(out)) << c.name;
        }
    }
    // The grey cases rest on the levels the renderer gives those colours.
    ScratchDir dir;
    // Uses cases 2 and 3 by position, so the two grey rows must keep their places in the table.
    auto f = mkpdf::write(dir / "grey.pdf", {cases[2].content, cases[3].content});
    pdfimages images(f.string(), 72, testlimits());
    EXPECT_EQ(pixel(*images.next(), 100, 100), (Rgb8{243, 243, 243}));
    EXPECT_EQ(pixel(*images.next(), 100, 100), (Rgb8{242, 242, 242}));
}

TEST(CreateDiff, PagesLeftOutKeptAndLimited) {
    const std::string same = square(100, 100);
    // Square at (10, 10) covers pixels 10 to 29 in both directions, which is why (20, 20) tells a
    // marked page from an unmarked one.
    const std::string changed = square(10, 10) + same;
    struct Case {
        std::string name;
        std::vector<std::string> newpages, basepages;
        bool onlydiffs;
        int limit;
        int written;              // result pages, or -1 for no file
        std::vector<int> marked;  // per result page: does it show a change (red at (20, 20))?
    };
    // The limit counts the pages written, not the changed ones: with all pages kept and a limit of
    // 2, the result is the changed first page and the unchanged second. Pages beyond the shorter
    // file have no partner, so a change on an extra page gives no difference at all.
    const std::vector<Case> cases = {
        {"only the changed page", {same, same, changed, same, same}, {same, same, same, same, same}, true, 0, 1, {1}},
        {"all pages", {same, same, changed, same, same}, {same, same, same, same, same}, false, 0, 5,
         {0, 0, 1, 0, 0}},
        {"all pages but none changed", {same, same}, {same, same}, false, 0, -1, {}},
        {"limit 1 of three changed", {same, changed, changed, changed}, {same, same, same, same}, true, 1, 1, {1}},
        {"limit 2 with all pages", {changed, same, changed}, {same, same, same}, false, 2, 2, {1, 0}},
        {"extra new pages ignored", {same, same, changed}, {same, same}, true, 0, -1, {}},
        {"extra base pages ignored", {same, changed}, {same, same, same}, true, 0, 1, {1}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        // Changed pages have a black square that the base lacks; marked as added content.
        auto a = mkpdf::write(dir / "new.pdf", c.newpages);
        auto b = mkpdf::write(dir / "base.pdf", c.basepages);
        const auto out = (dir / "out.pdf").string();
        DiffResult r = createDiff(a.string(), b.string(), out, {},
                                  at72({.onlydiffs = c.onlydiffs, .limit = c.limit}));
        // With nothing changed no file appears even when all pages were asked for, so there is
        // nothing left to decode for this case.
        if (c.written < 0) {
            EXPECT_EQ(r, DiffResult(int(DiffNone))) << c.name;
            EXPECT_FALSE(fs::exists(out)) << c.name;
            continue;
        }
        ASSERT_EQ(r, DiffResult(out)) << c.name;
        auto pages = resultpages(out);
        // Must stop the test on a mismatch, because the loop below indexes `marked` by result
        // page.
        ASSERT_EQ(int(pages.size()), c.written) << c.name;
        for (size_t i = 0; i < pages.size(); ++i) {
            const Rgb8 at = pixel(pages[i], 20, 20);
            if (c.marked[i])
                EXPECT_TRUE(near(at, default_diff_oldcolor)) << c.name << " page " << i;
            else
                EXPECT_TRUE(near(at, {255, 255, 255})) << c.name << " page " << i;
        }
    }
}

// A page pair equal by value is never rendered. The first page here is far too large to
// render at all, so a run that rendered it would fail.
TEST(CreateDiff, PairsEqualByValueAreNotRendered) {
    ScratchDir dir;
    auto make = [&](const fs::path& path, const std::string& second) {
        QPDF q;
        q.emptyPDF();
        QPDFPageDocumentHelper pages(q);
        pages.addPage(QPDFPageObjectHelper(mkpdf::page(q, square(100, 100), "[0 0 14400 14400]")), false);
        pages.addPage(QPDFPageObjectHelper(mkpdf::page(q, second)), false);
        const std::string name = path.string();
        QPDFWriter w(q, name.c_str());
        w.write();
        return path;
    };
    const auto a = make(dir / "new.pdf", square(10, 10) + square(100, 100));
    const auto b = make(dir / "base.pdf", square(100, 100));
    // The same file written again by qpdf, its objects numbered anew in object streams.
    const fs::path copy = dir / "copy.pdf";
    ASSERT_EQ(std::system(("qpdf --object-streams=generate '" + b.string() + "' '" + copy.string() + "'").c_str()), 0);
    const auto out = (dir / "out.pdf").string();

    EXPECT_EQ(createDiff(a.string(), b.string(), out, {}, at72()), DiffResult(out));
    const auto pages = resultpages(out);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(near(pixel(pages[0], 20, 20), default_diff_oldcolor));
    EXPECT_EQ(createDiff(copy.string(), b.string(), out, {}, at72()), DiffResult(int(DiffNone)));
    EXPECT_FALSE(fs::exists(out));
    // Showing every page, the equal page is rendered (to be shown washed out).
    try {
        createDiff(a.string(), b.string(), out, {}, at72({.onlydiffs = false}));
        ADD_FAILURE() << "the huge page was not rendered";
    } catch (const folvane::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find(a.string() + ": page 1 is too large to render"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(fs::exists(out));
}

// ---------------------------------------------------------------------------------------
// createDiff: the picture of a changed page

TEST(CreateDiff, RemovedContentInColorAddedInOldcolorOnAWashedOutPage) {
    ScratchDir dir;
    // (20, 20): only in the base; (120, 20): only in the new file; (20, 200): in both.
    auto a = mkpdf::write(dir / "new.pdf", {square(110, 10) + square(10, 190)});
    auto b = mkpdf::write(dir / "base.pdf", {square(10, 10) + square(10, 190)});
    struct Case {
        std::string name;
        DiffOptions options;
        Rgb8 removed, added;
    };
    // The expected colours are written as numbers instead of the library's constants, so a changed
    // default shows up here. The first member is for content found only in the base, the second
    // for content found only in the new file.
    const std::vector<Case> cases = {
        {"default colours", {}, {240, 0, 0}, {0, 0, 240}},
        {"own colours", {.color = Rgb8{0, 160, 0}, .oldcolor = Rgb8{200, 120, 0}}, {0, 160, 0}, {200, 120, 0}},
    };
    for (const auto& c : cases) {
        // Both cases write to the same path, so the second run also has to replace an existing
        // difference file.
        const auto out = (dir / "out.pdf").string();
        ASSERT_EQ(createDiff(a.string(), b.string(), out, {}, at72(c.options)), DiffResult(out)) << c.name;
        auto pages = resultpages(out);
        ASSERT_EQ(pages.size(), 1u);
        const Image& p = pages[0];
        EXPECT_EQ(p.width, 200);
        EXPECT_EQ(p.height, 300);
        EXPECT_TRUE(near(pixel(p, 20, 20), c.removed)) << c.name;
        EXPECT_TRUE(near(pixel(p, 120, 20), c.added)) << c.name;
        // Unchanged black becomes mid grey and white stays white.
        const Rgb8 kept = pixel(p, 20, 200);
        // The wider tolerance accepts 92 to 132 per channel: the point is that unchanged black is
        // clearly lightened, not its exact grey.
        EXPECT_TRUE(near(kept, {112, 112, 112}, 20)) << c.name;
        EXPECT_TRUE(near(pixel(p, 180, 280), {255, 255, 255})) << c.name;
    }
}

TEST(CreateDiff, TextRemovedAndAddedShowInTheirColours) {
    ScratchDir dir;
    // Builds a page with the words in 30 point Helvetica. An empty string gives a page with the
    // same font and text operators that shows nothing, so the files differ in the words alone.
    auto text = [&](const fs::path& path, const std::string& words) {
        return craft(path, "[0 0 200 300]", [&](QPDF& q, QPDFObjectHandle& page) {
            page.replaceKey("/Resources", QPDFObjectHandle::parse(
                                              "<< /Font << /F1 << /Type /Font /Subtype /Type1 "
                                              "/BaseFont /Helvetica >> >> >>"));
            page.replaceKey("/Contents", q.newStream("BT /F1 30 Tf 20 250 Td (" + words + ") Tj ET"));
        });
    };
    // Counts pixels close to either marking colour. The tolerance of 30 takes in strokes softened
    // by smoothing and JPEG. A colour that was never met has no entry, and looking it up later
    // yields 0.
    auto counts = [](const Image& p) {
        std::map<std::string, int> n;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const Rgb8 c = pixel(p, x, y);
                if (near(c, default_diff_color, 30)) ++n["color"];
                if (near(c, default_diff_oldcolor, 30)) ++n["oldcolor"];
            }
        return n;
    };
    auto with = text(dir / "with.pdf", "Hello");
    auto without = text(dir / "without.pdf", "");
    const auto out = (dir / "out.pdf").string();

    // The file without text is the new one here, so the word counts as removed; the second half
    // swaps the arguments. Checking that the other colour has no pixels at all catches swapped or
    // mixed colours.
    ASSERT_EQ(createDiff(without.string(), with.string(), out, {}, at72()), DiffResult(out));
    auto removed = counts(resultpages(out).at(0));
    EXPECT_GT(removed["color"], 50);
    EXPECT_EQ(removed["oldcolor"], 0);

    ASSERT_EQ(createDiff(with.string(), without.string(), out, {}, at72()), DiffResult(out));
    auto added = counts(resultpages(out).at(0));
    EXPECT_GT(added["oldcolor"], 50);
    EXPECT_EQ(added["color"], 0);
}

TEST(CreateDiff, MaxdiffPaintsFaintChangesFully) {
    ScratchDir dir;
    // A mid-grey square only in the new file: its mask level is about half.
    auto a = mkpdf::write(dir / "new.pdf", {"0.5 g 10 270 20 20 re f"});
    auto b = mkpdf::write(dir / "base.pdf", {""});
    const auto out = (dir / "out.pdf").string();
    // With maxdiff a changed pixel gets the full marking colour however small the change. The
    // second run leaves it off, and the same pixel must then be a blend.
    ASSERT_EQ(createDiff(a.string(), b.string(), out, {}, at72({.maxdiff = true})), DiffResult(out));
    EXPECT_TRUE(near(pixel(resultpages(out).at(0), 20, 20), default_diff_oldcolor));
    ASSERT_EQ(createDiff(a.string(), b.string(), out, {}, at72()), DiffResult(out));
    // Half blue over the washed-out grey.
    const Rgb8 blended = pixel(resultpages(out).at(0), 20, 20);
    // The blend is pinned down from two sides: some channel is more than 40 away from the full
    // colour, yet blue exceeds red by more than 40, so it is neither fully painted nor left grey.
    EXPECT_FALSE(near(blended, default_diff_oldcolor, 40));
    EXPECT_GT(blended[2], blended[0] + 40);
}

TEST(CreateDiff, BookFixtureShowsTheChangedPages) {
    REQUIRE_SHARED(changed, "fixtures/pdf/book-16-changed.pdf");
    REQUIRE_SHARED(base, "fixtures/pdf/book-16.pdf");
    REQUIRE_SHARED(list, "fixtures/pdf/book-16-changed.differing-pages.txt");
    std::vector<int> differing;
    std::ifstream in(list);
    // Reads whitespace-separated numbers until the input ends. Only their count is used below, as
    // the number of pages the difference file must have.
    for (int p; in >> p;) differing.push_back(p);
    ASSERT_FALSE(differing.empty());
    ScratchDir dir;
    const auto out = (dir / "out.pdf").string();
    // Leaves the resolution at its default instead of using at72, so the whole path is exercised
    // at full size.
    DiffOptions o;
    o.limits = testlimits();
    ASSERT_EQ(createDiff(changed.string(), base.string(), out, {}, o), DiffResult(out));
    auto pages = resultpages(out);
    ASSERT_EQ(pages.size(), differing.size());
    for (const auto& p : pages) {
        // The book's pages at 3 pixels per point, with changes in both directions marked.
        EXPECT_EQ(p.width, 1258);
        EXPECT_EQ(p.height, 1785);
        int red = 0, blue = 0;
        // Looks at every second pixel in both directions, a quarter of the page, to save time; the
        // minimum of 100 below refers to these samples.
        for (int y = 0; y < p.height; y += 2)
            for (int x = 0; x < p.width; x += 2) {
                red += near(pixel(p, x, y), default_diff_color, 30);
                blue += near(pixel(p, x, y), default_diff_oldcolor, 30);
            }
        EXPECT_GT(red, 100);
        EXPECT_GT(blue, 100);
    }
    // With every page kept, the changed ones sit at their own places.
    ASSERT_EQ(createDiff(changed.string(), base.string(), out, {}, {.onlydiffs = false, .limits = testlimits()}),
              DiffResult(out));
    EXPECT_EQ(resultpages(out).size(), 16u);
}

// ---------------------------------------------------------------------------------------
// createDiff: bad input

TEST(CreateDiff, PagesOfDifferentSizesAreReported) {
    struct Case {
        std::string name, newbox, basebox;
    };
    // Tests a difference in height and one in width, with the new page once the smaller and once
    // the larger of the two.
    for (const Case& c : std::vector<Case>{{"new page smaller", "[0 0 200 300]", "[0 0 200 310]"},
                                           {"new page larger", "[0 0 210 300]", "[0 0 200 300]"}}) {
        ScratchDir dir;
        // Two pages; the second has the given box.
        auto mk = [&](const fs::path& path, const std::string& first, const std::string& box) {
            QPDF q;
            q.emptyPDF();
            QPDFPageDocumentHelper pages(q);
            pages.addPage(QPDFPageObjectHelper(mkpdf::page(q, first)), false);
            // The second pages have the same content and differ in their box alone, so the size is
            // the only reason for the run to stop there.
            pages.addPage(QPDFPageObjectHelper(mkpdf::page(q, square(10, 10), box)), false);
            QPDFWriter w(q, path.c_str());
            w.write();
            return path;
        };
        auto a = mk(dir / "new.pdf", square(100, 100), c.newbox);
        auto b = mk(dir / "base.pdf", square(10, 10), c.basebox);
        Reporter rep;
        // The first pair differs and is fine; the second stops the run, and nothing is written.
        DiffResult r = createDiff(a.string(), b.string(), (dir / "out.pdf").string(), rep.fn(), at72());
        EXPECT_EQ(r, DiffResult(int(DiffPageSizes))) << c.name;
        // One report for the run, and the checks after it read calls[0], so an empty list has to
        // end the test here.
        ASSERT_EQ(rep.calls.size(), 1u) << c.name;
        EXPECT_EQ(rep.calls[0].text, "Page sizes differ between output and base. Cannot create a difference.");
        EXPECT_EQ(rep.calls[0].options.title, "Difference Error");
        // The full listing covers more than out.pdf: a temporary file left from the first,
        // successful pair would show up as well.
        EXPECT_EQ(listdir(dir.path()), (std::vector<fs::path>{"base.pdf", "new.pdf"})) << c.name;
    }
}

TEST(CreateDiff, MissingBaseFileGivesTwoAndMissingRendererOne) {
    ScratchDir dir;
    auto a = mkpdf::write(dir / "new.pdf", {""});
    Reporter rep;
    EXPECT_EQ(createDiff(a.string(), (dir / "none.pdf").string(), (dir / "out.pdf").string(), rep.fn(), at72()),
              DiffResult(int(DiffNoBase)));
    DiffOptions o = at72();
    // Set after at72(), which would otherwise overwrite it with the real renderer.
    o.limits.renderer = (dir / "no-such-renderer").string();
    // The same existing file serves as both inputs, so a missing base cannot be the cause and the
    // renderer alone decides the result.
    EXPECT_EQ(createDiff(a.string(), a.string(), (dir / "out.pdf").string(), rep.fn(), o),
              DiffResult(int(DiffNoRenderer)));
    // Both outcomes are told through the return value; the reporter, shared by the two runs, must
    // not have been called.
    EXPECT_TRUE(rep.calls.empty());
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

TEST(CreateDiff, UnreadableFilesRaiseNamingTheFileAndWriteNothing) {
    ScratchDir dir;
    auto good = mkpdf::write(dir / "good.pdf", {square(10, 10)});
    testsupport::writefile(dir / "text.pdf", "This is not a PDF file at all.\n");
    testsupport::writefile(dir / "empty.pdf", "");
    {
        QPDF q;
        q.processFile(good.c_str());
        const fs::path locked = dir / "locked.pdf";  // the writer keeps the name
        QPDFWriter w(q, locked.c_str());
        // The user password is not empty, so the file cannot be opened without one. With an empty
        // user password it would open normally and the case would test nothing.
        w.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
        w.write();
    }
    fs::create_directory(dir / "folder.pdf");
    struct Case {
        std::string file;
        std::string says;
    };
    // Each row pairs a file with words its message must contain, so the different causes stay
    // distinguishable to the user.
    const std::vector<Case> cases = {
        {"text.pdf", "not a PDF file, or damaged"},
        {"empty.pdf", "not a PDF file, or damaged"},
        {"locked.pdf", "password-protected"},
        {"folder.pdf", "not a regular file"},
        {"missing.pdf", "no such file"},
    };
    // Failed starts must not leave descriptors behind in a long-running caller.
    auto openfds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
    // Listing the directory takes a descriptor of its own, but it does so in both counts and
    // cancels out. An earlier count, before any failed start, is the baseline for the comparison
    // after the loop.
    const auto fdsbefore = openfds();
    for (const auto& c : cases) {
        const auto bad = (dir / c.file).string();
        testsupport::writefile(dir / "out.pdf", "older output");
        // As the new file, and as the base file beside a good new file.
        for (bool asnew : {true, false}) {
            if (!asnew && c.file == "missing.pdf") continue;  // a missing base gives 2
            try {
                createDiff(asnew ? bad : good.string(), asnew ? good.string() : bad, (dir / "out.pdf").string(), {},
                           at72());
                ADD_FAILURE() << c.file << " did not raise";
            } catch (const Error& e) {
                // The message has to begin with the path exactly as the caller gave it, followed
                // by a colon, and stay on one line.
                EXPECT_EQ(std::string(e.what()).rfind(bad + ": ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
            }
            // Checked after each run: a failed comparison must leave the earlier result byte for
            // byte as it was, unlike a comparison that finds no change, which deletes it.
            EXPECT_EQ(testsupport::readfile(dir / "out.pdf"), "older output") << c.file;
        }
    }
    // The loop accepts any Error; this pins the type for a missing file and shows that it is
    // thrown on construction, before a page is asked for.
    EXPECT_THROW(pdfimages((dir / "missing.pdf").string(), 72, testlimits()), FileNotFoundError);
    EXPECT_EQ(openfds(), fdsbefore);
    std::vector<fs::path> left = listdir(dir.path());
    // The expected list holds just the inputs and the older output, so any temporary file left by
    // a failed run makes this fail.
    EXPECT_EQ(left, (std::vector<fs::path>{"empty.pdf", "folder.pdf", "good.pdf", "locked.pdf", "out.pdf",
                                           "text.pdf"}));
}

TEST(CreateDiff, RunawayPagesBecomeErrorsForTheirFile) {
    ScratchDir dir;
    // Short of time or short of memory, so that each file meets the limit it is about.
    RenderLimits tight = testlimits();
    // One second of processor time keeps the test short, since several cases below run until the
    // limit stops them.
    tight.seconds = 1;
    RenderLimits small = testlimits();
    // 256 MiB, low enough for the growing state stack to hit it before the default time limit
    // becomes relevant.
    small.memory = int64_t(256) << 20;
    struct Case {
        std::string name;
        fs::path file;
        RenderLimits limits;
        std::string says;
    };
    // The order matters: the createDiff check after the loop takes the nested forms as cases[2].
    const std::vector<Case> cases = {
        // Ten million nested saves: the graphics state stack outgrows the memory limit, or,
        // in a sanitizer build where the address space is not limited, the time limit.
        address_limit_applies
            ? Case{"nested q", craftflate(dir / "nested.pdf", flate("q ", 10'000'000)), small, "memory"}
            : Case{"nested q", craftflate(dir / "nested.pdf", flate("q ", 10'000'000)), tight, "processor time"},
        // A gigabyte of blanks in a 1 MB stream: parsing it outlasts the time limit.
        {"flate bomb", craftflate(dir / "bomb.pdf", flate(std::string(64, ' '), 16'000'000)), tight,
         "processor time"},
        // Forms drawing forms: 10^8 fills from a few hundred bytes.
        {"nested forms", craftforms(dir / "forms.pdf", 9), tight, "processor time"},
        // A page of 200 by 200 inches is far beyond the pixel limit at the default scale.
        {"huge page", craft(dir / "huge.pdf", "[0 0 14400 14400]", [](QPDF& q, QPDFObjectHandle& p) {
             p.replaceKey("/Contents", q.newStream(""));
         }),
         testlimits(), "too large to render"},
    };
    for (const auto& c : cases) {
        // Shows that file size gives no warning: each file is below 2 MB although rendering it
        // asks for far more.
        EXPECT_LT(fs::file_size(c.file), 2'000'000u) << c.name;
        try {
            // At the default scale the huge page would be 14400 × 3 = 43200 pixels on a side,
            // about 1.9 thousand million pixels.
            pdfimages images(c.file.string(), 0, c.limits);
            // The empty body is deliberate: pages are drawn only to provoke the error, which may
            // come from the constructor or from next(). Reaching the line after the loop means the
            // limit did not work.
            while (images.next()) {
            }
            ADD_FAILURE() << c.name << " rendered";
        } catch (const ValueError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(c.file.string() + ": ", 0), 0u) << what;
            // The message names the page as well as the file, so a user can find the one that
            // failed.
            EXPECT_NE(what.find("page 1"), std::string::npos) << what;
            EXPECT_NE(what.find(c.says), std::string::npos) << what;
        }
    }
    // The same through createDiff: an error, and the older output untouched.
    testsupport::writefile(dir / "out.pdf", "older output");
    auto good = mkpdf::write(dir / "good.pdf", {""});
    EXPECT_THROW(createDiff(good.string(), cases[2].file.string(), (dir / "out.pdf").string(), {},
                            {.limits = tight}),
                 ValueError);
    EXPECT_EQ(testsupport::readfile(dir / "out.pdf"), "older output");
}

TEST(CreateDiff, AnImageClaimingHugeDimensionsStaysWithinBounds) {
    ScratchDir dir;
    // 100000 × 100000 pixels claimed, a megabyte of samples given.
    auto f = craft(dir / "bigimage.pdf", "[0 0 200 300]", [](QPDF& q, QPDFObjectHandle& page) {
        auto img = q.newStream();
        // 1024 blocks of 1024 zero bytes make 1 MiB of samples, while the claimed size would need
        // 100000 × 100000 × 3 bytes, or 30 GB.
        img.replaceStreamData(flate(std::string(1024, '\0'), 1024), QPDFObjectHandle::newName("/FlateDecode"),
                              QPDFObjectHandle::newNull());
        auto d = img.getDict();
        d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        d.replaceKey("/Width", QPDFObjectHandle::newInteger(100000));
        d.replaceKey("/Height", QPDFObjectHandle::newInteger(100000));
        d.replaceKey("/ColorSpace", QPDFObjectHandle::newName("/DeviceRGB"));
        d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
        page.replaceKey("/Resources", QPDFObjectHandle::parse("<< /XObject << >> >>"));
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", img);
        // The matrix stretches the unit square that an image occupies to 200 × 300 points, so the
        // image covers the whole page and cannot be skipped as invisible.
        page.replaceKey("/Contents", q.newStream("q 200 0 0 300 0 0 cm /Im0 Do Q"));
    });
    RenderLimits tight = testlimits();
    tight.seconds = 20;
    tight.memory = int64_t(1) << 30;
    // Either the page renders within the limits or the file gets an error; never more.
    try {
        pdfimages images(f.string(), 0, tight);
        auto img = images.next();
        ASSERT_TRUE(img);
        // The result has the page's size at 3 pixels per point, whatever dimensions the image
        // claims.
        EXPECT_EQ(img->width, 600);
        EXPECT_EQ(img->height, 900);
    } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(f.string() + ": ", 0), 0u) << e.what();
    }
}

// ---------------------------------------------------------------------------------------
// The pdfdiff program

namespace {

// The exit status and the standard error text of one run; the status is -1 when the program did
// not exit normally, for example after a signal.
struct ProgramRun {
    int status;
    std::string err;
};

// Changes into the directory first, so the arguments can use bare file names and messages are easy
// to match. The paths are quoted, but the arguments are left to the shell to split into words.
ProgramRun runpdfdiff(const std::string& args, const fs::path& dir) {
    const fs::path errfile = dir / "stderr.txt";
    const std::string cmd =
        fmt::format("cd '{}' && '{}' {} >/dev/null 2>'{}'", dir.string(), (bindir / "pdfdiff").string(), args,
                    errfile.string());
    const int rc = std::system(cmd.c_str());
    ProgramRun r{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testsupport::readfile(errfile)};
    // Removed after reading, so the file does not stay among the test's own files.
    fs::remove(errfile);
    return r;
}

}  // namespace

TEST(PdfdiffProgram, ArgumentsExitStatusAndMessages) {
    ScratchDir dir;
    const std::string same = square(100, 100);
    // Pages 1 and 3 differ from the base and page 2 does not, which makes the default, all-pages
    // and limited runs give 2, 3 and 1 pages.
    mkpdf::write(dir / "new.pdf", {square(10, 10) + same, same, square(10, 10) + same});
    mkpdf::write(dir / "base.pdf", {same, same, same});
    testsupport::writefile(dir / "bad.pdf", "not a pdf");
    struct Case {
        std::string args;
        int status;
        int pages;          // pages written to out.pdf, -1 for none
        Rgb8 added;         // colour at the added square of the first page
        std::string err;    // text that standard error must hold
    };
    // Status 0 covers both a written difference and identical files, 1 an input that cannot be
    // read, and 2 wrong arguments. In the row with two colours, 00a000 is expected as {0, 160, 0}
    // on the added square, so -N colours what is new.
    const std::vector<Case> cases = {
        {"new.pdf base.pdf out.pdf", 0, 2, default_diff_oldcolor, ""},
        {"-A new.pdf base.pdf out.pdf", 0, 3, default_diff_oldcolor, ""},
        {"--maxpages 1 new.pdf base.pdf out.pdf", 0, 1, default_diff_oldcolor, ""},
        {"-N 00a000 -O ff00ff new.pdf base.pdf out.pdf", 0, 2, {0, 160, 0}, ""},
        {"base.pdf base.pdf out.pdf", 0, -1, {}, ""},
        {"new.pdf missing.pdf out.pdf", 1, -1, {}, "missing.pdf: no such file"},
        {"bad.pdf base.pdf out.pdf", 1, -1, {}, "bad.pdf: not a PDF file, or damaged"},
        {"-O red new.pdf base.pdf out.pdf", 2, -1, {}, "six hex digits"},
        {"new.pdf base.pdf", 2, -1, {}, "outfile"},
    };
    for (const auto& c : cases) {
        // Without this, the output of the previous case could pass for a result of the current
        // one.
        fs::remove(dir / "out.pdf");
        ProgramRun r = runpdfdiff(c.args, dir.path());
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        // An empty expected text is found at position 0, so rows without a message pass this check
        // whatever was printed.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
        if (c.status == 1) {
            // File errors must be a single line. Argument errors are exempt, as they have status
            // 2.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        if (c.pages < 0) {
            EXPECT_FALSE(fs::exists(dir / "out.pdf")) << c.args;
            continue;
        }
        auto pages = resultpages(dir / "out.pdf");
        // At 3 pixels per point the point (20, 20) inside the added square lies at pixel (60, 60),
        // which is the place looked at below.
        ASSERT_EQ(int(pages.size()), c.pages) << c.args;
        // The program renders at 3 pixels per point.
        EXPECT_TRUE(near(pixel(pages[0], 60, 60), c.added)) << c.args;
    }
}

TEST(PdfdiffProgram, HelpListsTheArguments) {
    ScratchDir dir;
    const std::string cmd = fmt::format("'{}' --help", (bindir / "pdfdiff").string());
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[4096];
    // Reads to the end of the output before closing, so the program can finish writing and its
    // exit status reflects the help request alone.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    for (const char* text :
         {"Original input PDF file", "Different input PDF file", "Output difference PDF file",
          "From colour 6 hex RGB digits. Default: red.", "To colour 6 hex RGB digits. Default: blue.",
          "Show all pages? Default: show only non-identical pages.", "Maximum pages to show. Default: no maximum",
          "--oldcol", "--newcol", "--allpages", "--maxpages"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
}
