#include "pdf/fixcol/fixpdf.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include <fmt/format.h>

#include "errors.h"
#include "pdf/fixcol/cmykstate.h"
#include "pdf/fixcol/colour.h"
#include "pdf/fixcol/highlights.h"
#include "pdf/fixcol/rgbstate.h"
#include "pdf/preflight.h"
#include "utils/environment.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace fs = std::filesystem;

namespace {
auto& log() {
    static auto l = utils::logger("fixcol");
    return l;
}

// The page's own Resources dictionary, made when missing. Resources inherited from the page
// tree are copied onto the page first, so that adding an entry keeps the inherited fonts
// and images and does not reach the other pages.
Obj ownresources(Obj page) {
    Obj res = page.getKey("/Resources");
    if (res.isDictionary()) return res;
    Obj inh = inherited(page, "/Resources");
    res = inh.isDictionary() ? inh.shallowCopy() : Obj::newDictionary();
    page.replaceKey("/Resources", res);
    return page.getKey("/Resources");
}

Obj subdict(Obj res, const std::string& key) {
    Obj d = res.getKey(key);
    if (!d.isDictionary()) {
        res.replaceKey(key, Obj::newDictionary());
        d = res.getKey(key);
    }
    return d;
}

// The Form XObjects of a page that carry Resources of their own.
std::vector<Obj> formswithresources(Obj page) {
    std::vector<Obj> out;
    Obj res = inherited(page, "/Resources");
    if (!res.isDictionary()) return out;
    Obj xobjects = res.getKey("/XObject");
    if (!xobjects.isDictionary()) return out;
    for (const auto& key : xobjects.getKeys()) {
        Obj x = xobjects.getKey(key);
        if (!x.isStream()) continue;
        Obj dict = x.getDict();
        if (nametext(dict.getKey("/Subtype")) == "/Form" && dict.getKey("/Resources").isDictionary())
            out.push_back(x);
    }
    return out;
}

// The colour space names that some resource dictionary of the document defines: those of
// every indirect object's /Resources and of the Type 3 fonts held in them directly.
std::set<std::string> usedspacenames(QPDF& q) {
    std::set<std::string> used;
    auto collect = [&](Obj res) {
        Obj spaces = res.getKey("/ColorSpace");
        if (spaces.isDictionary())
            for (const auto& k : spaces.getKeys()) used.insert(k);
    };
    for (Obj o : q.getAllObjects()) {
        Obj d = o.isStream() ? o.getDict() : o;
        if (!d.isDictionary()) continue;
        Obj res = d.getKey("/Resources");
        if (!res.isDictionary()) continue;
        collect(res);
        Obj fonts = res.getKey("/Font");
        if (!fonts.isDictionary()) continue;
        for (const auto& k : fonts.getKeys()) {
            Obj f = fonts.getKey(k);
            if (f.isDictionary() && !f.isIndirect() && f.getKey("/Resources").isDictionary()) collect(f.getKey("/Resources"));
        }
    }
    return used;
}

// The first name /CSn that is not in `used`, which then holds it too. The spot output's
// spaces go under one name for the whole document, into page resources and the resources
// of every form, pattern and glyph that draws in them, so a name the document uses
// anywhere is never taken.
std::string freespacename(std::set<std::string>& used) {
    for (int i = 0;; ++i) {
        std::string k = fmt::format("/CS{}", i);
        if (used.insert(k).second) return k;
    }
}

// Compresses what a page's rewrite left uncompressed (its content streams, forms and new
// images) at once, so that a long document is not held as plain text until it is written.
// The writer's compressor then finds these streams filtered and leaves them alone.
void packpage(Obj page) {
    std::vector<Obj> objs{page.getKey("/Contents")};
    Obj res = inherited(page, "/Resources");
    if (res.isDictionary()) objs.push_back(res.getKey("/XObject"));
    compress(objs);
}

std::string readbytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in) throw FileNotFoundError(fmt::format("{}: cannot read the profile", p.string()));
    return s.str();
}

// The default-appearance strings of the interactive form (its own and every field's, to
// any depth) in the state's colours; those of widgets on pages are done with their page.
void fixfields(PdfDocument& doc, PdfStreamParser& state) {
    Obj form = doc.Root().getKey("/AcroForm");
    if (!form.isDictionary()) return;
    std::vector<Obj> todo{form};
    std::unordered_set<QPDFObjGen, ObjGenHash> seen;
    while (!todo.empty()) {
        Obj f = todo.back();
        todo.pop_back();
        if (!f.isDictionary() || (f.isIndirect() && !seen.insert(f.getObjGen()).second)) continue;
        Obj da = f.getKey("/DA");
        if (da.isString())
            if (std::string to = state.convertda(da.getStringValue()); to != da.getStringValue())
                f.replaceKey("/DA", Obj::newString(to));
        for (const char* k : {"/Fields", "/Kids"})
            if (Obj kids = f.getKey(k); kids.isArray())
                for (auto& kid : kids.aitems()) todo.push_back(kid);
    }
}

Obj reals(std::initializer_list<const char*> texts) {
    Obj a = Obj::newArray();
    for (auto t : texts) a.appendItem(Obj::newReal(t));
    return a;
}

const std::initializer_list<const char*> cmykrange = {"0.0", "1.0", "0.0", "1.0", "0.0", "1.0", "0.0", "1.0"};
}  // namespace

KwArgs kwargs(const FixOptions& options) {
    KwArgs kw;
    kw["threshold"] = options.threshold;
    kw["maxsat"] = options.maxsat;
    kw["range"] = options.range;
    kw["copy"] = options.copy;
    if (options.parlocs) kw["parlocs"] = *options.parlocs;
    return kw;
}

// ---------------------------------------------------------------------------------------

std::optional<std::string> _pushICC(PdfDocument& doc, const std::string& fname, int n, const FixOptions& options) {
    Obj root = doc.Root();
    Obj intents = root.getKey("/OutputIntents");
    QPDF& q = doc.qpdf();
    if (options.copy && intents.isArray()) {
        Obj copy = Obj::newArray();
        for (auto& it : intents.aitems())
            copy.appendItem(it.isDictionary() ? q.makeIndirectObject(it.shallowCopy()) : it);
        root.replaceKey("/OutputIntents", copy);
        intents = root.getKey("/OutputIntents");
    }
    if (!intents.isArray() || intents.getArrayNItems() == 0) return std::nullopt;
    Obj intent = intents.getArrayItem(0);
    if (!intent.isDictionary()) return std::nullopt;
    Obj profile = intent.getKey("/DestOutputProfile");
    fs::path file = utils::pycodedir() / fname;
    const bool have = fs::is_regular_file(file);
    if (!profile.isStream()) {
        if (!have) return std::nullopt;
        profile = newstream(q, "");
        intent.replaceKey("/DestOutputProfile", profile);
    } else if (options.copy) {
        profile = profile.copyStream();
        intent.replaceKey("/DestOutputProfile", profile);
    }
    decompress({profile}, true);
    setbinary(profile);
    if (have) {
        setplaindata(profile, readbytes(file));
        setbinary(profile);
        log()->debug("output profile {} installed", file.string());
    } else {
        log()->debug("no profile {}; the document keeps its own", file.string());
    }
    if (n) profile.getDict().replaceKey("/N", Obj::newInteger(n));
    return streamdata(profile);
}

// ---------------------------------------------------------------------------------------

void fixpdfcmyk(PdfDocument& doc, double threshold, const FixOptions& options) {
    KwArgs kw = kwargs(options);
    PageCMYKState state(threshold, kw);
    state.warn = options.warn;
    for (Obj& page : doc.pages()) {
        Obj res = inherited(page, "/Resources");
        Obj gstates = res.isDictionary() ? res.getKey("/ExtGState") : Obj::newNull();
        state.parsepage(page, doc, gstates.isDictionary() ? gstates : Obj::newNull(), kw);
        // Later pages reuse the replacement of a shared image without decoding it again, so
        // the decoded pixels need not be kept.
        state.imgcache->clear();
        packpage(page);
        Obj annots = page.getKey("/Annots");
        if (!annots.isArray()) continue;
        for (Obj a : annots.aitems()) {
            if (!a.isDictionary()) continue;
            Obj c = a.getKey("/C");
            if (!c.isArray() || c.getArrayNItems() != 3) continue;
            std::array<double, 3> rgb{};
            bool ok = true;
            for (int i = 0; i < 3; ++i) {
                Obj v = c.getArrayItem(i);
                ok = ok && v.isNumber();
                if (ok) rgb[i] = v.getNumericValue();
            }
            if (!ok) continue;
            auto cmyk = rgb_to_cmyk(rgb[0], rgb[1], rgb[2], options.maxsat);
            Obj out = Obj::newArray();
            for (double v : cmyk) out.appendItem(number(v));
            a.replaceKey("/C", out);
        }
    }
    fixfields(doc, state);
    _pushICC(doc, "default_cmyk.icc", 4, options);
}

void fixpdfrgb(PdfDocument& doc, const FixOptions& options) {
    auto icc = _pushICC(doc, "sRGB.icc", 3, options);
    if (!icc) {
        // No output intent: RGB and grey stay as they are, but CMYK and Lab colours have no
        // place on a screen and become RGB (through the default CMYK profile). No output
        // intent is created, and a document already inside the model is left untouched.
        if (outside(preflight(doc, doc.path()), Model::rgb).empty()) return;
        PageRGBState state;
        state.warn = options.warn;
        state.profiled = true;
        state.handlers.clear();
        state.opmap.clear();
        KwArgs kw = kwargs(options);
        for (Obj& page : doc.pages()) {
            state.parsepage(page, doc, kw);
            state.imgcache->clear();
            packpage(page);
        }
        fixfields(doc, state);
        return;
    }
    QPDF& q = doc.qpdf();
    Obj iccstream = newstream(q, *icc);
    iccstream.getDict().replaceKey("/N", Obj::newInteger(3));
    iccstream.getDict().replaceKey("/Alternate", Obj::newName("/DeviceRGB"));
    setbinary(iccstream);
    Obj space = Obj::newArray();
    space.appendItem(Obj::newName("/ICCBased"));
    space.appendItem(iccstream);
    space = q.makeIndirectObject(space);

    KwArgs kw = kwargs(options);
    // One state for the whole document, so that an image shared by several pages is
    // converted once and every page shows the same replacement.
    PageRGBState state;
    state.warn = options.warn;
    for (Obj& page : doc.pages()) {
        Obj spaces = subdict(ownresources(page), "/ColorSpace");
        std::vector<Obj> forms = formswithresources(page);
        // A key this page already gives our space (resources shared by pages), else the
        // first CSn that neither the page nor one of its forms uses.
        std::string key;
        for (const auto& k : spaces.getKeys())
            if (spaces.getKey(k).isIndirect() && spaces.getKey(k).getObjGen() == space.getObjGen()) key = k.substr(1);
        for (int i = 0; key.empty(); ++i) {
            std::string k = fmt::format("/CS{}", i);
            bool used = spaces.hasKey(k);
            for (auto& f : forms) {
                Obj fs = f.getDict().getKey("/Resources").getKey("/ColorSpace");
                used = used || (fs.isDictionary() && fs.hasKey(k));
            }
            if (!used) key = k.substr(1);
        }
        spaces.replaceKey("/" + key, space);
        KwArgs pagekw = kw;
        pagekw["cskey"] = key;
        state.namedspaces = {{"/" + key, space}};
        state.parsepage(page, doc, pagekw);
        state.imgcache->clear();
        // Forms with their own resources draw in this space too.
        for (auto& f : forms) subdict(f.getDict().getKey("/Resources"), "/ColorSpace").replaceKey("/" + key, space);
        Obj xobjects = inherited(page, "/Resources").getKey("/XObject");
        if (xobjects.isDictionary()) {
            for (const auto& k : xobjects.getKeys()) {
                Obj x = xobjects.getKey(k);
                if (x.isStream() && nametext(x.getDict().getKey("/ColorSpace")) == "/DeviceRGB")
                    x.getDict().replaceKey("/ColorSpace", space);
            }
        }
        packpage(page);
    }
    fixfields(doc, state);
}

std::string devicenprogram(const std::array<double, 4>& cmyk) {
    return fmt::format(
        "{{ exch dup 1.0 cvr exch sub 2 index {:.6f} mul mul add 2 1 roll\n"
        "dup {:.6f} mul 3 1 roll\n"
        "dup {:.6f} mul 3 1 roll\n"
        "dup {:.6f} mul 3 1 roll\n"
        "pop }}",
        cmyk[3], cmyk[0], cmyk[1], cmyk[2]);
}

std::pair<Obj, Obj> spotcolourspaces(QPDF& q, const std::string& name, const std::array<double, 4>& cmyk) {
    Obj colorant = Obj::newName("/" + name);
    Obj fn = Obj::newDictionary();
    fn.replaceKey("/C0", reals({"0.0", "0.0", "0.0", "0.0"}));
    Obj c1 = Obj::newArray();
    for (double v : cmyk) c1.appendItem(number(v));
    fn.replaceKey("/C1", c1);
    Obj domain = Obj::newArray();
    domain.appendItem(Obj::newInteger(0));
    domain.appendItem(Obj::newInteger(1));
    fn.replaceKey("/Domain", domain);
    fn.replaceKey("/FunctionType", Obj::newInteger(2));
    fn.replaceKey("/N", Obj::newReal("1.0"));
    fn.replaceKey("/Range", reals(cmykrange));
    Obj sep = Obj::newArray();
    sep.appendItem(Obj::newName("/Separation"));
    sep.appendItem(colorant);
    sep.appendItem(Obj::newName("/DeviceCMYK"));
    sep.appendItem(fn);
    sep = q.makeIndirectObject(sep);

    Obj prog = newstream(q, devicenprogram(cmyk));
    Obj pd = prog.getDict();
    pd.replaceKey("/Domain", reals({"0.0", "1.0", "0.0", "1.0"}));
    pd.replaceKey("/FunctionType", Obj::newInteger(4));
    pd.replaceKey("/Range", reals(cmykrange));
    Obj names = Obj::newArray();
    names.appendItem(Obj::newName("/Black"));
    names.appendItem(colorant);
    Obj colorants = Obj::newDictionary();
    colorants.replaceKey("/" + name, sep);
    Obj attrs = Obj::newDictionary();
    attrs.replaceKey("/Colorants", colorants);
    attrs.replaceKey("/Subtype", Obj::newName("/DeviceN"));
    Obj devn = Obj::newArray();
    devn.appendItem(Obj::newName("/DeviceN"));
    devn.appendItem(names);
    devn.appendItem(Obj::newName("/DeviceCMYK"));
    devn.appendItem(prog);
    devn.appendItem(attrs);
    devn = q.makeIndirectObject(devn);
    return {sep, devn};
}

void fixpdfspot(PdfDocument& doc, bool hashue, double hue, double hrange, const FixOptions& options) {
    KwArgs kw = kwargs(options);
    PageDuoToneStateRead reader(hue, hrange);
    reader.warn = [](const std::string&) {};  // the writing pass meets the same damage and says so
    // Default appearances take the spot ink when the interactive form's resources can
    // hold its space.
    Obj acroform = doc.Root().getKey("/AcroForm");
    reader.spotinda = acroform.isDictionary();
    // Without a hue the measurements are not used: greyscale output needs no reading pass.
    if (hashue) {
        for (Obj& page : doc.pages()) reader.parsepage(page, doc, kw);
        fixfields(doc, reader);
    }

    std::array<double, 3> spot{hue, reader.sats[1], reader.values[1]};
    std::string name = "spot";
    Obj sep = Obj::newNull(), devn = Obj::newNull();
    if (hashue && spot[1] > 0 && spot[2] > 0) {
        auto rgb = hsv_to_rgb(spot[0], spot[1], spot[2]);
        auto cmyk = rgb_to_cmyk(rgb[0], rgb[1], rgb[2]);
        name = fmt::format("hsv{:02X}{:02X}{:02X}", int(spot[0] * 255), int(spot[1] * 255), int(spot[2] * 255));
        std::tie(sep, devn) = spotcolourspaces(doc.qpdf(), name, cmyk);
        log()->debug("spot colour {} from hsv [{}, {}, {}]", name, spot[0], spot[1], spot[2]);
    } else {
        hashue = false;
        spot = {0.0, 0.0, 0.0};
        hrange = 0.0;
    }

    PageDuoToneStateWrite writer(hashue, spot, hrange, name, nullptr, devn);
    writer.warn = options.warn;
    std::string sepkey, devnkey;
    if (hashue) {
        auto used = usedspacenames(doc.qpdf());
        sepkey = freespacename(used);
        devnkey = freespacename(used);
        writer.spotkey = devnkey;
        writer.namedspaces = {{devnkey, devn}};
        writer.spotinda = acroform.isDictionary();
    }
    for (Obj& page : doc.pages()) {
        writer.usesColour = false;
        writer.parsepage(page, doc, kw);
        writer.imgcache->clear();
        packpage(page);
        if (!writer.usesColour) continue;
        Obj spaces = subdict(ownresources(page), "/ColorSpace");
        spaces.replaceKey(sepkey, sep);
        spaces.replaceKey(devnkey, devn);
        // Forms, patterns and glyphs with their own resources that draw in the spot ink
        // received the DeviceN space as they were rewritten.
    }
    fixfields(doc, writer);
    if (writer.daspotused) {
        Obj spaces = subdict(subdict(acroform, "/DR"), "/ColorSpace");
        spaces.replaceKey(sepkey, sep);
        spaces.replaceKey(devnkey, devn);
    }
}

// ---------------------------------------------------------------------------------------

PdfWriter outpdf(PdfDocument& doc, std::optional<std::string> outfile, const FixOptions&) {
    Obj meta = doc.Root().getKey("/Metadata");
    if (meta.isStream()) {
        Obj dict = meta.getDict();
        bool plain = !dict.hasKey("/Filter");
        if (!plain) {
            // Stored uncompressed, so the data must be decoded first; metadata that cannot
            // be decoded keeps its filter.
            try {
                setplaindata(meta, decodeddata(meta));
                plain = true;
            } catch (const ValueError& e) {
                log()->debug("metadata left compressed: {}", e.what());
            }
        }
        if (plain) dict.replaceKey("/Filter", Obj::newArray());
    }
    PdfWriter w(outfile, {.trailer = doc.trailer(), .version = "1.4", .compress = true, .compressor = compress});
    if (outfile) w.write();
    return w;
}

PdfWriter fixpdffile(PdfDocument& doc, std::optional<std::string> outfile, const std::string& colour,
                     const FixOptions& options) {
    fixhighlights(doc, options.parlocs);
    if (colour == "cmyk") {
        fixpdfcmyk(doc, options.threshold, options);
    } else if (colour == "rgbx4") {
        fixpdfrgb(doc, options);
    } else if (colour == "spot") {
        auto c = options.color.value_or(std::array<double, 3>{0.0, 0.0, 0.0});
        auto [h, s, v] = rgb_to_hsv(c[0], c[1], c[2]);
        fixpdfspot(doc, s > 0.01 && v > 0.01, h, options.range, options);
    } else if (colour == "gray") {
        fixpdfspot(doc, false, 0.0, 0.0, options);
    }
    log()->debug("colour fix {} done", colour);
    return outpdf(doc, outfile, options);
}

PdfWriter fixpdffile(const std::string& infile, std::optional<std::string> outfile, const std::string& colour,
                     const FixOptions& options) {
    auto doc = std::make_shared<PdfDocument>(PdfDocument::open(infile));
    PdfWriter w = fixpdffile(*doc, outfile, colour, options);
    // The writer's objects live in the document: the compressor holds it for the writer.
    w.compressor = [doc](const std::vector<Obj>& objects) { compress(objects); };
    return w;
}

}  // namespace folvane::pdf
