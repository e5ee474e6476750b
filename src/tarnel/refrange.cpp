/*
 * Compares, hashes, prints, splits and walks spans between two references, and lets callers treat
 * a single reference and a span alike. Order and containment come down to comparing ends, so they
 * rest on the ordering of single references. Spans come from make, which collapses identical ends
 * to a plain reference, or from the constructor, which takes the ends unchecked. The splitters cut
 * a span into a first part, whole middles and a last part; iteration steps with nextverse and
 * stops at the last end.
 */
#include "tarnel/refrange.h"

#include <ostream>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/refgrammar.h"
#include "tarnel/reference.h"

namespace tarnel {

using namespace detail;
using folvane::SyntaxError;
using folvane::TypeError;
using folvane::ValueError;

// Only the ends count: ranges that differ in strict or in the mark kept in sep are still equal.
bool operator==(const RefRange& a, const RefRange& b) { return a.first == b.first && a.last == b.last; }

bool operator==(const AnyRef& a, const AnyRef& b) {
    // A reference and a range are unequal even when both ends of the range are that reference.
    return std::visit([](const auto& x, const auto& y) { return x == y; }, a, b);
}

// The upper bound is y.end(), not y, so that a chapter can hold a range stopping at its last
// verse.
bool contains(const Ref& y, const RefRange& x) { return x.first >= y && x.last <= y.end(); }
bool contains(const RefRange& y, const Ref& x) { return x >= y.first && x <= y.last; }
bool contains(const RefRange& y, const RefRange& x) { return x.first >= y.first && x.last <= y.last; }
bool contains(const AnyRef& y, const AnyRef& x) {
    return std::visit([](const auto& yy, const auto& xx) { return contains(yy, xx); }, y, x);
}

bool operator<(const Ref& a, const RefRange& b) { return b > a; }
// A reference inside the range is both <= and >= it, yet neither < nor >: 1:3 is not below the
// start of 1:2-5, but is contained in it.
bool operator<=(const Ref& a, const RefRange& b) { return a < b || contains(b, a); }
bool operator>(const Ref& a, const RefRange& b) { return !(a <= b); }
bool operator>=(const Ref& a, const RefRange& b) { return a > b || contains(b, a); }

bool operator<(const RefRange& a, const Ref& b) { return a.last < b; }
bool operator<=(const RefRange& a, const Ref& b) { return !(a.last > b); }
bool operator>(const RefRange& a, const Ref& b) { return a.first > b; }
bool operator>=(const RefRange& a, const Ref& b) { return !(a.last < b); }
// Overlapping ranges are neither < nor >, and that is not transitive: verses 1-3 overlap 2-5 and
// 2-5 overlap 4-6, yet 1-3 < 4-6. Sorting therefore needs a key of its own, as in RefList::sort.
bool operator<(const RefRange& a, const RefRange& b) { return a.last < b.first; }
bool operator<=(const RefRange& a, const RefRange& b) { return !(a.last > b.last); }
bool operator>(const RefRange& a, const RefRange& b) { return a.first > b.last; }
bool operator>=(const RefRange& a, const RefRange& b) { return !(a.last < b.first); }

bool operator<(const AnyRef& a, const AnyRef& b) {
    return std::visit([](const auto& x, const auto& y) { return x < y; }, a, b);
}
bool operator>(const AnyRef& a, const AnyRef& b) {
    return std::visit([](const auto& x, const auto& y) { return x > y; }, a, b);
}

// Each absent field mixes in its own constant, and the order of mixing matters. A field left out
// here costs only collisions, but adding one that equality ignores would give equal references
// different hashes.
size_t RefHash::operator()(const Ref& r) const {
    size_t h = 0;
    auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    std::hash<std::string> hs;
    std::hash<int> hi;
    mix(r.product ? hs(*r.product) : 1);
    mix(r.book ? hs(*r.book) : 2);
    mix(r.chapter ? hi(*r.chapter) : 3);
    mix(r.verse ? hi(*r.verse) : 4);
    mix(r.subverse ? hs(*r.subverse) : 5);
    mix(r.word ? hi(*r.word) : 6);
    mix(r.char_ ? hi(*r.char_) : 7);
    if (r.mrkrs)
        for (const auto& m : *r.mrkrs) mix(hs(m.mrkr));
    return h;
}
size_t RefHash::operator()(const RefRange& r) const {
    // The factor makes the two ends count differently, so swapping them normally changes the hash;
    // strict and sep stay out, as in equality.
    return (*this)(r.first) * 31 + (*this)(r.last);
}


// ---------------------------------------------------------------------------------
// RefRange

RefRange::RefRange(Ref f, Ref l, bool strict_, std::optional<std::string> sep_)
    : first(std::move(f)), last(std::move(l)), strict(strict_), sep(std::move(sep_)) {}

AnyRef RefRange::make(const AnyRef& f, const AnyRef& l, bool strict, bool test,
                      std::optional<std::string> sep) {
    Ref a = firstof(f);
    Ref b = lastof(l);
    // Must come before both checks below, or a last end given without a book would be compared as
    // a different reference.
    if (!b.book) b.book = a.book;
    // The collapsed result is a plain reference, so strict and sep are dropped.
    if (a.identical(b)) return a;
    if (test && b < a)
        throw ValueError("first=" + a.repr() + " is after last=" + b.repr());
    return RefRange(std::move(a), std::move(b), strict, std::move(sep));
}

// Bypasses make, so the result stays a range even if end() gives back r itself.
RefRange RefRange::fromRef(const Ref& r) { return RefRange(r, r.end()); }

std::string RefRange::str(const Ref* context, const StrOptions& opts) const {
    StrOptions lo = opts;
    lo.start = "";
    // The last end is written with the first as its context, so what they share can be left out,
    // as in GEN 1:1-5.
    return first.str(context, opts) + (sep ? *sep : "-") + last.str(&first, lo);
}

std::string RefRange::repr() const { return "RefRange(" + first.repr() + "-" + last.repr() + ")"; }

FieldValue RefRange::field(std::string_view name) const {
    if (fieldindex(name) < 0) throw ValueError(fmt::format("RefRange unknown attribute {}", name));
    FieldValue f = first.field(name);
    if (strict) {
        FieldValue l = last.field(name);
        if (f != l) {
            // The final std::get takes whatever is left to be markers; a new kind of FieldValue
            // needs its own branch before it.
            auto show = [](const FieldValue& v) -> std::string {
                if (std::holds_alternative<int>(v)) return std::to_string(std::get<int>(v));
                if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
                if (std::holds_alternative<std::monostate>(v)) return "None";
                std::string s;
                for (const auto& m : std::get<std::vector<_MarkerRef>>(v)) s += m.str(nullptr, 2);
                return s;
            };
            throw ValueError(
                fmt::format("RefRange unequal values for {}. {} != {}", name, show(f), show(l)));
        }
    }
    return f;
}

RefRange& RefRange::expand(bool verseonly) {
    // A range that already runs backwards is left so; only the verse counts are kept
    // from turning a forward range round.
    const bool forward = !(last < first);
    // The direction had to be taken before this line, which overwrites first.
    first = first.start(verseonly);
    Ref e = last.end(verseonly);
    last = forward ? endfrom(first, e) : e;
    return *this;
}

// With 31 verses in chapter 1, GEN 1:5-3:4 gives 1:5-31, chapter 2 and 3:1-4.
std::vector<AnyRef> RefRange::allchaps() const {
    if (first.chapter == last.chapter || !first.chapter || !last.chapter) return {*this};
    // Chapter numbers with "end" counted; an uncounted "end" stays -1.
    auto number = [](const Ref& r) {
        int n = *r.chapter == -1 ? lastchapter(r.activeVersification(), r.book) : *r.chapter;
        return n > 0 ? n : *r.chapter;
    };
    const int firstc = number(first);
    const int lastc = number(last);
    // An "end" may resolve to the chapter the range starts in, which leaves nothing to split; a
    // start that cannot be counted gives no chapter to count from.
    if (firstc == lastc || firstc == -1) return {*this};
    std::vector<AnyRef> out;
    // The whole of the first chapter's last verse, not the part of it `first` names.
    Ref e = placein(first, first.book, firstc, first._getmaxvrs(first.book, firstc));
    out.push_back(RefRange::make(first, endfrom(first, e), strict, false));
    // If the last chapter is an uncounted "end" (-1), this loop adds nothing and only the two
    // outer pieces result.
    for (int c = firstc + 1; c < lastc; ++c) out.push_back(placein(first, first.book, c));
    Ref s = placein(last, last.book, lastc, 1);
    out.push_back(RefRange::make(startto(s, last), last, strict, false));
    return out;
}

// Expects ends in different books, as RefList::parse ensures: the walk begins after the first book
// and stops on meeting the last one. GEN 50:1 to LEV 2:3 gives the rest of GEN, all of EXO, and
// LEV 1:1-2:3.
std::vector<AnyRef> RefRange::expandBooks() const {
    if (!first.book) return {*this};
    if (const Ref* bad = outsidebookorder(first, last)) throw ValueError(unknownbookmessage(first, *bad, str()));
    std::vector<AnyRef> out;
    // A start in the "end" chapter ends in it too, so the piece reads back in order.
    Ref e = placein(first, first.book, first.chapter == -1 ? -1 : chaptersof(first), -1);
    out.push_back(RefRange::make(first, endfrom(first, e), strict, false));
    for (auto b = nextbook(*first.book); b && b != last.book; b = nextbook(*b))
        out.push_back(placein(first, *b));
    Ref s = placein(last, last.book, 1, 1);
    out.push_back(RefRange::make(startto(s, last), last, strict, false));
    return out;
}

RefRangeIter RefRange::begin() const { return RefRangeIter(first, last); }
// An empty iterator marks the end; iterators compare equal only when both are exhausted.
RefRangeIter RefRange::end() const { return RefRangeIter(); }

RefRangeIter::RefRangeIter(const Ref& first, const Ref& last)
    : cur_(first), last_(std::make_shared<const Ref>(last)) {}

RefRangeIter& RefRangeIter::operator++() {
    if (!cur_) return *this;
    // Tested before stepping, so the first reference is yielded even from a backward range, which
    // then ends here.
    if (*cur_ >= *last_) {
        cur_.reset();
        return *this;
    }
    std::optional<Ref> next = cur_->nextverse();
    if (next && *next > *last_) {
        // The verse counts end this chapter before the range does (JOL 2:28-32 where
        // Joel 2 has 27 verses): the range's own numbers go on to its last verse. Past
        // the range in any other way, the walk ends.
        const Ref& c = *cur_;
        // With 27 verses in the chapter, 2:28 steps by number to 2:29 and on to 2:32. The tests on
        // the verse numbers keep "end" (-1) out of this counting.
        if (c.book == last_->book && c.chapter == last_->chapter && c.verse && last_->verse &&
            *c.verse >= 0 && *c.verse < *last_->verse) {
            next = c;
            next->verse = *c.verse + 1;
        } else {
            next.reset();
        }
    }
    cur_ = std::move(next);
    return *this;
}

// ---------------------------------------------------------------------------------
// Entries of either kind

const Ref& firstof(const AnyRef& e) {
    if (auto* r = std::get_if<Ref>(&e)) return *r;
    return std::get<RefRange>(e).first;
}
const Ref& lastof(const AnyRef& e) {
    if (auto* r = std::get_if<Ref>(&e)) return *r;
    return std::get<RefRange>(e).last;
}
Ref& firstof(AnyRef& e) {
    // A plain reference is both of its own ends, so a write through firstof also changes what
    // lastof returns.
    if (auto* r = std::get_if<Ref>(&e)) return *r;
    return std::get<RefRange>(e).first;
}
Ref& lastof(AnyRef& e) {
    if (auto* r = std::get_if<Ref>(&e)) return *r;
    return std::get<RefRange>(e).last;
}

std::string str(const AnyRef& e, const Ref* context, const StrOptions& opts) {
    return std::visit([&](const auto& x) { return x.str(context, opts); }, e);
}
std::string repr(const AnyRef& e) {
    return std::visit([](const auto& x) { return x.repr(); }, e);
}

std::ostream& operator<<(std::ostream& os, const RefRange& r) { return os << r.str(); }
std::ostream& operator<<(std::ostream& os, const AnyRef& r) { return os << str(r); }
// GoogleTest finds this by name and prints the detailed form in its messages, while << gives the
// plain text.
void PrintTo(const RefRange& r, std::ostream* os) { *os << r.repr(); }

}  // namespace tarnel
