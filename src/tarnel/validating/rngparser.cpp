/*
 * Runs a tree of parsers over a text by backtracking. Parser::parse moves to a deep stack and
 * prepares the state, run puts the deadline check and the trace around a parser's go, and
 * Group::go calls run on its children, so control recurses through these two down to the
 * terminals. Positions and values travel as arguments, while failures, captures and open elements
 * gather in the one GlobalState they share. A false return lets the caller try something else; a
 * NoParseError ends the parse and keeps a pointer to that GlobalState, which must outlive any use
 * of the error's state.
 */
#include "tarnel/validating/rngparser.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/logging.h"

namespace tarnel::validating {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto l = folvane::utils::logger("tarnel.validating");
    return l;
}

// Number of UTF-8 characters in a byte range.
int charcount(std::string_view s) {
    int n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// Reads the parsers through the stored pointers, so the grammar must still exist when the text is
// asked for. NotFound drops the first and last character of the parser's name: a name /ab/ is told
// as ab.
std::string Failure::message() const {
    switch (kind) {
        case NotFound:
            return fmt::format("String ({}) not found", who ? who->pname().substr(1, who->pname().size() - 2) : "");
        case Backref:
            return fmt::format("String from backref ({}) not found", text);
        case Interleave:
            return fmt::format("Interleave multiply matched {} in {}", child ? child->shortstr() : "",
                               who ? who->shortstr() : "");
        case Eof:
            return "<EOF>";
        case Message:
            break;
    }
    return text;
}

GlobalState::GlobalState(std::string text, double timeout) : str(std::move(text)) {
    auto now = std::chrono::steady_clock::now();
    // Clamp so that the "no limit" default does not overflow the clock's range.
    double secs = std::min(timeout, 1e9);
    time = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
    // Read once, so a change of log level during a parse has no effect on it, and the hot paths
    // test a plain flag.
    trace = log()->should_log(spdlog::level::debug);
}

// Each stack begins with one empty text, which release leaves in place; that is why back() can be
// used on it without a check. Asking for number 3 first also makes 0 to 2.
void GlobalState::room(int n) {
    if (n < 0) throw folvane::IndexError(fmt::format("Bad capture number {}", n));
    while (captures_.size() <= static_cast<size_t>(n)) captures_.push_back({std::string()});
}

void GlobalState::init(int n) {
    room(n);
    captures_[n].emplace_back();
    if (trace) log()->debug("Init capture[{}][{}]", n, captures_[n].size() - 1);
}

void GlobalState::release(int n) {
    room(n);
    if (trace) log()->debug("Pop capture[{}][{}]", n, captures_[n].size() - 1);
    // The bottom entry is the level outside every group; it is never popped.
    if (captures_[n].size() > 1) captures_[n].pop_back();
}

// Overwrites the innermost level and adds none. Levels change only through init and release, which
// therefore have to pair on each way out of a group.
void GlobalState::capture(int n, std::string value) {
    room(n);
    if (trace) log()->debug("Capture[{}][{}] = '{}'", n, captures_[n].size() - 1, value);
    captures_[n].back() = std::move(value);
}

// Null means the number has had no stack yet; a level where nothing was captured gives an empty
// text. The pointer leads into the stack, so it holds only until the next init, release or capture
// of that number.
const std::string* GlobalState::getcapture(int n) const {
    if (n < 0 || static_cast<size_t>(n) >= captures_.size()) return nullptr;
    const std::string& v = captures_[n].back();
    if (trace) log()->debug("Get capture[{}][{}] = '{}'", n, captures_[n].size() - 1, v);
    return &v;
}

// The clock is read on every 64th call, and the line and column are worked out only once the time
// is up.
void GlobalState::checktime(size_t pos) {
    if ((++ticks & 63) != 0) return;
    if (std::chrono::steady_clock::now() <= time) return;
    auto [line, column] = State{this, pos}.linecol();
    throw folvane::TimeoutError(fmt::format("line {}, column {}: parse timed out", line, column));
}

std::string State::getcontext() const {
    std::string_view rest = (*this)();
    size_t from = !rest.empty() && rest[0] == '\n' ? 1 : 0;
    size_t k = rest.find('\n', from);
    return std::string(rest.substr(0, k));
}

std::pair<int, int> State::linecol() const {
    std::string_view head = std::string_view(gs->str).substr(0, std::min(pos, gs->size()));
    int line = 1 + static_cast<int>(std::count(head.begin(), head.end(), '\n'));
    size_t nl = head.rfind('\n');
    int col = 1 + charcount(nl == std::string_view::npos ? head : head.substr(nl + 1));
    return {line, col};
}

NoParseError::NoParseError(std::string m, State s) : folvane::SyntaxError(m), msg(std::move(m)), state(s) {
    if (!state.gs) return;
    std::tie(line, column) = state.linecol();
    GlobalState& gs = *state.gs;
    furthest = std::max(gs.furthest, state.pos);
    // The open elements must belong to the place reported: those saved at the furthest failure if
    // that is at or past state.pos, otherwise those open now. They are copied here because
    // unwinding the groups empties gs.open.
    for (auto& o : gs.furthest >= state.pos ? gs.furthestopen : gs.open) {
        const std::string& n = o.group->name;
        // A group's name ends in its mode, so "char&" is stored as "char".
        open.emplace_back(n.substr(0, n.size() - o.group->mode.size()), o.start);
    }
}

std::string NoParseError::describe(std::string_view name) const {
    return fmt::format("{}:{}:{}: {}", name, line, column, msg);
}

Parser::Parser(RunFn fn, Group* parent, std::string t, std::optional<std::string> ref)
    : to(std::move(t)), inref(std::move(ref)), fn_(std::move(fn)) {
    // A depth below the root, not a place among the siblings.
    if (parent) index = parent->index + 1;
}

bool Parser::go(GlobalState& gs, size_t pos, Value& out, size_t& end) const {
    if (!fn_) return gs.fail(Failure::Message, pos, this, "Parser without a function");
    return fn_(gs, pos, out, end);
}

// With debug off, a parser at the end of the text fails before its go is called, even one that
// would succeed on nothing; with debug on, go decides. Either way the deadline is checked after go
// returns, so a single long match is not interrupted.
bool Parser::run(GlobalState& gs, size_t pos, Value& out, size_t& end) const {
    if (!debug) {
        if (pos >= gs.size()) return gs.fail(Failure::Eof, pos, this);
        bool ok = go(gs, pos, out, end);
        gs.checktime(pos);
        return ok;
    }
    bool ok = go(gs, pos, out, end);
    if (gs.trace) {
        std::string defs;
        for (auto d : gs.defstack) {
            if (!defs.empty()) defs += ',';
            defs += d;
        }
        std::string counts;
        for (int c : gs.cstack) {
            if (!counts.empty()) counts += ',';
            counts += std::to_string(c);
        }
        std::string next(gs.slice(pos).substr(0, 10));
        std::string shown;
        for (char c : next) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
        log()->debug("{} [{}/{}:{}.{}[{}]]->{} {} at {}->{} = \"{}\"...", ok ? "matching" : "failing", defs, to, index,
                     gs.cstack.empty() ? 0 : gs.cstack.back(), counts, shortstr(), pname(), pos,
                     ok ? std::to_string(end) : std::string("?"), shown);
    }
    gs.checktime(pos);
    return ok;
}

Value Parser::parse(GlobalState& gs, size_t start) const {
    Value out;
    ondeepstack([&] {
        // Has to be built inside the lambda: a StackGuard measures the thread it is made on, and
        // this one may be a new thread.
        gs.guard = StackGuard();
        gs.nesting = 0;
        gs.open.clear();
        gs.furthest = 0;
        gs.furthestopen.clear();
        out = parsehere(gs, start);
    });
    return out;
}

Value Parser::parsehere(GlobalState& gs, size_t start) const {
    Value out;
    size_t end = start;
    auto context = [&](size_t at) {
        if (gs.size() == 0) return std::string("<empty text>");
        return State{&gs, at}.getcontext();
    };
    if (!run(gs, start, out, end)) {
        const Failure& f = gs.failure;
        throw NoParseError(f.message() + ": " + context(f.pos), State{&gs, f.pos});
    }
    // A match that stops short is a success to the parser, so the reason is sought in the failure
    // of the group that last gave up. Only when no group has done so is the message a bare
    // "Incomplete match".
    if (end != gs.size()) {
        if (gs.lasterror) {
            const Failure& f = *gs.lasterror;
            throw NoParseError(f.message() + ": " + context(f.pos), State{&gs, f.pos});
        }
        throw NoParseError("Incomplete match: " + context(end), State{&gs, end});
    }
    return out;
}

// By default both parsers stay side by side; an override can answer with fewer, and Group::append
// puts whatever comes back in place of its last child.
std::vector<Parser*> Parser::merge(Parser* other, std::string_view) { return {this, other}; }

std::string Parser::asstr(int) const { return {}; }

std::string Parser::shortstr() const { return std::string(pname()); }

// The name is built from the member mode, as m has been moved from by then. This relies on mode
// being declared before name in the class.
Group::Group(std::vector<Parser*> kids, std::string n, std::string m, Group* parent, ResultFn res,
             std::optional<int> cap)
    : Parser({}, parent), mode(std::move(m)), name(n + mode), result(std::move(res)), capture(cap) {
    // The flags overlap: "|+" is an interleave that also counts as repeating and plus, "*" is both
    // repeating and optional, and "|" alone is a choice that does not repeat.
    choice_ = mode == "|";
    interleave_ = mode == "|+";
    repeat_ = mode.find_first_of("*+") != std::string::npos;
    plus_ = mode.find('+') != std::string::npos;
    optional_ = mode.find_first_of("?*") != std::string::npos;
    for (Parser* c : kids) append(c);
    if (parent) parent->append(this);
}

// Offers the new parser to the last child first, so neighbours can be joined as the group is
// built; children may therefore hold fewer parsers than were appended.
void Group::append(Parser* p) {
    if (!children.empty()) {
        Parser* last = children.back();
        children.pop_back();
        for (Parser* q : last->merge(p, mode)) children.push_back(q);
    } else {
        children.push_back(p);
    }
}

std::string Group::suffix() const {
    std::string s;
    for (char c : mode)
        if (c != '|' && c != '&') s += c;
    if (capture) s += "⇒" + std::to_string(*capture);
    return s;
}

std::string Group::asstr(int depth) const {
    if (children.empty()) return {};
    // A recursive definition shows as its short form where it recurs.
    thread_local std::vector<const Group*> path;
    if (std::find(path.begin(), path.end(), this) != path.end()) return shortstr();
    path.push_back(this);
    // Shortens the path on each return below; a group left on it would show as its short form the
    // next time.
    struct Pop {
        ~Pop() { path.pop_back(); }
    } pop;
    if (children.size() == 1) return children[0]->asstr(depth) + suffix();
    std::string sep = (choice_ ? "|" : " ") + std::string("\n") + std::string(depth, ' ');
    std::string s = "( ";
    bool first = true;
    for (Parser* c : children) {
        std::string cs = c->asstr(depth + 2);
        if (cs.empty()) continue;
        if (!first) s += sep;
        s += cs;
        first = false;
    }
    return s + " )" + suffix();
}

std::string Group::shortstr() const {
    return "Group[" + name + "]" + (capture ? "⇒" + std::to_string(*capture) : std::string());
}

namespace {

// Base shaping, then lists of one item are replaced by the item.
Value shape(List results, bool optional_only) {
    // Each result is the list from one iteration. One iteration with one text, [["a"]], comes down
    // to "a"; one with two gives ["a", "b"]; two iterations stay a list of lists.
    if (results.empty()) return Value();
    Value v;
    if (optional_only)
        v = Value(std::move(results.front()));
    else
        v = Value(std::move(results));
    while (const List* l = v.list()) {
        if (l->size() != 1) break;
        // Goes through a local because the item lives inside v: assigning it straight to v would
        // destroy the list it is being moved out of.
        Value inner = std::move(v.list()->front());
        v = std::move(inner);
    }
    return v;
}

}  // namespace

namespace {

// Counts an element group in while it runs.
struct Nest {
    GlobalState& gs;
    bool on;
    // Both checks come before anything is counted, since the destructor does not run when a
    // constructor throws. The stack check covers every group, the nesting limit only those that
    // make elements.
    Nest(GlobalState& g, const Group* group, size_t pos) : gs(g), on(group->element) {
        if (gs.guard.low()) {
            // Makes NoParseError report this place, with the elements open now, and not an earlier
            // failure further into the text.
            gs.furthest = 0;
            throw NoParseError("the text nests deeper than the grammar can follow", State{&gs, pos});
        }
        if (!on) return;
        // The limit counts the elements already open: the 500th may still start, the 501st raises
        // the error.
        if (gs.nesting >= kMaxNesting) {
            gs.furthest = 0;
            throw NoParseError(fmt::format("markers nested more than {} deep", kMaxNesting), State{&gs, pos});
        }
        ++gs.nesting;
        gs.open.push_back({group, pos});
    }
    ~Nest() {
        if (!on) return;
        --gs.nesting;
        gs.open.pop_back();
    }
};

}  // namespace

// On success sets out and end; on failure returns false with gs.failure telling why. Each return
// has to undo the counter, the capture level and the scopes pushed at the start, whereas Nest
// undoes itself.
bool Group::go(GlobalState& gs, size_t start, Value& out, size_t& end) const {
    Nest nest(gs, this, start);
    const size_t n = children.size();
    // Has-matched flags of an interleave's children, local to this run so that a group
    // re-entered through a recursive definition keeps its own.
    std::vector<char> mc(interleave_ ? n : 0, 0);
    for (int sc : scopes) gs.init(sc);
    if (capture) gs.init(*capture);
    gs.cstack.push_back(0);
    auto unscope = [&] {
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) gs.release(*it);
    };

    List results;
    size_t c = start, prev = start;
    bool first = true, anysucceeded = false;
    Value val;
    for (;;) {
        List iter;
        bool counted = false, stopped = false;
        c = prev;
        for (size_t j = 0; j < n; ++j) {
            Parser* child = children[j];
            if (child->inref) gs.defstack.push_back(*child->inref);
            ++gs.cstack.back();
            size_t e = c;
            val = Value();
            bool ok = child->run(gs, c, val, e);
            if (child->inref) gs.defstack.pop_back();
            if (!ok) {
                // A failed alternative is passed over while others remain. In an interleave that
                // has already matched something, even the last child may fail, which then ends the
                // group without failing it.
                if ((choice_ || interleave_) && (j + 1 < n || anysucceeded)) continue;
                if (optional_ || (plus_ && !first)) {
                    stopped = true;
                    break;
                }
                gs.cstack.pop_back();
                // Copied because gs.failure is overwritten by the next parser that fails;
                // parsehere reads this copy if the text is not used up.
                gs.lasterror = gs.failure;
                if (capture) gs.release(*capture);
                unscope();
                return false;
            }
            if (interleave_) {
                // An interleave's child that matches without using text is neither marked nor
                // counted, so it may come up again in later passes; only a second match that uses
                // text is an error.
                bool used = e != c;
                if (used && mc[j]) {
                    gs.fail(Failure::Interleave, c, this);
                    gs.failure.child = child;
                    gs.cstack.pop_back();
                    gs.lasterror = gs.failure;
                    if (capture) gs.release(*capture);
                    unscope();
                    return false;
                }
                if (!used) continue;
                mc[j] = 1;
            }
            anysucceeded = true;
            counted = true;
            c = e;
            if (!val.none()) iter.push_back(std::move(val));
            // One child per pass. An interleave then starts again from its first child at the new
            // place, which is how its children may come in any order: for children X and Y and the
            // text "yx", the first pass takes Y and the second X.
            if (choice_ || interleave_) break;
        }
        // No child took anything in this pass: this is how an interleave ends.
        if (!counted && !stopped) break;
        bool progressed = c != prev;
        prev = c;
        if (!iter.empty()) results.emplace_back(std::move(iter));
        if (!counted && stopped) break;
        if (!repeat_ || choice_ || mode == "?") break;
        // A repetition whose iteration used no text would repeat for ever.
        if (!progressed) break;
        first = false;
    }
    end = prev;
    // The group's own level goes before the capture is stored below, so the text lands on the
    // level around the group, where parsers that follow can refer back to it.
    if (capture) gs.release(*capture);
    gs.cstack.pop_back();
    out = shape(std::move(results), mode == "?");
    if (result) {
        out = result(std::move(out));
        setstart(out, start);
    }
    // Before unscope on purpose: a number that is also one of this group's scopes is written to
    // the inner level and goes away with it, leaving the outer element's capture as it was.
    if (capture && !out.none()) gs.capture(*capture, out.joined());
    unscope();
    return true;
}

}  // namespace tarnel::validating
