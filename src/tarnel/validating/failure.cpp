/*
 * Turns the raw failure of a parse into a message that says what stands at the failing place and
 * what could stand there. inwords picks the place and goes through the elements that were open,
 * innermost first, to fill a Context; words takes that Context and the marker or text at the place
 * and chooses a sentence; placed adds the source line, the caret, and the line and column. Nothing
 * is kept between calls. The ties to the engine are plain strings: element names, marker
 * categories and the wording of two messages.
 */
#include "tarnel/validating/failure.h"

#include <algorithm>

#include <fmt/format.h>

#include "tarnel/extension.h"

namespace tarnel::validating {

namespace {

bool markerchar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '*';
}

// The start of the marker that pos is inside of, or pos.
size_t tokenstart(std::string_view text, size_t pos) {
    // Going back over marker characters lets an offset inside a marker, or right after it, lead to
    // its backslash: in "\bd x" both 2 and 3 give 0. Inside plain words no backslash precedes the
    // run, and the clamped pos is the answer.
    pos = std::min(pos, text.size());
    size_t k = pos;
    while (k > 0 && markerchar(text[k - 1])) --k;
    if (k > 0 && text[k - 1] == '\\') return k - 1;
    if (pos < text.size() && text[pos] == '\\') return pos;
    return pos;
}

// The marker at pos ("\it*", "\+bd", "\v"), or empty.
std::string markerat(std::string_view text, size_t pos) {
    if (pos >= text.size() || text[pos] != '\\') return {};
    size_t end = pos + 1;
    while (end < text.size() && markerchar(text[end])) {
        ++end;
        // A star ends a marker, so "\it*s" gives "\it*" and the letter after it stays out.
        if (text[end - 1] == '*') break;
    }
    return std::string(text.substr(pos, end - pos));
}

// The order decides. The standard table is asked first, so a project style of the same name keeps
// its standard category; the rules on a name's shape then catch what the table lacks, such as a
// base "s7" (sectionpara) or "tcr2" (cell). An empty answer is what words reports as no USFM
// marker.
std::string category(const std::string& name, const std::set<std::string>& styles) {
    const auto& cats = tarnel::Grammar::default_marker_categories();
    std::string base(tarnel::Grammar::parsetag(name));
    if (auto it = cats.find(base); it != cats.end()) return it->second;
    if (!base.empty() && base[0] == 'z') return "custom";
    if (base.size() > 1 && base[0] == 's' && base.find_first_not_of("0123456789", 1) == std::string::npos)
        return "sectionpara";
    if (base.size() > 2 && base[0] == 't' && (base[1] == 'h' || base[1] == 'c')) return "cell";
    if (base == "tr") return "row";
    if (styles.count(base)) return "project";
    return {};
}

bool headingkind(const std::string& cat) {
    return cat == "sectionpara" || cat == "header" || cat == "title" || cat == "introduction";
}

// Advances by whole characters: each step takes one byte and the UTF-8 continuation bytes after
// it, so the quotation cannot end in the middle of a letter.
std::string quotetext(std::string_view text, size_t pos) {
    size_t end = pos;
    int chars = 0;
    while (end < text.size() && text[end] != '\\' && text[end] != '\n' && chars < 24) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        ++chars;
    }
    std::string t(text.substr(pos, end - pos));
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    // The ellipsis appears only when the limit cut the text: 30 plain letters give 24 and the
    // mark, while text that a marker, a line feed or the end of the book stops gets none.
    return "text \u201c" + t + (end < text.size() && text[end] != '\\' && text[end] != '\n' ? "\u2026" : "") +
           "\u201d";
}

struct Context {
    std::string element;  // the innermost open element, or empty
    std::string marker;   // the marker that opened it ("\bd"), or empty
    std::string cat;      // that marker's category
};

// The names compared are those of the grammar's element groups without their mode, as NoParseError
// stores them. A group renamed in the grammar would fall through to the general answer at the end.
std::string expected(const Context& c, bool chapters) {
    const std::string& e = c.element;
    if (e == "char") return "text, " + c.marker + "* or another character marker";
    if (e == "note") return "text, a note's character marker or " + c.marker + "*";
    if (e == "para") {
        if (c.marker == "\\b") return "a new paragraph";
        if (headingkind(c.cat)) return "text, a character marker, a note or a new paragraph";
        return chapters ? "text, a verse, a character marker, a note or a new paragraph"
                        : "text, a character marker, a note or a new paragraph";
    }
    if (e == "sidebar") return "a paragraph or \\esbe";
    if (e == "periph") return "a paragraph or the next \\periph";
    if (e == "chapter") return "a chapter number";
    if (e == "verse") return "a verse number";
    if (e == "book") return "a book code such as GEN or MAT";
    if (e == "ms") return "an attribute list or \\*";
    if (e == "figure") return "a caption, attributes or \\fig*";
    if (e == "ref") return "the reference's text, |loc=\"...\" or \\ref*";
    if (e == "table" || e == "row" || e == "cell") return "text, a cell marker or a new row";
    return chapters ? "a paragraph, a heading or a chapter" : "a heading, a title, an introduction or \\c 1";
}

// The tests go from the particular to the general and the later ones lean on the earlier: past the
// category test the marker is known, so the last sentence serves a known marker that no special
// case explains.
std::string words(std::string_view text, size_t at, const Context& ctx, const std::set<std::string>& styles) {
    bool chapters = text.substr(0, at).find("\\c ") != std::string_view::npos;
    std::string expect = expected(ctx, chapters);
    // Must come before the rest, which reads text[at].
    if (at >= text.size()) {
        if (ctx.element == "char" || ctx.element == "note")
            return fmt::format("the book ends inside {}; expected {}*", ctx.marker, ctx.marker);
        return "the book ends too soon; expected " + expect;
    }
    std::string m = markerat(text, at);
    if (m.empty()) {
        if (text[at] == '\n') return "the line ends too soon; expected " + expect;
        if (ctx.element == "book") return quotetext(text, at) + " is not a book code; expected " + expect;
        return quotetext(text, at) + " cannot stand here; expected " + expect;
    }
    bool closing = m.back() == '*';
    bool nested = m.size() > 1 && m[1] == '+';
    // Takes off the backslash, a nesting plus and a closing star: "\+bd*" has 5 characters, so 5 -
    // 2 - 1 = 2 are taken from index 2, giving "bd".
    std::string name = m.substr(nested ? 2 : 1, m.size() - (nested ? 2 : 1) - (closing ? 1 : 0));
    if (closing && !name.empty())
        return fmt::format("{} closes \\{}, which is not open; expected {}", m, name, expect);
    std::string cat = category(name, styles);
    if (cat.empty())
        return fmt::format("{} is not a USFM marker (a project's own marker needs a markers.ext entry, or a name "
                           "beginning with \\z); expected {}",
                           m, expect);
    if (nested && ctx.element != "char" && ctx.element != "note")
        return fmt::format("{} nests a character marker, but none is open; write \\{}", m, name);
    if (name == "c" && !chapters)
        return "\\c comes after a body paragraph; before the first chapter only headings, titles and "
               "introductions may stand";
    if (name == "v") {
        if (!chapters) return "\\v comes before the first \\c; a verse stands in a chapter";
        if (ctx.element == "para" && headingkind(ctx.cat))
            return fmt::format("\\v cannot stand in {}, which is a heading; a verse needs a body paragraph such "
                               "as \\p or \\q1 before it",
                               ctx.marker);
        if (ctx.element.empty() || ctx.element == "usx")
            return "\\v needs a paragraph such as \\p or \\q1 before it";
    }
    if ((cat == "versepara" || cat == "list") && !chapters && (ctx.element.empty() || ctx.element == "usx"))
        return fmt::format("{} is a body paragraph, which comes only after \\c 1; expected {}", m, expect);
    if (cat == "crossreferencechar" && ctx.element != "note")
        return fmt::format("{} belongs inside a cross reference (\\x ...\\x*); expected {}", m, expect);
    if (cat == "footnotechar" && ctx.element != "note")
        return fmt::format("{} belongs inside a footnote (\\f ...\\f*); expected {}", m, expect);
    if (name == "ca" || name == "cp") return m + " belongs right after its \\c line";
    if (name == "va" || name == "vp") return m + " belongs right after its verse number";
    return fmt::format("{} cannot stand here; expected {}", m, expect);
}

}  // namespace

NoParseError inwords(const std::string& text, const NoParseError& e, const std::set<std::string>& styles) {
    // The two depth errors are known only by their wording in the engine's Nest, so a change to
    // either message must be made here too. They keep their own text and place; other failures are
    // told at the furthest place reached, as backtracking may have ended much earlier.
    bool depth = e.msg.find("nested more than") != std::string::npos || e.msg.find("nests deeper") != std::string::npos;
    size_t at = depth ? tokenstart(text, e.state.pos) : tokenstart(text, e.furthest);
    Context ctx;
    for (auto it = e.open.rbegin(); it != e.open.rend(); ++it) {
        // An element that begins at the failing place or after it has read nothing yet, so the
        // place is not inside it. The root is the exception at offset 0, where it begins at the
        // failing place itself.
        if (it->second >= at && !(it->first == "usx" && at == 0)) continue;
        ctx.element = it->first;
        ctx.marker = markerat(text, it->second);
        // The plus is no part of the name: "\+bd" becomes "\bd", both for the lookup and for the
        // closing marker the message suggests.
        if (size_t k = ctx.marker.find('+'); k == 1) ctx.marker.erase(1, 1);
        if (!ctx.marker.empty()) ctx.cat = category(ctx.marker.substr(1), styles);
        // A note's own runs end by themselves: the note is what must close.
        if (ctx.cat == "footnotechar" || ctx.cat == "crossreferencechar") continue;
        break;
    }
    return placed(text, at, depth ? e.msg : words(text, at, ctx, styles));
}

NoParseError placed(const std::string& text, size_t at, const std::string& msg) {
    at = std::min(at, text.size());
    // The end of the book is shown on its last line.
    if (at >= text.size() && at > 0 && text[at - 1] == '\n') --at;
    // The line, and the caret under the place (tabs kept, so that it lines up).
    size_t from = text.rfind('\n', at == 0 ? 0 : at - 1);
    from = (from == std::string::npos || (at == 0 && text[0] != '\n')) ? 0 : from + 1;
    // Happens at offset 0 of a text that opens with a line feed: from came out as 1 and goes back
    // to 0, so the empty first line is shown.
    if (at < from) from = at;
    size_t to = text.find('\n', from);
    std::string line = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    std::string caret;
    int column = 1;
    for (size_t i = from; i < at && i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        caret += text[i] == '\t' ? '\t' : ' ';
        ++column;
    }
    // A State without a GlobalState makes the constructor leave line, column and open elements
    // alone, so the place is filled in below. Only state.pos is usable in the answer: getcontext
    // and linecol would follow the null pointer.
    NoParseError out(msg + "\n  " + line + "\n  " + caret + "^", State{});
    out.state.pos = at;
    out.furthest = at;
    out.line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(from), '\n'));
    out.column = column;
    return out;
}

}  // namespace tarnel::validating
