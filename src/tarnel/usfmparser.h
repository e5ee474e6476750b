// The USFM parser: reads the lexer's tokens and builds a USX tree of parent-linked
// elements in one pass, with a stack of open nodes. Problems never stop a parse: each is
// recorded with its position and the book, chapter and verse in force, and only in strict
// mode is the first one raised (as folvane::SyntaxError).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/extension.h"
#include "tarnel/lexer.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

struct ParseError {
    std::string message;
    Pos pos;  // -1:-1 when unknown
    std::string ref;
};

// Makes an element for the parser: (arena, tag, attributes, parent, position).
using ElementFactory =
    std::function<ParentElement*(Arena&, std::string_view, const AttribMap&, ParentElement*, const Pos&)>;

struct USFMParserOptions {
    const Grammar* grammar = nullptr;  // the shared default grammar when none
    bool expanded = false;
    bool strict = false;
    Version version = {99};
    ElementFactory factory;  // plain arena elements when empty
};

// The reference text "BOOK C:V" of the parser's current numbers.
std::string reftext(const std::string& book, const std::string& chapter, const std::string& verse);

class USFMParser : public LexerHost {
public:
    enum class Kind { Node, Number, Note, Id, Attrib, Ms, Periph, USX };

    struct PNode {
        Kind kind = Kind::Node;
        std::string tag;  // marker name as written, suffix included
        bool ispara = false;
        ParentElement* el = nullptr;
        std::vector<PNode*> attribnodes;
        // NumberNode: number seen; NoteNode: caller seen; PeriphNode: alt seen
        bool done = false;
        bool seencontent = false;  // a paragraph known to hold text already
        PNode* target = nullptr;   // AttribNode: the node whose attribute it sets
        std::string attrib;        // AttribNode: attribute name
        bool closed = false;       // waiting to be used again
    };

    // The text is sanitised: invalid UTF-8 sequences become U+FFFD.
    explicit USFMParser(std::string text, USFMParserOptions opts = {});

    Document parse();

    // The first kMaxErrors problems; the count of the others is in errorsleftout, and a
    // last entry without position says how many there were.
    static constexpr size_t kMaxErrors = 1000;
    std::vector<ParseError> errors;
    size_t errorsleftout = 0;
    // The book code, chapter and verse in force.
    struct Numbers {
        std::string id, c, v;
    } numbers;
    bool strict;
    bool expanded;
    bool hadbadutf8 = false;

    const Version& version() const override { return version_; }
    void error(const std::string& msg, const Pos& pos) override;
    const Grammar& grammar() const { return *grammar_; }
    std::string reference() const;

private:
    std::string text_;
    const Grammar* grammar_;
    Version version_;
    ElementFactory factory_;
    Lexer lexer_;
    std::shared_ptr<Arena> arena_;
    // The nodes of a parse, in blocks that keep their place (the stack points into them)
    // and are used again by the next parse.
    std::vector<std::unique_ptr<PNode[]>> nodeblocks_;
    size_t nodecount_ = 0;
    PNode& makenode();
    // Closed nodes are used again, so that a parse holds nodes only for what is open: those
    // closed since the last token, and those free for the next nodes made.
    std::vector<PNode*> closed_, free_;
    void reuseclosed();
    std::vector<PNode*> stack_;
    PNode* parent_ = nullptr;
    PNode* root_ = nullptr;
    // A remark read as one line: its text is kept as written, escapes and all.
    PNode* rawline_ = nullptr;
    // The first error recorded since the chapter or verse marker whose number is awaited.
    size_t numberfrom_ = 0;
    void awaitnumber(std::string& number);

    // Thrown when a marker would open an element deeper than kMaxDepth.
    struct TooDeep {};
    using Handler = PNode* (USFMParser::*)(const Tag&, std::string_view cat);
    static PNode* const kDecline;

    PNode* top() const { return stack_.back(); }
    PNode* newnode(Kind kind, const std::string& tag, std::string_view eltag, AttribMap attribs, const Pos& pos,
                   bool withstyle = true, bool ispara = false);
    void push(PNode* n) { stack_.push_back(n); }
    PNode* pop();
    void closenode(PNode* n);
    void removeattribnodes(PNode* n);
    void removeFromStack(PNode* n);
    PNode* removeTag(std::string_view name, bool absenceok = false);
    PNode* pastnumber(PNode* n);
    void removeType(std::initializer_list<std::string_view> cats, std::initializer_list<std::string_view> stops,
                    std::string_view kind);
    std::string_view categoryOf(const PNode* n) const;

    void ontag(const Tag& tag);
    void ontext(PNode* n, String s);
    void textrule(PNode* n, std::string text);
    void onattribs(PNode* n, AttribMap& a, const Pos& pos);
    void ondefattrib(PNode* n, const std::string& v, const Pos& pos);
    void strayattribs(const PNode* e, const Pos& pos);
    void onoptbreak(PNode* n, const Pos& pos);
    bool paraempty(PNode* n) const;
    mutable std::vector<const ParentElement*> paratodo_;  // paraempty's walk, kept between calls
    // Records each character of s that USX cannot hold (text: at its own place).
    void checkxmlchars(std::string_view s, const Pos& pos, bool text);
    // Whether the text holds any such character at all: most books hold none.
    bool hasunxml_ = false;

    // Handlers
    PNode* h_para(const Tag&, std::string_view);
    PNode* h_c(const Tag&, std::string_view);
    PNode* h_v(const Tag&, std::string_view);
    PNode* h_cp(const Tag&, std::string_view);
    PNode* h_vp(const Tag&, std::string_view);
    PNode* h_attrib(const Tag&, std::string_view);
    PNode* h_id(const Tag&, std::string_view);
    PNode* h_usfm(const Tag&, std::string_view);
    PNode* h_rem(const Tag&, std::string_view);
    PNode* h_esb(const Tag&, std::string_view);
    PNode* h_esbe(const Tag&, std::string_view);
    PNode* h_periph(const Tag&, std::string_view);
    PNode* h_ref(const Tag&, std::string_view);
    PNode* h_fig(const Tag&, std::string_view);
    PNode* h_tr(const Tag&, std::string_view);
    PNode* h_cell(const Tag&, std::string_view);
    PNode* h_char(const Tag&, std::string_view);
    PNode* h_simplechar(const Tag&, std::string_view);
    PNode* h_note(const Tag&, std::string_view);
    PNode* h_notechar(const Tag&, std::string_view);
    PNode* h_xt(const Tag&, std::string_view);
    PNode* h_milestone(const Tag&, std::string_view);
    PNode* h_standalone(const Tag&, std::string_view);
    PNode* h_unknown(const Tag&, std::string_view);

    static const StrMap<Handler>& taghandlers();
    static const StrMap<Handler>& cathandlers();

    // What a marker name resolves to: its category, and the handlers to try in turn
    // (the one for the name, then the one for the category; either may be missing).
    struct Dispatch {
        std::string_view cat;
        Handler byname = nullptr;
        Handler bycat = nullptr;
    };
    // Names met in this parse, resolved once each.
    StrMap<Dispatch> dispatch_;
    const Dispatch& dispatch(const std::string& name);
};

}  // namespace tarnel
