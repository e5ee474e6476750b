// The pieces that make the combinator engine read USFM: regular-expression terminals
// (`String`, anchored PCRE2 with JIT), back-references to numbered captures
// (`Reference`), the result values `Attribute` and `Element` with their conversion to
// USX elements, the entry `parseusfm`, and `UsfmParserBackend`, the builder that the
// grammar compiler calls to make a parser tree.
//
// Built-in terminals, available to every grammar (names are case-insensitive):
//   ws    one white-space character                          \s
//   text  a run of text: characters other than a backslash or "|", and the escapes
//         \\ \| \~ \/                                        (?:[^\\|]++|\\[\\|~/])+
//   word  a run of characters other than white space, a backslash or "|"
//   bool  "true" or "false"
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnel/validating/rngparser.h"
#include "tarnel/xmlutils.h"

namespace tarnel::validating {

// A regular-expression terminal, matched at the current position only.
class String : public Parser {
public:
    String(std::string re, bool keep = true, Group* parent = nullptr, std::string to = {});
    ~String() override;

    std::string re;    // as written, \uXXXX and \UXXXXXXXX already replaced
    bool keep = true;  // whether the match is a result

    std::vector<Parser*> merge(Parser* other, std::string_view mode) override;
    // Whether the expression can match without reading anything.
    bool matchesempty() const;
    std::string asstr(int depth = 0) const override { (void)depth; return name_; }
    std::string_view pname() const override { return name_; }

protected:
    bool go(GlobalState& gs, size_t pos, Value& out, size_t& end) const override;

private:
    std::string name_;  // "/" + expression + "/"
    struct Compiled;
    mutable std::unique_ptr<Compiled> compiled_;  // made on first use, after any merging
    void setre(std::string expr);
    const Compiled& compiled() const;
};

// Matches again the text last captured under its number.
class Reference : public Parser {
public:
    explicit Reference(int backref, bool dump = false, Group* parent = nullptr, std::string to = {});
    int backref;
    bool dump;
    std::string_view pname() const override { return name_; }

protected:
    bool go(GlobalState& gs, size_t pos, Value& out, size_t& end) const override;

private:
    std::string name_;
};

struct Attribute {
    std::string name;
    std::string value;
    std::string override;  // the attribute whose value picks the stored name of "_default"
    // From a matched value: a list of two or more items gives name and value.
    Attribute(std::string name, const Value& value, std::string override = {});
};

using AttrList = std::vector<std::pair<std::string, std::string>>;

struct Element {
    std::string name;
    AttrList attributes;  // in the order first stored
    // Attribute value -> attribute name, from the grammar; read only while children are
    // added, and owned by the grammar's group.
    const StrMap<std::string>* propmap = nullptr;
    List children;  // texts and elements
    size_t start = 0;  // where its text begins (set by the group that made it)

    explicit Element(std::string name, const StrMap<std::string>* propmap = nullptr);
    Element(const Value& result, std::string name, const StrMap<std::string>* propmap = nullptr);

    void add(const Value& v);
    // Found through an index once there are more than a few attributes.
    const std::string* get(std::string_view attr) const;
    void set(const std::string& attr, std::string value);

    // Converts to a USX element: appended to `parent`, or as the root of a new document.
    // The tree is walked with a stack of its own.
    ParentElement* asEt(ParentElement* parent) const;
    Document asEt() const;

private:
    std::unordered_map<std::string, size_t> index_;  // name -> place in attributes
};

// The text unescaped for literal terminals: "\\" is one backslash, "\n" a line feed.
std::string expandescape(std::string_view text);
// The text with every regular-expression character escaped.
std::string reescape(std::string_view text);

// Parses text (isdata) or the UTF-8 file at `source` with the parser; the result of a
// whole parse, or NoParseError (whose state no longer reaches the text: its position,
// line and column do); a file that cannot be read raises FileNotFoundError,
// and a parse past the time-out raises folvane::TimeoutError.
Value parseusfm(const std::string& source, const Parser& parser, double timeout = 10000000.0, bool isdata = true);
// The same on text that is valid UTF-8 already, without copying it: the parse holds the
// text while it runs and gives it back, whatever the outcome.
Value parsetext(std::string& text, const Parser& parser, double timeout = 10000000.0);

class UsfmGrammarParser;

// Builds parser trees for the grammar compiler.
class UsfmParserBackend {
public:
    using Maker = std::function<Parser*(ParserPool&, bool dump)>;
    using GrammarNode = const void*;  // the grammar element being compiled (unused by this builder)

    UsfmParserBackend();

    std::shared_ptr<ParserPool> pool;  // owns every parser this builder makes
    std::vector<Group*> nodes;         // open element and attribute groups
    std::map<std::string, Group*> defines;
    StrMap<Maker> terminals;  // this builder's terminals, over the built-in ones

    Group* attrib_start(GrammarNode el, Group* context, std::string name, std::string fallback = {});
    // Closes the group made by attrib_start (and any left open inside it); answers context.
    Group* attrib_end(Group* g, Group* context);
    Group* elem_start(GrammarNode el, Group* context, const std::string& name);
    Group* elem_end(Group* g, Group* context);

    Group* append_seq(Group* context, std::optional<int> capture = {}, std::optional<std::string> inref = {});
    Group* append_opt(Group* context);
    Group* append_or(Group* context);
    Group* append_plus(Group* context);
    Group* append_star(Group* context);
    Group* append_interleave(Group* context);
    Group* append_group(int capture, Group* context);

    Group* match(std::string_view name, Group* context, bool dump = false);
    Group* terminal(std::string_view name, Group* context) { return match(name, context, true); }
    Group* backref(int capture, Group* context, bool dump = false);
    void add_terminal(const std::string& name, std::string_view value);
    Group* add_define(const std::string& name, GrammarNode el, Group* context);
    Group* ref(const std::string& name, Group* context);

    // The terminals every grammar has (see the top of this file).
    static const StrMap<std::string>& builtins();

private:
    Group* append(Group* context, const std::string& mode, std::optional<int> capture = {},
                  std::optional<std::string> inref = {});
    Group* closeto(Group* context, Group* g);
    std::string to() const;
};

}  // namespace tarnel::validating
