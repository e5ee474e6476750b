/*
 * Checks PDF colour conversion end to end: small documents are built with qpdf in a scratch
 * directory, converted by fixpdffile and opened again, and their content streams, colour spaces,
 * profiles and images are compared with expected values. The helpers at the top build the input
 * and read the result back; those in the second anonymous namespace collect what a whole book
 * holds, so that it can be compared before and after. Results are judged by exact text, by `qpdf
 * --check` and by the pixel difference of pages rendered with pdftoppm. Tests that write files do
 * so in a ScratchDir of their own.
 */
#include "pdf/fixcol/fixpdf.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "errors.h"
#include "pdf/fixcol/colour.h"
#include "pdf/fixcol/colourspace.h"
#include "pdf/fixcol/rgbstate.h"
#include "support/mkpdf.h"
#include "support/testsupport.h"
#include "pdf/fixcol/colourtest.h"
#include "pdf/imagecolour.h"
#include "pdf/imagefixtures.h"
#include "utils/environment.h"

using namespace folvane::pdf;
using colourtest::rawimage;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {
// Joins with CR LF and puts nothing after the last item, which is the layout of a rewritten
// content stream: one operation per line. A plain "\n" here would make the exact comparisons fail.
std::string lines(std::vector<std::string> v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "\r\n" : "") + v[i];
    return out;
}

// Runs a command; its exit status.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// The single quotes let the path contain spaces, but not a single quote. The result is also false
// when qpdf cannot be started, because the shell then returns a nonzero status.
bool qpdfcheck(const fs::path& p) { return run("qpdf --check '" + p.string() + "'") == 0; }

// All the operators of a content stream.
std::vector<std::string> operators(const std::string& data) {
    // Keeps the words that are not operands, in stream order and with repeats: `1 0 0 rg 5 w 0 g`
    // gives rg, w, g.
    std::vector<std::string> out;
    ContentTokenizer tok(data);
    for (auto t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
        if (t.kind == TokKind::ArrayOpen || t.kind == TokKind::DictOpen) {
            // Moves past the whole array or dictionary, so that what is nested in it is not
            // examined as separate words.
            tok.composite(t);
            continue;
        }
        if (t.kind != TokKind::Regular) continue;
        std::string s(t.text);
        if (s == "BI") {
            // The data of an inline image is arbitrary bytes. Read as content, it could yield
            // words that look like rg or g and fail the tests that forbid those operators.
            tok.inlineimage(t);
            continue;
        }
        char c = s[0];
        // No PDF operator begins with a digit, a sign or a point, so the first character is enough
        // to recognise numbers such as -0.5 or .25. The three keyword values have to be named one
        // by one.
        if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || s == "true" || s == "false" || s == "null")
            continue;
        out.push_back(s);
    }
    return out;
}

// Each content stream of a page, decoded.
std::vector<std::string> pagestreams(Obj page) {
    // /Contents may be a single stream or an array of streams. Anything else, such as a page
    // without the key, gives an empty vector. The order of the array is kept, which the tests need
    // when they pair streams or take the first one.
    std::vector<std::string> out;
    Obj c = page.getKey("/Contents");
    if (c.isArray()) {
        for (auto& s : c.aitems()) out.push_back(decodeddata(s));
    } else if (c.isStream()) {
        out.push_back(decodeddata(c));
    }
    return out;
}

// The streams are joined without a separator, so the last word of one runs into the first word of
// the next. Exact comparisons therefore suit pages with a single stream.
std::string pagetext(Obj page) {
    std::string out;
    for (auto& s : pagestreams(page)) out += s;
    return out;
}

// A document written with qpdf from pages made by `make`, uncompressed so tests can read it.
template <class F>
std::string makedoc(const fs::path& path, F make) {
    // `make` receives this document empty and has to create its pages and objects in it. The file
    // is written once `make` has returned, so changes to pages already added still reach it.
    QPDF q;
    q.emptyPDF();
    make(q);
    QPDFWriter w(q, path.c_str());
    // Derives the file ID from the content instead of the time, so equal input gives equal files.
    w.setDeterministicID(true);
    // By default QPDFWriter would Flate-compress plain streams. The metadata test also depends on
    // this, since its compressed and plain inputs must reach the file as they were made.
    w.setStreamDataMode(qpdf_s_preserve);
    w.write();
    return path.string();
}

// Pages are appended, so their numbers follow the order of the calls. The handle returned is the
// page in the document: callers go on to remove its /Resources or replace its /Contents.
Obj addpage(QPDF& q, const std::string& content) {
    auto p = mkpdf::page(q, content);
    QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(p), false);
    return p;
}

std::string readall(const fs::path& p) { return testsupport::readfile(p); }

// An output intent whose profile is a small Flate-compressed stream.
void addintent(QPDF& q, const std::string& profile = "old profile bytes") {
    Obj prof = q.newStream();
    prof.replaceStreamData(profile, Obj::newNull(), Obj::newNull());
    // One component marks a profile that has not been replaced: the conversions put 4 here with
    // default_cmyk.icc and 3 with sRGB.icc.
    prof.getDict().replaceKey("/N", Obj::newInteger(1));
    Obj intent = q.makeIndirectObject(Obj::parse("<< /Type /OutputIntent /S /GTS_PDFX /OutputConditionIdentifier (x) >>"));
    intent.replaceKey("/DestOutputProfile", prof);
    q.getRoot().replaceKey("/OutputIntents", Obj::newArray({intent}));
}

// Needs a document with at least one output intent. Tests on documents without one look at
// /OutputIntents itself.
Obj firstprofile(PdfDocument& doc) {
    return doc.Root().getKey("/OutputIntents").getArrayItem(0).getKey("/DestOutputProfile");
}

// Mean absolute difference (0..255) between two renderings of the same page by Poppler.
double renderdiff(const fs::path& a, const fs::path& b, int page, const fs::path& dir) {
    auto render = [&](const fs::path& pdf, const std::string& stem) {
        std::string out = (dir / stem).string();
        // With -singlefile the output is named exactly stem.ppm, without a page number, so it can
        // be read back by a known name. A later call with the same directory overwrites both
        // pictures.
        int rc = run(fmt::format("pdftoppm -r 40 -f {} -l {} -singlefile '{}' '{}'", page, page, pdf.string(), out));
        if (rc != 0) throw std::runtime_error("pdftoppm failed on " + pdf.string());
        return readall(out + ".ppm");
    };
    auto pa = render(a, "a"), pb = render(b, "b");
    auto body = [](const std::string& ppm, int& w, int& h) {
        std::istringstream in(ppm);
        std::string magic;
        int maxv;
        in >> magic >> w >> h >> maxv;
        // In a binary PPM one whitespace byte separates the maximum value from the samples. get()
        // takes just that byte, whereas another >> would also skip samples that happen to equal
        // whitespace, such as 0x20 or 0x0a.
        in.get();
        return ppm.substr(size_t(in.tellg()));
    };
    int wa, ha, wb, hb;
    auto da = body(pa, wa, ha), db = body(pb, wb, hb);
    // Pictures of different size cannot be compared sample by sample. They count as the greatest
    // possible difference, which exceeds the upper limits used in the tests below.
    if (wa != wb || ha != hb || da.size() != db.size()) return 255.0;
    double sum = 0;
    // The cast through uint8_t matters where char is signed: 0xFF against 0x00 has to count as
    // 255, but as signed values the two would differ by 1.
    for (size_t i = 0; i < da.size(); ++i) sum += std::abs(int(uint8_t(da[i])) - int(uint8_t(db[i])));
    return sum / double(da.size());
}
}  // namespace

TEST(FixPdf, SpotColourSpaces) {
    std::array<double, 4> cmyk{0.1, 0.25, 0.5, 0.05};
    // The program starts with black K and spot S on the stack, S on top. Its first line turns
    // black into K + (1 - K) * 0.05 * S; the next three put 0.1 S, 0.25 S and 0.5 S beneath that
    // with `3 1 roll`; pop removes S and leaves C, M, Y, K in order. With K = 0.5 and S = 1 the
    // result is 0.1 0.25 0.5 0.525, so the ink's own black fills part of what K leaves open and
    // the sum cannot pass 1.
    EXPECT_EQ(devicenprogram(cmyk),
              "{ exch dup 1.0 cvr exch sub 2 index 0.050000 mul mul add 2 1 roll\n"
              "dup 0.100000 mul 3 1 roll\n"
              "dup 0.250000 mul 3 1 roll\n"
              "dup 0.500000 mul 3 1 roll\n"
              "pop }");
    QPDF q;
    q.emptyPDF();
    auto [sep, devn] = spotcolourspaces(q, "hsv00BFCC", cmyk);
    ASSERT_TRUE(sep.isIndirect());
    ASSERT_TRUE(devn.isIndirect());
    EXPECT_EQ(objtext(sep.getArrayItem(0)), "/Separation");
    EXPECT_EQ(objtext(sep.getArrayItem(1)), "/hsv00BFCC");
    EXPECT_EQ(objtext(sep.getArrayItem(2)), "/DeviceCMYK");
    Obj fn = sep.getArrayItem(3);
    // A type 2 function with N = 1 is a straight line from C0 to C1: tint 0 is no ink, tint 1 the
    // full mixture, and tint 0.5 gives 0.05 0.125 0.25 0.025.
    EXPECT_EQ(objtext(fn.getKey("/C0")), "[ 0.0 0.0 0.0 0.0 ]");
    EXPECT_EQ(objtext(fn.getKey("/C1")), "[ 0.1 0.25 0.5 0.05 ]");
    EXPECT_EQ(objtext(fn.getKey("/Domain")), "[ 0 1 ]");
    EXPECT_EQ(objtext(fn.getKey("/N")), "1.0");
    EXPECT_EQ(objtext(fn.getKey("/Range")), "[ 0.0 1.0 0.0 1.0 0.0 1.0 0.0 1.0 ]");
    EXPECT_EQ(fn.getKey("/FunctionType").getIntValue(), 2);
    // The order of these names is the order of the operands of scn, and of the values the program
    // finds on its stack. `0.00 1.00 scn` thus means no black and full spot ink.
    EXPECT_EQ(objtext(devn.getArrayItem(1)), "[ /Black /hsv00BFCC ]");
    Obj prog = devn.getArrayItem(3);
    ASSERT_TRUE(prog.isStream());
    EXPECT_EQ(streamdata(prog), devicenprogram(cmyk));
    EXPECT_EQ(prog.getDict().getKey("/FunctionType").getIntValue(), 4);
    EXPECT_EQ(objtext(prog.getDict().getKey("/Domain")), "[ 0.0 1.0 0.0 1.0 ]");
    Obj attrs = devn.getArrayItem(4);
    // Compares object numbers rather than text: the colorant has to be the very separation
    // returned beside it, not an equal copy.
    EXPECT_EQ(attrs.getKey("/Colorants").getKey("/hsv00BFCC").getObjGen(), sep.getObjGen());
    EXPECT_EQ(objtext(attrs.getKey("/Subtype")), "/DeviceN");
}

TEST(FixPdf, ColourIdsOnASmallPage) {
    // Holds a red fill, a blue stroke and a grey. The grey is already in a one-component space and
    // comes out as `0.5 g` in all the cases that rewrite the page.
    const std::string content = "0.8 0.2 0.2 rg 0 0 10 10 re f 0 0 1 RG 0.5 g";
    struct Case {
        std::string colour;
        std::optional<std::array<double, 3>> color;
        std::string out;  // the page's content afterwards; empty: unchanged
        bool spaces;      // /CS0 and /CS1 installed
    };
    // Grey is the weighted sum 0.299 R + 0.587 G + 0.114 B, written with two decimals. Red 0.8 0.2
    // 0.2 gives 0.2392 + 0.1174 + 0.0228 = 0.3794, hence 0.38, and blue gives 0.114, hence 0.11.
    const std::string grey = lines({"0.38 g", "0 0 10 10 re", "f", "0.11 G", "0.5 g"});
    // For CMYK, black is 1 minus the largest component and the rest is scaled by that component.
    // Red 0.8 0.2 0.2 has K = 0.2 and M = Y = (0.8 - 0.2) / 0.8 = 0.75, while pure blue becomes 1
    // 1 0 0. In the first spot case red has the wanted hue and turns into ink; blue, a third of
    // the hue circle away, falls back to grey.
    std::vector<Case> cases{
        {"cmyk", {}, lines({"0 0.75 0.75 0.2 k", "0 0 10 10 re", "f", "1 1 0 0 K", "0.5 g"}), false},
        {"gray", {}, grey, false},
        {"spot", std::array<double, 3>{0.8, 0.2, 0.2}, lines({"/CS1 cs 0.00 1.00 scn", "0 0 10 10 re", "f", "0.11 G", "0.5 g"}), true},
        {"spot", std::array<double, 3>{0.0, 0.0, 0.0}, grey, false},  // no hue: like gray
        {"spot", std::array<double, 3>{0.0, 1.0, 0.0}, grey, false},  // a hue nothing has
        {"rgbx4", {}, "", false},                                      // no output intent: unchanged
        {"rgb", {}, "", false},
        {"screen", {}, "", false},
    };
    for (auto& c : cases) {
        ScratchDir dir;
        auto in = makedoc(dir / "in.pdf", [&](QPDF& q) { addpage(q, content); });
        auto doc = PdfDocument::open(in);
        auto out = (dir / "out.pdf").string();
        fixpdffile(doc, out, c.colour, {.color = c.color, .range = 0.01});
        ASSERT_TRUE(qpdfcheck(out)) << c.colour;
        auto back = PdfDocument::open(out);
        Obj page = back.pages()[0];
        // An empty `out` also shows that the stream was not laid out anew: the page keeps its
        // single spaces, where a rewritten one has CR LF between operations.
        EXPECT_EQ(pagetext(page), c.out.empty() ? content : c.out) << c.colour;
        Obj spaces = page.getKey("/Resources").getKey("/ColorSpace");
        // The spaces go in when something on the page uses the ink. The two spot cases that match
        // nothing must leave the resources without /CS1.
        EXPECT_EQ(spaces.isDictionary() && spaces.hasKey("/CS1"), c.spaces) << c.colour;
        if (c.spaces) {
            EXPECT_EQ(objtext(spaces.getKey("/CS0").getArrayItem(1)), "/hsv00BFCC");
            EXPECT_EQ(objtext(spaces.getKey("/CS1").getArrayItem(0)), "/DeviceN");
        }
        EXPECT_EQ(back.Root().getKey("/OutputIntents").isNull(), true) << c.colour;  // none created
        EXPECT_EQ(readall(out).substr(0, 8), "%PDF-1.4") << c.colour;
    }
}

TEST(FixPdf, OutputIntentProfiles) {
    auto cmykicc = readall(folvane::utils::pycodedir() / "default_cmyk.icc");
    auto srgbicc = readall(folvane::utils::pycodedir() / "sRGB.icc");
    // Without these two checks an unreadable profile could go unnoticed, because the comparisons
    // below would then set one empty string against another.
    ASSERT_GT(cmykicc.size(), 1000u);
    ASSERT_GT(srgbicc.size(), 1000u);
    ScratchDir dir;
    // The three pages differ in their resources: /CS0 is free on the first, already taken on the
    // second, and the third has no /Resources at all.
    auto in = makedoc(dir / "in.pdf", [&](QPDF& q) {
        addintent(q);
        addpage(q, "1 0 0 rg 0.5 G");
        Obj p2 = addpage(q, "0 0 1 rg");
        p2.getKey("/Resources").replaceKey("/ColorSpace", Obj::parse("<< /CS0 /DeviceGray >>"));
        addpage(q, "0.2 g").removeKey("/Resources");
    });
    {
        // The input is opened anew for each conversion, because fixpdffile changes the document it
        // is given; a second run on the same object would start from the CMYK profile.
        auto doc = PdfDocument::open(in);
        auto out = (dir / "cmyk.pdf").string();
        fixpdffile(doc, out, "cmyk");
        auto back = PdfDocument::open(out);
        EXPECT_EQ(decodeddata(firstprofile(back)), cmykicc);
        EXPECT_EQ(firstprofile(back).getDict().getKey("/N").getIntValue(), 4);
        EXPECT_FALSE(firstprofile(back).getDict().hasKey("/Binary"));
        EXPECT_EQ(pagetext(back.pages()[0]), lines({"0 1 1 0 k", "0.5 G"}));
    }
    {
        auto doc = PdfDocument::open(in);
        auto out = (dir / "rgb.pdf").string();
        fixpdffile(doc, out, "rgbx4");
        ASSERT_TRUE(qpdfcheck(out));
        auto back = PdfDocument::open(out);
        EXPECT_EQ(decodeddata(firstprofile(back)), srgbicc);
        EXPECT_EQ(firstprofile(back).getDict().getKey("/N").getIntValue(), 3);
        struct Want {
            std::string key, text;
        };
        // With an output intent, grey moves into the three-component space too, its value
        // repeated: `0.5 G` becomes 0.5 0.5 0.5 SCN. The CMYK output above leaves the same
        // operation alone.
        std::vector<Want> want{{"/CS0", "/CS0 cs 1 0 0 scn\r\n/CS0 CS 0.5 0.5 0.5 SCN"},
                               {"/CS1", "/CS1 cs 0 0 1 scn"},  // CS0 was taken
                               {"/CS0", "/CS0 cs 0.2 0.2 0.2 scn"}};
        for (size_t i = 0; i < want.size(); ++i) {
            Obj page = back.pages()[i];
            EXPECT_EQ(pagetext(page), want[i].text) << i;
            Obj space = page.getKey("/Resources").getKey("/ColorSpace").getKey(want[i].key);
            ASSERT_TRUE(space.isArray()) << i;
            EXPECT_EQ(objtext(space.getArrayItem(0)), "/ICCBased");
            Obj icc = space.getArrayItem(1);
            EXPECT_EQ(decodeddata(icc), srgbicc);
            EXPECT_EQ(icc.getDict().getKey("/N").getIntValue(), 3);
            EXPECT_EQ(objtext(icc.getDict().getKey("/Alternate")), "/DeviceRGB");
        }
        // The space that held the name before must survive, since content on the page may refer to
        // it.
        EXPECT_EQ(objtext(back.pages()[1].getKey("/Resources").getKey("/ColorSpace").getKey("/CS0")), "/DeviceGray");
    }
}

TEST(FixPdf, CopyLeavesASharedOutputIntentAlone) {
    ScratchDir dir;
    auto in = makedoc(dir / "in.pdf", [&](QPDF& q) {
        addintent(q, "the original");
        addpage(q, "1 0 0 rg");
    });
    auto doc = PdfDocument::open(in);
    // second() gives a further document that shares the output intent with `doc`. The check with a
    // copy has to come first, because the last step replaces the profile in `doc` as well.
    auto part = doc.second();
    // Without an output path no file is written; the result is read from `part` in memory.
    fixpdffile(part, std::nullopt, "cmyk", {.copy = true});
    EXPECT_EQ(decodeddata(firstprofile(doc)), "the original");
    EXPECT_EQ(firstprofile(doc).getDict().getKey("/N").getIntValue(), 1);
    EXPECT_NE(decodeddata(firstprofile(part)), "the original");
    EXPECT_EQ(firstprofile(part).getDict().getKey("/N").getIntValue(), 4);
    // Without copy the shared profile is changed for both.
    auto part2 = doc.second();
    _pushICC(part2, "sRGB.icc", 3);
    EXPECT_EQ(firstprofile(doc).getDict().getKey("/N").getIntValue(), 3);
}

TEST(FixPdf, MetadataIsStoredUncompressed) {
    const std::string xml = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    for (bool compressed : {true, false}) {
        ScratchDir dir;
        auto in = makedoc(dir / "in.pdf", [&](QPDF& q) {
            addpage(q, "0 g");
            Obj meta = q.newStream(xml);
            // qpdf itself writes typed XML metadata uncompressed, so the compressed one goes
            // in without /Type and /Subtype.
            if (compressed) {
                compress({meta});
            } else {
                meta.getDict().replaceKey("/Type", Obj::newName("/Metadata"));
                meta.getDict().replaceKey("/Subtype", Obj::newName("/XML"));
            }
            q.getRoot().replaceKey("/Metadata", meta);
        });
        auto check = PdfDocument::open(in);
        // Guards the setup: if writing had changed the filter, both rounds would test the same
        // kind of input.
        ASSERT_EQ(nametext(check.Root().getKey("/Metadata").getDict().getKey("/Filter")), compressed ? "/FlateDecode" : "");
        auto doc = PdfDocument::open(in);
        auto out = (dir / "out.pdf").string();
        fixpdffile(doc, out, "cmyk");
        ASSERT_TRUE(qpdfcheck(out));
        auto back = PdfDocument::open(out);
        Obj meta = back.Root().getKey("/Metadata");
        EXPECT_FALSE(meta.getDict().hasKey("/Filter")) << compressed;
        EXPECT_EQ(streamdata(meta), xml) << compressed;
        // Searches the raw bytes of the file, so a filter anywhere around the metadata would show.
        // Programs that scan a file for its XMP packet without parsing the PDF depend on this.
        EXPECT_NE(readall(out).find("W5M0MpCehiHzreSzNTczkc9d"), std::string::npos);  // readable in the file
    }
}

TEST(FixPdf, BadInput) {
    ScratchDir dir;
    // A non-numeric colour operand: the operation is left out with a warning naming the
    // page, for every output, and the file is written.
    for (std::string colour : {"cmyk", "gray", "spot"}) {
        auto in = makedoc(dir / "bad.pdf", [&](QPDF& q) {
            // A valid first page makes the warning prove its page number: it must say 2, counted
            // from 1.
            addpage(q, "0 0 0 rg");
            addpage(q, "1 /x 0 RG 0 0 m 1 1 l S");
        });
        auto doc = PdfDocument::open(in);
        std::vector<std::string> warnings;
        fixpdffile(doc, (dir / "out.pdf").string(), colour,
                   {.color = std::array<double, 3>{1, 0, 0}, .warn = [&](const std::string& w) { warnings.push_back(w); }});
        ASSERT_EQ(warnings.size(), 1u) << colour;
        // rfind with position 0 tests for a prefix: it can match at the start of the text and
        // nowhere else.
        EXPECT_EQ(warnings[0].rfind("page 2: ", 0), 0u) << warnings[0];
        EXPECT_TRUE(qpdfcheck(dir / "out.pdf")) << colour;
        // The RG goes together with its three operands, while the path and the stroke behind it
        // stay.
        EXPECT_EQ(pagetext(PdfDocument::open((dir / "out.pdf").string()).pages()[1]), lines({"0 0 m", "1 1 l", "S"}));
        // The next round writes to the same name. A file left over from this one would satisfy the
        // checks even if nothing had been written.
        fs::remove(dir / "out.pdf");
    }
    // A grey image with a broken /Height is already on the one plate: every output keeps
    // it as it is, as viewers show it, rather than refusing it in one output only.
    for (std::string colour : {"cmyk", "gray", "spot"}) {
        auto in = makedoc(dir / "height.pdf", [&](QPDF& q) {
            Obj page = addpage(q, "q 10 0 0 10 0 0 cm /Im1 Do Q");
            Obj img = rawimage(q, "/DeviceGray", 2, 2, "\x10\x20\x30\x40");
            // A string where a number belongs. The four bytes above are a correct 2 by 2 grey
            // image, so /Height is the one thing wrong with it.
            img.getDict().replaceKey("/Height", Obj::newString("two"));
            page.getKey("/Resources").replaceKey("/XObject", Obj::parse("<< >>"));
            page.getKey("/Resources").getKey("/XObject").replaceKey("/Im1", img);
        });
        auto doc = PdfDocument::open(in);
        Obj before = doc.pages()[0].getKey("/Resources").getKey("/XObject").getKey("/Im1");
        EXPECT_NO_THROW(fixpdffile(doc, std::nullopt, colour, {.color = std::array<double, 3>{1, 0, 0}})) << colour;
        // An equal object number means that the page still refers to the same image object and not
        // to a converted replacement.
        EXPECT_EQ(doc.pages()[0].getKey("/Resources").getKey("/XObject").getKey("/Im1").getObjGen(), before.getObjGen());
    }
    // An unreadable ICC profile in an image: an error naming the image.
    {
        std::string imgid;
        auto in = makedoc(dir / "icc.pdf", [&](QPDF& q) {
            Obj page = addpage(q, "/Im1 Do");
            Obj img = rawimage(q, "/DeviceRGB", 1, 1, "\x10\x20\x30");
            Obj prof = q.newStream("this is not an ICC profile");
            prof.getDict().replaceKey("/N", Obj::newInteger(3));
            img.getDict().replaceKey("/ColorSpace", Obj::newArray({Obj::newName("/ICCBased"), prof}));
            page.getKey("/Resources").replaceKey("/XObject", Obj::parse("<< >>"));
            page.getKey("/Resources").getKey("/XObject").replaceKey("/Im1", img);
        });
        auto doc = PdfDocument::open(in);
        Obj img = doc.pages()[0].getKey("/Resources").getKey("/XObject").getKey("/Im1");
        // The number is taken from the reopened document because QPDFWriter renumbers objects, so
        // the one known inside makedoc would not do.
        imgid = fmt::format("{} {}", img.getObjectID(), img.getGeneration());
        try {
            fixpdffile(doc, std::nullopt, "cmyk");
            // Reached when the conversion throws nothing. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << "no error for a bad profile";
        } catch (const folvane::Error& e) {
            EXPECT_NE(std::string(e.what()).find(imgid), std::string::npos) << e.what();
        }
    }
    // No resources, an empty Contents array, a form that draws itself: converted, no hang.
    for (std::string colour : {"cmyk", "rgbx4", "gray", "spot", "rgb"}) {
        auto in = makedoc(dir / "odd.pdf", [&](QPDF& q) {
            // rgbx4 needs an output intent; without one it leaves pages unchanged, as the small
            // page test shows.
            addintent(q);
            addpage(q, "1 0 0 rg 0 0 5 5 re f").removeKey("/Resources");
            addpage(q, "").replaceKey("/Contents", Obj::newArray());
            Obj p3 = addpage(q, "/Fm Do 0 1 0 rg");
            Obj form = q.newStream("1 0 0 RG /Fm Do");
            form.getDict().replaceKey("/Type", Obj::newName("/XObject"));
            form.getDict().replaceKey("/Subtype", Obj::newName("/Form"));
            form.getDict().replaceKey("/BBox", Obj::parse("[0 0 10 10]"));
            Obj fres = Obj::parse("<< /XObject << >> >>");
            // Closes the loop: the resources of the form name the form itself. A walk over nested
            // forms has to remember where it has been, or it would not end.
            fres.getKey("/XObject").replaceKey("/Fm", form);
            form.getDict().replaceKey("/Resources", fres);
            p3.getKey("/Resources").replaceKey("/XObject", Obj::parse("<< >>"));
            p3.getKey("/Resources").getKey("/XObject").replaceKey("/Fm", form);
        });
        auto doc = PdfDocument::open(in);
        auto out = (dir / ("odd-" + colour + ".pdf")).string();
        fixpdffile(doc, out, colour, {.color = std::array<double, 3>{1, 0, 0}, .range = 0.05});
        EXPECT_TRUE(qpdfcheck(out)) << colour;
        auto back = PdfDocument::open(out);
        Obj form = back.pages()[2].getKey("/Resources").getKey("/XObject").getKey("/Fm");
        // The form is reached from the page and again from itself, yet its one colour operation
        // appears converted once and its own Do is kept.
        if (colour == "cmyk") { EXPECT_EQ(decodeddata(form), lines({"0 1 1 0 K", "/Fm Do"})); }
        if (colour == "rgbx4") {
            // The form draws in the page's ICC space, which its own resources now hold.
            EXPECT_EQ(decodeddata(form), lines({"/CS0 CS 1 0 0 SCN", "/Fm Do"}));
            Obj space = form.getDict().getKey("/Resources").getKey("/ColorSpace").getKey("/CS0");
            ASSERT_TRUE(space.isArray());
            EXPECT_EQ(objtext(space.getArrayItem(0)), "/ICCBased");
            EXPECT_EQ(pagetext(back.pages()[0]), lines({"/CS0 cs 1 0 0 scn", "0 0 5 5 re", "f"}));
        }
        if (colour == "spot") {
            EXPECT_EQ(decodeddata(form), lines({"/CS1 CS 0.00 1.00 SCN", "/Fm Do"}));
            EXPECT_TRUE(form.getDict().getKey("/Resources").getKey("/ColorSpace").hasKey("/CS1"));
            // Green, the colour set on page 3 itself, is far from the red hue and gives no ink.
            // Its resources hold /CS1 all the same, next to those of the form, which does use the
            // ink.
            EXPECT_TRUE(back.pages()[2].getKey("/Resources").getKey("/ColorSpace").hasKey("/CS1"));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Whole books

namespace {
// The parts of a book that a colour conversion must carry over. They are gathered by facts() from
// the input and from the output and then compared.
struct BookFacts {
    size_t outlines = 0, dests = 0, links = 0;
    bool intent = false;
    // Kept by content, because object numbers change when a file is written. The sorted order of a
    // set is also what std::includes requires.
    std::set<std::string> cmykjpegs;  // data of the DCT-encoded DeviceCMYK images
};

size_t countnames(Obj node) {
    size_t n = 0;
    if (!node.isDictionary()) return 0;
    Obj names = node.getKey("/Names");
    // A name tree stores key and value side by side, so an array of six items holds three names.
    // Nodes further down are added through /Kids; a missing tree counts as 0.
    if (names.isArray()) n += size_t(names.getArrayNItems() / 2);
    Obj kids = node.getKey("/Kids");
    if (kids.isArray())
        for (auto& k : kids.aitems()) n += countnames(k);
    return n;
}

size_t countoutlines(Obj item) {
    size_t n = 0;
    // The loop follows siblings through /Next, and the recursion goes down through /First. Two top
    // entries, the first with three children, count as 5. The argument is the first entry, not the
    // outline root, which would be counted too.
    for (; item.isDictionary(); item = item.getKey("/Next")) n += 1 + countoutlines(item.getKey("/First"));
    return n;
}

BookFacts facts(PdfDocument& doc) {
    BookFacts f;
    Obj root = doc.Root();
    f.outlines = countoutlines(root.getKey("/Outlines").getKey("/First"));
    f.dests = countnames(root.getKey("/Names").getKey("/Dests"));
    f.intent = root.getKey("/OutputIntents").isArray();
    for (auto& page : doc.pages()) {
        Obj annots = page.getKey("/Annots");
        if (annots.isArray())
            for (auto& a : annots.aitems()) f.links += nametext(a.getKey("/Subtype")) == "/Link";
        // /Resources may stand on a parent node of the page tree, so a plain getKey on the page
        // could miss it. Just the page's own XObjects are looked at here; images() below goes into
        // forms as well.
        Obj xo = inherited(page, "/Resources").getKey("/XObject");
        if (!xo.isDictionary()) continue;
        for (auto& k : xo.getKeys()) {
            Obj x = xo.getKey(k);
            if (!x.isStream()) continue;
            Obj d = x.getDict();
            if (nametext(d.getKey("/Filter")) == "/DCTDecode" && nametext(d.getKey("/ColorSpace")) == "/DeviceCMYK")
                f.cmykjpegs.insert(streamdata(x));
        }
    }
    return f;
}

// Every image XObject reachable from the pages' resources (forms included).
void images(Obj res, std::vector<Obj>& out, std::set<QPDFObjGen>& seen) {
    if (!res.isDictionary()) return;
    Obj xo = res.getKey("/XObject");
    if (!xo.isDictionary()) return;
    for (auto& k : xo.getKeys()) {
        Obj x = xo.getKey(k);
        // insert().second is false for an object met before. That lists a shared image once and
        // ends the recursion for a form that draws itself. Direct objects have no number to
        // remember and are let through.
        if (!x.isStream() || (x.isIndirect() && !seen.insert(x.getObjGen()).second)) continue;
        std::string sub = nametext(x.getDict().getKey("/Subtype"));
        if (sub == "/Image") out.push_back(x);
        if (sub == "/Form") images(x.getDict().getKey("/Resources"), out, seen);
    }
}
}  // namespace

TEST(FixPdfBooks, EveryOutputReadsBackAndKeepsTheDocument) {
    REQUIRE_SHARED(plain, "fixtures/pdf/book-16.pdf");
    const fs::path fixtures = plain.parent_path();
    struct Case {
        std::string file, colour;
    };
    std::vector<Case> cases{
        {"book-16.pdf", "cmyk"},  {"book-16.pdf", "rgbx4"},  {"book-16.pdf", "gray"},
        {"book-16.pdf", "spot"},  {"book-16.pdf", "rgb"},    {"book-16-highlights.pdf", "cmyk"},
        {"book-16-outputintent.pdf", "cmyk"},  {"book-16-outputintent.pdf", "rgbx4"},
        {"book-16-outputintent-cmyk.pdf", "cmyk"},
    };
    const std::array<double, 3> red{0.62, 0.1, 0.12};  // the verse-number colour of the books
    for (auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.colour);
        ScratchDir dir;
        // The expected facts come from a separate reading of the input; the conversion opens the
        // same file by its path.
        auto before = PdfDocument::open((fixtures / c.file).string());
        auto want = facts(before);
        auto out = (dir / "out.pdf").string();
        fixpdffile((fixtures / c.file).string(), out, c.colour, {.color = red, .range = 0.02});
        ASSERT_TRUE(qpdfcheck(out));
        auto back = PdfDocument::open(out);
        auto got = facts(back);
        EXPECT_EQ(back.pages().size(), before.pages().size());
        EXPECT_EQ(got.outlines, want.outlines);
        EXPECT_GT(got.outlines, 0u);
        EXPECT_EQ(got.dests, want.dests);
        EXPECT_EQ(got.links, want.links);
        // Holds both ways: an output intent must not be lost, and none may be added to a book that
        // has none.
        EXPECT_EQ(got.intent, want.intent);
        if (c.colour == "cmyk" || c.colour == "rgb") {
            // CMYK JPEGs kept byte for byte (converted images may add new ones)
            EXPECT_TRUE(std::includes(got.cmykjpegs.begin(), got.cmykjpegs.end(), want.cmykjpegs.begin(),
                                      want.cmykjpegs.end()));
            // std::includes is true for an empty set, so without this check the comparison above
            // could pass without comparing anything.
            EXPECT_FALSE(want.cmykjpegs.empty());
        }
        if (want.intent && c.colour == "cmyk") {
            EXPECT_EQ(decodeddata(firstprofile(back)), readall(folvane::utils::pycodedir() / "default_cmyk.icc"));
        }

        std::vector<Obj> imgs;
        // Declared outside the page loop, so an image used on several pages is checked once per
        // book.
        std::set<QPDFObjGen> seen;
        for (auto& page : back.pages()) {
            images(inherited(page, "/Resources"), imgs, seen);
            for (auto& s : pagestreams(page)) {
                auto ops = operators(s);
                auto has = [&](const char* op) { return std::find(ops.begin(), ops.end(), op) != ops.end(); };
                if (c.colour == "cmyk" || c.colour == "gray" || c.colour == "spot") {
                    EXPECT_FALSE(has("rg") || has("RG"));
                }
                // Grey operators are forbidden here as well, because this output writes grey in
                // the ICC space too.
                if (c.colour == "rgbx4" && want.intent) { EXPECT_FALSE(has("rg") || has("RG") || has("g") || has("G")); }
            }
        }
        for (auto& img : imgs) {
            std::string cs = objtext(img.getDict().getKey("/ColorSpace"));
            // The space is searched as text, so an RGB name inside an array, such as the base of a
            // palette, is found too.
            if (c.colour == "cmyk") { EXPECT_EQ(cs.find("RGB"), std::string::npos) << cs; }
            // Images keep to the output's colour model; palettes stay palettes (lossless).
            if (c.colour == "gray" && cs != "null") {
                EXPECT_TRUE(ColourSpace::resolve(img.getDict().getKey("/ColorSpace"))->inmodel(Model::gray)) << cs;
            }
        }
    }
}

TEST(FixPdfBooks, SpotInkWhereTheSpotHueWas) {
    REQUIRE_SHARED(plain, "fixtures/pdf/book-16.pdf");
    ScratchDir dir;
    auto out = (dir / "spot.pdf").string();
    const double hue = rgb_to_hsv(0.62, 0.1, 0.12)[0], range = 0.02;
    fixpdffile(plain.string(), out, "spot", {.color = std::array<double, 3>{0.62, 0.1, 0.12}, .range = range});
    auto before = PdfDocument::open(plain.string());
    auto back = PdfDocument::open(out);
    // parsestream gives the input the layout of the output, so line n of one belongs to line n of
    // the other, and a mismatch can be reported as a pair.
    PdfStreamParser relayout;  // the original, one operation per line like the output
    size_t spots = 0;
    for (size_t p = 0; p < before.pages().size(); ++p) {
        auto orig = pagestreams(before.pages()[p]);
        auto conv = pagestreams(back.pages()[p]);
        ASSERT_EQ(orig.size(), conv.size());
        for (size_t s = 0; s < orig.size(); ++s) {
            std::istringstream a(relayout.parsestream(orig[s])), b(conv[s]);
            std::string la, lb;
            while (std::getline(a, la)) {
                ASSERT_TRUE(std::getline(b, lb));
                bool wasspot = false;
                double r, g, bl;
                char op[4] = {};
                // Demands three numbers followed by a word. `0 0 10 10 re` also fills all four
                // fields, with "10" as the word, and is turned away by the comparison with rg and
                // RG. %3s leaves room for the terminator in op[4] and stops before the carriage
                // return that getline keeps.
                if (std::sscanf(la.c_str(), "%lf %lf %lf %3s", &r, &g, &bl, op) == 4 &&
                    (std::string(op) == "rg" || std::string(op) == "RG")) {
                    auto hsv = rgb_to_hsv(r, g, bl);
                    // The saturation test excludes greys, which have no real hue: their computed
                    // hue could fall within the range by chance.
                    wasspot = std::abs(hsv[0] - hue) <= range && hsv[1] > 0.01;
                }
                bool isspot = lb.rfind("/CS1 ", 0) == 0;
                EXPECT_EQ(isspot, wasspot) << "page " << p + 1 << ": " << la << " -> " << lb;
                spots += isspot;
            }
            // The converted stream must have no operations beyond those of the input.
            EXPECT_FALSE(std::getline(b, lb));
        }
        if (pagetext(back.pages()[p]).find("/CS1 ") != std::string::npos) {
            EXPECT_TRUE(back.pages()[p].getKey("/Resources").getKey("/ColorSpace").hasKey("/CS1"));
        }
    }
    // Ensures that the loop has met a fair number of real spot colours. With none in the book,
    // every comparison would hold trivially.
    EXPECT_GT(spots, 10u);
}

TEST(FixPdfBooks, HighlightsOfTheBook) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-16-highlights.pdf");
    REQUIRE_SHARED(locs, "fixtures/pdf/book-16-highlights.parlocs");
    ScratchDir dir;
    auto out = (dir / "hl.pdf").string();
    // The rgb output is chosen to leave colours as they are, so that the annotations are what
    // changes.
    fixpdffile(book.string(), out, "rgb", {.parlocs = locs.string()});
    ASSERT_TRUE(qpdfcheck(out));
    auto back = PdfDocument::open(out);
    Obj page = back.pages()[1];
    std::vector<Obj> highlights;
    for (auto& a : page.getKey("/Annots").aitems()) {
        std::string sub = nametext(a.getKey("/Subtype"));
        EXPECT_NE(sub, "/Background");
        if (sub == "/Highlight") highlights.push_back(a);
    }
    ASSERT_EQ(highlights.size(), 1u);
    std::vector<double> quads;
    for (auto& v : highlights[0].getKey("/QuadPoints").aitems()) quads.push_back(v.getNumericValue());
    // The two lines of the passage become one annotation with eight numbers per line. The location
    // file moves the left edge of the first line to 100 and the right edge of the second to 150.
    EXPECT_EQ(quads, (std::vector<double>{100, 700, 300, 700, 100, 712, 300, 712, 72, 686, 150, 686, 72, 698, 150, 698}));
    EXPECT_EQ(objtext(highlights[0].getKey("/Rect")), "[ 72 686 300 712 ]");
    // The background is no longer an annotation: it is drawn by the first stream of the page and
    // so lies beneath the text. q and Q keep its colour from affecting what follows.
    EXPECT_EQ(pagestreams(page).front(),
              "q\n0.9 0.9 1 rg\n385 478 m\n385 467 l\n129.511 467 l\n129.511 456 l\n29 456 l\n29 467 l\n"
              "77.462 467 l\n77.462 478 l\nh f\nQ");
}

TEST(FixPdfBooks, ConvertedPagesLookLikeTheOriginal) {
    REQUIRE_SHARED(plain, "fixtures/pdf/book-16.pdf");
    if (run("pdftoppm -v") != 0) GTEST_SKIP() << "pdftoppm is not installed";
    ScratchDir dir;
    for (std::string colour : {"cmyk", "gray"}) {
        auto out = dir / (colour + ".pdf");
        fixpdffile(plain.string(), out.string(), colour);
        // pdftoppm counts pages from 1, while pages() is indexed from 0; page 2 is therefore
        // pages()[1] further down.
        for (int page : {1, 2, 5}) {
            double d = renderdiff(plain, out, page, dir.path());
            // Colour conversion moves pixels a little (and grey output more); a broken page
            // (lost text or images, a black box) moves them by tens.
            EXPECT_LT(d, colour == "cmyk" ? 4.0 : 12.0) << colour << " page " << page;
        }
    }
    // The measure does see a page that has gone wrong.
    auto broken = dir / "broken.pdf";
    auto doc = PdfDocument::open(plain.string());
    doc.pages()[1].replaceKey("/Contents", newstream(doc.qpdf(), "0 g 0 0 600 800 re f"));
    outpdf(doc, broken.string());
    // The bound lies above both limits used in the loop, 4 and 12, so a page replaced by a black
    // box could not have passed there.
    EXPECT_GT(renderdiff(plain, broken, 2, dir.path()), 20.0);
}

// A JPEG 2000 image without /ColorSpace takes its colour from its codestream: an RGB one is
// converted like any RGB image, and renders as the picture converted directly does.
TEST(FixPdf, Jpeg2000ColourInTheCodestreamIsConverted) {
    if (run("which pdftoppm") != 0) GTEST_SKIP() << "pdftoppm is not installed";
    Image pic(Mode::RGB, 24, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x) {
            // A gradient that differs in each channel, so swapped or lost channels show. The
            // values stay within a byte: x * 10 reaches 230, y * 15 reaches 225, and 230 - x * 8
            // goes down to 46.
            uint8_t* p = pic.row(y) + 3 * x;
            p[0] = uint8_t(x * 10), p[1] = uint8_t(y * 15), p[2] = uint8_t(230 - x * 8);
        }
    const std::string content = "q 240 0 0 160 0 0 cm /Im0 Do Q";
    // The image is made by a callback because it has to belong to the QPDF that makedoc creates.
    // The page is 240 by 160 points and the image fills it, so renderdiff measures the image
    // without any margin.
    auto withimage = [&](const fs::path& path, auto&& image) {
        return makedoc(path, [&](QPDF& q) {
            Obj p = addpage(q, content);
            p.replaceKey("/MediaBox", Obj::parse("[0 0 240 160]"));
            p.replaceKey("/Resources", Obj::parse("<< /XObject << >> >>"));
            p.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", image(q));
        });
    };
    ScratchDir dir;
    const std::string in = withimage(dir / "in.pdf", [&](QPDF& q) {
        Obj s = q.newStream();
        // The dictionary is set before the data, since replaceStreamData enters /Filter and
        // /Length in it; in the other order they would be lost. It deliberately has no
        // /ColorSpace.
        s.replaceDict(Obj::parse("<< /Type /XObject /Subtype /Image /Width 24 /Height 16 /BitsPerComponent 8 >>"));
        s.replaceStreamData(imagefixtures::encodej2k(pic, false), Obj::newName("/JPXDecode"), Obj::newNull());
        return s;
    });
    struct Case {
        std::string colour, space;
        Image want;
    } cases[] = {
        {"cmyk", "/DeviceCMYK", rgbtocmyk(pic, 0.01f, 0.0f)},
        {"gray", "/DeviceGray", convert(pic, Mode::L)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.colour);
        const fs::path out = dir / (c.colour + ".pdf");
        fixpdffile(in, out.string(), c.colour, {});
        ASSERT_TRUE(qpdfcheck(out));
        auto back = PdfDocument::open(out.string());
        std::vector<Obj> found;
        std::set<QPDFObjGen> seen;
        images(inherited(back.pages()[0], "/Resources"), found, seen);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(nametext(found[0].getDict().getKey("/ColorSpace")), c.space);
        // The reference holds the directly converted samples, uncompressed and with an explicit
        // colour space, on an identical page. What the two renderings differ by therefore comes
        // from the image alone.
        const std::string ref = withimage(dir / (c.colour + "-want.pdf"), [&](QPDF& q) {
            return rawimage(q, c.space, 24, 16, tobytes(c.want));
        });
        EXPECT_LT(renderdiff(out, ref, 1, dir.path()), 6.0);
    }
}
