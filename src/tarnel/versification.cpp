#include "tarnel/versification.h"

#include <glib.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <istream>
#include <sstream>

// Must come before the include: pcre2.h maps its unsuffixed names to the 8-bit functions by this
// value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "errors.h"
#include "utils/environment.h"

namespace tarnel {

namespace fs = std::filesystem;
using folvane::SyntaxError;
using folvane::ValueError;

namespace {

// The result is a view into the argument, which must outlive it; input of only white space gives
// an empty view.
std::string_view strip(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The name in a header line such as: # Versification  "Original"
std::optional<std::string> headername(std::string_view line) {
    static pcre2_code* re = [] {
        int err;
        PCRE2_SIZE off;
        const char* pat = R"re(^#\s+versification\s*"(.*?)")re";
        return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat), PCRE2_ZERO_TERMINATED,
                             PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP, &err, &off, nullptr);
    }();
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
    int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, md, nullptr);
    std::optional<std::string> out;
    // Above 1 means that group 1 was set, and its byte offsets are `ov[2]` and `ov[3]`. The name
    // is copied out because the offsets belong to the match data freed below. An empty pair of
    // quotes still counts as a name.
    if (rc > 1) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        out = std::string(line.substr(ov[2], ov[3] - ov[2]));
    }
    pcre2_match_data_free(md);
    return out;
}

void setvrs(AnyRef& r, const Versification* v) {
    firstof(r).versification = v;
    lastof(r).versification = v;
}

constexpr int32_t None = INT32_MIN;
// A run of up to this many verses is mapped verse by verse when its ends carry subverse
// letters; longer runs are held as ranges, and their letters are not looked at.
constexpr int SmallRun = 200;

// A verse as the mappings hold it: the book's place in allbooks, chapter and verse (None
// when absent) and the subverse letters (an index into the versification's list, 0 for
// none).
struct VKey {
    int32_t chapter = None, verse = None;
    uint16_t book = 0, sub = 0;
    bool operator==(const VKey&) const = default;
};

struct VKeyHash {
    size_t operator()(const VKey& k) const {
        return std::hash<uint64_t>()((uint64_t(uint32_t(k.chapter)) << 32 | uint32_t(k.verse)) ^
                                     (uint64_t(k.book) << 48) ^ (uint64_t(k.sub) << 20));
    }
};

// A value: one verse or a range of two.
struct VSpan {
    VKey first, last;
    bool range = false;
    bool operator==(const VSpan&) const = default;
};

// A run of verses of one chapter (or, for `spans`, from one verse to another over
// chapters) that maps either to one value, or verse by verse onto a run that starts at
// `start` (same book and chapter for all of it).
struct Run {
    uint16_t book;
    int32_t chapter, v1, chapter2, v2;
    bool offset;
    VKey start;   // offset: where the verse v1 goes
    VSpan value;  // otherwise: what every verse maps to
    bool operator==(const Run&) const = default;
    bool holds(int32_t c, int32_t v) const {
        return std::pair(chapter, v1) <= std::pair(c, v) && std::pair(c, v) <= std::pair(chapter2, v2);
    }
};

const std::unordered_map<std::string, uint16_t>& bookplaces() {
    static const std::unordered_map<std::string, uint16_t> places = [] {
        std::unordered_map<std::string, uint16_t> m;
        for (size_t i = 0; i < allbooks.size(); ++i) m.emplace(allbooks[i], uint16_t(i + 1));
        return m;
    }();
    return places;
}

// The one place a range is widened by a further value: at its start when the value lies
// wholly before it, at its end when wholly after it; a single reference becomes the range
// from the earlier to the later.
void widen(AnyRef& cur, const AnyRef& value) {
    if (auto* r = std::get_if<RefRange>(&cur)) {
        if (value < cur)
            r->first = firstof(value);
        else if (value > cur)
            r->last = lastof(value);
    } else if (value < cur) {
        cur = RefRange::make(value, cur, false, false);
    } else {
        cur = RefRange::make(cur, value, false, false);
    }
}

}  // namespace

struct Versification::Mappings::Data {
    std::unordered_map<VKey, VSpan, VKeyHash> points;
    std::map<std::string, AnyRef> others;  // keys or values that do not fit a VKey, by text
    std::vector<Run> runs;
    std::unordered_map<uint64_t, std::vector<uint32_t>> bychapter;  // runs within one chapter
    std::vector<uint32_t> spans;                                    // runs over chapters
    std::vector<std::string> subs{""};
    std::unordered_map<std::string, uint16_t> subindex;

    static uint64_t chapterkey(uint16_t book, int32_t chapter) { return uint64_t(book) << 32 | uint32_t(chapter); }

    std::optional<VKey> key(const Ref& r, bool add) {
        if (r.product || r.word || r.char_ || r.mrkrs || !r.book) return std::nullopt;
        auto b = bookplaces().find(*r.book);
        if (b == bookplaces().end()) return std::nullopt;
        VKey k{r.chapter.value_or(None), r.verse.value_or(None), b->second, 0};
        if (r.subverse && !r.subverse->empty()) {
            auto it = subindex.find(*r.subverse);
            if (it != subindex.end()) {
                k.sub = it->second;
            } else {
                if (!add || subs.size() >= 65535) return std::nullopt;
                k.sub = uint16_t(subs.size());
                subindex.emplace(*r.subverse, k.sub);
                subs.push_back(*r.subverse);
            }
        }
        return k;
    }
    std::optional<VSpan> span(const AnyRef& a, bool add) {
        auto f = key(firstof(a), add);
        if (!f) return std::nullopt;
        if (std::holds_alternative<Ref>(a)) return VSpan{*f, *f, false};
        auto l = key(lastof(a), add);
        if (!l) return std::nullopt;
        return VSpan{*f, *l, true};
    }
    Ref ref(const VKey& k, const Versification* v) const {
        Ref r;
        r.book = allbooks[k.book - 1];
        if (k.chapter != None) r.chapter = k.chapter;
        if (k.verse != None) r.verse = k.verse;
        if (k.sub) r.subverse = subs[k.sub];
        r.versification = v;
        return r;
    }
    AnyRef value(const VSpan& s, const Versification* v) const {
        if (!s.range) return ref(s.first, v);
        return RefRange(ref(s.first, v), ref(s.last, v));
    }

    // Records that `key` maps to `val`, widening what it maps to already. An entry lives
    // in one place: among the points while its key and value fit, else among the others.
    void add(const AnyRef& keyref, const AnyRef& val, const Versification* v) {
        const Ref* kr = std::get_if<Ref>(&keyref);
        std::optional<VKey> k = kr ? key(*kr, true) : std::nullopt;
        const std::string text = tarnel::str(keyref);
        if (auto it = others.find(text); it != others.end()) return widen(it->second, val);
        std::optional<VSpan> sv = k ? span(val, true) : std::nullopt;
        auto pt = k ? points.find(*k) : points.end();
        if (pt == points.end()) {
            if (sv)
                points.emplace(*k, *sv);
            else
                others.emplace(text, val);
            return;
        }
        AnyRef cur = value(pt->second, v);
        widen(cur, val);
        if (auto w = span(cur, true)) {
            pt->second = *w;
        } else {
            points.erase(pt);
            others.emplace(text, std::move(cur));
        }
    }

    void addrun(Run r) {
        const auto i = uint32_t(runs.size());
        if (r.chapter == r.chapter2)
            bychapter[chapterkey(r.book, r.chapter)].push_back(i);
        else
            spans.push_back(i);
        runs.push_back(std::move(r));
    }

    std::optional<AnyRef> find(const AnyRef& a, const Versification* v) const {
        const Ref* r = std::get_if<Ref>(&a);
        std::optional<VKey> k = r ? const_cast<Data*>(this)->key(*r, false) : std::nullopt;
        std::optional<AnyRef> out;
        if (k) {
            if (auto it = points.find(*k); it != points.end()) out = value(it->second, v);
        }
        if (!out && !others.empty()) {
            if (auto it = others.find(tarnel::str(a)); it != others.end()) out = it->second;
        }
        if (!k || k->sub || k->chapter == None || k->verse == None || runs.empty()) return out;
        // The runs that hold the verse, in the order of their lines.
        std::vector<uint32_t> hits;
        if (auto it = bychapter.find(chapterkey(k->book, k->chapter)); it != bychapter.end())
            for (uint32_t i : it->second)
                if (runs[i].holds(k->chapter, k->verse)) hits.push_back(i);
        for (uint32_t i : spans)
            if (runs[i].book == k->book && runs[i].holds(k->chapter, k->verse)) hits.push_back(i);
        std::sort(hits.begin(), hits.end());
        for (uint32_t i : hits) {
            const Run& run = runs[i];
            AnyRef val;
            if (run.offset) {
                VKey t = run.start;
                t.verse = run.start.verse + (k->verse - run.v1);
                val = ref(t, v);
            } else {
                val = value(run.value, v);
            }
            if (!out)
                out = val;
            else
                widen(*out, val);
        }
        return out;
    }

    bool operator==(const Data& o) const {
        if (points != o.points || runs != o.runs || subs != o.subs || others.size() != o.others.size()) return false;
        for (const auto& [key, val] : others) {
            auto it = o.others.find(key);
            if (it == o.others.end() || !(val == it->second)) return false;
        }
        return true;
    }
};

Versification::Mappings::Mappings() : d(std::make_unique<Data>()) {}
Versification::Mappings::~Mappings() = default;
Versification::Mappings::Mappings(Mappings&&) noexcept = default;
Versification::Mappings& Versification::Mappings::operator=(Mappings&&) noexcept = default;
bool Versification::Mappings::operator==(const Mappings& o) const { return *d == *o.d; }

namespace {

// The verses of one side, counted within its chapter: first and last verse, or nothing
// when the side is not a run within one chapter.
std::optional<std::pair<int, int>> chapterrun(const AnyRef& side) {
    const Ref& f = firstof(side);
    const Ref& l = lastof(side);
    if (f.book != l.book || f.chapter != l.chapter || !f.chapter || !f.verse || !l.verse || *l.verse < 0 ||
        *l.verse < *f.verse)
        return std::nullopt;
    return std::pair(*f.verse, *l.verse);
}

// The verses of a short run of one chapter, the first and last keeping their letters.
std::vector<Ref> versesof(const AnyRef& side) {
    if (auto* r = std::get_if<Ref>(&side)) return {*r};
    const RefRange& rr = std::get<RefRange>(side);
    std::vector<Ref> out;
    for (int v = *rr.first.verse; v <= *rr.last.verse; ++v) {
        Ref x = rr.first;
        x.verse = v;
        if (v != *rr.first.verse) x.subverse.reset();
        if (v == *rr.last.verse) x.subverse = rr.last.subverse;
        out.push_back(x);
    }
    return out;
}

bool lettered(const AnyRef& side) {
    return firstof(side).subverse.value_or("") != "" || lastof(side).subverse.value_or("") != "";
}

}  // namespace

Versification::Versification(std::string_view source) { readFile(source); }

void Versification::readFile(std::string_view source) {
    std::error_code ec;
    // Text with a line break is never tried as a path, nor is a string with a NUL, which would cut
    // a path short. The `ec` overload answers false for an unusable path instead of throwing.
    if (source.find('\n') == std::string_view::npos && source.find('\0') == std::string_view::npos &&
        fs::is_regular_file(fs::path(std::string(source)), ec)) {
        readFile(fs::path(std::string(source)));
        return;
    }
    // What is no file counts as content if it has a line break or is longer than 127 bytes; a
    // shorter single line is reported as a missing file.
    if (source.find('\n') != std::string_view::npos || source.find('\r') != std::string_view::npos ||
        source.size() > 127) {
        readText(source, "<text>");
        return;
    }
    throw folvane::FileNotFoundError(fmt::format("{}: versification file not found", source));
}

void Versification::readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw folvane::FileNotFoundError(fmt::format("{}: versification file not found", path.string()));
    readFile(in, path.string());
}

void Versification::readFile(std::istream& in, const std::string& label) {
    std::stringstream ss;
    ss << in.rdbuf();
    readText(ss.str(), label);
}

void Versification::readText(std::string_view raw, const std::string& label) {
    // Undecodable bytes are replaced rather than refused.
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    // Copied so that GLib's buffer can be released at once. `headername` matches in UTF mode,
    // which fails on malformed UTF-8, so the repair has to come before any line is read.
    std::string text(valid);
    g_free(valid);
    size_t lineno = 0;
    for (size_t s = 0; s <= text.size();) {
        size_t e = text.find('\n', s);
        if (e == std::string::npos) e = text.size();
        ++lineno;
        std::string line = text.substr(s, e - s);
        s = e + 1;
        // Errors are rethrown with a "label:line: " prefix, counted from 1. A syntax error keeps
        // its type and the toolkit's other errors become `ValueError`. Lines read before the
        // failure stay loaded.
        try {
            readLine(std::move(line));
        } catch (const SyntaxError& ex) {
            throw SyntaxError(fmt::format("{}:{}: {}", label, lineno, ex.what()));
        } catch (const folvane::Error& ex) {
            throw ValueError(fmt::format("{}:{}: {}", label, lineno, ex.what()));
        }
        if (e == text.size()) break;
    }
}

void Versification::readLine(std::string raw) {
    std::string_view l = strip(raw);
    // Only the first matching header sets the name; once it is set, later ones fall through and
    // are cut off as comments.
    if (!name) {
        if (auto n = headername(l)) {
            name = *n;
            return;
        }
    }
    std::string line(l);
    // "#!" hides extension lines from readers that do not know them: read them as content.
    for (size_t p; (p = line.find("#!")) != std::string::npos;) {
        // This has to happen before the cut at "#", which would otherwise drop the whole line: "#!
        // -GEN 1:1" becomes "-GEN 1:1".
        size_t q = p + 2;
        while (q < line.size() && std::isspace(static_cast<unsigned char>(line[q]))) ++q;
        line.erase(p, q - p);
    }
    if (size_t h = line.find('#'); h != std::string::npos) line.erase(h);
    // `t` and the views taken from it point into `line`, which must not change from here on.
    std::string_view t = strip(line);
    if (t.empty()) return;

    // Tested before the other line kinds, so any line with "=" is a mapping, whatever it starts
    // with. A leading "&" asks for a many-to-one mapping.
    if (size_t eq = t.find('='); eq != std::string_view::npos) {
        bool many = t[0] == '&';
        std::string_view lhs = strip(t.substr(many ? 1 : 0, eq - (many ? 1 : 0)));
        std::string_view rhs = strip(t.substr(eq + 1));
        ParseOptions o;
        // References are parsed against this object while it is still being filled, so it holds
        // only what earlier lines have supplied.
        o.versification = this;
        AnyRef left = Ref::fromText(lhs, nullptr, o);
        AnyRef right = Ref::fromText(rhs, nullptr, o);
        addMapping(many, left, right);
        return;
    }
    if (t[0] == '-') {
        exclusions.insert(std::string(strip(t.substr(1))));
        return;
    }
    if (t[0] == '*') {
        std::vector<std::string> items;
        std::string_view rest = t.substr(1);
        for (size_t s = 0; s <= rest.size();) {
            size_t c = rest.find(',', s);
            if (c == std::string_view::npos) c = rest.size();
            items.emplace_back(rest.substr(s, c - s));
            s = c + 1;
        }
        std::string verse(strip(items[0]));
        auto& segs = segments[verse];
        // The first item is the verse and the rest are its segments, without those that contain a
        // hyphen: "*GEN 1:3,-,a,b" stores a and b under "GEN 1:3". A repeated verse adds to its
        // list.
        for (size_t i = 1; i < items.size(); ++i)
            if (items[i].find('-') == std::string::npos) segs.emplace_back(strip(items[i]));
        return;
    }
    std::istringstream in{std::string(t)};
    std::string bk, item;
    in >> bk;
    // A line that starts with no known book code is ignored without an error.
    if (bookindex(bk) < 0) return;
    std::vector<int> counts{0};
    while (in >> item) {
        size_t c = item.find(':');
        std::string num = c == std::string::npos ? "" : item.substr(c + 1);
        // At most six digits, so `std::stoi` cannot overflow. Throwing here leaves any earlier
        // counts of the book untouched, as they are replaced only after the loop.
        if (num.empty() || num.size() > 6 || num.find_first_not_of("0123456789") != std::string::npos)
            throw ValueError(fmt::format("Bad chapter:verses item '{}' for {}", item, bk));
        // Running totals after a leading 0: "GEN 1:31 2:25" gives 0, 31, 56, so a chapter's own
        // count is the difference of two neighbours. Position alone decides the chapter; the
        // number before the colon is not read.
        counts.push_back(counts.back() + std::stoi(num));
    }
    vnums[bk] = std::move(counts);
}

void Versification::mapPair(const AnyRef& left, const AnyRef& right) {
    toorg_.d->add(left, right, this);
    fromorg_.d->add(right, left, this);
}

namespace {

// The most verses a side that cannot be held as a run is mapped one by one.
constexpr size_t MostVerses = 100'000;

// Each verse of a side: within one chapter the numbers are simply counted, since an org
// side need not fit this scheme's verse counts; over chapters the counts decide.
template <typename Fn>
void eachverse(const AnyRef& side, Fn&& fn) {
    if (auto* r = std::get_if<Ref>(&side)) return fn(*r);
    if (chapterrun(side)) {
        const RefRange& rr = std::get<RefRange>(side);
        if (size_t(*rr.last.verse - *rr.first.verse) >= MostVerses)
            throw ValueError(fmt::format("range too long: {}", str(side)));
        for (const Ref& v : versesof(side)) fn(v);
        return;
    }
    size_t n = 0;
    for (const Ref& v : std::get<RefRange>(side)) {
        if (++n > MostVerses) throw ValueError(fmt::format("range too long: {}", str(side)));
        fn(v);
    }
}

}  // namespace

void Versification::addMapping(bool many, const AnyRef& left, const AnyRef& right) {
    const bool lone = std::holds_alternative<Ref>(left);
    if (many) {
        // Every verse of one side maps to the whole of the other.
        const AnyRef& run = lone ? right : left;
        const AnyRef& one = lone ? left : right;
        if (std::holds_alternative<Ref>(run)) return mapPair(left, right);
        Mappings& byrun = lone ? fromorg_ : toorg_;
        Mappings& byone = lone ? toorg_ : fromorg_;
        auto f = byrun.d->key(firstof(run), true), l = byrun.d->key(lastof(run), true);
        auto value = byrun.d->span(one, true);
        auto lr = chapterrun(run);
        const bool exact = lettered(run) && lr && lr->second - lr->first < SmallRun;
        if (f && l && value && f->book == l->book && f->chapter != None && f->verse != None && l->chapter != None &&
            l->verse != None && !exact) {
            byrun.d->addrun(Run{f->book, f->chapter, f->verse, l->chapter, l->verse, false, {}, *value});
            byone.d->add(one, run, this);  // widened by every verse of the run: the run itself
            return;
        }
        eachverse(run, [&](const Ref& v) { lone ? mapPair(left, v) : mapPair(v, right); });
        return;
    }
    if (lone && std::holds_alternative<Ref>(right)) return mapPair(left, right);
    // Both sides verse by verse, each within one chapter; a longer side's surplus is unused.
    auto lr = std::holds_alternative<Ref>(left) ? std::optional(std::pair(0, 0)) : chapterrun(left);
    auto rr = std::holds_alternative<Ref>(right) ? std::optional(std::pair(0, 0)) : chapterrun(right);
    if (!lr) throw ValueError(fmt::format("incompatible range: {}", str(left)));
    if (!rr) throw ValueError(fmt::format("incompatible range: {}", str(right)));
    const int n = std::min(lr->second - lr->first, rr->second - rr->first) + 1;
    if (n <= 0) return;
    Ref lf = firstof(left), rf = firstof(right);
    lf.subverse.reset(), rf.subverse.reset();
    auto lk = toorg_.d->key(lf, true), rk = toorg_.d->key(rf, true);
    if (n == 1 || ((lettered(left) || lettered(right)) && n <= SmallRun) || !lk || !rk || lk->verse == None ||
        rk->verse == None) {
        std::vector<Ref> ls, rs;
        eachverse(left, [&](const Ref& v) { if (ls.size() < size_t(n)) ls.push_back(v); });
        eachverse(right, [&](const Ref& v) { if (rs.size() < size_t(n)) rs.push_back(v); });
        for (size_t i = 0; i < ls.size() && i < rs.size(); ++i) mapPair(ls[i], rs[i]);
        return;
    }
    toorg_.d->addrun(Run{lk->book, lk->chapter, lk->verse, lk->chapter, lk->verse + n - 1, true, *rk, {}});
    fromorg_.d->addrun(Run{rk->book, rk->chapter, rk->verse, rk->chapter, rk->verse + n - 1, true, *lk, {}});
}

std::optional<AnyRef> Versification::lookup(const Mappings& m, const AnyRef& ref) const {
    return m.d->find(ref, this);
}

std::optional<AnyRef> Versification::toorgof(const AnyRef& ref) const { return lookup(toorg_, ref); }

std::optional<AnyRef> Versification::fromorgof(const AnyRef& ref) const { return lookup(fromorg_, ref); }

const std::vector<int>* Versification::operator[](std::string_view code) const {
    auto it = vnums.find(code);
    return it == vnums.end() ? nullptr : &it->second;
}

int Versification::numchapters(std::string_view code) const {
    const auto* v = (*this)[code];
    // The leading 0 is not a chapter, hence the minus one. A book without counts gives -1, and one
    // listed with no chapters gives 0.
    return v ? static_cast<int>(v->size()) - 1 : -1;
}

bool Versification::counts(const Ref& r) const {
    const auto* v = (*this)[r.book.value_or("")];
    const int c = r.chapter.value_or(0);
    if (!v || c < 1 || c >= static_cast<int>(v->size())) return false;
    return r.verse.value_or(0) <= (*v)[static_cast<size_t>(c)] - (*v)[static_cast<size_t>(c) - 1];
}

AnyRef Versification::remap(const AnyRef& ref, const Versification* other, bool reverse) const {
    if (auto* rr = std::get_if<RefRange>(&ref)) {
        AnyRef a = remap(rr->first, other, reverse);
        AnyRef b = remap(rr->last, other, reverse);
        return RefRange::make(a, b, false, false);
    }
    const Ref& r = std::get<Ref>(ref);
    auto mapped = lookup(reverse ? fromorg_ : toorg_, ref);
    AnyRef o = mapped ? *mapped : ref;
    if (!other) {
        setvrs(o, this);
        return o;
    }
    auto omapped = other->lookup(reverse ? other->fromorg_ : other->toorg_, ref);
    AnyRef oo = omapped ? *omapped : ref;
    auto back = other->lookup(reverse ? other->toorg_ : other->fromorg_, o);
    AnyRef res;
    // A reference the other does not map agrees with org only when the other has that
    // verse or maps nothing onto org's number: org JOL 4:1 is eng JOL 3:1, as eng's JOL
    // ends at chapter 3.
    if (r.book != "ESG" && oo == o && (omapped || !back || other->counts(r))) {
        res = ref;
    } else {
        res = back ? *back : o;
    }
    setvrs(res, other);
    return res;
}

bool Versification::issame_map(const Versification& other) const {
    if (name && other.name && *name == *other.name) return true;
    return toorg_ == other.toorg_ && fromorg_ == other.fromorg_;
}

fs::path versificationdir() { return folvane::utils::pycodedir({"versification"}); }

const Versification* cached_versification(const std::optional<std::string>& name) {
    // Filled lazily from the one GUI thread; never locked.
    static std::map<std::string, std::unique_ptr<Versification>> cache;
    if (!name) return nullptr;
    if (auto it = cache.find(*name); it != cache.end()) return it->second.get();
    std::unique_ptr<Versification> v;
    std::error_code ec;
    if (fs::is_regular_file(*name, ec)) {
        v = std::make_unique<Versification>();
        v->readFile(fs::path(*name));
    }
    fs::path data = versificationdir() / (*name + ".vrs");
    if (fs::is_regular_file(data, ec)) {
        v = std::make_unique<Versification>();
        v->readFile(data);
    }
    if (!v) return nullptr;
    // Stored only after loading succeeded, so a failed or missing name is tried afresh next time.
    // Entries are never removed, so the returned pointer stays valid as the cache grows.
    return (cache[*name] = std::move(v)).get();
}

}  // namespace tarnel
