/*
 * Runs the content stream parser through a small subclass that turns RGB operators into grey ones,
 * which makes each conversion visible in the text. The parsestream tests compare one string with
 * its rewritten form. The parsepage tests build a PDF with qpdf, open it as a PdfDocument and then
 * look at the streams and resources, because parsepage changes the document in place. The last
 * test covers the size limit on decoding by itself.
 */
#include "pdf/fixcol/streamparser.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "errors.h"
#include "pdf/fixcol/colour.h"
#include "support/mkpdf.h"
#include "pdf/pdfimage.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;

namespace {
// Joins the expected lines as the parser writes them: one operator with its operands on a line, CR
// LF between lines and none after the last.
std::string lines(std::vector<std::string> v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "\r\n" : "") + v[i];
    return out;
}

// A parser with the two handlers the colour states use most, to show opmap and handlers.
class GreyParser : public PdfStreamParser {
public:
    // Counts the calls of processImg, so an image answered from the cache does not raise it.
    int images = 0;
    GreyParser() {
        // RG is sent to the rg handler, but the handler still gets the operator as written in op.
        // That is how one function can answer with g for fills and G for strokes: "1 0 0 RG" gives
        // "1 G".
        opmap["RG"] = "rg";
        handlers["rg"] = [](const std::string& op, std::vector<Operand>& ops, const KwArgs&) {
            // Takes red, the third operand from the end, as the grey level, so 0.5 0.2 0.1 rg
            // becomes 0.5 g. With fewer than three operands the unsigned subtraction wraps round
            // and at() throws instead of reading outside the vector.
            double r = std::stod(ops.at(ops.size() - 3).text);
            return std::vector<std::string>{simplefloat(r), op == "rg" ? "g" : "G"};
        };
    }
    std::optional<Obj> processImg(PDFImage& image) override {
        ++images;
        return PdfStreamParser::processImg(image);
    }
};
}  // namespace

TEST(PdfStreamParser, OutputFormat) {
    struct Case {
        std::string in;
        std::string out;
    };
    std::vector<Case> cases{
        {"1 0 0 1 72 720 cm BT /F1 12 Tf (Hi) Tj ET",
         lines({"1 0 0 1 72 720 cm", "BT", "/F1 12 Tf", "(Hi) Tj", "ET"})},
        {"[(A) -250 (B)] TJ", "[(A) -250 (B)] TJ"},
        {"[ (A)\n-250(B) ]TJ", "[(A) -250 (B)] TJ"},
        {"/Span <</ActualText (x) /MCID 3>> BDC EMC", lines({"/Span <</ActualText (x) /MCID 3>> BDC", "EMC"})},
        {"q % a comment\n\n  0   0 m\nQ 1 2 3", lines({"q", "0 0 m", "Q"})},  // trailing operands dropped
        {"-.5 +3. 007 . 1e5 x", lines({"-.5 +3. 007 .", "1e5 x"})},            // "." is an operator
        {"true false null d0 <4142> Tj", lines({"true false null d0", "<4142> Tj"})},
        {"0.5 0.2 0.1 rg 1 0 0 RG 0 g", lines({"0.5 g", "1 G", "0 g"})},
        {"", ""},
    };
    // One parser runs through the whole table, so operands left over from one stream, like the
    // trailing 1 2 3, must not turn up in the next.
    GreyParser p;
    for (auto& c : cases) EXPECT_EQ(p.parsestream(c.in), c.out) << c.in;
}

TEST(PdfStreamParser, InlineImagesPassThroughByteForByte) {
    // The samples hold " EI " and closing brackets on purpose: a search for the first EI would cut
    // the image short. The length of 12 fits the dictionary, 2 x 2 pixels of 3 bytes, and keeps
    // the leading zero byte.
    std::string data("\x00 EI ]) \xff\x10\x20\x30\x40\x50", 12);
    std::string img = "BI /W 2 /H 2 /BPC 8 /CS /RGB ID " + data + "\nEI";
    GreyParser p;
    EXPECT_EQ(p.parsestream("q 1 0 0 rg " + img + " Q"), lines({"q", "1 g", img, "Q"}));
}

TEST(PdfStreamParser, MalformedStreamsNameThePage) {
    for (std::string bad : std::vector<std::string>{"0 0 m (never closed", "[1 2 0 d", "1 2 ] re", "<< /A 1 BDC",
                                                    ") Tj", "<zz> Tj", "BI /W 1 /H 1 ID \x01\x02"}) {
        ScratchDir dir;
        auto doc = PdfDocument::open(mkpdf::write(dir / "in.pdf", {"0 g", bad}).string());
        GreyParser p;
        // The first page is sound and has to pass, so the error that follows must name page 2 and
        // not merely the first page parsed.
        p.parsepage(doc.pages()[0], doc);
        try {
            p.parsepage(doc.pages()[1], doc);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const folvane::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("page 2"), std::string::npos) << e.what();
        }
    }
}

TEST(PdfStreamParser, SingleArrayAndFilteredContents) {
    ScratchDir dir;
    QPDF q;
    q.emptyPDF();
    QPDFPageDocumentHelper helper(q);
    auto one = mkpdf::page(q, "1 0 0 rg");
    auto two = mkpdf::page(q, "");
    Obj hex = q.newStream();
    hex.replaceStreamData("30206720 3020 3020 6d>", Obj::newName("/ASCIIHexDecode"), Obj::newNull());  // "0 g 0 0 m"
    Obj a85 = q.newStream();
    a85.replaceStreamData("0d&1nC`lX~>", Obj::newName("/ASCII85Decode"), Obj::newNull());  // "1 1 l S"
    // Each stream of the array has a filter of its own and ends on a complete operator, so each
    // can be rewritten separately.
    two.replaceKey("/Contents", Obj::newArray({hex, a85}));
    helper.addPage(QPDFPageObjectHelper(one), false);
    helper.addPage(QPDFPageObjectHelper(two), false);
    const std::filesystem::path in = dir / "in.pdf";  // the writer keeps the name
    QPDFWriter w(q, in.c_str());
    // By default QPDFWriter decodes such filters and compresses with Flate. Both settings are
    // needed for the ASCII filters to reach the file, which the ASSERT on /Filter below confirms.
    w.setDecodeLevel(qpdf_dl_none);
    w.setCompressStreams(false);
    w.write();

    auto doc = PdfDocument::open((dir / "in.pdf").string());
    Obj array = doc.pages()[1].getKey("/Contents");
    ASSERT_EQ(nametext(array.getArrayItem(0).getDict().getKey("/Filter")), "/ASCIIHexDecode");
    GreyParser p;
    for (auto& page : doc.pages()) p.parsepage(page, doc);
    EXPECT_EQ(streamdata(doc.pages()[0].getKey("/Contents")), "1 g");
    Obj after = doc.pages()[1].getKey("/Contents");
    EXPECT_TRUE(after.isSameObjectAs(array));  // the array itself stays
    EXPECT_EQ(streamdata(after.getArrayItem(0)), lines({"0 g", "0 0 m"}));
    EXPECT_EQ(streamdata(after.getArrayItem(1)), "1 1 l\r\nS");
    // The new data is plain text, so the old /Filter has to go, or a reader would try to decode it
    // as hex.
    EXPECT_FALSE(after.getArrayItem(0).getDict().hasKey("/Filter"));

    // Damaged filtered data or an unknown filter: the stream is copied through as it is,
    // with one warning naming the page, and the rest of the page is still converted.
    for (auto [data, filter] : std::vector<std::pair<std::string, std::string>>{
             {"ab{|}~>", "/ASCII85Decode"}, {"xyz", "/FlateDecode"}, {"abc", "/JBIG2Decode"}}) {
        Obj bad = q.newStream();
        Obj good = q.newStream("1 0 0 rg");
        bad.replaceStreamData(data, Obj::newName(filter), Obj::newNull());
        doc.pages()[0].replaceKey("/Contents", Obj::newArray({bad, good}));
        std::vector<std::string> warnings;
        // The lambda refers to the vector of this round, so it has to be set anew each time.
        p.warn = [&](const std::string& w) { warnings.push_back(w); };
        p.parsepage(doc.pages()[0], doc);
        ASSERT_EQ(warnings.size(), 1u) << filter;
        // rfind with position 0 compares only the start of the warning; the text after the
        // filter's name is left open.
        EXPECT_EQ(warnings[0].rfind("page 1: a content stream that cannot be decoded is copied unchanged: filter " + filter, 0), 0u)
            << warnings[0];
        // Read raw, since decoding is just what fails for this stream. Both the bytes and the
        // /Filter have to survive together for the copy to mean the same as before.
        auto raw = bad.getRawStreamData();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()), data);
        EXPECT_EQ(nametext(bad.getDict().getKey("/Filter")), filter);
        EXPECT_EQ(streamdata(good), "1 g");
    }
}

TEST(PdfStreamParser, SharedFormsAndImagesAreDoneOnce) {
    ScratchDir dir;
    QPDF q;
    q.emptyPDF();
    QPDFPageDocumentHelper helper(q);
    // Form and image are indirect objects of q, so the three pages below refer to the same two
    // objects and not to copies.
    Obj form = q.newStream("1 0 0 rg 0 0 10 10 re f");
    form.getDict().replaceKey("/Type", Obj::newName("/XObject"));
    form.getDict().replaceKey("/Subtype", Obj::newName("/Form"));
    form.getDict().replaceKey("/BBox", Obj::parse("[0 0 10 10]"));
    Obj image = q.newStream(std::string("\xff\x00\x00\x00\xff\x00\x00\x00\xff\x80\x80\x80", 12));
    image.getDict().replaceKey("/Type", Obj::newName("/XObject"));
    image.getDict().replaceKey("/Subtype", Obj::newName("/Image"));
    for (auto [k, v] : std::vector<std::pair<std::string, long long>>{{"/Width", 2}, {"/Height", 2}, {"/BitsPerComponent", 8}})
        image.getDict().replaceKey(k, Obj::newInteger(v));
    image.getDict().replaceKey("/ColorSpace", Obj::newName("/DeviceRGB"));
    for (int i = 0; i < 3; ++i) {
        auto page = mkpdf::page(q, "0 0 1 RG /Fx Do /Im Do");
        Obj xo = Obj::newDictionary();
        xo.replaceKey("/Fx", form);
        xo.replaceKey("/Im", image);
        page.getKey("/Resources").replaceKey("/XObject", xo);  // each page has its own dictionary
        helper.addPage(QPDFPageObjectHelper(page), false);
    }
    const std::filesystem::path in = dir / "in.pdf";  // the writer keeps the name
    QPDFWriter w(q, in.c_str());
    w.write();

    auto doc = PdfDocument::open((dir / "in.pdf").string());
    GreyParser p;
    for (auto& page : doc.pages()) p.parsepage(page, doc);
    // Three pages draw the image, but it is processed once and takes one place in the cache.
    EXPECT_EQ(p.images, 1);
    EXPECT_EQ(p.imgcache->size(), 1u);
    Obj first = doc.pages()[0].getKey("/Resources").getKey("/XObject").getKey("/Im");
    EXPECT_NE(first.getObjGen(), image.getObjGen());
    for (auto& page : doc.pages()) {
        Obj xo = page.getKey("/Resources").getKey("/XObject");
        // Since the pages have separate /XObject dictionaries, each one must be pointed at the
        // shared result, including those whose image came from the cache.
        EXPECT_EQ(xo.getKey("/Im").getObjGen(), first.getObjGen());
        // The form's stream was rewritten once: running it again would not change it, and
        // the text shows one conversion, not three.
        EXPECT_EQ(streamdata(xo.getKey("/Fx")), lines({"1 g", "0 0 10 10 re", "f"}));
        // Blue has no red in it, hence 0 G.
        EXPECT_EQ(streamdata(page.getKey("/Contents")), lines({"0 G", "/Fx Do", "/Im Do"}));
    }
    // Writes the changed document and opens it again, to show that the edits made in place leave a
    // file that can be read with its three pages.
    PdfWriter((dir / "out.pdf").string(), {.trailer = doc.trailer(), .compress = true, .compressor = folvane::pdf::compress}).write();
    auto back = PdfDocument::open((dir / "out.pdf").string());
    EXPECT_EQ(back.pages().size(), 3u);
}

TEST(PdfStreamParser, DecodingStopsAtTheLimit) {
    // A Flate stream that inflates past the limit is refused while it inflates.
    const std::string plain(size_t(4) << 20, '0');
    // compressBound gives the largest size the packed data can need. compress2 then puts the real
    // length into size, and the string is cut to it so that no unused bytes follow the Flate data.
    uLongf size = compressBound(uLong(plain.size()));
    std::string packed(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                        uLong(plain.size()), 9),
              Z_OK);
    packed.resize(size);
    QPDF q;
    q.emptyPDF();
    Obj s = q.newStream();
    s.replaceStreamData(packed, Obj::newName("/FlateDecode"), Obj::newNull());
    // The limit is inclusive: 4 MB of output passes a limit of exactly 4 MB.
    EXPECT_EQ(decodedlimited(s, plain.size()).size(), plain.size());
    try {
        // The packed data is far smaller than 1 MB, as it is one repeated character, so only the
        // inflated size can exceed this limit. The message states the limit in megabytes.
        decodedlimited(s, 1 << 20);
        ADD_FAILURE() << "no error";
    } catch (const folvane::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 1 MB"), std::string::npos) << e.what();
    }
}
