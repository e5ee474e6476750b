// Scripture references of the toolkit: a single reference point `Ref` (book, chapter,
// verse, subverse, word, character and a path of USFM markers), one marker step
// `_MarkerRef`, the range `RefRange` with its verse iterator, ordered lists `RefList`,
// reading and writing of their text form (GEN 1:1-5; 3:2,4; EXO 2), environments that
// localise book names, and the toolkit's own book tables.
//
// Equality of references is lenient: a field missing on either side matches anything,
// so GEN == GEN 3:16. `identical` compares every field exactly. Verse arithmetic
// (end of a chapter, next verse) uses the reference's versification, or the shared
// default one ("org.vrs") loaded on first need.
//
// Text offsets (`strend`, `start`) are byte offsets into UTF-8 text.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tarnel {

class Versification;
class Environment;
class Ref;
class RefRange;
class RefList;

// ---------------------------------------------------------------------------------
// The toolkit's book tables (its own copy of the master list, without XXM).

extern const std::string _bookslist;
extern const std::vector<std::string> allbooks;                       // 102 codes, no placeholders
extern const std::unordered_map<std::string, int> books;              // code → index among books with chapters
extern const std::unordered_map<std::string, int> chaps;              // code → chapter count
extern const std::unordered_map<std::string, std::string> bookcodes;  // code → number code
extern const std::unordered_map<std::string, int> booknumbers;        // code → booknum of it
extern const std::vector<std::string> oneChbooks;
extern const std::vector<std::string>& nonScriptureBooks;
extern const std::vector<std::string>& _hebOrder;
extern const std::vector<std::string> _allbooks;  // display order, XXM before XXS
extern const std::vector<std::pair<std::string, std::string>> _endBkCodes;
int booknum(std::string_view code);

// Index of a book in `books`, or -1.
int bookindex(std::string_view code);

// The number a chapter or verse text starts with ("4a" gives 4, "4-6" gives 4, "" gives 0);
// stops growing past six digits.
int leadingdigits(std::string_view s);
// The book after `code` in `allbooks` order that has chapters; nullopt after LAO.
std::optional<std::string> nextbook(std::string_view code);
bool isOneChapterBook(std::string_view code);
// A valid book code: three capitals or digits in the shapes USFM allows.
bool isValidBookCode(std::string_view code);

// ---------------------------------------------------------------------------------

// One step of a marker path inside a verse: !p[2]!3+5 is the second p, word 3, char 5.
struct _MarkerRef {
    std::string mrkr;
    std::optional<int> index;
    std::optional<int> word;
    std::optional<int> char_;

    _MarkerRef copy() const { return *this; }
    int getword(int dflt = 0) const { return word.value_or(0) ? *word : dflt; }
    int getchar(int dflt = 0) const { return char_.value_or(0) ? *char_ : dflt; }
    void setword(std::optional<int> v) { word = v; }
    void setchar(std::optional<int> v) { char_ = v; }
    // This step written relative to a context step (none: written in full).
    std::string str(const _MarkerRef* context = nullptr, int force = 0) const;
    bool operator==(const _MarkerRef&) const = default;
};

// A value of one of the eight reference fields, as read by name.
using FieldValue = std::variant<std::monostate, int, std::string, std::vector<_MarkerRef>>;

// Options of reading references from text.
struct ParseOptions {
    bool strict = false;        // book codes must be valid and chapters present
    bool single = true;         // JUD 5 means JUD 1:5
    bool bookranges = false;    // keep a range that spans books as one range
    std::shared_ptr<const Environment> env;  // reads book names
    const Versification* versification = nullptr;  // carried by every reference read
    std::optional<std::string> sep;  // separator characters of a list
};

// Options of writing references as text.
struct StrOptions {
    int force = 0;                  // 0 only what differs, 1 also marker steps, 2 everything
    const Environment* env = nullptr;
    int level = -1;                 // book-name level of a book-names environment
    std::string_view start = "book";  // the field that is always written
    bool fullchap = false;          // write the chapter of one-chapter books
};

using AnyRef = std::variant<Ref, RefRange>;

class RefRangeIter;

class Ref {
public:
    std::optional<std::string> product;
    std::optional<std::string> book;
    std::optional<int> chapter;
    std::optional<int> verse;
    std::optional<std::string> subverse;
    std::optional<int> word;
    std::optional<int> char_;
    std::optional<std::vector<_MarkerRef>> mrkrs;

    const Versification* versification = nullptr;  // nullptr: the shared default
    size_t strend = 0;
    bool strict = false;
    std::shared_ptr<const Environment> env;

    Ref() = default;
    // A single reference read from text, such as "GEN 3:16"; the text must name one
    // reference (a range fails with a TypeError; use fromText for either).
    explicit Ref(std::string_view text, const ParseOptions& opts = {});

    // Building from fields; a verse given as text such as "12a" is split into verse
    // and subverse (an explicit subverse wins).
    struct Fields {
        std::optional<std::string> product, book;
        std::optional<int> chapter;
        std::optional<int> verse;
        std::optional<std::string> versetext;
        std::optional<std::string> subverse;
        std::optional<int> word, char_;
        std::optional<std::vector<_MarkerRef>> mrkrs;
        const Versification* versification = nullptr;
        std::shared_ptr<const Environment> env;
    };
    static Ref make(const Fields& f);

    // Construction from text through the list reader: the simplified result must be
    // one entry, a reference or a range.
    static AnyRef fromText(std::string_view text, const Ref* context = nullptr,
                           const ParseOptions& opts = {});
    // Reads exactly one reference at `start` (direct construction with an offset).
    static Ref at(std::string_view text, const Ref* context, size_t start, bool strict = false,
                  bool fullmatch = false, const ParseOptions& opts = {});

    // Reads one reference at `start` into this one; `strend` ends up past it.
    void parse(std::string_view text, const Ref* context = nullptr, size_t start = 0,
               bool strict = false, bool single = true);
    std::string parsebook(std::string_view name, bool strict = false) const;

    std::string str(const Ref* context = nullptr, const StrOptions& opts = {}) const;
    std::string repr() const;  // Ref('GEN 3:16!p')

    Ref copy() const { return *this; }
    bool identical(const Ref& o) const;
    FieldValue field(std::string_view name) const;

    const Ref& first() const { return *this; }
    const Ref& last() const { return *this; }

    Ref start(bool verseonly = true) const;
    Ref end(bool verseonly = true) const;
    RefRange expand(bool verseonly = true) const;
    bool isvalid() const;
    std::optional<Ref> nextverse(bool after = false, bool thisbook = false) const;
    std::vector<AnyRef> allchaps() const;
    int64_t bcv() const;
    static std::optional<Ref> fromBCV(int64_t n);

    int getword(int dflt = 0) const;
    int getchar(int dflt = 0) const;
    void setword(std::optional<int> v);
    void setchar(std::optional<int> v);

    // Verses in this chapter of this book (200 when unknown, -1 past the last chapter).
    int _getmaxvrs(const std::optional<std::string>& bk, std::optional<int> chap) const;
    // The versification in force for this reference (may be null).
    const Versification* activeVersification() const;

    // This reference as a range from itself to itself, for iteration (yields itself).
    RefRange verses() const;

    // The shared default versification: loaded once, on first need.
    static const Versification* loadversification(const std::optional<std::string>& fname = {});
    static const Versification* defaultVersification();  // loads when not loaded yet
    static bool defaultLoading();
};

class RefRange {
public:
    Ref first;
    Ref last;
    bool strict = false;
    size_t strend = 0;
    std::optional<std::string> sep;

    RefRange() = default;
    // A range of two ends as given (no checks, no collapsing).
    RefRange(Ref f, Ref l, bool strict_ = false, std::optional<std::string> sep_ = {});
    // The range from `first` to `last`: the reference itself when both are identical;
    // a last without a book takes the first's book; with `test`, a last before the
    // first fails with a ValueError.
    static AnyRef make(const AnyRef& first, const AnyRef& last, bool strict = false,
                       bool test = true, std::optional<std::string> sep = {});
    static RefRange fromRef(const Ref& r);

    std::string str(const Ref* context = nullptr, const StrOptions& opts = {}) const;
    std::string repr() const;
    RefRange copy() const { return *this; }
    FieldValue field(std::string_view name) const;

    RefRange& expand(bool verseonly = true);
    bool isvalid() const { return first.isvalid() && last.isvalid(); }
    std::optional<Ref> nextverse(bool after = false, bool thisbook = false) const {
        return first.nextverse(after, thisbook);
    }
    // Its pieces chapter by chapter (within one book) and book by book. Verse counts
    // come from the versification in force; a start they do not reach stands alone, so
    // no piece runs backwards. expandBooks fails with a ValueError when an end lies in
    // a book outside the book order.
    std::vector<AnyRef> allchaps() const;
    std::vector<AnyRef> expandBooks() const;

    RefRangeIter begin() const;
    RefRangeIter end() const;
};

// Verse-by-verse walk from a range's first reference until one that reaches its last,
// never past it. Where the verse counts end a chapter before the range's last verse
// does, the walk counts on by the range's own numbers.
class RefRangeIter {
public:
    using value_type = Ref;
    using difference_type = std::ptrdiff_t;
    RefRangeIter() = default;
    RefRangeIter(const Ref& first, const Ref& last);
    const Ref& operator*() const { return *cur_; }
    const Ref* operator->() const { return &*cur_; }
    RefRangeIter& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const RefRangeIter& o) const { return !cur_ && !o.cur_; }

private:
    std::optional<Ref> cur_;
    std::shared_ptr<const Ref> last_;
};

// Equality (lenient), containment and ordering.
bool operator==(const Ref& a, const Ref& b);
bool operator==(const RefRange& a, const RefRange& b);
inline bool operator==(const Ref&, const RefRange&) { return false; }
bool operator==(const AnyRef& a, const AnyRef& b);

bool contains(const Ref& y, const Ref& x);       // x in y
bool contains(const Ref& y, const RefRange& x);
bool contains(const RefRange& y, const Ref& x);
bool contains(const RefRange& y, const RefRange& x);
bool contains(const AnyRef& y, const AnyRef& x);

bool operator<(const Ref& a, const Ref& b);
bool operator<=(const Ref& a, const Ref& b);
bool operator>(const Ref& a, const Ref& b);
bool operator>=(const Ref& a, const Ref& b);
bool operator<(const Ref& a, const RefRange& b);
bool operator<=(const Ref& a, const RefRange& b);
bool operator>(const Ref& a, const RefRange& b);
bool operator>=(const Ref& a, const RefRange& b);
bool operator<(const RefRange& a, const Ref& b);
bool operator<=(const RefRange& a, const Ref& b);
bool operator>(const RefRange& a, const Ref& b);
bool operator>=(const RefRange& a, const Ref& b);
bool operator<(const RefRange& a, const RefRange& b);
bool operator<=(const RefRange& a, const RefRange& b);
bool operator>(const RefRange& a, const RefRange& b);
bool operator>=(const RefRange& a, const RefRange& b);
bool operator<(const AnyRef& a, const AnyRef& b);
bool operator>(const AnyRef& a, const AnyRef& b);

// Helpers over either kind of entry.
const Ref& firstof(const AnyRef& e);
const Ref& lastof(const AnyRef& e);
Ref& firstof(AnyRef& e);
Ref& lastof(AnyRef& e);
std::string str(const AnyRef& e, const Ref* context = nullptr, const StrOptions& opts = {});
std::string repr(const AnyRef& e);

std::ostream& operator<<(std::ostream& os, const Ref& r);
std::ostream& operator<<(std::ostream& os, const RefRange& r);
std::ostream& operator<<(std::ostream& os, const AnyRef& r);
void PrintTo(const Ref& r, std::ostream* os);
void PrintTo(const RefRange& r, std::ostream* os);

struct RefHash {
    size_t operator()(const Ref& r) const;
    size_t operator()(const RefRange& r) const;
};

// ---------------------------------------------------------------------------------
// Environments: how book names, chapters and verses are read and written.

class Environment {
public:
    std::string booksep = "; ";
    std::string chapsep = "; ";
    std::string versesep = ",";
    std::string cvsep = ":";
    std::string bookspace = " ";
    std::string rangemk = "-";
    std::string sep = "\u200B";
    std::string verseid = "v";
    std::string end = "end";
    bool nobook = false;
    bool nochap = false;
    bool titlecase = false;

    virtual ~Environment() = default;
    virtual std::string localbook(const std::string& code, int level = -1) const;
    virtual std::string localchapter(int n) const;
    virtual std::string localverse(int n) const;
    virtual std::string parsebook(std::string_view name) const;
    // A new environment of the same kind; `changes` sets fields on it.
    virtual std::shared_ptr<Environment> copy(
        const std::function<void(Environment&)>& changes = {}) const;

protected:
    void copyFieldsTo(Environment& e) const;
};

class BookNamesEnvironment : public Environment {
public:
    struct Names {
        std::optional<std::string> abbr, short_, long_;
    };
    BookNamesEnvironment() = default;
    explicit BookNamesEnvironment(const std::string& path);

    std::shared_ptr<std::map<std::string, Names>> booknames =
        std::make_shared<std::map<std::string, Names>>();
    std::shared_ptr<std::unordered_map<std::string, std::string>> bookstrings =
        std::make_shared<std::unordered_map<std::string, std::string>>();
    int level = 2;

    void readBookNames(const std::string& path);
    void addBookName(const std::string& code, const std::optional<std::string>& abbr,
                     const std::optional<std::string>& shortname,
                     const std::optional<std::string>& longname);

    std::string localbook(const std::string& code, int level = -1) const override;
    std::string parsebook(std::string_view name) const override;
    std::shared_ptr<Environment> copy(
        const std::function<void(Environment&)>& changes = {}) const override;
};

// ---------------------------------------------------------------------------------

// An ordered list of references and ranges.
class RefList {
public:
    std::vector<AnyRef> entries;
    bool strict = false;

    RefList() = default;
    explicit RefList(std::vector<AnyRef> content, bool strict_ = false)
        : entries(std::move(content)), strict(strict_) {}
    explicit RefList(const Ref& r) : entries{r} {}
    explicit RefList(const RefRange& r) : entries{r} {}
    explicit RefList(std::string_view text, const Ref* context = nullptr,
                     const ParseOptions& opts = {});

    // Appends the entries read from `text`; nothing is appended when reading fails.
    RefList& parse(std::string_view text, const Ref* context = nullptr,
                   const ParseOptions& opts = {});
    std::string str(const Ref* context = nullptr, const StrOptions& opts = {},
                    bool nosep = true) const;
    RefList& simplify(bool sort = true, bool bookranges = false);
    void sort();

    const Ref* first() const;
    const Ref* last() const;
    std::vector<Ref> allrefs() const;
    std::vector<AnyRef> allchaps() const;
    static std::vector<AnyRef> bookrange(const RefRange& r);
    FieldValue field(std::string_view name) const;

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    AnyRef& operator[](size_t i) { return entries[i]; }
    const AnyRef& operator[](size_t i) const { return entries[i]; }
    auto begin() { return entries.begin(); }
    auto end() { return entries.end(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
    void push_back(AnyRef e) { entries.push_back(std::move(e)); }
    void extend(const RefList& o) { entries.insert(entries.end(), o.begin(), o.end()); }
};

std::ostream& operator<<(std::ostream& os, const RefList& r);

// JSON: references, ranges and lists are written as their plain text.
void to_json(nlohmann::json& j, const Ref& r);
void to_json(nlohmann::json& j, const RefRange& r);
void to_json(nlohmann::json& j, const RefList& r);
void to_json(nlohmann::json& j, const AnyRef& r);

}  // namespace tarnel
