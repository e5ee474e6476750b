// The USFM lexer: turns the text of one USFM file into runs of text, markers,
// attribute lists, default-attribute texts and optional breaks, each with the line and
// column (in characters) at which it starts.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnel/xmlutils.h"

namespace tarnel {

using Version = std::vector<int>;

// A run of text.
struct String {
    std::string s;
    Pos pos;
    String() = default;
    String(std::string text, Pos p) : s(std::move(text)), pos(std::move(p)) {}
    String operator+(std::string_view other) const { return String(s + std::string(other), pos); }
    String be(std::string text) const { return String(std::move(text), pos); }
};

// A marker.
struct Tag {
    std::string name;  // bare name: no backslash, plus or star
    bool isplus = false;
    bool isend = false;
    Pos pos;
    std::string str() const { return (isplus ? "+" : "") + name + (isend ? "*" : ""); }
    const std::string& basestr() const { return name; }
};

// A list of name="value" attributes.
struct Attribs {
    AttribMap values;
    Pos pos;
};

// The unnamed (default) attribute value after "|".
struct AttribText {
    std::string s;
    Pos pos;
};

// "//".
struct OptBreak {
    Pos pos;
};

using Token = std::variant<String, Tag, Attribs, AttribText, OptBreak>;

// What the lexer needs of its parser.
class LexerHost {
public:
    virtual ~LexerHost() = default;
    virtual const Version& version() const = 0;
    // Records (or in strict mode raises) a problem.
    virtual void error(const std::string& msg, const Pos& pos) = 0;
};

class Lexer {
public:
    Lexer(std::string_view text, LexerHost* parser, bool expanded = false, bool strict = false);

    // Starts the token stream again from the beginning.
    void reset();
    // The next token, or nothing at the end.
    std::optional<Token> next();

    // Queues the rest of the current line as one text token and moves behind its end.
    void readLine();
    // The same, but the text also ends before the first marker for which endsat is true;
    // reading then goes on at that marker.
    void readLine(const std::function<bool(std::string_view marker)>& endsat);
    // Queues a marker token made from the given text ("rem*").
    void appendtag(std::string_view name);
    // Line and one-based character offset of the next index, for messages.
    Pos currpos() const;

    bool expanded;
    bool strict;

private:
    std::string_view text_;
    LexerHost* parser_;
    size_t index_ = 0;
    int line_ = 0;
    size_t linestart_ = 0;
    // Tokens waiting to be returned, from qhead_ on; emptied (keeping its storage) once all are out.
    std::vector<Token> queue_;
    size_t qhead_ = 0;
    size_t markerend_ = 0;  // just behind the last marker read
    std::string xp_;
    bool hasxp_ = false;
    // Column cache: character count from linestart_ up to colidx_.
    mutable size_t colidx_ = 0;
    mutable int colval_ = 0;
    mutable size_t colline_ = 0;

    bool v32() const;
    int column(size_t idx) const;
    Pos posat(size_t idx) const { return Pos(line_, column(idx)); }
    void newline(size_t after);
    // Length of the line end at i (LF, CR LF or a lone CR), or 0.
    size_t lineend(size_t i) const;
    bool readmarker(size_t& i, Tag& tag);
    bool readunicode(size_t i, std::string& out, size_t& consumed) const;
    Token readattribs();
};

// Compares version lists element by element; a prefix is smaller.
inline bool versionAtLeast(const Version& v, const Version& min) { return !(v < min); }

// Replaces invalid UTF-8 sequences with U+FFFD; true when anything was replaced.
bool utf8sanitise(std::string& s);
// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values out of range).
void appendutf8(std::string& out, unsigned long cp);

}  // namespace tarnel
