#include "utils/encodings.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "errors.h"
#include "utils/colours.h"
#include "utils/logging.h"
#include "utils/paths.h"

namespace folvane::utils {

namespace fs = std::filesystem;

namespace {

// The value g_iconv_open returns on failure. It also marks a TextReader whose converter has been
// moved away, so that nothing closes it twice.
const GIConv NoConverter = reinterpret_cast<GIConv>(-1);

// Windows code-page names and the iconv encodings they stand for. Mac Greek and Mac
// Turkish carry libiconv's names; glibc's iconv has neither, so asking for them gives a
// clear error on such systems.
const std::map<std::string, std::string, std::less<>>& wincodepages() {
    static const std::map<std::string, std::string, std::less<>> table = [] {
        std::map<std::string, std::string, std::less<>> t = {
            {"cp950", "BIG5"},          {"cp951", "BIG5-HKSCS"},        {"cp20932", "EUC-JP"},
            {"cp954", "EUC-JP"},        {"cp20866", "KOI8-R"},          {"cp20936", "GB2312"},
            {"cp10000", "MACINTOSH"},   {"cp10002", "BIG5"},            {"cp10006", "MACGREEK"},
            {"cp10007", "MAC-CYRILLIC"}, {"cp10008", "GB2312"},         {"cp10029", "MAC-CENTRALEUROPE"},
            {"cp10079", "MAC-IS"},      {"cp10081", "MACTURKISH"},      {"cp1200", "UTF-16LE"},
            {"cp1201", "UTF-16BE"},     {"cp12000", "UTF-32"},          {"cp12001", "UTF-32BE"},
            {"cp65000", "UTF-7"},       {"cp65001", "UTF-8"},
        };
        // The code page is 28590 plus the part number: n = 2 gives cp28592 for ISO-8859-2, and n =
        // 9 gives cp28599 for ISO-8859-9.
        for (int n = 2; n <= 16; ++n) t[fmt::format("cp{}", 28590 + n)] = fmt::format("ISO-8859-{}", n);
        return t;
    }();
    return table;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool startswith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Binary mode keeps "\r" and zero bytes as they are, which the byte-order and line-end handling
// depends on. An empty file gives an empty string, not an error.
std::string readbytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FileNotFoundError("Cannot read the file " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw FileNotFoundError("Cannot read the file " + path.string());
    return ss.str();
}

enum class Bom { None, Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

Bom bomof(std::string_view raw) {
    if (startswith(raw, "\xEF\xBB\xBF")) return Bom::Utf8;
    // This test must come before the UTF-16LE one, because FF FE is also the start of FF FE 00 00.
    // The length is given because a plain literal would end at its first zero byte.
    if (startswith(raw, std::string_view("\xFF\xFE\0\0", 4))) return Bom::Utf32LE;
    if (startswith(raw, std::string_view("\0\0\xFE\xFF", 4))) return Bom::Utf32BE;
    if (startswith(raw, "\xFF\xFE")) return Bom::Utf16LE;
    if (startswith(raw, "\xFE\xFF")) return Bom::Utf16BE;
    return Bom::None;
}

// The UTF-16 byte order that the bytes plausibly have without a byte-order mark, or "".
// Text in UTF-16 has a zero high byte for every character below U+0100, and Scripture
// files are full of them (markers, digits, spaces, line ends), while 8-bit encodings
// almost never hold a zero byte; so the zero bytes of one parity must be common and
// clearly outnumber those of the other.
std::string utf16shape(std::string_view raw) {
    // UTF-16 uses two or four bytes for each character, so an odd size rules it out.
    if (raw.size() < 2 || raw.size() % 2) return "";
    const size_t n = std::min<size_t>(raw.size(), 8192);
    size_t evenzeros = 0, oddzeros = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        evenzeros += raw[i] == '\0';
        oddzeros += raw[i + 1] == '\0';
    }
    // At least one unit in sixteen must have a zero byte on the winning side: 8192 bytes are 4096
    // units and need 256. The minimum of 1 stops a very short text without zeros from passing.
    const size_t units = n / 2, enough = std::max<size_t>(1, units / 16);
    // Little-endian puts the high byte second, at the odd offsets. "AB" as 41 00 42 00 has two odd
    // zeros and no even ones, so it is taken as UTF-16LE.
    if (oddzeros >= enough && oddzeros > 2 * evenzeros) return "UTF-16LE";
    if (evenzeros >= enough && evenzeros > 2 * oddzeros) return "UTF-16BE";
    return "";
}

// The length of the longest start of `s` that is whole, valid UTF-8 (a NUL counts as
// valid, though GLib's check refuses it when given a length).
size_t validutf8prefix(std::string_view s) {
    size_t done = 0;
    while (done < s.size()) {
        const gchar* end = nullptr;
        g_utf8_validate(s.data() + done, static_cast<gssize>(s.size() - done), &end);
        done = static_cast<size_t>(end - s.data());
        if (done < s.size() && s[done] == '\0') {
            ++done;
            continue;
        }
        break;
    }
    return done;
}

// A reader whose first line decodes in the encoding, or nullopt.
// A reader of the bytes in the encoding, when all of them decode in it. The whole text
// decides, not its start: a file whose first lines are plain ASCII and whose later lines
// hold Latin-1 letters is Latin-1, not UTF-8 that breaks halfway. Lines are decoded and
// dropped, so the trial holds no more than the reader does.
std::optional<TextReader> tryencoding(const std::string& raw, const std::string& encoding, const fs::path& path) {
    TextReader reader(raw, encoding, path.string());
    try {
        while (reader.readline()) {
        }
    } catch (const ValueError&) {
        return std::nullopt;
    }
    reader.seekstart();
    return reader;
}

}  // namespace

std::optional<std::string> wincpaliases(std::string_view name) {
    const auto& t = wincodepages();
    auto it = t.find(lowered(name));
    if (it == t.end()) return std::nullopt;
    return it->second;
}

std::string iconvname(std::string_view name) { return wincpaliases(name).value_or(std::string(name)); }

std::string dropinvalidutf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const gchar* stop = nullptr;
        // With an explicit length, g_utf8_validate stops at the first bad byte and leaves stop
        // there, or at the end when all is valid. For 'a', FF, 'b' the first round keeps 'a', and
        // the second starts after FF and keeps 'b'.
        const bool good = g_utf8_validate(p, end - p, &stop);
        out.append(p, stop);
        if (good) break;
        p = stop + 1;  // drop one byte (a zero byte counts as undecodable too) and go on
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// TextReader

TextReader::TextReader(std::string bytes, const std::string& encoding, std::string name, bool ignoreerrors)
    : raw_(std::move(bytes)), encoding_(iconvname(encoding)), name_(std::move(name)), ignore_(ignoreerrors) {
    utf8_ = g_ascii_strcasecmp(encoding_.c_str(), "UTF-8") == 0 || g_ascii_strcasecmp(encoding_.c_str(), "UTF8") == 0;
    cd_ = g_iconv_open("UTF-8", encoding_.c_str());
    if (cd_ == NoConverter) {
        const std::string shown = encoding_ == encoding ? encoding : encoding + " (" + encoding_ + ")";
        throw ValueError("Unknown encoding " + shown + ": this system cannot read it (reading " + name_ + ")");
    }
}

TextReader TextReader::open(const fs::path& path, const std::string& encoding, bool ignoreerrors) {
    return TextReader(readbytes(path), encoding, path.string(), ignoreerrors);
}

TextReader::TextReader(TextReader&& o) noexcept
    : raw_(std::move(o.raw_)), encoding_(std::move(o.encoding_)), name_(std::move(o.name_)), ignore_(o.ignore_),
      cd_(std::exchange(o.cd_, NoConverter)), rawpos_(o.rawpos_), buf_(std::move(o.buf_)), pos_(o.pos_),
      lineno_(o.lineno_), atstart_(o.atstart_), eof_(o.eof_), failed_(o.failed_), utf8_(o.utf8_) {}

TextReader& TextReader::operator=(TextReader&& o) noexcept {
    if (this != &o) {
        if (cd_ != NoConverter) g_iconv_close(cd_);
        raw_ = std::move(o.raw_);
        encoding_ = std::move(o.encoding_);
        name_ = std::move(o.name_);
        ignore_ = o.ignore_;
        cd_ = std::exchange(o.cd_, NoConverter);
        rawpos_ = o.rawpos_;
        buf_ = std::move(o.buf_);
        pos_ = o.pos_;
        lineno_ = o.lineno_;
        atstart_ = o.atstart_;
        eof_ = o.eof_;
        failed_ = o.failed_;
        utf8_ = o.utf8_;
    }
    return *this;
}

TextReader::~TextReader() {
    if (cd_ != NoConverter) g_iconv_close(cd_);
}

// Decodes the next stretch of bytes onto buf_. False when nothing more can come: the end
// of the bytes, or (without ignoreerrors) bytes that do not decode, which fail the line
// that holds them once it is reached.
bool TextReader::fill() {
    if (eof_ || failed_) return false;
    const size_t before = buf_.size();
    constexpr size_t Chunk = 65536;
    while (buf_.size() == before && !eof_ && !failed_) {
        if (rawpos_ >= raw_.size()) {
            eof_ = true;
            break;
        }
        if (utf8_) {
            // UTF-8 is checked and copied here rather than by iconv: glibc's decoder takes
            // sequences past U+10FFFF (F5 BB BF 9D) as valid and copies them through.
            const std::string_view piece(raw_.data() + rawpos_, std::min(Chunk, raw_.size() - rawpos_));
            const size_t good = validutf8prefix(piece);
            if (good == 0) {
                if (!ignore_) failed_ = true;
                else ++rawpos_;  // drop the byte and go on
                continue;
            }
            buf_.append(piece.substr(0, good));
            rawpos_ += good;
            continue;
        }
        const size_t old = buf_.size();
        buf_.resize(old + Chunk);
        gchar* in = raw_.data() + rawpos_;
        gsize inleft = raw_.size() - rawpos_;
        gchar* out = buf_.data() + old;
        gsize outleft = Chunk;
        const gsize rc = g_iconv(cd_, &in, &inleft, &out, &outleft);
        const int err = errno;
        rawpos_ = raw_.size() - inleft;
        buf_.resize(old + (Chunk - outleft));
        if (rc == gsize(-1) && err != E2BIG) {
            if (!ignore_) failed_ = true;
            else if (err == EILSEQ) ++rawpos_;   // drop the byte and go on
            else rawpos_ = raw_.size();          // an incomplete sequence at the end
        }
    }
    if (atstart_ && buf_.size() > before) {
        atstart_ = false;
        if (startswith(std::string_view(buf_).substr(pos_), "\xEF\xBB\xBF")) buf_.erase(pos_, 3);
        if (buf_.size() == before) return fill();
    }
    return buf_.size() > before;
}

// lineno_ counts lines already handed out, so the failing line is the one after them.
void TextReader::fail() const {
    throw ValueError(fmt::format("Cannot read {} as {}: line {} does not decode", name_, encoding_, lineno_ + 1));
}

std::optional<std::string> TextReader::readline() {
    // Waiting for 64 KiB of used text avoids shifting the whole buffer for each line.
    if (pos_ > 65536) {  // forget what was handed out
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    size_t from = pos_;
    for (;;) {
        const size_t k = buf_.find_first_of("\r\n", from);
        if (k != std::string::npos) {
            // A "\r" at the end of what is decoded may be the first half of "\r\n".
            if (buf_[k] == '\r' && k + 1 == buf_.size() && fill()) {
                // fill only appended, so k is still right; the search finds the same "\r" again,
                // now with the byte after it in view.
                from = k;
                continue;
            }
            std::string line = buf_.substr(pos_, k - pos_);
            line += '\n';
            // Steps over the line end, counting "\r\n" as one: in "a\r\nb" read from 0, k is 1 and
            // pos_ becomes 3, at the "b".
            pos_ = k + 1 + (buf_[k] == '\r' && k + 1 < buf_.size() && buf_[k + 1] == '\n');
            ++lineno_;
            return line;
        }
        // What has been searched holds no line end, so the next search starts at the new text.
        from = buf_.size();
        if (fill()) continue;
        // The unfinished line runs into the undecodable bytes. pos_ stays put, so asking again
        // throws again until seekstart.
        if (failed_) fail();
        if (pos_ >= buf_.size()) return std::nullopt;
        // A last line without a line end is returned without one. Text that ends in "\n" gives no
        // extra empty line.
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        ++lineno_;
        return line;
    }
}

std::vector<std::string> TextReader::readlines() {
    std::vector<std::string> lines;
    while (auto line = readline()) lines.push_back(std::move(*line));
    return lines;
}

// Line ends come out as "\n", since the text passes through readline. If a line does not decode,
// the exception discards what was collected.
std::string TextReader::read() {
    std::string out;
    while (auto line = readline()) out += *line;
    return out;
}

void TextReader::seekstart() {
    // Null arguments put the converter back in its initial state, which matters for encodings with
    // shift sequences.
    g_iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    rawpos_ = 0;
    buf_.clear();
    pos_ = 0;
    lineno_ = 0;
    atstart_ = true;
    eof_ = failed_ = false;
}

// ---------------------------------------------------------------------------------------

std::optional<TextReader> universalopen(const fs::path& path, bool rewrite, int cp) {
    std::string raw = readbytes(path);
    const std::string first = cp == 65001 ? "UTF-8" : fmt::format("cp{}", cp);
    const Bom bom = bomof(raw);

    std::optional<TextReader> reader = tryencoding(raw, first, path);
    if (!reader) {
        std::string utf16 = bom == Bom::Utf16LE ? "UTF-16LE" : bom == Bom::Utf16BE ? "UTF-16BE" : utf16shape(raw);
        if (!utf16.empty()) reader = tryencoding(raw, utf16, path);
    }
    if (!reader) reader = tryencoding(raw, "WINDOWS-1252", path);
    if (!reader) return std::nullopt;
    if (!rewrite) return reader;

    const std::string text = reader->read();
    const bool guessed = bom == Bom::None && reader->encoding() != "UTF-8";
    if (guessed) {
        fs::path orig = path;
        orig += ".orig";
        std::error_code ec;
        if (fs::exists(orig, ec)) {
            logger("encodings")->warn("Not rewriting {} as UTF-8: {} already exists", path.string(), orig.string());
            reader->seekstart();
            return reader;
        }
        writeatomic(orig, raw);
    }
    writeatomic(path, text);
    logger("encodings")->debug("Rewrote {} from {} as UTF-8", path.string(), reader->encoding());
    return TextReader(text, "UTF-8", path.string(), /*ignoreerrors=*/true);
}

// Works in a single pass, so the "&" of an entity it adds is not escaped again, but an entity
// already in the text is.
std::string htmlprotect(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string texprotect(std::string_view text) {
    std::string s = unescapecodepoints(unescapecodepoints(text, 'u', 4), 'U', 8);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    for (size_t k; (k = s.find("://", i)) != std::string::npos; i = k + 3) {
        out.append(s, i, k - i);
        out += ":/\\ZWNBSP/";
    }
    out.append(s, i);
    return out;
}

std::string regex_localiser(std::string_view pattern, std::optional<std::string>) {
    // The inside of a character class without its brackets, so that it fits into [..], [^..] or a
    // class the pattern has already opened. The hyphen is escaped so that it cannot form a range.
    static const std::string W = "\\p{L}\\p{M}\\p{Sk}\\-\\x{200C}\\x{200D}";
    struct Special {
        std::string_view shortcut;
        std::string replacement;
    };
    static const Special specials[] = {
        {"ba", "(?=$|[^" + W + "])"},  {"BA", "(?=$|[" + W + "])"}, {"bb", "(?<=^|[^" + W + "])"},
        {"BB", "(?<=^|[" + W + "])"}, {"w", "[" + W + "]"},         {"W", "[^" + W + "]"},
    };
    std::string out;
    out.reserve(pattern.size() * 2);
    bool inclass = false;
    size_t i = 0;
    while (i < pattern.size()) {
        const char c = pattern[i];
        // A lone backslash at the very end fails this test and is copied as an ordinary character.
        if (c == '\\' && i + 1 < pattern.size()) {
            const std::string_view rest = pattern.substr(i + 1);
            if (rest[0] == 'Q') {  // \Q...\E is literal text
                const size_t e = pattern.find("\\E", i + 2);
                const size_t stop = e == std::string_view::npos ? pattern.size() : e + 2;
                out.append(pattern.substr(i, stop - i));
                i = stop;
                continue;
            }
            bool done = false;
            for (const auto& sp : specials) {
                if (!startswith(rest, sp.shortcut)) continue;
                if (!inclass) out += sp.replacement;
                else if (sp.shortcut == "w") out += W;
                else break;  // the other shortcuts mean nothing inside a class
                i += 1 + sp.shortcut.size();
                done = true;
                break;
            }
            if (!done) {
                // Copying both characters keeps an escaped backslash from lending its second half
                // to a following "w", and keeps "\[" and "\]" from opening or closing a class.
                out.append(pattern.substr(i, 2));
                i += 2;
            }
            continue;
        }
        if (!inclass && c == '[') {
            inclass = true;
            out += c;
            ++i;
            // A "]" first in the class (after an optional "^") is a literal.
            if (i < pattern.size() && pattern[i] == '^') out += pattern[i++];
            if (i < pattern.size() && pattern[i] == ']') out += pattern[i++];
            continue;
        }
        if (inclass && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
            const size_t e = pattern.find(":]", i + 2);
            if (e != std::string_view::npos) {  // a POSIX class such as [:alpha:]
                // Copied whole, because the "]" of ":]" would otherwise be taken as the end of the
                // outer class.
                out.append(pattern.substr(i, e + 2 - i));
                i = e + 2;
                continue;
            }
        }
        if (inclass && c == ']') inclass = false;
        out += c;
        ++i;
    }
    return out;
}

}  // namespace folvane::utils
