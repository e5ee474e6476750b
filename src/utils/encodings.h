// Text encodings and escaping. Scripture projects arrive in many encodings, often named
// by Windows code-page numbers ("cp10000"); this module maps those names onto the
// system's iconv (through GLib), opens a text file with the first encoding of a short
// list that reads it (optionally rewriting it as UTF-8), protects text for HTML/XML and
// for TeX, and widens the word-boundary shortcuts of regular expressions to combining
// marks, modifier symbols, hyphens and zero-width joiners.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

namespace folvane::utils {

// The iconv encoding that a Windows code-page name of the alias table stands for
// ("cp28599" → "ISO-8859-9"; letter case ignored), or nullopt for a name not in the table.
std::optional<std::string> wincpaliases(std::string_view name);

// The iconv name for an encoding name: the alias table first, else the name itself.
std::string iconvname(std::string_view name);

// The text with every byte sequence that is not valid UTF-8 dropped.
std::string dropinvalidutf8(std::string_view text);

// A text file (or bytes from elsewhere) read line by line as UTF-8. The bytes are held in
// memory and decoded as lines are read, so a line that does not decode fails only when it
// is reached. "\r\n" and a lone "\r" end lines as "\n" does, and every line is handed
// out ending in "\n" (except a last line without one). A byte-order mark at the start is
// not part of the text.
class TextReader {
public:
    // Decodes `bytes` from `encoding` (any iconv name or code-page alias); `name` names
    // the source in errors. With ignoreerrors, bytes that do not decode are dropped.
    // Throws folvane::ValueError naming the encoding when the system cannot convert it.
    TextReader(std::string bytes, const std::string& encoding, std::string name, bool ignoreerrors = false);
    // Reads the file whole first; throws folvane::FileNotFoundError when it cannot be read.
    static TextReader open(const std::filesystem::path& path, const std::string& encoding, bool ignoreerrors = false);

    TextReader(TextReader&& other) noexcept;
    TextReader& operator=(TextReader&& other) noexcept;
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;
    ~TextReader();

    // The next line, or nullopt at the end. Throws folvane::ValueError naming the source,
    // the encoding and the line number when the line does not decode.
    std::optional<std::string> readline();
    std::vector<std::string> readlines();
    // The rest of the text.
    std::string read();
    // Back to the start of the text.
    void seekstart();

    // The iconv name of the encoding being read.
    const std::string& encoding() const { return encoding_; }
    const std::string& name() const { return name_; }

private:
    bool fill();
    [[noreturn]] void fail() const;

    std::string raw_, encoding_, name_;
    bool ignore_ = false;
    GIConv cd_ = reinterpret_cast<GIConv>(-1);
    size_t rawpos_ = 0;
    std::string buf_;     // decoded text not yet handed out starts at pos_
    size_t pos_ = 0;
    size_t lineno_ = 0;   // lines handed out so far
    bool atstart_ = true, eof_ = false, failed_ = false;
    bool utf8_ = false;  // read by our own check, not iconv
};

// Opens a text file with the first encoding that reads the whole of it: code page `cp`
// (UTF-8 for 65001), then UTF-16 when the file starts with a byte-order mark or has the
// shape of UTF-16 text (many zero high bytes), then Windows-1252. Answers nullopt when
// none reads it. Every byte is looked at, so a file is never taken for UTF-8 because its
// first lines happen to be ASCII.
//
// With rewrite, the whole text is written back to the path as UTF-8, and the reader
// returned reads that. When the encoding was guessed (no byte-order mark and not UTF-8)
// the original bytes are kept first as "NAME.orig"; if that name is taken, nothing is
// rewritten. Throws folvane::FileNotFoundError when the file cannot be read and
// folvane::ValueError when code page `cp` is unknown to the system (naming it).
std::optional<TextReader> universalopen(const std::filesystem::path& path, bool rewrite = false, int cp = 65001);

// "&", "<", ">", "'" and '"' as the entities amp, lt, gt, apos and quot.
std::string htmlprotect(std::string_view text);

// \uXXXX and then \UXXXXXXXX escapes replaced by their characters (code points that
// UTF-8 cannot hold become U+FFFD), and every "://" as ":/\ZWNBSP/" so that TeX can break
// a URL after its scheme.
std::string texprotect(std::string_view text);

// The pattern with the shortcuts \ba (end of a word), \BA, \bb (start of a word), \BB,
// \w and \W rewritten so that letters, marks, modifier symbols, "-", U+200C and U+200D all
// count as word characters. Escaped backslashes, \Q...\E and character classes are
// respected (inside a class \w becomes the bare character set). For PCRE2 with UTF and
// UCP. `script` is accepted for callers that pass one and is not used.
std::string regex_localiser(std::string_view pattern, std::optional<std::string> script = std::nullopt);

}  // namespace folvane::utils
