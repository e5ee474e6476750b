/*
 * Cuts USFM text into tokens on demand: next() collects text from index_ until a marker, an
 * attribute list or an optional break stops it. When there was text, the token that stopped it
 * waits in queue_ for the following call. readLine and appendtag put their tokens in the same
 * queue, which next() empties before it reads on. Positions come from line_ and linestart_, so a
 * step that moves index_ past a line end must also call newline() before the next position is
 * taken. The lexer holds only a view of the text, which must outlive it.
 */
#include "tarnel/lexer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnel {

namespace {

// The underscore counts as a letter, so a marker or attribute name may begin with one. The test
// covers ASCII only and does not depend on the locale.
inline bool isalpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool isdigit_(char c) { return c >= '0' && c <= '9'; }
inline bool ishex(char c) { return isdigit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool ishspace(char c) { return c == ' ' || c == '\t'; }
// Call it only after ishex has accepted the character: what is neither a digit nor a-f is taken
// for A-F.
inline int hexval(char c) {
    if (isdigit_(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Length of the UTF-8 sequence that starts with this byte (1 for stray bytes).
inline size_t u8len(unsigned char c) {
    // Continuation bytes also count as one, so a caller that steps by this length moves on even in
    // broken text.
    if (c < 0xC0) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}

const Version kV32 = {3, 2};

// The top bit of each of eight bytes. A word that has none of them set is pure ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
    // p may be unaligned, hence the copy. Byte order does not matter, because callers only test or
    // count bytes.
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The number of characters in a UTF-8 text: the bytes that are not continuation bytes.
size_t u8chars(std::string_view s) {
    size_t n = s.size(), cont = 0, i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w = load8(s.data() + i);
        // A continuation byte has its top bit set and the next one clear; the multiply adds
        // the eight flags into the top byte.
        uint64_t flags = (w & ~(w << 1) & kHighBits) >> 7;
        // The sum is at most 8, so it fits the top byte that the shift brings down. For the three
        // bytes 61 C3 A9 the tail loop counts one continuation byte, which leaves two characters.
        cont += static_cast<size_t>((flags * 0x0101010101010101ULL) >> 56);
    }
    for (; i < n; ++i) cont += (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    return n - cont;
}

// Replaces \uXXXX and \UXXXXXXXX in an attribute value.
std::string unescapeUnicode(std::string_view v) {
    size_t first = findbyte<'\\'>(v);
    // findbyte gives the size when it finds nothing, so a value without a backslash is copied
    // unchanged.
    if (first == v.size()) return std::string(v);
    std::string out;
    out.reserve(v.size());
    out.append(v.data(), first);
    for (size_t i = first; i < v.size(); ++i) {
        // An escaped backslash is kept as written and escapes nothing after it.
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') {
            out.append(v.substr(i, 2));
            ++i;
            continue;
        }
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == 'u' || v[i + 1] == 'U')) {
            size_t n = v[i + 1] == 'u' ? 4 : 8;
            // With too few characters left, or one that is not a hex digit, the backslash is
            // copied like any other character and the rest follows it unchanged.
            if (i + 2 + n <= v.size()) {
                bool ok = true;
                unsigned long cp = 0;
                for (size_t k = 0; k < n; ++k) {
                    char h = v[i + 2 + k];
                    if (!ishex(h)) {
                        ok = false;
                        break;
                    }
                    cp = cp * 16 + static_cast<unsigned long>(hexval(h));
                }
                if (ok) {
                    appendutf8(out, cp);
                    i += 1 + n;
                    continue;
                }
            }
        }
        out += v[i];
    }
    return out;
}

}  // namespace

void appendutf8(std::string& out, unsigned long cp) {
    // The replacement keeps the output valid UTF-8 whatever number an escape gives: \UD800 written
    // with eight digits and \UFFFFFFFF both end up as U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // The lead byte takes the bits above the low six. U+00E9 gives C0 | 3 = C3, then 80 | 29 =
        // A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The first loop looks for the first bad byte without writing anything, so valid text is left
// untouched. Only from that byte on is a copy built, with one U+FFFD for each byte that starts no
// valid sequence: a cut-off E2 82 at the end becomes two of them.
bool utf8sanitise(std::string& s) {
    // Fast check first: most input is valid.
    auto validlen = [](const unsigned char* p, size_t avail) -> size_t {
        unsigned char c = p[0];
        if (c < 0x80) return 1;
        size_t n;
        unsigned long cp;
        // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so none
        // of them is accepted as a lead byte.
        if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
        else return 0;
        if (avail < n) return 0;
        for (size_t k = 1; k < n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Catches what the lead byte alone does not show: E0 80 80 is an overlong zero, ED A0 80
        // is the surrogate D800.
        if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return 0;
        return n;
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
#if defined(__SSE2__)
        // The mask collects the top bit of each byte, so zero means sixteen ASCII bytes that can
        // be passed at once.
        if (i + 16 <= n && !_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i)))) {
            i += 16;
            continue;
        }
#endif
        if (i + 8 <= n && !(load8(s.data() + i) & kHighBits)) {
            i += 8;
            continue;
        }
        // Reached near the end or when a non-ASCII byte is close. It moves one character, after
        // which the wide steps are tried again.
        size_t l = validlen(p + i, n - i);
        if (!l) break;
        i += l;
    }
    if (i == n) return false;
    std::string out(s.data(), i);
    out.reserve(s.size() + 16);
    while (i < n) {
        size_t l = validlen(p + i, n - i);
        if (l) {
            out.append(s, i, l);
            i += l;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    // p points into s, so the swap has to wait until the copying loop is done.
    s.swap(out);
    return true;
}

Lexer::Lexer(std::string_view text, LexerHost* parser, bool expanded_, bool strict_)
    : expanded(expanded_), strict(strict_), text_(text), parser_(parser) {}

// Everything tied to the reading position goes back, tokens still queued included. The text, the
// parser and the two flags stay.
void Lexer::reset() {
    index_ = 0;
    line_ = 0;
    linestart_ = 0;
    queue_.clear();
    qhead_ = 0;
    xp_.clear();
    hasxp_ = false;
    markerend_ = 0;
    colidx_ = 0;
    colval_ = 0;
    colline_ = 0;
}

// Without a parser the 3.2 rules apply.
bool Lexer::v32() const { return parser_ ? versionAtLeast(parser_->version(), kV32) : true; }

// Counts on from the last position asked for instead of from the line start, so a long line with
// many tokens is not counted again for each. The count restarts when the line has changed or idx
// lies before the cached place. The start of a line is column 0.
int Lexer::column(size_t idx) const {
    if (colline_ != linestart_ || idx < colidx_) {
        colline_ = linestart_;
        colidx_ = linestart_;
        colval_ = 0;
    }
    size_t end = std::min(idx, text_.size());
    if (end > colidx_) colval_ += static_cast<int>(u8chars(text_.substr(colidx_, end - colidx_)));
    colidx_ = idx;
    return colval_;
}

// after is the index just behind the line end. The column cache needs no reset here, since
// column() notices that linestart_ has changed.
void Lexer::newline(size_t after) {
    ++line_;
    linestart_ = after;
}

size_t Lexer::lineend(size_t i) const {
    if (i >= text_.size()) return 0;
    if (text_[i] == '\n') return 1;
    // CR LF is one line end of length 2, so line_ goes up once for it and not twice.
    if (text_[i] == '\r') return (i + 1 < text_.size() && text_[i + 1] == '\n') ? 2 : 1;
    return 0;
}

Pos Lexer::currpos() const { return Pos(line_, column(index_)); }

// i points just behind the backslash. On success it moves behind the marker, a closing star
// included; on failure both i and tag stay as they were. The text +nd* gives the name nd with
// isplus and isend set, and a star alone gives an end tag with an empty name.
bool Lexer::readmarker(size_t& i, Tag& tag) {
    size_t n = text_.size(), j = i;
    if (j < n && text_[j] == '*') {
        tag.name.clear();
        tag.isend = true;
        i = j + 1;
        return true;
    }
    bool plus = false;
    if (j < n && text_[j] == '+') {
        plus = true;
        ++j;
    }
    // Digits, ^ and - are allowed only after the first letter, and a plus with no letter behind it
    // is no marker.
    if (j >= n || !isalpha_(text_[j])) return false;
    size_t s = j++;
    while (j < n && (isalpha_(text_[j]) || isdigit_(text_[j]) || text_[j] == '^' || text_[j] == '-')) ++j;
    tag.name.assign(text_.substr(s, j - s));
    tag.isplus = plus;
    tag.isend = false;
    if (j < n && text_[j] == '*') {
        tag.isend = true;
        ++j;
    }
    i = j;
    return true;
}

bool Lexer::readunicode(size_t i, std::string& out, size_t& consumed) const {
    // i points at the 'u' or 'U' after the backslash.
    size_t n = text_[i] == 'u' ? 4 : 8;
    if (i + 1 + n > text_.size()) return false;
    unsigned long cp = 0;
    for (size_t k = 0; k < n; ++k) {
        char h = text_[i + 1 + k];
        // All digits are checked before anything is appended, so a failed try leaves out
        // unchanged.
        if (!ishex(h)) return false;
        cp = cp * 16 + static_cast<unsigned long>(hexval(h));
    }
    appendutf8(out, cp);
    consumed = 1 + n;
    return true;
}

// Tries name="value" pairs first. i moves only once a whole pair has been read, so a broken pair
// leaves it behind the last good one. If there was no pair at all, the same stretch is read again
// from index_ as one unnamed value.
Token Lexer::readattribs() {
    // index_ is just behind the "|".
    const size_t n = text_.size();
    // The position of the bar, taken before any line break in the list is counted.
    Pos pos = posat(index_ - 1);
    AttribMap vals;
    size_t i = index_;
    // Blanks and line breaks between pairs; a line break is counted only once the pair
    // after it is taken.
    auto skipws = [&](size_t j) {
        while (j < n && (ishspace(text_[j]) || text_[j] == '\n' || text_[j] == '\r')) ++j;
        return j;
    };
    auto countlines = [&](size_t from, size_t to) {
        for (size_t m = from; m < to;) {
            if (size_t le = lineend(m)) {
                m += le;
                newline(m);
            } else {
                ++m;
            }
        }
    };
    for (;;) {
        size_t j = skipws(i);
        if (j >= n || !isalpha_(text_[j])) break;
        size_t ns = j;
        while (j < n && (isalpha_(text_[j]) || isdigit_(text_[j]) || text_[j] == '-')) ++j;
        std::string_view name = text_.substr(ns, j - ns);
        while (j < n && ishspace(text_[j])) ++j;
        if (j >= n || text_[j] != '=') break;
        ++j;
        while (j < n && ishspace(text_[j])) ++j;
        if (j >= n || text_[j] != '"') break;
        size_t q = j + 1, k = q;
        for (k = findbyte<'"', '\\'>(text_, k); k < n && text_[k] != '"'; k = findbyte<'"', '\\'>(text_, k))
            k += (k + 1 < n && (text_[k + 1] == '"' || text_[k + 1] == '\\')) ? 2 : 1;
        if (k >= n) {
            // No unescaped closing quote: a trailing backslash-quote closes the value.
            k = text_.find('"', q);
            if (k == std::string_view::npos) break;
        }
        std::string_view raw = text_.substr(q, k - q);
        countlines(i, ns);
        i = k + 1;
        if (findbyte<'\r', '\n'>(raw) < raw.size()) {
            // If error() returns, the value is still kept, line end included. The loop below
            // counts its lines, so that later positions stay right.
            parser_->error("Newlines not allowed in attributes: '" + std::string(text_.substr(ns, i - ns)) + "'",
                           pos);
            for (size_t m = q; m < k;) {
                size_t le = lineend(m);
                if (le) {
                    m += le;
                    newline(m);
                } else {
                    ++m;
                }
            }
        }
        vals.emplace_back(name, unescapeUnicode(raw));
    }
    Token res;
    const bool named = !vals.empty();
    if (!named) {
        // The unnamed value: up to a line end or a backslash that starts a marker.
        size_t j = index_;
        // From 3.2 a list right after its marker (before the text) ends at a bar.
        bool bar = v32() && markerend_ <= index_;
        // Checks that only blanks lie between the marker and the bar. With "\w |a|b" the second
        // bar ends the value a; had there been a word before the first bar, it would belong to the
        // value.
        for (size_t k = markerend_; bar && k + 1 < index_; ++k) bar = ishspace(text_[k]);
        while (j < n) {
            char c = text_[j];
            if (c == '\n' || c == '\r' || (bar && c == '|')) break;
            if (c == '\\' && j + 1 < n) {
                char d = text_[j + 1];
                if (isalpha_(d) || d == '*' || d == '+') break;
                // Other escapes are passed as a pair, so an escaped bar does not end the value.
                j += 2;
                continue;
            }
            ++j;
        }
        // The text is taken as written: unlike a quoted value, it is not unescaped here.
        res = AttribText{std::string(text_.substr(index_, j - index_)), pos};
        i = j;
    } else {
        res = Attribs{std::move(vals), pos};
    }
    index_ = i;
    // The end of the list: a closing bar (from 3.2), or a closing marker.
    size_t j = i;
    while (j < n && ishspace(text_[j])) ++j;
    // After name="value" pairs a line break is whitespace too; a bare value ends at one.
    size_t jl = named ? skipws(j) : j;
    if (v32() && jl < n && text_[jl] == '|') {
        // The line breaks before the bar are now consumed and must be counted. Without a bar they
        // stay in the text and next() reads them.
        countlines(j, jl);
        j = jl + 1;
        while (j < n && ishspace(text_[j])) ++j;
        index_ = j;
    } else if (named && (jl >= n || text_[jl] == '\\')) {
        // The list ends at the next marker (or the end of the text): what lies between is
        // the line break that the text reads as a blank.
    } else if (j >= n || text_[j] != '\\') {
        // index_ is not moved any further, so if error() returns, what follows the list is read as
        // ordinary input.
        parser_->error("Bad end of attributes", currpos());
    }
    return res;
}

std::optional<Token> Lexer::next() {
    // Queued tokens go out in the order they came in, before any new text is read.
    if (qhead_ < queue_.size()) {
        Token t = std::move(queue_[qhead_++]);
        if (qhead_ == queue_.size()) {
            queue_.clear();
            qhead_ = 0;
        }
        return t;
    }
    const size_t n = text_.size();
    if (index_ >= n) return std::nullopt;
    String str;
    str.pos = posat(index_);
    std::string& buf = str.s;
    std::optional<Token> other;
    while (index_ < n) {
        char c = text_[index_];
        if (c == '\\') {
            if (index_ + 1 >= n) {
                // A backslash at the very end has nothing to escape: keep it as text.
                buf += '\\';
                ++index_;
                continue;
            }
            char d = text_[index_ + 1];
            if (d == '\\' || d == '|' || d == '~') {
                // Both characters go into the text; the backslash is not removed here.
                buf.append(text_.substr(index_, 2));
                index_ += 2;
                continue;
            }
            if (size_t le = lineend(index_ + 1)) {
                buf.append(text_.substr(index_, 1 + le));
                index_ += 1 + le;
                newline(index_);
                continue;
            }
            if ((d == 'u' || d == 'U') && v32()) {
                size_t used;
                if (readunicode(index_ + 1, buf, used)) {
                    index_ += 1 + used;
                    continue;
                }
            }
            Tag tag;
            size_t j = index_ + 1;
            if (readmarker(j, tag)) {
                tag.pos = posat(index_ + 1);
                index_ = j;
                markerend_ = j;
                if (expanded) {
                    // A caret splits the name: p^abc becomes the marker p with xp_ set to abc.
                    // That value is then put on the later markers too, until another caret
                    // replaces it or reset() clears it.
                    size_t caret = tag.name.find('^');
                    if (caret != std::string::npos) {
                        xp_ = tag.name.substr(caret + 1);
                        hasxp_ = true;
                        tag.name.resize(caret);
                    }
                    if (hasxp_) tag.pos.kwset("xp", xp_);
                }
                other = std::move(tag);
                break;
            }
            // Not a marker: the backslash goes and the character after it stays.
            ++index_;
            // Copies the whole character, not just its first byte. The limit keeps a sequence cut
            // off by the end of the text from running past it.
            size_t l = std::min(u8len(static_cast<unsigned char>(text_[index_])), n - index_);
            buf.append(text_.substr(index_, l));
            index_ += l;
            continue;
        }
        if (c == '|') {
            // readattribs expects index_ just behind the bar.
            ++index_;
            other = readattribs();
            break;
        }
        if (c == '/' && index_ + 1 < n && text_[index_ + 1] == '/') {
            Pos p = posat(index_);
            index_ += 2;
            other = OptBreak{p};
            break;
        }
        if (size_t le = lineend(index_)) {
            // Line ends stay in the text as written, so one String can span several lines. Its
            // position remains that of its first character.
            buf.append(text_.substr(index_, le));
            index_ += le;
            newline(index_);
            continue;
        }
        // A run of ordinary characters.
        size_t s = index_++;
        for (;;) {
            index_ = findbyte<'\\', '|', '\n', '\r', '/'>(text_, index_);
            // A single slash is ordinary text, so "and/or" stays in one run.
            if (index_ < n && text_[index_] == '/' && !(index_ + 1 < n && text_[index_ + 1] == '/')) {
                ++index_;
                continue;
            }
            break;
        }
        // The line end that ends a run goes with it: one piece is one allocation of the
        // right size, where a second append would double the text's storage.
        const size_t le = index_ < n ? lineend(index_) : 0;
        buf.append(text_.substr(s, index_ + le - s));
        if (le) {
            index_ += le;
            newline(index_);
        }
    }
    if (!other) {
        if (buf.empty()) return std::nullopt;
        return Token(std::move(str));
    }
    if (buf.empty()) return other;
    // The text comes before what stopped it: "abc\p" returns the text now and the marker on the
    // next call. The queue is empty at this point, so the order holds.
    queue_.push_back(std::move(*other));
    return Token(std::move(str));
}

void Lexer::readLine() { readLine({}); }

void Lexer::readLine(const std::function<bool(std::string_view marker)>& endsat) {
    const size_t n = text_.size();
    size_t e = index_;
    while (e < n && text_[e] != '\n' && text_[e] != '\r') {
        if (text_[e] != '\\' || !endsat) {
            ++e;
            continue;
        }
        // An escaped backslash cannot begin a marker.
        if (e + 1 < n && text_[e + 1] == '\\') {
            e += 2;
            continue;
        }
        Tag tag;
        size_t j = e + 1;
        // Only opening markers are offered to endsat, by bare name. A marker that does not end the
        // line is kept as text.
        if (readmarker(j, tag) && !tag.isend && endsat(tag.name)) break;
        ++e;
    }
    // Queued even when empty, and before newline() so that the position belongs to this line. The
    // line end itself is left out of the text.
    queue_.push_back(String(std::string(text_.substr(index_, e - index_)), posat(index_)));
    index_ = e;
    if (size_t le = lineend(e)) {
        index_ += le;
        newline(index_);
    }
}

// Splits the text as readmarker would: "+nd*" gives nd with both flags set. No input is consumed;
// the marker gets the current position and goes behind the tokens already queued.
void Lexer::appendtag(std::string_view name) {
    Tag t;
    if (!name.empty() && name[0] == '+') {
        t.isplus = true;
        name.remove_prefix(1);
    }
    if (!name.empty() && name.back() == '*') {
        t.isend = true;
        name.remove_suffix(1);
    }
    t.name.assign(name);
    t.pos = posat(index_);
    queue_.push_back(std::move(t));
}

}  // namespace tarnel
