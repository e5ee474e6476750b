/*
 * Converts colours between text notations and reads and writes number text, holding no state, so
 * calls may come in any order. The colour functions pick a notation by a character or word in the
 * text, cut it into slices, parse those and build a new string or vector. The slices point into
 * the caller's text and are used up before the function returns. Parse helpers report bad input as
 * nullopt, and each colour function then chooses its own answer: an empty string, a grey, black or
 * an exception.
 */
#include "utils/colours.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "errors.h"

namespace folvane::utils {

namespace {

bool isspace_ascii(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isdigit_ascii(char c) { return c >= '0' && c <= '9'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && isspace_ascii(s.front())) s.remove_prefix(1);
    while (!s.empty() && isspace_ascii(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Reads digit ("_"? digit)* at pos into out (without the separators). False when there
// is no digit or a "_" is not between two digits.
bool digitpart(std::string_view s, size_t& pos, std::string& out) {
    if (pos >= s.size() || !isdigit_ascii(s[pos])) return false;
    out += s[pos++];
    // Stops in front of the first character that does not fit and still returns true, so callers
    // compare pos with the length: "1_000" gives "1000" with pos at 5, while "1__0" stops at pos
    // 1.
    while (pos < s.size()) {
        if (isdigit_ascii(s[pos])) {
            out += s[pos++];
        } else if (s[pos] == '_' && pos + 1 < s.size() && isdigit_ascii(s[pos + 1])) {
            out += s[pos + 1];
            pos += 2;
        } else {
            break;
        }
    }
    return true;
}

// Python's int(text, 16) for the short slices of hex colour notation.
std::optional<long> parsehex(std::string_view text) {
    auto s = strip(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    long v = 0;
    // from_chars takes no leading "+", which is why the sign was removed above. The end pointer
    // must reach the end of the slice, so "8G" is refused rather than read as 8.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return negative ? -v : v;
}

// Python's slice text[a:b] for non-negative a and b.
std::string_view slice(std::string_view s, size_t a, size_t b) {
    if (a >= s.size() || b <= a) return {};
    return s.substr(a, std::min(b, s.size()) - a);
}

// The values between the first "(" (or the start) and the final character, split at ",".
std::vector<std::string_view> parenvalues(std::string_view s) {
    auto open = s.find('(');
    size_t start = open == std::string_view::npos ? 0 : open + 1;
    // The last character is dropped as the closing bracket: in "rgb(1,2,3)" the view runs from 4
    // up to 9 and holds "1,2,3". Empty text is handled apart because size() - 1 would wrap.
    auto inner = s.empty() ? std::string_view() : slice(s, start, s.size() - 1);
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        auto comma = inner.find(',', pos);
        // Empty fields are kept, so "1,,3" gives three entries, the middle one empty and therefore
        // not a number to parsefloat.
        out.push_back(inner.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Python's str.split(): runs of white space separate, none at the ends.
std::vector<std::string_view> splitspace(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace_ascii(s[i])) ++i;
        size_t j = i;
        while (j < s.size() && !isspace_ascii(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// int(x) of a float: truncation toward zero; nullopt when x is not finite or too large.
std::optional<long long> truncate(double x) {
    // The bound lies just under the largest long long, about 9.22e18, because casting a double
    // outside that range is undefined behaviour.
    if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(std::trunc(x));
}

std::string rgbtext(const std::string& a, const std::string& b, const std::string& c) {
    return "rgb(" + a + "," + b + "," + c + ")";
}

// The lead byte carries the length and the top bits, each later byte six more bits: 0xE9 becomes
// 0xC3 0xA9. The caller has already replaced surrogates and values beyond 0x10FFFF.
void appendutf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// The code unit of an escape "\<letter>" with `digits` hex digits at pos, or nullopt.
std::optional<char32_t> escapeat(std::string_view s, size_t pos, char letter, size_t digits) {
    // The length test comes first so that the reads of the backslash, the letter and the digits
    // stay inside the view.
    if (pos + 2 + digits > s.size() || s[pos] != '\\' || s[pos + 1] != letter) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = pos + 2; i < pos + 2 + digits; ++i) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v * 16 + d;
    }
    return char32_t(v);
}

}  // namespace

std::string unescapecodepoints(std::string_view s, char letter, size_t digits) {
    std::string out;
    out.reserve(s.size());
    const size_t len = 2 + digits;
    size_t i = 0;
    while (i < s.size()) {
        auto cu = escapeat(s, i, letter, digits);
        if (!cu) {
            out += s[i++];
            continue;
        }
        i += len;
        char32_t cp = *cu;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            auto low = escapeat(s, i, letter, digits);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                // Each half adds ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                i += len;
            } else {
                // i still points just behind the first escape, so whatever follows, perhaps a
                // valid escape of its own, is handled in the next round.
                cp = 0xFFFD;
            }
        } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            cp = 0xFFFD;
        }
        appendutf8(out, cp);
    }
    return out;
}

// Checks the grammar by hand and rebuilds the number without separators, because from_chars
// accepts neither "_" nor a leading "+". The sign is held back and applied at the end, which keeps
// "-0" negative.
std::optional<double> parsefloat(std::string_view text) {
    auto s = strip(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (iequals(s, "nan")) return std::nan("");

    // digitpart ["." [digitpart]] | "." digitpart, then [e [sign] digitpart]
    std::string intdigits, fracdigits, expdigits;
    size_t pos = 0;
    bool hasint = digitpart(s, pos, intdigits);
    bool hasfrac = false;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        hasfrac = digitpart(s, pos, fracdigits);
    }
    // One side of the point is enough: "5." and ".5" pass, "." alone does not.
    if (!hasint && !hasfrac) return std::nullopt;
    bool expnegative = false;
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
        ++pos;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) expnegative = s[pos++] == '-';
        if (!digitpart(s, pos, expdigits)) return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    std::string clean = intdigits + "." + fracdigits;
    if (clean == ".") clean = "0";
    if (!expdigits.empty()) clean += (expnegative ? "e-" : "e") + expdigits;
    double v = 0;
    auto [p, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: Python gives inf for a large magnitude, 0 for a tiny one.
        std::string digits = intdigits + fracdigits;
        // The order of magnitude follows from the first non-zero digit: "1e400" gives 1 - 0 - 1 +
        // 400 = 400 and so infinity, "0.001e-400" gives 1 - 3 - 1 - 400 = -403 and so zero.
        auto first = digits.find_first_not_of('0');
        long long exponent = 0;
        // Long exponents are capped, since stoll throws on a number that does not fit.
        if (expdigits.size() > 6) exponent = 10000000;
        else if (!expdigits.empty()) exponent = std::stoll(expdigits);
        if (expnegative) exponent = -exponent;
        long long magnitude = first == std::string::npos
                                  ? -1
                                  : static_cast<long long>(intdigits.size()) - static_cast<long long>(first) - 1 + exponent;
        v = magnitude > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc() || p != clean.data() + clean.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::string pyfloat(double x) {
    // These texts have neither "." nor "e" in them and would otherwise leave as "nan.0" or
    // "inf.0".
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
    // fmt's shortest form switches to an exponent where Python's repr does; Python adds
    // ".0" to a whole number written in fixed form.
    std::string s = fmt::format("{}", x);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

std::string coltotex(const std::string& text) {
    std::string out = "x";
    auto values = parenvalues(text);
    // Values after the third, such as an alpha, are not even parsed. "rgb(255,128,0)" becomes
    // "xFF8000".
    for (size_t i = 0; i < values.size() && i < 3; ++i) {
        auto v = parsefloat(values[i]);
        if (!v) return "";
        auto n = truncate(*v);
        if (!n) return "";
        out += fmt::format("{:02X}", *n);
    }
    return out;
}

std::vector<double> coltoonemax(const std::string& text) {
    const std::vector<double> fallback{0.8, 0.8, 0.8};
    std::vector<double> out;
    // The comma is tested before the space, so "rgb(1, 2, 3)" is a bracketed list here, whereas
    // textocol reads it as space-separated.
    if (text.find(',') != std::string::npos) {
        for (auto part : parenvalues(text)) {
            auto v = parsefloat(part);
            if (!v) return fallback;
            out.push_back(*v / 256.0);
        }
    } else if (text.find(' ') != std::string::npos) {
        for (auto part : splitspace(text)) {
            auto v = parsefloat(part);
            if (!v) return fallback;
            out.push_back(*v);
        }
    } else if (!text.empty() && text[0] == '#') {
        // Pairs start at 1, 3 and 5. A text that is too short yields an empty slice, which
        // parsehex refuses. "#FF8000" gives 0.99609375, 0.5 and 0.
        for (size_t i = 1; i < 7; i += 2) {
            auto v = parsehex(slice(text, i, i + 2));
            if (!v) return fallback;
            out.push_back(*v / 256.0);
        }
    } else {
        return fallback;
    }
    return out;
}

std::string textocol(const std::optional<std::string>& text) {
    if (!text) return "rgb(0,0,0)";
    const std::string& t = *text;
    if (!t.empty() && (t[0] == 'x' || t[0] == '#')) {
        std::string vals[3];
        for (size_t i = 0; i < 3; ++i) {
            auto v = parsehex(slice(t, 1 + 2 * i, 3 + 2 * i));
            if (!v) return "rgb(0,0,0)";
            vals[i] = std::to_string(*v);
        }
        return rgbtext(vals[0], vals[1], vals[2]);
    }
    if (t.find(' ') != std::string::npos) {
        auto parts = splitspace(t);
        if (parts.size() < 3) throw ValueError("textocol: fewer than three values in '" + t + "'");
        std::string vals[3];
        for (size_t i = 0; i < 3; ++i) {
            auto v = parsefloat(parts[i]);
            // Scaling comes before truncation, so 0.5 gives 127.5 and then 127. Infinity and nan
            // become nullopt in truncate and throw like any other bad value.
            auto n = v ? truncate(*v * 255) : std::nullopt;
            if (!n) throw ValueError("textocol: not a number: '" + std::string(parts[i]) + "'");
            vals[i] = std::to_string(*n);
        }
        return rgbtext(vals[0], vals[1], vals[2]);
    }
    if (t.find("rgb") != std::string::npos) {
        auto parts = parenvalues(t);
        if (parts.size() < 3) throw ValueError("textocol: fewer than three values in '" + t + "'");
        std::string vals[3];
        for (size_t i = 0; i < 3; ++i) {
            auto v = parsefloat(parts[i]);
            if (!v) throw ValueError("textocol: not a number: '" + std::string(parts[i]) + "'");
            vals[i] = pyfloat(*v);
        }
        return rgbtext(vals[0], vals[1], vals[2]);
    }
    // A decimal integer as Python's int() reads it; only its lowest three base-256
    // digits matter, so the value is kept modulo 2^24 and any length is read exactly.
    auto s = strip(t);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    size_t pos = 0;
    uint32_t v = 0;
    // With text that is no integer, or with a minus sign, v stays 0 and the result is black.
    if (digitpart(s, pos, digits) && pos == s.size() && !negative) {
        // The remainder is below 2^24, so ten times it plus a digit fits in 32 bits.
        for (char c : digits) v = (v * 10 + uint32_t(c - '0')) % 16777216u;
    }
    // 33023 is 255 + 256 * 128, which gives rgb(255,128,0). The last shift needs no mask because v
    // is below 2^24.
    return rgbtext(std::to_string(v & 0xFF), std::to_string((v >> 8) & 0xFF), std::to_string(v >> 16));
}

// An infinity or nan counts as a number here and is returned, not replaced by def.
double asfloat(const std::string& value, double def) { return parsefloat(value).value_or(def); }

bool strtobool(const std::string& value) {
    std::string l;
    for (char c : value) l += lower(c);
    return l == "true" || l == "1" || l == "t";
}

bool strtobool(bool value) { return value; }

std::string f2s(double x, int dp) {
    std::string s = fmt::format("{:.{}f}", x, dp < 0 ? 0 : dp);
    // Zeros may be stripped only behind a point: with dp 0 the text "100" has none and must stay
    // as it is. "2.000" becomes "2." and then "2".
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s.empty() ? "0" : s;
}

std::string ustr(const std::string& text) {
    // Each pass knows one letter, so both halves of a surrogate pair must use the same one; halves
    // written with different letters each become U+FFFD.
    return unescapecodepoints(unescapecodepoints(text, 'u', 4), 'U', 4);
}

}  // namespace folvane::utils
