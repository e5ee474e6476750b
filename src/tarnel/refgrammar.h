// Internal to the reference code: the compiled reference grammar (PCRE2 patterns
// for a reference with a book, the lax form of it, and the short forms read after a
// context), and the small helpers that reading, writing, ranges and lists share —
// number and marker-path reading, field indices, book order and the placing of
// range ends by verse counts. Not part of the toolkit's interface.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/reference.h"

namespace tarnel::detail {

using folvane::SyntaxError;

// Book codes packed into an integer, for lookups on the hot paths without building strings.
inline uint32_t pack(std::string_view code) {
    if (code.size() != 3) return 0;
    return (uint32_t(uint8_t(code[0])) << 16) | (uint32_t(uint8_t(code[1])) << 8) |
           uint32_t(uint8_t(code[2]));
}

struct FastBooks {
    std::vector<std::pair<uint32_t, int>> index;  // sorted by packed code
    std::vector<std::string> byindex;             // books index → code
    std::vector<std::pair<uint32_t, int>> allpos;  // packed code → place in allbooks
    std::vector<uint32_t> onech;                  // packed codes of one-chapter books, sorted
    FastBooks();
    static int find(const std::vector<std::pair<uint32_t, int>>& v, std::string_view code) {
        uint32_t k = pack(code);
        if (!k) return -1;
        auto it = std::lower_bound(v.begin(), v.end(), std::make_pair(k, -1));
        return it != v.end() && it->first == k ? it->second : -1;
    }
};

extern const FastBooks _fast;

std::string assemble(std::string pat, const std::map<std::string, std::string>& pieces);
const std::map<std::string, std::string>& grammarPieces();

// Group numbers of one compiled pattern, looked up once.
struct Groups {
    int transid = -1, book = -1, chap = -1, verse1 = -1, subv1 = -1, word1 = -1, char1 = -1,
        mrk1 = -1, mrkn1 = -1, verse2 = -1, subv2 = -1, word2 = -1, char2 = -1, mrk2 = -1,
        mrkn2 = -1, word = -1, chr = -1, mrkn3 = -1, char3 = -1, mrkn4 = -1;
};

class Grammar {
public:
    Grammar(const std::string& piece, bool caseless) {
        std::string pat = assemble("{" + piece + "}", grammarPieces());
        int err;
        PCRE2_SIZE off;
        // Anchored when compiled rather than when matched: the JIT matcher refuses an
        // anchored match of an unanchored pattern and leaves it to the much slower
        // interpreter.
        uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_EXTENDED | PCRE2_ANCHORED |
                        (caseless ? PCRE2_CASELESS : 0);
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat.data()), pat.size(), opts, &err,
                              &off, nullptr);
        if (!code_) {
            PCRE2_UCHAR buf[256];
            pcre2_get_error_message(err, buf, sizeof buf);
            throw std::logic_error(fmt::format("reference grammar {}: {} at {}", piece,
                                               reinterpret_cast<char*>(buf), off));
        }
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
        auto num = [&](const char* n) {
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
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data() + pos);
        int rc = pcre2_match(code_, subject, text.size() - pos, 0, PCRE2_NO_UTF_CHECK, md,
                             nullptr);
        // A text too deep for the JIT matcher's stack is matched again by the
        // interpreter, whose limits are those of the heap.
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
            rc = pcre2_match(code_, subject, text.size() - pos, 0,
                             PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, nullptr);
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

const Grammar& booklaxGrammar();
const Grammar& bookGrammar();
const Grammar& contextGrammar();

// One match data block per thread, large enough for every pattern above.
pcre2_match_data* matchdata();

// The text of a group of the last match, or nullopt when it did not take part.
struct MatchView {
    std::string_view subject;  // starts at the match position
    PCRE2_SIZE* ov;
    uint32_t count;
    std::optional<std::string_view> operator[](int g) const {
        if (g < 0 || static_cast<uint32_t>(g) >= count || ov[2 * g] == PCRE2_UNSET)
            return std::nullopt;
        return subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    }
    size_t end() const { return ov[1]; }
};

bool iequals(std::string_view a, std::string_view b);
// A number or "end" (-1). Digit runs too long for an int make the text unreadable.
int readnum(std::string_view s, std::string_view text);
bool isspace8(char c);
void checkutf8(std::string_view text);
std::string numstr(int n);
// Splits a marker path such as "!p[2]!3+5!q" into its steps.
std::optional<std::vector<_MarkerRef>> parseMarkers(std::string_view path, std::string_view text);
std::string pytitle(std::string_view s);
int fieldindex(std::string_view name);

int bookorder(const std::optional<std::string>& b);
// Chapters of a book in a versification; -1 when unknown.
int lastchapter(const Versification* v, const std::optional<std::string>& bk);
// The chapters of a reference's book: those of the versification in force, else those
// of the book table; -1 when neither counts the book.
int chaptersof(const Ref& r);
// The end of a stretch that starts at `s` and runs to `e` by the verse counts. A start
// that the counts do not reach (MAL 4:6 where Malachi has three chapters) keeps its
// numbers and stands alone rather than making the stretch run backwards. The start is
// compared with its "end" chapter counted, as MAL end:1 lies before MAL 3:24.
const Ref& endfrom(const Ref& s, const Ref& e);
// The start of a stretch from `s`, by the verse counts, to `e`: an end before that
// start stands alone.
const Ref& startto(const Ref& s, const Ref& e);
// A reference into `bk` that keeps the translation prefix, versification and
// environment of `like`.
Ref placein(const Ref& like, const std::optional<std::string>& bk, std::optional<int> chapter = {},
            std::optional<int> verse = {});
// The end of a range across books that lies in a book with no place in the book order
// (XYZ, or FRT without chapters), so that nothing says which books lie between; null
// when there is none.
const Ref* outsidebookorder(const Ref& f, const Ref& l);
std::string unknownbookmessage(const Ref& f, const Ref& bad, std::string_view rangetext);

}  // namespace tarnel::detail
