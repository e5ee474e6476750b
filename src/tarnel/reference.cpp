/*
 * Reads scripture references from text, writes them back in a short form relative to a context,
 * and compares, walks, sorts and merges them. RefList::parse cuts the text into entries and hands
 * them to Ref::parse, which matches a PCRE2 grammar and fills the higher fields from the reference
 * read before; the str methods do the reverse and must agree with those reading rules. Verse
 * arithmetic uses the versification set on a reference, else a default shared by the process and
 * loaded on first need. In chapter and verse numbers -1 stands for "end", and 200 for a verse
 * count that is not known.
 */
#include "tarnel/reference.h"

// Has to come before the include: pcre2.h uses it to map the pcre2_ names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <glib.h>

#include <algorithm>
#include <limits>
#include <tuple>
#include <ostream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "errors.h"
#include "tarnel/versification.h"
#include "utils/books.h"
#include "utils/environment.h"
#include "utils/logging.h"

namespace tarnel {

using folvane::SyntaxError;
using folvane::TypeError;
using folvane::ValueError;

// ---------------------------------------------------------------------------------
// Book tables. All are defined in this file in dependency order, so the derived ones
// may read the master list during static initialisation.

const std::string _bookslist =
    "GEN|50 EXO|40 LEV|27 NUM|36 DEU|34 JOS|24 JDG|21 RUT|4 1SA|31 2SA|24 1KI|22 2KI|25 "
    "1CH|29 2CH|36 EZR|10 NEH|13 EST|10 JOB|42 PSA|150 PRO|31 ECC|12 SNG|8 ISA|66 JER|52 "
    "LAM|5 EZK|48 DAN|12 HOS|14 JOL|3 AMO|9 OBA|1 JON|4 MIC|7 NAM|3 HAB|3 ZEP|3 HAG|2 "
    "ZEC|14 MAL|4 ZZZ|0 "
    "MAT|28 MRK|16 LUK|24 JHN|21 ACT|28 ROM|16 1CO|16 2CO|13 GAL|6 EPH|6 PHP|4 COL|4 "
    "1TH|5 2TH|3 1TI|6 2TI|4 TIT|3 PHM|1 HEB|13 JAS|5 1PE|5 2PE|3 1JN|5 2JN|1 3JN|1 JUD|1 "
    "REV|22 "
    "TOB|14 JDT|16 ESG|10 WIS|19 SIR|51 BAR|6 LJE|1 S3Y|1 SUS|1 BEL|1 1MA|16 2MA|15 3MA|7 "
    "4MA|18 1ES|9 2ES|16 MAN|1 PS2|1 "
    "ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 "
    "XXA|999 XXB|999 XXC|999 XXD|999 XXE|999 XXF|999 XXG|999 "
    "FRT|0 BAK|999 OTH|999 XXS|0 "
    "ZZZ|0 ZZZ|0 ZZZ|0 "
    "INT|999 CNC|999 GLO|999 TDX|999 NDX|999 DAG|14 "
    "ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 "
    "LAO|1";

int leadingdigits(std::string_view s) {
    int v = 0;
    for (char c : s) {
        // The test comes before the multiplication, so v is at most 100000 there and the result at
        // most 1000009, which cannot overflow an int. "1234567" stops at 123456.
        if (c < '0' || c > '9' || v > 100000) break;
        v = v * 10 + (c - '0');
    }
    return v;
}

namespace {

struct MasterEntry {
    std::string code;
    int count;
};

std::vector<MasterEntry> parseMaster() {
    std::vector<MasterEntry> out;
    for (auto& [code, count] : folvane::utils::splitbookslist(_bookslist)) out.push_back({code, count});
    return out;
}

// Keeps the ZZZ placeholders, because bookcodes and _allbooks go by position in this list. It must
// stay above the tables below: objects in one source file are initialised in the order of their
// definitions, and those tables read it.
const std::vector<MasterEntry> _master = parseMaster();

}  // namespace

// Number codes for books that stand past place 99 of the master list, where two decimal digits no
// longer reach. FRT and XXS have no chapters and still get a code through this table.
const std::vector<std::pair<std::string, std::string>> _endBkCodes = {
    {"XXG", "100"}, {"FRT", "A0"}, {"BAK", "A1"}, {"OTH", "A2"}, {"INT", "A7"},
    {"CNC", "A8"},  {"GLO", "A9"}, {"TDX", "B0"}, {"NDX", "B1"}, {"DAG", "B2"},
    {"LAO", "C3"},  {"XXS", "101"}};

const std::vector<std::string> allbooks = [] {
    std::vector<std::string> out;
    for (const auto& e : _master)
        if (e.code != "ZZZ") out.push_back(e.code);
    return out;
}();

// The index counts just the entries that have chapters, so it has no gaps and is not the place in
// the master list: MAL is 38 and MAT is 39, although a ZZZ stands between them. FastBooks::byindex
// depends on the numbers being gapless.
const std::unordered_map<std::string, int> books = [] {
    std::unordered_map<std::string, int> out;
    int i = 0;
    for (const auto& e : _master)
        if (e.count != 0) out[e.code] = i++;
    return out;
}();

// Entries with a count of 0, such as FRT and ZZZ, are kept here too, so a hit does not prove that
// the book has chapters; chaptersof tests for a count above 0.
const std::unordered_map<std::string, int> chaps = [] {
    std::unordered_map<std::string, int> out;
    for (const auto& e : _master) out[e.code] = e.count;
    return out;
}();

const std::unordered_map<std::string, std::string> bookcodes = [] {
    std::unordered_map<std::string, std::string> out;
    // The code is the place in the master list counted from 1, placeholders included: MAT stands
    // at index 40 and gets "41". XXF at index 98 gets "99", and XXG, the next entry, takes "100"
    // from _endBkCodes.
    for (size_t i = 0; i < _master.size() && i < 99; ++i)
        if (_master[i].count != 0) out[_master[i].code] = fmt::format("{:02d}", i + 1);
    for (const auto& [code, num] : _endBkCodes) out[code] = num;
    return out;
}();

int booknum(std::string_view code) { return folvane::utils::booknum(code); }

// Derived from bookcodes, so it has to be defined after it.
const std::unordered_map<std::string, int> booknumbers = [] {
    std::unordered_map<std::string, int> out;
    for (const auto& [code, num] : bookcodes) out[code] = booknum(num);
    return out;
}();

const std::vector<std::string> oneChbooks = [] {
    std::vector<std::string> out;
    for (const auto& e : _master)
        if (e.count == 1) out.push_back(e.code);
    return out;
}();

// The same as the product's tables (bound by reference, so no initialisation order matters).
const std::vector<std::string>& nonScriptureBooks = folvane::utils::nonScriptureBooks;
const std::vector<std::string>& _hebOrder = folvane::utils::_hebOrder;

const std::vector<std::string> _allbooks = [] {
    std::vector<std::string> out = {"FRT", "INT"};
    // Indexes 0 to 38 of the master list are GEN to MAL. The bounds are fixed numbers, so an entry
    // put in or taken out of that part of the list means changing them here as well.
    for (int i = 0; i < 39; ++i) out.push_back(_master[i].code);
    for (const char* c : {"TOB", "JDT", "ESG", "WIS", "SIR", "BAR", "LJE", "S3Y", "SUS", "BEL",
                          "1MA", "2MA", "3MA", "4MA", "1ES", "2ES", "MAN", "PS2", "DAG", "LAO"})
        out.push_back(c);
    // Indexes 40 to 66 are MAT to REV; 39 is the placeholder between the two groups and is stepped
    // over.
    for (int i = 40; i < 67; ++i) out.push_back(_master[i].code);
    for (const char* c : {"XXA", "XXB", "XXC", "XXD", "XXE", "XXF", "XXG", "XXM", "XXS", "GLO",
                          "TDX", "NDX", "CNC", "OTH", "BAK"})
        out.push_back(c);
    return out;
}();

namespace {

// Book codes packed into an integer, for lookups on the hot paths without building strings.
inline uint32_t pack(std::string_view code) {
    // 0 means "no code" to FastBooks::find. The first character goes into the highest byte, so
    // packed codes sort as the text does: "GEN" becomes 0x47454E.
    if (code.size() != 3) return 0;
    return (uint32_t(uint8_t(code[0])) << 16) | (uint32_t(uint8_t(code[1])) << 8) |
           uint32_t(uint8_t(code[2]));
}

// Lookup tables built once from books and allbooks, so the instance below has to be defined after
// both. The two sorted vectors are searched by halving; byindex is the way back from an index to
// its code.
struct FastBooks {
    std::vector<std::pair<uint32_t, int>> index;  // sorted by packed code
    std::vector<std::string> byindex;             // books index → code
    std::vector<std::pair<uint32_t, int>> allpos;  // packed code → place in allbooks
    FastBooks() {
        byindex.resize(books.size());
        for (const auto& [code, i] : books) {
            index.emplace_back(pack(code), i);
            byindex[i] = code;
        }
        std::sort(index.begin(), index.end());
        for (size_t i = 0; i < allbooks.size(); ++i)
            allpos.emplace_back(pack(allbooks[i]), static_cast<int>(i));
        std::sort(allpos.begin(), allpos.end());
    }
    static int find(const std::vector<std::pair<uint32_t, int>>& v, std::string_view code) {
        uint32_t k = pack(code);
        if (!k) return -1;
        // The pair is given -1 as its second part because stored indexes start at 0: the search
        // then lands on the entry for k itself, not behind it.
        auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(k, -1));
        return it != v.end() && it->first == k ? it->second : -1;
    }
};

const FastBooks _fast;

}  // namespace

int bookindex(std::string_view code) { return FastBooks::find(_fast.index, code); }

// Finds the place in allbooks rather than in books, so a book without chapters can still be the
// starting point, while books without chapters are passed over as results: after XXG comes BAK,
// not FRT. An unknown code gives nullopt, as does the last book.
std::optional<std::string> nextbook(std::string_view code) {
    int p = FastBooks::find(_fast.allpos, code);
    if (p < 0) return std::nullopt;
    for (size_t i = p + 1; i < allbooks.size(); ++i)
        if (bookindex(allbooks[i]) >= 0) return allbooks[i];
    return std::nullopt;
}

bool isOneChapterBook(std::string_view code) {
    for (const auto& c : oneChbooks)
        if (c == code) return true;
    return false;
}

// Capitals only, so callers that accept "gen" must raise its case first. After a capital any mix
// of capitals and digits will do; after a digit at least one capital is required, so 1CO passes
// and 123 does not.
bool isValidBookCode(std::string_view c) {
    auto up = [](char x) { return x >= 'A' && x <= 'Z'; };
    auto dg = [](char x) { return x >= '0' && x <= '9'; };
    if (c.size() != 3) return false;
    if (up(c[0])) return (up(c[1]) || dg(c[1])) && (up(c[2]) || dg(c[2]));
    if (dg(c[0]))
        return (up(c[1]) && up(c[2])) || (dg(c[1]) && up(c[2])) || (up(c[1]) && dg(c[2]));
    return false;
}

// ---------------------------------------------------------------------------------
// The reference grammar, assembled from named pieces and compiled once.

namespace {

// Pieces must not refer to themselves, directly or through one another, or the loop would not end.
// A name in braces that is no known piece is left in the pattern as it is.
std::string assemble(std::string pat, const std::map<std::string, std::string>& pieces) {
    // Substitute until no {name} of a known piece is left (pieces refer to pieces).
    for (bool changed = true; changed;) {
        changed = false;
        for (const auto& [name, text] : pieces) {
            // The closing brace is part of the key, so looking for {chap} does not hit the start
            // of {chapter}.
            std::string key = "{" + name + "}";
            for (size_t p; (p = pat.find(key)) != std::string::npos;) {
                pat.replace(p, key.size(), text);
                changed = true;
            }
        }
    }
    return pat;
}

// The blanks and line breaks in the pieces are layout, ignored under PCRE2_EXTENDED. A group name
// may occur once in an assembled pattern, which is why the verse and word pieces exist in numbered
// variants. In context the order of the alternatives matters: a bare number matches chap first and
// Ref::parse moves it to its level later, while "5a" is refused by chap, because a letter follows
// the number, and falls through to verse2.
const std::map<std::string, std::string>& grammarPieces() {
    static const std::map<std::string, std::string> pieces = {
        // Possessive: a name never gives characters back, which keeps repeated marker steps linear.
        {"id", R"( (?:[a-z][a-z0-9_]*+) )"},
        // A word position: a digit or "end", but not the start of a marker name such as "endnote".
        {"wordnum", R"( (?:[0-9]|end(?![a-z0-9_])) )"},
        {"charref", R"( (?:(?:[0-9]|end)[+]?) )"},
        {"mrkref", R"( (?:\!{id}(?:\[[0-9]\])?(?:\!{wordnum}(?:[+]{charref})?)?) )"},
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

// Group numbers of one compiled pattern, looked up once.
struct Groups {
    // A name that the pattern does not contain stays -1, which MatchView answers with nullopt.
    // That lets Ref::parse ask for any group without knowing which of the three patterns matched.
    int transid = -1, book = -1, chap = -1, verse1 = -1, subv1 = -1, word1 = -1, char1 = -1,
        mrk1 = -1, mrkn1 = -1, verse2 = -1, subv2 = -1, word2 = -1, char2 = -1, mrk2 = -1,
        mrkn2 = -1, word = -1, chr = -1, mrkn3 = -1, char3 = -1, mrkn4 = -1;
};

// Owns one compiled pattern and frees it with the object. The instances are function statics
// below, compiled on first use, and are only read by matching.
class Grammar {
public:
    Grammar(const std::string& piece, bool caseless) {
        std::string pat = assemble("{" + piece + "}", grammarPieces());
        int err;
        PCRE2_SIZE off;
        // UTF makes the two direction marks in the bidi piece count as single characters of a
        // class; without it their bytes would be matched separately.
        uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_EXTENDED | (caseless ? PCRE2_CASELESS : 0);
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), opts, &err,
                              &off, nullptr);
        // The patterns are built in, so a failure here is a programming error and raises
        // logic_error, not the SyntaxError used for bad input.
        if (!code_) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, sizeof buf);
            throw std::logic_error(fmt::format("reference grammar {}: {} at {}", piece,
                                               reinterpret_cast<char*>(buf), off));
        }
        // The result is not checked because JIT is just a speed-up: where it is not available,
        // pcre2_match runs the interpreter on the same pattern.
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        auto num = [&](const char* n) {
            // The lookup returns a negative error code for an unknown name, turned into the -1
            // that Groups uses.
            int r = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(n));
            return r > 0 ? r : -1;
        };
        g.transid = num("transid");
        g.book = num("book");
        g.chap = num("chap");
        g.verse1 = num("verse1");
        g.subv1 = num("subv1");
        g.word1 = num("word1");
        g.char1 = num("char1");
        g.mrk1 = num("mrk1");
        g.mrkn1 = num("mrkn1");
        g.verse2 = num("verse2");
        g.subv2 = num("subv2");
        g.word2 = num("word2");
        g.char2 = num("char2");
        g.mrk2 = num("mrk2");
        g.mrkn2 = num("mrkn2");
        g.word = num("word");
        g.chr = num("char");
        g.mrkn3 = num("mrkn3");
        g.char3 = num("char3");
        g.mrkn4 = num("mrkn4");
    }
    ~Grammar() { pcre2_code_free(code_); }

    // Matches at `pos` of a subject that starts at `pos` (so ^ anchors there). The text
    // has been checked to be valid UTF-8 beforehand.
    bool match(std::string_view text, size_t pos, pcre2_match_data* md) const {
        // PCRE2's own UTF check is turned off, so text must have passed checkutf8 and pos must lie
        // on a character boundary. Offsets in the match data count from pos, not from the start of
        // text, and users of the result have to add it back.
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data() + pos),
                             text.size() - pos, 0, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, md,
                             nullptr);
        // No match is an ordinary answer, and Ref::parse then tries the next grammar. Other
        // negative codes, such as an exceeded match limit, end the parse with an error.
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        if (rc < 0) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(rc, buf, sizeof buf);
            throw SyntaxError(fmt::format("Cannot parse reference '{}' ({}): {}",
                                          text.substr(pos), text, reinterpret_cast<char*>(buf)));
        }
        return true;
    }
    pcre2_code* code_;
    Groups g;
};

// Here the chapter is optional, so "JHN" alone is a reference; the strict bookGrammar requires a
// chapter after the book.
const Grammar& booklaxGrammar() {
    static const Grammar g("booklax", true);
    return g;
}
const Grammar& bookGrammar() {
    static const Grammar g("book", true);
    return g;
}
// Case matters in this pattern, unlike the two book patterns: in a short form verse letters,
// marker names and "end" are read in lower case only.
const Grammar& contextGrammar() {
    static const Grammar g("context", false);
    return g;
}

// One match data block per thread, large enough for every pattern above.
pcre2_match_data* matchdata() {
    // Shared by all grammars on the thread, so the next match overwrites the offsets. A MatchView
    // over it has to be read out before another match starts. The block is freed when the thread
    // ends.
    thread_local std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> md(
        pcre2_match_data_create(64, nullptr), pcre2_match_data_free);
    return md.get();
}

// The text of a group of the last match, or nullopt when it did not take part.
struct MatchView {
    std::string_view subject;  // starts at the match position
    PCRE2_SIZE* ov;
    uint32_t count;
    std::optional<std::string_view> operator[](int g) const {
        // Covers a group the pattern does not have, one above the highest group reported, and one
        // that took no part in the match. Otherwise the pair at 2g and 2g+1 is its start and end:
        // in "JHN 3:16" the book group has 0 and 3.
        if (g < 0 || static_cast<uint32_t>(g) >= count || ov[2 * g] == PCRE2_UNSET)
            return std::nullopt;
        return subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    size_t end() const { return ov[1]; }
};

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
    // Nine digits make at most 999999999, which fits an int, so the loop below needs no overflow
    // test.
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

// Has to run before any Grammar::match on the text, since matching is done without a check of its
// own. A NUL byte is refused as well.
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
        // Empty pieces are dropped, so the leading "!" adds nothing. "!p[2]!3+5!q" splits into
        // p[2], 3+5 and q, and ends as two steps: p with index 2, word 3 and character 5, then q.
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
            // What follows the name must be a bracketed number with at least one digit: for "p[2]"
            // n is 1 and the size 4 exceeds 3, while "p[]" has size 3 and fails.
            ok = p[n] == '[' && p.back() == ']' && p.size() > n + 2;
            for (size_t k = n + 1; ok && k + 1 < p.size(); ++k) ok = p[k] >= '0' && p[k] <= '9';
            if (ok) m.index = readnum(p.substr(n + 1, p.size() - n - 2), text);
        }
        if (!ok) throw SyntaxError(fmt::format("Badly formed marker reference {} in {}", p, text));
        m.mrkr = std::string(p.substr(0, n));
        // A piece that starts with a digit is no marker but the word position of the step just
        // read. It is consumed here by advancing i, so the outer loop does not see it as a step of
        // its own.
        if (i + 1 < pieces.size() && !pieces[i + 1].empty() &&
            ((pieces[i + 1][0] >= '0' && pieces[i + 1][0] <= '9') ||
             pieces[i + 1].substr(0, 3) == "end")) {
            std::string_view wc = pieces[++i];
            size_t plus = wc.find('+');
            auto posnum = [&](std::string_view v) {
                // The limit of nine digits keeps std::stoi from throwing out_of_range.
                if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != v.npos)
                    throw ValueError(fmt::format("Bad position '{}' in marker reference {}", v, text));
                return std::stoi(std::string(v));
            };
            m.word = posnum(wc.substr(0, plus));
            if (plus != std::string_view::npos) m.char_ = posnum(wc.substr(plus + 1));
        }
        out.push_back(std::move(m));
    }
    // An empty path gives nullopt and not an empty vector, so that a reference with mrkrs set has
    // at least one step.
    if (out.empty()) return std::nullopt;
    return out;
}

// A letter is raised when no letter stands directly before it and lowered otherwise, so a digit
// starts a new word: "GEN" gives "Gen" and "1CO" gives "1Co".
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

// The numbers follow the order of the fields from highest to lowest. Ref::str compares them with
// the field named by its start option, and the field methods use them to pick the value; -1 is an
// unknown name.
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

}  // namespace

// ---------------------------------------------------------------------------------
// _MarkerRef

std::string _MarkerRef::str(const _MarkerRef* context, int force) const {
    std::string res;
    // With a context step, just the parts that differ are written: p[2]!3+5 after p[2]!3+4 gives
    // "5". Without one, or with force 2, the whole step is written.
    bool forced = force >= 2;
    if (forced || !context || mrkr != context->mrkr || index != context->index) {
        res += "!" + mrkr;
        // Index 1 is left out, so p[1] and p without an index are both written as "!p".
        if (index && *index > 1) res += "[" + std::to_string(*index) + "]";
    }
    if (word && (forced || !context || word != context->word)) {
        // The mark goes in only when something stands before it, so a shortened step can begin
        // with a digit. Ref::str then puts the "!" in front if text precedes the step.
        if (!res.empty()) res += "!";
        res += numstr(*word);
    }
    if (char_ && (forced || !context || char_ != context->char_)) {
        if (!res.empty()) res += "+";
        res += numstr(*char_);
    }
    return res;
}

// ---------------------------------------------------------------------------------
// Ref: construction and parsing

Ref::Ref(std::string_view text, const ParseOptions& opts) {
    // The text is read as a whole list and merged first, so two adjoining verses arrive here as a
    // range and are refused with TypeError; an empty text or separate entries have already thrown
    // SyntaxError.
    AnyRef r = fromText(text, nullptr, opts);
    if (auto* p = std::get_if<Ref>(&r))
        *this = std::move(*p);
    else
        throw TypeError(fmt::format("'{}' is a range, not a single reference", text));
}

Ref Ref::make(const Fields& f) {
    Ref r;
    r.product = f.product;
    r.book = f.book;
    r.chapter = f.chapter;
    r.verse = f.verse;
    r.subverse = f.subverse;
    // versetext overrides f.verse. It is split after its leading digits: "4a" gives verse 4 and
    // subverse "a".
    if (f.versetext) {
        const std::string& v = *f.versetext;
        size_t n = 0;
        while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
        // One to nine digits are required, so std::stoi can neither fail nor overflow. The rest
        // may be any text without white space: "4 a" is refused.
        bool ok = n > 0 && n <= 9;
        for (size_t k = n; ok && k < v.size(); ++k) ok = !isspace8(v[k]);
        if (!ok) throw SyntaxError(fmt::format("Badly structured verse: {}", v));
        r.verse = std::stoi(v.substr(0, n));
        // A subverse given as a field of its own wins over the letters in versetext.
        if (!r.subverse && n < v.size()) r.subverse = v.substr(n);
    }
    r.word = f.word;
    r.char_ = f.char_;
    r.mrkrs = f.mrkrs;
    r.versification = f.versification;
    r.env = f.env;
    return r;
}

AnyRef Ref::fromText(std::string_view text, const Ref* context, const ParseOptions& opts) {
    RefList l(text, context, opts);
    // Merging comes before the count, so a list that forms one stretch is accepted: "JHN 3:16,17"
    // becomes a single range from 16 to 17.
    l.simplify(true, opts.bookranges);
    if (l.empty()) throw SyntaxError(fmt::format("Empty reference: '{}'", text));
    if (l.size() > 1) throw SyntaxError(fmt::format("Non contiguous ranges in reference: '{}'", text));
    return l[0];
}

Ref Ref::at(std::string_view text, const Ref* context, size_t start, bool strict, bool fullmatch,
            const ParseOptions& opts) {
    checkutf8(text);
    Ref r;
    // The environment is lent to the reference for the parse alone, where parsebook uses it, and
    // is dropped again below. The versification is set afterwards, since reading needs no verse
    // counts.
    r.env = opts.env;
    r.strict = strict;
    if (fullmatch && text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw SyntaxError("Empty reference string");
    r.parse(text, context, start, strict, opts.single);
    r.env.reset();
    r.versification = opts.versification;
    // Without fullmatch the text may go on after the reference, and strend tells the caller where.
    // With it, nothing but white space may follow.
    if (fullmatch) {
        size_t rest = r.strend;
        while (rest < text.size() && isspace8(text[rest])) ++rest;
        if (rest < text.size())
            throw SyntaxError(fmt::format("Extra content after reference {} | {}",
                                          text.substr(start, r.strend - start),
                                          text.substr(r.strend)));
    }
    return r;
}

std::string Ref::parsebook(std::string_view name, bool strictbook) const {
    // With an environment its answer is final and strictbook plays no part. Without one the name
    // is put in capitals, and in lax mode anything of up to three bytes is taken as a code.
    if (env) return env->parsebook(name);
    std::string up(name);
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up.size() > 3 || (strictbook && !isValidBookCode(up)))
        throw SyntaxError(fmt::format("Illegal book name: {}", up));
    return up;
}

void Ref::parse(std::string_view text, const Ref* context, size_t start, bool strictmode,
                bool single) {
    // For an empty text the fields stay unset and strend equals start, which RefList::parse takes
    // as a sign that nothing was read.
    strend = start;
    if (text.empty()) return;
    size_t pos = std::min(start, text.size());
    while (pos < text.size() && isspace8(text[pos])) ++pos;

    pcre2_match_data* md = matchdata();
    const Grammar& bg = strictmode ? bookGrammar() : booklaxGrammar();
    // After a context a short form such as 5a is a verse, not a book named "5A": the
    // context pattern never matches a book name, so it can safely go first there.
    const Grammar* used = nullptr;
    // Without a context the short forms are still tried, but last: "3:16" then gives a chapter and
    // verse with no book.
    if (context && contextGrammar().match(text, pos, md))
        used = &contextGrammar();
    else if (bg.match(text, pos, md))
        used = &bg;
    else if (!context && contextGrammar().match(text, pos, md))
        used = &contextGrammar();
    else
        throw SyntaxError(fmt::format("Cannot parse reference '{}' ({})", text.substr(start), text));
    MatchView m{text.substr(pos), pcre2_get_ovector_pointer(md), pcre2_get_ovector_count(md)};
    const Groups& g = used->g;

    // The fields as read, in the fixed field order.
    Ref rd;
    // Remembers that a book pattern matched. A number after a book is a chapter, so the shift to
    // the level of the context further down must not touch it.
    bool bookread = false;
    if (used != &contextGrammar()) {
        auto t = m[g.transid];
        if (t && !t->empty()) rd.product = std::string(*t);
        rd.book = parsebook(*m[g.book], strictmode);
        bookread = true;
    }
    if (auto c = m[g.chap]) rd.chapter = readnum(*c, text);
    std::optional<std::string_view> v, sv, w, ch, mk, mkn;
    // verse1 follows a chapter and a colon, verse2 stands at the start of a short form. They
    // belong to different alternatives, so at most one is set; the word and character groups below
    // are numbered in the same way.
    if ((v = m[g.verse1])) {
        sv = m[g.subv1];
    } else if ((v = m[g.verse2])) {
        sv = m[g.subv2];
    }
    if (!(w = m[g.word1]) && !(w = m[g.word2])) w = m[g.word];
    if (!(ch = m[g.char1]) && !(ch = m[g.char2])) ch = m[g.chr];
    if (!ch) ch = m[g.char3];
    // mk is a marker step standing where a word could stand, mkn the steps after it. Steps can
    // also follow a word, as in 3:16!3!p, and then mkn is set while mk is not.
    if ((mk = m[g.mrk1]))
        mkn = m[g.mrkn1];
    else if ((mk = m[g.mrk2]))
        mkn = m[g.mrkn2];
    else if (m[g.mrk1] || m[g.mrkn1])
        mkn = m[g.mrkn1];
    else
        mkn = m[g.mrkn2];
    if (v) rd.verse = readnum(*v, text);
    // Book names are read without regard to case, and with them the verse letter; it
    // is kept in lower case, the only case the short forms of a list accept.
    if (sv && !sv->empty())
        rd.subverse = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>((*sv)[0]))));
    if (w) rd.word = readnum(*w, text);
    if (ch) {
        std::string_view c = *ch;
        // The group named char takes its "+" along with the number; the numbered ones start after
        // it.
        if (!c.empty() && c[0] == '+') c.remove_prefix(1);
        rd.char_ = readnum(c, text);
    }
    if (mk || (mkn && !mkn->empty())) {
        std::string path(mk ? *mk : std::string_view());
        if (mkn) path += *mkn;
        rd.mrkrs = parseMarkers(path, text);
    }

    const Ref* ctx = context;
    // A bare number was matched as a chapter, but it means the deepest numbered field the context
    // has. After JHN 3:16 the text "17" becomes verse 17, after a reference with a word it is a
    // word, and after JHN 3 it stays a chapter. "4:2" has a verse of its own and is left alone.
    if (!bookread && ctx && rd.chapter && !rd.verse && !rd.word) {
        if (ctx->char_) {
            rd.char_ = rd.chapter;
            rd.chapter.reset();
        } else if (ctx->word) {
            rd.word = rd.chapter;
            rd.chapter.reset();
        } else if (ctx->verse) {
            rd.verse = rd.chapter;
            rd.chapter.reset();
        }
    }
    // The match offsets count from pos, so pos is added to get a place in the whole text.
    strend = pos + m.end();
    if (rd.mrkrs && rd.mrkrs->empty()) rd.mrkrs.reset();
    // In a book of one chapter the number after the name is taken as a verse: "JUD 5" was read as
    // chapter 5 and becomes 1:5. "JUD" alone gets chapter 1 and no verse, since the chapter moved
    // into verse was unset. The step applies only when the caller asks for it through single.
    if (single && bookread && !rd.verse && isOneChapterBook(*rd.book)) {
        rd.verse = rd.chapter;
        rd.chapter = 1;
    }

    if (!ctx) {
        product = std::move(rd.product);
        book = std::move(rd.book);
        chapter = rd.chapter;
        verse = rd.verse;
        subverse = std::move(rd.subverse);
        word = rd.word;
        char_ = rd.char_;
        mrkrs = std::move(rd.mrkrs);
        return;
    }
    // Fields before the first one read come from the context; the rest as read.
    bool from = false;
    auto take = [&](auto& mine, auto& readv, const auto& ctxv) {
        if (!from && readv) from = true;
        mine = from ? std::move(readv) : ctxv;
    };
    // These calls must run from the highest field to the lowest, because the first field found in
    // the text switches all later ones to the text. With context JHN 3:16!2 and text "4:1" the
    // book is inherited, 4 and 1 are taken, and the word is cleared instead of being carried over.
    take(product, rd.product, ctx->product);
    take(book, rd.book, ctx->book);
    take(chapter, rd.chapter, ctx->chapter);
    take(verse, rd.verse, ctx->verse);
    take(subverse, rd.subverse, ctx->subverse);
    take(word, rd.word, ctx->word);
    take(char_, rd.char_, ctx->char_);
    take(mrkrs, rd.mrkrs, ctx->mrkrs);
}

// ---------------------------------------------------------------------------------
// Ref: writing

std::string Ref::str(const Ref* context, const StrOptions& o) const {
    // Works down the fields and writes those that differ from the context. Once one is written,
    // those below it must follow even when equal, because Ref::parse inherits nothing below the
    // first field it reads; force is raised to 2 for that. A last check rewrites the text in full
    // when the short form would be read as something else.
    static const Ref emptyref;
    const Ref& ctx = context ? *context : emptyref;
    int force = o.force;
    const int initforce = force;
    const Environment* e = o.env ? o.env : env.get();
    // The field named by start is written even when it equals the context's. An empty or unknown
    // name gives -1, which matches no field.
    int startf = fieldindex(o.start);
    std::string res;
    std::string sep;
    bool bookwritten = false;
    int lone = -1;  // the one bare number written so far (its field), or -1
    auto differs = [&](const auto& mine, const auto& theirs, int idx) {
        return mine && (!theirs || *mine != *theirs || idx == startf);
    };
    // nobook suppresses the translation prefix as well, since a prefix cannot be read without a
    // book after it.
    bool nobook = e && e->nobook;
    if (!nobook && differs(product, ctx.product, 0)) {
        // The prefix is written as read ("kjv+"), so that it reads back; it only reads
        // as a prefix directly before a book, so the book follows it.
        res += *product;
        force = 2;
    }
    if (!nobook && book && (force == 2 || differs(book, ctx.book, 1))) {
        res += e ? e->localbook(*book, o.level) : *book;
        // sep is what goes before the next number. It is changed to the chapter and verse
        // separator only after a chapter is written, so a one-chapter book whose chapter is left
        // out gives "JUD 5", with the space.
        sep = e ? e->bookspace : " ";
        force = 2;
        bookwritten = true;
    }
    // One-chapter books leave out their chapter (JUD 5), unless it is not 1 or a verse
    // letter follows: "JUD 5a" would read as the book and then a verse of its own.
    bool onech = book && isOneChapterBook(*book) && (!chapter || *chapter == 1) && !subverse &&
                 (verse || (!word && !char_ && !mrkrs));
    if (!(e && e->nochap) && !(onech && !o.fullchap) && (chapter || verse || word)) {
        if (chapter && (force == 2 || differs(chapter, ctx.chapter, 2))) {
            if (!res.empty()) res += sep;
            else lone = 2;
            res += e ? e->localchapter(*chapter) : numstr(*chapter);
            sep = e ? e->cvsep : ":";
            // A written chapter must be followed by its verse even if the context has the same
            // number: JHN 4:16 after JHN 3:16 has to give "4:16", as "4" would lose the verse.
            startf = 3;
        }
    }
    // A verse whose letter differs is a different verse even when the numbers agree.
    bool vdiff = differs(verse, ctx.verse, 3) || (verse && subverse != ctx.subverse);
    if (verse && (force == 2 || vdiff)) {
        if (!res.empty()) {
            res += sep;
            lone = -1;
        } else {
            // The verse comes first in the text here because start named it, and with an
            // environment it gets the verse mark, "v16" by default.
            if (startf == 3 && e) res += e->verseid;
            lone = 3;
        }
        res += e ? e->localverse(*verse) : numstr(*verse);
        if (subverse) res += *subverse;
        // A new verse makes the word below it count as new too, whatever the context's word was.
        force = 2;
    } else {
        lone = res.empty() ? -1 : lone;
    }
    // If nothing above was written and the context has no word, the word is held back: a bare
    // number would be read at the level of the context. The text then stays empty and the check at
    // the end writes the reference in full.
    if (word && (force == 2 || (ctx.word && differs(word, ctx.word, 5)))) {
        if (!res.empty()) res += "!";
        res += numstr(*word);
        // Word 0 is written but does not force the fields after it.
        force = *word != 0 ? std::max(force, 2) : initforce;
        lone = -1;
    } else {
        force = initforce;
    }
    if (char_ && (force == 2 || (ctx.char_ && differs(char_, ctx.char_, 6)))) {
        if (!res.empty()) res += "+";
        res += numstr(*char_);
        force = std::max(force, 2);
        lone = -1;
    } else {
        force = initforce;
    }
    if (mrkrs) {
        // Steps are written relative to the context's only when nothing above them was
        // written: after a verse or word of its own, a step without its marker name would
        // read as another verse or word.
        const bool relative = res.empty() && ctx.mrkrs;
        for (size_t i = 0; i < mrkrs->size(); ++i) {
            const _MarkerRef& mr = (*mrkrs)[i];
            std::string part;
            // A step with a counterpart in the context is compared with it and left out when
            // equal. Other steps are written whole, except with force 0, where nothing is written
            // for them.
            if (force < 2 && relative && i < ctx.mrkrs->size()) {
                if (mr != (*ctx.mrkrs)[i]) part = mr.str(&(*ctx.mrkrs)[i], force);
            } else if (force != 0) {
                part = mr.str(nullptr, force);
            }
            if (!part.empty()) {
                // A shortened step starts with a digit and needs the mark to separate it from text
                // before it.
                if (part[0] != '!' && !res.empty()) res += "!";
                res += part;
                lone = -1;
            }
        }
    }
    // Text written relative to a context must read back as this reference: a bare
    // number is read one level below the context's deepest field, and an empty text
    // reads as nothing at all. In either doubtful case write the reference in full.
    if (!bookwritten && initforce < 2) {
        // Marker steps alone have no number to hang on and do not read either.
        bool redo = (res.empty() && (book || chapter || verse || word || char_ || mrkrs)) ||
                    (!res.empty() && res[0] == '!');
        if (context && lone >= 0) {
            // Mirrors the shift in Ref::parse and must change along with it. JHN 4 after JHN 3:16
            // would be written "4" and read as verse 4; here reads is 3 while lone is 2, so the
            // full "JHN 4" is produced.
            int reads = ctx.char_ ? 6 : ctx.word ? 5 : ctx.verse ? 3 : 2;
            if (reads != lone) redo = true;
        }
        // With nobook set the full form could not name its book either, so the short text stands.
        if (redo && !nobook) {
            StrOptions full = o;
            // With force 2 the block around this is not entered again, so the recursion is one
            // level deep.
            full.force = 2;
            return str(context, full);
        }
    }
    return res;
}

std::string Ref::repr() const {
    StrOptions o;
    o.force = 2;
    return "Ref('" + str(nullptr, o) + "')";
}

// ---------------------------------------------------------------------------------
// Ref: comparisons

bool Ref::identical(const Ref& o) const {
    // Strict comparison: an unset field equals just another unset one, unlike in operator==. The
    // versification and the environment do not count.
    return product == o.product && book == o.book && chapter == o.chapter && verse == o.verse &&
           subverse == o.subverse && word == o.word && char_ == o.char_ && mrkrs == o.mrkrs;
}

namespace {
template <class T>
bool lenient(const std::optional<T>& a, const std::optional<T>& b) {
    return !a || !b || *a == *b;
}
// A field that y leaves open admits anything in x; a field that y sets must be set in x to the
// same value. So JHN 3 contains JHN 3:16, but not the other way round.
template <class T>
bool has(const std::optional<T>& y, const std::optional<T>& x) {
    return !y || (x && *x == *y);
}
int bookorder(const std::optional<std::string>& b) {
    // 200 lies beyond the indexes in books, which has 100 entries, so a missing or unknown book
    // sorts after the known ones.
    if (!b) return 200;
    int i = bookindex(*b);
    return i < 0 ? 200 : i;
}
// Ordering of numbers where -1 ("end") follows everything.
bool numless(int a, int b) {
    // Tested first, so that "end" is not less than another "end".
    if (a == -1) return false;
    if (b == -1) return true;
    return a < b;
}
}  // namespace

// An unset field matches any value, so this is not a true equivalence: JHN 3 equals both JHN 3:16
// and JHN 3:17, which differ from each other. Use identical where the exact fields matter.
bool operator==(const Ref& a, const Ref& b) {
    return lenient(a.product, b.product) && lenient(a.book, b.book) &&
           lenient(a.chapter, b.chapter) && lenient(a.verse, b.verse) &&
           lenient(a.subverse, b.subverse) && lenient(a.word, b.word) &&
           lenient(a.char_, b.char_) && lenient(a.mrkrs, b.mrkrs);
}

bool operator==(const RefRange& a, const RefRange& b) { return a.first == b.first && a.last == b.last; }

bool operator==(const AnyRef& a, const AnyRef& b) {
    return std::visit([](const auto& x, const auto& y) { return x == y; }, a, b);
}

bool contains(const Ref& y, const Ref& x) {
    // The book has to agree exactly, even when it is unset; a blank reference does not contain
    // GEN.
    if (x.book != y.book) return false;
    return has(y.product, x.product) && has(y.chapter, x.chapter) && has(y.verse, x.verse) &&
           has(y.subverse, x.subverse) && has(y.word, x.word) && has(y.char_, x.char_) &&
           has(y.mrkrs, x.mrkrs);
}
// A single reference is taken as the stretch up to its own end(), so JHN 3 contains the range JHN
// 3:2-5.
bool contains(const Ref& y, const RefRange& x) { return x.first >= y && x.last <= y.end(); }
bool contains(const RefRange& y, const Ref& x) { return x >= y.first && x <= y.last; }
bool contains(const RefRange& y, const RefRange& x) { return x.first >= y.first && x.last <= y.last; }
bool contains(const AnyRef& y, const AnyRef& x) {
    return std::visit([](const auto& yy, const auto& xx) { return contains(yy, xx); }, y, x);
}

bool operator<(const Ref& a, const Ref& b) {
    // Two different books that are both unknown to the order rank as 200 and neither comes before
    // the other.
    if (a.book != b.book) return bookorder(a.book) < bookorder(b.book);
    // A missing chapter or verse on either side leaves the pair undecided: neither of JHN 3 and
    // JHN 3:16 is less than the other.
    if (!a.chapter || !b.chapter) return false;
    if (*a.chapter != *b.chapter) return numless(*a.chapter, *b.chapter);
    if (!a.verse || !b.verse) return false;
    if (*a.verse != *b.verse) return numless(*a.verse, *b.verse);
    if (a.subverse != b.subverse) {
        // The verse without a letter comes first, so 4 is before 4a, and letters are compared as
        // text.
        if (!a.subverse) return true;
        if (!b.subverse) return false;
        return *a.subverse < *b.subverse;
    }
    if (a.word != b.word) {
        if (!a.word) return false;
        return *a.word < b.word.value_or(0);
    }
    if (a.char_ != b.char_) {
        if (!a.char_) return false;
        return *a.char_ < b.char_.value_or(0);
    }
    return false;
}
// Being contained counts as "at most": JHN 3:16 <= JHN 3. As > is defined as the opposite of <=,
// JHN 3 > JHN 3:16 holds as well, although < decides nothing there. This is no total order, and
// RefList::sort uses SortKey instead.
bool operator<=(const Ref& a, const Ref& b) { return a < b || contains(b, a); }
bool operator>(const Ref& a, const Ref& b) { return !(a <= b); }
bool operator>=(const Ref& a, const Ref& b) { return a > b || contains(b, a); }

bool operator<(const Ref& a, const RefRange& b) { return b > a; }
bool operator<=(const Ref& a, const RefRange& b) { return a < b || contains(b, a); }
bool operator>(const Ref& a, const RefRange& b) { return !(a <= b); }
bool operator>=(const Ref& a, const RefRange& b) { return a > b || contains(b, a); }

bool operator<(const RefRange& a, const Ref& b) { return a.last < b; }
bool operator<=(const RefRange& a, const Ref& b) { return !(a.last > b); }
bool operator>(const RefRange& a, const Ref& b) { return a.first > b; }
bool operator>=(const RefRange& a, const Ref& b) { return !(a.last < b); }
// Before means wholly before, and > below means wholly after. JHN 3:1-10 and JHN 3:5-20 overlap
// and are neither < nor >.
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

size_t RefHash::operator()(const Ref& r) const {
    size_t h = 0;
    // The running hash is part of the sum, so the order of the fields matters: equal numbers in
    // chapter and in verse do not cancel out.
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
    // Steps add just their marker names. References that differ only in a step's index, word or
    // character share a hash and are left to the comparison.
    if (r.mrkrs)
        for (const auto& m : *r.mrkrs) mix(hs(m.mrkr));
    return h;
}
size_t RefHash::operator()(const RefRange& r) const {
    return (*this)(r.first) * 31 + (*this)(r.last);
}

FieldValue Ref::field(std::string_view name) const {
    auto num = [](const std::optional<int>& v) -> FieldValue {
        return v ? FieldValue(*v) : FieldValue();
    };
    auto txt = [](const std::optional<std::string>& v) -> FieldValue {
        return v ? FieldValue(*v) : FieldValue();
    };
    // An unset field comes back as an empty FieldValue. An unknown name gives -1, meets no case
    // and falls through to the throw.
    switch (fieldindex(name)) {
        case 0: return txt(product);
        case 1: return txt(book);
        case 2: return num(chapter);
        case 3: return num(verse);
        case 4: return txt(subverse);
        case 5: return num(word);
        case 6: return num(char_);
        case 7: return mrkrs ? FieldValue(*mrkrs) : FieldValue();
    }
    throw ValueError(fmt::format("Ref unknown attribute {}", name));
}

// ---------------------------------------------------------------------------------
// Ref: verse arithmetic

namespace {
// State of the default versification, shared by the whole process. Loading is a state of its own
// so that references used while the file is being read get no versification instead of starting a
// second load.
enum class VState { NotLoaded, Loading, Loaded };
VState _vstate = VState::NotLoaded;
const Versification* _vdefault = nullptr;
}  // namespace

const Versification* Ref::loadversification(const std::optional<std::string>& fname) {
    _vstate = VState::Loading;
    std::string path = fname ? *fname : (versificationdir() / "org.vrs").string();
    try {
        _vdefault = cached_versification(path);
    } catch (const std::exception& ex) {
        // A failed load is logged and still ends as Loaded with a null table, so it is not tried
        // again at each lookup; verse counts are then unknown. An explicit call with another file
        // can still replace it.
        folvane::utils::logger("reference")->error("Cannot load versification {}: {}", path, ex.what());
        _vdefault = nullptr;
    }
    _vstate = VState::Loaded;
    return _vdefault;
}

const Versification* Ref::defaultVersification() {
    // Loads on first use. During the load the state is Loading, and the caller gets null.
    if (_vstate == VState::NotLoaded) loadversification();
    return _vstate == VState::Loaded ? _vdefault : nullptr;
}

bool Ref::defaultLoading() { return _vstate == VState::Loading; }

const Versification* Ref::activeVersification() const {
    return versification ? versification : defaultVersification();
}

int Ref::_getmaxvrs(const std::optional<std::string>& bk, std::optional<int> chap) const {
    // 200 stands for "not known": no chapter, no book, no versification, or a book it does not
    // count. Callers tell that apart from -1, a chapter past the last one, and 0, a chapter below
    // 1.
    if (!chap) return 200;
    const Versification* v = activeVersification();
    if (!v || !bk) return 200;
    const std::vector<int>* counts = (*v)[*bk];
    if (!counts || counts->size() < 2) return 200;
    int n = static_cast<int>(counts->size()) - 1;
    int c = *chap == -1 ? n : *chap;
    if (c > n) return -1;
    if (c < 1) return 0;
    // counts holds running totals with a leading entry, so a chapter's verses are the difference
    // of two neighbours. With totals 0, 31, 56 chapter 2 has 56 - 31 = 25 verses.
    return (*counts)[c] - (*counts)[c - 1];
}

namespace {
// Chapters of a book in a versification; -1 when unknown.
int lastchapter(const Versification* v, const std::optional<std::string>& bk) {
    if (!v || !bk) return -1;
    return v->numchapters(*bk);
}

// The chapters of a reference's book: those of the versification in force, else those
// of the book table; -1 when neither counts the book.
int chaptersof(const Ref& r) {
    int n = lastchapter(r.activeVersification(), r.book);
    // A book table count of 0, as for FRT, is treated as unknown, like a book that is missing
    // there.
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
}  // namespace

// Missing fields become 1, so JHN 3 starts at JHN 3:1. With verseonly the word and the character
// stay unset, which keeps the result a plain verse.
Ref Ref::start(bool verseonly) const {
    Ref r = *this;
    if (!r.chapter) r.chapter = 1;
    if (!r.verse) r.verse = 1;
    if (!verseonly) {
        if (!r.word) r.word = 1;
        if (!r.char_) r.char_ = 1;
    }
    return r;
}

Ref Ref::end(bool verseonly) const {
    Ref r = *this;
    if (!r.chapter) r.chapter = -1;
    if (!r.verse) r.verse = -1;
    if (!verseonly) {
        if (!r.word) r.word = -1;
        if (!r.char_) r.char_ = -1;
    }
    // The chapter must be settled before the verse, because the verse count asked for next is that
    // of this chapter. Where the book is not counted the chapter stays -1. Word and character
    // remain at -1, as nothing here counts them.
    if (*r.chapter == -1) {
        int n = lastchapter(activeVersification(), r.book);
        if (n > 0) r.chapter = n;
    }
    if (*r.verse == -1) r.verse = _getmaxvrs(r.book, r.chapter);
    return r;
}

RefRange Ref::expand(bool verseonly) const {
    Ref s = start(verseonly);
    return RefRange(s, endfrom(s, end(verseonly)));
}

bool Ref::isvalid() const {
    if (!book || bookindex(*book) < 0) return false;
    const Versification* v = activeVersification();
    // Without a versification, or with one that lacks the book, nothing is valid. A verse is
    // checked only together with a chapter, and -1 passes both tests since it lies below any
    // count.
    if (!v || !(*v)[*book]) return false;
    int n = v->numchapters(*book);
    if (chapter && *chapter > n) return false;
    if (chapter && verse && *verse > _getmaxvrs(book, chapter)) return false;
    return true;
}

// With no verse set, after decides what "next" means: for JHN 3 it is 3:1 without it and 4:1 with
// it. thisbook keeps the result in the same book, even in a chapter that the book does not have.
std::optional<Ref> Ref::nextverse(bool after, bool thisbook) const {
    Ref r = *this;
    const Versification* v = activeVersification();
    int nchap = lastchapter(v, r.book);
    if (r.chapter && *r.chapter == -1 && nchap > 0) r.chapter = nchap;
    // May be -1 for a chapter past the last one; any verse then exceeds it and the step moves on
    // to the next chapter. For an unset chapter it is 200.
    int mx = _getmaxvrs(r.book, r.chapter);
    if (!r.verse)
        r.verse = after ? mx + 1 : 1;
    else if (*r.verse == -1)
        r.verse = std::max(mx, 0) + 1;
    else
        r.verse = *r.verse + 1;
    if (*r.verse > mx) {
        if (!r.chapter)
            r.chapter = after ? (nchap > 0 ? nchap : 200) + 1 : 1;
        else
            r.chapter = *r.chapter + 1;
        r.verse = 1;
        // A reference with no book, or with one outside the book order, has no successor of its
        // own, so the walk starts at GEN 1:1. RefList::simplify meets this with its blank first
        // entry and tests for it.
        if (!r.book || bookindex(*r.book) < 0) {
            Ref g;
            g.book = "GEN";
            g.chapter = 1;
            g.verse = 1;
            g.versification = versification;
            return g;
        }
        // An uncounted book is left at its first overflow, as nothing says how many chapters it
        // has. After the last book there is no next verse.
        if (!thisbook && (nchap < 0 || *r.chapter > nchap)) {
            auto nb = nextbook(*r.book);
            if (!nb) return std::nullopt;
            r.book = *nb;
            r.chapter = 1;
            r.verse = 1;
        }
    } else if (!r.chapter) {
        r.chapter = 1;  // the first verse of a book is in its first chapter
    }
    return r;
}

std::vector<AnyRef> Ref::allchaps() const { return {*this}; }

int64_t Ref::bcv() const {
    if (!book || bookindex(*book) < 0)
        throw ValueError(fmt::format("No book number for {}", repr()));
    // "end" has to become a real number before packing. What is unset or still negative afterwards
    // counts as 0.
    Ref r = (chapter == -1 || verse == -1) ? end() : *this;
    int64_t b = bookindex(*book);
    // Three decimal places each for chapter and verse: JHN has index 42, so JHN 3:16 gives
    // 42003016. The numbers must stay below 1000 to remain apart.
    return (b * 1000 + std::max(0, r.chapter.value_or(0))) * 1000 + std::max(0, r.verse.value_or(0));
}

std::optional<Ref> Ref::fromBCV(int64_t n) {
    if (n < 0) return std::nullopt;
    int64_t b = n / 1000000;
    // The book part is an index into byindex, so anything past its end is no book. 42003016 splits
    // into 42, 3 and 16. A chapter or verse that was unset in bcv comes back as 0, not as unset.
    if (b >= static_cast<int64_t>(_fast.byindex.size())) return std::nullopt;
    Ref r;
    r.book = _fast.byindex[b];
    r.chapter = static_cast<int>((n - b * 1000000) / 1000);
    r.verse = static_cast<int>(n % 1000);
    return r;
}

// When there are marker steps the position belongs to the last of them, and the reference's own
// word is not looked at; getchar and the two setters choose the same place. Word 0 counts as none
// and gives the default.
int Ref::getword(int dflt) const {
    if (mrkrs && !mrkrs->empty()) return mrkrs->back().getword(dflt);
    return word.value_or(0) ? *word : dflt;
}
int Ref::getchar(int dflt) const {
    if (mrkrs && !mrkrs->empty()) return mrkrs->back().getchar(dflt);
    return char_.value_or(0) ? *char_ : dflt;
}
void Ref::setword(std::optional<int> v) {
    if (mrkrs && !mrkrs->empty())
        mrkrs->back().setword(v);
    else
        word = v;
}
void Ref::setchar(std::optional<int> v) {
    if (mrkrs && !mrkrs->empty())
        mrkrs->back().setchar(v);
    else
        char_ = v;
}

RefRange Ref::verses() const { return RefRange(*this, *this); }

namespace {
// A reference into `bk` that keeps the translation prefix, versification and
// environment of `like`.
Ref placein(const Ref& like, const std::optional<std::string>& bk, std::optional<int> chapter = {},
            std::optional<int> verse = {}) {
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
    // Tells the ends apart by address, so bad has to be the reference returned by outsidebookorder
    // for these same objects, not a copy.
    return fmt::format("Unknown book {} at the {} of range {}", *bad.book,
                       &bad == &f ? "start" : "end", rangetext);
}
}  // namespace

// ---------------------------------------------------------------------------------
// RefRange

RefRange::RefRange(Ref f, Ref l, bool strict_, std::optional<std::string> sep_)
    : first(std::move(f)), last(std::move(l)), strict(strict_), sep(std::move(sep_)) {}

AnyRef RefRange::make(const AnyRef& f, const AnyRef& l, bool strict, bool test,
                      std::optional<std::string> sep) {
    // Takes the outer ends, so two ranges join into one that runs from the start of the first to
    // the end of the second.
    Ref a = firstof(f);
    Ref b = lastof(l);
    // An end without a book lies in the book of the start. This has to happen before the two
    // comparisons, which look at the book.
    if (!b.book) b.book = a.book;
    // A range from a reference to itself is returned as the single reference, so callers must be
    // ready for either kind.
    if (a.identical(b)) return a;
    // Only checked on request: parsing asks for it, so a range that runs backwards is an error in
    // text, while the code that cuts ranges into pieces passes false.
    if (test && b < a)
        throw ValueError("first=" + a.repr() + " is after last=" + b.repr());
    return RefRange(std::move(a), std::move(b), strict, std::move(sep));
}

RefRange RefRange::fromRef(const Ref& r) { return RefRange(r, r.end()); }

std::string RefRange::str(const Ref* context, const StrOptions& opts) const {
    StrOptions lo = opts;
    // The start option applies to the first end alone. The last end is written against the first,
    // which gives "JHN 3:16-18", in line with parsing, where the reference just read is the
    // context of the next.
    lo.start = "";
    return first.str(context, opts) + (sep ? *sep : "-") + last.str(&first, lo);
}

std::string RefRange::repr() const { return "RefRange(" + first.repr() + "-" + last.repr() + ")"; }

FieldValue RefRange::field(std::string_view name) const {
    if (fieldindex(name) < 0) throw ValueError(fmt::format("RefRange unknown attribute {}", name));
    FieldValue f = first.field(name);
    // A strict range answers only when both ends agree on the field, and names both values in the
    // error; otherwise the value of the first end is returned.
    if (strict) {
        FieldValue l = last.field(name);
        if (f != l) {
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
    first = first.start(verseonly);
    Ref e = last.end(verseonly);
    last = forward ? endfrom(first, e) : e;
    return *this;
}

std::vector<AnyRef> RefRange::allchaps() const {
    if (first.chapter == last.chapter || !first.chapter || !last.chapter) return {*this};
    // Chapter numbers with "end" counted; an uncounted "end" stays -1.
    auto number = [](const Ref& r) {
        int n = *r.chapter == -1 ? lastchapter(r.activeVersification(), r.book) : *r.chapter;
        return n > 0 ? n : *r.chapter;
    };
    const int firstc = number(first);
    const int lastc = number(last);
    // Equal numbers mean one chapter after all, for instance 21 and "end" in JHN. A start in an
    // uncounted "end" chapter gives no number to walk from. In both cases the range is returned
    // whole.
    if (firstc == lastc || firstc == -1) return {*this};
    std::vector<AnyRef> out;
    // The whole of the first chapter's last verse, not the part of it `first` names.
    Ref e = placein(first, first.book, firstc, first._getmaxvrs(first.book, firstc));
    out.push_back(RefRange::make(first, endfrom(first, e), strict, false));
    // The chapters in between are added whole: JHN 3:16-5:4 gives 3:16-36, then chapter 4, then
    // 5:1-4.
    for (int c = firstc + 1; c < lastc; ++c) out.push_back(placein(first, first.book, c));
    Ref s = placein(last, last.book, lastc, 1);
    out.push_back(RefRange::make(startto(s, last), last, strict, false));
    return out;
}

std::vector<AnyRef> RefRange::expandBooks() const {
    if (!first.book) return {*this};
    // Checked first because the walk below goes by the book order and cannot find a book outside
    // it. Callers pass ranges whose two books differ.
    if (const Ref* bad = outsidebookorder(first, last)) throw ValueError(unknownbookmessage(first, *bad, str()));
    std::vector<AnyRef> out;
    // A start in the "end" chapter ends in it too, so the piece reads back in order.
    Ref e = placein(first, first.book, first.chapter == -1 ? -1 : chaptersof(first), -1);
    out.push_back(RefRange::make(first, endfrom(first, e), strict, false));
    // Goes by nextbook, so books without chapters do not appear. GEN 50 to LEV 2 gives the rest of
    // GEN, the whole of EXO, and LEV 1:1 to LEV 2.
    for (auto b = nextbook(*first.book); b && b != last.book; b = nextbook(*b))
        out.push_back(placein(first, *b));
    Ref s = placein(last, last.book, 1, 1);
    out.push_back(RefRange::make(startto(s, last), last, strict, false));
    return out;
}

RefRangeIter RefRange::begin() const { return RefRangeIter(first, last); }
RefRangeIter RefRange::end() const { return RefRangeIter(); }

// The last reference is held through a shared pointer, so copies of the iterator do not copy it.
RefRangeIter::RefRangeIter(const Ref& first, const Ref& last)
    : cur_(first), last_(std::make_shared<const Ref>(last)) {}

RefRangeIter& RefRangeIter::operator++() {
    if (!cur_) return *this;
    // Tested before stepping, so the last verse is itself visited and the next step turns the
    // iterator into the empty one that end() returns.
    if (*cur_ >= *last_) {
        cur_.reset();
        return *this;
    }
    // Crosses into the next chapter or book by itself; it is empty after the last book, which also
    // ends the walk.
    std::optional<Ref> next = cur_->nextverse();
    if (next && *next > *last_) {
        // The verse counts end this chapter before the range does (JOL 2:28-32 where
        // Joel 2 has 27 verses): the range's own numbers go on to its last verse. Past
        // the range in any other way, the walk ends.
        const Ref& c = *cur_;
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

std::ostream& operator<<(std::ostream& os, const Ref& r) { return os << r.str(); }
std::ostream& operator<<(std::ostream& os, const RefRange& r) { return os << r.str(); }
std::ostream& operator<<(std::ostream& os, const AnyRef& r) { return os << str(r); }
std::ostream& operator<<(std::ostream& os, const RefList& r) { return os << r.str(); }
void PrintTo(const Ref& r, std::ostream* os) { *os << r.repr(); }
void PrintTo(const RefRange& r, std::ostream* os) { *os << r.repr(); }

// ---------------------------------------------------------------------------------
// Environments

std::string Environment::localbook(const std::string& code, int) const {
    return titlecase ? pytitle(code) : code;
}
std::string Environment::localchapter(int n) const { return n == -1 ? end : std::to_string(n); }
std::string Environment::localverse(int n) const {
    // Covers -1 and also the 200 that _getmaxvrs returns for an uncounted chapter, so a range up
    // to an unknown last verse is written with "end".
    return n < 0 || n >= 200 ? end : std::to_string(n);
}
std::string Environment::parsebook(std::string_view name) const {
    // No change of case is made: "gen" is refused here, while Ref::parsebook without an
    // environment accepts it.
    if (isValidBookCode(name)) return std::string(name);
    throw SyntaxError(fmt::format("Illegal book name: {}", name));
}
void Environment::copyFieldsTo(Environment& e) const {
    e.booksep = booksep;
    e.chapsep = chapsep;
    e.versesep = versesep;
    e.cvsep = cvsep;
    e.bookspace = bookspace;
    e.rangemk = rangemk;
    e.sep = sep;
    e.verseid = verseid;
    e.end = end;
    e.nobook = nobook;
    e.nochap = nochap;
}
std::shared_ptr<Environment> Environment::copy(const std::function<void(Environment&)>& changes) const {
    auto e = std::make_shared<Environment>();
    copyFieldsTo(*e);
    // Comes last so that the caller's settings win over the copied ones.
    if (changes) changes(*e);
    return e;
}

namespace {
std::string lower(std::string_view s) {
    // Lowering case by Unicode rules can change the number of bytes, so the result is a new string
    // allocated by GLib and released below.
    gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(l);
    g_free(l);
    return out;
}
}  // namespace

BookNamesEnvironment::BookNamesEnvironment(const std::string& path) { readBookNames(path); }

void BookNamesEnvironment::readBookNames(const std::string& path) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_file(path.c_str());
    if (!res) {
        // A missing file gets an error type of its own; anything else, such as malformed XML, is a
        // ValueError with the place in the file.
        if (res.status == pugi::status_file_not_found)
            throw folvane::FileNotFoundError(fmt::format("{}: book names file not found", path));
        throw ValueError(fmt::format("{}: {} at offset {}", path, res.description(), res.offset));
    }
    auto opt = [](const pugi::xml_node& n, const char* a) -> std::optional<std::string> {
        auto at = n.attribute(a);
        // Keeps "no such name" distinct from an empty name, which localbook would write as it
        // stands.
        if (!at) return std::nullopt;
        return std::string(at.value());
    };
    for (const auto& x : doc.select_nodes("//book")) {
        pugi::xml_node n = x.node();
        auto code = opt(n, "code");
        // Without a code there is nothing to file the names under, so the element is skipped.
        if (!code) continue;
        addBookName(*code, opt(n, "abbr"), opt(n, "short"), opt(n, "long"));
    }
}

void BookNamesEnvironment::addBookName(const std::string& code,
                                       const std::optional<std::string>& abbr,
                                       const std::optional<std::string>& shortname,
                                       const std::optional<std::string>& longname) {
    (*booknames)[code] = Names{abbr, shortname, longname};
    (*bookstrings)[lower(code)] = code;
    for (const auto* name : {&abbr, &shortname, &longname}) {
        // Malformed UTF-8 would break the stepping by characters below. Such a name stays in
        // booknames for writing but cannot be used for reading.
        if (!*name || !g_utf8_validate((*name)->data(), (*name)->size(), nullptr)) continue;
        const std::string& n = **name;
        for (const char* p = n.data(); p < n.data() + n.size();) {
            // Each turn adds one character, so cuts fall between characters. "1 John" is filed as
            // 1, 1 j, 1 jo and so on. Later entries overwrite earlier ones, so a start shared by
            // several books means the book added last.
            p = g_utf8_next_char(p);
            size_t len = static_cast<size_t>(p - n.data());
            // "1 " would repeat the start before it with a blank at the end, so it is not filed.
            if (n[len - 1] == ' ') continue;
            (*bookstrings)[lower(std::string_view(n).substr(0, len))] = code;
        }
    }
}

std::string BookNamesEnvironment::localbook(const std::string& code, int lvl) const {
    if (lvl == -1) lvl = level;
    auto it = booknames->find(code);
    if (it != booknames->end()) {
        const std::optional<std::string>* n = lvl == 0   ? &it->second.abbr
                                              : lvl == 1 ? &it->second.short_
                                              : lvl == 2 ? &it->second.long_
                                                         : nullptr;
        // If the name for this level is missing, or the level is not 0, 1 or 2, the code is
        // written; other levels are not tried.
        if (n && *n) return **n;
    }
    return Environment::localbook(code, lvl);
}

std::string BookNamesEnvironment::parsebook(std::string_view name) const {
    // Only the lookup ignores case. A name not found goes on unchanged and must then be a code in
    // capitals.
    auto it = bookstrings->find(lower(name));
    if (it != bookstrings->end()) return it->second;
    return Environment::parsebook(name);
}

std::shared_ptr<Environment> BookNamesEnvironment::copy(
    const std::function<void(Environment&)>& changes) const {
    auto e = std::make_shared<BookNamesEnvironment>();
    copyFieldsTo(*e);
    // The pointers are copied, not the tables: adding a book name through the copy also changes
    // the original. The level is separate for each.
    e->booknames = booknames;
    e->bookstrings = bookstrings;
    e->level = level;
    if (changes) changes(*e);
    return e;
}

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
        // The three bytes are U+200E or U+200F in UTF-8, the marks that the bidi piece of the
        // grammar accepts. The length test keeps the look-ahead inside the text.
        return q + 2 < t.size() && uint8_t(t[q]) == 0xE2 && uint8_t(t[q + 1]) == 0x80 &&
               (uint8_t(t[q + 2]) == 0x8E || uint8_t(t[q + 2]) == 0x8F);
    };
    if (bidi(p)) p += 3;
    // The white space skipped so far is not reported, so the caller's position stays put when no
    // mark follows.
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
    // A custom set replaces the usual separators, but only if it has a character besides them; a
    // set of blanks and commas alone changes nothing.
    if (opts.sep && opts.sep->find_first_not_of(seps) != std::string::npos) seps = *opts.sep;
    std::vector<AnyRef> out;
    // Holds the reference read last, as the context of the next one. After "JHN 3:16-18" that is
    // the end of the range, so a following "20" is verse 20 of chapter 3.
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
            // A range mark needs a single reference before it: neither "-5" nor a third end, as in
            // "1-2-3", is accepted.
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
        // Without progress the loop would not end, so this is an error.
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
            // The test for order is on, so a range that runs backwards throws. A plain "-" is
            // stored as no separator, because that is what RefRange::str writes by default; marks
            // with direction characters are kept so they can be written again.
            AnyRef rng = RefRange::make(out.back(), r, opts.strict, true,
                                        mark == "-" ? std::nullopt : std::optional<std::string>(mark));
            out.pop_back();
            auto* rr = std::get_if<RefRange>(&rng);
            // Unless the caller allows ranges across books, one is replaced by its pieces, one for
            // each book.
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
    // The entries are added only after the whole text has been read, so an error leaves the list
    // as it was. Parsing again appends to what is there.
    for (auto& e : out) entries.push_back(std::move(e));
    return *this;
}

std::string RefList::str(const Ref* context, const StrOptions& opts, bool nosep) const {
    std::string res;
    StrOptions later = opts;
    later.start = "";
    for (size_t i = 0; i < entries.size(); ++i) {
        // Each entry is written against the end of the one before, just as parse reads it. JHN
        // 3:16, 3:18 and 4:1 come out as "JHN 3:16,18; 4:1".
        const Ref* prev = i > 0 ? &lastof(entries[i - 1]) : context;
        const Ref& f = firstof(entries[i]);
        // nosep matters for the first entry alone, where a separator from the given context would
        // otherwise be written.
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
        // Unset sorts before any number and "end" after: the first becomes -1, the second the
        // largest int.
        return !v ? -1 : *v == -1 ? std::numeric_limits<int>::max() : *v;
    };
    // The letter is a view into the reference, so a key must not outlive it or be used after the
    // reference has been moved.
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
        // Negated so that the larger end comes first: with equal starts, 3:1-10 has -10 and sorts
        // before 3:1-5 with -5. Values run from -1 to the largest int, so negating cannot
        // overflow.
        l.book = -l.book; l.chapter = -l.chapter; l.verse = -l.verse; l.word = -l.word; l.chr = -l.chr;
        keys.push_back({sortkey(firstof(entries[i])), l, static_cast<uint32_t>(i)});
        // Checked along the way, so a list already in order returns below without moving anything.
        if (i > 0 && keys[i] < keys[i - 1]) sorted = false;
    }
    if (sorted) return;
    std::sort(keys.begin(), keys.end());
    std::vector<uint32_t> order(n);
    // Only the order is needed from here on; the keys hold views into the entries, which are about
    // to move.
    for (size_t i = 0; i < n; ++i) order[i] = keys[i].index;
    keys = {};
    // order[i] names the entry that belongs at i; follow each cycle once.
    for (size_t i = 0; i < n; ++i) {
        if (order[i] == i) continue;
        // Takes one entry out and fills the gap from its source until the cycle closes. With order
        // 2, 0, 1 the entry at 0 is held, 2 moves to 0, 1 moves to 2, and the held one goes to 1.
        // Places are marked as done by setting order[j] to j, so they are passed over later.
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
        // Writing at out is possible because entry read has already been moved from. Once
        // something has gone to the side list, later results must go there too, or they would end
        // up before it.
        if (spill.empty() && out <= read)
            entries[out++] = std::move(e);
        else
            spill.push_back(std::move(e));
    };
    // The last result may be in either place; it is null until there is one. The pointer is good
    // only until the next emit, which may move the side list.
    auto back = [&]() -> AnyRef* {
        return !spill.empty() ? &spill.back() : out > 0 ? &entries[out - 1] : nullptr;
    };
    // A blank reference stands for "nothing before". Its next verse is GEN 1:1, so the merge below
    // also asks whether prev has a book.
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
        // The first verse after everything the previous entry covers. Unless ranges across books
        // are allowed it stays in the same book, so the end of MAL is not joined to the start of
        // MAT.
        std::optional<Ref> n = lastof(prev).nextverse(true, !bookranges);
        // On overlap the start moves up to the verse after the previous entry, and if that is past
        // the entry's end, nothing new is left. With 3:1-10 and 3:5-12 the start becomes 3:11,
        // which then extends the result to 3:12; JHN 3:16 after JHN 3 is dropped.
        if (std::visit([&](const auto& p) { return contains(p, t); }, prev)) {
            if (!n) continue;  // nothing follows the previous entry: all covered
            t = *n;
            if (t > u) continue;
        }
        AnyRef* r = back();
        // The entry begins where the last result stops, so that result is extended. The comparison
        // ignores unset fields, so chapter JHN 4 also follows on JHN 3 although the next verse is
        // JHN 4:1.
        if (n && t == *n && lastof(prev).book && r) {
            if (auto* rr = std::get_if<RefRange>(r))
                rr->last = u;
            else
                *r = RefRange(std::get<Ref>(*r), u);
        } else if (!bookranges && firstof(e).book != lastof(e).book && std::holds_alternative<RefRange>(e)) {
            for (auto& p : bookrange(std::get<RefRange>(e))) emit(std::move(p), i);
        } else {
            // Passed on as a copy, because the entry itself is still needed as prev.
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
        // A single reference is taken as it is, even a whole chapter; only ranges are walked verse
        // by verse.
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

// Cuts a range across books into one piece for each book: MAT 1:1 to LUK 2:5 gives MAT, MRK and
// LUK 1:1-2:5. It goes by allbooks, so books without chapters in between are listed too, which
// RefRange::expandBooks leaves out.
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
    // If either book is not in the list there is no telling what lies between, and only the two
    // outer pieces are made. The same holds when the last book comes first in the order, as the
    // loop then does not run.
    if (fi != allbooks.end() && li != allbooks.end())
        for (auto it = fi + 1; it < li; ++it) out.push_back(placein(f, *it));
    // An end that names just a book covers the whole of it, so no range from 1:1 is needed.
    if (!l.chapter && !l.verse)
        out.push_back(l);
    else
        out.push_back(RefRange::make(startto(placein(l, l.book, 1, 1), l), l, r.strict, false));
    return out;
}

FieldValue RefList::field(std::string_view name) const {
    // A strict list refuses the question; otherwise the first entry answers for the whole list.
    if (strict) throw ValueError(fmt::format("Ref attribute {} queried on strict list", name));
    if (entries.empty() || fieldindex(name) < 0)
        throw ValueError(fmt::format("Bad attribute {} or missing references", name));
    return std::visit([&](const auto& x) { return x.field(name); }, entries.front());
}

// nlohmann::json finds these functions by argument-dependent lookup. A reference becomes one
// string, in the form str gives without a context.
void to_json(nlohmann::json& j, const Ref& r) { j = r.str(); }
void to_json(nlohmann::json& j, const RefRange& r) { j = r.str(); }
void to_json(nlohmann::json& j, const RefList& r) { j = r.str(); }
void to_json(nlohmann::json& j, const AnyRef& r) { j = str(r); }

}  // namespace tarnel
