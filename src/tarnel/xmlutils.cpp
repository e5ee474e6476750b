/*
 * Holds element trees in memory and moves them from and to XML text. Elements are placed in blocks
 * owned by an Arena, which a Document keeps alive, so the raw pointers between parents and
 * children own nothing and are good only as long as that arena. Reading goes from pugixml nodes
 * through fromPugi into such a tree; writing goes through writeel, which uses starttag and the
 * escaping functions. An element's text stands before its first child and its tail after its end
 * tag. Deep copying, reading, layout and writing keep their own stacks instead of recursing.
 */
#include "tarnel/xmlutils.h"

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "errors.h"

namespace tarnel {

std::string Pos::str() const { return std::to_string(l) + ":" + std::to_string(c); }

// The pointer leads into the map held by kw, so it must not be kept across a kwset, which replaces
// that map.
const std::string* Pos::kwget(std::string_view key) const {
    if (!kw) return nullptr;
    auto it = kw->find(key);
    return it == kw->end() ? nullptr : &it->second;
}

// Builds a changed copy of the map and puts it in place of the old one, so that another Pos
// referring to the old map does not see the new value.
void Pos::kwset(const std::string& key, std::string value) {
    Kw m = kw ? *kw : Kw();
    m[key] = std::move(value);
    kw = KwRef(std::move(m));
}

// ---- Attribute names

namespace {

// is_transparent lets the containers below be searched with a string_view, without building a
// std::string for each lookup.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Returns one shared address for equal names, whichever thread asks.
const std::string* AttrName::intern(std::string_view s) {
    // Each thread looks in its own map first, so that the shared set is locked only for a
    // name the thread has not met yet. The shared strings are never freed or moved.
    thread_local std::unordered_map<std::string_view, const std::string*, ViewHash, std::equal_to<>> mine;
    if (auto it = mine.find(s); it != mine.end()) return it->second;
    static std::mutex lock;
    static std::unordered_set<std::string, ViewHash, std::equal_to<>> names;
    const std::string* p;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = names.find(s);
        if (it == names.end()) it = names.emplace(s).first;
        p = &*it;
    }
    // The key must view the shared string and not s, whose characters may be gone after the call.
    mine.emplace(*p, p);
    return p;
}

// ---- Arena

ParentElement* Arena::make(std::string_view tag, AttribMap attribs, ParentElement* parent, const Pos& pos) {
    // A full block calls for a new one. The first call relies on this too, as blocks_.back() needs
    // a block to exist.
    if (inblock_ == kBlock) {
        // Each block is aligned to its own size and starts with a pointer to its arena, so
        // rounding an element's address down to a multiple of kBlockBytes finds the arena it
        // belongs to.
        auto* b = static_cast<unsigned char*>(std::aligned_alloc(kBlockBytes, kBlockBytes));
        if (!b) throw std::bad_alloc();
        *reinterpret_cast<Arena**>(b) = this;
        blocks_.push_back(b);
        inblock_ = 0;
    }
    // Built in place and never moved afterwards, so element pointers stay good while blocks_
    // grows. The parent is recorded, but the new element is not added to the parent's children.
    ParentElement* e = new (blocks_.back() + kFirst + inblock_ * sizeof(ParentElement)) ParentElement();
    ++inblock_;
    ++used_;
    e->tag.assign(tag);
    e->attrib = std::move(attribs);
    e->parent = parent;
    e->pos = pos;
    return e;
}

// Destroys elements by block and not by tree, so those removed from their parent, or never
// attached, are destroyed too.
Arena::~Arena() {
    for (size_t b = 0; b < blocks_.size(); ++b) {
        // Blocks before the last are full; the last holds inblock_ elements.
        size_t n = b + 1 == blocks_.size() ? inblock_ : kBlock;
        for (size_t i = 0; i < n; ++i)
            std::launder(reinterpret_cast<ParentElement*>(blocks_[b] + kFirst + i * sizeof(ParentElement)))
                ->~ParentElement();
        std::free(blocks_[b]);
    }
}

Document Document::create(std::string_view roottag, const AttribMap& attribs) {
    auto a = std::make_shared<Arena>();
    ParentElement* r = a->make(roottag, attribs);
    return Document(std::move(a), r);
}

// The copy gets an arena of its own and so does not depend on the life of this document. An empty
// document gives an empty one.
Document Document::copy() const {
    if (!root) return {};
    auto a = std::make_shared<Arena>();
    ParentElement* r = root->copy(true, nullptr, true, a.get());
    return Document(a, r);
}

// ---- Attributes

const std::string* ParentElement::get(std::string_view name) const {
    for (auto& kv : attrib)
        if (kv.first == name) return &kv.second;
    return nullptr;
}

std::string ParentElement::get(std::string_view name, std::string_view dflt) const {
    auto* v = get(name);
    return v ? *v : std::string(dflt);
}

// A known name keeps its place and a new one goes to the end, which fixes the order in which
// starttag writes them.
void ParentElement::set(std::string_view name, std::string value) {
    for (auto& kv : attrib)
        if (kv.first == name) {
            kv.second = std::move(value);
            return;
        }
    attrib.emplace_back(name, std::move(value));
}

bool ParentElement::erase(std::string_view name) {
    for (auto it = attrib.begin(); it != attrib.end(); ++it)
        if (it->first == name) {
            attrib.erase(it);
            return true;
        }
    return false;
}

// ---- Children

void ParentElement::append(ParentElement* child) {
    children.push_back(child);
    // A parent already set is left alone, so an element made by makeelement, or still belonging
    // elsewhere, keeps the one it has.
    if (!child->parent) child->parent = this;
}

// An index past the end appends. Unlike append it overwrites the child's parent, but it does not
// take the child out of its former parent's list.
void ParentElement::insert(size_t i, ParentElement* child) {
    if (i > children.size()) i = children.size();
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(i), child);
    child->parent = this;
}

// Only the list entry goes: the child keeps its parent pointer and its memory, and a child that is
// not in the list changes nothing.
void ParentElement::remove(ParentElement* child) {
    auto it = std::find(children.begin(), children.end(), child);
    if (it != children.end()) children.erase(it);
}

// A linear search, so stepping through siblings with getnext scans the list again at each step.
int ParentElement::index(const ParentElement* child) const {
    for (size_t i = 0; i < children.size(); ++i)
        if (children[i] == child) return static_cast<int>(i);
    return -1;
}

// The result has this element as its parent but is not yet among its children; append or insert
// puts it there. Without a position it takes this element's.
ParentElement* ParentElement::makeelement(std::string_view t, const AttribMap& attribs, const std::optional<Pos>& p) {
    return arena()->make(t, attribs, this, p ? *p : Pos(pos));
}

// Allocates from into if given, else from newparent's arena, else from this element's own. The
// copy is not added to newparent's children; that is left to the caller.
ParentElement* ParentElement::copy(bool deep, ParentElement* newparent, bool withchildren, Arena* into) const {
    Arena* a = into ? into : newparent ? newparent->arena() : arena();
    auto one = [a](const ParentElement* s, ParentElement* par) {
        ParentElement* e = a->make(s->tag, s->attrib, par, s->pos);
        e->text = s->text;
        e->tail = s->tail;
        return e;
    };
    ParentElement* res = one(this, newparent);
    if (!withchildren) return res;
    if (!deep) {
        // The shallow form lists the very same child elements, and their parent pointers still
        // lead to the original.
        res->children = children;
        return res;
    }
    // Pairs of (original, copy) whose children are still to be copied.
    std::vector<std::pair<const ParentElement*, ParentElement*>> todo{{this, res}};
    while (!todo.empty()) {
        auto [s, d] = todo.back();
        todo.pop_back();
        d->children.reserve(s->children.size());
        for (const ParentElement* c : s->children) {
            d->children.push_back(one(c, d));
            if (!c->children.empty()) todo.emplace_back(c, d->children.back());
        }
    }
    return res;
}

ParentElement* ParentElement::getprevious() const {
    if (!parent) return nullptr;
    int i = parent->index(this);
    // Index 0 has nothing before it, and -1 means the parent no longer lists this element; both
    // give nullptr.
    return i > 0 ? parent->children[i - 1] : nullptr;
}

ParentElement* ParentElement::getnext() const {
    if (!parent) return nullptr;
    int i = parent->index(this);
    return (i >= 0 && i + 1 < static_cast<int>(parent->children.size())) ? parent->children[i + 1] : nullptr;
}

void ParentElement::addprevious(ParentElement* el) {
    if (!parent) return;
    // Taking el out comes before the index is looked up, since it may shift this element. With
    // children a, b, c, c->addprevious(a) leaves b, c, finds c at 1 and gives b, a, c.
    if (el->parent) el->parent->remove(el);
    parent->insert(static_cast<size_t>(parent->index(this)), el);
}

void ParentElement::addnext(ParentElement* el) {
    if (!parent) return;
    // Removed first for the same reason as in addprevious: the index must be that of the list
    // after el has left it.
    if (el->parent) el->parent->remove(el);
    parent->insert(static_cast<size_t>(parent->index(this) + 1), el);
}

ParentElement* ParentElement::getprevious_sibling() const {
    // The element before this one in document order: the deepest last descendant of the
    // previous sibling, else the parent.
    if (!parent) return nullptr;
    ParentElement* p = getprevious();
    if (!p) return parent;
    while (!p->children.empty()) p = p->children.back();
    return p;
}

ParentElement* ParentElement::getnext_sibling() const {
    // The element after this subtree in document order.
    if (!parent) return nullptr;
    const ParentElement* e = this;
    // Climbs until an ancestor has a next sibling. In root[a[b], c], b has none, so the search
    // moves to a and returns c. Reaching the root gives nullptr.
    while (e->parent) {
        ParentElement* n = e->getnext();
        if (n) return n;
        e = e->parent;
    }
    return nullptr;
}

std::string ParentElement::str() const {
    std::string s = tag + "[";
    bool first = true;
    for (auto& kv : attrib) {
        // Names that begin with a space are kept in memory only; starttag leaves them out as well.
        if (!kv.first.empty() && kv.first[0] == ' ') continue;
        if (!first) s += ' ';
        first = false;
        s += '@';
        s += kv.first.view();
        s += "=\"";
        s += kv.second;
        s += '"';
    }
    return s + "]";
}

std::string ParentElement::debugstr() const {
    std::vector<const ParentElement*> path;
    for (const ParentElement* e = this; e; e = e->parent) path.push_back(e);
    std::string s;
    // path runs from this element up to the root, so it is read backwards to print the root first.
    for (size_t i = path.size(); i-- > 0;) {
        s += path[i]->str();
        if (i) s += '/';
    }
    return s;
}

// The list is complete before the caller sees it, so the tree may be changed while going through
// it.
std::vector<ParentElement*> ParentElement::iter() {
    std::vector<ParentElement*> res;
    walk([&](ParentElement* e) { res.push_back(e); });
    return res;
}

// ---- Text tests

bool isempty(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n') return false;
    return true;
}

bool isempty(const std::string* s) { return !s || isempty(std::string_view(*s)); }

bool hastext(const ParentElement* el, bool inside) { return !isempty(inside ? el->text : el->tail); }

// ---- Escaping

namespace {

// The first byte at or after i that writing may change: the five markup characters, a
// control character, or the lead byte of U+D800-U+DFFF or U+F000-U+FFFF.
size_t nextspecial(std::string_view s, size_t i) {
    const size_t n = s.size();
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // SSE2 compares bytes only as signed, so control characters are found by a maximum: max(v,
        // 0x1F) equals 0x1F exactly for bytes up to 0x1F.
        __m128i m = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        for (char c : {'&', '<', '>', '"', '\'', '\xED', '\xEF'}) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
        // Bit k of the mask stands for byte i + k, so the lowest set bit is the first hit.
        if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)))
            return i + static_cast<size_t>(std::countr_zero(bits));
    }
#endif
    // Handles the last bytes, fewer than 16, or the whole string where SSE2 is absent. It must
    // test for the same set of bytes as the block above.
    for (; i < n; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == 0xED || c == 0xEF) return i;
    }
    return n;
}

// How many bytes at i make a character that XML 1.0 cannot hold (0 for one it can): C0
// controls but tab, line feed and carriage return, U+FFFE, U+FFFF and surrogates.
size_t unxml(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r' ? 0 : 1;
    // Bytes past the end read as 0, so a sequence cut short is never read beyond the string.
    const auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)) return 3;
    // ED A0 80 is a surrogate and counts as 3 bytes, or 2 when the third is not a continuation
    // byte. ED 9F BF is U+D7FF, a valid character, and gives 0.
    if (c == 0xED && b(1) >= 0xA0 && b(1) <= 0xBF) return (b(2) & 0xC0) == 0x80 ? 3 : 2;
    return 0;
}

}  // namespace

// Copies unchanged runs whole and replaces what lies between them. For "a<b" it stops at 1, writes
// "a" and "&lt;", sets start to 2, then finds nothing more and writes "b".
void usfmToUsxEscapes(std::string& out, std::string_view s) {
    size_t start = 0;
    for (size_t i = nextspecial(s, 0); i < s.size(); i = nextspecial(s, i)) {
        const char* rep;
        size_t len = 1;
        switch (s[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        case '\'': rep = "&apos;"; break;
        default:
            // Characters no XML reader accepts become U+FFFD.
            len = unxml(s, i);
            rep = "\xEF\xBF\xBD";
            if (!len) {
                // The byte is allowed, so step past it, or nextspecial would return the same place
                // for ever. start stays put, which leaves the byte in the run still to be copied.
                ++i;
                continue;
            }
        }
        out.append(s.data() + start, i - start);
        out += rep;
        i += len;
        start = i;
    }
    out.append(s.data() + start, s.size() - start);
}

std::string usfmToUsxEscapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    usfmToUsxEscapes(out, s);
    return out;
}

// ---- Reading

namespace {

// Where a depth error was met: the node's offset in the parsed text, which the caller
// turns into a line.
struct TooDeep {
    ptrdiff_t offset;
};

// Copies the element r and everything below it into root, level by level with a stack
// of its own, so that no depth of input can exhaust the program's stack.
void fromPugi(const pugi::xml_node& r, ParentElement* root) {
    struct Frame {
        pugi::xml_node next;  // the next child to copy
        ParentElement* el;
        ParentElement* last = nullptr;  // the last element child copied, which takes text as its tail
    };
    std::vector<Frame> stack;
    // Copies the attributes and queues the children. The push may move the stack's storage, so a
    // Frame reference held by the loop is dead after this call.
    auto enter = [&](const pugi::xml_node& n, ParentElement* el) {
        for (auto a : n.attributes()) el->attrib.emplace_back(a.name(), a.value());
        stack.push_back({n.first_child(), el});
    };
    enter(r, root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        pugi::xml_node n = f.next;
        if (!n) {
            stack.pop_back();
            continue;
        }
        f.next = n.next_sibling();
        auto t = n.type();
        if (t == pugi::node_pcdata || t == pugi::node_cdata) {
            (f.last ? f.last->tail : f.el->text) += n.value();
        } else if (t == pugi::node_element) {
            // The stack size is the number of elements that enclose n, root included; up to
            // kMaxDepth of them are accepted.
            if (stack.size() > kMaxDepth) throw TooDeep{n.offset_debug()};
            ParentElement* c = f.el->arena()->make(n.name(), {}, f.el);
            f.el->children.push_back(c);
            // Must be set before enter, which can invalidate f.
            f.last = c;
            enter(n, c);
        }
    }
}

// The 1-based line of a byte offset into text.
size_t lineof(std::string_view text, ptrdiff_t offset) {
    size_t end = offset < 0 ? 0 : std::min(text.size(), static_cast<size_t>(offset));
    return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

// The tree of a parsed document; name and text say where a depth error was found.
Document fromPugiDoc(const pugi::xml_document& doc, const std::string& name,
                     const std::function<std::string()>& text) {
    pugi::xml_node r = doc.document_element();
    if (!r) return {};
    auto a = std::make_shared<Arena>();
    ParentElement* root = a->make(r.name());
    try {
        fromPugi(r, root);
    } catch (const TooDeep& d) {
        // text() is called only here, so that parsexml reads its file a second time only to report
        // a depth error.
        throw folvane::SyntaxError(fmt::format("{}: line {}: elements nested deeper than {} levels", name,
                                               lineof(text(), d.offset), kMaxDepth));
    }
    return Document(std::move(a), root);
}

// pugixml drops text made of white space alone by default; parse_ws_pcdata keeps it, as a space
// between two inline elements is content.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata;

}  // namespace

Document parsexml(const std::string& path) {
    std::error_code ec;
    // Checked beforehand so that a missing file has an error type of its own; other load failures
    // are raised as a SyntaxError.
    if (!std::filesystem::exists(path, ec)) throw folvane::FileNotFoundError("No such file: " + path);
    pugi::xml_document doc;
    auto res = doc.load_file(path.c_str(), kParseFlags, pugi::encoding_auto);
    if (!res)
        throw folvane::SyntaxError(path + ": " + res.description() + " at offset " + std::to_string(res.offset));
    return fromPugiDoc(doc, path, [&] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    });
}

Document parsexmlstring(std::string_view xml) {
    pugi::xml_document doc;
    // The text is taken as UTF-8 whatever its declaration says, whereas parsexml lets pugixml
    // detect the encoding.
    auto res = doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
    if (!res) throw folvane::SyntaxError(std::string("XML text: ") + res.description() + " at offset " +
                                         std::to_string(res.offset));
    return fromPugiDoc(doc, "XML text", [&] { return std::string(xml); });
}

// ---- Layout and writing

namespace {

bool isblock(const std::string& tag) {
    return tag == "para" || tag == "sidebar" || tag == "table" || tag == "chapter" || tag == "usx" || tag == "book";
}

void rstripws(std::string& s) {
    size_t n = s.size();
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
    s.resize(n);
}

// Puts a block element on a new line by rewriting the tail of the sibling before it. A first child
// gets no break, since that would alter its parent's text. Old trailing white space is stripped
// first, so a second run gives the same result.
void pretty(ParentElement* el, size_t indent, const std::string& step) {
    // Each level is (element, next child, indentation of its children).
    struct Frame {
        ParentElement* el;
        size_t next;
        size_t indent;
    };
    std::vector<Frame> stack{{el, 0, indent}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.el->children.size()) {
            stack.pop_back();
            continue;
        }
        ParentElement* c = f.el->children[f.next];
        bool block = isblock(c->tag);
        if (block && f.next > 0) {
            std::string& prevtail = f.el->children[f.next - 1]->tail;
            rstripws(prevtail);
            prevtail += '\n';
            // With a step of two spaces, the children of the root usx have indent 1 and get 2
            // spaces; blocks inside those get 4.
            prevtail.append(f.indent * step.size(), ' ');
        }
        // Advanced before the push below, which may leave f dangling.
        ++f.next;
        size_t inner = f.indent + (block ? 1 : 0);
        if (!c->children.empty()) stack.push_back({c, 0, inner});
    }
}

// Attribute values also keep their line ends and tabs, which an XML reader would
// otherwise turn into spaces.
void escapeAttribute(std::string& out, std::string_view v) {
    // The usual value has none of the three and is escaped in one go.
    if (findbyte<'\n', '\r', '\t'>(v) == v.size()) {
        usfmToUsxEscapes(out, v);
        return;
    }
    size_t start = 0;
    // Runs one step past the end so that the last piece is written by the same code. "a&#9;b"
    // comes from a, tab, b: "a" and the reference at 1, then "b" at 3.
    for (size_t i = 0; i <= v.size(); ++i) {
        const char* rep = nullptr;
        if (i < v.size()) {
            if (v[i] == '\n') rep = "&#10;";
            else if (v[i] == '\r') rep = "&#13;";
            else if (v[i] == '\t') rep = "&#9;";
            else continue;
        }
        usfmToUsxEscapes(out, v.substr(start, i - start));
        if (rep) out += rep;
        start = i + 1;
    }
}

// Leaves the tag open, because the caller decides between " />" and ">".
void starttag(std::string& out, const ParentElement* e) {
    out += '<';
    out += e->tag;
    for (auto& kv : e->attrib) {
        if (!kv.first.empty() && kv.first[0] == ' ') continue;
        out += ' ';
        out += kv.first.view();
        out += "=\"";
        escapeAttribute(out, kv.second);
        out += '"';
    }
}

// Writes root and everything below it; the tail of root itself is not written. With a
// flush, out is handed to it whenever it holds a megabyte, and emptied.
void writeel(std::string& out, const ParentElement* root, const std::function<void(std::string&)>& flush = {}) {
    std::vector<std::pair<const ParentElement*, size_t>> stack;
    // Returns true when the element was pushed and its end tag is still to come, false when it was
    // closed at once; in that case the caller must write its tail.
    auto open = [&](const ParentElement* e) {
        starttag(out, e);
        if (e->text.empty() && e->children.empty()) {
            out += " />";
            return false;
        }
        out += '>';
        usfmToUsxEscapes(out, e->text);
        stack.emplace_back(e, 0);
        return true;
    };
    open(root);
    while (!stack.empty()) {
        // Tested between elements, so one long text can take out past a megabyte. What remains at
        // the end is left for the caller to write.
        if (flush && out.size() >= (size_t(1) << 20)) {
            flush(out);
            out.clear();
        }
        auto& [e, i] = stack.back();
        if (i < e->children.size()) {
            // The index is advanced and c fetched before open, whose push may invalidate e and i.
            const ParentElement* c = e->children[i++];
            if (!open(c)) usfmToUsxEscapes(out, c->tail);
            continue;
        }
        out += "</";
        out += e->tag;
        out += '>';
        // Copied out because e refers into the stack and is gone after the pop.
        const ParentElement* done = e;
        stack.pop_back();
        if (!stack.empty()) usfmToUsxEscapes(out, done->tail);
    }
}

}  // namespace

void prettyxml(ParentElement* el, int indent) {
    // A negative indent counts as 0, which still puts blocks on lines of their own.
    std::string step(static_cast<size_t>(std::max(indent, 0)), ' ');
    pretty(el, isblock(el->tag) ? 1 : 0, step);
}

// An estimate for reserving memory: contents plus a fifth for escapes, plus perelement for tags
// and punctuation. An element with 100 bytes of contents and perelement 48 counts 168. A low guess
// costs only a reallocation.
size_t sizehint(const ParentElement* root, size_t perelement) {
    size_t n = 0;
    const_cast<ParentElement*>(root)->walk([&](const ParentElement* e) {
        size_t t = e->text.size() + e->tail.size();
        for (auto& kv : e->attrib) t += kv.first.size() + kv.second.size();
        n += t + t / 5 + perelement;
    });
    return n;
}

// A null root gives just the declaration and an empty line.
std::string writexml(const ParentElement* root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    if (root) out.reserve(out.size() + sizehint(root, 48));
    if (root) {
        // The tail of the root is not part of the document.
        writeel(out, root);
    }
    out += '\n';
    return out;
}

void writexml(std::ostream& out, const ParentElement* root) {
    // Written in pieces, so that a large book is never held whole as text.
    std::string buf = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    auto flush = [&](std::string& b) { out.write(b.data(), static_cast<std::streamsize>(b.size())); };
    if (root) writeel(buf, root, flush);
    buf += '\n';
    // Writes what writeel left below its flush limit. A failed write shows in the state of the
    // stream, which is for the caller to check.
    flush(buf);
}

}  // namespace tarnel
