#include "tarnel/reflist.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "errors.h"
#include "tarnel/refgrammar.h"
#include "tarnel/reference.h"

namespace tarnel {

using namespace detail;
using folvane::SyntaxError;
using folvane::TypeError;
using folvane::ValueError;

// ---------------------------------------------------------------------------------
// RefList

RefList::RefList(std::string_view text, const Ref* context, const ParseOptions& opts) {
    parse(text, context, opts);
}

namespace {
// A range mark at `pos`: white space, an optional bidi mark, "-", an optional bidi mark,
// white space. Returns the length matched (0: none) and the mark without white space.
size_t rangemark(std::string_view t, size_t pos, std::string& mark) {
    size_t p = pos;
    while (p < t.size() && isspace8(t[p])) ++p;
    size_t ms = p;
    auto bidi = [&](size_t q) {
        return q + 2 < t.size() && uint8_t(t[q]) == 0xE2 && uint8_t(t[q + 1]) == 0x80 &&
               (uint8_t(t[q + 2]) == 0x8E || uint8_t(t[q + 2]) == 0x8F);
    };
    if (bidi(p)) p += 3;
    if (p >= t.size() || t[p] != '-') return 0;
    ++p;
    if (bidi(p)) p += 3;
    size_t me = p;
    while (p < t.size() && isspace8(t[p])) ++p;
    mark.assign(t.substr(ms, me - ms));
    return p - pos;
}
}  // namespace

RefList& RefList::parse(std::string_view text, const Ref* context, const ParseOptions& opts) {
    checkutf8(text);
    std::string_view seps = "\n\r\t ,;";
    if (opts.sep && opts.sep->find_first_not_of(seps) != std::string::npos) seps = *opts.sep;
    std::vector<AnyRef> out;
    std::optional<Ref> ctxstore;
    const Ref* ctx = context;
    bool pending = false;
    std::string mark;
    size_t pos = 0;
    size_t entrystart = 0;  // where the last entry read begins
    while (pos < text.size()) {
        if (seps.find(text[pos]) != std::string_view::npos) {
            ++pos;
            continue;
        }
        std::string m;
        if (size_t n = rangemark(text, pos, m)) {
            if (out.empty() || std::holds_alternative<RefRange>(out.back()))
                throw SyntaxError(fmt::format("Bad - in {} ({})", text, text.substr(pos)));
            pending = true;
            mark = m;
            pos += n;
            continue;
        }
        Ref r;
        r.env = opts.env;
        r.strict = opts.strict;
        r.parse(text, ctx, pos, opts.strict, opts.single);
        r.env.reset();
        r.versification = opts.versification;
        if (r.strend <= pos)
            throw SyntaxError(fmt::format("Cannot parse reference '{}' ({})", text.substr(pos), text));
        const size_t refstart = pos;
        pos = r.strend;
        if (pending) {
            pending = false;
            // Spanning books needs both books in the book order; without it the range
            // would run to the end of all books.
            if (const Ref* bad = outsidebookorder(firstof(out.back()), r))
                throw SyntaxError(unknownbookmessage(firstof(out.back()), *bad,
                                                     text.substr(entrystart, pos - entrystart)));
            AnyRef rng = RefRange::make(out.back(), r, opts.strict, true,
                                        mark == "-" ? std::nullopt : std::optional<std::string>(mark));
            out.pop_back();
            auto* rr = std::get_if<RefRange>(&rng);
            if (!opts.bookranges && rr && rr->first.book != rr->last.book) {
                for (auto& piece : rr->expandBooks()) out.push_back(std::move(piece));
            } else {
                out.push_back(std::move(rng));
            }
        } else {
            out.push_back(r);
            entrystart = refstart;
        }
        ctxstore = std::move(r);
        ctx = &*ctxstore;
    }
    // A range mark with nothing after it is as malformed as one with nothing before it.
    if (pending) throw SyntaxError(fmt::format("Bad - in {} ({})", text, ""));
    for (auto& e : out) entries.push_back(std::move(e));
    return *this;
}

std::string RefList::str(const Ref* context, const StrOptions& opts, bool nosep) const {
    std::string res;
    StrOptions later = opts;
    later.start = "";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Ref* prev = i > 0 ? &lastof(entries[i - 1]) : context;
        const Ref& f = firstof(entries[i]);
        if (prev && (i > 0 || !nosep))
            res += (prev->book == f.book && prev->chapter == f.chapter) ? "," : "; ";
        res += tarnel::str(entries[i], prev, i > 0 ? later : opts);
    }
    return res;
}

namespace {
// A total sort key of a reference that agrees with the reference ordering wherever that
// ordering decides, and settles the pairs it leaves open (a chapter and its verses,
// overlapping ranges): less specific first, "end" last.
struct SortKey {
    int book, chapter, verse;
    std::string_view subverse;
    int word, chr;
    auto operator<=>(const SortKey&) const = default;
};
SortKey sortkey(const Ref& r) {
    auto num = [](const std::optional<int>& v) {
        return !v ? -1 : *v == -1 ? std::numeric_limits<int>::max() : *v;
    };
    return {bookorder(r.book), num(r.chapter), num(r.verse),
            r.subverse ? std::string_view(*r.subverse) : std::string_view(), num(r.word),
            num(r.char_)};
}
}  // namespace

void RefList::sort() {
    // Entries with the same start keep the longer one first, so the shorter one is
    // found inside it when simplifying. An entry is large, so the keys are sorted
    // through an index and the entries are then moved into place along the cycles of
    // that permutation, without a second copy of the list.
    struct Key {
        SortKey first, last;
        uint32_t index;  // ties keep the order of the list
        bool operator<(const Key& o) const { return std::tie(first, last, index) < std::tie(o.first, o.last, o.index); }
    };
    const size_t n = entries.size();
    std::vector<Key> keys;
    keys.reserve(n);
    bool sorted = true;
    for (size_t i = 0; i < n; ++i) {
        SortKey l = sortkey(lastof(entries[i]));
        l.book = -l.book; l.chapter = -l.chapter; l.verse = -l.verse; l.word = -l.word; l.chr = -l.chr;
        keys.push_back({sortkey(firstof(entries[i])), l, static_cast<uint32_t>(i)});
        if (i > 0 && keys[i] < keys[i - 1]) sorted = false;
    }
    if (sorted) return;
    std::sort(keys.begin(), keys.end());
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = keys[i].index;
    keys = {};
    // order[i] names the entry that belongs at i; follow each cycle once.
    for (size_t i = 0; i < n; ++i) {
        if (order[i] == i) continue;
        AnyRef held = std::move(entries[i]);
        size_t j = i;
        while (order[j] != i) {
            const size_t from = order[j];
            entries[j] = std::move(entries[from]);
            order[j] = static_cast<uint32_t>(j);
            j = from;
        }
        entries[j] = std::move(held);
        order[j] = static_cast<uint32_t>(j);
    }
}

RefList& RefList::simplify(bool dosort, bool bookranges) {
    if (dosort) sort();
    // The result is built in place: entries[0, out) is the result so far, and only the
    // pieces of a range across books can outgrow the entries already read; those wait in
    // a side list until the end.
    std::vector<AnyRef> spill;
    size_t out = 0;
    auto emit = [&](AnyRef&& e, size_t read) {
        if (spill.empty() && out <= read)
            entries[out++] = std::move(e);
        else
            spill.push_back(std::move(e));
    };
    auto back = [&]() -> AnyRef* {
        return !spill.empty() ? &spill.back() : out > 0 ? &entries[out - 1] : nullptr;
    };
    AnyRef prev = Ref();
    for (size_t i = 0; i < entries.size(); ++i) {
        AnyRef e = std::move(entries[i]);
        Ref t = firstof(e);
        Ref u = lastof(e);
        if (t == u && !t.verse && !t.subverse && !t.word && !t.char_ && !t.mrkrs) {
            Ref bc;
            bc.book = t.book;
            bc.chapter = t.chapter;
            bc.versification = t.versification;
            u = bc;
        }
        std::optional<Ref> n = lastof(prev).nextverse(true, !bookranges);
        if (std::visit([&](const auto& p) { return contains(p, t); }, prev)) {
            if (!n) continue;  // nothing follows the previous entry: all covered
            t = *n;
            if (t > u) continue;
        }
        AnyRef* r = back();
        if (n && t == *n && lastof(prev).book && r) {
            if (auto* rr = std::get_if<RefRange>(r))
                rr->last = u;
            else
                *r = RefRange(std::get<Ref>(*r), u);
        } else if (!bookranges && firstof(e).book != lastof(e).book && std::holds_alternative<RefRange>(e)) {
            for (auto& p : bookrange(std::get<RefRange>(e))) emit(std::move(p), i);
        } else {
            emit(AnyRef(e), i);
        }
        prev = std::move(e);
    }
    entries.resize(out);
    for (auto& p : spill) entries.push_back(std::move(p));
    return *this;
}

const Ref* RefList::first() const { return entries.empty() ? nullptr : &firstof(entries.front()); }
const Ref* RefList::last() const { return entries.empty() ? nullptr : &lastof(entries.back()); }

std::vector<Ref> RefList::allrefs() const {
    std::vector<Ref> out;
    for (const auto& e : entries) {
        if (auto* r = std::get_if<Ref>(&e))
            out.push_back(*r);
        else
            for (const Ref& v : std::get<RefRange>(e)) out.push_back(v);
    }
    return out;
}

std::vector<AnyRef> RefList::allchaps() const {
    std::vector<AnyRef> out;
    for (const auto& e : entries) {
        auto part = std::visit([](const auto& x) { return x.allchaps(); }, e);
        for (auto& p : part) out.push_back(std::move(p));
    }
    return out;
}

std::vector<AnyRef> RefList::bookrange(const RefRange& r) {
    std::vector<AnyRef> out;
    const Ref& f = r.first;
    const Ref& l = r.last;
    // The first piece runs to the end of its book. A range that starts at the
    // beginning of a book covers the whole of it.
    Ref whole = placein(f, f.book);
    if ((!f.chapter || f.chapter == 1) && (!f.verse || f.verse == 1))
        out.push_back(whole);
    else {
        Ref e = whole.end();
        if (f.chapter == -1) e.chapter = -1;  // named as the start names it, to read back in order
        out.push_back(RefRange::make(f, endfrom(f, e), r.strict, false));
    }
    std::vector<AnyRef> middle;
    auto fi = std::find(allbooks.begin(), allbooks.end(), f.book.value_or(""));
    auto li = std::find(allbooks.begin(), allbooks.end(), l.book.value_or(""));
    if (fi != allbooks.end() && li != allbooks.end())
        for (auto it = fi + 1; it < li; ++it) out.push_back(placein(f, *it));
    if (!l.chapter && !l.verse)
        out.push_back(l);
    else
        out.push_back(RefRange::make(startto(placein(l, l.book, 1, 1), l), l, r.strict, false));
    return out;
}

FieldValue RefList::field(std::string_view name) const {
    if (strict) throw ValueError(fmt::format("Ref attribute {} queried on strict list", name));
    if (entries.empty() || fieldindex(name) < 0)
        throw ValueError(fmt::format("Bad attribute {} or missing references", name));
    return std::visit([&](const auto& x) { return x.field(name); }, entries.front());
}

void to_json(nlohmann::json& j, const Ref& r) { j = r.str(); }
void to_json(nlohmann::json& j, const RefRange& r) { j = r.str(); }
void to_json(nlohmann::json& j, const RefList& r) { j = r.str(); }
void to_json(nlohmann::json& j, const AnyRef& r) { j = str(r); }


std::ostream& operator<<(std::ostream& os, const RefList& r) { return os << r.str(); }

}  // namespace tarnel
