#include "tarnel/refgrammar.h"

#include <glib.h>

#include <memory>

#include "tarnel/versification.h"

namespace tarnel::detail {

using folvane::ValueError;


std::string assemble(std::string pat, const std::map<std::string, std::string>& pieces) {
    // Substitute until no {name} of a known piece is left (pieces refer to pieces).
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [name, text] : pieces) {
            std::string key = "{" + name + "}";
            for (size_t p; (p = pat.find(key)) != std::string::npos;) {
                pat.replace(p, key.size(), text);
                changed = true;
            }
        }
    }
    return pat;
}

const std::map<std::string, std::string>& grammarPieces() {
    static const std::map<std::string, std::string> pieces = {
        // Possessive: a name never gives characters back, which keeps repeated marker steps linear.
        {"id", R"( (?:[a-z][a-z0-9_]*+) )"},
        // A word position: a digit or "end", but not the start of a marker name such as "endnote".
        {"wordnum", R"( (?:[0-9]|end(?![a-z0-9_])) )"},
        {"charref", R"( (?:(?:[0-9]|end)[+]?) )"},
        // A marker is never named "end": "!end" is the last word, so "1!end!0" cannot be
        // read once as a marker step and, written back, as a word and a stray "!0".
        {"mrkref", R"( (?:\!(?!end(?![a-z0-9_])){id}(?:\[[0-9]\])?(?:\!{wordnum}(?:[+]{charref})?)?) )"},
        {"wordrefonly", R"( (?P<word>{wordnum})(?P<char>[+]{charref})? )"},
        {"wordref1", R"( (?:(?:\!(?P<word1>{wordnum})(?:[+](?P<char1>{charref}))?
                           | (?P<mrk1>{mrkref}))
                         (?P<mrkn1>{mrkref}*)) )"},
        {"wordref2", R"( (?:(?:\!(?P<word2>{wordnum})(?:[+](?P<char2>{charref}))?
                           | (?P<mrk2>{mrkref}))
                         (?P<mrkn2>{mrkref}*)) )"},
        {"verse1", R"( (?P<verse1>[0-9]+|end)(?P<subv1>[a-z]?) )"},
        {"verse2", R"( (?P<verse2>[0-9]+|end)(?P<subv2>[a-z]?) )"},
        {"chapter", R"( (?:(?P<chap>[0-9]+|end)) )"},
        {"chap", R"( {chapter}(?![a-zA-Z])(?:{bidi}?[:.]{verse1})?{wordref1}? )"},
        {"bidi", "[\u200E\u200F]"},
        {"context", R"( (?:{chap}
                         | {verse2}{wordref2}?
                         | {wordrefonly}(?P<mrkn3>{mrkref}*)
                         | (?P<char3>{charref})(?P<mrkn4>{mrkref}*))
                       (?=[-;,\s]|$) )"},
        // "end" is a chapter or verse, never a book, in the strict form as in the lax one.
        {"book", R"( (?P<transid>(?:[a-z0-9_-]*[+])*)(?P<book>(?!end)\d?{id})(?:\s+{chap}) )"},
        {"booklax", R"( ^(?P<transid>(?:[a-z0-9_-]*[+])*)(?P<book>(?!end)\d?{id})(?:\s+{chap})? )"},
    };
    return pieces;
}

const Grammar& booklaxGrammar() {
    static const Grammar g("booklax", true);
    return g;
}
const Grammar& bookGrammar() {
    static const Grammar g("book", true);
    return g;
}
const Grammar& contextGrammar() {
    static const Grammar g("context", false);
    return g;
}

// One match data block per thread, large enough for every pattern above.
pcre2_match_data* matchdata() {
    thread_local std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create(64, nullptr), pcre2_match_data_free);
    return md.get();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A number or "end" (-1). Digit runs too long for an int make the text unreadable.
int readnum(std::string_view s, std::string_view text) {
    if (iequals(s, "end")) return -1;
    if (s.empty() || s.size() > 9) throw SyntaxError(fmt::format("Cannot parse reference '{}' ({})", s, text));
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            throw ValueError(fmt::format("Bad number '{}' in reference {}", s, text));
        n = n * 10 + (c - '0');
    }
    return n;
}

bool isspace8(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void checkutf8(std::string_view text) {
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) ||
        text.find('\0') != std::string_view::npos)
        throw SyntaxError(fmt::format("Cannot parse reference '{}' ({})", "", "invalid UTF-8 text"));
}

std::string numstr(int n) { return n == -1 ? std::string("end") : std::to_string(n); }

// Splits a marker path such as "!p[2]!3+5!q" into its steps.
std::optional<std::vector<_MarkerRef>> parseMarkers(std::string_view path, std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t s = 0;
    while (s <= path.size()) {
        size_t e = path.find('!', s);
        if (e == std::string_view::npos) e = path.size();
        if (e > s) pieces.push_back(path.substr(s, e - s));
        s = e + 1;
    }
    std::vector<_MarkerRef> out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string_view p = pieces[i];
        size_t n = 0;
        while (n < p.size() && ((p[n] >= 'a' && p[n] <= 'z') || (p[n] >= '0' && p[n] <= '9') ||
                                p[n] == '_' || p[n] == '-'))
            ++n;
        _MarkerRef m;
        bool ok = n > 0;
        if (ok && n < p.size()) {
            ok = p[n] == '[' && p.back() == ']' && p.size() > n + 2;
            for (size_t k = n + 1; ok && k + 1 < p.size(); ++k) ok = p[k] >= '0' && p[k] <= '9';
            if (ok) m.index = readnum(p.substr(n + 1, p.size() - n - 2), text);
        }
        if (!ok) throw SyntaxError(fmt::format("Badly formed marker reference {} in {}", p, text));
        m.mrkr = std::string(p.substr(0, n));
        if (i + 1 < pieces.size() && !pieces[i + 1].empty() &&
            ((pieces[i + 1][0] >= '0' && pieces[i + 1][0] <= '9') ||
             pieces[i + 1].substr(0, 3) == "end")) {
            std::string_view wc = pieces[++i];
            size_t plus = wc.find('+');
            auto posnum = [&](std::string_view v) {
                if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != v.npos)
                    throw ValueError(fmt::format("Bad position '{}' in marker reference {}", v, text));
                return std::stoi(std::string(v));
            };
            m.word = posnum(wc.substr(0, plus));
            if (plus != std::string_view::npos) m.char_ = posnum(wc.substr(plus + 1));
        }
        out.push_back(std::move(m));
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string pytitle(std::string_view s) {
    std::string out;
    bool prevletter = false;
    for (char c : s) {
        bool letter = std::isalpha(static_cast<unsigned char>(c));
        if (letter)
            out += prevletter ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                              : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else
            out += c;
        prevletter = letter;
    }
    return out;
}

int fieldindex(std::string_view name) {
    static const std::string_view names[] = {"product", "book", "subverse" /*unused*/};
    (void)names;
    if (name == "product") return 0;
    if (name == "book") return 1;
    if (name == "chapter") return 2;
    if (name == "verse") return 3;
    if (name == "subverse") return 4;
    if (name == "word") return 5;
    if (name == "char") return 6;
    if (name == "mrkrs") return 7;
    return -1;
}


int bookorder(const std::optional<std::string>& b) {
    if (!b) return 200;
    int i = bookindex(*b);
    return i < 0 ? 200 : i;
}

// Chapters of a book in a versification; -1 when unknown.
int lastchapter(const Versification* v, const std::optional<std::string>& bk) {
    if (!v || !bk) return -1;
    return v->numchapters(*bk);
}

// The chapters of a reference's book: those of the versification in force, else those
// of the book table; -1 when neither counts the book.
int chaptersof(const Ref& r) {
    int n = lastchapter(r.activeVersification(), r.book);
    if (n > 0) return n;
    auto c = r.book ? chaps.find(*r.book) : chaps.end();
    return c != chaps.end() && c->second > 0 ? c->second : -1;
}

// The end of a stretch that starts at `s` and runs to `e` by the verse counts. A start
// that the counts do not reach (MAL 4:6 where Malachi has three chapters) keeps its
// numbers and stands alone rather than making the stretch run backwards. The start is
// compared with its "end" chapter counted, as MAL end:1 lies before MAL 3:24.
const Ref& endfrom(const Ref& s, const Ref& e) {
    if (s.chapter == -1 || s.verse == -1) return e < s.end() ? s : e;
    return e < s ? s : e;
}
// The start of a stretch from `s`, by the verse counts, to `e`: an end before that
// start stands alone.
const Ref& startto(const Ref& s, const Ref& e) { return e < s ? e : s; }

// A reference into `bk` that keeps the translation prefix, versification and
// environment of `like`.
Ref placein(const Ref& like, const std::optional<std::string>& bk, std::optional<int> chapter,
            std::optional<int> verse) {
    Ref r;
    r.product = like.product;
    r.book = bk;
    r.chapter = chapter;
    r.verse = verse;
    r.versification = like.versification;
    r.env = like.env;
    return r;
}

// The end of a range across books that lies in a book with no place in the book order
// (XYZ, or FRT without chapters), so that nothing says which books lie between; null
// when there is none.
const Ref* outsidebookorder(const Ref& f, const Ref& l) {
    if (!f.book || !l.book || *f.book == *l.book) return nullptr;
    if (bookindex(*f.book) < 0) return &f;
    if (bookindex(*l.book) < 0) return &l;
    return nullptr;
}
std::string unknownbookmessage(const Ref& f, const Ref& bad, std::string_view rangetext) {
    return fmt::format("Unknown book {} at the {} of range {}", *bad.book,
                       &bad == &f ? "start" : "end", rangetext);
}

}  // namespace tarnel::detail
