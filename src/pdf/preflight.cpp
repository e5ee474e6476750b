/*
 * Lists the colours, images and fonts that a document's pages use, then judges the colours against
 * a colour model and gives the result as text or JSON. preflight makes a PageReport for each page
 * and a Walker to fill it: the walker is handed the page's content and annotation appearances, and
 * run then reads those streams, and the ones they lead to, from a work list. Colour uses go
 * through Walker::colour, which drops repeats and keeps the resolved colour space in the report.
 * outside, reporttext and reportjson work from that finished report, without opening the PDF
 * again.
 */
#include "pdf/preflight.h"

#include <cmath>
#include <set>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "pdf/fixcol/streamparser.h"
#include "pdf/image.h"

namespace folvane::pdf {

namespace {

using Matrix = std::array<double, 6>;

// Applies a first, then b, so the order of the arguments matters. Scaling by 2 and then moving by
// 10 gives e = 0*2 + 0*0 + 10 = 10; with the two swapped, e = 10*2 + 0*0 + 0 = 20.
Matrix multiply(const Matrix& a, const Matrix& b) {
    return {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
            a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
            a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
}

// Only an indirect object has a number to show, as in "stream 12 0"; a direct one is named by its
// kind alone.
std::string where(Obj o, const std::string& kind) {
    return o.isIndirect() ? fmt::format("{} {}", kind, o.getObjGen().unparse(' ')) : kind;
}

bool isstencil(Obj dict) { return dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue(); }

// The colour space JPEG 2000 data declares for itself (an image with no /ColorSpace takes
// its colour from the data), read from its headers alone; nothing for data it cannot read.
std::optional<std::string> jpxspace(std::string_view d) {
    try {
        // An exception from the header reader means only that the colour stays unknown: it is
        // turned into an empty result below, so one odd image does not end the preflight of the
        // page.
        const ImageHeader h = readimageheader(d);
        if (h.codec != ImageCodec::Jpx) return std::nullopt;
        switch (h.mode) {
            case Mode::L: return "/DeviceGray";
            case Mode::RGB: return "/DeviceRGB";
            case Mode::CMYK: return "/DeviceCMYK";
            default: return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The default appearance of a field: its own /DA, its parents', or the form's.
Obj defaultappearance(Obj annot, Obj acroform) {
    // Remembers the fields already passed, so that a /Parent chain that leads back to itself ends
    // the search instead of looping. The form's own /DA is then the fallback, as it is when the
    // chain simply runs out.
    std::unordered_set<QPDFObjGen, ObjGenHash> seen;
    for (Obj f = annot; f.isDictionary(); f = f.getKey("/Parent")) {
        if (f.isIndirect() && !seen.insert(f.getObjGen()).second) break;
        if (f.getKey("/DA").isString()) return f.getKey("/DA");
    }
    return acroform.isDictionary() ? acroform.getKey("/DA") : Obj::newNull();
}

// Works for a single page. It holds a reference to the caller's report, which has to stay in place
// until run has returned. The methods either record something at once or queue a stream; nothing
// queued is read before run.
class Walker {
public:
    Walker(PageReport& page) : page_(page) {}

    void colour(const std::shared_ptr<const ColourSpace>& cs, const std::string& by, const std::string& at) {
        std::string d = cs->describe();
        // The same space used in the same way at the same place is listed once. The \x01 between
        // the three parts keeps them apart, so that different triples do not run together into the
        // same key.
        if (!seen_.insert(d + "\x01" + by + "\x01" + at).second) return;
        page_.colours.push_back({d, by, at, cs});
    }

    void fonts(Obj res, const ResourceScope& scope, const std::string& at) {
        Obj fonts = res.isDictionary() ? res.getKey("/Font") : Obj::newNull();
        if (!fonts.isDictionary()) return;
        for (const auto& key : fonts.getKeys()) {
            Obj f = fonts.getKey(key);
            if (!f.isDictionary()) continue;
            // An indirect font found again through other resources is skipped, so it appears once
            // for the page, under the first key that led to it. Direct fonts have no number to
            // remember and are listed wherever they are met.
            if (f.isIndirect() && !fontseen_.insert(f.getObjGen()).second) continue;
            FontUse u;
            u.name = key;
            u.base = nametext(f.getKey("/BaseFont"));
            u.type = nametext(f.getKey("/Subtype"));
            if (!u.type.empty()) u.type = u.type.substr(1);
            Obj desc = f.getKey("/FontDescriptor");
            // A composite (Type 0) font has no descriptor of its own; its descendant carries the
            // descriptor that refers to the font file.
            Obj df = f.getKey("/DescendantFonts");
            if (df.isArray() && df.getArrayNItems() > 0 && df.getArrayItem(0).isDictionary())
                desc = df.getArrayItem(0).getKey("/FontDescriptor");
            // A Type 3 font has no font file to look for: its glyphs are content streams in the
            // PDF itself, so it counts as embedded.
            u.embedded = u.type == "Type3" || (desc.isDictionary() && (desc.hasKey("/FontFile") || desc.hasKey("/FontFile2") ||
                                                                      desc.hasKey("/FontFile3")));
            page_.fonts.push_back(u);
            if (u.type == "Type3") {
                Obj procs = f.getKey("/CharProcs");
                // Glyph streams can set colours and draw images like any other content, so each
                // one is queued, whether or not the page's text shows that glyph. Names are looked
                // up through the font's own /Resources.
                const ResourceScope fscope = scope.inner(f.getKey("/Resources"));
                if (procs.isDictionary())
                    for (const auto& g : procs.getKeys())
                        push(procs.getKey(g), fscope, {1, 0, 0, 1, 0, 0}, "Type 3 glyph " + g + " of " + key);
            }
        }
        (void)at;
    }

    void group(Obj dict, const std::string& at) {
        Obj g = dict.getKey("/Group");
        // The space in which a transparency group blends counts as a colour use, even when no
        // operator inside the group selects it.
        if (g.isDictionary() && g.hasKey("/CS")) colour(ColourSpace::resolve(g.getKey("/CS")), "group", at);
    }

    void shading(Obj sh, const ResourceScope& scope, const std::string& by, const std::string& at) {
        // Mesh shadings are streams with their entries in the stream dictionary; the other types
        // are plain dictionaries. Both kinds end up in d.
        Obj d = sh.isStream() ? sh.getDict() : sh;
        if (!d.isDictionary()) return;
        colour(ColourSpace::resolve(d.getKey("/ColorSpace"), scope), by, at);
    }

    // Records one drawing of an image. x is the image stream, or null for an inline image, whose
    // data is not at hand here; dict holds its entries in either case.
    void image(Obj x, Obj dict, const std::string& name, const ResourceScope& scope, const Matrix& ctm,
               const std::string& at) {
        ImageUse u;
        u.name = name;
        u.where = at;
        Obj w = dict.getKey("/Width"), h = dict.getKey("/Height"), b = dict.getKey("/BitsPerComponent");
        u.width = w.isNumber() ? int(w.getNumericValue()) : 0;
        u.height = h.isNumber() ? int(h.getNumericValue()) : 0;
        // A stencil mask has one bit a sample even when it does not say so; for other images a
        // missing value is reported as 0.
        u.bits = b.isNumber() ? int(b.getNumericValue()) : isstencil(dict) ? 1 : 0;
        // An image fills the unit square, so the lengths of the matrix's two axis vectors are its
        // drawn sides in points, also when it is turned. With {0, 288, -144, 0, 0, 0} sx is 288
        // points or 4 inches, and 1200 pixels across give 1200 / 4 = 300 ppi. A side of length
        // zero reports 0 instead of dividing by it.
        const double sx = std::hypot(ctm[0], ctm[1]), sy = std::hypot(ctm[2], ctm[3]);
        u.ppix = sx > 0 ? u.width / (sx / 72.0) : 0;
        u.ppiy = sy > 0 ? u.height / (sy / 72.0) : 0;
        const std::string by = name == "inline" ? "inline image" : "image " + name;
        Obj filter = dict.getKey("/Filter");
        // Filters are undone in the order listed, so the last one is the format of the image data
        // itself.
        if (filter.isArray() && filter.getArrayNItems() > 0) filter = filter.getArrayItem(filter.getArrayNItems() - 1);
        // A stencil is painted in the current fill colour, which is recorded where it is set, so
        // the stencil adds no colour entry of its own.
        if (!isstencil(dict) && !dict.getKey("/ColorSpace").isNull()) {
            auto cs = ColourSpace::resolve(dict.getKey("/ColorSpace"), scope);
            u.space = cs->describe();
            colour(cs, by, at);
        } else if (!isstencil(dict) && nametext(filter) == "/JPXDecode") {
            // The colour is in the codestream: the headers say which.
            std::optional<std::string> own;
            if (x.isStream()) {
                // The stored bytes are the codestream when JPXDecode is the only filter. raw owns
                // the buffer that the string_view looks into, so it has to live until jpxspace has
                // returned.
                auto raw = x.getRawStreamData();
                own = jpxspace(std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
            }
            // When the headers gave no answer, a name that is no PDF colour space is resolved
            // instead, so the image is not passed over in silence.
            auto cs = ColourSpace::resolve(Obj::newName(own.value_or("/JPX colour unread")));
            u.space = "JPX " + cs->describe();
            colour(cs, by + " (JPEG 2000 data)", at);
        }
        page_.images.push_back(u);
    }

    void form(Obj x, const ResourceScope& scope, const Matrix& ctm, const std::string& at) {
        Obj d = x.getDict();
        Matrix m{1, 0, 0, 1, 0, 0};
        Obj mat = d.getKey("/Matrix");
        // Without a six-element array the form keeps the identity matrix, and an element that is
        // not a number keeps the identity's value at that position.
        if (mat.isArray() && mat.getArrayNItems() == 6)
            for (int i = 0; i < 6; ++i)
                m[size_t(i)] = mat.getArrayItem(i).isNumber() ? mat.getArrayItem(i).getNumericValue() : m[size_t(i)];
        group(d, at);
        // The form's own matrix acts first and the one in force where it is drawn second. The form
        // is only queued here, not read.
        push(x, scope, multiply(m, ctm), at);
    }

    void resourcesextra(Obj res, const ResourceScope& scope, const std::string& at) {
        if (!res.isDictionary()) return;
        // Streams without /Resources of their own can share those of their surroundings;
        // remembering the dictionary keeps its fonts and masks from being gone through again for
        // each of them.
        if (res.isIndirect() && !resseen_.insert(res.getObjGen()).second) return;
        fonts(res, scope, at);
        Obj gstates = res.getKey("/ExtGState");
        if (gstates.isDictionary())
            for (const auto& key : gstates.getKeys()) {
                Obj gs = gstates.getKey(key);
                Obj sm = gs.isDictionary() ? gs.getKey("/SMask") : Obj::newNull();
                // A soft mask's /G is a form that no Do operator names, so it would go unnoticed
                // if only the content were followed. The masks of all graphics states in the
                // resources are queued, whether or not the content selects them.
                if (sm.isDictionary() && sm.getKey("/G").isStream())
                    form(sm.getKey("/G"), scope, {1, 0, 0, 1, 0, 0}, where(sm.getKey("/G"), "soft mask"));
            }
    }

    // A default-appearance string: the colours a viewer gives the field's text. A colour
    // space it names is looked up in the interactive form's resources (`dr`).
    void appearance(const std::string& da, Obj dr, const std::string& at) {
        ContentTokenizer tok(da);
        std::string last;  // the operand before the operator
        try {
            for (auto t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
                // Reads past the whole array or dictionary, so that the tokens inside it are not
                // taken for operators.
                if (t.kind == TokKind::ArrayOpen || t.kind == TokKind::DictOpen) tok.composite(t);
                if (t.kind != TokKind::Regular) {
                    last = t.text;
                    continue;
                }
                const std::string op(t.text);
                const char* dev = op == "g" || op == "G" ? "/DeviceGray" : op == "rg" || op == "RG" ? "/DeviceRGB"
                                                                       : op == "k" || op == "K"     ? "/DeviceCMYK"
                                                                                                    : nullptr;
                // For "/Helv 12 Tf 0 0 1 rg" the numbers and Tf match nothing here, and rg records
                // DeviceRGB as "default appearance (rg)". Colours recorded before a malformed spot
                // stay in the report.
                if (dev) colour(ColourSpace::resolve(Obj::newName(dev)), "default appearance (" + op + ")", at);
                if ((op == "cs" || op == "CS") && last.starts_with("/"))
                    colour(ColourSpace::resolve(Obj::newName(decodedname(last)), ResourceScope(dr)),
                           "default appearance (" + op + ")", at);
                last = op;
            }
        } catch (const std::exception&) {
            // a viewer cannot read it either
        }
    }

    // Walks the streams still to do, last found first: forms nested to any depth cost no
    // stack, and each indirect stream is read once.
    void run() {
        while (!jobs_.empty()) {
            // The job is moved out before it is read, because content pushes new jobs and the
            // vector may then move its elements; a reference to its last element would not survive
            // that.
            Job j = std::move(jobs_.back());
            jobs_.pop_back();
            content(j);
        }
    }

    void push(Obj stream, const ResourceScope& scope, const Matrix& ctm, const std::string& at) {
        // The first push of an indirect stream decides the scope, matrix and place name it is read
        // with; later ones are dropped. This also ends forms that draw themselves.
        if (stream.isIndirect() && !streamseen_.insert(stream.getObjGen()).second) return;
        jobs_.push_back({stream, scope, ctm, at});
    }

private:
    struct Job {
        Obj stream;
        ResourceScope scope;
        Matrix ctm;
        std::string at;
    };

    std::string data(Obj s) {
        DecodeResult r = decodelimited(s, max_decoded_bytes);
        // Data counts as read when its filters were applied and decoded cleanly, or when it has no
        // filter at all. Passing max_decoded_bytes is not handled here: decodelimited raises, and
        // the error ends the preflight.
        if (r.ok && (r.attempted || s.getDict().getKey("/Filter").isNull())) return std::move(r.data);
        // What cannot be read cannot be proved to be inside any model.
        colour(ColourSpace::resolve(Obj::newName("/Undecodable content")), "content that cannot be decoded",
               where(s, "stream"));
        return "";
    }

    // Reads one stream, or the array of streams that a page's /Contents may be, and follows the
    // graphics state as far as colour and matrix go. Unlike in appearance, an error from the
    // tokeniser is not caught, so malformed content reaches preflight and is reported with the
    // page number.
    void content(const Job& job) {
        Obj stream = job.stream;
        const ResourceScope scope = stream.isStream() ? job.scope.inner(stream.getDict().getKey("/Resources")) : job.scope;
        Obj res = scope.innermost();
        const std::string& at = job.at;
        resourcesextra(res, scope, at);
        std::string text;
        if (stream.isArray()) {
            // The pieces form one content stream, with the graphics state carried across them. The
            // line break keeps the last token of one from merging with the first of the next, such
            // as "1" and "rg".
            for (auto& s : stream.getArrayAsVector())
                if (s.isStream()) text += data(s) + "\n";
        } else if (stream.isStream()) {
            text = data(stream);
        }
        ContentTokenizer tok(text);
        std::vector<std::string> ops;
        struct State {
            Matrix ctm;
            std::shared_ptr<const ColourSpace> fill, stroke;
        };
        auto gray = ColourSpace::resolve(Obj::newName("/DeviceGray"));
        // Content starts with DeviceGray for fill and stroke, the PDF default. It is only the
        // starting state and is not recorded as a use.
        State st{job.ctm, gray, gray};
        std::vector<State> stack;
        auto find = [&](const char* category, const std::string& token) { return scope.findtoken(category, token).first; };
        for (auto t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
            if (t.kind == TokKind::ArrayOpen || t.kind == TokKind::DictOpen) {
                // A whole array or dictionary becomes a single operand, so nothing inside it can
                // be mistaken for an operator.
                ops.push_back(tok.composite(t));
                continue;
            }
            // Names, strings and anything that starts like a number are operands and wait in ops;
            // the remaining regular tokens are treated as operators.
            if (t.kind != TokKind::Regular || (!t.text.empty() && (std::isdigit(static_cast<unsigned char>(t.text[0])) ||
                                                                   t.text[0] == '-' || t.text[0] == '+' || t.text[0] == '.'))) {
                ops.push_back(std::string(t.text));
                continue;
            }
            const std::string op(t.text);
            if (op == "BI") {
                // This has to come straight after the BI token: it moves the tokeniser past the
                // image's bytes, which would otherwise be read as tokens.
                std::string_view bi = tok.inlineimage(t);
                image(Obj::newNull(), inlineimagedict(bi), "inline", scope, st.ctm, at);
            } else if (op == "q") {
                // Bounds the memory that a long run of q can take: beyond 4096 saved states, q
                // saves nothing.
                if (stack.size() < 4096) stack.push_back(st);
            } else if (op == "Q") {
                // A Q without a matching q leaves the state as it is.
                if (!stack.empty()) {
                    st = stack.back();
                    stack.pop_back();
                }
            } else if (op == "cm" && ops.size() >= 6) {
                Matrix m{};
                // Takes the last six operands, whatever stands before them. The new matrix acts
                // before the current one: after "0.24 0 0 0.24 0 0 cm", "1200 0 0 1200 0 0 cm"
                // gives a scale of 1200 * 0.24 = 288 points, from which image works out the
                // resolution.
                for (size_t i = 0; i < 6; ++i) m[i] = std::strtod(ops[ops.size() - 6 + i].c_str(), nullptr);
                st.ctm = multiply(m, st.ctm);
            } else if ((op == "cs" || op == "CS") && !ops.empty()) {
                auto cs = ColourSpace::resolve(Obj::newName(decodedname(ops.back())), scope);
                (op == "cs" ? st.fill : st.stroke) = cs;
                // Selecting a space is recorded at once, without waiting for something to be
                // painted in it. Pattern is left out because it is no colour in itself; what a
                // pattern brings with it is recorded when scn or SCN names one.
                if (cs->kind != CsKind::Pattern) colour(cs, (op == "cs" ? "fill (" : "stroke (") + op + ")", at);
            } else if ((op == "scn" || op == "SCN") && !ops.empty() && ops.back()[0] == '/') {
                Obj p = find("/Pattern", ops.back());
                auto& cur = op == "scn" ? st.fill : st.stroke;
                // An uncoloured pattern takes its colour from the space beneath the Pattern space,
                // so that space is the one in use.
                if (cur->base) colour(cur->base, "uncoloured pattern " + ops.back(), at);
                // Tiling patterns are streams with content of their own and are queued; shading
                // patterns are dictionaries and only lead to a shading's colour space.
                if (p.isStream()) {
                    push(p, scope, st.ctm, where(p, "pattern " + ops.back()));
                } else if (p.isDictionary()) {
                    shading(p.getKey("/Shading"), scope, "pattern " + ops.back(), at);
                }
            } else if (op == "g" || op == "G" || op == "rg" || op == "RG" || op == "k" || op == "K") {
                const char* dev = (op == "g" || op == "G") ? "/DeviceGray" : (op == "rg" || op == "RG") ? "/DeviceRGB" : "/DeviceCMYK";
                auto cs = ColourSpace::resolve(Obj::newName(dev));
                // The case of the first letter tells the two apart: "rg" sets the fill colour,
                // "RG" the stroke colour.
                const bool fill = std::islower(static_cast<unsigned char>(op[0]));
                (fill ? st.fill : st.stroke) = cs;
                colour(cs, (fill ? "fill (" : "stroke (") + op + ")", at);
            } else if (op == "sh" && !ops.empty()) {
                Obj sh = find("/Shading", ops.back());
                if (!sh.isNull()) shading(sh, scope, "shading " + ops.back(), at);
            } else if (op == "Do" && !ops.empty()) {
                Obj x = find("/XObject", ops.back());
                if (x.isStream()) {
                    const std::string sub = nametext(x.getDict().getKey("/Subtype"));
                    if (sub == "/Image") image(x, x.getDict(), ops.back(), scope, st.ctm, at);
                    else if (sub == "/Form")
                        form(x, scope, st.ctm, where(x, "form " + ops.back()));
                }
            }
            // Operands belong to the operator that follows them, so they are dropped after every
            // operator, known or not.
            ops.clear();
        }
    }

    PageReport& page_;
    std::set<std::string> seen_;
    // These live as long as the walker, which serves one page: a font or form shared by several
    // pages is therefore reported on each of them.
    std::unordered_set<QPDFObjGen, ObjGenHash> fontseen_, resseen_, streamseen_;
    std::vector<Job> jobs_;
};

std::optional<std::array<double, 4>> box(Obj page, const char* key) {
    Obj b = inherited(page, key);
    if (!b.isArray()) return std::nullopt;
    // A box that is not four numbers is treated as absent, so it does not stop the report.
    try {
        return rect(b);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The spot colorant of a report: the first Separation or DeviceN colorant that is not a
// process colour or Black/All/None.
std::string firstspot(const PreflightReport& r) {
    static const std::set<std::string> process{"Black", "All", "None", "Cyan", "Magenta", "Yellow"};
    for (auto& p : r.pages)
        for (auto& c : p.colours) {
            // An Indexed space is only a table of colours in its base, so the search goes down to
            // the base. A DeviceN space with Cyan and Gold yields "Gold".
            const ColourSpace* cs = c.cs.get();
            while (cs && cs->kind == CsKind::Indexed) cs = cs->base.get();
            if (cs && (cs->kind == CsKind::Separation || cs->kind == CsKind::DeviceN))
                for (auto& n : cs->colorants)
                    if (!process.count(n)) return n;
        }
    return "";
}

std::string boxtext(const std::array<double, 4>& b) {
    return fmt::format("[{} {} {} {}]", numtext(b[0]), numtext(b[1]), numtext(b[2]), numtext(b[3]));
}

}  // namespace

PreflightReport preflight(const PdfDocument& doc, const std::string& label) {
    PreflightReport r;
    r.file = label;
    Obj intents = doc.Root().getKey("/OutputIntents");
    // Only the first output intent is described.
    if (intents.isArray() && intents.getArrayNItems() > 0 && intents.getArrayItem(0).isDictionary()) {
        Obj oi = intents.getArrayItem(0);
        Obj prof = oi.getKey("/DestOutputProfile");
        Obj n = prof.isStream() ? prof.getDict().getKey("/N") : Obj::newNull();
        Obj id = oi.getKey("/OutputConditionIdentifier");
        // The min keeps substr within the string when /S is missing, since a start beyond the end
        // would throw. A result may read "GTS_PDFX (no identifier), no profile".
        r.outputintent = fmt::format("{} {}{}", nametext(oi.getKey("/S")).substr(std::min<size_t>(1, nametext(oi.getKey("/S")).size())),
                                     id.isString() ? "\"" + id.getUTF8Value() + "\"" : "(no identifier)",
                                     n.isInteger() ? fmt::format(", profile with {} components", n.getIntValue()) : ", no profile");
    }
    Obj acroform = doc.Root().getKey("/AcroForm");
    int number = 0;
    for (const Obj& p : doc.pages()) {
        Obj page = p;
        PageReport pr;
        pr.number = ++number;
        try {
            // Without a usable MediaBox the page is reported as US Letter, 8.5 by 11 inches at 72
            // points each.
            pr.mediabox = box(page, "/MediaBox").value_or(std::array<double, 4>{0, 0, 612, 792});
            pr.cropbox = box(page, "/CropBox");
            pr.trimbox = box(page, "/TrimBox");
            pr.bleedbox = box(page, "/BleedBox");
            Obj rot = inherited(page, "/Rotate");
            // The value is reported as the file has it, not brought into 0 to 270 as pagerotation
            // does: -90 stays -90.
            pr.rotate = rot.isInteger() ? int(rot.getIntValue()) : 0;
            Walker w(pr);
            const ResourceScope scope(inherited(page, "/Resources"));
            w.group(page, "page");
            // Queued even when the page has no /Contents, because content then still goes through
            // the page's fonts and soft masks. Being first on a last-in, first-out list, the page
            // content is read after the annotation appearances queued below.
            w.push(page.getKey("/Contents"), scope, {1, 0, 0, 1, 0, 0}, "page content");
            Obj annots = page.getKey("/Annots");
            if (annots.isArray())
                for (auto& a : annots.getArrayAsVector()) {
                    if (!a.isDictionary()) continue;
                    // A default appearance is looked up for form fields and for annotations with a
                    // /DA of their own; others would wrongly pick up the form's default.
                    Obj da = a.hasKey("/FT") || nametext(a.getKey("/Subtype")) == "/Widget" || a.hasKey("/DA")
                                 ? defaultappearance(a, acroform)
                                 : Obj::newNull();
                    if (da.isString())
                        w.appearance(da.getStringValue(), acroform.isDictionary() ? acroform.getKey("/DR") : Obj::newNull(),
                                     where(a, "annotation") + " /DA");
                    Obj ap = a.getKey("/AP");
                    if (!ap.isDictionary()) continue;
                    // The normal, rollover and down appearances are each a stream or a dictionary
                    // of streams, one per state such as on and off. All of them are queued, since
                    // any may come to be shown.
                    for (const char* k : {"/N", "/R", "/D"}) {
                        Obj v = ap.getKey(k);
                        std::vector<Obj> streams;
                        if (v.isStream()) streams.push_back(v);
                        else if (v.isDictionary())
                            for (const auto& s : v.getKeys())
                                if (v.getKey(s).isStream()) streams.push_back(v.getKey(s));
                        for (auto& s : streams) w.form(s, scope, {1, 0, 0, 1, 0, 0}, where(a, "annotation") + " " + k);
                    }
                }
            // Has to come after everything is queued and before pr is moved into the report,
            // because the walker writes to pr.
            w.run();
        } catch (const std::exception& e) {
            // One page that cannot be read ends the whole preflight, with the file and page named
            // in the message.
            throw ValueError(fmt::format("{}: page {}: {}", label, pr.number, e.what()));
        }
        r.pages.push_back(std::move(pr));
    }
    return r;
}

PreflightReport preflight(const std::string& path) {
    auto doc = PdfDocument::open(path);
    return preflight(doc, path);
}

std::vector<std::string> outside(const PreflightReport& r, Model model) {
    // The spot colour is chosen once for the whole report, so all pages are measured against the
    // same one.
    const std::string spot = model == Model::spot ? firstspot(r) : "";
    std::vector<std::string> out;
    for (auto& p : r.pages)
        for (auto& c : p.colours)
            if (!c.cs->inmodel(model, spot))
                out.push_back(fmt::format("page {}, {}: {} used by {}", p.number, c.where, c.space, c.by));
    return out;
}

std::string reporttext(const PreflightReport& r) {
    std::string s = fmt::format("{}\nOutput intent: {}\n", r.file, r.outputintent.empty() ? "none" : r.outputintent);
    for (auto& p : r.pages) {
        s += fmt::format("Page {}: MediaBox {}", p.number, boxtext(p.mediabox));
        // Boxes that the page lacks are left out here, whereas the JSON report gives them as null.
        if (p.cropbox) s += " CropBox " + boxtext(*p.cropbox);
        if (p.trimbox) s += " TrimBox " + boxtext(*p.trimbox);
        if (p.bleedbox) s += " BleedBox " + boxtext(*p.bleedbox);
        s += fmt::format(" Rotate {}\n", p.rotate);
        for (auto& c : p.colours) s += fmt::format("  colour {} used by {} in {}\n", c.space, c.by, c.where);
        for (auto& i : p.images)
            s += fmt::format("  image {} in {}: {} x {}, {}, {} bits, {:.0f} x {:.0f} ppi\n", i.name, i.where, i.width,
                             i.height, i.space.empty() ? "stencil mask" : i.space, i.bits, i.ppix, i.ppiy);
        for (auto& f : p.fonts)
            s += fmt::format("  font {} {} ({}), {}\n", f.name, f.base.empty() ? "(no name)" : f.base.substr(1), f.type,
                             f.embedded ? "embedded" : "not embedded");
    }
    return s;
}

std::string reportjson(const PreflightReport& r, std::optional<Model> expect) {
    // The ordered type keeps keys as they are inserted, so the output has a fixed order.
    nlohmann::ordered_json j;
    j["file"] = r.file;
    j["outputIntent"] = r.outputintent.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.outputintent);
    auto boxj = [](const std::optional<std::array<double, 4>>& b) {
        return b ? nlohmann::ordered_json(*b) : nlohmann::ordered_json(nullptr);
    };
    // An empty expect compares unequal to any model, so no spot colour is looked for without one.
    const std::string spot = expect == Model::spot ? firstspot(r) : "";
    j["pages"] = nlohmann::ordered_json::array();
    for (auto& p : r.pages) {
        nlohmann::ordered_json pj;
        pj["page"] = p.number;
        pj["mediaBox"] = p.mediabox;
        pj["cropBox"] = boxj(p.cropbox);
        pj["trimBox"] = boxj(p.trimbox);
        pj["bleedBox"] = boxj(p.bleedbox);
        pj["rotate"] = p.rotate;
        // Made an array before the loop, so that a page without colours gives [] and not null;
        // images and fonts are treated likewise.
        pj["colours"] = nlohmann::ordered_json::array();
        for (auto& c : p.colours) {
            nlohmann::ordered_json cj{{"space", c.space}, {"by", c.by}, {"where", c.where}};
            if (expect) cj["inModel"] = c.cs->inmodel(*expect, spot);
            pj["colours"].push_back(cj);
        }
        pj["images"] = nlohmann::ordered_json::array();
        for (auto& i : p.images)
            pj["images"].push_back({{"name", i.name},   {"where", i.where}, {"width", i.width}, {"height", i.height},
                                    {"space", i.space}, {"bits", i.bits},   {"ppiX", i.ppix},   {"ppiY", i.ppiy}});
        pj["fonts"] = nlohmann::ordered_json::array();
        for (auto& f : p.fonts)
            pj["fonts"].push_back({{"name", f.name}, {"baseFont", f.base}, {"type", f.type}, {"embedded", f.embedded}});
        j["pages"].push_back(pj);
    }
    // These two keys, like inModel on each colour, appear only when a model was asked for; a
    // reader has to allow for their absence.
    if (expect) {
        j["expect"] = modelname(*expect);
        j["outside"] = outside(r, *expect);
    }
    return j.dump(2) + "\n";
}

}  // namespace folvane::pdf
