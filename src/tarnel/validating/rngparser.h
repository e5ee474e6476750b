// The parser-combinator engine of the validating USFM reader. A compiled grammar is a
// tree (with cycles, for recursive definitions) of small parsers: text terminals and
// one composite, `Group`, whose mode makes it a sequence, a choice, an optional part, a
// repetition or an interleave. Parsers backtrack; a failed alternative travels back as a
// plain `false` with its `Failure` left in the global state, and only the whole-parse
// entry `parse` turns a failure into a `NoParseError` exception with a line and column.
//
// Parsers are owned by a `ParserPool` and link to each other by plain pointers, so a
// grammar's cycles cost nothing to tear down. One tree must not run two parses at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors.h"
#include "tarnel/validating/deepstack.h"
#include "utils/strmap.h"

namespace tarnel::validating {

using folvane::StrMap;

struct Attribute;
struct Element;
struct Value;
using List = std::vector<Value>;

// A parse result: nothing, a text, a list of results, an attribute or an element.
struct Value {
    std::variant<std::monostate, std::string, List, std::shared_ptr<Attribute>, std::shared_ptr<Element>> v;

    Value() = default;
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(List l) : v(std::move(l)) {}
    Value(std::shared_ptr<Attribute> a) : v(std::move(a)) {}
    Value(std::shared_ptr<Element> e) : v(std::move(e)) {}

    bool none() const { return v.index() == 0; }
    const std::string* text() const { return std::get_if<std::string>(&v); }
    const List* list() const { return std::get_if<List>(&v); }
    List* list() { return std::get_if<List>(&v); }
    Attribute* attribute() const;
    Element* element() const;
    // Every text inside, joined in order (attributes and elements add nothing).
    std::string joined() const;
    // A short readable form for messages and tests: 'a', [..], @name='v', <tag a='v'>[..].
    std::string repr() const;
};

class Parser;
class Group;

// Records where in the text an element result begins (no effect on other values).
void setstart(Value& v, size_t start);

// Why a parser failed, kept cheap to make: the message text is built only when asked.
struct Failure {
    enum Kind : uint8_t { Message, NotFound, Backref, Interleave, Eof };
    Kind kind = Message;
    size_t pos = 0;
    const Parser* who = nullptr;    // the failing parser (NotFound) or group (Interleave)
    const Parser* child = nullptr;  // the child matched twice (Interleave)
    std::string text;               // the message (Message) or the back-referenced value (Backref)
    std::string message() const;
};

// The shared context of one parse: the text, the trace stacks, the last failure a group
// gave up on, the deadline and the numbered captures for back-references.
class GlobalState {
public:
    explicit GlobalState(std::string text, double timeout = 10000000.0);
    virtual ~GlobalState() = default;

    std::string str;
    std::vector<std::string_view> defstack;
    std::vector<int> cstack;
    std::optional<Failure> lasterror;
    std::chrono::steady_clock::time_point time;  // the deadline
    Failure failure;                             // the failure being handed back up
    bool trace = false;                          // debug-level logging enabled for this parse
    unsigned ticks = 0;
    int nesting = 0;   // element groups running inside one another
    StackGuard guard;  // of the thread the parse runs on (set by Parser::parse)

    // The elements being read (innermost last), and those that were open when the parse
    // failed furthest into the text: what a message about the failure tells.
    struct Open {
        const Group* group;
        size_t start;
    };
    std::vector<Open> open;
    size_t furthest = 0;
    std::vector<Open> furthestopen;

    std::string_view slice(size_t from) const { return std::string_view(str).substr(from); }
    size_t size() const { return str.size(); }

    // Numbered captures: one stack of texts per number.
    void init(int n);
    void release(int n);
    void capture(int n, std::string value);
    const std::string* getcapture(int n) const;

    // Records a failure and answers false, so a parser can `return gs.fail(...)`.
    bool fail(Failure::Kind kind, size_t pos, const Parser* who, std::string text = {}) {
        if (pos > furthest || furthestopen.empty()) {
            furthest = pos;
            furthestopen = open;
        }
        failure.kind = kind;
        failure.pos = pos;
        failure.who = who;
        failure.child = nullptr;
        failure.text = std::move(text);
        return false;
    }
    // Passes the deadline check (every few calls, as reading the clock is not free); past
    // it, raises folvane::TimeoutError naming the line and column of pos.
    void checktime(size_t pos);

private:
    void room(int n);
    std::vector<std::vector<std::string>> captures_;
};

// An immutable position in the text of a parse.
struct State {
    GlobalState* gs = nullptr;
    size_t pos = 0;

    State copy() const { return *this; }
    State extend(size_t offset) const { return State{gs, pos + offset}; }
    std::string_view operator()() const { return gs->slice(pos); }
    bool atend() const { return pos >= gs->size(); }
    // The rest of the current line; a line that starts with a line feed runs to the next.
    std::string getcontext() const;
    // 1-based line and column (in characters) of the position.
    std::pair<int, int> linecol() const;
    const std::optional<Failure>& lasterror() const { return gs->lasterror; }
    const std::vector<int>& cstack() const { return gs->cstack; }
    const std::vector<std::string_view>& defstack() const { return gs->defstack; }
};

// The failure of a whole parse, with the place where it happened.
class NoParseError : public folvane::SyntaxError {
public:
    NoParseError(std::string msg, State state);
    std::string msg;
    State state;
    int line = 0;    // 1-based
    int column = 0;  // 1-based, in characters
    // The furthest place any part of the grammar failed, and the elements (name, start)
    // open there, innermost last.
    size_t furthest = 0;
    std::vector<std::pair<std::string, size_t>> open;
    // "name:line:column: message", for callers that report a file.
    std::string describe(std::string_view name) const;
};

// The signature every parser runs with: on success sets `out` and `end`; on failure
// records it in gs.failure and answers false.
using RunFn = std::function<bool(GlobalState& gs, size_t pos, Value& out, size_t& end)>;

class ParserPool;

class Parser {
public:
    explicit Parser(RunFn fn = {}, Group* parent = nullptr, std::string to = {},
                    std::optional<std::string> inref = std::nullopt);
    virtual ~Parser() = default;
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    StrMap<std::string> properties;
    int index = 0;
    std::string to;
    std::optional<std::string> inref;
    // Class-wide switch: on, every run is traced (at debug level) and checks the deadline;
    // off, a run at the end of the text fails at once with "<EOF>".
    static inline bool debug = true;

    // Runs this parser with tracing and the deadline check around it.
    bool run(GlobalState& gs, size_t pos, Value& out, size_t& end) const;
    // Runs over the whole text, on a thread with a deep stack: fails unless all of it is
    // used. Markers nested more than kMaxNesting deep, or a grammar that recurses until
    // the stack runs low, raise NoParseError at the place where it happened.
    Value parse(GlobalState& gs, size_t start = 0) const;

    // The parsers to stand in place of this one followed by `other` in a group of `mode`.
    virtual std::vector<Parser*> merge(Parser* other, std::string_view mode);
    virtual std::string asstr(int depth = 0) const;
    virtual std::string shortstr() const;
    virtual std::string_view pname() const { return "UNK"; }

protected:
    virtual bool go(GlobalState& gs, size_t pos, Value& out, size_t& end) const;
    RunFn fn_;

private:
    Value parsehere(GlobalState& gs, size_t start) const;
};

// Owns the parsers of one or more grammar trees.
class ParserPool {
public:
    template <class T, class... A>
    T* make(A&&... args) {
        auto p = std::make_unique<T>(std::forward<A>(args)...);
        T* raw = p.get();
        items_.push_back(std::move(p));
        return raw;
    }
    size_t size() const { return items_.size(); }

private:
    std::vector<std::unique_ptr<Parser>> items_;
};

class Group : public Parser {
public:
    // Turns the shaped results into the group's value (an attribute or an element).
    using ResultFn = std::function<Value(Value)>;

    Group(std::vector<Parser*> children, std::string name, std::string mode = "&", Group* parent = nullptr,
          ResultFn result = {}, std::optional<int> capture = std::nullopt);

    std::vector<Parser*> children;
    std::string mode;
    std::string name;  // the given name followed by the mode
    ResultFn result;
    std::optional<int> capture;
    StrMap<std::string> propmap;
    bool element = false;  // makes an element: counted against kMaxNesting while it runs
    // Capture numbers that get a level of their own while this group runs, so that an
    // element nested in one of its own kind does not overwrite the outer one's capture.
    std::vector<int> scopes;

    void append(Parser* p);
    std::string asstr(int depth = 0) const override;
    std::string shortstr() const override;
    std::string_view pname() const override { return name; }

protected:
    bool go(GlobalState& gs, size_t pos, Value& out, size_t& end) const override;

private:
    bool choice_ = false, repeat_ = false, optional_ = false, plus_ = false, interleave_ = false;
    std::string suffix() const;
};

// Matches nothing and succeeds with no result.
class Skip : public Parser {
public:
    Skip() = default;

protected:
    bool go(GlobalState&, size_t pos, Value& out, size_t& end) const override {
        out = Value();
        end = pos;
        return true;
    }
};

}  // namespace tarnel::validating
