#include "changes/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace folvane::changes {

namespace {

constexpr size_t unset = std::numeric_limits<size_t>::max();

// Generous enough for any sensible change over a whole book, small enough that a pattern
// that backtracks exponentially stops within a second or so.
constexpr uint32_t matchLimit = 20'000'000;
constexpr uint32_t depthLimit = 1'000'000;
// PCRE2 counts its match limit afresh at every start position, so one call over a book can
// do the limit's work once per byte. Under a budget every start position may use this
// small limit freely. When a call needs more, the start that needs it is found by trying
// the call again over halves of the text before it (a window of start positions set by
// PCRE2's offset limit); that start is then tried alone with the limit doubled while it
// needs more, and charged every limit it was tried with. A sensible pattern almost never
// needs more, and then pays nothing for any of this.
constexpr uint32_t startLimit = 2048;
// A call that needed more is first tried again over this many start positions.
constexpr size_t window = 65536;
// Without a budget a change that copies its matches many times over could grow a book
// until memory runs out.
constexpr size_t resultLimit = size_t{256} << 20;

thread_local WorkBudget* budget = nullptr;

[[noreturn]] void backtracks() { throw RegexError("the pattern backtracks too much"); }

std::string errortext(int code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return reinterpret_cast<const char*>(buf);
}

// Python writes a code point beyond the BMP as \UXXXXXXXX; PCRE2 reads it as \x{...}.
std::string translateescapes(const std::string& p) {
    std::string out;
    out.reserve(p.size());
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\' && i + 1 < p.size()) {
            if (p[i + 1] == 'U' && i + 10 <= p.size() &&
                p.find_first_not_of("0123456789abcdefABCDEF", i + 2) >= i + 10) {
                out += "\\x{" + p.substr(i + 2, 8) + "}";
                i += 9;
                continue;
            }
            out += p[i];
            out += p[++i];
            continue;
        }
        out += p[i];
    }
    return out;
}

// Match context and JIT stack, one per thread and shared by every pattern.
struct MatchEnv {
    pcre2_match_context* ctx;
    pcre2_jit_stack* stack;
    MatchEnv() {
        ctx = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(ctx, matchLimit);
        pcre2_set_depth_limit(ctx, depthLimit);
        stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
        pcre2_jit_stack_assign(ctx, nullptr, stack);
    }
    ~MatchEnv() {
        pcre2_jit_stack_free(stack);
        pcre2_match_context_free(ctx);
    }
};

pcre2_match_context* matchcontext() {
    thread_local MatchEnv env;
    return env.ctx;
}

thread_local std::string_view validText;

// Whether matching text from pos may skip the encoding check: text is a piece of the
// text known to be valid, cut at character boundaries, and pos is at one too.
bool knownvalid(std::string_view text, size_t pos) {
    if (!validText.data()) return false;
    auto b = reinterpret_cast<uintptr_t>(validText.data());
    auto s = reinterpret_cast<uintptr_t>(text.data());
    if (s < b || s + text.size() > b + validText.size()) return false;
    size_t off = s - b;
    return atCharBoundary(validText, off) && atCharBoundary(validText, off + text.size()) &&
           atCharBoundary(text, pos);
}

bool bit(const uint8_t* map, unsigned c) { return (map[c / 8] >> (c % 8)) & 1; }

// Whether the pattern calls a group or itself, so that text put in front of it would be
// matched again inside it.
bool callsgroups(const std::string& src) {
    for (const char* call : {"(?R", "(?0", "(?1", "(?2", "(?3", "(?4", "(?5", "(?6", "(?7", "(?8", "(?9",
                             "(?+", "(?-", "(?&", "(?P>", "\\g<", "\\g'"})
        if (src.find(call) != std::string::npos) return true;
    return false;
}

// With Unicode properties PCRE2 cannot tell which bytes a match of \s, \d, \w or \b may
// start with, so it tries every position of the book, and for a pattern that starts with
// one of those that is most of its time. Without them it can, and the two readings agree
// on every ASCII character: the characters a match may start with are those ASCII ones
// and any character beyond ASCII. The pattern is then compiled again behind a look-ahead
// for that set, which PCRE2 turns into a table of first bytes; matches are the same,
// since every match starts with one of them. Only for patterns that cannot match the
// empty text (a match has a first character), that set nothing up in front ((*...)), and
// that call no groups or themselves, so that the look-ahead stays outside every match.
pcre2_code* withstartset(const std::string& src, uint32_t opts, pcre2_compile_context* cctx,
                         const pcre2_code* code) {
    uint32_t type = 0, minlength = 0;
    const uint8_t* map = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type);
    pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &map);
    pcre2_pattern_info(code, PCRE2_INFO_MINLENGTH, &minlength);
    if (type != 0 || map || minlength == 0 || src.starts_with("(*") || callsgroups(src)) return nullptr;
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* ascii = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(), opts & ~PCRE2_UCP,
                                      &err, &off, cctx);
    if (!ascii) return nullptr;
    const uint8_t* amap = nullptr;
    uint32_t atype = 0;
    pcre2_pattern_info(ascii, PCRE2_INFO_FIRSTCODETYPE, &atype);
    pcre2_pattern_info(ascii, PCRE2_INFO_FIRSTBITMAP, &amap);
    std::string set;
    bool digits = true;  // the ASCII ones are digits only, and no byte beyond ASCII is named
    if (atype == 0 && amap)
        for (unsigned c = 0; c < 256; ++c)
            if (bit(amap, c)) {
                if (c < 128) set += fmt::format("\\x{:02x}", c);
                digits = digits && c >= '0' && c <= '9';
            }
    pcre2_code_free(ascii);
    if (set.empty()) return nullptr;
    // Such a pattern starts with a decimal digit (\d or [[:digit:]]), and no script has its
    // digits in U+2000 to U+9FFF: leaving them out keeps the search off the quotation marks
    // and dashes of general punctuation (and off CJK text), which are the characters beyond
    // ASCII that English text is full of.
    const std::string beyond = digits ? "\\x80-\\u{1fff}\\u{a000}-\\u{10ffff}" : "\\x80-\\u{10ffff}";
    const std::string guarded = "(?=[" + set + beyond + "])" + src;
    pcre2_code* fast =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(guarded.data()), guarded.size(), opts, &err, &off, cctx);
    // Alternatives at the top of the pattern leave only the first behind the look-ahead.
    if (fast && (pcre2_pattern_info(fast, PCRE2_INFO_FIRSTBITMAP, &map), !map)) {
        pcre2_code_free(fast);
        fast = nullptr;
    }
    return fast;
}

bool asciiword(unsigned c) { return c < 128 && (g_ascii_isalnum(char(c)) || c == '_'); }

// A pattern that starts with \b and whose every match starts with an ASCII letter, digit or
// underscore (PCRE2 knows its first bytes) can match only where the character before is
// no word character. PCRE2 finds that out at every place its first bytes occur, words'
// insides included, with the Unicode tables; a look-behind for the ASCII word characters
// in front turns most of those places down at once (a third of the time of \b(one|two|...)
// over a book). Matches are the same: the look-behind refuses only places where \b fails.
// It sits where \b does, in the first alternative; a \b with a quantifier may not be
// there at all and is left alone.
pcre2_code* withwordstart(const std::string& src, uint32_t opts, pcre2_compile_context* cctx,
                          const pcre2_code* code) {
    if (!src.starts_with("\\b") || (src.size() > 2 && std::strchr("?*+{", src[2])) || callsgroups(src))
        return nullptr;
    uint32_t type = 0;
    const uint8_t* map = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type);
    pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &map);
    if (type == 1) {
        uint32_t unit = 0;
        pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit);
        if (!asciiword(unit)) return nullptr;
    } else if (map) {
        bool any = false;
        for (unsigned c = 0; c < 256; ++c)
            if (bit(map, c)) {
                if (!asciiword(c)) return nullptr;
                any = true;
            }
        if (!any) return nullptr;
    } else {
        return nullptr;
    }
    const std::string guarded = "(?<![A-Za-z0-9_])" + src;
    int err = 0;
    PCRE2_SIZE off = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(guarded.data()), guarded.size(), opts, &err, &off, cctx);
}

}  // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Code() { pcre2_code_free(code); }
};

WorkBudget::WorkBudget(size_t maxresult_, uint64_t steps_)
    : steps(steps_), maxresult(maxresult_), outer_(budget) {
    budget = this;
}

WorkBudget::~WorkBudget() { budget = outer_; }

WorkBudget* WorkBudget::current() { return budget; }

void WorkBudget::checkresult(size_t size) {
    const size_t limit = budget ? budget->maxresult : resultLimit;
    if (size > limit)
        throw RegexError(fmt::format("the result of the change grows beyond {} bytes", limit));
}

Regex::Regex(std::string pattern, uint32_t flags)
    : pattern_(std::move(pattern)), flags_(flags), code_(std::make_unique<Code>()) {
    // \C matches one byte, which splits a UTF-8 character.
    uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_ALT_BSUX | PCRE2_NEVER_BACKSLASH_C | PCRE2_USE_OFFSET_LIMIT;
    if (flags & Multiline) opts |= PCRE2_MULTILINE;
    if (flags & DotAll) opts |= PCRE2_DOTALL;
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_compile_extra_options(cctx, PCRE2_EXTRA_ALT_BSUX);
    std::string src = translateescapes(pattern_);
    int err = 0;
    PCRE2_SIZE off = 0;
    code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(src.data()), src.size(), opts, &err,
                                &off, cctx);
    if (code_->code) {
        pcre2_code* fast = withstartset(src, opts, cctx, code_->code);
        if (!fast) fast = withwordstart(src, opts, cctx, code_->code);
        if (fast) {
            pcre2_code_free(code_->code);
            code_->code = fast;
        }
    }
    pcre2_compile_context_free(cctx);
    if (!code_->code) throw RegexError(fmt::format("{} at position {}", errortext(err), off));
    code_->jit = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
    uint32_t n = 0;
    pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &n);
    groups_ = static_cast<int>(n);
}

Regex::~Regex() = default;

KnownValid::KnownValid(std::string_view text) : outer_(validText) { validText = text; }

KnownValid::~KnownValid() { validText = outer_; }

size_t spaceat(std::string_view t, size_t p) {
    if (p >= t.size()) return 0;
    const auto c = static_cast<unsigned char>(t[p]);
    if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
    const gunichar u = g_utf8_get_char_validated(t.data() + p, static_cast<gssize>(t.size() - p));
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2) || !g_unichar_isspace(u)) return 0;
    return static_cast<size_t>(g_unichar_to_utf8(u, nullptr));
}

int Regex::groupnumber(std::string_view name) const {
    std::string n(name);
    int r = pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return r > 0 ? r : -1;
}

std::optional<std::string_view> Match::group(int n) const {
    if (n < 0 || static_cast<size_t>(2 * n + 1) >= off_.size() || off_[2 * n] == unset)
        return std::nullopt;
    return subject_.substr(off_[2 * n], off_[2 * n + 1] - off_[2 * n]);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
    int n = re_->groupnumber(name);
    return n < 0 ? std::nullopt : group(n);
}

void Regex::scan(std::string_view text, size_t pos,
                 const std::function<bool(const Match&)>& fn) const {
    using MD = std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)>;
    MD md(pcre2_match_data_create_from_pattern(code_->code, nullptr), pcre2_match_data_free);
    pcre2_match_context* ctx = matchcontext();
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    // The first call checks the whole subject for valid UTF-8, unless it is known valid.
    uint32_t opts = knownvalid(text, pos) ? PCRE2_NO_UTF_CHECK : 0;
    bool nojit = !code_->jit;
    uint32_t limit = budget ? startLimit : matchLimit;
    uint64_t tried = 0;  // the limits the start at pos was tried with, when it needed more
    size_t span = 0;     // 0: any start; else the call may start up to pos + span - 1 only
    pcre2_set_match_limit(ctx, limit);
    pcre2_set_offset_limit(ctx, PCRE2_UNSET);
    uint32_t inforce = limit;  // what the context holds, set again only when it changes
    PCRE2_SIZE offsetlimit = PCRE2_UNSET;
    while (pos <= text.size()) {
        const size_t last = span ? std::min(text.size(), pos + span - 1) : text.size();
        if (PCRE2_SIZE o = span ? last : PCRE2_UNSET; o != offsetlimit) pcre2_set_offset_limit(ctx, offsetlimit = o);
        if (limit != inforce) pcre2_set_match_limit(ctx, inforce = limit);
        int rc = pcre2_match(code_->code, subject, text.size(), pos, opts | (nojit ? PCRE2_NO_JIT : 0),
                             md.get(), ctx);
        if (rc == PCRE2_ERROR_MATCHLIMIT && budget) {
            opts |= PCRE2_NO_UTF_CHECK;
            if (span != 1) {
                span = span ? (span + 1) / 2 : window;  // the start that needs more lies in here
                continue;
            }
            tried += limit;
            if (tried > budget->steps || limit >= matchLimit) {
                budget->steps = 0;
                backtracks();
            }
            limit = static_cast<uint32_t>(std::min<uint64_t>({uint64_t(limit) * 2, matchLimit,
                                                               budget->steps - tried + 1}));
            continue;
        }
        if (budget && span) {
            budget->steps -= tried;
            tried = 0;
            limit = startLimit;
            span = 0;
        }
        if (rc == PCRE2_ERROR_NOMATCH) {
            if (last >= text.size()) break;
            // Every start up to `last` failed: go on behind it, at a character.
            opts |= PCRE2_NO_UTF_CHECK;
            opts &= ~static_cast<uint32_t>(PCRE2_NOTEMPTY_ATSTART);
            pos = last + 1;
            while (!atCharBoundary(text, pos)) ++pos;
            continue;
        }
        if (rc == PCRE2_ERROR_JIT_STACKLIMIT && !nojit) {
            nojit = true;  // the interpreter keeps its backtracking on the heap
            continue;
        }
        if (rc == PCRE2_ERROR_MATCHLIMIT) backtracks();
        if (rc < 0) throw RegexError(errortext(rc));
        opts |= PCRE2_NO_UTF_CHECK;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        uint32_t count = pcre2_get_ovector_count(md.get());
        if (ov[0] > ov[1]) throw RegexError("\\K in a look-ahead put the match start after its end");
        std::vector<size_t> offs(2 * (static_cast<size_t>(groups_) + 1), unset);
        for (uint32_t i = 0; i < count && i <= static_cast<uint32_t>(groups_); ++i)
            if (i < static_cast<uint32_t>(rc) && ov[2 * i] != PCRE2_UNSET) {
                offs[2 * i] = ov[2 * i];
                offs[2 * i + 1] = ov[2 * i + 1];
            }
        size_t s = ov[0], e = ov[1];
        if (!fn(Match(text, std::move(offs), this))) return;
        // After an empty match the next one may not be empty at the same place.
        if (s == e)
            opts |= PCRE2_NOTEMPTY_ATSTART;
        else
            opts &= ~static_cast<uint32_t>(PCRE2_NOTEMPTY_ATSTART);
        pos = e;
    }
}

void Regex::foreach(std::string_view text, const std::function<void(const Match&)>& fn) const {
    scan(text, 0, [&](const Match& m) {
        fn(m);
        return true;
    });
}

std::optional<Match> Regex::search(std::string_view text, size_t pos) const {
    std::optional<Match> found;
    if (pos > text.size()) return found;
    scan(text, pos, [&](const Match& m) {
        found.emplace(m);
        return false;
    });
    return found;
}

std::optional<std::string> Regex::replaceany(std::string_view text,
                                             const std::function<std::string(const Match&)>& fn) const {
    std::optional<std::string> out;
    size_t last = 0;
    foreach(text, [&](const Match& m) {
        if (!out) {
            out.emplace();
            out->reserve(text.size() + text.size() / 16);
        }
        out->append(text.substr(last, m.start() - last));
        *out += fn(m);
        last = m.end();
        WorkBudget::checkresult(out->size() + (text.size() - last));
    });
    if (out) out->append(text.substr(last));
    return out;
}

std::string Regex::replace(std::string_view text,
                           const std::function<std::string(const Match&)>& fn) const {
    auto out = replaceany(text, fn);
    return out ? std::move(*out) : std::string(text);
}

}  // namespace folvane::changes
