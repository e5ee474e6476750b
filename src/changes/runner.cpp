/*
 * Runs a change list over one string in the ChangeRun constructor, where each change's result
 * becomes the input of the next. For each match, the replaceone callback builds the new text,
 * either through expandTemplate or through a stored template function. A context decides which
 * part of the text reaches the pattern: the whole of it, or pieces that the functions from
 * make_contextsfn and make_scopefn cut out and hand to an apply callback. Template functions share
 * the run's vars, so a value set at one match can be read at later matches and in later changes.
 */
#include "changes/runner.h"

#include <glib.h>

#include <fmt/format.h>

#include <new>
#include <stdexcept>

#include "utils/logging.h"

namespace folvane::changes {

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = folvane::utils::logger("changes");
    return l;
}

// The callers pass four or eight hex digits, so the value fits 32 bits. Surrogates and values past
// 0x10FFFF have no valid UTF-8 form and are refused. For example, 00e9 gives the two bytes C3 A9.
std::string codepoint(std::string_view hex) {
    uint32_t cp = static_cast<uint32_t>(std::stoul(std::string(hex), nullptr, 16));
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw RegexError(fmt::format("bad character code {}", hex));
    char buf[8];
    // The buffer is not null-terminated, so the string must be built with the returned length.
    int n = g_unichar_to_utf8(cp, buf);
    return std::string(buf, n);
}

// The single-character escapes shared by both kinds of template.
std::optional<char> simpleescape(char c) {
    switch (c) {
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'a': return '\a';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'v': return '\v';
        case '\\': return '\\';
        case '\'': return '\'';
        case '"': return '"';
        default: return std::nullopt;
    }
}

bool ishex(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Match::group gives nothing both for a missing group and for one that took no part. The range
// check separates the two: the first is an error that shows the reference as written, the second
// adds no text.
void appendgroup(std::string& out, const Match& m, int n, std::string_view written) {
    if (n < 0 || n > m.groups()) throw RegexError(fmt::format("invalid group reference {}", written));
    if (auto g = m.group(n)) out += *g;
}

// fn returns a new buffer that must be released with g_free. The result can differ in length from
// the input: upper-casing ß gives SS.
std::string casemap(std::string_view s, gchar* (*fn)(const gchar*, gssize)) {
    gchar* r = fn(s.data(), static_cast<gssize>(s.size()));
    std::string out(r);
    g_free(r);
    return out;
}

// The first letter of every run of letters in upper case, the rest in lower case.
std::string titlecase(std::string_view s) {
    std::string out;
    bool inword = false;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        const char* next = g_utf8_find_next_char(p, end);
        // GLib returns null once the next character would start at or after end, so the last
        // character needs this to be consumed.
        if (!next) next = end;
        // Malformed or incomplete sequences are copied byte for byte and end the current word.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            out.append(p, next);
            inword = false;
        } else {
            bool letter = g_unichar_isalpha(c);
            gunichar m = letter ? (inword ? g_unichar_tolower(c) : g_unichar_toupper(c)) : c;
            char buf[8];
            out.append(buf, g_unichar_to_utf8(m, buf));
            inword = letter;
        }
        p = next;
    }
    return out;
}

struct Function {
    // Serves both as the number of pieces splitargs may make and as the number the call must have.
    size_t args;
    std::function<std::string(ChangeRun&, const std::vector<std::string>&)> op;
};

const std::map<std::string, Function, std::less<>>& functions() {
    static const std::map<std::string, Function, std::less<>> table = {
        {"upper", {1, [](ChangeRun&, const auto& a) { return casemap(a[0], g_utf8_strup); }}},
        {"lower", {1, [](ChangeRun&, const auto& a) { return casemap(a[0], g_utf8_strdown); }}},
        {"title", {1, [](ChangeRun&, const auto& a) { return titlecase(a[0]); }}},
        {"var", {1, [](ChangeRun& r, const auto& a) {
             auto it = r.vars.find(a[0]);
             return it == r.vars.end() ? std::string() : it->second;
         }}},
        {"set", {2, [](ChangeRun& r, const auto& a) {
             // The value stays in the run even if the change that set it fails later. The empty
             // result removes the call from the text.
             r.vars[a[0]] = a[1];
             return std::string();
         }}},
    };
    return table;
}

// A function call, a group reference or an escape; the call's arguments may hold
// nested calls (the recursion) and escaped closing braces.
const Regex& functionPattern() {
    // Groups 1 and 2 are a call's name and arguments, 3 a digit, 4 a one-character escape, 5 and 6
    // the long escapes; expandFunctionsAt depends on this numbering. PCRE2 restores groups after a
    // recursion, so $upper{$var{bk}} matches as a whole with group 1 "upper" and group 2
    // "$var{bk}".
    static const Regex re(
        R"RE((?<!\\)\$([a-z]+)\{((?:(?R)|\\\}|[^}])*)\}|(?<!\\)\\(?:(\d)|([rtn\\\n'"abfv])|(u[0-9a-fA-F]{4})|(U[0-9a-fA-F]{8})))RE");
    return re;
}

// Splits at commas with the white space around them into at most n pieces.
std::vector<std::string> splitargs(const std::string& s, size_t n) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() + 1 < n) {
        size_t comma = s.find(',', start);
        if (comma == std::string::npos) break;
        size_t e = comma;
        while (e > start && g_ascii_isspace(s[e - 1])) --e;
        out.push_back(s.substr(start, e - start));
        start = comma + 1;
        while (start < s.size() && g_ascii_isspace(s[start])) ++start;
    }
    out.push_back(s.substr(start));
    return out;
}

// Bounds the C++ recursion of expandFunctionsAt. The outermost template is depth 0, so arguments
// at depth 65 fail.
constexpr int maxNesting = 64;

std::string expandFunctionsAt(std::string_view tmpl, ChangeRun& run, const Match& m, int depth) {
    if (depth > maxNesting) throw RegexError("template functions nested too deeply");
    return functionPattern().replace(tmpl, [&](const Match& f) -> std::string {
        if (auto name = f.group(1)) {
            // Arguments are expanded before they are split, so commas in an expanded value count
            // as separators too. If y holds "1,2", $set{x,$var{y}} becomes "x,1,2" and stores
            // "1,2" under x.
            std::string args = expandFunctionsAt(*f.group(2), run, m, depth + 1);
            auto it = functions().find(*name);
            if (it == functions().end()) return args;
            auto parts = splitargs(args, it->second.args);
            if (parts.size() < it->second.args)
                throw TypeError(fmt::format("{}() takes {} arguments but was given {}", *name,
                                            it->second.args, parts.size()));
            return it->second.op(run, parts);
        }
        if (auto d = f.group(3)) {
            // Just one digit is read, so \12 is group 1 followed by a literal 2, unlike in
            // expandTemplate. A group the match lacks gives empty text here instead of an error.
            auto g = m.group((*d)[0] - '0');
            return g ? std::string(*g) : std::string();
        }
        // The line feed has to be tested first because simpleescape has no value for it.
        if (auto e = f.group(4)) return (*e)[0] == '\n' ? std::string() : std::string(1, *simpleescape((*e)[0]));
        if (auto u = f.group(5)) return codepoint(u->substr(1));
        return codepoint(f.group(6)->substr(1));
    });
}

}  // namespace

// Looks for an unescaped $, at least one lower-case letter and then an opening brace. The closing
// brace is not looked for, so "$upper{" counts, while "$5" and "${" do not.
bool hasFunctions(std::string_view r) {
    for (size_t i = r.find('$'); i != std::string_view::npos; i = r.find('$', i + 1)) {
        if (i > 0 && r[i - 1] == '\\') continue;
        size_t j = i + 1;
        while (j < r.size() && r[j] >= 'a' && r[j] <= 'z') ++j;
        if (j > i + 1 && j < r.size() && r[j] == '{') return true;
    }
    return false;
}

std::string expandFunctions(std::string_view tmpl, ChangeRun& run, const Match& m) {
    return expandFunctionsAt(tmpl, run, m, 0);
}

std::string expandTemplate(std::string_view t, const Match& m) {
    std::string out;
    out.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= t.size()) throw RegexError("bad escape (end of template)");
        char e = t[++i];
        if (e >= '0' && e <= '9') {
            size_t j = i + 1;
            // Takes a second digit whenever there is one: \123 is group 12 followed by 3, and \10
            // is group 10. Group 1 followed by a zero has to be written \g<1>0.
            if (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
            std::string_view num = t.substr(i, j - i);
            appendgroup(out, m, std::stoi(std::string(num)), num);
            // A short template can repeat a long group many times, so the size is checked after
            // each group and not just at the end.
            WorkBudget::checkresult(out.size());
            i = j - 1;
        } else if (e == 'g') {
            size_t close = t.find('>', i + 1);
            if (i + 1 >= t.size() || t[i + 1] != '<' || close == std::string_view::npos)
                throw RegexError("missing group name after \\g");
            std::string_view name = t.substr(i + 2, close - i - 2);
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
                // Six digits are certain to fit an int, so stoi cannot overflow.
                appendgroup(out, m, std::stoi(std::string(name.substr(0, 6))), name);
            } else {
                int n = m.regex().groupnumber(name);
                if (n < 0) throw RegexError(fmt::format("unknown group name {}", name));
                appendgroup(out, m, n, name);
            }
            WorkBudget::checkresult(out.size());
            i = close;
        } else if (auto s = simpleescape(e)) {
            out += *s;
        } else if (e == '\n') {
        } else if ((e == 'u' && ishex(t.substr(i + 1, 4)) && t.size() >= i + 5) ||
                   (e == 'U' && ishex(t.substr(i + 1, 8)) && t.size() >= i + 9)) {
            size_t n = e == 'u' ? 4 : 8;
            out += codepoint(t.substr(i + 1, n));
            // Leaves i on the last hex digit; the loop's own step moves past it.
            i += n;
        } else if (g_ascii_isalpha(e)) {
            throw RegexError(fmt::format("bad escape \\{}", e));
        } else {
            out += '\\';
            out += e;
        }
    }
    return out;
}

namespace {

// Book codes are compared in upper case, so that a book whose \id line says "gen" is GEN.
bool samebook(const std::string& a, const std::optional<std::string>& b) {
    // A run without a book matches no book code.
    return b && g_ascii_strcasecmp(a.c_str(), b->c_str()) == 0;
}

// Replaces every match of pats[i] by the next level's result for its text; the last level
// is apply. The levels are few (a change has at most maxContexts patterns).
std::string inlevels(const std::vector<std::shared_ptr<const Regex>>& pats, size_t i, const ApplyFn& apply,
                     std::string_view t) {
    // With no patterns, or below the last one, the piece goes to apply. Each match is searched as
    // a subject of its own, so look-behinds and anchors at the next level do not see the text
    // around it.
    if (i == pats.size()) return apply(t);
    return pats[i]->replace(t, [&](const Match& m) { return inlevels(pats, i + 1, apply, m.str()); });
}

}  // namespace

ContextFn make_contextsfn(std::optional<std::string> book,
                          std::vector<std::shared_ptr<const Regex>> patterns) {
    // inlevels dereferences each pattern, so nulls have to go before the list is captured.
    std::erase(patterns, nullptr);
    return [book = std::move(book), pats = std::move(patterns)](
               const ApplyFn& apply, const std::optional<std::string>& runbook,
               std::string_view text) -> std::string {
        if (book && !samebook(*book, runbook)) return std::string(text);
        return inlevels(pats, 0, apply, text);
    };
}

ContextFn make_scopefn(std::shared_ptr<const AtScope> scope, std::vector<std::shared_ptr<const Regex>> patterns) {
    std::erase(patterns, nullptr);
    return [scope = std::move(scope), pats = std::move(patterns)](
               const ApplyFn& apply, const std::optional<std::string>& runbook,
               std::string_view text) -> std::string {
        if (!samebook(scope->book, runbook)) return std::string(text);
        // The loop relies on byte ranges, end exclusive, in ascending order without overlap,
        // because s - last is unsigned. For "abcdef" with the range 1 to 3, it copies "a", applies
        // to "bc" and copies "def".
        std::vector<std::pair<size_t, size_t>> stretches = scope->stretches(text);
        std::string out;
        size_t last = 0;
        for (const auto& [s, e] : stretches) {
            out.append(text.substr(last, s - last));
            out += inlevels(pats, 0, apply, text.substr(s, e - s));
            last = e;
            // Counts the text still to be copied as well, so growth is caught before the final
            // append.
            WorkBudget::checkresult(out.size() + (text.size() - last));
        }
        out.append(text.substr(last));
        return out;
    };
}

ChangeRun::ChangeRun(const ChangeList& changes, std::optional<std::string> text,
                     std::optional<std::string> bk, const ErrorFn& errorfn) {
    // Set before the test for text, so bk exists in every run and is empty when there is no book.
    vars["bk"] = bk.value_or("");
    if (!text) return;
    std::string cur = std::move(*text);
    // A change may grow the book, but not without end: each change stops when its result
    // passes four times the book as given (and a MiB for small books).
    const size_t maxresult = 4 * cur.size() + (size_t{1} << 20);
    auto lg = log();
    bool tracing = lg->should_log(spdlog::level::trace);
    // The text is checked for valid UTF-8 once; it stays valid while every match is cut
    // at character boundaries and every replacement is valid itself.
    bool valid = g_utf8_validate(cur.data(), static_cast<gssize>(cur.size()), nullptr);
    for (const Change& c : changes) {
        if (bk && lg->should_log(spdlog::level::debug)) lg->debug("at {} Change: {}", *bk, str(c));
        // Made anew for each change because cur may hold a different buffer after the previous
        // one.
        std::optional<KnownValid> known;
        if (valid) known.emplace(cur);
        bool stillvalid = valid;
        auto replaceone = [&](const Match& m) {
            std::string r;
            if (auto* t = std::get_if<std::string>(&c.replacement))
                r = t->empty() ? std::string() : expandTemplate(*t, m);
            else
                r = std::get<TemplateFn>(c.replacement)(*this, m);
            if (stillvalid && !(atCharBoundary(m.subject(), m.start()) && atCharBoundary(m.subject(), m.end()) &&
                                g_utf8_validate(r.data(), static_cast<gssize>(r.size()), nullptr)))
                stillvalid = false;
            // An empty piece of a context passes the check on its own even where it lies
            // inside a character of the book, and what is put there would split it.
            if (m.subject().empty() && !r.empty()) stillvalid = false;
            if (tracing)
                lg->trace("match({0},{1})={2}->{3} at {4}", m.start(), m.end(), m.str(), r, c.location);
            return r;
        };
        ApplyFn apply = [&](std::string_view t) { return c.pattern->replace(t, replaceone); };
        try {
            // Each change gets a full budget, so a costly one does not use up the steps of those
            // after it.
            WorkBudget budget(maxresult);
            bool whole = std::holds_alternative<std::monostate>(c.context);
            // A code for another book leaves whole false and is not a ContextFn either, so the
            // change does nothing.
            if (auto* code = std::get_if<std::string>(&c.context)) whole = samebook(*code, bk);
            if (whole) {
                if (auto r = c.pattern->replaceany(cur, replaceone)) cur = std::move(*r);
            } else if (std::holds_alternative<ContextFn>(c.context))
                cur = std::get<ContextFn>(c.context)(apply, bk, cur);
            // Reached only when the change succeeded. After an error cur still holds the text from
            // before the change, so its old flag must stand. Once false, the flag stays false for
            // the rest of the run.
            valid = stillvalid;
        } catch (const TypeError& e) {
            // Leaves the constructor, so no result is produced, whereas the handlers below report
            // the problem if errorfn is set and go on with the next change.
            throw TypeError(fmt::format("{}\n at {}", e.what(), c.location));
        } catch (const RegexError& e) {
            if (errorfn) errorfn(fmt::format("{}\n at {}", e.what(), c.location));
        } catch (const std::bad_alloc&) {
            if (errorfn) errorfn(fmt::format("not enough memory to apply the change\n at {}", c.location));
        } catch (const std::length_error&) {
            if (errorfn) errorfn(fmt::format("the result of the change grows too long\n at {}", c.location));
        }
    }
    res = std::move(cur);
}

std::optional<std::string> runChanges(const ChangeList& changes, const std::optional<std::string>& bk,
                                      std::optional<std::string> text, const ErrorFn& errorfn) {
    return ChangeRun(changes, std::move(text), bk, errorfn).res;
}

}  // namespace folvane::changes
