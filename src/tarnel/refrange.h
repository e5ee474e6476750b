// The reference range `RefRange` from one `Ref` to another, its verse-by-verse walk
// `RefRangeIter`, the splitting of a range by chapters and by books, and equality,
// containment and ordering among references and ranges, with helpers that take
// either kind of entry (`AnyRef`).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnel/ref.h"

namespace tarnel {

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

// Equality (lenient), containment and ordering where a range takes part.
bool operator==(const RefRange& a, const RefRange& b);
inline bool operator==(const Ref&, const RefRange&) { return false; }
bool operator==(const AnyRef& a, const AnyRef& b);

bool contains(const Ref& y, const RefRange& x);
bool contains(const RefRange& y, const Ref& x);
bool contains(const RefRange& y, const RefRange& x);
bool contains(const AnyRef& y, const AnyRef& x);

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

std::ostream& operator<<(std::ostream& os, const RefRange& r);
std::ostream& operator<<(std::ostream& os, const AnyRef& r);
void PrintTo(const RefRange& r, std::ostream* os);

struct RefHash {
    size_t operator()(const Ref& r) const;
    size_t operator()(const RefRange& r) const;
};

}  // namespace tarnel
