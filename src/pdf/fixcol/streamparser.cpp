#include "pdf/fixcol/streamparser.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "errors.h"
#include "pdf/fixcol/colour.h"
#include "pdf/fixcol/meshshading.h"
#include "pdf/pdfimage.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {
auto& log() {
    static auto l = utils::logger("streamparser");
    return l;
}

// The number pattern [+-]?(\d+(\.\d*)?|\.\d+) at the start of a token.
bool startsnumber(std::string_view t) {
    // Only the beginning is tested: "-.5" and "12x" pass, "." and "+" do not. Where the value
    // matters, colournumbers rejects the rest of a token such as "12x".
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    return digit(i) || (i < t.size() && t[i] == '.' && digit(i + 1));
}

// Compares by object id as well as by identity and counts from 1. A page that is not in the
// document's list is named by its object id instead, so an error message can still point at it.
std::string pagename(Obj page, const PdfDocument& doc) {
    const auto& pages = doc.pages();
    for (size_t i = 0; i < pages.size(); ++i)
        if (pages[i].isSameObjectAs(page) || (page.isIndirect() && pages[i].getObjGen() == page.getObjGen()))
            return fmt::format("page {}", i + 1);
    return fmt::format("page object {}", page.isIndirect() ? page.getObjGen().unparse(' ') : "(direct)");
}

// One shared object that stands for "no space set yet". parsestreams compares pointers with it to
// tell that state from a named space that could not be resolved, so it must stay a single
// instance.
const std::shared_ptr<const ColourSpace>& unknownspace() {
    static const std::shared_ptr<const ColourSpace> u = ColourSpace::resolve(Obj::newName("/Unknown#20space"));
    return u;
}

// DeviceGray, DeviceRGB or DeviceCMYK by component count, made once.
const std::shared_ptr<const ColourSpace>& devicespace(size_t n) {
    static const std::array<std::shared_ptr<const ColourSpace>, 3> d{ColourSpace::resolve(Obj::newName("/DeviceGray")),
                                                                     ColourSpace::resolve(Obj::newName("/DeviceRGB")),
                                                                     ColourSpace::resolve(Obj::newName("/DeviceCMYK"))};
    // Counts other than 1 and 3 fall to CMYK, so callers must pass 1, 3 or 4.
    return d[n == 1 ? 0 : n == 3 ? 1 : 2];
}

// Inline images take the short names of filters and device spaces.
std::string inlinename(const std::string& n) {
    static const std::map<std::string, std::string> t{{"/DeviceGray", "/G"},       {"/DeviceRGB", "/RGB"},
                                                      {"/DeviceCMYK", "/CMYK"},    {"/DCTDecode", "/DCT"},
                                                      {"/FlateDecode", "/Fl"}};
    auto it = t.find(n);
    return it == t.end() ? n : it->second;
}

// The operands of a colour operation as numbers; a non-number, NaN or infinity is an error.
std::vector<double> colournumbers(const std::string& op, const std::vector<Operand>& ops, size_t from = 0) {
    std::vector<double> out;
    for (size_t i = from; i < ops.size(); ++i) {
        const Operand& o = ops[i];
        char* end = nullptr;
        double v = o.kind == Operand::Kind::Number ? std::strtod(o.text.c_str(), &end) : 0.0;
        if (o.kind != Operand::Kind::Number || end == o.text.c_str() || *end != '\0' || !std::isfinite(v))
            throw ValueError(fmt::format("colour operand '{}' of {} is not a number", excerpt(o.text), op));
        out.push_back(v);
    }
    return out;
}

// Operand texts for clipped values: the original text where the value did not change.
std::vector<Operand> numberoperands(const std::vector<double>& vals, const std::vector<Operand>* orig = nullptr,
                                    const std::vector<double>* origvals = nullptr) {
    std::vector<Operand> out;
    for (size_t i = 0; i < vals.size(); ++i) {
        // Keeping the original text avoids rounding values that were fine: of "1.20 0.33333"
        // clipped to 0..1, only the first is written anew. The values match the last operands of
        // orig, hence the offset from its end.
        if (orig && origvals && i < origvals->size() && (*origvals)[i] == vals[i])
            out.push_back((*orig)[orig->size() - vals.size() + i]);
        else
            out.push_back({Operand::Kind::Number, simplefloat(vals[i], 4)});
    }
    return out;
}

bool isname(Obj o, const char* n) { return o.isName() && o.getName() == n; }

// Inline-image abbreviations and their full names.
std::string expandkey(const std::string& k) {
    // A key that is already in full, or not in the table, comes back unchanged. Keys and values
    // need separate tables because /I means /Interpolate as a key but /Indexed as a value.
    static const std::map<std::string, std::string> t{{"/W", "/Width"},        {"/H", "/Height"},
                                                      {"/CS", "/ColorSpace"},  {"/BPC", "/BitsPerComponent"},
                                                      {"/F", "/Filter"},       {"/DP", "/DecodeParms"},
                                                      {"/D", "/Decode"},       {"/IM", "/ImageMask"},
                                                      {"/I", "/Interpolate"}};
    auto it = t.find(k);
    return it == t.end() ? k : it->second;
}
Obj expandvalue(Obj v) {
    static const std::map<std::string, std::string> t{
        {"/G", "/DeviceGray"},     {"/RGB", "/DeviceRGB"},       {"/CMYK", "/DeviceCMYK"},   {"/I", "/Indexed"},
        {"/AHx", "/ASCIIHexDecode"}, {"/A85", "/ASCII85Decode"}, {"/LZW", "/LZWDecode"},     {"/Fl", "/FlateDecode"},
        {"/RL", "/RunLengthDecode"}, {"/CCF", "/CCITTFaxDecode"}, {"/DCT", "/DCTDecode"}};
    if (v.isName()) {
        auto it = t.find(v.getName());
        if (it != t.end()) return Obj::newName(it->second);
    }
    // Arrays are expanded element by element, so a filter chain [/A85 /Fl] and a space [/I /RGB
    // 255 ...] both get full names, nested arrays included. The result is a new array; the one
    // passed in is not changed.
    if (v.isArray()) {
        Obj a = Obj::newArray();
        for (auto& x : v.getArrayAsVector()) a.appendItem(expandvalue(x));
        return a;
    }
    return v;
}
}  // namespace

std::string decodedlimited(Obj stream, size_t limit, const char* what, size_t already) {
    DecodeResult r;
    try {
        r = decodelimited(stream, limit, already);
    } catch (const ValueError& e) {
        throw ValueError(fmt::format("{}: {}", what, e.what()));
    }
    Obj f = stream.getDict().getKey("/Filter");
    if (!r.ok || (!r.attempted && !f.isNull()))
        throw ValueError(fmt::format("{} cannot be decoded (filter {}){}", what, f.isNull() ? "none" : excerpt(objtext(f)),
                                     r.error.empty() ? "" : ": " + r.error));
    return std::move(r.data);
}

// A null cache is replaced by a new one, so imgcache always points to a map and image() can use it
// without a test. Passing another parser's cache shares the decoded images between both.
PdfStreamParser::PdfStreamParser(std::shared_ptr<ImageCache> cache_)
    : imgcache(cache_ ? std::move(cache_) : std::make_shared<ImageCache>()) {}

PdfStreamParser::~PdfStreamParser() = default;

// The default writes any decodable image anew without changing its colours; subclasses override it
// to convert or measure. An empty result means that there is no replacement.
std::optional<Obj> PdfStreamParser::processImg(PDFImage& image) {
    if (!image.haspixels()) return std::nullopt;
    return image.asXobj();
}

bool PdfStreamParser::imageinmodel(const PDFImage& image) const {
    if (!model) return false;
    Obj space = image.colorspace;
    if (space.isNull()) return true;  // stencil masks draw in the fill colour
    try {
        return ColourSpace::resolve(space)->inmodel(*model, spotname);
    } catch (const std::exception&) {
        // A space that cannot be resolved counts as outside the model, so image() goes on to try
        // tosrgb on it.
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Colour spaces in resources, images, shadings and groups

bool PdfStreamParser::samecomponents(const ColourSpace& cs) const {
    // Whether fixspace keeps what the components of `cs` mean, so operands stay as written.
    if (cs.kept(*model, spotname) || cs.kind == CsKind::Indexed) return true;
    return (cs.kind == CsKind::Separation || cs.kind == CsKind::DeviceN) && *model != Model::gray &&
           *model != Model::spot;
}

bool PdfStreamParser::exactpixels(const ColourSpace& cs) const {
    // Whether an image in `cs` (not kept) is converted pixel by pixel rather than given a
    // new palette or alternate. A tint transform of several inks, resampled as a function,
    // has a few samples per ink only and would make a smooth picture blocky.
    return !samecomponents(cs) || (cs.kind == CsKind::DeviceN && cs.ncomp > 1);
}

PdfStreamParser::OutColour PdfStreamParser::outcolour(const DeviceColour& c) {
    return {false, modelcolour(*model, c, modelmaxsat)};
}

Obj PdfStreamParser::indexedspace(const std::vector<DeviceColour>& entries) {
    std::vector<OutColour> outs;
    bool spot = false;
    for (const auto& e : entries) {
        outs.push_back(outcolour(e));
        spot = spot || outs.back().spot;
    }
    std::string pal;
    for (const auto& o : outs) {
        // On the spot ink's DeviceN a grey level is an amount of black ink and no tint.
        const std::vector<double> v = spot && !o.spot ? std::vector<double>{1 - o.v[0], 0.0} : o.v;
        for (double x : v) pal.push_back(char(std::lround(std::clamp(x, 0.0, 1.0) * 255)));
    }
    Obj out = Obj::newArray();
    out.appendItem(Obj::newName("/Indexed"));
    out.appendItem(spot ? spotdevicen() : Obj::newName(modelspace(*model)));
    out.appendItem(Obj::newInteger(static_cast<long long>(entries.size()) - 1));
    out.appendItem(Obj::newString(pal));
    return out;
}

Obj PdfStreamParser::fixspace(Obj space, const ResourceScope& scope) {
    if (!model) return space;
    if (space.isIndirect())
        if (auto it = fixedspaces_.find(space.getObjGen()); it != fixedspaces_.end()) return it->second;
    auto cs = ColourSpace::resolve(space, scope);
    if (cs->kept(*model, spotname) || (cs->kind == CsKind::Pattern && !cs->base)) return space;
    const Model m = *model;
    const int nout = m == Model::cmyk ? 4 : m == Model::rgb ? 3 : 1;
    QPDF& q = *qpdf_;
    Obj out;
    if (cs->kind == CsKind::Pattern) {
        // An uncoloured pattern space: its underlying space moves into the model. The
        // colours given with the pattern name are converted where they are set, which needs
        // the original space: it is found again through the new object.
        out = q.makeIndirectObject(Obj::newArray({Obj::newName("/Pattern"), fixspace(Obj(cs->obj).getArrayItem(1), scope)}));
        sources_[out.getObjGen()] = cs;
    } else if ((cs->kind == CsKind::Separation || cs->kind == CsKind::DeviceN) && samecomponents(*cs)) {
        Obj src = cs->obj;
        std::vector<double> domain;
        for (int i = 0; i < cs->ncomp; ++i) domain.insert(domain.end(), {0.0, 1.0});
        const double ms = modelmaxsat;
        Obj fn = sampledfunction(q, cs->ncomp, domain, nout, [cs, m, ms](const std::vector<double>& x) {
            return modelcolour(m, cs->base->device(cs->tint(x)), ms);
        });
        out = Obj::newArray();
        out.appendItem(src.getArrayItem(0));
        out.appendItem(src.getArrayItem(1));
        out.appendItem(Obj::newName(modelspace(m)));
        out.appendItem(fn);
        for (int i = 4; i < src.getArrayNItems(); ++i) out.appendItem(src.getArrayItem(i));
        // An inline image named by it takes its pixels from the original tint transform.
        out = q.makeIndirectObject(out);
        sources_[out.getObjGen()] = cs;
    } else if (cs->kind == CsKind::Indexed) {
        std::vector<DeviceColour> entries;
        for (int i = 0; i <= cs->hival; ++i) entries.push_back(cs->device({double(i)}));
        out = indexedspace(entries);
    } else {
        out = Obj::newName(modelspace(m));
    }
    if (space.isIndirect()) {
        if (out.isArray() && !out.isIndirect()) out = q.makeIndirectObject(out);
        fixedspaces_[space.getObjGen()] = out;
    }
    return out;
}

void PdfStreamParser::fixshading(Obj sh, const ResourceScope& scope) {
    if (sh.isIndirect() && !cache.insert(sh.getObjGen()).second) return;
    Obj dict = sh.isStream() ? sh.getDict() : sh;
    if (!dict.isDictionary()) return;
    Obj space = dict.getKey("/ColorSpace");
    auto cs = ColourSpace::resolve(space, scope);
    if (cs->kept(*model, spotname)) return;
    if ((cs->kind == CsKind::Separation || cs->kind == CsKind::DeviceN || cs->kind == CsKind::Indexed) &&
        samecomponents(*cs)) {
        dict.replaceKey("/ColorSpace", fixspace(space, scope));
        return;
    }
    // The spot output's shadings go to black and the spot ink, as its other colours do.
    Obj duo = spotdevicen();
    const bool spot = !duo.isNull();
    const int nout = spot ? 2 : *model == Model::cmyk ? 4 : *model == Model::rgb ? 3 : 1;
    auto colour = [this, cs, spot](const std::vector<double>& x) {
        const OutColour o = outcolour(cs->device(x));
        if (!spot || o.spot) return o.v;
        return std::vector<double>{1 - o.v[0], 0.0};  // grey as black ink, no tint
    };
    const Obj outspace = spot ? duo : Obj::newName(modelspace(*model));
    Obj bg = dict.getKey("/Background");
    if (bg.isArray()) {
        std::vector<double> v;
        for (auto& x : bg.getArrayAsVector()) v.push_back(x.isNumber() ? x.getNumericValue() : 0.0);
        Obj a = Obj::newArray();
        for (double c : colour(v)) a.appendItem(number(c));
        dict.replaceKey("/Background", a);
    }
    Obj f = dict.getKey("/Function");
    if (f.isNull()) {
        // Mesh shadings without a function carry their colours in the vertex data.
        Obj t = dict.getKey("/ShadingType");
        if (sh.isStream() && t.isInteger() && t.getIntValue() >= 4 && t.getIntValue() <= 7) {
            convertmesh(sh, cs->ncomp, nout, colour);
        } else {
            // Other shadings need a function to have any colour at all: nothing is drawn.
            log()->warn("shading of type {} without a Function", excerpt(objtext(t)));
        }
        dict.replaceKey("/ColorSpace", outspace);
        return;
    }
    PdfFunction fn = PdfFunction::read(f);
    dict.replaceKey("/Function", sampledfunction(*qpdf_, fn.inputs(), fn.domain(), nout,
                                                 [&colour, fn](const std::vector<double>& x) { return colour(fn(x)); }));
    dict.replaceKey("/ColorSpace", outspace);
}

void PdfStreamParser::measureshading(Obj sh, const ResourceScope& scope, const KwArgs& options) {
    // The reading pass: the colours of a function shading, sampled along each input, and
    // those of a mesh's vertices are handed to the handlers as the writing pass will meet
    // them.
    if (sh.isIndirect() && !cache.insert(sh.getObjGen()).second) return;
    Obj dict = sh.isStream() ? sh.getDict() : sh;
    if (!dict.isDictionary()) return;
    auto cs = ColourSpace::resolve(dict.getKey("/ColorSpace"), scope);
    if (cs->kept(*model, spotname)) return;
    if (dict.getKey("/Function").isNull()) {
        Obj t = dict.getKey("/ShadingType");
        if (sh.isStream() && t.isInteger() && t.getIntValue() >= 4 && t.getIntValue() <= 7)
            readmesh(sh, cs->ncomp, [&](const std::vector<double>& c) { devicecolour(true, cs->device(c), options); });
        return;
    }
    PdfFunction fn = PdfFunction::read(dict.getKey("/Function"));
    const std::vector<double> domain = fn.domain();
    const int inputs = std::min(fn.inputs(), 2), steps = inputs == 1 ? 33 : 9;
    for (int i = 0; i < steps; ++i)
        for (int j = 0; j < (inputs == 2 ? steps : 1); ++j) {
            std::vector<double> x;
            for (int k = 0; k < inputs && size_t(2 * k + 1) < domain.size(); ++k)
                x.push_back(domain[2 * k] + (domain[2 * k + 1] - domain[2 * k]) * (k ? j : i) / (steps - 1));
            devicecolour(true, cs->device(fn(x)), options);
        }
}

std::shared_ptr<const ColourSpace> PdfStreamParser::sourcespace(Obj name, const ResourceScope& scope,
                                                                 std::shared_ptr<const ColourSpace> space) const {
    Obj entry = scope.find("/ColorSpace", name.getName()).first;
    if (entry.isIndirect())
        if (auto it = sources_.find(entry.getObjGen()); it != sources_.end()) return it->second;
    return space;
}

void PdfStreamParser::fixgroup(Obj dict) {
    Obj g = dict.getKey("/Group");
    if (!g.isDictionary() || !g.hasKey("/CS")) return;
    auto cs = ColourSpace::resolve(g.getKey("/CS"));
    if (!cs->kept(*model, spotname)) g.replaceKey("/CS", Obj::newName(modelspace(*model)));
}

void PdfStreamParser::fixcolourarrays(Obj annot) {
    auto fix = [&](Obj holder, const char* key) {
        Obj c = holder.getKey(key);
        if (!c.isArray()) return;
        const int n = c.getArrayNItems();
        if (n == 1 || (n == 3 && *model == Model::rgb) || (n == 4 && *model == Model::cmyk) || (n != 3 && n != 4)) return;
        DeviceColour d{n, {0, 0, 0, 0}};
        for (int i = 0; i < n; ++i) {
            Obj v = c.getArrayItem(i);
            d.v[size_t(i)] = v.isNumber() ? std::clamp(v.getNumericValue(), 0.0, 1.0) : 0.0;
        }
        Obj out = Obj::newArray();
        for (double v : modelcolour(*model, d, modelmaxsat)) out.appendItem(number(v));
        holder.replaceKey(key, out);
    };
    fix(annot, "/C");
    fix(annot, "/IC");
    Obj mk = annot.getKey("/MK");
    if (mk.isDictionary()) {
        fix(mk, "/BG");
        fix(mk, "/BC");
    }
    Obj da = annot.getKey("/DA");
    if (da.isString()) annot.replaceKey("/DA", Obj::newString(convertda(da.getStringValue())));
}

std::string PdfStreamParser::convertda(const std::string& da) {
    if (!model) return da;
    // The spot ink goes where the page content has it when the interactive form's
    // resources can hold its space (spotinda); otherwise a default appearance of the spot
    // output holds grey.
    const bool spot = spotinda && *model == Model::spot;
    if (readonly && !spot) return da;
    const Model m = *model == Model::spot ? Model::gray : *model;
    ContentTokenizer tok(da);
    std::vector<std::string> out, operands;
    try {
        for (ContentToken t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
            std::string text = t.kind == TokKind::ArrayOpen || t.kind == TokKind::DictOpen ? tok.composite(t)
                                                                                          : std::string(t.text);
            const bool isop = t.kind == TokKind::Regular && !startsnumber(t.text) && t.text != "true" &&
                              t.text != "false" && t.text != "null";
            if (!isop) {
                operands.push_back(text);
                continue;
            }
            const size_t n = text == "g" || text == "G" ? 1 : text == "rg" || text == "RG" ? 3 : text == "k" || text == "K" ? 4 : 0;
            std::vector<double> v;
            for (size_t i = operands.size() >= n ? operands.size() - n : 0; n && i < operands.size(); ++i) {
                char* end = nullptr;
                const double x = std::strtod(operands[i].c_str(), &end);
                if (end != operands[i].c_str() + operands[i].size() || !std::isfinite(x)) break;
                v.push_back(std::clamp(x, 0.0, 1.0));
            }
            const bool fill = std::islower(static_cast<unsigned char>(t.text[0]));
            if (n && v.size() == n && spot) {
                // As the page content has it: the state's own handler gives the spot ink
                // or grey (and the reading pass measures it).
                DeviceColour c{int(n), {0, 0, 0, 0}};
                std::copy(v.begin(), v.end(), c.v.begin());
                std::vector<std::string> tokens = devicecolour(fill, c, {});
                operands.resize(operands.size() - n);
                text = tokens.back();
                tokens.pop_back();
                operands.insert(operands.end(), tokens.begin(), tokens.end());
                if (text == "scn" || text == "SCN") daspotused = true;
            } else if (n && v.size() == n && !(n == 1 || (n == 3 && m == Model::rgb) || (n == 4 && m == Model::cmyk))) {
                DeviceColour c{int(n), {0, 0, 0, 0}};
                std::copy(v.begin(), v.end(), c.v.begin());
                operands.resize(operands.size() - n);
                const auto mc = modelcolour(m, c, modelmaxsat);
                for (double x : mc) operands.push_back(simplefloat(x, 4));
                text = mc.size() == 1 ? "g" : mc.size() == 3 ? "rg" : "k";
                if (!fill)
                    for (auto& ch : text) ch = char(std::toupper(static_cast<unsigned char>(ch)));
            }
            out.insert(out.end(), operands.begin(), operands.end());
            out.push_back(text);
            operands.clear();
        }
    } catch (const std::exception&) {
        return da;  // not something a viewer could read either: left as it is
    }
    if (readonly) return da;
    out.insert(out.end(), operands.begin(), operands.end());
    return fmt::format("{}", fmt::join(out, " "));
}

// Expects the text after rewriting, since the handlers and inlineimage are what bring in these
// names. A missing /ColorSpace dictionary is made on demand.
void PdfStreamParser::addnamedspaces(const std::string& text, Obj resources) {
    if (!resources.isDictionary()) return;
    for (auto& [name, space] : namedspaces) {
        // The keys of namedspaces include the slash, so "/CS1 cs" and "/CS1 CS" are found, and
        // "/CS /CS1" as inlineimage writes it. This is a plain text search: a match inside a
        // string also adds the entry.
        if (text.find(name + " cs") == std::string::npos && text.find(name + " CS") == std::string::npos &&
            text.find("/CS " + name) == std::string::npos)
            continue;
        Obj d = resources.getKey("/ColorSpace");
        if (!d.isDictionary()) {
            resources.replaceKey("/ColorSpace", Obj::newDictionary());
            d = resources.getKey("/ColorSpace");
        }
        d.replaceKey(name, space);
    }
}

// ---------------------------------------------------------------------------------------
// Damage met on the way

void PdfStreamParser::note(const std::string& kind, const std::string& example) {
    auto& [count, first] = notes_[kind];
    if (count++ == 0) first = example;
}

void PdfStreamParser::flushnotes() {
    for (auto& [kind, n] : notes_) {
        const std::string msg = n.first == 1 ? fmt::format("{}: {}: {}", pagelabel_, kind, n.second)
                                             : fmt::format("{}: {} ({} times; first: {})", pagelabel_, kind, n.first, n.second);
        if (warn)
            warn(msg);
        else
            fmt::print(stderr, "{}\n", msg);
    }
    notes_.clear();
}

std::optional<std::string> PdfStreamParser::contentof(Obj stream, size_t already) {
    DecodeResult r = decodelimited(stream, max_decoded_bytes, already);  // the limit still raises
    Obj f = stream.getDict().getKey("/Filter");
    if (r.ok && (r.attempted || f.isNull())) return std::move(r.data);
    // A viewer draws nothing of it either; what the user gave is kept as it is.
    note("a content stream that cannot be decoded is copied unchanged",
         fmt::format("filter {}{}", excerpt(f.isNull() ? "none" : objtext(f)), r.error.empty() ? "" : ", " + excerpt(r.error, 80)));
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The walk

std::optional<Obj> PdfStreamParser::separationimage(Obj x, const ColourSpace& cs, bool inlined) {
    Obj dict = x.getDict();
    auto integer = [&](const char* k) {
        Obj v = dict.getKey(k);
        return v.isNumber() ? int(std::clamp(v.getNumericValue(), -1.0, 1e9)) : 0;
    };
    const int w = integer("/Width"), h = integer("/Height"), bits = integer("/BitsPerComponent");
    std::vector<double> decode;
    if (Obj d = dict.getKey("/Decode"); d.isArray())
        for (auto& v : d.getArrayAsVector()) decode.push_back(v.isNumber() ? v.getNumericValue() : 0.0);
    Obj filter = dict.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() == 1) filter = filter.getArrayItem(0);
    const std::string fname = filter.isName() ? filter.getName() : "";
    const bool jpeg = fname == "/DCTDecode" || fname == "/JPXDecode";
    const double maxraw = std::ldexp(1.0, std::clamp(bits, 1, 16)) - 1;
    auto tint = [&](double raw) {
        const double lo = decode.size() >= 2 ? decode[0] : 0.0, hi = decode.size() >= 2 ? decode[1] : 1.0;
        return lo + raw * (hi - lo) / maxraw;
    };
    if (!readonly && cs.ncomp == 1 && bits >= 1 && bits <= 8 && !jpeg && !(inlined && !spotdevicen().isNull())) {
        // One ink at up to 8 bits: a palette indexed by the samples themselves, lossless
        // whatever the filter, and the colour key still names the same samples. (An
        // inline image cannot name the spot ink's space in its palette.)
        std::vector<DeviceColour> entries;
        for (int i = 0; i <= int(maxraw); ++i) entries.push_back(cs.device({tint(i)}));
        dict.replaceKey("/ColorSpace", indexedspace(entries));
        dict.removeKey("/Decode");
        return std::nullopt;
    }
    std::string samples;
    if (jpeg) {
        auto raw = x.getRawStreamData();
        Image j = DCTDecode(std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
        if (j.channels() != cs.ncomp)
            throw ValueError(fmt::format("image {}: {} components in its data for {}", x.getObjGen().unparse(' '),
                                         j.channels(), cs.describe()));
        samples = tobytes(j);
        if (bits != 8) throw ValueError(fmt::format("image {}: JPEG data of {} bits", x.getObjGen().unparse(' '), bits));
    } else {
        samples = decodedlimited(x, max_decoded_bytes, "an image");
    }
    // Spot output finds its ink in an RGB picture; the others take their own device pixels.
    const Mode mode = *model == Model::spot || *model == Model::rgb ? Mode::RGB : *model == Model::gray ? Mode::L : Mode::CMYK;
    Image px = devicepixels(cs, samples, w, h, bits, decode, mode, modelmaxsat);
    // New 8-bit images of raw samples, of this one's size.
    auto newimage = [&](std::string data, const char* space) {
        Obj img = newstream(*qpdf_, data);
        for (auto [k, v] : {std::pair<const char*, Obj>{"/Type", Obj::newName("/XObject")}, {"/Subtype", Obj::newName("/Image")},
                            {"/Width", Obj::newInteger(w)}, {"/Height", Obj::newInteger(h)},
                            {"/BitsPerComponent", Obj::newInteger(8)}, {"/ColorSpace", Obj::newName(space)}})
            img.getDict().replaceKey(k, v);
        setbinary(img);
        return img;
    };
    Obj out = newimage(tobytes(px), mode == Mode::L ? "/DeviceGray" : mode == Mode::RGB ? "/DeviceRGB" : "/DeviceCMYK");
    Obj od = out.getDict();
    for (const char* k : {"/SMask", "/Interpolate", "/Intent"})
        if (dict.hasKey(k)) od.replaceKey(k, dict.getKey(k));
    Obj mask = dict.getKey("/Mask");
    if (mask.isStream()) od.replaceKey("/Mask", mask);
    if (mask.isArray() && !dict.hasKey("/SMask")) {
        // The colour key names samples the new image no longer has: it becomes a soft mask
        // of the same pixels.
        std::vector<double> range;
        for (auto& v : mask.getArrayAsVector()) range.push_back(v.isNumber() ? v.getNumericValue() : -1);
        const SampleReader rd{samples, cs.ncomp, bits, w};
        std::string alpha(size_t(w) * size_t(h), '\xff');
        for (size_t y = 0; y < size_t(h); ++y)
            for (size_t xx = 0; xx < size_t(w); ++xx) {
                bool inside = range.size() >= size_t(2 * cs.ncomp);
                for (size_t i = 0; inside && i < size_t(cs.ncomp); ++i) {
                    const unsigned raw = rd(y, xx, i);
                    inside = raw >= range[2 * i] && raw <= range[2 * i + 1];
                }
                if (inside) alpha[y * size_t(w) + xx] = '\0';
            }
        od.replaceKey("/SMask", newimage(alpha, "/DeviceGray"));
    }
    if (*model != Model::spot) return readonly ? std::nullopt : std::optional<Obj>(out);
    // Through an RGB picture to the state's image hook, which finds the spot ink in it.
    PDFImage img(out);
    std::optional<Obj> r = processImg(img);
    if (readonly) return std::nullopt;
    return r ? r : std::optional<Obj>(img.asXobj());
}

std::optional<Obj> PdfStreamParser::image(Obj x) {
    Obj dict = x.getDict();
    // An image kept as it is is not decoded, but a header that disagrees with its
    // dictionary is still told, since viewers may show such an image differently.
    auto keep = [&]() -> std::optional<Obj> {
        if (auto problem = imageheaderproblem(x)) note("an image is kept as it is", *problem);
        return std::nullopt;
    };
    bool inmodel = false;
    if (model) {
        Obj space = dict.getKey("/ColorSpace");
        if (space.isNull()) {
            // A JPEG 2000 image may carry its colour in the codestream: it is decoded and
            // judged by what it holds. Other images without a space are stencil masks.
            if (!colourincodestream(dict)) return std::nullopt;
        } else {
            auto cs = ColourSpace::resolve(space);
            if (cs->kind == CsKind::Indexed || cs->kind == CsKind::Separation || cs->kind == CsKind::DeviceN) {
                if (cs->kept(*model, spotname)) return keep();
                if (exactpixels(*cs)) return separationimage(x, *cs, false);
                if (!readonly) {
                    // Lossless: the palette or the alternate changes, never the samples.
                    dict.replaceKey("/ColorSpace", fixspace(space));
                    return keep();
                }
            } else if (cs->kept(*model, spotname)) {
                // Inside the model; only CMYK output looks at CMYK pixels (neutral ones
                // become grey, ink is limited), so nothing else needs decoding.
                if (*model != Model::cmyk || cs->ncomp != 4) return keep();
                inmodel = true;
            }
        }
    }
    // Grey output wants only luma, which a YCbCr JPEG gives without converting its colour.
    const ImageReadOptions options{.grey = model && *model == Model::gray};
    std::shared_ptr<PDFImage> img;
    try {
        // The reading pass meets each image once and keeps only what it measured: holding
        // the decoded pictures of a whole document for the writing pass would cost memory
        // without end (that pass decodes each page's images as it comes to them).
        if (x.isIndirect() && !readonly) {
            auto& slot = (*imgcache)[x.getObjGen()];
            if (!slot) slot = std::make_shared<PDFImage>(x, options);
            img = slot;
        } else {
            img = std::make_shared<PDFImage>(x, options);
        }
    } catch (const ValueError& e) {
        // A CMYK image already on the output's plates may stay as it is; others would
        // leave colour off the plates, so they refuse the file.
        if (!inmodel) throw;
        note("an image is kept as it is", e.what());
        return std::nullopt;
    }
    // Each walk meets an image once (the reading pass of spot output is silent).
    for (const auto& w : img->warnings) note("an image is read with damage", w);
    if (readonly) {
        processImg(*img);
        return std::nullopt;
    }
    const bool relabelled = model && !imageinmodel(*img) && img->tosrgb();
    std::optional<Obj> out = processImg(*img);
    if (!out && relabelled) out = img->asXobj();
    return out;
}

// The walk used when no model is set. Images are offered to image() at once, while forms are only
// collected in work, and parsepage rewrites them after the page's own content.
void PdfStreamParser::images(Obj page, std::vector<Obj>& work) {
    Obj res = inherited(page, "/Resources");
    if (!res.isDictionary()) return;
    Obj xobjects = res.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (const auto& key : xobjects.getKeys()) {
        Obj x = xobjects.getKey(key);
        const bool indirect = x.isIndirect();
        if (indirect) {
            QPDFObjGen og = x.getObjGen();
            if (!cache.insert(og).second) {
                // Seen on an earlier page: show the same replacement here.
                if (auto it = replaced_.find(og); it != replaced_.end() && it->second)
                    xobjects.replaceKey(key, *it->second);
                continue;
            }
        }
        if (!x.isStream()) continue;
        std::string subtype = nametext(x.getDict().getKey("/Subtype"));
        if (subtype == "/Form") {
            work.push_back(x);
        } else if (subtype == "/Image") {
            std::optional<Obj> out = image(x);
            // An empty result is stored too. On a later page the id is then known, and the entry
            // there is left alone.
            if (indirect) replaced_[x.getObjGen()] = out;
            if (out) xobjects.replaceKey(key, *out);
        }
    }
}

void PdfStreamParser::push(Obj stream, const ResourceScope& scope) {
    if (!stream.isStream()) return;
    if (stream.isIndirect() && !cache.insert(stream.getObjGen()).second) return;
    jobs_.push_back({stream, scope});
}

void PdfStreamParser::rewrite(Obj stream, const ResourceScope& scope, const KwArgs& options) {
    Obj res = stream.getDict().getKey("/Resources");
    // Without resources of its own a stream draws with those of what draws it.
    const ResourceScope own = scope.inner(res);
    walkresources(res, own, options);
    if (!readonly) fixgroup(stream.getDict());
    std::optional<std::string> text = contentof(stream);
    if (!text) return;
    try {
        std::string out = parsewith(*text, {0}, options, own)[0];
        if (readonly) return;
        setplaindata(stream, out);
        addnamedspaces(out, own.innermost());
    } catch (const std::exception& e) {
        throw ValueError(fmt::format("stream {}: {}", stream.isIndirect() ? stream.getObjGen().unparse(' ') : "(direct)",
                                     e.what()));
    }
}

void PdfStreamParser::walkresources(Obj res, const ResourceScope& scope, const KwArgs& options) {
    if (!res.isDictionary()) return;
    if (res.isIndirect() && !walked_.insert(res.getObjGen()).second) return;
    // Colour spaces first: content read afterwards sees their fixed form. Separation and
    // DeviceN spaces that become grey stay as they are here: their uses are converted.
    Obj spaces = res.getKey("/ColorSpace");
    if (spaces.isDictionary() && !readonly)
        for (const auto& key : spaces.getKeys()) {
            Obj s = spaces.getKey(key);
            auto cs = ColourSpace::resolve(s, scope);
            if ((cs->kind == CsKind::Separation || cs->kind == CsKind::DeviceN || cs->kind == CsKind::Indexed ||
                 cs->kind == CsKind::Pattern) &&
                !cs->kept(*model, spotname) && (cs->kind == CsKind::Pattern || samecomponents(*cs)))
                spaces.replaceKey(key, fixspace(s, scope));
        }
    Obj xobjects = res.getKey("/XObject");
    if (xobjects.isDictionary())
        for (const auto& key : xobjects.getKeys()) {
            Obj x = xobjects.getKey(key);
            if (!x.isStream()) continue;
            const std::string subtype = nametext(x.getDict().getKey("/Subtype"));
            if (subtype == "/Form") {
                push(x, scope);
            } else if (subtype == "/Image") {
                if (x.isIndirect()) {
                    QPDFObjGen og = x.getObjGen();
                    if (!cache.insert(og).second) {
                        if (auto it = replaced_.find(og); it != replaced_.end() && it->second)
                            xobjects.replaceKey(key, *it->second);
                        continue;
                    }
                }
                std::optional<Obj> out = image(x);
                if (x.isIndirect()) replaced_[x.getObjGen()] = out;
                if (out) xobjects.replaceKey(key, *out);
            }
        }
    Obj patterns = res.getKey("/Pattern");
    if (patterns.isDictionary())
        for (const auto& key : patterns.getKeys()) {
            Obj p = patterns.getKey(key);
            if (p.isStream()) {
                if (!readonly && !p.getDict().getKey("/Resources").isDictionary())
                    p.getDict().replaceKey("/Resources", Obj::newDictionary());
                push(p, scope);
            } else if (p.isDictionary() && (p.getKey("/Shading").isDictionary() || p.getKey("/Shading").isStream())) {
                if (readonly) measureshading(p.getKey("/Shading"), scope, options);
                else fixshading(p.getKey("/Shading"), scope);
            }
        }
    Obj shadings = res.getKey("/Shading");
    if (shadings.isDictionary())
        for (const auto& key : shadings.getKeys()) {
            if (readonly) measureshading(shadings.getKey(key), scope, options);
            else fixshading(shadings.getKey(key), scope);
        }
    Obj fonts = res.getKey("/Font");
    if (fonts.isDictionary())
        for (const auto& key : fonts.getKeys()) {
            Obj f = fonts.getKey(key);
            if (!f.isDictionary() || !isname(f.getKey("/Subtype"), "/Type3")) continue;
            if (f.isIndirect() && !cache.insert(f.getObjGen()).second) continue;
            Obj procs = f.getKey("/CharProcs");
            if (!procs.isDictionary()) continue;
            const ResourceScope fscope = scope.inner(f.getKey("/Resources"));
            walkresources(f.getKey("/Resources"), fscope, options);
            for (const auto& g : procs.getKeys()) push(procs.getKey(g), fscope);
        }
    Obj gstates = res.getKey("/ExtGState");
    if (gstates.isDictionary())
        for (const auto& key : gstates.getKeys()) {
            Obj gs = gstates.getKey(key);
            Obj sm = gs.isDictionary() ? gs.getKey("/SMask") : Obj::newNull();
            if (!sm.isDictionary()) continue;
            Obj g = sm.getKey("/G");
            if (!g.isStream()) continue;
            // A luminosity mask keeps meaning only when its group blends in grey or the
            // model's space; its backdrop follows the group's space.
            Obj grp = g.getDict().getKey("/Group");
            std::shared_ptr<const ColourSpace> before =
                grp.isDictionary() && grp.hasKey("/CS") ? ColourSpace::resolve(grp.getKey("/CS")) : nullptr;
            Obj bc = sm.getKey("/BC");
            if (!readonly && before && !before->kept(*model, spotname) && bc.isArray() &&
                (!g.isIndirect() || !cache.count(g.getObjGen()))) {
                std::vector<double> v;
                for (auto& x : bc.getArrayAsVector()) v.push_back(x.isNumber() ? x.getNumericValue() : 0.0);
                Obj a = Obj::newArray();
                for (double c : modelcolour(*model, before->device(v), modelmaxsat)) a.appendItem(number(c));
                sm.replaceKey("/BC", a);
            }
            push(g, scope);
        }
}

void PdfStreamParser::parsepage(Obj page, const PdfDocument& doc, const KwArgs& options) {
    qpdf_ = &doc.qpdf();
    pagelabel_ = pagename(page, doc);
    inpage_ = true;
    notes_.clear();
    std::vector<Obj> streams;
    Obj contents = page.getKey("/Contents");
    if (contents.isArray()) {
        for (auto& s : contents.aitems()) streams.push_back(s);
    } else if (!contents.isNull()) {
        streams.push_back(contents);
    }
    Obj res = inherited(page, "/Resources");
    pageres_ = res;
    const ResourceScope scope(res);
    std::vector<Obj> forms;
    try {
        if (model) {
            if (!readonly) fixgroup(page);
            walkresources(res, scope, options);
            Obj annots = page.getKey("/Annots");
            if (annots.isArray())
                for (Obj a : annots.aitems()) {
                    if (!a.isDictionary()) continue;
                    if (!readonly) fixcolourarrays(a);
                    else if (Obj da = a.getKey("/DA"); da.isString()) convertda(da.getStringValue());
                    Obj ap = a.getKey("/AP");
                    if (!ap.isDictionary()) continue;
                    for (const char* k : {"/N", "/R", "/D"}) {
                        Obj v = ap.getKey(k);
                        std::vector<Obj> states;
                        if (v.isStream()) states.push_back(v);
                        else if (v.isDictionary())
                            for (const auto& s : v.getKeys()) states.push_back(v.getKey(s));
                        for (Obj st : states) {
                            if (!st.isStream()) continue;
                            // Resources of its own, to receive the spaces the output draws in.
                            if (!readonly && !st.getDict().getKey("/Resources").isDictionary())
                                st.getDict().replaceKey("/Resources", Obj::newDictionary());
                            push(st, scope);
                        }
                    }
                }
            // Streams still to do, last found first: nesting of any depth costs no stack.
            while (!jobs_.empty()) {
                Job j = std::move(jobs_.back());
                jobs_.pop_back();
                rewrite(j.stream, j.scope, options);
            }
        } else {
            images(page, forms);
        }

        // The streams of a /Contents array are one content stream: an operation may start
        // in one and end in the next. They are read joined; each operation is written to
        // the stream where it starts. One that cannot be decoded stays as it is.
        std::vector<Obj> live;
        std::string joined;
        std::vector<size_t> starts;
        for (auto& s : streams) {
            if (!s.isStream()) continue;
            std::optional<std::string> text = contentof(s, joined.size());
            if (!text) continue;
            if (!live.empty()) joined += '\n';
            starts.push_back(joined.size());
            joined += *text;
            live.push_back(s);
        }
        if (!live.empty()) {
            std::vector<std::string> outs = parsewith(joined, starts, options, scope);
            if (!readonly) {
                for (size_t i = 0; i < live.size(); ++i) setplaindata(live[i], outs[i]);
                if (model) {
                    std::string all;
                    for (auto& o : outs) all += o + "\n";
                    addnamedspaces(all, res);
                }
            }
        }
        for (auto& f : forms) {
            std::optional<std::string> text = contentof(f);
            if (text) setplaindata(f, parsewith(*text, {0}, options, scope)[0]);
        }
    } catch (const std::exception& e) {
        jobs_.clear();
        inpage_ = false;
        notes_.clear();
        throw ValueError(fmt::format("{}: {}", pagelabel_, e.what()));
    }
    inpage_ = false;
    flushnotes();
    pagelabel_ = "content stream";
    log()->debug("rewrote {} streams of {}", streams.size() + forms.size(), page.getObjGen().unparse(' '));
}

std::string PdfStreamParser::parsestream(std::string_view text, const KwArgs& options, Obj resources) {
    return parsewith(text, {0}, options, ResourceScope(resources))[0];
}

std::vector<std::string> PdfStreamParser::parsestreams(std::string_view text, const std::vector<size_t>& starts,
                                                       const KwArgs& options, Obj resources) {
    return parsewith(text, starts, options, ResourceScope(resources));
}

namespace {
bool isnumber(const Operand& o) {
    if (o.kind != Operand::Kind::Number) return false;
    char* end = nullptr;
    const double v = std::strtod(o.text.c_str(), &end);
    return end != o.text.c_str() && *end == '\0' && std::isfinite(v);
}

// Why a colour operation cannot be carried out (too few operands, or operands that are not
// numbers), or nothing when it can; `space` is the current space of sc/scn, when known.
const char* damaged(const std::string& op, const std::vector<Operand>& ops, const ColourSpace* space) {
    if (op.size() > 3) return nullptr;  // not a colour operator: most operations end here
    const size_t n = op == "g" || op == "G" ? 1 : op == "rg" || op == "RG" ? 3 : op == "k" || op == "K" ? 4 : 0;
    if (n) {
        if (ops.size() < n) return "too few operands";
        for (size_t i = ops.size() - n; i < ops.size(); ++i)
            if (!isnumber(ops[i])) return "an operand that is not a number";
        return nullptr;
    }
    if (op == "cs" || op == "CS") return ops.empty() || ops.back().kind != Operand::Kind::Name ? "no colour space name" : nullptr;
    if (op == "sc" || op == "scn" || op == "SC" || op == "SCN") {
        const bool pattern = !ops.empty() && ops.back().kind == Operand::Kind::Name && op.size() == 3;
        const size_t count = ops.size() - (pattern ? 1 : 0);
        for (size_t i = 0; i < count; ++i)
            if (!isnumber(ops[i])) return "an operand that is not a number";
        if (!pattern && count == 0) return "too few operands";
        if (!pattern && space && space->kind != CsKind::Unknown && space->kind != CsKind::Pattern &&
            count < size_t(space->ncomp))
            return "too few operands";
    }
    return nullptr;
}
}  // namespace

std::vector<std::string> PdfStreamParser::parsewith(std::string_view text, const std::vector<size_t>& starts,
                                                    const KwArgs& options, const ResourceScope& scope) {
    ContentTokenizer tok(text);
    std::vector<Operand> operands;
    std::vector<std::string> outs(std::max<size_t>(starts.size(), 1));
    std::vector<bool> first(outs.size(), true);
    size_t cur = 0;
    // A reading pass over a page only looks: what it would write is thrown away.
    const bool discard = readonly && inpage_;
    if (!discard)
        for (auto& o : outs) o.reserve(text.size() / outs.size() + text.size() / 8);
    auto newline = [&] {
        if (!first[cur] && !discard) outs[cur] += "\r\n";
        first[cur] = false;
    };
    auto put = [&](const std::vector<std::string>& tokens) {
        if (discard) return;
        std::string& out = outs[cur];
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (i) out += ' ';
            out += tokens[i];
        }
    };
    auto putoperands = [&] {
        if (discard) return;
        for (auto& o : operands) {
            outs[cur] += o.text;
            outs[cur] += ' ';
        }
    };
    struct Colours {
        std::shared_ptr<const ColourSpace> fill, stroke;
    };
    Colours now{unknownspace(), unknownspace()};
    std::vector<Colours> saved;

    for (ContentToken t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
        if (operands.empty())
            while (cur + 1 < starts.size() && t.offset >= starts[cur + 1]) ++cur;
        switch (t.kind) {
        case TokKind::ArrayOpen:
            operands.push_back({Operand::Kind::Array, tok.composite(t)});
            continue;
        case TokKind::DictOpen:
            operands.push_back({Operand::Kind::Dict, tok.composite(t)});
            continue;
        case TokKind::ArrayClose:
        case TokKind::DictClose:
            throw SyntaxError(fmt::format("unbalanced '{}' at offset {}", t.text, t.offset));
        case TokKind::Name:
            operands.push_back({Operand::Kind::Name, std::string(t.text)});
            continue;
        case TokKind::String:
        case TokKind::HexString:
            operands.push_back({Operand::Kind::String, std::string(t.text)});
            continue;
        case TokKind::Regular:
        case TokKind::End:
            break;
        }
        if (startsnumber(t.text)) {
            operands.push_back({Operand::Kind::Number, std::string(t.text)});
            continue;
        }
        if (t.text == "true" || t.text == "false" || t.text == "null") {
            operands.push_back({Operand::Kind::Keyword, std::string(t.text)});
            continue;
        }
        std::string op(t.text);
        if (const char* why = damaged(op, operands, model ? (std::islower(static_cast<unsigned char>(op[0])) ? now.fill : now.stroke).get() : nullptr)) {
            // Left out, as viewers leave it out.
            std::string shown;
            for (auto& o : operands) shown += o.text + " ";
            note(fmt::format("a colour operation with {} is left out", why), "'" + excerpt(shown + op) + "'");
            operands.clear();
            continue;
        }
        newline();
        if (op == "BI") {
            // Inline image data go through untouched unless their colours must change.
            putoperands();
            std::string_view bi = tok.inlineimage(t);
            if (model && qpdf_) {
                std::string img = inlineimage(bi, scope);
                if (!discard) outs[cur] += img;
            } else {
                outs[cur] += bi;
            }
            operands.clear();
            continue;
        }
        if (model) {
            const bool fill = !op.empty() && std::islower(static_cast<unsigned char>(op[0]));
            auto& space = fill ? now.fill : now.stroke;
            if (op == "q") {
                if (saved.size() < 4096) saved.push_back(now);
            } else if (op == "Q") {
                if (!saved.empty()) {
                    now = saved.back();
                    saved.pop_back();
                }
            } else if (op == "cs" || op == "CS") {
                Obj name = Obj::newName(decodedname(operands.back().text));
                space = ColourSpace::resolve(name, scope);
                if (space->kind == CsKind::Pattern) space = sourcespace(name, scope, space);
                // A name the resources do not hold cannot be read: it stays as written.
                if (!space->kept(*model, spotname) && space->kind != CsKind::Pattern &&
                    space->kind != CsKind::Unknown) {
                    put(devicecolour(fill, space->device(space->initial()), options));
                    operands.clear();
                    continue;
                }
            } else if (op == "sc" || op == "scn" || op == "SC" || op == "SCN") {
                if (!operands.empty() && operands.back().kind == Operand::Kind::Name) {
                    // A pattern: drawn by what the pattern holds, converted with the resources.
                    // An uncoloured one takes its colour from the operands before the name,
                    // in the underlying space, which fixspace moved into the model.
                    auto base = space->kind == CsKind::Pattern ? space->base : nullptr;
                    if (base && operands.size() > 1) {
                        const Operand pattern = operands.back();
                        operands.pop_back();
                        std::vector<double> vals = colournumbers(op, operands);
                        const bool keeps = samecomponents(*base);
                        operands = numberoperands(keeps ? base->clamp(vals)
                                                        : modelcolour(*model, base->device(vals), modelmaxsat));
                        operands.push_back(pattern);
                    }
                } else {
                    std::vector<double> vals = colournumbers(op, operands);
                    if (space->kind == CsKind::Unknown && space != unknownspace()) {
                        // in a space that could not be resolved: kept as written
                    } else if (space->kept(*model, spotname)) {
                        std::vector<double> cl = space->clamp(vals);
                        auto ops = numberoperands(cl, &operands, &vals);
                        operands = ops;
                    } else {
                        put(devicecolour(fill, space->device(vals), options));
                        operands.clear();
                        continue;
                    }
                }
            } else if (op == "g" || op == "G" || op == "rg" || op == "RG" || op == "k" || op == "K") {
                const size_t n = (op == "g" || op == "G") ? 1 : (op == "k" || op == "K") ? 4 : 3;
                std::vector<double> vals = colournumbers(op, operands, operands.size() - n);
                DeviceColour c{int(n), {0, 0, 0, 0}};
                for (size_t i = 0; i < n; ++i) c.v[i] = std::clamp(vals[i], 0.0, 1.0);
                space = devicespace(n);
                std::vector<double> cl(c.v.begin(), c.v.begin() + long(n));
                if (cl != vals || (n == 4 && *model != Model::cmyk)) {
                    put(devicecolour(fill, c, options));
                    operands.clear();
                    continue;
                }
            }
        }
        put(dispatch(op, operands, options));
        operands.clear();
    }
    if (!inpage_) flushnotes();
    return outs;
}


std::vector<std::string> PdfStreamParser::dispatch(const std::string& op, std::vector<Operand>& operands,
                                                   const KwArgs& options) {
    auto mapped = opmap.find(op);
    // opmap lets several operators share one handler, which still gets the original name and can
    // tell fill from stroke. An operation without a handler is written back as it was read.
    auto h = handlers.find(mapped == opmap.end() ? op : mapped->second);
    if (h != handlers.end()) return h->second(op, operands, options);
    std::vector<std::string> out;
    for (auto& o : operands) out.push_back(o.text);
    out.push_back(op);
    return out;
}

std::vector<std::string> PdfStreamParser::devicecolour(bool fill, const DeviceColour& in, const KwArgs& options) {
    DeviceColour c = in;
    // CMYK is turned into RGB first, so a handler for rg sees these colours as well. The plain
    // formula takes (0.5, 0, 0, 0.2) to (0.4, 0.8, 0.8) and full black to (0, 0, 0).
    if (c.n == 4 && *model != Model::cmyk) {
        // A screen shows CMYK through the profile; a grey press plate takes full black as
        // full black, which the plain formula keeps.
        std::array<double, 3> rgb = *model == Model::rgb ? cmyktorgb(c.v[0], c.v[1], c.v[2], c.v[3])
                                                         : std::array<double, 3>{(1 - c.v[0]) * (1 - c.v[3]),
                                                                                 (1 - c.v[1]) * (1 - c.v[3]),
                                                                                 (1 - c.v[2]) * (1 - c.v[3])};
        c = {3, {rgb[0], rgb[1], rgb[2], 0}};
    }
    std::string op = c.n == 1 ? "g" : c.n == 3 ? "rg" : "k";
    if (!fill) for (auto& ch : op) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<double> vals(c.v.begin(), c.v.begin() + c.n);
    std::vector<Operand> ops = numberoperands(vals);
    std::vector<std::string> out = dispatch(op, ops, options);
    // The lookup repeats the one in dispatch, and opmap[op] is read only when the key exists, so
    // no entry is added. Without this step an RGB operation would stay in a grey, spot or CMYK
    // page.
    if (c.n == 3 && *model != Model::rgb && !handlers.count(opmap.count(op) ? opmap[op] : op)) {
        // No handler turned the RGB colour into the model: do it here.
        auto v = modelcolour(*model, c, modelmaxsat);
        out.clear();
        for (double x : v) out.push_back(simplefloat(x, 4));
        out.push_back(v.size() == 4 ? (fill ? "k" : "K") : (fill ? "g" : "G"));
    }
    return out;
}

// Reads the entries between BI and ID into a dictionary with full names, so later code can treat
// it like that of an image XObject. *datastart stays 0 when there is no ID.
Obj inlineimagedict(std::string_view bi, size_t* datastart) {
    ContentTokenizer tok(bi);
    tok.next();  // BI
    Obj dict = Obj::newDictionary();
    std::optional<std::string> key;
    if (datastart) *datastart = 0;
    for (ContentToken t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
        if (t.kind == TokKind::Regular && t.text == "ID") {
            // The data begin after the two letters and one white-space byte: in "BI /W 8 ID x", ID
            // is at offset 8 and the data at 11.
            if (datastart) *datastart = t.offset + 3;
            break;
        }
        std::string text = t.kind == TokKind::ArrayOpen || t.kind == TokKind::DictOpen ? tok.composite(t) : std::string(t.text);
        if (!key) {
            key = text;
            continue;
        }
        // Tokens alternate between key and value; the key is held until its value has been read,
        // and a repeated key keeps the last value.
        dict.replaceKey(expandkey(*key), expandvalue(Obj::parse(text)));
        key.reset();
    }
    return dict;
}

std::string PdfStreamParser::inlineimage(std::string_view bi, const ResourceScope& scope) {
    // BI key value ... ID <data> EI
    size_t datastart = 0;
    Obj dict = inlineimagedict(bi, &datastart);
    if (datastart == 0 || datastart > bi.size()) return std::string(bi);
    size_t end = bi.rfind("EI");
    if (end == std::string_view::npos || end < datastart) return std::string(bi);
    size_t dataend = end;
    if (dataend > datastart && std::isspace(static_cast<unsigned char>(bi[dataend - 1]))) --dataend;
    Obj space = dict.getKey("/ColorSpace");
    if (space.isNull() || (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()))
        return std::string(bi);
    Obj name = space;
    if (space.isName()) {
        Obj found = scope.find("/ColorSpace", space.getName()).first;
        if (!found.isNull()) space = found;
    }
    auto cs = ColourSpace::resolve(space, scope);
    if (name.isName()) {
        // A resource that fixspace replaced draws right as it stands, unless the image
        // needs its pixels from the original.
        auto original = sourcespace(name, scope, cs);
        if (original != cs && !exactpixels(*original)) return std::string(bi);
        cs = original;
    }
    if (cs->kept(*model, spotname)) return std::string(bi);
    dict.replaceKey("/ColorSpace", space);
    dict.replaceKey("/Type", Obj::newName("/XObject"));
    dict.replaceKey("/Subtype", Obj::newName("/Image"));
    Obj s = qpdf_->newStream();
    s.replaceStreamData(std::string(bi.substr(datastart, dataend - datastart)), dict.getKey("/Filter"),
                        dict.getKey("/DecodeParms"));
    dict.removeKey("/Filter");
    dict.removeKey("/DecodeParms");
    for (const auto& k : dict.getKeys()) s.getDict().replaceKey(k, dict.getKey(k));
    std::optional<Obj> out;
    // An inline palette cannot name the spot ink's space, so such an image goes through
    // its pixels like any other.
    const bool palette = cs->kind == CsKind::Indexed && spotdevicen().isNull();
    if ((palette || cs->kind == CsKind::Separation || cs->kind == CsKind::DeviceN) && !exactpixels(*cs)) {
        if (readonly) return std::string(bi);
        s.getDict().replaceKey("/ColorSpace", fixspace(space, scope));
        out = s;
    } else if (cs->kind == CsKind::Separation || cs->kind == CsKind::DeviceN) {
        out = separationimage(s, *cs, true);
        if (!out) {
            if (readonly) return std::string(bi);
            out = s;  // the samples kept, on a palette of grey
        }
    } else {
        PDFImage img(s);
        if (!img.haspixels()) return std::string(bi);
        if (readonly) {
            processImg(img);
            return std::string(bi);
        }
        img.tosrgb();
        out = processImg(img);
        if (!out) out = img.asXobj();
    }
    Obj od = out->getDict();
    Obj ospace = od.getKey("/ColorSpace");
    std::string csname;
    if (ospace.isName()) {
        csname = inlinename(ospace.getName());
    } else {
        for (auto& [name, sp] : namedspaces)
            if (sp.isIndirect() && ospace.isIndirect() && sp.getObjGen() == ospace.getObjGen()) csname = name;
        if (csname.empty() && ospace.isArray()) csname = ospace.unparse();  // Indexed may stand inline
        if (csname.empty()) return std::string(bi);
    }
    std::string r = fmt::format("BI /W {} /H {} /CS {} /BPC {}", od.getKey("/Width").getIntValue(),
                                od.getKey("/Height").getIntValue(), csname,
                                od.getKey("/BitsPerComponent").getIntValue());
    Obj f = od.getKey("/Filter");
    if (f.isName()) r += " /F " + inlinename(f.getName());
    if (f.isArray()) {
        r += " /F [";
        for (auto& x : f.getArrayAsVector()) r += " " + inlinename(nametext(x));
        r += " ]";
    }
    if (!od.getKey("/DecodeParms").isNull()) r += " /DP " + od.getKey("/DecodeParms").unparse();
    if (od.getKey("/Decode").isArray()) r += " /D " + od.getKey("/Decode").unparse();
    r += " ID ";
    r += out->getRawStreamData()->getSize() ? std::string(reinterpret_cast<const char*>(out->getRawStreamData()->getBuffer()),
                                                          out->getRawStreamData()->getSize())
                                            : std::string();
    r += "\nEI";
    return r;
}

}  // namespace folvane::pdf
