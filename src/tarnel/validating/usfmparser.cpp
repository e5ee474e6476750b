/*
 * Supplies the result values, the text-reading parsers and the builder behind a USFM parse. The
 * grammar compiler calls the builder, which allocates groups and leaves from a pool and gives
 * element and attribute groups a function that wraps their result. At parse time String and
 * Reference read the text held in GlobalState and return a Value, or none for text that is
 * dropped. Those values are gathered into Element objects, which asEt turns into a USX tree.
 * parseusfm cleans the input's encoding before parsetext runs the parser, an order on which String
 * depends.
 */
#include "tarnel/validating/usfmparser.h"

#include <bitset>
#include <cerrno>
#include <fstream>
#include <sstream>

// Must come before the include: it selects PCRE2's 8-bit functions, so lengths and offsets below
// are in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "tarnel/lexer.h"
#include "tarnel/validating/matchform.h"

namespace tarnel::validating {

// ---- values -------------------------------------------------------------------------

Attribute* Value::attribute() const {
    auto p = std::get_if<std::shared_ptr<Attribute>>(&v);
    return p ? p->get() : nullptr;
}

Element* Value::element() const {
    auto p = std::get_if<std::shared_ptr<Element>>(&v);
    return p ? p->get() : nullptr;
}

void setstart(Value& v, size_t start) {
    if (Element* e = v.element()) e->start = start;
}

std::string Value::joined() const {
    if (auto t = text()) return *t;
    std::string s;
    if (auto l = list())
        for (auto& i : *l) s += i.joined();
    return s;
}

// For debugging and messages, not for reading back. An element p with style x and the text a gives
// <p style='x'>['a'].
std::string Value::repr() const {
    if (none()) return "None";
    if (auto t = text()) return "'" + *t + "'";
    if (auto a = attribute()) return "@" + a->name + "='" + a->value + "'";
    std::string s;
    const List* items = list();
    if (auto e = element()) {
        s = "<" + e->name;
        for (auto& [k, val] : e->attributes) s += " " + k + "='" + val + "'";
        s += ">";
        items = &e->children;
    }
    s += "[";
    for (size_t i = 0; i < items->size(); ++i) s += (i ? ", " : "") + (*items)[i].repr();
    return s + "]";
}

// A list of two or more items brings its own name: the items lemma and grace give name lemma and
// value grace, whatever name was passed. Other results are joined into the value.
Attribute::Attribute(std::string n, const Value& value, std::string ov) : name(std::move(n)), override(std::move(ov)) {
    const List* l = value.list();
    if (l && l->size() > 1) {
        name = (*l)[0].joined();
        this->value = (*l)[1].joined();
    } else {
        this->value = value.joined();
    }
}

Element::Element(std::string n, const StrMap<std::string>* pm) : name(std::move(n)), propmap(pm) {}

Element::Element(const Value& result, std::string n, const StrMap<std::string>* pm) : name(std::move(n)), propmap(pm) {
    add(result);
}

namespace {
constexpr size_t kLinearAttributes = 8;
}

// The pointer refers into `attributes`, so a later set that appends can invalidate it.
const std::string* Element::get(std::string_view attr) const {
    if (!index_.empty()) {
        auto it = index_.find(std::string(attr));
        return it == index_.end() ? nullptr : &attributes[it->second].second;
    }
    for (auto& [k, v] : attributes)
        if (k == attr) return &v;
    return nullptr;
}

void Element::set(const std::string& attr, std::string value) {
    if (auto* v = const_cast<std::string*>(get(attr))) {
        *v = std::move(value);
        return;
    }
    // New attributes go to the end and existing ones are overwritten in place, which keeps the
    // positions in index_ valid. The ninth attribute builds the index: positions 0 to 7 in the
    // loop, then 8 below. Code that removes or reorders entries must rebuild it.
    attributes.emplace_back(attr, std::move(value));
    if (attributes.size() > kLinearAttributes) {
        if (index_.empty())
            for (size_t i = 0; i + 1 < attributes.size(); ++i) index_.emplace(attributes[i].first, i);
        index_.emplace(attr, attributes.size() - 1);
    }
}

void Element::add(const Value& v) {
    if (v.none()) return;
    if (Attribute* a = v.attribute()) {
        std::string key = a->name;
        // The real name of a default attribute depends on another attribute, which must have been
        // added already. With override style, style already set to c and a propmap from c to
        // number, the value is stored as number. If a lookup finds nothing, the name stays
        // _default.
        if (key == "_default" && !a->override.empty() && propmap) {
            const std::string* sel = get(a->override);
            auto it = sel ? propmap->find(*sel) : propmap->end();
            if (it != propmap->end()) key = it->second;
        }
        set(key, a->value);
    } else if (const List* l = v.list()) {
        for (auto& i : *l) add(i);
    } else {
        children.push_back(v);
    }
}

ParentElement* Element::asEt(ParentElement* parent) const {
    auto make = [](const Element& e, ParentElement* under) {
        AttribMap attrs;
        attrs.reserve(e.attributes.size());
        for (auto& [k, v] : e.attributes) attrs.emplace_back(k, v);
        ParentElement* el = under->makeelement(e.name, attrs);
        under->append(el);
        return el;
    };
    ParentElement* top = make(*this, parent);
    // (element, its USX element, the next child to convert)
    struct Open {
        const Element* from;
        ParentElement* to;
        size_t next;
    };
    std::vector<Open> stack{{this, top, 0}};
    while (!stack.empty()) {
        // This reference dies when push_back grows the stack, so `next` is advanced and o.to is
        // used before the push.
        Open& o = stack.back();
        if (o.next == o.from->children.size()) {
            stack.pop_back();
            continue;
        }
        const Value& c = o.from->children[o.next++];
        if (auto t = c.text()) {
            if (ParentElement* last = o.to->last())
                last->tail += *t;
            else
                o.to->text += *t;
        } else if (Element* e = c.element()) {
            ParentElement* el = make(*e, o.to);
            stack.push_back({e, el, 0});
        }
    }
    return top;
}

Document Element::asEt() const {
    // Built under a scratch root so that one routine serves both forms.
    Document d = Document::create("_");
    ParentElement* el = asEt(d.root);
    d.root->remove(el);
    el->parent = nullptr;
    d.root = el;
    return d;
}

// ---- text helpers -------------------------------------------------------------------

std::string expandescape(std::string_view t) {
    // Just two pairs are rewritten: a double backslash becomes one, and backslash n becomes a
    // newline. Any other backslash, a trailing one included, is copied unchanged.
    std::string s;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\' && i + 1 < t.size()) {
            if (t[i + 1] == '\\') {
                s += '\\';
                ++i;
                continue;
            }
            if (t[i + 1] == 'n') {
                s += '\n';
                ++i;
                continue;
            }
        }
        s += t[i];
    }
    return s;
}

// Makes text match literally inside an expression, so a.b becomes a\.b. The listed characters are
// ASCII, so the bytes of longer UTF-8 characters pass through unchanged.
std::string reescape(std::string_view t) {
    std::string s;
    for (char c : t) {
        if (std::string_view("\\^$.|?*+()[]{}-/#").find(c) != std::string_view::npos) s += '\\';
        s += c;
    }
    return s;
}

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// \uXXXX and \UXXXXXXXX become the characters they name; other escapes stay.
std::string expandunicode(std::string_view re) {
    std::string s;
    for (size_t i = 0; i < re.size(); ++i) {
        if (re[i] == '\\' && i + 1 < re.size()) {
            char d = re[i + 1];
            size_t len = d == 'u' ? 4 : d == 'U' ? 8 : 0;
            if (len && i + 2 + len <= re.size()) {
                unsigned long cp = 0;
                bool ok = true;
                for (size_t k = 0; k < len && ok; ++k) {
                    int h = hexval(re[i + 2 + k]);
                    ok = h >= 0;
                    cp = cp * 16 + static_cast<unsigned long>(h);
                }
                if (ok) {
                    std::string ch;
                    appendutf8(ch, cp);
                    // A character special to expressions stays literal.
                    s += cp < 0x80 ? reescape(ch) : ch;
                    i += 1 + len;
                    continue;
                }
            }
            // Other escapes are copied as a pair, so the second half of an escaped backslash is
            // not taken for the start of a new escape.
            s += re.substr(i, 2);
            ++i;
            continue;
        }
        s += re[i];
    }
    return s;
}

// Calls f(index, char, depth) for each character of the expression outside escapes and
// character classes, depth counting the groups open before it; stops when f answers true.
template <class F>
void walkre(std::string_view re, F f) {
    int depth = 0;
    bool inclass = false;
    for (size_t i = 0; i < re.size(); ++i) {
        char c = re[i];
        if (c == '\\') {
            ++i;
        } else if (inclass) {
            inclass = c != ']';
        } else if (c == '[') {
            inclass = true;
            if (i + 1 < re.size() && re[i + 1] == ']') ++i;
        } else {
            // Leaving comes before the call and entering after it, so both parentheses of an
            // outermost group are reported at depth 0.
            if (c == ')') --depth;
            if (f(i, c, depth)) return;
            if (c == '(') ++depth;
        }
    }
}

// Whether the first "(" of the expression closes at its last character.
bool outerparens(std::string_view re) {
    // Matching end characters are not enough: in (a)(b) the first group closes at index 2 of 6
    // characters, so the answer is false, while (a|b) closes at index 4 of 5 and passes.
    if (re.size() < 2 || re.front() != '(' || re.back() != ')') return false;
    size_t close = 0;
    walkre(re, [&](size_t i, char c, int depth) {
        if (c == ')' && depth == 0) close = i;
        return close != 0;
    });
    return close + 1 == re.size();
}

// Whether the expression has a "|" outside every group and class.
bool toplevelbar(std::string_view re) {
    bool bar = false;
    walkre(re, [&](size_t, char c, int depth) { return bar = c == '|' && depth == 0; });
    return bar;
}

// Needed before joining expressions: a|b followed by c would otherwise mean a or bc, not (?:a|b)c.
std::string atom(const std::string& re) { return toplevelbar(re) ? "(?:" + re + ")" : re; }

pcre2_code* compile(const std::string& re, uint32_t options) {
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(),
                                     PCRE2_UTF | PCRE2_UCP | options, &err, &off, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw folvane::ValueError(fmt::format("Bad regular expression /{}/ at offset {}: {}", re, off,
                                              reinterpret_cast<const char*>(buf)));
    }
    return code;
}

uint32_t capturecount(const std::string& re) {
    pcre2_code* c = compile(re, 0);
    uint32_t n = 0;
    pcre2_pattern_info(c, PCRE2_INFO_CAPTURECOUNT, &n);
    pcre2_code_free(c);
    return n;
}

}  // namespace

// ---- String -------------------------------------------------------------------------

struct String::Compiled {
    // Both pointers are owned here. PCRE2's free functions accept null, so the destructor also
    // works when compiling threw before they were set.
    pcre2_code* code = nullptr;
    pcre2_match_data* md = nullptr;
    uint32_t group = 1;       // the capturing group that holds a kept result
    std::bitset<256> first;   // bytes a match can start with, when `filter`
    bool filter = false;
    size_t minlen = 0;
    bool empty = true;        // may match without reading anything
    ~Compiled() {
        pcre2_match_data_free(md);
        pcre2_code_free(code);
    }
};

String::String(std::string expr, bool k, Group* parent, std::string t) : Parser({}, nullptr, std::move(t)), keep(k) {
    expr = expandunicode(expr);
    setre(keep ? "(" + expr + ")" : expr);
    if (parent) {
        index = parent->index + 1;
        parent->append(this);
    }
}

String::~String() = default;

void String::setre(std::string expr) {
    re = std::move(expr);
    name_ = "/" + re + "/";
    // Compiled now, so that a bad expression fails when the grammar is built.
    auto c = std::make_unique<Compiled>();
    c->code = compile(re, PCRE2_ANCHORED);
    pcre2_jit_compile(c->code, PCRE2_JIT_COMPLETE);
    c->md = pcre2_match_data_create_from_pattern(c->code, nullptr);
    // The start-of-match facts come from an unanchored compile: PCRE2 works them out only
    // for patterns it may have to search with.
    pcre2_code* probe = compile(re, 0);
    uint32_t empty = 1, type = 0, minlen = 0;
    pcre2_pattern_info(probe, PCRE2_INFO_MATCHEMPTY, &empty);
    pcre2_pattern_info(probe, PCRE2_INFO_FIRSTCODETYPE, &type);
    pcre2_pattern_info(probe, PCRE2_INFO_MINLENGTH, &minlen);
    c->minlen = minlen;
    c->empty = empty != 0;
    // An expression that can match nothing may succeed before any byte, or at the end of the text,
    // so a first-byte filter would wrongly reject it.
    if (!empty) {
        if (type == 1) {
            uint32_t cu = 0;
            pcre2_pattern_info(probe, PCRE2_INFO_FIRSTCODEUNIT, &cu);
            c->first.set(cu & 0xFF);
            c->filter = true;
            // A caseless first letter may start with either case.
            uint32_t opts = 0;
            pcre2_pattern_info(probe, PCRE2_INFO_ALLOPTIONS, &opts);
            if (opts & PCRE2_CASELESS) c->filter = false;
        } else if (type == 0) {
            // The bitmap holds one bit per byte value in 32 bytes: for value 65 the test looks at
            // byte 8, bit 1. A null pointer means PCRE2 has no such table, and the filter stays
            // off.
            const uint8_t* bits = nullptr;
            pcre2_pattern_info(probe, PCRE2_INFO_FIRSTBITMAP, &bits);
            if (bits) {
                for (int b = 0; b < 256; ++b)
                    if (bits[b / 8] & (1u << (b % 8))) c->first.set(b);
                c->filter = true;
            }
        }
    }
    pcre2_code_free(probe);
    // Recompiling keeps the group number; merge then sets the one that suits the joined
    // expression.
    if (compiled_) c->group = compiled_->group;
    compiled_ = std::move(c);
}

// The returned list is what should stand in place of the pair: this alone if it absorbed the other
// parser, or both unchanged.
std::vector<Parser*> String::merge(Parser* other, std::string_view mode) {
    auto* o = dynamic_cast<String*>(other);
    if (!o) return {this, other};
    // Only a choice's alternatives become one alternation: an interleave must see each
    // of its children match on its own.
    if (mode == "|") {
        // Outer parentheses are stripped so that one group spans the alternatives: (a) and (b)
        // give (a|b), with the result in group 1. Groups that open with (? keep theirs, so (?:a)
        // and b give ((?:a)|b).
        std::string b = outerparens(o->re) && o->re.compare(0, 2, "(?") != 0 ? o->re.substr(1, o->re.size() - 2) : o->re;
        std::string a = outerparens(re) && re.compare(0, 2, "(?") != 0 ? re.substr(0, re.size() - 1) : "(" + re;
        keep = keep || o->keep;
        setre(a + "|" + b + ")");
        compiled_->group = 1;
        return {this};
    }
    // One String returns one kept text, so two kept ones must stay apart.
    if (keep && o->keep) return {this, other};
    // Captures on the left shift the right side's number, so this is counted before setre changes
    // `re`. An unkept (x)y has one capture; joined to a kept (z), the result is in group 2.
    uint32_t group = keep ? compiled_->group : capturecount(re) + o->compiled_->group;
    keep = keep || o->keep;
    setre(atom(re) + atom(o->re));
    compiled_->group = group;
    return {this};
}

bool String::matchesempty() const { return compiled_->empty; }

bool String::go(GlobalState& gs, size_t pos, Value& out, size_t& end) const {
    const Compiled& k = *compiled_;
    const size_t n = gs.size();
    // Cheap rejections before calling PCRE2. pos must not exceed n, or the unsigned subtraction
    // wraps. minlen counts characters, and each takes at least one byte, so comparing it with the
    // bytes left rejects no possible match.
    if (n - pos < k.minlen || (k.filter && (pos >= n || !k.first[static_cast<unsigned char>(gs.str[pos])])))
        return gs.fail(Failure::NotFound, pos, this);
    // The text was made valid UTF-8 when the parse began, so PCRE2 need not check it on
    // every call (which would cost the whole rest of the text each time).
    int rc = pcre2_match(k.code, reinterpret_cast<PCRE2_SPTR>(gs.str.data()), n, pos, PCRE2_NO_UTF_CHECK, k.md,
                         nullptr);
    if (rc < 0) return gs.fail(Failure::NotFound, pos, this);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(k.md);
    end = ov[1];
    if (keep) {
        // rc is one more than the highest group that was set. With the result in group 2 and rc =
        // 2, that group took no part, and the kept text is empty.
        if (static_cast<uint32_t>(rc) > k.group && ov[2 * k.group] != PCRE2_UNSET)
            out = Value(gs.str.substr(ov[2 * k.group], ov[2 * k.group + 1] - ov[2 * k.group]));
        else
            out = Value(std::string());
    } else {
        out = Value();
    }
    return true;
}

// ---- Reference ----------------------------------------------------------------------

Reference::Reference(int n, bool d, Group* parent, std::string t)
    : Parser({}, nullptr, std::move(t)), backref(n), dump(d), name_("\\" + std::to_string(n)) {
    if (parent) {
        index = parent->index + 1;
        parent->append(this);
    }
}

bool Reference::go(GlobalState& gs, size_t pos, Value& out, size_t& end) const {
    const std::string* v = gs.getcapture(backref);
    // A number that holds nothing yet matches nothing: an empty value would match
    // anywhere and hide a grammar fault.
    if (!v || v->empty() || !gs.slice(pos).starts_with(*v))
        return gs.fail(Failure::Backref, pos, this, v ? *v : std::string());
    end = pos + v->size();
    out = dump ? Value() : Value(*v);
    return true;
}

// ---- parseusfm ----------------------------------------------------------------------

Value parseusfm(const std::string& source, const Parser& parser, double timeout, bool isdata) {
    std::string text;
    if (isdata) {
        text = source;
    } else {
        std::ifstream in(source, std::ios::binary);
        if (!in) throw folvane::FileNotFoundError(source + ": cannot open");
        std::ostringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }
    // Required because String::go tells PCRE2 to skip its own UTF-8 check.
    utf8sanitise(text);
    return parsetext(text, parser, timeout);
}

Value parsetext(std::string& text, const Parser& parser, double timeout) {
    // The caller's buffer is moved in, not copied, and moved back on success and in both handlers.
    // While the parser runs, `text` must not be used, and it must already be valid UTF-8.
    GlobalState gs(std::move(text), timeout);
    try {
        Value v = parser.parse(gs);
        text = std::move(gs.str);
        return v;
    } catch (NoParseError& e) {
        e.state.gs = nullptr;  // gs goes; the position, line and column stay
        text = std::move(gs.str);
        throw;
    } catch (...) {
        text = std::move(gs.str);
        throw;
    }
}

// ---- builder ------------------------------------------------------------------------

const StrMap<std::string>& UsfmParserBackend::builtins() {
    // Keys are lower case because match lowers a name before looking it up. The text expression
    // stops before a bar or an unescaped marker: from "grace \p" it takes "grace " with the space.
    static const StrMap<std::string> t = {
        {"ws", R"(\s)"},
        {"text", R"((?:[^\\|]++|\\[\\|~/])+)"},
        {"word", R"([^\s\\|]+)"},
        {"bool", R"((?:true|false))"},
    };
    return t;
}

UsfmParserBackend::UsfmParserBackend() : pool(std::make_shared<ParserPool>()) {}

// Names the innermost open element or attribute, which labels the parsers built inside it. The
// name ends with the group's mode, so para& gives para.
std::string UsfmParserBackend::to() const {
    if (nodes.empty()) return {};
    const Group* g = nodes.back();
    return g->name.substr(0, g->name.size() - g->mode.size());
}

Group* UsfmParserBackend::append(Group* context, const std::string& mode, std::optional<int> capture,
                                 std::optional<std::string> inref) {
    Group* g = pool->make<Group>(std::vector<Parser*>{}, "", mode, nullptr, Group::ResultFn{}, capture);
    g->to = to();
    g->inref = std::move(inref);
    if (context) {
        g->index = context->index + 1;
        context->append(g);
    }
    return g;
}

Group* UsfmParserBackend::append_seq(Group* c, std::optional<int> cap, std::optional<std::string> inref) {
    return append(c, "&", cap, std::move(inref));
}
Group* UsfmParserBackend::append_opt(Group* c) { return append(c, "?"); }
Group* UsfmParserBackend::append_or(Group* c) { return append(c, "|"); }
Group* UsfmParserBackend::append_plus(Group* c) { return append(c, "+"); }
Group* UsfmParserBackend::append_star(Group* c) { return append(c, "*"); }
Group* UsfmParserBackend::append_interleave(Group* c) { return append(c, "|+"); }
Group* UsfmParserBackend::append_group(int capture, Group* c) { return append(c, "&", capture); }

Group* UsfmParserBackend::attrib_start(GrammarNode, Group* context, std::string name, std::string fallback) {
    if (name == "*") name = "_default";
    Group* g = append(context, "&");
    g->name = name + "&";
    g->result = [name, fallback](Value v) { return Value(std::make_shared<Attribute>(name, v, fallback)); };
    nodes.push_back(g);
    return g;
}

Group* UsfmParserBackend::elem_start(GrammarNode, Group* context, const std::string& name) {
    Group* g = append(context, "&");
    g->name = name + "&";
    g->element = true;
    // The map is still empty at this point: the compiler fills it while the children are built, so
    // the function keeps a pointer and tests it at parse time. Elements hold the same pointer, so
    // the pool must outlive any further add on them.
    const StrMap<std::string>* pm = &g->propmap;
    g->result = [name, pm](Value v) {
        return Value(std::make_shared<Element>(v, name, pm->empty() ? nullptr : pm));
    };
    nodes.push_back(g);
    return g;
}

// Drops g and whatever was opened after it, so a node left open inside g does not label later
// parsers.
Group* UsfmParserBackend::closeto(Group* context, Group* g) {
    for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i] == g) {
            nodes.resize(i);
            break;
        }
    return context;
}

Group* UsfmParserBackend::attrib_end(Group* g, Group* context) { return closeto(context, g); }
Group* UsfmParserBackend::elem_end(Group* g, Group* context) { return closeto(context, g); }

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

}  // namespace

Group* UsfmParserBackend::match(std::string_view name, Group* context, bool dump) {
    if (name.empty()) return context;
    Parser* p = nullptr;
    if (quoted(name)) {
        p = pool->make<String>(reescape(expandescape(name.substr(1, name.size() - 2))), !dump);
    } else if (slashed(name)) {
        p = pool->make<String>(std::string(name.substr(1, name.size() - 2)), !dump);
    } else {
        // Terminals of the grammar come before the built-ins, so a grammar can redefine text or
        // word. An unknown name becomes a Skip, which checkprogress treats as reading nothing.
        std::string key = lower(name);
        if (auto it = terminals.find(key); it != terminals.end())
            p = it->second(*pool, dump);
        else if (auto b = builtins().find(key); b != builtins().end())
            p = pool->make<String>(b->second, !dump);
        else
            p = pool->make<Skip>();
    }
    p->to = to();
    p->index = context->index + 1;
    context->append(p);
    return context;
}

Group* UsfmParserBackend::backref(int capture, Group* context, bool dump) {
    Parser* p = pool->make<Reference>(capture, dump, nullptr, to());
    p->index = context->index + 1;
    context->append(p);
    return context;
}

void UsfmParserBackend::add_terminal(const std::string& name, std::string_view value) {
    std::string expr;
    if (quoted(value))
        expr = reescape(value.substr(1, value.size() - 2));
    else if (slashed(value))
        expr = std::string(value.substr(1, value.size() - 2));
    else
        return;
    // Builds a new String for each use, since keep differs between uses and merge rewrites a
    // String in place.
    terminals[lower(name)] = [expr](ParserPool& pool, bool dump) -> Parser* {
        return pool.make<String>(expr, !dump);
    };
}

Group* UsfmParserBackend::add_define(const std::string& name, GrammarNode, Group* context) {
    Group* g = append_seq(context, std::nullopt, name);
    g->name = name + "&";
    defines[name] = g;
    return g;
}

// Appends the same Group object to a second parent instead of copying it. The graph can therefore
// share groups and contain cycles, and code that walks it must remember what it has visited.
Group* UsfmParserBackend::ref(const std::string& name, Group* context) {
    auto it = defines.find(name);
    if (it == defines.end()) throw folvane::IndexError(name + " not in grammar");
    context->append(it->second);
    return it->second;
}

}  // namespace tarnel::validating
