// Colour fixtures: one-page PDFs (three pages for the shared form), each showing one way a
// file can hold colour: device and out-of-range operators, every colour space set with
// cs/scn, nested and shared forms, shadings (mesh shadings with colours in their vertices
// among them), coloured and uncoloured patterns, annotation appearances, a Type 3 font, a
// transparency group, an inline image, each kind of image, and resource names the output
// would like for its own spaces already taken. Built with qpdf in
// code; every drawing is dark and saturated enough that a conversion that whitens it shows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "pdf/image.h"
#include "support/oddpdf.h"
#include "utils/environment.h"

namespace colourpdf {

using Obj = QPDFObjectHandle;

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened gives an
// empty string, not an error.
inline std::string readall(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream comes with a dictionary of its own, so the parsed keys are copied into it one by one.
// The text in `dict` cannot hold indirect references; callers add streams and other indirect
// objects afterwards.
inline Obj stream(QPDF& q, const std::string& data, const std::string& dict = "<< >>") {
    Obj s = q.newStream(data);
    Obj d = Obj::parse(dict);
    for (auto& k : d.getKeys()) s.getDict().replaceKey(k, d.getKey(k));
    return s;
}

// The box matches the page's MediaBox; appearance streams replace it with one the size of their
// annotation. Without `resources` the form gets no /Resources key at all, which differs from an
// empty dictionary.
inline Obj form(QPDF& q, const std::string& content, Obj resources = Obj::newNull()) {
    Obj f = stream(q, content, "<< /Type /XObject /Subtype /Form /BBox [0 0 200 300] >>");
    if (!resources.isNull()) f.getDict().replaceKey("/Resources", resources);
    return f;
}

// Samples of a w × h picture with n channels, from a function of (x, y) in 0..1.
inline std::string samples(int w, int h, int n, const std::function<std::vector<double>(double, double)>& f) {
    // The channels of a pixel lie side by side and rows follow one another without padding, as
    // 8-bit PDF images need. A 32 × 32 picture with 3 channels takes 3072 bytes.
    std::string out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The function is asked at pixel centres, so it sees neither 0 nor 1: at a width of
            // 32, x runs from 0.015625 to 0.984375.
            auto v = f((x + 0.5) / w, (y + 0.5) / h);
            // The function must answer at least n values. They are clipped before scaling, so one
            // slightly out of range cannot wrap round in the byte: 1.1 gives 255.
            for (int k = 0; k < n; ++k) out.push_back(char(std::lround(std::clamp(v[size_t(k)], 0.0, 1.0) * 255)));
        }
    return out;
}

// The size, depth and space are set after `extra` is parsed and so win over the same keys in it.
// `data` has to fit them, with rows padded to whole bytes; nothing here checks that. A null `cs`
// leaves /ColorSpace out.
inline Obj image(QPDF& q, int w, int h, Obj cs, int bits, const std::string& data, const std::string& extra = "") {
    Obj s = stream(q, data, "<< /Type /XObject /Subtype /Image " + extra + " >>");
    Obj d = s.getDict();
    d.replaceKey("/Width", Obj::newInteger(w));
    d.replaceKey("/Height", Obj::newInteger(h));
    d.replaceKey("/BitsPerComponent", Obj::newInteger(bits));
    if (!cs.isNull()) d.replaceKey("/ColorSpace", cs);
    return s;
}

// A blue-to-red picture whose blues are dark: grey that follows the value would whiten it.
inline std::vector<double> picture(double x, double y) { return {0.9 * x, 0.1, 0.7 * (1 - x) + 0.2 * y}; }

// /Matrix lists X, Y and Z of red, then of green, then of blue. The three sums give the white
// point: the X values 0.4124 + 0.3576 + 0.1805 make 0.9505, so equal full channels are white.
inline const char* calrgb =
    "[/CalRGB << /WhitePoint [0.9505 1 1.089] /Gamma [2.2 2.2 2.2] "
    "/Matrix [0.4124 0.2126 0.0193 0.3576 0.7152 0.1192 0.1805 0.0722 0.9505] >>]";
// /Range bounds a and b; L runs over 0..100 by definition. Image samples and mesh vertices in this
// space are scaled over these same bounds.
inline const char* lab = "[/Lab << /WhitePoint [0.9642 1 0.8249] /Range [-100 100 -100 100] >>]";
// The #20 is a space inside the name. Tint 0 is white and tint 1 the dark red of /C1; a tint of
// 0.7 gives 0.86 0.335 0.37.
inline const char* separation =
    "[/Separation /PANTONE#20Red /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0.8 0.05 0.1] /N 1 >>]";

// A recipe, not a document: objects belong to the QPDF that made them, so they are created when
// `build` runs on the one about to be written.
struct Fixture {
    std::string name;
    // Fills the document's pages (the document starts empty).
    std::function<void(QPDF&, QPDFPageDocumentHelper&)> build;
};

// The resources stay a direct dictionary inside the page. Handles share the object they refer to,
// so callers can go on adding entries through getKey("/Resources"). The page itself is made
// indirect so that the page tree, and a widget's /P, can refer to it.
inline Obj page(QPDF& q, const std::string& content, const std::string& resources = "<< >>") {
    Obj p = Obj::parse("<< /Type /Page /MediaBox [0 0 200 300] >>");
    p.replaceKey("/Resources", Obj::parse(resources));
    p.replaceKey("/Contents", q.newStream(content));
    return q.makeIndirectObject(p);
}

// The false appends the page after those already there, so pages keep the order of the calls.
inline void add(QPDFPageDocumentHelper& pages, Obj p) { pages.addPage(QPDFPageObjectHelper(p), false); }

// Vertex data of a mesh shading over the page (Decode 0..200 × 0..300, 16-bit
// coordinates, 8-bit flags and colour components spread over `ranges`, lo and hi per
// component).
struct Mesh {
    // Used twice, to scale the colours into bytes and to write /Decode, so a reader gets back the
    // values that went in. Three components need six numbers, a function parameter two. They must
    // be set before the first colour is added.
    std::vector<double> ranges;
    // Grows in call order, which is the file's own order: the flag first, then the coordinates,
    // then the colours.
    std::string data;
    // Scales v from lo..hi onto the whole range of an unsigned number of that many bytes. An x of
    // 10 in 0..200 is 0.05 × 65535 = 3276.75, rounded to 3277 and stored as 0C CD. Values outside
    // the range are clipped; lo and hi must differ.
    void put(double v, double lo, double hi, int bytes) {
        const double max = std::ldexp(1.0, 8 * bytes) - 1;
        const auto u = uint64_t(std::lround(std::clamp((v - lo) / (hi - lo), 0.0, 1.0) * max));
        // Mesh data is read with the high byte first, whatever the machine's own order.
        for (int i = bytes - 1; i >= 0; --i) data.push_back(char((u >> (8 * i)) & 0xFF));
    }
    // 0 starts a new triangle or patch; 1 builds on an edge of the one before, whose points and
    // colours are then not repeated in the data.
    Mesh& flag(int f) {
        data.push_back(char(f));
        return *this;
    }
    // These bounds must stay equal to the first four numbers of /Decode in shading(), or the mesh
    // would be drawn stretched.
    Mesh& point(double x, double y) {
        put(x, 0, 200, 2);
        put(y, 0, 300, 2);
        return *this;
    }
    // Takes one value for each pair in `ranges`; more would read past its end, fewer would shift
    // the vertices that follow.
    Mesh& colour(const std::vector<double>& c) {
        for (size_t i = 0; i < c.size(); ++i) put(c[i], ranges[2 * i], ranges[2 * i + 1], 1);
        return *this;
    }
    // The twelve boundary points of a patch over a rectangle: up its left edge from
    // (x0, y0), along the top, down the right edge and back along the bottom.
    Mesh& rectangle(double x0, double y0, double x1, double y1) {
        // Corners belong to two edges but are written once, so the loops give 4 + 3 + 3 + 2 = 12
        // points. The inner points at thirds of an edge are Bézier control points; evenly spaced
        // on the line, they keep it straight.
        const double w = x1 - x0, h = y1 - y0;
        for (int j = 0; j < 4; ++j) point(x0, y0 + j * h / 3);
        for (int i = 1; i < 4; ++i) point(x0 + i * w / 3, y1);
        for (int j = 2; j >= 0; --j) point(x1, y0 + j * h / 3);
        // Stops short of x0, since the first point already closes the outline.
        for (int i = 2; i >= 1; --i) point(x0 + i * w / 3, y0);
        return *this;
    }
    // The shading stream: `function` is "" for colours in the vertices.
    Obj shading(QPDF& q, int type, const std::string& space, const std::string& function = "") {
        // The coordinate ranges come first, then a pair for each colour component. std::to_string
        // writes fixed decimals, such as 100.000000, without an exponent, which PDF numbers do not
        // allow.
        std::string decode = "0 200 0 300";
        for (double r : ranges) decode += " " + std::to_string(r);
        // Type 5 is a lattice: its vertices carry no flags and are counted by rows. The other mesh
        // types read a flag, here a whole byte, so that nothing has to be packed across bytes.
        Obj sh = stream(q, data, "<< /ShadingType " + std::to_string(type) + " /BitsPerCoordinate 16 /BitsPerComponent 8 " +
                                     (type == 5 ? "/VerticesPerRow 2" : "/BitsPerFlag 8") + " /Decode [" + decode + "] >>");
        sh.getDict().replaceKey("/ColorSpace", Obj::parse(space));
        // With a function the vertices hold one parameter, not a colour, and `ranges` must then
        // hold a single pair.
        if (!function.empty()) sh.getDict().replaceKey("/Function", Obj::parse(function));
        return sh;
    }
};

// Dark, saturated corner colours of the mesh fixtures.
inline const std::vector<std::vector<double>> meshcolours{
    {0.1, 0.1, 0.6}, {0.8, 0.1, 0.1}, {0.1, 0.5, 0.2}, {0.6, 0.1, 0.5}};
// Runs between the first two mesh colours: a parameter of 1/3 gives about 0.333 0.1 0.433.
inline const char* meshfunction =
    "<< /FunctionType 2 /Domain [0 1] /C0 [0.1 0.1 0.6] /C1 [0.8 0.1 0.1] /N 1 >>";

// A page that paints the shading /Sh0 over its whole area.
inline Obj shadingpage(QPDF& q, Obj shading) {
    // A mesh shading is a stream and so an indirect object, which the parsed resources cannot
    // contain; the empty /Shading dictionary is there to receive it. The clip keeps a margin of 10
    // units.
    Obj p = page(q, "q 10 10 180 280 re W n /Sh0 sh Q", "<< /Shading << >> >>");
    p.getKey("/Resources").getKey("/Shading").replaceKey("/Sh0", shading);
    return p;
}

// Two triangles over the page: with a function, each vertex holds one parameter t.
inline Obj trianglemesh(QPDF& q, bool function) {
    // One pair of ranges when a function supplies the colours, three when the vertices hold RGB.
    Mesh m{function ? std::vector<double>{0, 1} : std::vector<double>{0, 1, 0, 1, 0, 1}, ""};
    // Dividing by 3.0 spreads the four vertices over the parameter: 0, 1/3, 2/3 and 1.
    auto c = [&](size_t i) { return function ? std::vector<double>{i / 3.0} : meshcolours[i]; };
    // The three vertices of a fresh triangle each carry a flag in the data, though the first alone
    // decides.
    m.flag(0).point(10, 10).colour(c(0)).flag(0).point(190, 10).colour(c(1)).flag(0).point(10, 290).colour(c(2));
    // Shares the edge from (190, 10) to (10, 290), so the two triangles together fill the
    // rectangle.
    m.flag(1).point(190, 290).colour(c(3));  // continues from the last two vertices
    return m.shading(q, 4, "/DeviceRGB", function ? meshfunction : "");
}

// Two Coons patches, the second (flag 1) built on the top edge of the first.
inline Obj coonsmesh(QPDF& q, bool function) {
    Mesh m{function ? std::vector<double>{0, 1} : std::vector<double>{0, 1, 0, 1, 0, 1}, ""};
    auto c = [&](size_t i) { return function ? std::vector<double>{i / 3.0} : meshcolours[i]; };
    // Covers y from 10 to 150. The four colours that follow belong to its corners in the order
    // rectangle() visits them: lower left, upper left, upper right, lower right.
    m.flag(0).rectangle(10, 10, 190, 150);
    for (size_t i = 0; i < 4; ++i) m.colour(c(i));
    // Flag 1 takes over the earlier patch's second side, from (10, 150) to (190, 150), with the
    // colours at both ends. That leaves eight points and two colours to give, instead of twelve
    // and four.
    m.flag(1);
    // Goes on from (190, 150), where the shared edge ends: up the right side, back along the top,
    // then down the left. The sides are 140 long, so thirds fall at 196.7 and 243.3.
    for (double y : {196.7, 243.3, 290.0}) m.point(190, y);
    for (double x : {130.0, 70.0, 10.0}) m.point(x, 290);
    for (double y : {243.3, 196.7}) m.point(10, y);
    // The colours of the two new corners, upper right first and then upper left, in the order the
    // outline reached them.
    m.colour(c(3)).colour(c(0));
    return m.shading(q, 6, "/DeviceRGB", function ? meshfunction : "");
}

// A page that draws one colour space resource /CS0 with the given operands.
inline Fixture spacefixture(const std::string& name, std::function<Obj(QPDF&)> space, const std::string& fill,
                            const std::string& stroke) {
    // Captures by value, because the recipe runs long after the arguments of this call are gone.
    return {name, [=](QPDF& q, QPDFPageDocumentHelper& pages) {
                // The space is set once for filling and once for stroking, as the two are separate
                // state, with separate operators and operands.
                Obj p = page(q, "/CS0 cs " + fill + " scn 10 10 180 130 re f /CS0 CS " + stroke +
                                    " SCN 8 w 20 200 m 180 280 l S");
                Obj cs = Obj::newDictionary();
                // The space is made here, in the document being built, since some spaces hold a
                // stream.
                cs.replaceKey("/CS0", space(q));
                p.getKey("/Resources").replaceKey("/ColorSpace", cs);
                add(pages, p);
            }};
}

// The picture is a unit square that the matrix stretches to 180 × 280 at (10, 10), whatever its
// size in pixels. Like the space above, it is made only when the recipe runs.
inline Fixture imagefixture(const std::string& name, std::function<Obj(QPDF&)> img) {
    return {name, [=](QPDF& q, QPDFPageDocumentHelper& pages) {
                Obj p = page(q, "q 180 0 0 280 10 10 cm /Im0 Do Q");
                Obj xo = Obj::newDictionary();
                xo.replaceKey("/Im0", img(q));
                p.getKey("/Resources").replaceKey("/XObject", xo);
                add(pages, p);
            }};
}

// A page showing one glyph of a Type 3 font whose glyph fills its box in the RGB colour.
inline Obj type3page(QPDF& q, const std::string& rgb) {
    // d0 declares a glyph that sets its own colours. After d1 the rg would be ignored and the
    // glyph would take the colour of the text.
    Obj glyph = stream(q, "1000 0 d0 " + rgb + " rg 0 0 1000 1000 re f");
    // Glyph space is a thousandth of text space, so at size 150 the 1000-unit box becomes a square
    // of 150 units. Code 97 is the letter a, which /Differences ties to the glyph /a.
    Obj font = Obj::parse("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] "
                          "/FontMatrix [0.001 0 0 0.001 0 0] /FirstChar 97 /LastChar 97 /Widths [1000] "
                          "/Encoding << /Differences [97 /a] >> /CharProcs << >> /Resources << >> >>");
    font.getKey("/CharProcs").replaceKey("/a", glyph);
    Obj p = page(q, "BT /T3 150 Tf 20 50 Td (a) Tj ET", "<< /Font << >> >>");
    p.getKey("/Resources").getKey("/Font").replaceKey("/T3", q.makeIndirectObject(font));
    return p;
}

// The devicensampled fixtures: three inks whose tint transform is a table of 11 samples
// per ink, zigzagging between a dark and a light level, so that no coarser table can stand
// for it; the byte of the table at index n of an ink, the space, and the 11 × 11 pixels,
// (x, y) holding the tints x/10, y/10 and ((x + y) mod 11)/10.
inline int zigzag(int n) { return n % 2 ? 204 : 38; }
// The space for that table. Sample n of an ink stands at tint n/10, so tint 0.1 lands on index 1
// and gives 204 in that ink's channel.
inline Obj devicensampled(QPDF& q) {
    std::string table;
    // A sampled function stores its first input varying fastest, so the first ink is the innermost
    // loop. Each grid point has three output bytes: 11 × 11 × 11 × 3 = 3993 in all.
    for (int k = 0; k < 11; ++k)
        for (int j = 0; j < 11; ++j)
            for (int i = 0; i < 11; ++i)
                for (int n : {i, j, k}) table.push_back(char(zigzag(n)));
    // /Size must agree with the loops above. Without /Encode, the domain 0..1 spreads over the
    // indices 0..10.
    Obj fn = stream(q, table, "<< /FunctionType 0 /Domain [0 1 0 1 0 1] /Range [0 1 0 1 0 1] /Size [11 11 11] "
                              "/BitsPerSample 8 >>");
    return Obj::newArray({Obj::newName("/DeviceN"), Obj::parse("[/Orange /Teal /Violet]"), Obj::newName("/DeviceRGB"), fn});
}
inline std::string devicensampledpixels() {
    std::string px;
    // A tint of t/10 becomes the byte t × 25.5, rounded: 0, 26, 51, 77 and so on to 255. Rounding
    // moves some off the table's grid: 77 stands at index 3.02, so an exact check has to
    // interpolate. None of these bytes is the letter E, so the inline copy has no early EI.
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x)
            for (int t : {x, y, (x + y) % 11}) px.push_back(char(std::lround(t * 25.5)));
    return px;
}

// Gathers the recipes; nothing is drawn until one is built. Tests ask for fixtures by name, so a
// renamed one has to be renamed there too, and names must differ because the lookup takes the
// first match.
inline std::vector<Fixture> fixtures() {
    using folvane::pdf::Image;
    using folvane::pdf::Mode;
    std::vector<Fixture> f;
    // Fills and strokes in RGB, CMYK and grey on one page, with no colour space resource involved.
    f.push_back({"device", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     add(pages, page(q, "0.8 0.1 0.1 rg 10 10 80 130 re f 0.1 0.1 0.6 RG 8 w 20 200 m 180 280 l S "
                                        "0 0.9 0.9 0.1 k 100 10 90 130 re f 0.5 g 100 150 90 40 re f"));
                 }});
    // The numbers reach the file unchecked, since the content is plain text here. The RG has one
    // operand below 0 and one above 1.
    f.push_back({"outofrange", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     add(pages, page(q, "2 0 0.5 rg 10 10 180 130 re f -1 0.2 3 RG 8 w 20 200 m 180 280 l S "
                                        "1.5 -0.2 0 0.3 k 10 150 80 40 re f"));
                 }});
    // /N has to match the profile's channel count. The profile is read when the fixture is built,
    // not when the list is made.
    f.push_back(spacefixture("iccbased", [](QPDF& q) {
        Obj prof = stream(q, readall(folvane::utils::pycodedir() / "sRGB.icc"), "<< /N 3 >>");
        return q.makeIndirectObject(Obj::newArray({Obj::newName("/ICCBased"), prof}));
    }, "0.8 0.1 0.1", "0.1 0.2 0.7"));
    f.push_back(spacefixture("calrgb", [](QPDF&) { return Obj::parse(calrgb); }, "0.8 0.1 0.1", "0.1 0.2 0.7"));
    // The operands are L, a and b, not 0..1 fractions: a red of lightness 45 and a blue of
    // lightness 30.
    f.push_back(spacefixture("lab", [](QPDF&) { return Obj::parse(lab); }, "45 60 40", "30 10 -60"));
    // The 1 is the highest index, so the palette holds two colours of three bytes: CC1919 is 204,
    // 25, 25, or about 0.8 0.1 0.1. The operands 0 and 1 are indices into it.
    f.push_back(spacefixture("indexed", [](QPDF&) { return Obj::parse("[/Indexed /DeviceRGB 1 <CC1919 1A33B3>]"); },
                             "0", "1"));
    f.push_back(spacefixture("separation", [](QPDF&) { return Obj::parse(separation); }, "1", "0.7"));
    // For tints a and b with mean m, the function leaves 1 - 0.2m, 1 - a and 0.5 as red, green and
    // blue. The fill 0.8 0.6 has a mean of 0.7 and so gives 0.86 0.2 0.5; the stroke 1 1 gives 0.8
    // 0 0.5.
    f.push_back(spacefixture("devicen", [](QPDF& q) {
        Obj fn = stream(q, "{ 2 copy add 2 div 3 1 roll pop 1 exch sub exch 0.2 mul 1 exch sub exch 0.5 }",
                        "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] >>");
        return Obj::newArray({Obj::newName("/DeviceN"), Obj::parse("[/Orange /Green]"), Obj::newName("/DeviceRGB"), fn});
    }, "0.8 0.6", "1 1"));
    // Spot inks a greyscale or spot press has no plate for: a spot on a CMYK alternate, the
    // process plates named, a spot on a grey alternate, registration, and the two that stay
    // (black, which becomes grey, and None, which paints nothing).
    f.push_back(spacefixture("spotcmyk", [](QPDF&) {
        return Obj::parse("[/Separation /470 /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] "
                          "/C1 [0 0.6 0.9 0.1] /N 1 >>]");
    }, "1", "0.8"));
    f.push_back(spacefixture("processdevicen", [](QPDF&) {
        return Obj::parse("[/DeviceN [/Cyan /Magenta] /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] "
                          "/C1 [0.9 0.7 0 0] /N 1 >>]");
    }, "0.9 0.7", "0.8 0.8"));
    // The alternate is additive, so more ink means a smaller number: tint 1 gives grey 0.3 and
    // tint 0.9 gives 0.37.
    f.push_back(spacefixture("spotgray", [](QPDF&) {
        return Obj::parse("[/Separation /Gold /DeviceGray << /FunctionType 2 /Domain [0 1] /C0 [1] /C1 [0.3] /N 1 >>]");
    }, "1", "0.9"));
    // /All is a reserved name that marks on every plate; its alternate says the same with equal
    // amounts of the four inks, 0.8 of each for the fill.
    f.push_back(spacefixture("registration", [](QPDF&) {
        return Obj::parse("[/Separation /All /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [1 1 1 1] /N 1 >>]");
    }, "0.8", "1"));
    f.push_back(spacefixture("blackseparation", [](QPDF&) {
        return Obj::parse("[/Separation /Black /DeviceCMYK << /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 0 0 1] /N 1 >>]");
    }, "0.8", "1"));
    // Built by hand because None leaves no mark: the grey rectangle below gives the page something
    // to render and compare, and the None rectangle sits apart from it.
    f.push_back({"noneseparation", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     Obj p = page(q, "0.2 g 10 10 180 130 re f /CS0 cs 1 scn 10 150 180 130 re f");
                     p.getKey("/Resources").replaceKey("/ColorSpace", Obj::parse(
                         "<< /CS0 [/Separation /None /DeviceRGB << /FunctionType 2 /Domain [0 1] /C0 [1 1 1] /C1 [0 0 0] /N 1 >>] >>"));
                     add(pages, p);
                 }});
    // One byte of tint per pixel. The tints grow from about 0.3 to nearly 1 towards one corner, so
    // the picture is a smooth ramp with no blank area.
    f.push_back(imagefixture("separationimage", [](QPDF& q) {
        return image(q, 32, 32, Obj::parse("[/Separation /470 /DeviceCMYK << /FunctionType 2 /Domain [0 1] "
                                           "/C0 [0 0 0 0] /C1 [0 0.6 0.9 0.1] /N 1 >>]"),
                     8, samples(32, 32, 1, [](double x, double y) { return std::vector<double>{0.3 + 0.7 * x * y}; }));
    }));
    // Two tints per pixel, 2048 bytes for 1024 pixels, through the same function as the devicen
    // fixture. A result with one grey byte per pixel is therefore half as long.
    f.push_back(imagefixture("devicenimage", [](QPDF& q) {
        Obj fn = stream(q, "{ 2 copy add 2 div 3 1 roll pop 1 exch sub exch 0.2 mul 1 exch sub exch 0.5 }",
                        "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1] >>");
        return image(q, 32, 32, Obj::newArray({Obj::newName("/DeviceN"), Obj::parse("[/Orange /Green]"), Obj::newName("/DeviceRGB"), fn}),
                     8, samples(32, 32, 2, [](double x, double y) { return std::vector<double>{0.5 + 0.5 * x, 0.4 + 0.6 * y}; }));
    }));
    f.push_back(imagefixture("devicensampled", [](QPDF& q) { return image(q, 11, 11, devicensampled(q), 8, devicensampledpixels()); }));
    f.push_back({"devicensampledinline", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // The same picture inline, its space named in the page's resources.
                     Obj p = page(q, "q 180 0 0 280 10 10 cm BI /W 11 /H 11 /CS /DN /BPC 8 ID " + devicensampledpixels() + "\nEI Q",
                                  "<< /ColorSpace << >> >>");
                     // The space contains a stream for its table, which an inline image's
                     // dictionary cannot hold, so the image names /DN and the reader looks it up
                     // here.
                     p.getKey("/Resources").getKey("/ColorSpace").replaceKey("/DN", devicensampled(q));
                     add(pages, p);
                 }});
    // Two functions follow one another: the shading's turns a position into a tint, and the
    // separation's turns that tint into CMYK. Halfway across, at x = 100, the tint is 0.7, which
    // gives 0 0.42 0.63 0.07.
    f.push_back({"separationshading", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     Obj p = page(q, "q 10 10 180 280 re W n /Sh0 sh Q",
                                  "<< /Shading << /Sh0 << /ShadingType 2 /ColorSpace [/Separation /470 /DeviceCMYK "
                                  "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 0.6 0.9 0.1] /N 1 >>] "
                                  "/Coords [0 0 200 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [0.4] /C1 [1] /N 1 >> "
                                  "/Extend [true true] >> >> >>");
                     add(pages, p);
                 }});
    // Red drawn only where the reading pass of the spot output used not to look.
    f.push_back({"redglyph", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // The page's own content sets no colour; the red stands in the glyph's
                     // stream, reached through the font resources.
                     add(pages, type3page(q, "0.8 0.1 0.1"));
                 }});
    f.push_back({"redinline", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // Red runs from about 0.52 to 0.78 while green and blue stay at 0.1, so the
                     // hue holds and the strength varies.
                     std::string data = samples(8, 8, 3, [](double x, double) { return std::vector<double>{0.5 + 0.3 * x, 0.1, 0.1}; });
                     add(pages, page(q, "q 180 0 0 280 10 10 cm BI /W 8 /H 8 /CS /RGB /BPC 8 ID " + data + "\nEI Q"));
                 }});
    f.push_back(imagefixture("redpalette", [](QPDF& q) {
        std::string idx;
        // Integer division makes blocks of 4 × 4 pixels, and the sum modulo 3 steps them through
        // the palette: two reds and a dark grey. Indices must not pass 2, the highest entry.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) idx.push_back(char((x / 4 + y / 4) % 3));
        return image(q, 16, 16, Obj::parse("[/Indexed /DeviceRGB 2 <CC1919 991414 333333>]"), 8, idx);
    }));
    // The content has no colour operator; the reds are the end values of the shading's function.
    f.push_back({"redshading", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     add(pages, page(q, "q 10 10 180 280 re W n /Sh0 sh Q",
                                     "<< /Shading << /Sh0 << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] "
                                     "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.5 0.08 0.08] /C1 [0.8 0.1 0.1] /N 1 >> "
                                     "/Extend [true true] >> >> >>"));
                 }});
    f.push_back({"redmesh", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // Two triangles whose vertices hold reds of one hue.
                     Mesh m{{0, 1, 0, 1, 0, 1}, ""};
                     // Green and blue are an eighth of red at each vertex, for example 0.5 / 8 =
                     // 0.0625. That gives them one hue and one saturation, 0.875, before rounding
                     // to bytes, and they differ in brightness alone, with 0.8 the brightest.
                     m.flag(0).point(10, 10).colour({0.8, 0.1, 0.1}).flag(0).point(190, 10).colour({0.5, 0.0625, 0.0625});
                     m.flag(0).point(10, 290).colour({0.6, 0.075, 0.075}).flag(1).point(190, 290).colour({0.7, 0.0875, 0.0875});
                     add(pages, shadingpage(q, m.shading(q, 4, "/DeviceRGB")));
                 }});
    // Forms nested a thousand deep, the last drawing the first again, each in colour.
    f.push_back({"deepforms", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     std::vector<Obj> forms;
                     // A first loop makes the forms and a second links them, since a form can
                     // point only at one that exists. Each parses its own resources: with a shared
                     // dictionary, the links would overwrite one another.
                     for (int i = 0; i < 1000; ++i)
                         forms.push_back(form(q, "0.8 0.1 0.1 rg 10 10 5 5 re f 0.1 0.2 0.7 RG 1 w 0 0 m 200 300 l S /Fm Do",
                                              Obj::parse("<< /XObject << >> >>")));
                     // The modulo closes the ring: form 999 points back to form 0. Code that
                     // follows the links has to remember the forms it has visited, or it would not
                     // end.
                     for (size_t i = 0; i < forms.size(); ++i)
                         forms[i].getDict().getKey("/Resources").getKey("/XObject").replaceKey("/Fm", forms[(i + 1) % forms.size()]);
                     Obj p = page(q, "/Fm Do", "<< /XObject << >> >>");
                     p.getKey("/Resources").getKey("/XObject").replaceKey("/Fm", forms[0]);
                     add(pages, p);
                 }});
    // A form with resources of its own (a font) that names a colour space only its page has.
    f.push_back({"pageresources", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // The resources are there but lack /ColorSpace, so a lookup that stops at the
                     // form's own dictionary finds nothing for /PageCS.
                     Obj fm = form(q, "/PageCS cs 0.8 0.1 0.1 scn 10 10 180 280 re f",
                                   Obj::parse("<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>"));
                     Obj p = page(q, "/Fm0 Do", "<< /XObject << >> >>");
                     p.getKey("/Resources").getKey("/XObject").replaceKey("/Fm0", fm);
                     p.getKey("/Resources").replaceKey("/ColorSpace", Obj::newDictionary());
                     p.getKey("/Resources").getKey("/ColorSpace").replaceKey("/PageCS", Obj::parse(calrgb));
                     add(pages, p);
                 }});
    // A text field whose default appearance (its own and the form's) is in colour.
    f.push_back({"formfield", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     Obj ap = form(q, "/Tx BMC 0.1 0.2 0.7 rg 0 0 180 40 re f EMC");
                     // The same size as the widget's /Rect, 180 × 40, so the appearance is drawn
                     // unscaled.
                     ap.getDict().replaceKey("/BBox", Obj::parse("[0 0 180 40]"));
                     Obj widget = Obj::parse("<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /Rect [10 10 190 50] "
                                             "/DA (/Helv 12 Tf 0.8 0.1 0.1 rg) /F 4 >>");
                     widget.replaceKey("/AP", Obj::newDictionary());
                     widget.getKey("/AP").replaceKey("/N", ap);
                     // Made indirect before it is used, as the page's /Annots and the form's
                     // /Fields must refer to one and the same object.
                     widget = q.makeIndirectObject(widget);
                     Obj p = page(q, "");
                     p.replaceKey("/Annots", Obj::newArray({widget}));
                     // Page and widget now point at each other, which works because both are
                     // indirect.
                     widget.replaceKey("/P", p);
                     add(pages, p);
                     // This default holds for fields without a /DA of their own. It is a different
                     // colour from the widget's, pure blue against red, so that a result shows
                     // which of the two strings it came from.
                     Obj acro = Obj::parse("<< /DA (/Helv 0 Tf 0 0 1 rg) /DR << >> >>");
                     acro.replaceKey("/Fields", Obj::newArray({widget}));
                     q.getRoot().replaceKey("/AcroForm", q.makeIndirectObject(acro));
                 }});
    f.push_back({"nestedforms", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     Obj cs = Obj::newDictionary();
                     cs.replaceKey("/CS0", Obj::parse(calrgb));
                     // Built from the inside out, as each form goes into the resources of the one
                     // around it. /CS0 is defined in the inner form alone.
                     Obj inner = form(q, "/CS0 cs 0.1 0.2 0.7 scn 10 150 180 130 re f", Obj::parse("<< >>"));
                     inner.getDict().getKey("/Resources").replaceKey("/ColorSpace", cs);
                     Obj outerres = Obj::parse("<< /XObject << >> >>");
                     outerres.getKey("/XObject").replaceKey("/Fm1", inner);
                     Obj outer = form(q, "0.8 0.1 0.1 rg 10 10 180 130 re f /Fm1 Do", outerres);
                     Obj p = page(q, "/Fm0 Do", "<< /XObject << >> >>");
                     p.getKey("/Resources").getKey("/XObject").replaceKey("/Fm0", outer);
                     add(pages, p);
                 }});
    f.push_back({"sharedform", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // One stream that three pages refer to. Code that converts it again for each
                     // page would work on colours already converted.
                     Obj shared = form(q, "0.1 0.5 0.2 rg 10 10 180 280 re f", Obj::parse("<< >>"));
                     for (int i = 0; i < 3; ++i) {
                         Obj p = page(q, "/Fm0 Do", "<< /XObject << >> >>");
                         p.getKey("/Resources").getKey("/XObject").replaceKey("/Fm0", shared);
                         add(pages, p);
                     }
                 }});
    f.push_back({"shading", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // The axis runs from x = 0 to 200 at any height, so the colour changes from
                     // left to right. An axial shading is a plain dictionary and can stand in the
                     // resource text.
                     Obj p = page(q, "q 10 10 180 280 re W n /Sh0 sh Q",
                                  "<< /Shading << /Sh0 << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] "
                                  "/Function << /FunctionType 2 /Domain [0 1] /C0 [0.1 0.1 0.6] /C1 [0.8 0.1 0.1] /N 1 >> "
                                  "/Extend [true true] >> >> >>");
                     add(pages, p);
                 }});
    f.push_back({"shadingpattern", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // After the Pattern space is chosen, scn takes a name and no numbers; the
                     // colours are in the shading's function. The axis is vertical here, from 0 to
                     // 300.
                     Obj p = page(q, "/Pattern cs /P0 scn 10 10 180 280 re f",
                                  "<< /Pattern << /P0 << /PatternType 2 /Shading << /ShadingType 2 /ColorSpace "
                                  "/DeviceRGB /Coords [0 0 0 300] /Function << /FunctionType 2 /Domain [0 1] "
                                  "/C0 [0.6 0.1 0.5] /C1 [0.1 0.5 0.2] /N 1 >> >> >> >> >>");
                     add(pages, p);
                 }});
    f.push_back({"trianglemesh", [](QPDF& q, QPDFPageDocumentHelper& pages) { add(pages, shadingpage(q, trianglemesh(q, false))); }});
    // The same triangles with parameters in the vertices: the colours are then found in the
    // function and not in the mesh data.
    f.push_back({"trianglemeshfunction", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     add(pages, shadingpage(q, trianglemesh(q, true)));
                 }});
    f.push_back({"coonsmesh", [](QPDF& q, QPDFPageDocumentHelper& pages) { add(pages, shadingpage(q, coonsmesh(q, false))); }});
    // The Coons patches again, with one parameter per corner in place of three colour components.
    f.push_back({"coonsmeshfunction", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     add(pages, shadingpage(q, coonsmesh(q, true)));
                 }});
    f.push_back({"tensormeshlab", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // One tensor patch with its four inner points, in Lab through a
                     // shading pattern.
                     Mesh m{{0, 100, -100, 100, -100, 100}, ""};
                     // A type 7 patch has the twelve boundary points of a Coons patch, followed by
                     // four inner ones, then the colours.
                     m.flag(0).rectangle(10, 10, 190, 290);
                     // The inner points go round in the order the format asks for: lower left (70,
                     // 103.3), upper left, upper right, lower right. At thirds of the rectangle
                     // they leave the patch undistorted.
                     for (auto [i, j] : {std::pair{1, 1}, {1, 2}, {2, 2}, {2, 1}}) m.point(10 + i * 60, 10 + j * 280 / 3.0);
                     // Stored over the Lab ranges: an L of 40 becomes 102, and an a of 60 is (60 +
                     // 100) / 200 × 255 = 204.
                     m.colour({40, 60, 40}).colour({30, 10, -60}).colour({50, -40, 30}).colour({35, 50, -30});
                     Obj pat = Obj::parse("<< /PatternType 2 >>");
                     pat.replaceKey("/Shading", m.shading(q, 7, lab));
                     Obj p = page(q, "/Pattern cs /P0 scn 10 10 180 280 re f", "<< /Pattern << >> >>");
                     p.getKey("/Resources").getKey("/Pattern").replaceKey("/P0", pat);
                     add(pages, p);
                 }});
    f.push_back({"uncolouredpattern", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // The pattern paints in the colour given with its name, in the
                     // underlying space of the pattern space.
                     Obj pat = stream(q, "0 0 10 10 re f 10 10 10 10 re f",
                                      "<< /PatternType 1 /PaintType 2 /TilingType 1 /BBox [0 0 20 20] /XStep 20 "
                                      "/YStep 20 /Resources << >> >>");
                     // The operands before the name are the colour, here in DeviceRGB. One pattern
                     // is painted blue for the fill and red for the stroke, so its stream has no
                     // single colour of its own.
                     Obj p = page(q, "/PC cs 0.1 0.2 0.7 /P0 scn 10 10 180 130 re f /PC CS 0.8 0.1 0.1 /P0 SCN 12 w "
                                     "20 200 m 180 280 l S",
                                  "<< /Pattern << >> /ColorSpace << /PC [/Pattern /DeviceRGB] >> >>");
                     p.getKey("/Resources").getKey("/Pattern").replaceKey("/P0", pat);
                     add(pages, p);
                 }});
    f.push_back({"spacenames", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // Names the spot output would like for its own spaces, already taken by
                     // spaces inside every model, here and in a form's own resources.
                     Obj fm = form(q, "/CS2 cs 0.25 scn 100 150 90 140 re f",
                                   Obj::parse("<< /ColorSpace << /CS2 /DeviceGray >> >>"));
                     // The rg is the one colour here that is not grey, and the red is what makes
                     // the spot output add spaces of its own beside those taken.
                     Obj p = page(q, "/CS0 cs 0.2 scn 10 10 180 130 re f /CS1 CS 0.3 SCN 12 w 20 200 m 180 280 l S "
                                     "0.8 0.1 0.1 rg 10 150 80 40 re f /Fm0 Do",
                                  "<< /ColorSpace << /CS0 /DeviceGray /CS1 [/CalGray << /WhitePoint [0.9505 1 1.089] >>] >> "
                                  "/XObject << >> >>");
                     p.getKey("/Resources").getKey("/XObject").replaceKey("/Fm0", fm);
                     add(pages, p);
                 }});
    f.push_back({"hashnames", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // Resource names holding a '#', written #23 in the file and in the
                     // content: a colour space, a form that uses it from its page, an image.
                     Obj fm = form(q, "/C#23s CS 0.1 0.2 0.7 SCN 8 w 20 150 m 180 190 l S",
                                   Obj::parse("<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>"));
                     Obj p = page(q, "/C#23s cs 0.8 0.1 0.1 scn 10 10 180 130 re f /Fm#23A Do "
                                     "q 80 0 0 80 10 200 cm /Im#23A Do Q",
                                  "<< /ColorSpace << >> /XObject << >> >>");
                     // A handle on the page's own dictionary, so what is added through it lands in
                     // the page.
                     Obj res = p.getKey("/Resources");
                     res.getKey("/ColorSpace").replaceKey(oddpdf::written("/C#s"), Obj::parse(calrgb));
                     res.getKey("/XObject").replaceKey(oddpdf::written("/Fm#A"), fm);
                     res.getKey("/XObject").replaceKey(oddpdf::written("/Im#A"),
                                                       image(q, 32, 32, Obj::newName("/DeviceRGB"), 8, samples(32, 32, 3, picture)));
                     add(pages, p);
                 }});
    f.push_back({"tilingpattern", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // /PaintType 1 means that the cell sets its own colours: two squares in red
                     // and blue on its diagonal, leaving half the cell unpainted.
                     Obj pat = stream(q, "0.7 0.1 0.2 rg 0 0 10 10 re f 0.1 0.1 0.6 rg 10 10 10 10 re f",
                                      "<< /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 20 20] /XStep 20 "
                                      "/YStep 20 /Resources << >> >>");
                     Obj p = page(q, "/Pattern cs /P0 scn 10 10 180 280 re f", "<< /Pattern << >> >>");
                     p.getKey("/Resources").getKey("/Pattern").replaceKey("/P0", pat);
                     add(pages, p);
                 }});
    f.push_back({"annotation", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     // The page's content is empty, so what shows comes from this appearance. The
                     // annotation also names colours in /C and /IC, outside any content stream.
                     Obj ap = form(q, "0.1 0.2 0.7 rg 0 0 180 280 re f");
                     ap.getDict().replaceKey("/BBox", Obj::parse("[0 0 180 280]"));
                     Obj annot = Obj::parse("<< /Type /Annot /Subtype /Square /Rect [10 10 190 290] /C [0.8 0.1 0.1] "
                                            "/IC [0.1 0.2 0.7] /F 4 >>");
                     annot.replaceKey("/AP", Obj::newDictionary());
                     annot.getKey("/AP").replaceKey("/N", ap);
                     Obj p = page(q, "");
                     p.replaceKey("/Annots", Obj::newArray({q.makeIndirectObject(annot)}));
                     add(pages, p);
                 }});
    f.push_back({"type3", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     add(pages, type3page(q, "0.1 0.2 0.7"));
                 }});
    f.push_back({"group", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     Obj grp = form(q, "0.8 0.1 0.1 rg 10 10 180 280 re f", Obj::parse("<< >>"));
                     // The group names a blending space without painting in it. The form and the
                     // page each have one, so DeviceRGB is still named in the file even when the
                     // operators are converted.
                     grp.getDict().replaceKey("/Group", Obj::parse("<< /S /Transparency /CS /DeviceRGB >>"));
                     Obj p = page(q, "/Fm0 Do", "<< /XObject << >> >>");
                     p.getKey("/Resources").getKey("/XObject").replaceKey("/Fm0", grp);
                     p.replaceKey("/Group", Obj::parse("<< /S /Transparency /CS /DeviceRGB >>"));
                     add(pages, p);
                 }});
    f.push_back({"inlineimage", [](QPDF& q, QPDFPageDocumentHelper& pages) {
                     std::string data = samples(8, 8, 3, picture);
                     add(pages, page(q, "q 180 0 0 280 10 10 cm BI /W 8 /H 8 /CS /RGB /BPC 8 ID " + data + "\nEI Q"));
                 }});
    f.push_back(imagefixture("rgbimage", [](QPDF& q) {
        return image(q, 32, 32, Obj::newName("/DeviceRGB"), 8, samples(32, 32, 3, picture));
    }));
    // The same pixels as in rgbimage, so the two fixtures differ in their colour space alone.
    f.push_back(imagefixture("iccimage", [](QPDF& q) {
        Obj prof = stream(q, readall(folvane::utils::pycodedir() / "sRGB.icc"), "<< /N 3 >>");
        return image(q, 32, 32, Obj::newArray({Obj::newName("/ICCBased"), prof}), 8, samples(32, 32, 3, picture));
    }));
    f.push_back(imagefixture("calrgbimage", [](QPDF& q) {
        return image(q, 32, 32, Obj::parse(calrgb), 8, samples(32, 32, 3, picture));
    }));
    f.push_back(imagefixture("labimage", [](QPDF& q) {
        // L 35..60, a +50, b -40: dark purple-blue, light enough to tell from black.
        return image(q, 32, 32, Obj::parse(lab), 8, samples(32, 32, 3, [](double x, double) {
                         // Samples are fractions of each component's range: 0.75 of -100..100 is a
                         // = 50, 0.3 is b = -40, and L is the fraction times 100.
                         return std::vector<double>{0.35 + 0.25 * x, 0.75, 0.3};
                     }));
    }));
    f.push_back(imagefixture("indexedimage", [](QPDF& q) {
        // 1-bit line art in two colours.
        std::string bits;
        // 64 pixels of 1 bit make rows of 8 bytes. F0 is four pixels of colour 1 and then four of
        // colour 0; 0F is the reverse. The pattern swaps over with each byte and after 8 rows.
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 8; ++x) bits.push_back(char(((x + y / 8) % 2) ? 0xF0 : 0x0F));
        return image(q, 64, 64, Obj::parse("[/Indexed /DeviceRGB 1 <1A33B3 CC1919>]"), 1, bits);
    }));
    f.push_back(imagefixture("lineart", [](QPDF& q) {
        std::string bits;
        // Rows of 800 / 8 = 100 bytes. Five bytes across and 40 rows down make squares of 40 × 40
        // pixels, black and white by turns. That is 80000 bytes plain, but so regular that
        // lossless compression makes it very small.
        for (int y = 0; y < 800; ++y)
            for (int x = 0; x < 100; ++x) bits.push_back(char((y / 40 + x / 5) % 2 ? 0xFF : 0x00));
        return image(q, 800, 800, Obj::newName("/DeviceGray"), 1, bits);
    }));
    f.push_back(imagefixture("adobecmykjpeg", [](QPDF& q) {
        Image img(Mode::CMYK, 32, 32);
        img.data.clear();
        std::string s = samples(32, 32, 4, [](double x, double) { return std::vector<double>{0.9 * x, 0.6, 0.1, 0.2}; });
        // Replaces the image's pixels with interleaved CMYK bytes, 32 × 32 × 4 = 4096, to agree
        // with the size and mode given above.
        img.data.assign(s.begin(), s.end());
        // /Decode runs from 1 to 0 for the four channels, so a decoded byte of 0 means full ink
        // and 255 none. The data is left empty because the next step sets it.
        Obj i = image(q, 32, 32, Obj::newName("/DeviceCMYK"), 8, "", "/Decode [1 0 1 0 1 0 1 0]");
        // Puts in the JPEG bytes together with their filter; the size, space and /Decode already
        // in the dictionary stay.
        i.replaceStreamData(folvane::pdf::encodejpeg(img), Obj::newName("/DCTDecode"), Obj::newNull());
        return i;
    }));
    f.push_back(imagefixture("maskedimage", [](QPDF& q) {
        // A grey image used as opacity: 1 shows the picture and 0 hides it. The hidden part is the
        // corner where x + y is at most 0.4, the top left, as rows start at the top.
        Obj mask = image(q, 32, 32, Obj::newName("/DeviceGray"), 8,
                         samples(32, 32, 1, [](double x, double y) { return std::vector<double>{x + y > 0.4 ? 1.0 : 0.0}; }));
        Obj i = image(q, 32, 32, Obj::newName("/DeviceRGB"), 8, samples(32, 32, 3, picture));
        i.getDict().replaceKey("/SMask", mask);
        return i;
    }));
    return f;
}

// Writes the fixture as an uncompressed PDF at `path`.
inline void write(const Fixture& fx, const std::filesystem::path& path) {
    QPDF q;
    // An empty document has to exist before the page helper can add to it.
    q.emptyPDF();
    QPDFPageDocumentHelper pages(q);
    fx.build(q, pages);
    const std::string name = path.string();  // the writer keeps the pointer
    QPDFWriter w(q, name.c_str());
    // The file identifier is derived from the content and not from the time, so the same fixture
    // gives the same bytes.
    w.setDeterministicID(true);
    w.write();
}

// Writes the fixture of that name at `path`, which it answers.
inline std::filesystem::path write(const std::string& name, const std::filesystem::path& path) {
    // Makes the whole list for each call, which is cheap because the recipes are not run; only the
    // one that matches is built.
    for (const auto& f : fixtures())
        if (f.name == name) {
            write(f, path);
            return path;
        }
    // A misspelt name fails here, at once, and not later as a missing input file.
    throw std::runtime_error("no colour fixture " + name);
}

}  // namespace colourpdf
