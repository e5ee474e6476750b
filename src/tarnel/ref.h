// A single Scripture reference point `Ref` (translation prefix, book, chapter, verse,
// subverse, word, character and a path of USFM marker steps `_MarkerRef`), the options
// of reading and writing its text form, its lenient equality and ordering against
// other references, and its verse arithmetic (start and end, next verse, validity)
// under its own versification or the shared default one ("org.vrs") loaded on first
// need. Text offsets (`strend`, `start`) are byte offsets into UTF-8 text.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnel {

class Versification;
class Environment;
class Ref;
class RefRange;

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

// Equality (lenient), containment and ordering of two references.
bool operator==(const Ref& a, const Ref& b);
bool contains(const Ref& y, const Ref& x);       // x in y
bool operator<(const Ref& a, const Ref& b);
bool operator<=(const Ref& a, const Ref& b);
bool operator>(const Ref& a, const Ref& b);
bool operator>=(const Ref& a, const Ref& b);

std::ostream& operator<<(std::ostream& os, const Ref& r);
void PrintTo(const Ref& r, std::ostream* os);

}  // namespace tarnel
