#include "tarnel/usfmparser.h"

#include <algorithm>
#include <bit>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/usxmodel.h"

namespace tarnel {

namespace {

// Written out rather than taken from the C library, so the result does not depend on the locale
// and bytes above 0x7F can be passed as plain char.
inline bool isws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view lstrip(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isws(s[i])) ++i;
    return s.substr(i);
}

std::string_view strip(std::string_view s) {
    s = lstrip(s);
    size_t n = s.size();
    while (n && isws(s[n - 1])) --n;
    return s.substr(0, n);
}

bool isblank(std::string_view s) {
    for (char c : s)
        if (!isws(c)) return false;
    return true;
}

// Trims a narrower set than isws: a trailing form feed or vertical tab stays in the text.
void rstripInPlace(std::string& s) {
    size_t n = s.size();
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
    s.resize(n);
}

// The position reached after the given text, starting at pos.
Pos posafter(const Pos& pos, std::string_view s) {
    // Only line and column are taken over, so keywords attached to the starting position do not
    // travel with the result.
    Pos p(pos.l, pos.c);
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // A CR directly before LF is skipped and the LF does the counting, so CRLF is one line
        // break; a lone CR counts by itself. From 0:0, "a\r\nb" goes to 0:1, stays there for the
        // CR, then 1:0 and 1:1.
        if (c == '\n' || (c == '\r' && (i + 1 >= s.size() || s[i + 1] != '\n'))) {
            ++p.l;
            p.c = 0;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') {
            // UTF-8 continuation bytes (binary 10xxxxxx) are not counted, so columns are
            // characters and not bytes.
            ++p.c;
        }
    }
    return p;
}

// Splits off the first word: (word, rest after the whitespace run, offset of rest in s).
struct Split {
    std::string_view first, rest;
    size_t restoff;
};
// For "12 In the" this gives first "12", rest "In the" and restoff 3. Both views point into s, so
// s must outlive them, and rest runs to the very end of s, which ontext relies on when it cuts the
// string. Blank input gives two empty views.
Split splitfirst(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isws(s[i])) ++i;
    size_t a = i;
    while (i < s.size() && !isws(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && isws(s[i])) ++i;
    return {s.substr(a, b - a), s.substr(i), i};
}

// The categories that end a paragraph-level removeType: once a node of one of these has been
// closed, the search goes no further out.
const std::initializer_list<std::string_view> kParaCats = {"header",     "introduction", "list",  "otherpara", "sectionpara",
                                                           "versepara",  "title",        "chapter", "ident"};

bool contains(std::initializer_list<std::string_view> l, std::string_view s) {
    return std::find(l.begin(), l.end(), s) != l.end();
}

// From this version on, h_rem limits its paragraph to one line.
const Version kV32 = {3, 2};

// Doubles each backslash and escapes each tilde, so that resolving the escapes of running
// text afterwards gives back the text as it was written.
void protectescapes(std::string& s) {
    if (findbyte<'\\', '~'>(s) == s.size()) return;
    std::string out;
    out.reserve(s.size() + 8);
    for (char c : s) {
        if (c == '\\' || c == '~') out += '\\';
        out += c;
    }
    s.swap(out);
}

// Sets an attribute by a name held already, which compares as one pointer.
void setattr(ParentElement* el, const AttrName& name, std::string value) {
    for (auto& kv : el->attrib)
        if (kv.first == name) {
            kv.second = std::move(value);
            return;
        }
    el->attrib.emplace_back(name, std::move(value));
}


// CR LF and a lone CR end a line as LF does; the text keeps only LF.
void unifylineends(std::string& s) {
    size_t i = s.find('\r');
    if (i == std::string::npos) return;
    size_t o = i;
    for (; i < s.size(); ++i) {
        if (s[i] != '\r') {
            s[o++] = s[i];
        } else if (i + 1 >= s.size() || s[i + 1] != '\n') {
            s[o++] = '\n';
        }
    }
    s.resize(o);
}

// The offset and length of the first character at or after i that XML 1.0 cannot hold
// (C0 controls but tab and line feed, U+FFFE, U+FFFF; the text is valid UTF-8, so it has no
// surrogates), or npos.
std::pair<size_t, size_t> unxmlchar(std::string_view s, size_t i = 0) {
    auto at = [&](size_t k) -> size_t {
        auto c = static_cast<unsigned char>(s[k]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return 1;
        if (c == 0xEF && k + 2 < s.size() && static_cast<unsigned char>(s[k + 1]) == 0xBF &&
            (static_cast<unsigned char>(s[k + 2]) & 0xFE) == 0xBE)
            return 3;
        return 0;
    };
#if defined(__SSE2__)
    // Sixteen bytes at a time: only the bytes flagged (a control byte other than a tab or
    // a line end, or 0xEF) are looked at one by one.
    for (; i + 16 <= s.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        __m128i hit = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        for (char ok : {'\t', '\n', '\r'}) hit = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(ok)), hit);
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xEF))));
        for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit)); bits; bits &= bits - 1) {
            const size_t k = i + static_cast<size_t>(std::countr_zero(bits));
            if (size_t n = at(k)) return {k, n};
        }
    }
#endif
    for (; i < s.size(); ++i)
        if (size_t n = at(i)) return {i, n};
    return {std::string_view::npos, 0};
}

}  // namespace

std::string reftext(const std::string& book, const std::string& chapter, const std::string& verse) {
    return book + " " + chapter + ":" + verse;
}

// A marker value that no real node can have, used only for comparison and never dereferenced. It
// is distinct from null, which the parse loop takes to mean that nothing receives data.
USFMParser::PNode* const USFMParser::kDecline = reinterpret_cast<USFMParser::PNode*>(1);

USFMParser::USFMParser(std::string text, USFMParserOptions opts)
    : strict(opts.strict),
      expanded(opts.expanded),
      text_(std::move(text)),
      grammar_(opts.grammar ? opts.grammar : &Grammar::standard()),
      version_(opts.version.empty() ? Version{99} : opts.version),
      factory_(std::move(opts.factory)),
      lexer_(std::string_view(), this, opts.expanded, opts.strict) {
    hadbadutf8 = utf8sanitise(text_);
    unifylineends(text_);
    lexer_ = Lexer(text_, this, opts.expanded, opts.strict);
    hasunxml_ = unxmlchar(text_).first != std::string_view::npos;
}

std::string USFMParser::reference() const {
    return reftext(numbers.id, numbers.c, numbers.v);
}

void USFMParser::error(const std::string& msg, const Pos& pos) {
    Pos p = pos.valid() ? Pos(pos.l, pos.c) : Pos(-1, -1);
    std::string ref = reference();
    if (errors.size() >= kMaxErrors && !strict) {
        ++errorsleftout;
        return;
    }
    errors.push_back({msg, p, ref});
    if (strict) throw folvane::SyntaxError(fmt::format("{}: {} at line {}, char {}", ref, msg, p.l + 1, p.c + 1));
}

// ---- Nodes and the stack

USFMParser::PNode* USFMParser::newnode(Kind kind, const std::string& tag, std::string_view eltag, AttribMap attribs,
                                       const Pos& pos, bool withstyle, bool ispara) {
    if (!eltag.empty()) {
        // An element made while an attribute, version or number node is on top closes it first.
        // A milestone holds nothing: what follows it goes beside it.
        while (stack_.size() > 1 &&
               (!top()->el || top()->kind == Kind::Number || top()->kind == Kind::Attrib || top()->kind == Kind::Ms)) {
            PNode* t = pop();
            closenode(t);
        }
    }
    // Deeper nesting than any book needs is refused here, before anything is made, so
    // that the tree stays within what its walks and writers handle.
    if (!eltag.empty() && stack_.size() > kMaxDepth) throw TooDeep{};
    PNode& n = makenode();
    n.kind = kind;
    n.tag = tag;
    n.ispara = ispara;
    if (!eltag.empty()) {
        if (withstyle) {
            static const AttrName style("style");
            // A chapter, verse or note takes its number or caller next.
            if (attribs.empty() && (kind == Kind::Number || kind == Kind::Note)) attribs.reserve(2);
            if (attribs.empty())
                attribs.emplace_back(style, tag);
            else
                attribs.insert(attribs.begin(), {"style", tag});
        }
        ParentElement* par = top()->el;
        n.el = factory_ ? factory_(*arena_, eltag, attribs, par, pos) : arena_->make(eltag, std::move(attribs), par, pos);
        if (par) {
            par->children.push_back(n.el);
            n.el->parent = par;
        }
    }
    return &n;
}

USFMParser::PNode& USFMParser::makenode() {
    if (!free_.empty()) {
        PNode& n = *free_.back();
        free_.pop_back();
        n = PNode();
        return n;
    }
    constexpr size_t kNodeBlock = 256;
    size_t b = nodecount_ / kNodeBlock;
    if (b == nodeblocks_.size()) nodeblocks_.emplace_back(new PNode[kNodeBlock]);
    PNode& n = nodeblocks_[b][nodecount_++ % kNodeBlock];
    n = PNode();
    return n;
}

// Only takes the node off; callers pair it with closenode. There is no check for an empty stack,
// so loops around it test for a size above 1, which also keeps the root in place.
USFMParser::PNode* USFMParser::pop() {
    PNode* n = stack_.back();
    stack_.pop_back();
    return n;
}

void USFMParser::closenode(PNode* n) {
    if (n->ispara && n->el) {
        if (!n->el->children.empty())
            rstripInPlace(n->el->children.back()->tail);
        else
            rstripInPlace(n->el->text);
    }
    if (n->kind == Kind::Number && !n->done) {
        n->done = true;  // report once
        error(fmt::format("Missing number argument in '{}'", n->tag), n->el ? Pos(n->el->pos) : Pos());
    }
    removeattribnodes(n);
    // Attribute nodes stay: the lists of the nodes they belong to may still name them.
    if (n->kind != Kind::Attrib && n != root_ && !n->closed) {
        n->closed = true;
        closed_.push_back(n);
    }
}

void USFMParser::reuseclosed() {
    // A handler may still look at a node it closed, so nodes are freed between tokens,
    // and only those that nothing points to any longer: the stack, the parent, and the
    // attribute nodes open on the stack, which point to their nodes.
    auto held = [&](const PNode* n) {
        return n == parent_ || std::any_of(stack_.begin(), stack_.end(), [n](const PNode* s) {
                   return s == n || (s->kind == Kind::Attrib && s->target == n);
               });
    };
    size_t keep = 0;
    for (PNode* n : closed_) {
        if (held(n))
            closed_[keep++] = n;
        else
            free_.push_back(n);
    }
    closed_.resize(keep);
}

// Takes out one node from wherever it is and leaves those above it open. The root, at the bottom,
// is never removed, and a node that is not on the stack is ignored.
void USFMParser::removeFromStack(PNode* n) {
    auto it = std::find(stack_.begin(), stack_.end(), n);
    if (it != stack_.end() && it != stack_.begin()) stack_.erase(it);
}

// Attribute nodes are short-lived: they go when their target is closed or receives data of its
// own. If one of them was the receiver, the new top takes over, so later text does not reach a
// removed node.
void USFMParser::removeattribnodes(PNode* n) {
    if (n->attribnodes.empty()) return;
    for (PNode* a : n->attribnodes) {
        removeFromStack(a);
        if (parent_ == a) parent_ = top();
    }
    n->attribnodes.clear();
}

// Searches from the top down, leaving out the root, and closes the match with everything above it:
// with root, p, add, nd on the stack, removing "add" closes nd, then add, and returns p. An empty
// name matches the nearest open "ms" element. Without a match the stack is left as it was.
USFMParser::PNode* USFMParser::removeTag(std::string_view name, bool absenceok) {
    size_t k = stack_.size();
    while (k > 1) {
        --k;
        PNode* n = stack_[k];
        if (name.empty() ? (n->el && n->el->tag == "ms") : n->tag == name) {
            while (stack_.size() > k) closenode(pop());
            return top();
        }
    }
    if (!absenceok) error(fmt::format("Closing '{}' with no corresponding opening", name), lexer_.currpos());
    return top();
}

// Goes by the element's style attribute, not the node's tag. The result is empty for a node
// without an element or without a style.
std::string_view USFMParser::categoryOf(const PNode* n) const {
    if (!n->el) return {};
    const std::string* s = n->el->get("style");
    if (!s) return {};
    return grammar_->category(Grammar::parsetag(*s));
}

// Closes nodes from the top outwards. The depth and stop tests come before the pop, so a shallower
// or stop element stays open; the category test comes after, so the matching node is itself
// closed. Nodes without an element are closed on the way, and the root is never reached.
void USFMParser::removeType(std::initializer_list<std::string_view> cats, std::initializer_list<std::string_view> stops,
                            std::string_view kind) {
    int kd = kind.empty() ? 4 : Grammar::depth(kind);
    while (stack_.size() > 1) {
        PNode* n = top();
        if (!n->el) {
            closenode(pop());
            continue;
        }
        if (Grammar::depth(n->el->tag) < kd || contains(stops, n->el->tag)) break;
        pop();
        closenode(n);
        if (contains(cats, categoryOf(n))) break;
    }
}

// ---- Main loop

Document USFMParser::parse() {
    arena_ = std::make_shared<Arena>();
    dispatch_.clear();  // the grammar may have been extended since the last parse
    nodecount_ = 0;
    closed_.clear();
    free_.clear();
    stack_.clear();
    errors.clear();
    errorsleftout = 0;
    numbers = {};
    numberfrom_ = 0;
    root_ = &makenode();
    root_->el = arena_->make("usx", {{"version", "3.0"}});
    push(root_);
    parent_ = root_;
    lexer_.reset();
    while (auto tok = lexer_.next()) {
        if (!closed_.empty()) reuseclosed();
        if (auto* t = std::get_if<Tag>(&*tok)) {
            rawline_ = nullptr;
            ontag(*t);
            continue;
        }
        if (!parent_) continue;
        if (auto* s = std::get_if<String>(&*tok)) {
            checkxmlchars(s->s, s->pos, true);
            if (parent_ == rawline_) protectescapes(s->s);
            ontext(parent_, std::move(*s));
        } else if (auto* a = std::get_if<Attribs>(&*tok)) {
            for (auto& kv : a->values) checkxmlchars(kv.second, a->pos, false);
            onattribs(parent_, a->values, a->pos);
        } else if (auto* d = std::get_if<AttribText>(&*tok)) {
            checkxmlchars(d->s, d->pos, false);
            ondefattrib(parent_, d->s, d->pos);
        }
        else if (auto* o = std::get_if<OptBreak>(&*tok))
            onoptbreak(parent_, o->pos);
    }
    if (errorsleftout)
        errors.push_back({fmt::format("More problems found and not listed: {}", errorsleftout), Pos(), ""});
    return Document(arena_, root_->el);
}

void USFMParser::checkxmlchars(std::string_view s, const Pos& pos, bool text) {
    if (!hasunxml_) return;
    for (auto [i, n] = unxmlchar(s); i != std::string_view::npos; std::tie(i, n) = unxmlchar(s, i + n)) {
        char32_t cp = n == 1 ? static_cast<unsigned char>(s[i]) : 0xFFFE + (static_cast<unsigned char>(s[i + 2]) & 1);
        error(fmt::format("Character U+{:04X} cannot be kept in USX, which has U+FFFD in its place",
                          static_cast<uint32_t>(cp)),
              text ? posafter(pos, s.substr(0, i)) : pos);
    }
}

// Name and category handlers are both looked up by the base that parsetag returns, but the cache
// key is the full name. An empty name counts as a milestone. A name with no category becomes
// "internal", which has no category handler, so without a handler by name it ends in h_unknown.
const USFMParser::Dispatch& USFMParser::dispatch(const std::string& name) {
    if (auto it = dispatch_.find(name); it != dispatch_.end()) return it->second;
    Dispatch d;
    std::string_view base = Grammar::parsetag(name);
    d.cat = name.empty() ? std::string_view("milestone") : grammar_->category(base);
    if (d.cat.empty()) d.cat = "internal";
    auto& th = taghandlers();
    if (auto it = th.find(base); it != th.end()) d.byname = it->second;
    auto& ch = cathandlers();
    if (auto it = ch.find(d.cat); it != ch.end()) d.bycat = it->second;
    return dispatch_.emplace(name, d).first->second;
}

void USFMParser::ontag(const Tag& tag) {
    const Dispatch& d = dispatch(tag.name);
    try {
        for (Handler h : {d.byname, d.bycat}) {
            if (!h) continue;
            PNode* r = (this->*h)(tag, d.cat);
            if (r != kDecline) {
                parent_ = r;
                return;
            }
        }
        parent_ = h_unknown(tag, d.cat);
    } catch (const TooDeep&) {
        error(fmt::format("'{}' nested deeper than {} levels: the marker is left out", tag.str(), kMaxDepth), tag.pos);
    } catch (const folvane::SyntaxError&) {
        throw;
    } catch (const std::exception& e) {
        error(e.what(), lexer_.currpos());
    }
}

// The node that holds an element for data arriving at n: an attribute node passes it to
// the node it belongs to, a version node to the root.
static USFMParser::PNode* elnode(USFMParser::PNode* n, USFMParser::PNode* root) {
    while (n && !n->el) n = n->kind == USFMParser::Kind::Attrib ? n->target : root;
    return n;
}

// Attributes that reach the root follow no marker: the book has nowhere to keep them, so
// they are reported rather than left for a writer to lose.
void USFMParser::strayattribs(const PNode* e, const Pos& pos) {
    if (e == root_) error("Attributes following no marker", pos);
    // A paragraph's attributes stand right after its marker (from 3.2); after its text
    // they belong to nothing written there, and a writer has no place to put them.
    else if (e->ispara && (!e->el->text.empty() || !e->el->children.empty()))
        error(fmt::format("Attributes following the text of '{}'", e->tag), pos);
}

// A chapter or verse takes attributes only before its number: a list after the number
// ends it and belongs to the element that holds it (a char's closing list).
USFMParser::PNode* USFMParser::pastnumber(PNode* n) {
    if (n->kind != Kind::Number || !n->done) return n;
    removeTag(n->tag, true);
    return parent_ = top();
}

void USFMParser::onattribs(PNode* n, AttribMap& a, const Pos& pos) {
    n = pastnumber(n);
    PNode* e = elnode(n, root_);
    if (!e) return;
    strayattribs(e, pos);
    e->el->attrib.reserve(e->el->attrib.size() + a.size());
    for (auto& kv : a) setattr(e->el, kv.first, std::move(kv.second));
    removeattribnodes(n);
}

void USFMParser::ondefattrib(PNode* n, const std::string& v, const Pos& pos) {
    n = pastnumber(n);
    PNode* e = elnode(n, root_);
    if (!e) return;
    strayattribs(e, pos);
    std::string_view key = grammar_->defattrib(e->tag);
    if (key.empty()) key = grammar_->defattrib(Grammar::parsetag(e->tag));
    if (key.empty()) key = (e->tag.size() >= 2 && e->tag.compare(e->tag.size() - 2, 2, "-e") == 0) ? "eid" : "_unknown_";
    // Only a figure's old bar-separated form is read back from _unknown_; on any other
    // marker the value has no USFM form to be written in, so the user is told.
    if (key == "_unknown_" && e->tag != "fig" && e != root_)
        error(fmt::format("No default attribute for '{}' to take '{}'", e->tag, v), pos);
    e->el->set(key, v);
    removeattribnodes(n);
}

void USFMParser::onoptbreak(PNode* n, const Pos& pos) {
    if (n->kind == Kind::Ms) {
        removeFromStack(n);
        closenode(n);
        n = parent_ = top();
    }
    PNode* e = elnode(n, root_);
    if (!e) return;
    // A break that reaches the book itself stands in no paragraph (after \usfm, say): no
    // writer can put it back there, so the user is told.
    if (e == root_) error("Break (//) following no marker", pos);
    ParentElement* ob = e->el->makeelement("optbreak", {}, pos);
    e->el->children.push_back(ob);
    removeattribnodes(n);
}

bool USFMParser::paraempty(PNode* n) const {
    if (n->seencontent) return false;
    if (!n->el->text.empty()) {
        n->seencontent = true;
        return false;
    }
    std::vector<const ParentElement*>& todo = paratodo_;
    todo.assign(n->el->children.begin(), n->el->children.end());
    while (!todo.empty()) {
        const ParentElement* e = todo.back();
        todo.pop_back();
        if (!e->text.empty() || !e->tail.empty()) {
            n->seencontent = true;
            return false;
        }
        todo.insert(todo.end(), e->children.begin(), e->children.end());
    }
    return true;
}

void USFMParser::textrule(PNode* n, std::string text) {
    ParentElement* el = n->el;
    if (!el) return;
    if (!el->children.empty()) {
        ParentElement* last = el->children.back();
        if (last->tail.empty()) {
            if (n->ispara && paraempty(n)) {
                last->tail.assign(lstrip(text));
            } else {
                last->tail = std::move(text);
            }
        } else if (!isblank(text)) {
            error(fmt::format("Unexpected extra text '{}' following '{}' following element {}[{}]", text, last->tail,
                              last->tag, last->get("style", "")),
                  last->pos);
            last->tail += text;
        }
    } else if (el->text.empty()) {
        size_t lead = text.size() - lstrip(text).size();
        if (lead < text.size()) {
            text.erase(0, lead);
            el->text = std::move(text);
        }
    } else if (!isblank(text)) {
        error(fmt::format("Unexpected extra text '{}' following '{}' in element {}[{}]", text, el->text, el->tag,
                          el->get("style", "")),
              el->pos);
        el->text += text;
    }
}

void USFMParser::ontext(PNode* n, String s) {
    switch (n->kind) {
    case Kind::Number: {
        std::string_view rest;
        Pos restpos;
        if (!n->done) {
            Split sp = splitfirst(s.s);
            // A backslash ends the number: what follows it (an escaped line end) is text.
            if (size_t bs = sp.first.find('\\'); bs != std::string_view::npos && bs > 0) {
                sp.restoff = static_cast<size_t>(sp.first.data() - s.s.data()) + bs;
                sp.rest = std::string_view(s.s).substr(sp.restoff);
                sp.first = sp.first.substr(0, bs);
            }
            std::string_view num = sp.first;
            if (num.empty() || num[0] < '0' || num[0] > '9')
                error(fmt::format("Bad verse or chapter number: '{}'", num),
                      n->el ? Pos(n->el->pos.l, n->el->pos.c + 2) : Pos());
            if (num.empty()) break;
            n->done = true;
            static const AttrName number("number");
            setattr(n->el, number, std::string(num));
            (n->el->tag == "chapter" ? numbers.c : numbers.v) = num;
            // Problems met between the marker and its number (in a front attribute list)
            // belong to this chapter or verse.
            for (size_t i = numberfrom_; i < errors.size(); ++i) errors[i].ref = reference();
            numberfrom_ = errors.size();
            rest = sp.rest;
            restpos = posafter(s.pos, std::string_view(s.s).substr(0, sp.restoff));
        } else {
            // What follows a verse's \vp or \va (or a chapter's \ca) begins its text: the
            // blanks before it part it from the number, as those after the number do.
            rest = lstrip(s.s);
            restpos = posafter(s.pos, std::string_view(s.s).substr(0, s.s.size() - rest.size()));
        }
        if (!isblank(rest)) {
            bool chapter = n->el->tag == "chapter";
            // rest is the end of s.s: keep that string's storage for it
            s.s.erase(0, s.s.size() - rest.size());
            std::string r = std::move(s.s);
            removeTag(n->tag, true);
            removeFromStack(n);  // when the search did not find it (a renamed node)
            if (chapter) push(newnode(Kind::Node, "p", "para", {}, restpos));
            parent_ = top();
            textrule(parent_, std::move(r));
            removeattribnodes(parent_);
            return;
        }
        break;
    }
    case Kind::Note:
        if (!n->done) {
            Split sp = splitfirst(s.s);
            n->done = true;
            static const AttrName caller("caller");
            setattr(n->el, caller, std::string(sp.first));
            if (!sp.rest.empty())
                textrule(n, std::string(sp.rest));
        } else {
            textrule(n, std::move(s.s));
        }
        break;
    case Kind::Id: {
        // The book's description is one line, as the id line is: line breaks and runs of
        // blanks become one blank. Text on the lines after the id line, before any other
        // marker, is more of it and must not replace the code read from the id line.
        auto describe = [&](std::string_view more) {
            more = strip(more);
            if (more.empty()) return;
            if (!n->el->text.empty()) n->el->text += ' ';
            appendoneline(n->el->text, more);
        };
        if (n->el->get("code")) {
            describe(s.s);
            break;
        }
        std::string_view t = lstrip(s.s);
        // The first three characters (not bytes) are the book code.
        size_t i = 0, chars = 0;
        while (i < t.size() && chars < 3) {
            unsigned char c = static_cast<unsigned char>(t[i]);
            i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            ++chars;
        }
        if (chars == 3 && i <= t.size()) {
            std::string code(t.substr(0, i));
            // A book code is three letters or digits; anything else cannot name a book,
            // nor be written back as one.
            if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
                error(fmt::format("Bad book code '{}'", code), s.pos);
            n->el->set("code", code);
            numbers.id = code;
            describe(t.substr(i));
        }
        break;
    }
    case Kind::Attrib:
        if (n->target && n->target->el) n->target->el->set(n->attrib, std::string(strip(s.s)));
        break;
    case Kind::Ms:
        if (isblank(s.s)) break;
        removeFromStack(n);
        closenode(n);
        parent_ = top();
        textrule(parent_, std::move(s.s));
        removeattribnodes(parent_);
        return;
    case Kind::Periph:
        if (!n->done && !isblank(s.s)) {
            n->done = true;
            // The title is the rest of the \periph line; what follows the line end is content.
            std::string_view t = lstrip(s.s);
            size_t lf = t.find('\n');
            n->el->set("alt", std::string(strip(t.substr(0, lf))));
            if (lf != std::string_view::npos && !isblank(t.substr(lf))) textrule(n, std::string(t.substr(lf + 1)));
        } else if (n->done) {
            textrule(n, std::move(s.s));
        }
        break;
    case Kind::USX: {
        std::string_view t = strip(s.s);
        if (!t.empty()) {
            root_->el->set("version", std::string(t));
            Version v;
            size_t a = 0;
            bool ok = true;
            while (ok) {
                size_t b = t.find('.', a);
                std::string_view piece = t.substr(a, b == std::string_view::npos ? t.npos : b - a);
                if (piece.empty() || piece.size() > 6 ||
                    !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    ok = false;
                else
                    v.push_back(std::stoi(std::string(piece)));
                if (b == std::string_view::npos) break;
                a = b + 1;
            }
            version_ = ok ? v : Version{3, 0};
        }
        break;
    }
    case Kind::Node:
        textrule(n, std::move(s.s));
        break;
    }
    removeattribnodes(n);
}

// ---- Handlers

void USFMParser::awaitnumber(std::string& number) {
    // Until the number is read, the reference does not name the one before.
    number.clear();
    numberfrom_ = errors.size();
}

USFMParser::PNode* USFMParser::h_para(const Tag& tag, std::string_view) {
    // Closes the paragraph before this one, but stops at a sidebar so that paragraphs can sit
    // inside it.
    removeType(kParaCats, {"sidebar"}, "para");
    PNode* n = newnode(Kind::Node, tag.name, "para", {}, tag.pos, true, true);
    if (expanded)
        if (const std::string* xp = tag.pos.kwget("xp")) n->el->set("xpand", *xp);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_c(const Tag& tag, std::string_view) {
    removeType(kParaCats, {"sidebar"}, "chapter");
    PNode* n = newnode(Kind::Number, tag.name, "chapter", {}, tag.pos, true, true);
    push(n);
    numbers.v.clear();  // a new chapter has no verse yet
    awaitnumber(numbers.c);
    return n;
}

USFMParser::PNode* USFMParser::h_v(const Tag& tag, std::string_view) {
    // Attribute and version nodes on top have had their text.
    // An unknown marker's content ends at a verse, so that no verse is read into it.
    while (stack_.size() > 1 && (!top()->el || top()->el->tag == "ms")) closenode(pop());
    if (top()->el->tag == "verse") removeTag(top()->tag, true);
    if (top()->el->tag == "chapter") {
        closenode(pop());
        push(newnode(Kind::Node, "p", "para", {}, tag.pos));
    }
    PNode* n = newnode(Kind::Number, tag.name, "verse", {}, tag.pos);
    push(n);
    awaitnumber(numbers.v);
    return n;
}

// Has two meanings: straight after a chapter number, while that node is still on top, it sets an
// attribute of the chapter; elsewhere it opens a paragraph.
USFMParser::PNode* USFMParser::h_cp(const Tag& tag, std::string_view cat) {
    if (tag.isend) return removeTag(tag.name);
    if (top()->el && top()->el->tag == "chapter") return h_attrib(tag, cat);
    PNode* n = newnode(Kind::Node, tag.name, "para", {}, tag.pos, true, true);
    push(n);
    return n;
}

// The same choice for verses: an attribute while the verse node is on top, otherwise a character
// run.
USFMParser::PNode* USFMParser::h_vp(const Tag& tag, std::string_view cat) {
    if (tag.isend) return removeTag(tag.name);
    if (top()->el && top()->el->tag == "verse") return h_attrib(tag, cat);
    PNode* n = newnode(Kind::Node, tag.name, "char", {}, tag.pos);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_attrib(const Tag& tag, std::string_view) {
    if (tag.isend) return removeTag(tag.name);
    PNode* t = top();
    // The marker's base name: what follows a "^" or "_" is no part of a name.
    const std::string base(Grammar::parsetag(tag.name));
    std::string_view allowed = base == "ca" ? "c" : base == "va" ? "v" : "";
    // A category belongs to a note or a sidebar; elsewhere it has nowhere to be written.
    const bool cat = base == "cat";
    if (cat && !(t->el && (t->el->tag == "note" || t->el->tag == "sidebar"))) allowed = "f, x, esb";
    if (!allowed.empty() && (cat || t->tag != allowed)) {
        error(fmt::format("Attrib marker '{}' found after '{}' but may only follow '{}'", tag.name, t->tag, allowed),
              tag.pos);
        // With no number to belong to, the alternative number stays in the text as a
        // character run, so that a second one does not overwrite the first.
        PNode* n = newnode(Kind::Node, tag.name, "char", {}, tag.pos);
        push(n);
        return n;
    }
    PNode& a = makenode();
    a.kind = Kind::Attrib;
    a.tag = tag.name;
    a.target = t;
    auto& at = Grammar::attribtags();
    auto it = at.find(base);
    a.attrib = it == at.end() ? base : it->second;
    t->attribnodes.push_back(&a);
    push(&a);
    return &a;
}

USFMParser::PNode* USFMParser::h_id(const Tag& tag, std::string_view) {
    // A book is named at the top of its file: inside a paragraph, a run or a note it would
    // make a book of that element's content, which nothing can write back.
    if (top() != root_ && top()->kind != Kind::USX)
        error(fmt::format("Book identification inside '{}'", top()->tag), tag.pos);
    PNode* n = newnode(Kind::Id, tag.name, "book", {}, tag.pos);
    lexer_.readLine();
    return n;
}

USFMParser::PNode* USFMParser::h_usfm(const Tag&, std::string_view) {
    // No element is made for this marker. Its text sets the root's version, and the node is closed
    // when the next element is made.
    PNode* n = newnode(Kind::USX, "", "", {}, Pos());
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_rem(const Tag& tag, std::string_view cat) {
    if (!versionAtLeast(version_, kV32)) return h_para(tag, cat);
    if (tag.isend) return removeTag(tag.name);
    removeType(kParaCats, {}, "para");
    PNode* n = newnode(Kind::Node, tag.name, "para", {}, tag.pos, true, true);
    push(n);
    // The remark's markers are its text, but one that starts a paragraph, chapter or
    // division is not: a remark cut short there must not swallow the book's structure.
    lexer_.readLine([this](std::string_view marker) {
        std::string_view base = Grammar::parsetag(marker);
        static constexpr std::string_view blocks[] = {"c", "id", "periph", "esb", "esbe", "rem", "tr"};
        return contains(kParaCats, grammar_->category(base)) ||
               std::find(std::begin(blocks), std::end(blocks), base) != std::end(blocks);
    });
    lexer_.appendtag(tag.name + "*");
    rawline_ = n;
    return n;
}

USFMParser::PNode* USFMParser::h_esb(const Tag& tag, std::string_view) {
    removeType(kParaCats, {"sidebar"}, "sidebar");
    PNode* n = newnode(Kind::Node, tag.name, "sidebar", {}, tag.pos);
    push(n);
    return n;
}

// Closes the sidebar with everything still open inside it; without an open sidebar an error is
// recorded.
USFMParser::PNode* USFMParser::h_esbe(const Tag&, std::string_view) { return removeTag("esb"); }

USFMParser::PNode* USFMParser::h_periph(const Tag& tag, std::string_view) {
    // A new division closes everything down to the book level, an open division included,
    // so that it never lands inside a paragraph of the one before.
    removeType({}, {}, "periph");
    // Made without a style attribute. The division's name arrives later as text and becomes "alt".
    PNode* n = newnode(Kind::Periph, tag.name, "periph", {}, tag.pos, false);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_ref(const Tag& tag, std::string_view) {
    // If the grammar gives this marker a category of its own, the handler for that category takes
    // over.
    if (grammar_->category("ref") != "internal") return kDecline;
    if (tag.isend) return removeTag(tag.name);
    PNode* n = newnode(Kind::Node, tag.name, "ref", {}, tag.pos, false);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_fig(const Tag& tag, std::string_view) {
    if (tag.isend) return removeTag(tag.name);
    PNode* n = newnode(Kind::Node, tag.name, "figure", {}, tag.pos);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_tr(const Tag& tag, std::string_view) {
    // Closes the previous row with its open cells, which brings the table back to the top so that
    // the new row joins it.
    removeTag(tag.name, true);
    while (stack_.size() > 1 && !top()->el) closenode(pop());
    if (top()->el->tag != "table") {
        removeType(kParaCats, {}, "table");
        // The table has no marker in the text, so its node has an empty tag and no style
        // attribute.
        push(newnode(Kind::Node, "", "table", {}, tag.pos, false));
    }
    PNode* n = newnode(Kind::Node, tag.name, "row", {}, tag.pos);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_cell(const Tag& tag, std::string_view) {
    // Closes the previous cell and whatever is open in it, but never leaves the row. An end marker
    // needs nothing beyond this.
    removeType({"cell"}, {"row"}, "cell");
    if (tag.isend) return top();
    PNode* n = newnode(Kind::Node, tag.name, "cell", {}, tag.pos);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_char(const Tag& tag, std::string_view) {
    if (tag.isend) return removeTag(tag.name);
    PNode* t = top();
    if (t->kind == Kind::Attrib && (t->tag == "cp" || t->tag == "vp")) {
        // The publishing number was the start of a character run after all.
        pop();
        closenode(t);
        // The value had been stored on the chapter or verse. It is taken back, and a character run
        // is opened to hold the nested marker.
        if (t->target && t->target->el) t->target->el->erase(t->attrib);
        push(newnode(Kind::Node, t->tag, "char", {}, tag.pos));
    }
    PNode* n = newnode(Kind::Node, tag.name, "char", {}, tag.pos);
    push(n);
    return n;
}

// Opens a nested run like h_char, but without turning a pending published number into one.
USFMParser::PNode* USFMParser::h_simplechar(const Tag& tag, std::string_view) {
    if (tag.isend) return removeTag(tag.name);
    PNode* n = newnode(Kind::Node, tag.name, "char", {}, tag.pos);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_note(const Tag& tag, std::string_view) {
    if (tag.isend) return removeTag(tag.name);
    PNode* n = newnode(Kind::Note, tag.name, "note", {}, tag.pos);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_notechar(const Tag& tag, std::string_view cat) {
    std::string c(cat);
    // A new note marker ends the previous one of the same category, so these need no end markers
    // of their own; the search stops at the note itself.
    removeType({c}, {"note"}, "char");
    if (tag.isend) return top();
    PNode* n = newnode(Kind::Node, tag.name, "char", {}, tag.pos);
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_xt(const Tag& tag, std::string_view) {
    bool closed = false;
    if (categoryOf(top()) == "crossreferencechar") {
        removeType({"crossreferencechar"}, {}, "char");
        closed = true;
    }
    if (!tag.isend) {
        PNode* n = newnode(Kind::Node, tag.name, "char", {}, tag.pos);
        push(n);
        return n;
    }
    // If the cross-reference run was closed above, the end marker is already served, and searching
    // again could close an outer node or report an error.
    if (!closed) return removeTag(tag.name);
    return top();
}

USFMParser::PNode* USFMParser::h_milestone(const Tag& tag, std::string_view) {
    if (tag.isend) {
        PNode* t = top();
        // An unknown marker that is ended this way turns out to be a proper milestone, so its
        // provisional flag is removed.
        if (t->el && t->el->get("x-bare", "") == "true" && categoryOf(t) != "standalone") t->el->erase("x-bare");
        return removeTag(tag.name);
    }
    PNode* n = newnode(Kind::Ms, tag.name, "ms", {}, tag.pos);
    // Left open so that attributes reach it; an end marker, text that is not blank or an optional
    // break closes it.
    push(n);
    return n;
}

USFMParser::PNode* USFMParser::h_standalone(const Tag& tag, std::string_view) {
    // Never pushed, so following text becomes its tail. The top is read afterwards because newnode
    // may have closed nodes.
    newnode(Kind::Node, tag.name, "ms", {{"x-bare", "true"}}, tag.pos);
    return top();
}

USFMParser::PNode* USFMParser::h_unknown(const Tag& tag, std::string_view) {
    if (tag.isend) {
        PNode* t = top();
        if (t->el && t->el->get("x-bare", "") == "true") {
            // The end marker shows that the unknown marker enclosed text, so the provisional "ms"
            // element becomes a "char". The node takes the end marker's name so that removeTag
            // finds it.
            t->el->erase("x-bare");
            t->tag = tag.name;
            t->el->tag = "char";
        }
        return removeTag(tag.name);
    }
    std::string msg = fmt::format("Unknown tag '{}'", tag.name);
    if (!top()->tag.empty()) msg += fmt::format(" in '{}'", top()->tag);
    error(msg, tag.pos);
    PNode* n = newnode(Kind::Node, tag.name, "ms", {{"x-bare", "true"}}, tag.pos);
    // Kept open as a flagged "ms" until an end marker shows what it was.
    push(n);
    return n;
}

const StrMap<USFMParser::Handler>& USFMParser::taghandlers() {
    static const StrMap<Handler> t = {
        {"c", &USFMParser::h_c},          {"cp", &USFMParser::h_cp},         {"esb", &USFMParser::h_esb},
        {"esbe", &USFMParser::h_esbe},    {"periph", &USFMParser::h_periph}, {"ref", &USFMParser::h_ref},
        {"rem", &USFMParser::h_rem},      {"tr", &USFMParser::h_tr},         {"v", &USFMParser::h_v},
        {"vp", &USFMParser::h_vp},        {"xt", &USFMParser::h_xt},         {"va", &USFMParser::h_attrib},
        {"ca", &USFMParser::h_attrib},    {"id", &USFMParser::h_id},         {"usfm", &USFMParser::h_usfm},
        {"fig", &USFMParser::h_fig},
    };
    return t;
}

// Categories missing from this table, "internal" among them, have no handler here and fall through
// to h_unknown.
const StrMap<USFMParser::Handler>& USFMParser::cathandlers() {
    static const StrMap<Handler> t = {
        {"attribute", &USFMParser::h_attrib},
        {"cell", &USFMParser::h_cell},
        {"char", &USFMParser::h_char},
        {"crossreference", &USFMParser::h_note},
        {"crossreferencechar", &USFMParser::h_notechar},
        {"footnote", &USFMParser::h_note},
        {"footnotechar", &USFMParser::h_notechar},
        {"introchar", &USFMParser::h_simplechar},
        {"listchar", &USFMParser::h_simplechar},
        {"milestone", &USFMParser::h_milestone},
        {"standalone", &USFMParser::h_standalone},
        {"header", &USFMParser::h_para},
        {"introduction", &USFMParser::h_para},
        {"list", &USFMParser::h_para},
        {"otherpara", &USFMParser::h_para},
        {"sectionpara", &USFMParser::h_para},
        {"versepara", &USFMParser::h_para},
        {"title", &USFMParser::h_para},
        {"chapter", &USFMParser::h_para},
        {"ident", &USFMParser::h_para},
    };
    return t;
}

}  // namespace tarnel
