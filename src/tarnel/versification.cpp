#include "tarnel/versification.h"

#include <glib.h>

#include <fstream>
#include <istream>
#include <sstream>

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

// The verses of one side of a mapping line. Within one chapter the numbers are simply
// counted, since an org side need not fit this scheme's verse counts.
std::vector<Ref> versesof(const AnyRef& side, bool mustfit, const std::string& text) {
    if (auto* r = std::get_if<Ref>(&side)) return {*r};
    const RefRange& rr = std::get<RefRange>(side);
    const Ref& f = rr.first;
    const Ref& l = rr.last;
    if (f.book == l.book && f.chapter == l.chapter && f.verse && l.verse && *l.verse >= 0) {
        std::vector<Ref> out;
        for (int v = *f.verse; v <= *l.verse; ++v) {
            Ref x = f;
            x.verse = v;
            if (v != *f.verse) x.subverse.reset();
            if (v == *l.verse) x.subverse = l.subverse;
            out.push_back(x);
        }
        return out;
    }
    if (mustfit) throw ValueError(fmt::format("incompatible range: {}", text));
    std::vector<Ref> out;
    for (const Ref& v : rr) out.push_back(v);
    return out;
}

void widen(std::map<std::string, AnyRef>& m, const std::string& key, const AnyRef& value) {
    auto it = m.find(key);
    if (it == m.end()) {
        m.emplace(key, value);
        return;
    }
    AnyRef& cur = it->second;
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

Versification::Versification(std::string_view source) { readFile(source); }

void Versification::readFile(std::string_view source) {
    std::error_code ec;
    if (source.find('\n') == std::string_view::npos && source.find('\0') == std::string_view::npos &&
        fs::is_regular_file(fs::path(std::string(source)), ec)) {
        readFile(fs::path(std::string(source)));
        return;
    }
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
    std::string text(valid);
    g_free(valid);
    size_t lineno = 0;
    for (size_t s = 0; s <= text.size();) {
        size_t e = text.find('\n', s);
        if (e == std::string::npos) e = text.size();
        ++lineno;
        std::string line = text.substr(s, e - s);
        s = e + 1;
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
    if (!name) {
        if (auto n = headername(l)) {
            name = *n;
            return;
        }
    }
    std::string line(l);
    // "#!" hides extension lines from readers that do not know them: read them as content.
    for (size_t p; (p = line.find("#!")) != std::string::npos;) {
        size_t q = p + 2;
        while (q < line.size() && std::isspace(static_cast<unsigned char>(line[q]))) ++q;
        line.erase(p, q - p);
    }
    if (size_t h = line.find('#'); h != std::string::npos) line.erase(h);
    std::string_view t = strip(line);
    if (t.empty()) return;

    if (size_t eq = t.find('='); eq != std::string_view::npos) {
        bool many = t[0] == '&';
        std::string_view lhs = strip(t.substr(many ? 1 : 0, eq - (many ? 1 : 0)));
        std::string_view rhs = strip(t.substr(eq + 1));
        ParseOptions o;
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
        for (size_t i = 1; i < items.size(); ++i)
            if (items[i].find('-') == std::string::npos) segs.emplace_back(strip(items[i]));
        return;
    }
    std::istringstream in{std::string(t)};
    std::string bk, item;
    in >> bk;
    if (bookindex(bk) < 0) return;
    std::vector<int> counts{0};
    while (in >> item) {
        size_t c = item.find(':');
        std::string num = c == std::string::npos ? "" : item.substr(c + 1);
        if (num.empty() || num.size() > 6 || num.find_first_not_of("0123456789") != std::string::npos)
            throw ValueError(fmt::format("Bad chapter:verses item '{}' for {}", item, bk));
        counts.push_back(counts.back() + std::stoi(num));
    }
    vnums[bk] = std::move(counts);
}

void Versification::mapPair(const Ref& left, const AnyRef& right) {
    widen(toorg, left.str(), right);
    widen(fromorg, tarnel::str(right), left);
}

void Versification::addMapping(bool many, const AnyRef& left, const AnyRef& right) {
    const Ref* lref = std::get_if<Ref>(&left);
    if (many && lref) {
        for (const Ref& v : versesof(right, false, str(right))) mapPair(*lref, v);
    } else if (many) {
        for (const Ref& v : versesof(left, false, str(left))) mapPair(v, right);
    } else if (lref && std::holds_alternative<Ref>(right)) {
        mapPair(*lref, right);
    } else {
        auto ls = versesof(left, true, str(left));
        auto rs = versesof(right, true, str(right));
        for (size_t i = 0; i < ls.size() && i < rs.size(); ++i) mapPair(ls[i], rs[i]);
    }
}

const std::vector<int>* Versification::operator[](std::string_view code) const {
    auto it = vnums.find(code);
    return it == vnums.end() ? nullptr : &it->second;
}

int Versification::numchapters(std::string_view code) const {
    const auto* v = (*this)[code];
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
    const auto& to = reverse ? fromorg : toorg;
    std::string key = r.str();
    auto it = to.find(key);
    AnyRef o = it == to.end() ? ref : it->second;
    if (!other) {
        setvrs(o, this);
        return o;
    }
    const auto& oto = reverse ? other->fromorg : other->toorg;
    const auto& ofrom = reverse ? other->toorg : other->fromorg;
    auto oit = oto.find(key);
    AnyRef oo = oit == oto.end() ? ref : oit->second;
    AnyRef res;
    auto fit = ofrom.find(str(o));
    // A reference the other does not map agrees with org only when the other has that
    // verse or maps nothing onto org's number: org JOL 4:1 is eng JOL 3:1, as eng's JOL
    // ends at chapter 3.
    if (r.book != "ESG" && oo == o && (oit != oto.end() || fit == ofrom.end() || other->counts(r))) {
        res = ref;
    } else {
        res = fit == ofrom.end() ? o : fit->second;
    }
    setvrs(res, other);
    return res;
}

bool Versification::issame_map(const Versification& other) const {
    if (name && other.name && *name == *other.name) return true;
    if (toorg.size() != other.toorg.size() || fromorg.size() != other.fromorg.size()) return false;
    auto same = [](const std::map<std::string, AnyRef>& a, const std::map<std::string, AnyRef>& b) {
        for (const auto& [k, v] : a) {
            auto it = b.find(k);
            if (it == b.end() || !(v == it->second)) return false;
        }
        return true;
    };
    return same(toorg, other.toorg) && same(fromorg, other.fromorg);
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
    return (cache[*name] = std::move(v)).get();
}

}  // namespace tarnel
