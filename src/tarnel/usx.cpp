/*
 * Holds a USX tree together with its grammar, reads it from USX, USFM or USJ, and writes it out in
 * those forms. The readers all end in the USX constructor, which puts in the standard grammar when
 * none is given. A source passed as one string may be a path or the text itself; isfile and
 * readsrc decide which. Saving by path hands writeoutput a callback that runs the stream form of
 * the same output. Writing USX first works on the tree itself, so those methods are not const,
 * while the USFM and USJ ones are. The annotation and indexes kept beside the tree are derived
 * from it, and reversify discards both.
 */
#include "tarnel/usx.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/usfmgenerate.h"
#include "tarnel/usjproc.h"
#include "tarnel/usxcursor.h"
#include "tarnel/usxlinkage.h"
#include "tarnel/usxmilestones.h"
#include "tarnel/usxmodel.h"
#include "utils/outputfile.h"

namespace tarnel {

namespace fs = std::filesystem;

namespace {

void dropbom(std::string& s) {
    if (s.compare(0, 3, "\xEF\xBB\xBF") == 0) s.erase(0, 3);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw folvane::FileNotFoundError(fmt::format("{}: cannot open file: {}", path, std::strerror(errno)));
    std::string s;
    in.seekg(0, std::ios::end);
    auto n = in.tellg();
    // A size of 0 or -1 does not prove the file empty, since pipes and some special files report
    // no length. Those are read through the stream buffer until it ends, which works even after a
    // failed seek.
    if (n > 0) {
        s.resize(static_cast<size_t>(n));
        in.seekg(0);
        in.read(s.data(), n);
        // Fewer bytes may arrive than were measured, for instance if the file shrank in between;
        // the cut keeps zero bytes from trailing the text.
        s.resize(static_cast<size_t>(in.gcount()));
    } else {
        in.seekg(0);
        std::ostringstream ss;
        ss << in.rdbuf();
        s = ss.str();
    }
    return s;
}

// Callers pass either a path or a whole document here, so a string with a line break or over 4096
// bytes is ruled out before the file system is asked. With the error code, a path that cannot be
// examined counts as no file instead of throwing.
bool isfile(const std::string& s) {
    if (s.empty() || s.size() > 4096 || s.find('\n') != std::string::npos) return false;
    std::error_code ec;
    return fs::is_regular_file(s, ec);
}

// The aliasing constructor with an empty owner gives a pointer that is not null yet owns nothing,
// so releasing the last copy never deletes the static grammar.
std::shared_ptr<const Grammar> orstandard(std::shared_ptr<const Grammar> g) {
    if (g) return g;
    // The shared standard grammar lives for the whole program.
    return std::shared_ptr<const Grammar>(std::shared_ptr<const Grammar>(), &Grammar::standard());
}

}  // namespace

// Only the last extension counts, in any letter case: "GEN.old.SFM" gives "usfm3.0". An unknown or
// absent extension gives an empty string, which readFile and saveAs turn into a refusal.
std::string filetype(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, std::string> types = {
        {".xml", "usx"},      {".usx", "usx"},  {".usfm", "usfm"}, {".sfm", "usfm3.0"},
        {".json", "usj"},     {".usj", "usj"},  {".txt", "usfm3.0"}};
    auto it = types.find(ext);
    return it == types.end() ? std::string() : it->second;
}

// A string that is no file is taken as text if it has a line break or at least 128 bytes. Anything
// shorter on one line is treated as a mistyped path, so "\id GEN" alone fails with "no such file".
std::string readsrc(const std::string& src) {
    std::string s;
    if (isfile(src))
        s = slurp(src);
    else if (src.find('\n') != std::string::npos || src.size() > 127)
        s = src;
    else
        throw folvane::FileNotFoundError(fmt::format("{}: no such file", src));
    dropbom(s);
    return s;
}

std::string readsrc(std::istream& in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    dropbom(s);
    return s;
}

std::string getSrcName(const std::string& src) { return isfile(src) ? src : std::string(); }

std::shared_ptr<const Grammar> usfmGrammar(const std::vector<std::string>& markerfiles) {
    if (markerfiles.empty()) return orstandard(nullptr);
    // The standard grammar is shared by the whole program, so marker files are read into a private
    // copy. They are applied in the order given.
    auto g = std::make_shared<Grammar>(Grammar::standard().copy());
    for (auto& f : markerfiles) g->readmrkrs(f);
    return g;
}

void writeatomic(const std::string& path, std::string_view data) { folvane::utils::writeoutput(path, data); }

// ---- The document

USX::USX(Document d, std::shared_ptr<const Grammar> g) : xml(std::move(d)), grammar(orstandard(std::move(g))) {}

// The first book element decides: if it has no code the result is empty, and later ones are not
// looked at.
std::optional<std::string> USX::book() const {
    std::optional<std::string> res;
    if (!xml.root) return res;
    for (ParentElement* e : xml.root->iter())
        if (e->tag == "book") {
            if (const std::string* c = e->get("code")) return *c;
            return res;
        }
    return res;
}

void USX::setbook(const std::string& code) {
    if (!xml.root) return;
    for (ParentElement* e : xml.root->iter())
        if (e->tag == "book") {
            e->set("code", code);
            return;
        }
}

// Each part between dots gives one number, made of its digits with other characters skipped:
// "3.0.1" gives 3, 0, 1 and "3.1-rc2" gives 3, 12. A part without digits gives 0.
std::optional<Version> USX::version() const {
    const std::string* v = xml.root ? xml.root->get("version") : nullptr;
    if (!v) return std::nullopt;
    Version res;
    size_t a = 0;
    for (;;) {
        size_t b = v->find('.', a);
        std::string part = v->substr(a, b == std::string::npos ? std::string::npos : b - a);
        int n = 0;
        // The test comes before the multiplication, so n stops at 999999 at most and cannot
        // overflow.
        for (char c : part)
            if (c >= '0' && c <= '9' && n < 100000) n = n * 10 + (c - '0');
        res.push_back(n);
        if (b == std::string::npos) break;
        a = b + 1;
    }
    return res;
}

void USX::setversion(const Version& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "." : "") + std::to_string(v[i]);
    setversion(s);
}

void USX::setversion(const std::string& v) {
    if (xml.root) xml.root->set("version", v);
}

USX USX::copy() const {
    // The copy's elements are new, so annotation and indexes are not carried over.
    USX r(xml.copy(), grammar);
    // Read errors go along and the grammar is shared, but a parser kept from reading stays with
    // the original.
    r.errors = errors;
    return r;
}

std::string USX::outUsx() {
    prettyxml(xml.root);
    return writexml(xml.root);
}

bool USX::outUsx(const std::string& path) { return saveAs(path, "usx"); }

namespace {

// The writer is told the book, for the references in its messages.
USFMGenOptions genoptions(const USX& doc) {
    USFMGenOptions o;
    if (auto b = doc.book()) o.book = *b;
    return o;
}

// A USJ file: indented, with a closing line end.
void usjfile(std::ostream& out, const ParentElement* root, bool ascii) {
    writeusj(out, root, {.indent = 2, .ascii = ascii});
    out << '\n';
}

}  // namespace

std::string USX::outUsfm(const Grammar* g) const {
    std::string out;
    // A null g means the document's own grammar; one passed in applies to this call only.
    usx2usfm(out, xml.root, g ? g : grammar.get(), genoptions(*this));
    return out;
}

void USX::outUsfm(std::ostream& out, const Grammar* g) const {
    usx2usfm(out, xml.root, g ? g : grammar.get(), genoptions(*this));
}

bool USX::outUsfm(const std::string& path, const Grammar* g) const {
    folvane::utils::writeoutput(path, [&](std::ostream& out) { outUsfm(out, g); });
    return true;
}

nlohmann::ordered_json USX::outUsj() const { return usxtousj(xml.root); }

std::string USX::outUsjText(bool ascii, int indent) const {
    std::string s = writeusj(xml.root, {.indent = indent, .ascii = ascii});
    s += '\n';
    return s;
}

bool USX::outUsj(const std::string& path, bool ascii) const {
    folvane::utils::writeoutput(path, [&](std::ostream& out) { usjfile(out, xml.root, ascii); });
    return true;
}

std::string USX::output(const std::string& format, bool addesids, const Grammar* g, bool ascii) {
    if (format == "usx") {
        // The qualifier is needed because the bool parameter hides the function of the same name.
        // The ids are added to the document's own tree and stay there after the call.
        if (addesids) tarnel::addesids(xml.root);
        return outUsx();
    }
    if (format == "usj") return outUsjText(ascii);
    if (isusfmtype(format)) return outUsfm(g);
    return {};
}

// Reports an unknown format by returning false, with nothing written, where the string form
// returns an empty string.
bool USX::output(std::ostream& out, const std::string& format, bool addesids, const Grammar* g, bool ascii) {
    if (format == "usx") {
        if (addesids) tarnel::addesids(xml.root);
        prettyxml(xml.root);
        writexml(out, xml.root);
    } else if (format == "usj") {
        usjfile(out, xml.root, ascii);
    } else if (isusfmtype(format)) {
        outUsfm(out, g);
    } else {
        return false;
    }
    return true;
}

bool USX::saveAs(const std::string& path, const std::string& format, bool addesids, const Grammar* g, bool ascii) {
    std::string type = format.empty() ? filetype(path) : format;
    // Checked before writeoutput is called, so an unknown format leaves the target alone. The
    // callback ignores what output returns, so a format added there must be added here too.
    if (type != "usx" && type != "usj" && !isusfmtype(type)) return false;
    folvane::utils::writeoutput(path, [&](std::ostream& out) { output(out, type, addesids, g, ascii); });
    return true;
}

void USX::canonicalise(const std::string& v) {
    tarnel::canonicalise(xml.root, v);
    if (!v.empty()) setversion(v);
}

void USX::regularise(bool scrivona) {
    tarnel::regularise(xml.root, scrivona, grammar.get());
    clear_empties(xml.root, scrivona, grammar.get());
}

// The options are copied so that gaps can be filled from the document: its book code and its
// grammar. Values the caller has set are kept.
void USX::iterusxref(const RefIterOptions& opts, const RefIterFn& fn) const {
    RefIterOptions o = opts;
    if (o.book.empty()) o.book = book().value_or("");
    if (!o.iter.grammar) o.iter.grammar = grammar.get();
    tarnel::iterusxref(xml.root, o, fn);
}

USX USX::getrefs(const RefList& refs, const GetRefsOptions& opts) const {
    ParentElement* root = xml.root;
    Document d = Document::create(root ? root->tag : "usx", root ? root->attrib : AttribMap{});
    // d is still appended to below through d.root, so this counts on a copied Document sharing its
    // tree with res; Document::copy is what makes new elements.
    USX res(d, grammar);
    if (!root) return res;
    std::optional<std::string> code = book();
    for (const ParentElement* c : root->children)
        if (c->tag == "book") {
            d.root->append(c->copy(true, d.root));
            break;
        }
    // Built once and used for all the references, as the source tree does not change during the
    // loop.
    const CursorIndex index(root);
    bool first = true;
    for (const AnyRef& r : refs) {
        const Ref& a = firstof(r);
        // Only the first end of a range is compared. A reference without a book, or a document
        // without a code, is let through.
        if (a.book && code && *a.book != *code) {
            if (opts.skipped) opts.skipped->push_back(r);
            continue;
        }
        USXCursor start = USXCursor::fromRef(a, *this, false, 0, opts.nobreak, &index);
        USXCursor end = USXCursor::fromRef(lastof(r), *this, true, 0, opts.nobreak, &index);
        start.copy_range_into(d.root, root, end,
                              {.addintro = first && opts.addintro,
                               .nobreak = opts.nobreak,
                               .titles = first && opts.titles,
                               .headers = opts.headers,
                               .chapters = opts.chapters,
                               .vid = a,
                               .grammar = grammar.get(),
                               .index = &index});
        // Cleared only once a range has been copied, so a skipped reference does not use up the
        // introduction and titles. In a GEN document, the list MRK 1, GEN 1 still gets them with
        // GEN 1.
        first = false;
    }
    return res;
}

std::string USX::gettext(const RefList& refs, const WordBreakTest& nobreak, bool notes) const {
    std::string out;
    if (!xml.root) return out;
    const CursorIndex index(xml.root);
    for (const AnyRef& r : refs) {
        USXCursor start = USXCursor::fromRef(firstof(r), *this, false, 0, nobreak, &index);
        USXCursor end = USXCursor::fromRef(lastof(r), *this, true, 0, nobreak, &index);
        std::string t = start.copy_text(xml.root, end, grammar.get(), notes, &index);
        // One range a line: the text's own line breaks and runs of blanks become one space.
        bool blank = true;
        for (char c : t) {
            bool ws = c == ' ' || c == '\n' || c == '\t' || c == '\r';
            if (ws) {
                blank = true;
                continue;
            }
            // A blank is written only when a character follows it on the same line, so leading and
            // trailing ones vanish: " In the\n  beginning " becomes "In the beginning". An empty
            // range still gives an empty line, keeping lines in step with refs.
            if (blank && !out.empty() && out.back() != '\n') out += ' ';
            blank = false;
            out += c;
        }
        out += '\n';
    }
    return out;
}

// Worked out on the first call and then reused until reversify drops it. The reference returned is
// to the object held here, so it must not be used after that.
const Annotation& USX::addorncv() {
    if (!addorned) addorned = tarnel::addorncv(xml.root, grammar.get());
    return *addorned;
}

const Indexes& USX::addindexes() {
    // Rebuilt on every call, unlike the annotation, so a reference from an earlier call should not
    // be kept.
    indexes = tarnel::addindexes(xml.root);
    return *indexes;
}

void USX::reversify(const Versification* source, const Versification* target, bool keep, bool chapnums) {
    ReversifyOptions o{.reverse = false, .keep = keep, .chapnums = chapnums};
    // With no source, the target takes its place and the mapping is run in reverse.
    if (!source) {
        source = target;
        target = nullptr;
        o.reverse = true;
    }
    tarnel::reversify(xml.root, source, target, o);
    // Both were worked out from the tree before its references were changed, so they are discarded
    // and made anew on request.
    addorned.reset();
    indexes.reset();
}

// ---- Reading

USX fromUsx(const std::string& source, std::shared_ptr<const Grammar> g) {
    // A path goes straight to parsexml. Other strings pass through readsrc, so a short one-line
    // document such as "<usx/>" is reported as a missing file; fromUsxText has no such limit.
    if (isfile(source)) return USX(parsexml(source), std::move(g));
    return USX(parsexmlstring(readsrc(source)), std::move(g));
}

std::optional<USX> fromUsxText(std::string_view xmltext, std::shared_ptr<const Grammar> g) {
    if (xmltext.substr(0, 3) == "\xEF\xBB\xBF") xmltext.remove_prefix(3);
    try {
        return USX(parsexmlstring(xmltext), std::move(g));
    } catch (const folvane::SyntaxError&) {
        return std::nullopt;
    }
}

USX fromUsfmText(std::string text, std::shared_ptr<const Grammar> g, const USFMReadOptions& opts) {
    dropbom(text);
    // Must come before the parser is made, since the parser gets a bare pointer. The result holds
    // g as well, which keeps the grammar alive for a parser stored in it.
    g = orstandard(std::move(g));
    auto p = std::make_shared<USFMParser>(std::move(text), USFMParserOptions{.grammar = g.get(), .strict = opts.strict});
    Document d = p->parse();
    // Moved out, so a parser kept with the result has an empty error list; res.errors is the place
    // to look.
    std::vector<ParseError> errors = std::move(p->errors);
    // Put first with a default position, as it concerns the whole text and not one place in it.
    if (p->hadbadutf8)
        errors.insert(errors.begin(),
                      ParseError{fmt::format("In file {}: invalid UTF-8 bytes replaced with U+FFFD", opts.name), Pos(), ""});
    cleanup(d.root);
    USX res(std::move(d), g);
    res.errors = std::move(errors);
    if (opts.keepparser) res.parser = std::move(p);
    return res;
}

USX fromUsfm(const std::string& source, std::shared_ptr<const Grammar> g, const USFMReadOptions& opts) {
    USFMReadOptions o = opts;
    if (o.name.empty()) o.name = getSrcName(source);
    return fromUsfmText(readsrc(source), std::move(g), o);
}

USX fromUsj(const std::string& source, std::shared_ptr<const Grammar> g) {
    return USX(parseusj(readsrc(source)), std::move(g));
}

namespace {

std::shared_ptr<const Grammar> grammarfor(const std::string& path, const ReadFileOptions& opts) {
    // A ready grammar wins outright: neither the marker files nor markers.ext are then considered.
    if (opts.grammar) return opts.grammar;
    std::vector<std::string> files;
    auto consider = [&](const std::string& f) {
        // Files that do not exist are passed over silently, so naming an optional one is no error.
        std::error_code ec;
        if (fs::exists(f, ec)) files.push_back(f);
    };
    for (auto& f : opts.markerfiles) consider(f);
    if (!path.empty()) {
        fs::path ext = fs::path(path).parent_path() / "markers.ext";
        // For "books/GEN.usfm" this is "books/markers.ext", read last unless already listed. Paths
        // are compared as spelled, so "./markers.ext" and "markers.ext" count as two.
        if (std::find(files.begin(), files.end(), ext.string()) == files.end()) consider(ext.string());
    }
    return usfmGrammar(files);
}

}  // namespace

// The name serves only to find the type and to label messages. No file is opened by it, and no
// markers.ext is looked for beside it.
std::optional<USX> readData(std::string data, const std::string& name, const ReadFileOptions& opts) {
    std::string type = opts.informat.empty() ? filetype(name) : opts.informat;
    dropbom(data);
    if (type == "usx") {
        auto g = grammarfor({}, opts);
        return USX(parsexmlstring(data), g);
    }
    if (type == "usj") return USX(parseusj(data), grammarfor({}, opts));
    if (isusfmtype(type))
        return fromUsfmText(std::move(data), grammarfor({}, opts),
                            {.strict = opts.strict, .keepparser = opts.keepparser, .name = name});
    return std::nullopt;
}

std::optional<USX> readFile(const std::string& path, const ReadFileOptions& opts) {
    std::string type = opts.informat.empty() ? filetype(path) : opts.informat;
    // An unknown extension ends here, before any grammar file is read. An informat that is given
    // but not recognised falls through to the last return.
    if (type.empty()) return std::nullopt;
    auto g = grammarfor(path, opts);
    if (type == "usx") return USX(parsexml(path), g);
    // slurp leaves a byte order mark in place; parseusj and fromUsfmText each strip it themselves.
    if (type == "usj") return USX(parseusj(slurp(path)), g);
    if (isusfmtype(type))
        return fromUsfmText(slurp(path), g, {.strict = opts.strict, .keepparser = opts.keepparser, .name = path});
    return std::nullopt;
}

}  // namespace tarnel
