/*
 * Builds, edits, copies, reads and writes XML trees whose elements know their parent. Parsing goes
 * through a temporary pugixml document, whose nodes are copied into elements of a fresh arena.
 * Edits only rearrange pointers, so an element taken out of a child list stays allocated until its
 * arena is destroyed. Attributes whose names begin with a space stay in the tree but are left out
 * of the written XML and of the debug strings. prettyxml changes the tails in the tree itself, so
 * it has to run before writexml for the layout to show.
 */
#include "tarnel/xmlutils.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <new>
#include <ostream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <pugixml.hpp>

#include "errors.h"

namespace tarnel {

std::string Pos::str() const { return std::to_string(l) + ":" + std::to_string(c); }

// The result points into the shared map. A later kwset on this position can free that map when no
// other copy holds it, so don't keep the pointer across one.
const std::string* Pos::kwget(std::string_view key) const {
    if (!kw) return nullptr;
    auto it = kw->find(key);
    return it == kw->end() ? nullptr : &it->second;
}

void Pos::kwset(const std::string& key, std::string value) {
    // Copies of a position share one map, so the change is made on a private copy that then
    // replaces the reference. Other positions copied from this one keep their old values.
    Kw m = kw ? *kw : Kw();
    m[key] = std::move(value);
    kw = KwRef(std::move(m));
}

// ---- Attribute names

namespace {

// The transparent hash lets both tables be searched with a view, without building a string first.
// Strings and views of the same characters must hash alike for this to work.
struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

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
        // Nodes of an unordered_set keep their address when the table grows, so the pointer can be
        // used after the lock is released.
        p = &*it;
    }
    // The key has to view the shared string, not s, whose characters belong to the caller and may
    // soon be gone.
    mine.emplace(*p, p);
    return p;
}

// ---- Arena

ParentElement* Arena::make(std::string_view tag, AttribMap attribs, ParentElement* parent, const Pos& pos) {
    // The slot index starts at kBlock, so the very first call allocates a block too. The 1025th
    // element opens the second block at slot 0.
    if (inblock_ == kBlock) {
        blocks_.emplace_back(new Slot[kBlock]);
        inblock_ = 0;
    }
    ParentElement* e = new (blocks_.back()[inblock_].bytes) ParentElement();
    // Counted only once the constructor has succeeded, because the destructor destroys exactly the
    // counted slots.
    ++inblock_;
    ++used_;
    e->tag.assign(tag);
    e->attrib = std::move(attribs);
    // Only the upward link is set. The caller has to add the element to the parent's children.
    e->parent = parent;
    e->pos = pos;
    e->arena = this;
    return e;
}

Arena::~Arena() {
    for (size_t b = 0; b < blocks_.size(); ++b) {
        // Only the last block can be partly filled: with 1500 elements, 1024 are destroyed in the
        // first block and 476 in the second.
        size_t n = b + 1 == blocks_.size() ? inblock_ : kBlock;
        for (size_t i = 0; i < n; ++i) std::launder(reinterpret_cast<ParentElement*>(blocks_[b][i].bytes))->~ParentElement();
    }
}

Document Document::create(std::string_view roottag, const AttribMap& attribs) {
    auto a = std::make_shared<Arena>();
    ParentElement* r = a->make(roottag, attribs);
    return Document(std::move(a), r);
}

Document Document::copy() const {
    if (!root) return {};
    auto a = std::make_shared<Arena>();
    std::function<ParentElement*(const ParentElement*, ParentElement*)> cp = [&](const ParentElement* s,
                                                                                 ParentElement* par) {
        // Allocating from the new arena makes the copy independent, so the source document may be
        // dropped while the copy lives on.
        ParentElement* e = a->make(s->tag, s->attrib, par, s->pos);
        e->text = s->text;
        e->tail = s->tail;
        e->textpos = s->textpos;
        e->tailpos = s->tailpos;
        e->children.reserve(s->children.size());
        for (auto* c : s->children) e->children.push_back(cp(c, e));
        return e;
    };
    return Document(a, cp(root, nullptr));
}

// ---- Attributes

const std::string* ParentElement::get(std::string_view name) const {
    for (auto& kv : attrib)
        if (kv.first == name) return &kv.second;
    return nullptr;
}

// The default stands in only for a missing attribute; one that is present but empty gives an empty
// string.
std::string ParentElement::get(std::string_view name, std::string_view dflt) const {
    auto* v = get(name);
    return v ? *v : std::string(dflt);
}

// An existing attribute is changed in place and a new one goes last, so the written order of the
// attributes stays stable.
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
    // A child that already has a parent keeps it, whereas insert() always overwrites the link.
    // Neither takes the child out of a former parent's list.
    if (!child->parent) child->parent = this;
}

void ParentElement::insert(size_t i, ParentElement* child) {
    // An index past the end means append: 9 with three children becomes 3.
    if (i > children.size()) i = children.size();
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(i), child);
    child->parent = this;
}

// The child's own parent link is left as it was, and a child that is not in the list is ignored.
void ParentElement::remove(ParentElement* child) {
    auto it = std::find(children.begin(), children.end(), child);
    if (it != children.end()) children.erase(it);
}

// Compares addresses, not contents. The result is also -1 for an element that names this one as
// its parent but was never added to the list.
int ParentElement::index(const ParentElement* child) const {
    for (size_t i = 0; i < children.size(); ++i)
        if (children[i] == child) return static_cast<int>(i);
    return -1;
}

// The new element points up to this one but is not yet among its children; append() or insert()
// completes the link. Without a position it takes this element's own.
ParentElement* ParentElement::makeelement(std::string_view t, const AttribMap& attribs, const std::optional<Pos>& p) {
    return arena->make(t, attribs, this, p ? *p : pos);
}

ParentElement* ParentElement::copy(bool deep, ParentElement* newparent, bool withchildren) const {
    // The copy is made in the arena of the tree it is to join, so that it lives as long as that
    // tree. It is not added to newparent's children here.
    Arena* a = newparent ? newparent->arena : arena;
    ParentElement* e = a->make(tag, attrib, newparent, pos);
    e->text = text;
    e->tail = tail;
    e->textpos = textpos;
    e->tailpos = tailpos;
    if (withchildren) {
        e->children.reserve(children.size());
        for (auto* c : children) {
            if (deep)
                e->children.push_back(c->copy(true, e, true));
            else
                e->children.push_back(c);
        }
    }
    return e;
}

ParentElement* ParentElement::getprevious() const {
    if (!parent) return nullptr;
    int i = parent->index(this);
    return i > 0 ? parent->children[i - 1] : nullptr;
}

ParentElement* ParentElement::getnext() const {
    if (!parent) return nullptr;
    int i = parent->index(this);
    // Without the test for i >= 0, an element missing from the list (index -1) would get the first
    // child as its neighbour.
    return (i >= 0 && i + 1 < static_cast<int>(parent->children.size())) ? parent->children[i + 1] : nullptr;
}

void ParentElement::addprevious(ParentElement* el) {
    if (!parent) return;
    // Removal must come before the index is taken, as it can shift this element. With children a,
    // b, c, putting a before c first leaves b, c, where c has index 1, and gives b, a, c; the old
    // index 2 would have put a last.
    if (el->parent) el->parent->remove(el);
    parent->insert(static_cast<size_t>(parent->index(this)), el);
}

void ParentElement::addnext(ParentElement* el) {
    if (!parent) return;
    // Removed first for the same reason as in addprevious(): with a, b, c, putting c after a
    // leaves a, b and inserts at 0 + 1, giving a, c, b.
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
    // Climbs until some ancestor has a next sibling, so the last child of one para leads to the
    // para after it. This element's own children are passed over.
    const ParentElement* e = this;
    while (e->parent) {
        ParentElement* n = e->getnext();
        if (n) return n;
        e = e->parent;
    }
    return nullptr;
}

// Values are not escaped, so the result suits messages but is not meant to be parsed.
std::string ParentElement::str() const {
    std::string s = tag + "[";
    bool first = true;
    for (auto& kv : attrib) {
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

// Recurses up to the root first, giving for example usx[]/para[@style="p"].
std::string ParentElement::debugstr() const { return parent ? parent->debugstr() + "/" + str() : str(); }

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

void usfmToUsxEscapes(std::string& out, std::string_view s) {
    // Copies whole runs between special characters instead of single bytes. For a<b, it appends a
    // and the entity in the loop, then the remaining b after it. Both quote marks are escaped, so
    // the same function serves text and attribute values.
    size_t start = 0;
    for (size_t i = findbyte<'&', '<', '>', '"', '\''>(s); i < s.size(); i = findbyte<'&', '<', '>', '"', '\''>(s, i + 1)) {
        const char* rep;
        switch (s[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        case '"': rep = "&quot;"; break;
        default: rep = "&apos;"; break;
        }
        out.append(s.data() + start, i - start);
        out += rep;
        start = i + 1;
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

// Character data before the first child element becomes the text of dst, and later data becomes
// the tail of the child before it. A para holding a, then a char holding b, then c gives para text
// a, char text b and char tail c. Data is appended, not assigned, because a comment or CDATA
// section can split it into several nodes.
void fromPugi(const pugi::xml_node& src, ParentElement* dst) {
    for (auto a : src.attributes()) dst->attrib.emplace_back(a.name(), a.value());
    ParentElement* lastchild = nullptr;
    for (auto n : src.children()) {
        auto t = n.type();
        if (t == pugi::node_pcdata || t == pugi::node_cdata) {
            if (lastchild)
                lastchild->tail += n.value();
            else
                dst->text += n.value();
        } else if (t == pugi::node_element) {
            ParentElement* c = dst->arena->make(n.name(), {}, dst);
            dst->children.push_back(c);
            fromPugi(n, c);
            lastchild = c;
        }
    }
}

Document fromPugiDoc(const pugi::xml_document& doc) {
    pugi::xml_node r = doc.document_element();
    if (!r) return {};
    auto a = std::make_shared<Arena>();
    ParentElement* root = a->make(r.name());
    fromPugi(r, root);
    return Document(std::move(a), root);
}

// The default flags drop nodes made only of whitespace, which would lose the space between two
// inline elements.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata;

}  // namespace

Document parsexml(const std::string& path) {
    std::error_code ec;
    // Checked apart from parsing so that a missing file is told from a malformed one.
    if (!std::filesystem::exists(path, ec)) throw folvane::FileNotFoundError("No such file: " + path);
    pugi::xml_document doc;
    auto res = doc.load_file(path.c_str(), kParseFlags, pugi::encoding_auto);
    if (!res)
        throw folvane::SyntaxError(path + ": " + res.description() + " at offset " + std::to_string(res.offset));
    return fromPugiDoc(doc);
}

Document parsexmlstring(std::string_view xml) {
    pugi::xml_document doc;
    // Text in memory is taken as UTF-8 whatever its XML declaration says, whereas parsexml detects
    // the encoding of the file.
    auto res = doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8);
    if (!res) throw folvane::SyntaxError(std::string("XML text: ") + res.description() + " at offset " +
                                         std::to_string(res.offset));
    return fromPugiDoc(doc);
}

// ---- Layout and writing

namespace {

// Only these tags start a new line. Others, including the rows and cells of a table, stay inline,
// as added whitespace there would become part of the content.
bool isblock(const std::string& tag) {
    return tag == "para" || tag == "sidebar" || tag == "table" || tag == "chapter" || tag == "usx" || tag == "book";
}

void rstripws(std::string& s) {
    size_t n = s.size();
    while (n && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\n' || s[n - 1] == '\r')) --n;
    s.resize(n);
}

void pretty(ParentElement* el, const std::string& indent, const std::string& step) {
    ParentElement* prev = nullptr;
    for (auto* c : el->children) {
        bool block = isblock(c->tag);
        // The line break goes into the tail of the sibling before the block, replacing whitespace
        // at its end, so a second run with the same step adds nothing. With a step of 2, the
        // second para under usx is preceded by a line feed and two spaces. A first child has no
        // such sibling and is not moved.
        if (block && prev) {
            rstripws(prev->tail);
            prev->tail += '\n';
            prev->tail += indent;
        }
        pretty(c, block ? indent + step : indent, step);
        prev = c;
    }
}

// Attribute values also keep their line ends and tabs, which an XML reader would
// otherwise turn into spaces.
void escapeAttribute(std::string& out, std::string_view v) {
    if (findbyte<'\n', '\r', '\t'>(v) == v.size()) {
        usfmToUsxEscapes(out, v);
        return;
    }
    size_t start = 0;
    // Runs one step past the end, where rep stays null, to flush the last piece. For a, line feed,
    // b, it writes a and the reference at index 1, then b at index 3.
    for (size_t i = 0; i <= v.size(); ++i) {
        const char* rep = nullptr;
        if (i < v.size()) {
            if (v[i] == '\n') rep = "&#10;";
            else if (v[i] == '\r') rep = "&#13;";
            else if (v[i] == '\t') rep = "&#9;";
            else continue;
        }
        // Pieces are escaped before the references are added, so the ampersand of a reference is
        // not escaped again.
        usfmToUsxEscapes(out, v.substr(start, i - start));
        if (rep) out += rep;
        start = i + 1;
    }
}

void writeel(std::string& out, const ParentElement* e, bool withtail = true) {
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
    // The short closed form is used only when there are neither children nor text; even a single
    // space of text gives a start and an end tag.
    if (!e->text.empty() || !e->children.empty()) {
        out += '>';
        usfmToUsxEscapes(out, e->text);
        for (auto* c : e->children) writeel(out, c);
        out += "</";
        out += e->tag;
        out += '>';
    } else {
        out += " />";
    }
    if (withtail) usfmToUsxEscapes(out, e->tail);
}

}  // namespace

void prettyxml(ParentElement* el, int indent) {
    // A negative indent counts as 0. When the starting element is not a block, its block children
    // begin at the left margin.
    std::string step(static_cast<size_t>(std::max(indent, 0)), ' ');
    pretty(el, isblock(el->tag) ? step : std::string(), step);
}

std::string writexml(const ParentElement* root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    if (root) {
        // The tail of the root is not part of the document.
        writeel(out, root, false);
    }
    out += '\n';
    return out;
}

void writexml(std::ostream& out, const ParentElement* root) { out << writexml(root); }

}  // namespace tarnel
