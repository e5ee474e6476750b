/*
 * Builds small PDFs in a scratch directory, opens and changes them, writes them and opens the
 * result again, so that many of the expectations concern what reached the disk and not what was in
 * memory. PdfDocument does the reading, PageMerge draws pages onto pages, and PdfWriter puts out
 * either the document of a given trailer or a list of added pages. Pages are handles to shared
 * objects, so a change made through one shows in every later write of that document. The tests on
 * tokens, numbers and page boxes need no file and work on strings and parsed dictionaries. Where
 * the structure of a written file matters, the external qpdf program judges it too.
 */
#include "pdf/pdfobj.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>

#include "errors.h"
#include "support/mkpdf.h"
#include "support/oddpdf.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// qpdf's own structural check of a written file; its report goes to the test log.
::testing::AssertionResult qpdfcheck(const fs::path& p) {
    // Both output streams go to a file beside the PDF, for instance out.pdf.check, to be read back
    // on failure. Its extension is .check, so a count of the .pdf files in the directory does not
    // include it.
    std::string cmd = "qpdf --check '" + p.string() + "' > '" + p.string() + ".check' 2>&1";
    // qpdf exits with 0 only when it has neither errors nor warnings to report, so a file that is
    // readable but had to be mended counts as a failure too.
    if (std::system(cmd.c_str()) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << testsupport::readfile(p.string() + ".check");
}

// The decoded page content, in a form that shows how it is stored: a single stream comes back
// bare, while each stream of an array is followed by "|". "(b) Tj" and "(b) Tj|" therefore tell
// one stream from an array of one.
std::string contentsof(Obj page) {
    Obj c = page.getKey("/Contents");
    std::string out;
    if (c.isStream()) return decodeddata(c);
    for (auto& s : c.aitems()) out += decodeddata(s) + "|";
    return out;
}

}  // namespace

// An unreadable file must raise a ValueError whose text holds both the path and the kind of
// problem; a file that does not exist has an exception type of its own.
TEST(PdfDocument, OpeningBadFilesNamesTheFileAndTheProblem) {
    ScratchDir dir;
    testsupport::writefile(dir / "text.pdf", "this is not a PDF at all\n");
    testsupport::writefile(dir / "empty.pdf", "");
    auto good = mkpdf::write(dir / "good.pdf", {"0 0 m 10 10 l S"});
    std::string bytes = testsupport::readfile(good);
    // The cross-reference table and trailer stand at the end of a PDF, so the first 40 bytes hold
    // at most its header and a little of the first object: nothing from which pages could be
    // recovered.
    testsupport::writefile(dir / "cut.pdf", bytes.substr(0, 40));
    {
        QPDF q;
        q.processFile(good.c_str());
        const fs::path locked = dir / "locked.pdf";  // the writer keeps the name
        QPDFWriter w(q, locked.c_str());
        // The user password is not empty, and that is what makes opening without one fail. A file
        // with only an owner password can be opened by anyone. The permissions are all granted and
        // play no part here.
        w.setR6EncryptionParameters("user", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
        w.write();
    }
    struct Case {
        std::string file;
        std::string problem;
    };
    for (const auto& c : std::vector<Case>{{"text.pdf", "not a readable PDF"},
                                           {"empty.pdf", "not a readable PDF"},
                                           {"cut.pdf", "not a readable PDF"},
                                           {"locked.pdf", "password-protected"}}) {
        std::string path = (dir / c.file).string();
        try {
            PdfDocument::open(path);
            // Without this a file that opened quietly would pass, since the expectations below it
            // run only once something has been thrown.
            ADD_FAILURE() << c.file << " opened";
        } catch (const folvane::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(PdfDocument::open((dir / "missing.pdf").string()), folvane::FileNotFoundError);
}

TEST(PdfDocument, PagesTrailerAndInheritedEntries) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-16.pdf");
    auto doc = PdfDocument::open(book.string());
    ASSERT_EQ(doc.pages().size(), 16u);
    EXPECT_TRUE(doc.Root().isDictionary());
    EXPECT_EQ(nametext(doc.Root().getKey("/Type")), "/Catalog");
    for (auto& p : doc.pages()) {
        // The box is looked up through inherited() because a page may leave its /MediaBox to a
        // node above it in the page tree.
        auto box = rect(inherited(p, "/MediaBox"));
        EXPECT_GT(box[2] - box[0], 0);
    }
    // An entry stored only on the page-tree node is found through the page's parents.
    Obj parent = doc.pages()[0].getKey("/Parent");
    parent.replaceKey("/Rotate", Obj::newInteger(90));
    // The page's own entry would be found before its parent's, so it has to go for the value 90 to
    // prove that the search climbed.
    doc.pages()[0].removeKey("/Rotate");
    EXPECT_EQ(inherited(doc.pages()[0], "/Rotate").getIntValue(), 90);
    // A key that no ancestor has gives a null object and no exception, so callers can test the
    // result.
    EXPECT_TRUE(inherited(doc.pages()[0], "/NoSuchKey").isNull());
}

TEST(PdfDocument, SecondDocumentHasItsOwnCatalogueAndPages) {
    ScratchDir dir;
    auto src = mkpdf::write(dir / "src.pdf", {"(one) Tj", "(two) Tj", "(three) Tj"});
    auto doc = PdfDocument::open(src.string());
    // The second document has a catalogue and a page list of its own over the same page objects.
    // Entries set in its catalogue stay with it, whereas a change to a page would show in both.
    auto two = doc.second();
    EXPECT_TRUE(two.pages()[1].isSameObjectAs(doc.pages()[1]));  // objects are shared
    // Only the list loses the page. The page object remains, and the first document still counts
    // three pages below.
    two.pages().erase(two.pages().begin());
    // A page tree for the second document alone.
    Obj kids = Obj::newArray();
    // The node is made in the first document's QPDF because the pages it will hold belong there;
    // an indirect object is tied to the QPDF that owns it.
    Obj node = doc.qpdf().makeIndirectObject(Obj::parse("<< /Type /Pages >>"));
    for (auto& p : two.pages()) kids.appendItem(p);
    node.replaceKey("/Kids", kids);
    // /Count has to agree with /Kids: three pages less the one erased.
    node.replaceKey("/Count", Obj::newInteger(2));
    two.Root().replaceKey("/Pages", node);
    two.Root().replaceKey("/Extra", Obj::newName("/Yes"));

    EXPECT_EQ(doc.pages().size(), 3u);
    EXPECT_FALSE(doc.Root().hasKey("/Extra"));

    // The second document is written first, so the checks on one.pdf also show that neither the
    // new page tree nor this write has disturbed the first document.
    PdfWriter((dir / "two.pdf").string(), {.trailer = two.trailer()}).write();
    PdfWriter((dir / "one.pdf").string(), {.trailer = doc.trailer()}).write();
    auto back2 = PdfDocument::open((dir / "two.pdf").string());
    auto back1 = PdfDocument::open((dir / "one.pdf").string());
    ASSERT_EQ(back2.pages().size(), 2u);
    EXPECT_EQ(contentsof(back2.pages()[0]), "(two) Tj");
    EXPECT_EQ(nametext(back2.Root().getKey("/Extra")), "/Yes");
    EXPECT_EQ(back1.pages().size(), 3u);
    EXPECT_FALSE(back1.Root().hasKey("/Extra"));
    EXPECT_TRUE(qpdfcheck(dir / "two.pdf"));
    EXPECT_TRUE(qpdfcheck(dir / "one.pdf"));
}

TEST(PdfDocument, WorkingAttributesStayBesideTheObjects) {
    ScratchDir dir;
    auto doc = PdfDocument::open(mkpdf::write(dir / "a.pdf", {"", ""}).string());
    // The attributes belong to the object and not to the handle: they are set through one handle
    // in this loop and found again through doc.pages()[1] below.
    for (size_t i = 0; i < doc.pages().size(); ++i) workattrs(doc.pages()[i])["index"] = int(i);
    EXPECT_EQ(*workattr<int>(doc.pages()[1], "index"), 1);
    // An attribute that was not set gives a null pointer, so the result must be tested before it
    // is dereferenced wherever the attribute may be absent.
    EXPECT_EQ(workattr<int>(doc.Root(), "index"), nullptr);
    PdfWriter((dir / "b.pdf").string(), {.trailer = doc.trailer()}).write();
    auto back = PdfDocument::open((dir / "b.pdf").string());
    // Neither the attribute nor a key of that name reaches the file, so whatever must outlast a
    // write has to be stored in the dictionary itself.
    EXPECT_EQ(workattr<int>(back.pages()[1], "index"), nullptr);
    EXPECT_FALSE(back.pages()[1].hasKey("/index"));
    // A dictionary made directly has no object number. Asking for its attributes throws; it has to
    // be made indirect first.
    EXPECT_THROW(workattrs(Obj::newDictionary()), folvane::ValueError);
}

TEST(PdfObjects, NumbersInShortestDecimalForm) {
    struct Case {
        double v;
        std::string text;
    };
    // PDF has no exponent notation, so 1e-7 is written out as 0.0000001. The sum 0.1 + 0.2 takes
    // 17 digits because fewer would read back as a different double, and a whole number such as
    // 612 gets no decimal point.
    for (auto& c : std::vector<Case>{{0.5, "0.5"}, {612, "612"}, {-3.25, "-3.25"}, {0.1 + 0.2, "0.30000000000000004"},
                                     {1e-7, "0.0000001"}, {123456789012.0, "123456789012"}}) {
        EXPECT_EQ(numtext(c.v), c.text);
        EXPECT_EQ(number(c.v).unparse(), c.text);
        EXPECT_DOUBLE_EQ(numvalue(number(c.v)), c.v);
    }
    // A wrong type or a wrong count of numbers raises an error; neither is read as zero or filled
    // up.
    EXPECT_THROW(numvalue(Obj::newName("/X")), folvane::ValueError);
    EXPECT_THROW(rect(Obj::parse("[0 0 1]")), folvane::ValueError);
}

TEST(PdfStreams, DecompressVisitsEachStreamOnceAndLeavesOtherFilters) {
    QPDF q;
    q.emptyPDF();
    Obj flate = q.newStream();
    std::string text = "BT /F1 12 Tf (Hello) Tj ET\n";
    flate.replaceStreamData(text, Obj(), Obj());
    // Compress it the way files arrive: Flate with a filter entry.
    {
        std::string packed = streamdata(flate);
        Pl_Buffer buf("b");
        Pl_Flate f("f", &buf, Pl_Flate::a_deflate);
        f.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // The deflater holds data back until it is finished. Only then is the compressed stream
        // complete and the buffer ready to be taken.
        f.finish();
        auto b = buf.getBufferSharedPointer();
        // The filter has to be named together with the packed bytes, or they would be taken for
        // plain content.
        flate.replaceStreamData(std::string(reinterpret_cast<char*>(b->getBuffer()), b->getSize()),
                                Obj::newName("/FlateDecode"), Obj::newNull());
    }
    Obj hex = q.newStream();
    hex.replaceStreamData("48656c6c6f>", Obj::newName("/ASCIIHexDecode"), Obj::newNull());
    Obj holder = Obj::newDictionary();
    holder.replaceKey("/A", flate);
    holder.replaceKey("/B", Obj::parse("[ ]"));
    holder.getKey("/B").appendItem(flate);  // the same stream reached twice
    holder.getKey("/B").appendItem(hex);

    int visits = 0;
    visitstreams({holder}, [&](Obj&) { ++visits; });
    // The holder leads to three stream entries, but /A and the first item of /B are the same
    // object. It is visited once, and with the hex stream that makes two.
    EXPECT_EQ(visits, 2);

    decompress({holder}, true);
    EXPECT_EQ(streamdata(flate), text);
    EXPECT_FALSE(flate.getDict().hasKey("/Filter"));
    // The unpacked stream carries the binary mark although its text is plain ASCII, and the
    // untouched hex stream does not. Clearing the mark leaves no /Binary key in the dictionary.
    EXPECT_TRUE(isbinary(flate));
    EXPECT_EQ(nametext(hex.getDict().getKey("/Filter")), "/ASCIIHexDecode");
    EXPECT_EQ(streamdata(hex), "48656c6c6f>");
    EXPECT_FALSE(isbinary(hex));
    setbinary(flate, false);
    EXPECT_FALSE(flate.getDict().hasKey("/Binary"));
}

TEST(ContentTokens, TokensAndComposites) {
    // The string holds a nested pair of brackets and an escaped one, so its end is found only by
    // counting depth and skipping the escape. The comment after cm yields no token.
    std::string data = "1 0 0 1 72 720 cm % comment\n/F1 12 Tf (a (nested\\) ) str) Tj <4142> Tj "
                       "[(A) -250 [1 2]<</K /V>>] TJ /P <</MCID 3>> BDC";
    ContentTokenizer t(data);
    std::vector<std::string> out;
    for (ContentToken tok = t.next(); tok.kind != TokKind::End; tok = t.next()) {
        // An opening bracket is only the first token of an array or dictionary. composite() reads
        // on to the matching close, so the next call of next() continues after it and the inner
        // items do not turn up as tokens of their own.
        if (tok.kind == TokKind::ArrayOpen || tok.kind == TokKind::DictOpen)
            out.push_back(t.composite(tok));
        else
            out.emplace_back(tok.text);
    }
    // Simple tokens keep their source text, but a composite is put together anew with single
    // spaces: "[1 2]<</K /V>>" in the data becomes "[1 2] <</K /V>>" here.
    std::vector<std::string> want{"1",   "0",  "0",   "1",      "72",  "720", "cm",  "/F1",
                                  "12",  "Tf", "(a (nested\\) ) str)", "Tj",  "<4142>", "Tj",
                                  "[(A) -250 [1 2] <</K /V>>]", "TJ", "/P", "<</MCID 3>>", "BDC"};
    EXPECT_EQ(out, want);
}

TEST(ContentTokens, MalformedInputRaisesWithOffset) {
    for (std::string bad : {"(never closed", "[1 2", "1 2 ] re", "<41 zz> Tj", "<< /A 1 ]", ") Tj", "> x"}) {
        ContentTokenizer t(bad);
        // The loop itself refuses a stray "]" or ">>", so "1 2 ] re" passes whether next() raises
        // or hands the bracket over. Openers must go through composite(), since that is where "[1
        // 2" and "<< /A 1 ]" turn out to be unbalanced.
        EXPECT_THROW(
            {
                for (ContentToken tok = t.next(); tok.kind != TokKind::End; tok = t.next())
                    if (tok.kind == TokKind::ArrayOpen || tok.kind == TokKind::DictOpen)
                        t.composite(tok);
                    else if (tok.kind == TokKind::ArrayClose || tok.kind == TokKind::DictClose)
                        throw folvane::SyntaxError("unbalanced");
            },
            folvane::SyntaxError)
            << bad;
    }
}

TEST(ContentTokens, InlineImagesComeBackByteForByte) {
    // Unfiltered 2x2 RGB data holding "EI" and brackets, found by its size; a filtered one
    // found by the EI that ends it.
    std::string raw = std::string("EI ) [ \x00\xff", 9) + "abc";
    // Two by two pixels of three 8-bit samples make 12 bytes: the seven characters "EI ) [ ", a
    // zero byte, 0xff and "abc". The count must be exact, because the size is what carries the
    // tokenizer past the false EI at the start.
    ASSERT_EQ(raw.size(), 12u);
    std::string img1 = "BI /W 2 /H 2 /BPC 8 /CS /RGB ID " + raw + " EI";
    // With a filter, the stored length cannot be worked out from the width and height, so here the
    // closing EI marks the end.
    std::string img2 = "BI /W 4 /H 4 /BPC 8 /CS /G /F /AHx ID 00ff00ff>\nEI";
    std::string data = "q " + img1 + " Q\n" + img2 + " 0 0 m";
    ContentTokenizer t(data);
    std::vector<std::string> got;
    // inlineimage() takes the BI token just read and consumes everything through EI. Were it not
    // called, the image's dictionary and raw bytes would be split into tokens like any other
    // content.
    for (ContentToken tok = t.next(); tok.kind != TokKind::End; tok = t.next())
        got.emplace_back(tok.text == "BI" ? t.inlineimage(tok) : tok.text);
    EXPECT_EQ(got, (std::vector<std::string>{"q", img1, "Q", img2, "0", "0", "m"}));

    // The data run out with no EI. That raises an error, so a truncated image is not returned as
    // if it were whole.
    ContentTokenizer cut("BI /W 1 /H 1 ID xyz");
    auto bi = cut.next();
    EXPECT_THROW(cut.inlineimage(bi), folvane::SyntaxError);
}

TEST(PdfWriter, WritesPagesOrTrailerAndNothingOnFailure) {
    ScratchDir dir;
    auto doc = PdfDocument::open(mkpdf::write(dir / "src.pdf", {"(a) Tj", "(b) Tj", "(c) Tj"}).string());

    // Pages only: they make up the document, in the order given.
    PdfWriter w((dir / "pages.pdf").string(), {.version = "1.4"});
    // Added as third, then first: the output must follow the order of the calls, and the second
    // page must not come back by way of the source's page tree.
    w.addpage(doc.pages()[2]);
    w.addpage(doc.pages()[0]);
    w.write();
    auto back = PdfDocument::open((dir / "pages.pdf").string());
    ASSERT_EQ(back.pages().size(), 2u);
    EXPECT_EQ(contentsof(back.pages()[0]), "(c) Tj");
    EXPECT_EQ(testsupport::readfile(dir / "pages.pdf").substr(0, 8), "%PDF-1.4");
    EXPECT_TRUE(qpdfcheck(dir / "pages.pdf"));

    // A failing compressor leaves no output and no temporary file behind; an existing file
    // of that name stays as it was.
    testsupport::writefile(dir / "keep.pdf", "old");
    PdfWriter bad((dir / "keep.pdf").string(),
                  {.trailer = doc.trailer(), .compress = true,
                   .compressor = [](const std::vector<Obj>&) { throw folvane::ValueError("boom"); }});
    // The compressor's own exception comes out of write(), and "keep.pdf" still holds its old
    // bytes, so a failed write does not cost the user the earlier file.
    EXPECT_THROW(bad.write(), folvane::ValueError);
    EXPECT_EQ(testsupport::readfile(dir / "keep.pdf"), "old");
    // Constructing a writer for a directory that does not exist raises nothing; the error comes
    // from write().
    PdfWriter nowhere((dir / "no/such/dir/x.pdf").string(), {.trailer = doc.trailer()});
    EXPECT_THROW(nowhere.write(), folvane::ValueError);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir.path())) files += e.path().extension() == ".pdf";
    EXPECT_EQ(files, 3u);  // src.pdf, pages.pdf, keep.pdf
}

TEST(PdfWriter, CompressorDecidesHowStreamsAreStored) {
    ScratchDir dir;
    auto doc = PdfDocument::open(mkpdf::write(dir / "src.pdf", {"(plain) Tj"}).string());
    Obj page = doc.pages()[0];
    Obj s = page.getKey("/Contents");
    // Plain replacement data for the page's content. The empty compressor leaves them alone, so
    // they must be read back without a filter.
    setplaindata(s, "1 0 0 RG");
    // The compressor leaves the content stream plain and gives another stream a filter that
    // qpdf must not undo or redo.
    Obj marked = newstream(doc.qpdf(), "");
    // The data are not valid hex, so decoding them under the filter named here would fail or
    // change them. Getting the same bytes back shows that they were passed through as stored.
    marked.replaceStreamData("not really hex but stored as told", Obj::newName("/ASCIIHexDecode"), Obj::newNull());
    // Only objects that can be reached from the trailer are written, so the stream is hung from
    // the catalogue.
    doc.Root().replaceKey("/Marked", marked);
    PdfWriter w((dir / "out.pdf").string(),
                {.trailer = doc.trailer(), .compress = true, .compressor = [](const std::vector<Obj>&) {}});
    // compress is on, yet the compressor does nothing, and the content stays plain: once a
    // compressor is given, the writer adds no compression of its own.
    w.write();
    auto back = PdfDocument::open((dir / "out.pdf").string());
    Obj bs = back.pages()[0].getKey("/Contents");
    EXPECT_FALSE(bs.getDict().hasKey("/Filter"));
    EXPECT_EQ(streamdata(bs), "1 0 0 RG");
    EXPECT_EQ(streamdata(back.Root().getKey("/Marked")), "not really hex but stored as told");
}

TEST(PageMerge, WatermarkBeneathEveryPageSharesOneForm) {
    ScratchDir dir;
    auto in = PdfDocument::open(mkpdf::write(dir / "in.pdf", {"(p1) Tj", "(p2) Tj", "(p3) Tj"}).string());
    auto wm = PdfDocument::open(mkpdf::write(dir / "wm.pdf", {"(mark) Tj", "(second) Tj"}).string());
    // The same page object is given to all three merges, which is how they can arrive at one form
    // between them.
    Obj first = wm.pages()[0];
    std::optional<QPDFObjGen> form;
    for (auto& page : in.pages()) {
        PageMerge m(page);
        // The true puts the placement beneath the page's own content; without it the placement is
        // drawn on top.
        m.add(first, true);
        m.render();
        Obj xo = page.getKey("/Resources").getKey("/XObject");
        ASSERT_TRUE(xo.isDictionary());
        // These pages have no XObjects of their own, so the single key is the watermark's, and its
        // object number can be compared from page to page.
        ASSERT_EQ(xo.getKeys().size(), 1u);
        Obj f = xo.getKey(*xo.getKeys().begin());
        if (!form) form = f.getObjGen();
        EXPECT_EQ(f.getObjGen(), *form) << "one Form XObject for every page";
    }
    PdfWriter((dir / "out.pdf").string(), {.trailer = in.trailer()}).write();
    EXPECT_TRUE(qpdfcheck(dir / "out.pdf"));
    auto back = PdfDocument::open((dir / "out.pdf").string());
    ASSERT_EQ(back.pages().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Drawing beneath puts one stream in front and leaves the page's own stream as it was. The
        // form's q and Q already restore the graphics state, so the page's content needs no
        // wrapping.
        Obj page = back.pages()[i];
        // The form is drawn first, then the page's own content.
        EXPECT_EQ(contentsof(page), fmt::format("q /Fm0 Do Q\n|(p{}) Tj|", i + 1));
        Obj f = page.getKey("/Resources").getKey("/XObject").getKey("/Fm0");
        EXPECT_EQ(nametext(f.getDict().getKey("/Subtype")), "/Form");
        EXPECT_EQ(decodeddata(f), "(mark) Tj");
        EXPECT_EQ(rect(f.getDict().getKey("/BBox")), (std::array<double, 4>{0, 0, 200, 300}));
    }
}

TEST(PageMerge, FreshMergeDrawsEachPlacementWithItsMatrix) {
    ScratchDir dir;
    auto doc = PdfDocument::open(mkpdf::write(dir / "in.pdf", {"(a) Tj", "(b) Tj"}).string());
    // Made from a QPDF and not from a page, the merge builds a new page. It has no content of its
    // own, and its forms are named /P0, /P1 in the order they were added.
    PageMerge m(doc.qpdf());
    m.add(doc.pages()[0]).Matrix = {0.5, 0, 0, 0.5, 0, 0};
    // add() returns the placement, so its matrix can be set in place. At half size a 200 x 300
    // page covers 100 x 150; moving the second by 100 sets the two side by side and fills the 200
    // x 150 media box exactly.
    m.add(doc.pages()[1]).Matrix = {0.5, 0, 0, 0.5, 100, 0};
    m.mediabox = std::array<double, 4>{0, 0, 200, 150};
    PdfWriter w((dir / "out.pdf").string());
    w.addpage(m.render());
    // Existing-page merge with placements above the page's own content.
    PageMerge on(doc.pages()[1]);
    // This merge changes page b, which the first one has already drawn as a form. That form was
    // made at the earlier render(), so /P1 still reads "(b) Tj" alone below.
    on.add(doc.pages()[0]).Matrix = {1, 0, 0, 1, 10, 20};
    w.addpage(on.render());
    w.write();
    EXPECT_TRUE(qpdfcheck(dir / "out.pdf"));
    auto back = PdfDocument::open((dir / "out.pdf").string());
    ASSERT_EQ(back.pages().size(), 2u);
    Obj p = back.pages()[0];
    // No "|" appears, so the new page has a single content stream with one line for each
    // placement.
    EXPECT_EQ(contentsof(p), "q 0.5 0 0 0.5 0 0 cm /P0 Do Q\nq 0.5 0 0 0.5 100 0 cm /P1 Do Q\n");
    EXPECT_EQ(rect(p.getKey("/MediaBox")), (std::array<double, 4>{0, 0, 200, 150}));
    EXPECT_EQ(decodeddata(p.getKey("/Resources").getKey("/XObject").getKey("/P1")), "(b) Tj");
    // On top, the page's own content is enclosed in q and Q. It may leave a changed matrix or
    // colour behind, which would otherwise shift or tint the form drawn after it.
    EXPECT_EQ(contentsof(back.pages()[1]), "q\n|(b) Tj|\nQ\nq 1 0 0 1 10 20 cm /Fm0 Do Q\n|");
}

TEST(PageMerge, WatermarkOnARealBook) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-16.pdf");
    REQUIRE_SHARED(mark, "fixtures/pdf/watermark.pdf");
    ScratchDir dir;
    auto in = PdfDocument::open(book.string());
    auto wm = PdfDocument::open(mark.string());
    for (auto& page : in.pages()) {
        PageMerge m(page);
        m.add(wm.pages()[0], true);
        m.render();
    }
    PdfWriter((dir / "out.pdf").string(), {.trailer = in.trailer()}).write();
    EXPECT_TRUE(qpdfcheck(dir / "out.pdf"));
    auto back = PdfDocument::open((dir / "out.pdf").string());
    EXPECT_EQ(back.pages().size(), 16u);
    // The book's own streams follow in the array and may be anything, so only the stream put in
    // front is looked at.
    EXPECT_TRUE(back.pages()[5].getKey("/Contents").getArrayItem(0).isStream());
    EXPECT_EQ(decodeddata(back.pages()[5].getKey("/Contents").getArrayItem(0)).substr(0, 6), "q /Fm0");
}

TEST(PdfWriter, NamesHoldingAHashSurviveTheWrite) {
    ScratchDir dir;
    oddpdf::hashnames(dir / "in.pdf");
    auto doc = PdfDocument::open((dir / "in.pdf").string());
    // Both writes come from the same document in memory, so the second also shows that the first
    // left its names intact.
    for (bool compress : {false, true}) {
        const fs::path out = dir / (compress ? "compressed.pdf" : "plain.pdf");
        PdfWriter(out.string(), {.trailer = doc.trailer(), .compress = compress}).write();
        // Read back, the key is the name the content uses; Poppler draws the page.
        auto back = PdfDocument::open(out.string());
        Obj xobjects = back.pages()[0].getKey("/Resources").getKey("/XObject");
        // In a PDF file "#" starts a two-digit hex escape, so the name /Fm#A has to be stored as
        // /Fm#23A. Written bare, it would no longer match the name that the content uses.
        EXPECT_TRUE(xobjects.hasKey("/Fm#A")) << objtext(xobjects);
        // Nine dots to the inch keep the picture tiny, since only the messages matter. Standard
        // error is folded into the pipe, so a complaint about a missing XObject makes the string
        // non-empty.
        const std::string cmd = "pdftoppm -r 9 '" + out.string() + "' '" + (dir / "r").string() + "' 2>&1";
        std::string errors;
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[256];
            for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) errors.append(buf, n);
            pclose(p);
        }
        EXPECT_EQ(errors, "");
    }
    // The document in memory keeps its names as they were.
    EXPECT_TRUE(doc.pages()[0].getKey("/Resources").getKey("/XObject").hasKey("/Fm#A"));
}

// The writer leaves out its look for names holding '#' when the file has none, so a file
// whose names hide in compressed object streams must still be found out.
TEST(PdfDocument, KnowsWhetherItsFileHoldsNamesWithAHash) {
    ScratchDir dir;
    oddpdf::hashnames(dir / "hash.pdf");
    oddpdf::plain(dir / "plain.pdf");
    {
        // "#23" in a string is not a name.
        QPDF q;
        q.processFile((dir / "plain.pdf").c_str());
        Obj info = q.makeIndirectObject(Obj::parse("<< /Title (Chapter #23) >>"));
        q.getTrailer().replaceKey("/Info", info);
        const fs::path out = dir / "string.pdf";
        QPDFWriter w(q, out.c_str());
        w.write();
    }
    for (const char* name : {"hash", "plain"}) {
        QPDF q;
        q.processFile((dir / (std::string(name) + ".pdf")).c_str());
        // qpdf reads /Fm#23A as the name Fm#A but writes that back without the escape: the
        // keys are given as they must be written.
        for (Obj page : q.getAllPages()) {
            Obj xobjects = page.getKey("/Resources").getKey("/XObject");
            if (!xobjects.isDictionary() || !xobjects.hasKey("/Fm#A")) continue;
            Obj form = xobjects.getKey("/Fm#A");
            // The entry is moved, not copied: the form stays the same object, and only its key
            // changes to the spelling that comes out escaped.
            xobjects.removeKey("/Fm#A");
            xobjects.replaceKey(oddpdf::written("/Fm#A"), form);
        }
        const fs::path out = dir / (std::string(name) + "-objstm.pdf");
        QPDFWriter w(q, out.c_str());
        // The dictionaries now go into compressed object streams, where a search through the bytes
        // of the file for "#23" would not find them.
        w.setObjectStreamMode(qpdf_o_generate);
        w.write();
    }
    struct Case {
        std::string file;
        bool hash;
    };
    for (const auto& c : std::vector<Case>{
             {"hash.pdf", true}, {"hash-objstm.pdf", true}, {"plain.pdf", false}, {"plain-objstm.pdf", false},
             {"string.pdf", false}}) {
        auto doc = PdfDocument::open((dir / c.file).string());
        // "string.pdf" holds "#23" inside a title and must still answer false, while
        // "hash-objstm.pdf" must answer true although its names are compressed.
        EXPECT_EQ(doc.hashnames(), c.hash) << c.file;
        // A file read with the promise that its names are as read keeps them when written.
        const fs::path out = dir / ("out-" + c.file);
        PdfWriter(out.string(), {.trailer = doc.trailer(), .compress = true, .namesasread = true}).write();
        if (c.hash) {
            auto back = PdfDocument::open(out.string());
            EXPECT_TRUE(back.pages()[0].getKey("/Resources").getKey("/XObject").hasKey("/Fm#A")) << c.file;
        }
    }
}

TEST(PageGeometry, VisibleAndTrimmedBoxes) {
    struct Case {
        std::string page;
        std::array<double, 4> visible, trimmed;
    };
    // Boxes are cut down to the one that encloses them. In the case with all three, the crop box
    // [10 10 250 350] raises the trim box's left edge from 0 to 10 and gives [10 30 230 330]. A
    // trim box of three numbers counts as absent, though rect() alone would throw on it.
    const std::vector<Case> cases = {
        {"<< /MediaBox [0 0 200 300] >>", {0, 0, 200, 300}, {0, 0, 200, 300}},
        // A CropBox is clipped to the MediaBox, however far it reaches beyond.
        {"<< /MediaBox [0 0 200 300] /CropBox [-50 -50 300 400] >>", {0, 0, 200, 300}, {0, 0, 200, 300}},
        {"<< /MediaBox [-20 -30 200 300] /CropBox [0 0 250 350] >>", {0, 0, 200, 300}, {0, 0, 200, 300}},
        // One that misses the MediaBox altogether leaves the MediaBox.
        {"<< /MediaBox [0 0 200 300] /CropBox [500 500 600 600] >>", {0, 0, 200, 300}, {0, 0, 200, 300}},
        // The trimmed page is the TrimBox within what is visible.
        {"<< /MediaBox [0 0 260 360] /TrimBox [30 30 230 330] >>", {0, 0, 260, 360}, {30, 30, 230, 330}},
        {"<< /MediaBox [0 0 260 360] /CropBox [10 10 250 350] /TrimBox [0 30 230 330] >>",
         {10, 10, 250, 350}, {10, 30, 230, 330}},
        {"<< /MediaBox [0 0 260 360] /TrimBox [0 0 0] >>", {0, 0, 260, 360}, {0, 0, 260, 360}},
    };
    for (const auto& c : cases) {
        Obj page = Obj::parse(c.page);
        EXPECT_EQ(visiblebox(page), c.visible) << c.page;
        EXPECT_EQ(framebox(page, PageFrame::Trim), c.trimmed) << c.page;
    }
    Obj trimmed = Obj::parse("<< /MediaBox [0 0 260 360] /TrimBox [30 30 230 330] /Rotate 90 >>");
    // The trim box is 200 wide and 300 high; a quarter turn exchanges the two.
    EXPECT_EQ(viewsize(trimmed, PageFrame::Trim), (std::array<double, 2>{300, 200}));
    // A point (x, y) goes to (y - 30, 230 - x). The trim box's lower left corner (30, 30) lands at
    // (0, 200), the top left of the view, and (230, 330) at (300, 0): a clockwise turn with the
    // visible corner moved to the origin.
    EXPECT_EQ(viewmatrix(trimmed, PageFrame::Trim), (Matrix6{0, -1, 1, 0, -30, 230}));
}

TEST(PdfDocument, ReadsWhatAViewerReadsAndSaysWhatItMended) {
    ScratchDir dir;
    std::vector<std::string> warnings;
    const auto listen = [&](const std::string& w) { warnings.push_back(w); };

    // A /Rotate of 10,000 digits: the page is kept, unturned, with one short warning.
    oddpdf::hugerotate(dir / "rotate.pdf");
    auto doc = PdfDocument::open((dir / "rotate.pdf").string(), {.warn = listen});
    ASSERT_EQ(doc.pages().size(), 2u);
    ASSERT_TRUE(doc.pages()[0].isDictionary());
    EXPECT_EQ(pagerotation(doc.pages()[0]), 0);
    EXPECT_EQ(visiblebox(doc.pages()[0]), (std::array<double, 4>{0, 0, 200, 300}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find((dir / "rotate.pdf").string() + ": page 1: "), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("/Rotate"), std::string::npos) << warnings[0];
    // The limit shows that the 10,000 digits are not quoted in full in the message.
    EXPECT_LT(warnings[0].size(), 200u) << warnings[0];

    // A /Rotate that is no whole number of quarter turns is none, as viewers take it.
    warnings.clear();
    // The value 90.0 is refused as well, although it equals a quarter turn: it is a real number,
    // and only an integer counts.
    for (const char* rotate : {"45", "90.0", "/Ninety"}) {
        QPDF q;
        q.emptyPDF();
        QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(mkpdf::page(q, "")), false);
        Obj(q.getAllPages()[0]).replaceKey("/Rotate", Obj::parse(rotate));
        const std::string name = (dir / "turned.pdf").string();
        QPDFWriter(q, name.c_str()).write();
        EXPECT_EQ(pagerotation(PdfDocument::open(name, {.warn = listen}).pages()[0]), 0) << rotate;
        ASSERT_EQ(warnings.size(), 1u) << rotate;
        EXPECT_EQ(warnings[0], name + ": page 1: its /Rotate (" + rotate +
                                   ") is not a whole number of quarter turns; the page is not turned, as viewers do");
        // Each round expects exactly one warning, so the list is emptied before the next file is
        // opened.
        warnings.clear();
    }

    // An encrypted file that opens without a password is written unencrypted, said once.
    warnings.clear();
    oddpdf::encrypted(dir / "locked.pdf");
    auto locked = PdfDocument::open((dir / "locked.pdf").string(), {.warn = listen});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find((dir / "locked.pdf").string() + ": "), 0u) << warnings[0];
    PdfWriter((dir / "open.pdf").string(), {.trailer = locked.trailer(), .compress = true}).write();
    // qpdf --is-encrypted exits with 0 for an encrypted file, so any other code is the wanted
    // answer. system() returns a wait status, from which the exit code has to be extracted.
    EXPECT_NE(WEXITSTATUS(std::system(("qpdf --is-encrypted '" + (dir / "open.pdf").string() + "'").c_str())), 0);
    EXPECT_EQ(PdfDocument::open((dir / "open.pdf").string(), {.warn = listen}).pages().size(), 2u);
    // Still one: opening the rewritten file adds no second warning, as it is no longer encrypted.
    EXPECT_EQ(warnings.size(), 1u);

    // One that needs a password opens with it, and says which file without it.
    oddpdf::encrypted(dir / "secret.pdf", "pass");
    try {
        PdfDocument::open((dir / "secret.pdf").string());
        ADD_FAILURE() << "opened without its password";
    } catch (const folvane::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), (dir / "secret.pdf").string() + ": the PDF file is password-protected");
    }
    // A wrong password raises the same type of error as none at all.
    EXPECT_THROW(PdfDocument::open((dir / "secret.pdf").string(), {.password = "wrong"}), folvane::ValueError);
    EXPECT_EQ(PdfDocument::open((dir / "secret.pdf").string(), {.password = "pass", .warn = listen}).pages().size(), 2u);
}
