// Writes a USX tree as USFM text in one depth-first walk. What is written depends on the
// document's USFM version: from 3.2 attributes, publishing numbers and note categories go
// in attribute lists right after the marker; older versions use the separate markers and
// attribute lists before the closing marker. Text is escaped so that the lexer reads it
// back as it was.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel/extension.h"
#include "tarnel/lexer.h"
#include "tarnel/reference.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

// Writes strings to an output text. A caller may derive its own kind.
class Emitter {
public:
    // escapes: the body of a regular-expression character class (single characters,
    // ranges a-b, \uXXXX and \UXXXXXXXX); each character in it is written as a \u escape.
    Emitter(std::string& out, std::string_view escapes = {}, bool notilde = false);
    virtual ~Emitter() = default;

    // Nothing for an absent string. Runs of whitespace holding a line feed become one line
    // feed; a text is escaped first.
    virtual void write(std::string_view s, bool text = false);
    void write(const std::string* s, bool text = false) {
        if (s) write(std::string_view(*s), text);
    }
    // A backslash, the element's style and the separator; a cell with colspan is written
    // with its column range (tc2-3).
    virtual void tag(const ParentElement* el, std::string_view sep = " ");

    // Appends the escaped form of a text (no whitespace folding).
    void escape(std::string& out, std::string_view s) const;
    void setescapes(std::string_view escapes);
    bool hasescapes() const { return !ranges_.empty(); }

    std::string& out;
    bool notilde;

private:
    std::vector<std::pair<char32_t, char32_t>> ranges_;
    std::string buf_;
    bool escaped(char32_t cp) const;
};

// Escapes an attribute value: a backslash before backslash, "|" and double quote.
std::string escapeattrib(std::string_view v);

struct USFMGenOptions {
    const ParentElement* lastel = nullptr;  // an element of an earlier tree whose tail is pending
    Version version;                        // empty: the root's version attribute, else 100
    std::string escapes;                    // characters written as \u escapes (3.2 and up)
    bool forcevid = false;                  // write every paragraph's \vid line
    std::optional<Ref> curref;
    std::string book;
    bool notilde = false;
    Emitter* emitter = nullptr;  // written through this one instead of a new one
};

struct USFMGenResult {
    const ParentElement* lastel = nullptr;  // whose tail is still unwritten
    Ref curref;
};

// Writes the tree as USFM, appending to out. Fails with folvane::SyntaxError on an
// element it does not know. The grammar gives default attributes and categories.
USFMGenResult usx2usfm(std::string& out, const ParentElement* root, const Grammar* grammar = nullptr,
                       const USFMGenOptions& opts = {});
USFMGenResult usx2usfm(std::ostream& out, const ParentElement* root, const Grammar* grammar = nullptr,
                       const USFMGenOptions& opts = {});

}  // namespace tarnel
