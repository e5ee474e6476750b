/*
 * Reads Scripture text into USX documents through a compiled grammar and writes them back as USFM.
 * A ValidatingGrammar loads the grammar XML, folds marker files into it and compiles it; the
 * edited XML stays in use for output, the compiled form for parsing. USFM input is normalised,
 * parsed, checked for attributes, converted to a USX tree and tidied, in that order and against
 * one deadline, while USX and USJ input goes to the general readers. The converter callbacks at
 * the end reach all this through a process-wide cache of grammars.
 */
#include "tarnel/validating/usxdocument.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/extension.h"
#include "tarnel/lexer.h"
#include "tarnel/usjproc.h"
#include "tarnel/usxmodel.h"
#include "tarnel/validating/failure.h"
#include "tarnel/validating/usxparser.h"
#include "utils/environment.h"

namespace tarnel::validating {

namespace fs = std::filesystem;

fs::path defaultgrammarfile() { return folvane::utils::pycodedir({"grammar"}) / "usx.rng"; }

// Works in a fixed order: load the XML, apply the marker files, reorder the style lists, then
// compile. Compiling comes last because the parser tree has to reflect the added markers and the
// new order. An empty path selects the default grammar.
ValidatingGrammar::ValidatingGrammar(const std::string& p, const std::vector<std::string>& markerfiles)
    : path(p.empty() ? defaultgrammarfile().string() : p) {
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as no regular file
    // instead of raising a filesystem error, so it ends in the same exception as a directory or a
    // missing file.
    if (!fs::is_regular_file(path, ec)) throw folvane::FileNotFoundError(fmt::format("{}: no such grammar file", path));
    pugi::xml_parse_result r = doc.load_file(path.c_str());
    if (!r)
        throw folvane::SyntaxError(fmt::format("{}: not a readable grammar: {} at offset {}", path, r.description(),
                                               r.offset));
    for (const std::string& m : markerfiles) {
        Extensions ext(m);
        ext.applyto(doc);
        for (auto& [marker, fields] : ext.entries)
            if (auto a = fields.find("attributes"); a != fields.end()) attributes.add(marker, a->second);
    }
    // The reader takes the first name of a style list that matches, so a name must come
    // before every name it is the beginning of: a marker file's \t goes after \tl. The
    // names are kept for messages too.
    XmlNames names;
    for (auto d : doc.document_element().children()) {
        if (!names.is(d, kRngNs, "define") || !std::string_view(d.attribute("name").value()).ends_with(".style.enum"))
            continue;
        for (auto choice : d.children()) {
            if (!names.is(choice, kRngNs, "choice")) continue;
            // Collected first and moved afterwards, since moving nodes while walking the same
            // child list would upset the walk.
            std::vector<pugi::xml_node> values;
            for (auto v : choice.children())
                if (names.is(v, kRngNs, "value")) values.push_back(v);
            // Longest first is enough, because a proper beginning of a name is always shorter than
            // the name: t, tl, toc1 becomes toc1, tl, t. Names of equal length keep their grammar
            // order.
            std::stable_sort(values.begin(), values.end(), [](const pugi::xml_node& a, const pugi::xml_node& b) {
                return std::string_view(a.text().get()).size() > std::string_view(b.text().get()).size();
            });
            for (auto& v : values) {
                styles.insert(v.text().get());
                // Each move puts the node at the end of its choice, so after the loop the values
                // stand in sorted order, behind any children that are not values.
                choice.append_move(v);
            }
        }
    }
    try {
        // Errors from compiling are raised again with the grammar's path in front, as the message
        // alone would not tell which file is at fault.
        compiled = compilegrammar(doc, "Scripture");
    } catch (const folvane::Error& e) {
        throw folvane::SyntaxError(fmt::format("{}: {}", path, e.what()));
    }
}

// Marker files that do not exist are skipped silently, so callers may list optional ones. A
// missing grammar file still raises from the constructor.
std::shared_ptr<const ValidatingGrammar> usfmGrammar(const std::string& grammarfile,
                                                      const std::vector<std::string>& markerfiles) {
    std::vector<std::string> present;
    for (const std::string& m : markerfiles) {
        std::error_code ec;
        if (fs::exists(m, ec)) present.push_back(m);
    }
    return std::make_shared<ValidatingGrammar>(grammarfile, present);
}

namespace {

// The grammar keeps "\/" (slashes that are not an optional break) as written; the
// clean-up resolves the other escapes. A backslash escaping a backslash is left alone.
void unescapeslashes(std::string& s) {
    if (s.find("\\/") == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Pairs are consumed from the left, which decides what a slash belongs to: \/ becomes /,
        // but in \\/ the first two characters are an escaped backslash, copied as they are, and
        // the slash then stands alone.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '/')) {
            if (s[i + 1] == '\\') out += '\\';
            out += s[++i];
        } else {
            out += s[i];
        }
    }
    s = std::move(out);
}

// Covers text and tail of the whole subtree; attribute values are not touched.
void unescapeslashes(ParentElement* e) {
    unescapeslashes(e->text);
    unescapeslashes(e->tail);
    for (ParentElement* c : e->children) unescapeslashes(c);
}

}  // namespace

namespace {

// CR LF and a lone CR end a line as LF does; the lines keep their numbers.
void unifylineends(std::string& s) {
    if (s.find('\r') == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out += s[i];
        } else {
            out += '\n';
            // Skips the LF of a CR LF pair so that it counts once; CR CR LF therefore gives two
            // line ends.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        }
    }
    s = std::move(out);
}

// The grammar reads a bare custom marker's x-bare attribute from nothing.
void markbare(ParentElement* root) {
    root->walk([](ParentElement* e) {
        if (e->tag == "ms")
            if (const std::string* b = e->get("x-bare"); b && b->empty()) e->set("x-bare", "true");
    });
}

}  // namespace

// Raises for text that does not parse, for a misfitting attribute and for a missed deadline.
// Invalid UTF-8 is no failure: it is replaced and reported in the result's errors.
USX fromUsfm(std::string text, const ValidatingGrammar& g, const ValidatingReadOptions& opts) {
    // The parse checks the deadline as it goes; the steps after it are checked between.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(std::min(opts.timeout, 1e9)));
    auto due = [&] {
        if (std::chrono::steady_clock::now() > deadline)
            throw folvane::TimeoutError(fmt::format("reading took longer than {} seconds", opts.timeout));
    };
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    unifylineends(text);
    // Has to precede the parse, because parsetext takes only valid UTF-8 and does not check it.
    bool bad = utf8sanitise(text);
    Value v;
    try {
        // The parse gets what the steps above have left over, never a negative time.
        auto left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        v = parsetext(text, *g.compiled.root, std::max(left, 0.0));
    } catch (const NoParseError& e) {
        // The engine names the last pattern it tried, which is rarely what a reader of
        // the book wants first.
        throw inwords(text, e, g.styles);
    }
    const Element* top = v.element();
    if (!top) throw folvane::SyntaxError("the grammar gave no book element");
    due();
    // Checked on the parsed elements, before conversion, so that a misfit can be reported at its
    // place in the text.
    if (auto misfit = g.attributes.check(*top)) throw placed(text, misfit->first, misfit->second);
    Document d = top->asEt();
    // Lets go of the parse result once it is converted; top points into it and must not be used
    // from here on.
    v = Value();
    due();
    if (!d.root->get("version")) d.root->set("version", "3.0");
    // Must come before the clean-up: that would turn \\/ into \/, which this step would then
    // wrongly shorten to a plain slash.
    unescapeslashes(d.root);
    markbare(d.root);
    cleanup(d.root);
    due();
    USX res(std::move(d));
    if (bad)
        res.errors = std::vector<ParseError>{
            ParseError{fmt::format("In file {}: invalid UTF-8 bytes replaced with U+FFFD", opts.name), Pos(), ""}};
    return res;
}

// An explicit informat wins over the type derived from the name. Any type other than USFM, USX or
// USJ gives an empty result, not an error; the grammar is used for USFM only.
std::optional<USX> readData(std::string data, const std::string& name, const ValidatingGrammar& g,
                            const std::string& informat, double timeout) {
    std::string type = informat.empty() ? filetype(name) : informat;
    if (isusfmtype(type)) return fromUsfm(std::move(data), g, {.timeout = timeout, .name = name});
    if (type == "usx" || type == "usj") return tarnel::readData(std::move(data), name, {.informat = type});
    return std::nullopt;
}

std::optional<USX> readFile(const std::string& path, const ValidatingGrammar& g, const std::string& informat,
                            double timeout) {
    std::string type = informat.empty() ? filetype(path) : informat;
    if (isusfmtype(type)) return fromUsfm(readsrc(path), g, {.timeout = timeout, .name = path});
    if (type == "usx" || type == "usj") return tarnel::readFile(path, {.informat = type});
    return std::nullopt;
}

// A missing root or version gives 3.0.
std::string outversion(const ParentElement* root) {
    const std::string* v = root ? root->get("version") : nullptr;
    if (!v) return "3.0";
    // The whole numbers before the first two dots: "3.1.1" is written as 3.1, "3" as 3.0.
    int part[2] = {0, 0};
    size_t i = 0;
    for (int k = 0; k < 2 && i < v->size(); ++k) {
        size_t from = i;
        while (i < v->size() && std::isdigit(static_cast<unsigned char>((*v)[i])))
            part[k] = part[k] * 10 + ((*v)[i++] - '0');
        // A part that does not start with a digit discards the whole version, so "2.x" gives 3.0,
        // while "2." and "2-b" end the loop early and give 2.0.
        if (i == from || part[k] > 9999) return "3.0";
        if (i < v->size() && (*v)[i] == '.') ++i;
        else break;
    }
    return fmt::format("{}.{}", part[0], part[1]);
}

std::string outversion(const USX& doc) { return outversion(doc.getroot()); }

// Output follows the grammar's XML with the marker files applied, not the compiled parser. A
// failed conversion raises ValueError, so a returned text is always a complete result.
std::string outUsfm(const USX& doc, const ValidatingGrammar& g, double timeout) {
    UsfmOutput out = usxtousfm(doc.getroot(), g.doc, {.outversion = outversion(doc)}, timeout);
    if (!out.ok) throw folvane::ValueError(out.error);
    return out.text;
}

// Answers false and leaves the path untouched when the conversion yields no text.
bool outUsfm(const USX& doc, const std::string& path, const ValidatingGrammar& g, double timeout) {
    std::string text = outUsfm(doc, g, timeout);
    if (text.empty()) return false;
    writeatomic(path, text);
    return true;
}

namespace {

// One grammar is kept per grammar file and exact list of marker files, order included, for the
// life of the process.
std::shared_ptr<const ValidatingGrammar> cached(const std::string& grammarfile,
                                                const std::vector<std::string>& markerfiles) {
    static std::mutex lock;
    using Key = std::pair<std::string, std::vector<std::string>>;
    static std::map<Key, std::shared_ptr<const ValidatingGrammar>> grammars;
    // Held while a grammar is built too, so threads asking for the same one build it once and the
    // others wait.
    std::lock_guard<std::mutex> hold(lock);
    auto& g = grammars[{grammarfile, markerfiles}];
    // If building throws, the entry stays null and the next call tries again.
    if (!g) g = usfmGrammar(grammarfile, markerfiles);
    return g;
}

}  // namespace

tarnel::ConverterPaths converterpaths() {
    tarnel::ConverterPaths p;
    // Only fills the cache, which brings grammar errors out before any document is read.
    p.load = [](const std::string& grammarfile, const std::vector<std::string>& markerfiles) {
        cached(grammarfile, markerfiles);
    };
    p.read = [](const std::string& path, const std::string* data, const std::string& informat,
                const std::string& grammarfile, const std::vector<std::string>& markerfiles,
                double timeout) -> std::optional<USX> {
        auto g = cached(grammarfile, markerfiles);
        try {
            // Given data is parsed in place of the file, and path then serves only as its name and
            // as a source for the type.
            return data ? readData(*data, path, *g, informat, timeout) : readFile(path, *g, informat, timeout);
        } catch (const NoParseError& e) {
            // Turns the parser's own exception into a general one, moving line and column into the
            // message because SyntaxError is given nothing but text here.
            throw folvane::SyntaxError(fmt::format("line {}, column {}: {}", e.line, e.column, e.msg));
        }
    };
    p.write = [](const USX& doc, const std::string& grammarfile, const std::vector<std::string>& markerfiles,
                 double timeout) { return outUsfm(doc, *cached(grammarfile, markerfiles), timeout); };
    return p;
}

}  // namespace tarnel::validating
