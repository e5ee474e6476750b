// Parent-linked XML elements for USX trees, and the USX reader and writer.
//
// Every element of one document lives in an Arena owned by the document handle:
// elements are allocated in large blocks and freed all at once, and the tree links
// (children, parent) are plain pointers into that arena. A Document keeps the arena
// alive; elements must not outlive it. Elements moved between documents keep living in
// the arena they were made in, so keep both documents alive when doing so.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnel {

// A source position: 0-based line and column (in characters), with optional extra values.
struct Pos {
    using Kw = std::map<std::string, std::string, std::less<>>;
    int l = -1;
    int c = -1;

    // The extra values: shared between copies and never changed in place. One pointer
    // wide (with the count beside the values), as every element holds three positions.
    class KwRef {
    public:
        KwRef() = default;
        KwRef(const KwRef& o) : p_(o.p_) {
            if (p_) p_->count.fetch_add(1, std::memory_order_relaxed);
        }
        KwRef(KwRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
        KwRef& operator=(const KwRef& o) {
            KwRef t(o);
            std::swap(p_, t.p_);
            return *this;
        }
        KwRef& operator=(KwRef&& o) noexcept {
            KwRef t(std::move(o));
            std::swap(p_, t.p_);
            return *this;
        }
        ~KwRef() {
            if (p_ && p_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
        }
        explicit KwRef(Kw values) : p_(new Shared{std::move(values), {1}}) {}
        explicit operator bool() const { return p_ != nullptr; }
        const Kw& operator*() const { return p_->values; }
        const Kw* operator->() const { return &p_->values; }

    private:
        struct Shared {
            Kw values;
            std::atomic<long> count;
        };
        Shared* p_ = nullptr;
    };
    KwRef kw;

    Pos() = default;
    Pos(int line, int col) : l(line), c(col) {}
    bool valid() const { return l >= 0; }
    std::string str() const;  // "line:col"
    const std::string* kwget(std::string_view key) const;
    void kwset(const std::string& key, std::string value);
};

// A position without extra values: the compact form each element of a tree keeps (only the
// lexer's markers carry extra values, which the parser turns into attributes).
struct TextPos {
    int l = -1;
    int c = -1;
    TextPos() = default;
    TextPos(const Pos& p) : l(p.l), c(p.c) {}
    operator Pos() const { return Pos(l, c); }
    bool valid() const { return l >= 0; }
    std::string str() const { return Pos(l, c).str(); }
};

// An attribute name. There are few distinct names, so each is held once for the whole
// program: a name is one pointer, and the attribute list of an element stays small.
class AttrName {
public:
    AttrName() : s_(intern({})) {}
    AttrName(std::string_view s) : s_(intern(s)) {}
    AttrName(const char* s) : s_(intern(s)) {}
    AttrName(const std::string& s) : s_(intern(s)) {}

    const std::string& str() const { return *s_; }
    operator const std::string&() const { return *s_; }
    std::string_view view() const { return *s_; }
    bool empty() const { return s_->empty(); }
    size_t size() const { return s_->size(); }
    char operator[](size_t i) const { return (*s_)[i]; }

    friend bool operator==(const AttrName& a, const AttrName& b) { return a.s_ == b.s_; }
    friend bool operator==(const AttrName& a, std::string_view b) { return *a.s_ == b; }
    friend bool operator==(const AttrName& a, const char* b) { return *a.s_ == b; }
    friend bool operator==(const AttrName& a, const std::string& b) { return *a.s_ == b; }

private:
    // The one copy of a name; safe to call from any thread.
    static const std::string* intern(std::string_view s);
    const std::string* s_;
};

using AttribMap = std::vector<std::pair<AttrName, std::string>>;

class Arena;

// The readers refuse (or, for USFM, do not open) elements nested deeper than this below
// the root. Real books nest fewer than ten levels; the bound keeps every walk of a tree,
// and every writer, within a small stack whatever the input.
constexpr size_t kMaxDepth = 1000;

class ParentElement {
public:
    std::string tag;
    AttribMap attrib;
    std::string text;
    std::string tail;
    std::vector<ParentElement*> children;
    ParentElement* parent = nullptr;
    TextPos pos;  // of the marker that made the element, when known

    // The arena the element lives in.
    Arena* arena() const;

    // Attributes
    const std::string* get(std::string_view name) const;
    std::string get(std::string_view name, std::string_view dflt) const;
    bool has(std::string_view name) const { return get(name) != nullptr; }
    void set(std::string_view name, std::string value);
    bool erase(std::string_view name);

    // Children
    void append(ParentElement* child);
    void insert(size_t index, ParentElement* child);
    void remove(ParentElement* child);
    int index(const ParentElement* child) const;
    size_t size() const { return children.size(); }
    ParentElement* last() const { return children.empty() ? nullptr : children.back(); }

    ParentElement* makeelement(std::string_view tag, const AttribMap& attribs = {},
                               const std::optional<Pos>& p = std::nullopt);
    // A copy with the same tag, attributes, text, tail and position and the given parent.
    // deep+children: children copied recursively; !deep+children: the same child objects
    // appended (their parent links untouched); !children: no children.
    // The copy is made in `into` when given, else in the new parent's arena or this one's.
    ParentElement* copy(bool deep = true, ParentElement* newparent = nullptr, bool withchildren = true,
                        Arena* into = nullptr) const;

    ParentElement* getparent() const { return parent; }
    ParentElement* getprevious() const;
    ParentElement* getnext() const;
    void addprevious(ParentElement* el);
    void addnext(ParentElement* el);
    // Document-order walk across levels; nothing for an element without a parent.
    ParentElement* getprevious_sibling() const;
    ParentElement* getnext_sibling() const;

    std::string str() const;       // tag[@name="value" ...]
    std::string debugstr() const;  // path from the root

    // Calls fn on this element and every descendant in document order. fn may change the
    // children of the element it is given; they are walked as they are then.
    template <class F>
    void walk(F&& fn) {
        fn(this);
        std::vector<std::pair<ParentElement*, size_t>> stack{{this, 0}};
        while (!stack.empty()) {
            auto& [e, i] = stack.back();
            if (i >= e->children.size()) {
                stack.pop_back();
                continue;
            }
            ParentElement* c = e->children[i++];
            fn(c);
            stack.emplace_back(c, 0);
        }
    }
    // Every element of the subtree in document order, collected first (safe to change the tree).
    std::vector<ParentElement*> iter();
};

// Block allocator for the elements of one or more documents.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();
    ParentElement* make(std::string_view tag, AttribMap attribs = {}, ParentElement* parent = nullptr,
                        const Pos& pos = Pos());
    size_t count() const { return used_; }
    // The arena that made an element.
    static Arena* of(const ParentElement* e) {
        return *reinterpret_cast<Arena* const*>(reinterpret_cast<uintptr_t>(e) & ~(kBlockBytes - 1));
    }

private:
    // Blocks are aligned to their size and begin with the arena's address, so that an
    // element finds its arena from its own address and need not hold a pointer to it.
    // An element is constructed when it is made, so the unused end of the last block is
    // never touched.
    static constexpr size_t kBlockBytes = size_t(1) << 18;
    static constexpr size_t kFirst = (sizeof(Arena*) + alignof(ParentElement) - 1) / alignof(ParentElement) *
                                     alignof(ParentElement);
    static constexpr size_t kBlock = (kBlockBytes - kFirst) / sizeof(ParentElement);
    std::vector<unsigned char*> blocks_;
    size_t inblock_ = kBlock;
    size_t used_ = 0;
};

inline Arena* ParentElement::arena() const { return Arena::of(this); }

// A tree with the arena that holds it.
struct Document {
    std::shared_ptr<Arena> arena;
    ParentElement* root = nullptr;

    Document() = default;
    Document(std::shared_ptr<Arena> a, ParentElement* r) : arena(std::move(a)), root(r) {}
    static Document create(std::string_view roottag, const AttribMap& attribs = {});
    explicit operator bool() const { return root != nullptr; }
    ParentElement* operator->() const { return root; }
    ParentElement* getroot() const { return root; }
    // A deep copy in a new arena.
    Document copy() const;
};

// True for nothing, or for a string of spaces, tabs and line feeds only (CR is content).
bool isempty(const std::string* s);
bool isempty(std::string_view s);
bool hastext(const ParentElement* el, bool inside = true);

// The index of the first byte at or after i that is one of Cs, or s.size() when there is
// none. Sixteen bytes are tested at a time where SSE2 is there, then eight.
template <char... Cs>
inline size_t findbyte(std::string_view s, size_t i = 0) {
    static_assert(std::endian::native == std::endian::little);
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const size_t n = s.size();
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        __m128i m = _mm_setzero_si128();
        ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Cs)))), ...);
        if (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)))
            return i + static_cast<size_t>(std::countr_zero(bits));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        uint64_t hit = 0;
        // A zero byte of w ^ (c repeated): the lowest flagged byte is always a true match.
        ((hit |= ((w ^ (ones * static_cast<unsigned char>(Cs))) - ones) & ~(w ^ (ones * static_cast<unsigned char>(Cs))) &
                 highs),
         ...);
        if (hit) return i + static_cast<size_t>(std::countr_zero(hit) >> 3);
    }
    for (; i < n; ++i)
        if (((s[i] == Cs) || ...)) return i;
    return n;
}

// A generous guess at the size of a tree written out: its texts, tails and attribute
// values with a fifth more for escapes, and perelement bytes of markup for each element.
// Writers reserve it, so that a large output is not copied as it grows; what the guess
// leaves unused is never touched, and so takes no memory.
size_t sizehint(const ParentElement* root, size_t perelement);

// Escaping of text and attribute values for USX output.
std::string usfmToUsxEscapes(std::string_view s);
void usfmToUsxEscapes(std::string& out, std::string_view s);

// Reads a USX file (or, with parsexmlstring, XML text) into parent-linked elements.
// Failures raise folvane::SyntaxError naming the file and the problem; a missing file
// raises folvane::FileNotFoundError.
Document parsexml(const std::string& path);
Document parsexmlstring(std::string_view xml);

// Lays out block elements on their own lines, indented by the step.
void prettyxml(ParentElement* el, int indent = 2);
void writexml(std::ostream& out, const ParentElement* root);
std::string writexml(const ParentElement* root);

}  // namespace tarnel
