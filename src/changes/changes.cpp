/*
 * Turns a changes file into lists of regular-expression changes, one list for each pass, and
 * narrows such a list to one book. readChanges starts a Reader, which joins continued lines, drops
 * comments and takes each line as a sections line, an include or a change; includes call the same
 * reading again. The pattern cache, the files read and the stack of open files are shared over the
 * whole include tree. Trouble in a line goes to a callback or the log and reading goes on. A list
 * read for no particular book gets its verse bridges later, in forbook.
 */
#include "changes/changes.h"

#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "changes/runner.h"
#include "tarnel/extension.h"
#include "tarnel/reference.h"
#include "tarnel/usx.h"
#include "tarnel/usxmilestones.h"
#include "utils/logging.h"

namespace fs = std::filesystem;

namespace folvane::changes {

// Each value is a pattern for marker names without the backslash. Several have alternatives at the
// top level, so they need a group around them when put into a larger pattern: a backslash set
// straight before h|(?:h|toc|toca)[123] would belong to the first alternative alone.
const std::map<std::string, std::string> cats = {
    {"para", R"([bdmqprs]|c[ld]|m[irs]|k[12]|l[fhi]|p[12bchim]|q[1234cdmr]|s[1234dpr]|cls|lit|nb|qa|sts|(?:li|lim|mi|ms|mte|ph|pi|qm|sd)[1234]?)"},
    {"char", "add|addpn|bd|bdit|bk|dc|efm|em|fm|fv|it|jmp|k|nd|ndx|no|ord|pn|png|pro|qt|rb|rq|sc|sig|sls|sup|tl|w|wg|wh"},
    {"header", "ide|h|(?:h|toc|toca)[123]"},
    {"note", "e?[fx]|fe|efe"},
    {"title", "mt[1234]?"},
    {"intro", "i(?:[bep]|m[iq]|o[rt]|p[iqr]|(?:mt[e]?|[oqs]|li|qis)[1234]?|ex|qt)"},
    {"table", "tr|(?:t[hc][cr]?(?:[1-9]|10|11|12))"},
};

// An empty file gives an empty string, while a file that cannot be opened or fails during the read
// gives nullopt, so callers can tell the two apart.
std::optional<std::string> readtext(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string raw = ss.str();
    // GLib returns a new string that belongs to the caller; it is copied into text before g_free
    // releases it. Bytes that are not UTF-8 come back as U+FFFD, so the result can be longer than
    // the file.
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

// Reader falls back on this when the options give no doError. The flush puts the message out at
// once even when standard output is a buffered file.
void printError(const std::string& message) {
    fmt::print("{}\n", message);
    std::fflush(stdout);
}

// The include path is resolved against the folder of the file that holds this text, so the text
// suits a changes file whose folder lies three levels below the one with QuorelChanges.txt.
std::string standardHeader() {
    return "# This (changes.txt) file is for configuration-specific changes (not affecting other configs).\n"
           "# More generic project-wide changes can be specified in QuorelChanges.txt.\n"
           "include \"../../../QuorelChanges.txt\"\n";
}

// The flags are part of the key because one pattern text is compiled differently for a context
// than for a change. A pattern that does not compile throws before anything is stored, so it
// throws again each time it is asked for.
std::shared_ptr<const Regex> PatternCache::get(const std::string& pattern, uint32_t flags) {
    auto key = std::make_pair(pattern, flags);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    auto re = std::make_shared<const Regex>(pattern, flags);
    cache_.emplace(std::move(key), re);
    return re;
}

// Inverts the grammar's marker-to-category map, then builds the composite categories from the sets
// made so far. Going through std::set leaves each list sorted and without duplicates, which keeps
// the patterns made from it the same from run to run.
std::map<std::string, std::vector<std::string>> markerCategories(const tarnel::Grammar& grammar) {
    std::map<std::string, std::set<std::string>> sets;
    for (const auto& [marker, cat] : grammar.marker_categories) sets[cat].insert(marker);
    for (const auto& [composite, members] : tarnel::Grammar::category_tags()) {
        std::set<std::string> all;
        for (const auto& m : members)
            if (auto it = sets.find(m); it != sets.end()) all.insert(it->second.begin(), it->second.end());
        // Stored after the member loop, so a composite that shares its name with one of its own
        // members still takes in that member's old markers before replacing them.
        sets[composite] = std::move(all);
    }
    // The table category is the cell markers plus tr, and it replaces a category of that name from
    // the grammar. Without cell markers it still holds tr.
    std::set<std::string> table = sets["cell"];
    table.insert("tr");
    sets["table"] = std::move(table);
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [k, v] : sets) out[k] = std::vector<std::string>(v.begin(), v.end());
    return out;
}

// Rewrites \p{mkr=...} and \P{mkr=...} into plain alternatives; other properties, such as \p{Lu},
// are returned untouched. With x holding p, q and q1, and y holding q, \p{mkr=x-y} becomes
// (?:\\(?:q1|p)). The \P form matches one character: anything but a backslash, or a backslash that
// none of the markers follows.
std::string expandCategories(const std::string& pattern,
                             const std::map<std::string, std::vector<std::string>>& categories) {
    if (categories.empty()) return pattern;
    static const Regex shortcut(R"(\\([pP])\{(.*?)\})");
    static const Regex mkr(R"(^mkr\s*=\s*(.*)$)", Regex::DotAll);
    return shortcut.replace(pattern, [&](const Match& m) {
        std::string whole(m.str());
        auto list = mkr.search(*m.group(2));
        if (!list) return whole;
        std::set<std::string> markers;
        std::string_view expr = *list->group(1);
        bool first = true;
        char op = '+';
        while (true) {
            size_t next = expr.find_first_of("+-");
            std::string name(expr.substr(0, next));
            name.erase(0, name.find_first_not_of(" \t"));
            name.erase(name.find_last_not_of(" \t") + 1);
            // Terms are applied from left to right, so x-y+y ends with y's markers back in. A name
            // that is no category is passed over, and when no marker is left at the end the whole
            // shortcut stays as written.
            if (auto it = categories.find(name); it != categories.end()) {
                if (first || op == '+')
                    markers.insert(it->second.begin(), it->second.end());
                else
                    for (const auto& x : it->second) markers.erase(x);
            }
            first = false;
            if (next == std::string_view::npos) break;
            op = expr[next];
            expr.remove_prefix(next + 1);
        }
        if (markers.empty()) return whole;
        std::vector<std::string> ordered(markers.begin(), markers.end());
        // Alternatives are tried in order, so longer names must come first: with q ahead of q1,
        // the text \q1 would match just as \q. The stable sort keeps names of equal length in
        // alphabetical order.
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
        std::string alt = fmt::format("{}", fmt::join(ordered, "|"));
        return (*m.group(1))[0] == 'p' ? fmt::format(R"((?:\\(?:{})))", alt)
                                       : fmt::format(R"((?:[^\\]|\\(?!{})))", alt);
    });
}

std::string str(const Change& c) {
    std::string ctx;
    if (auto* b = std::get_if<std::string>(&c.context))
        ctx = *b;
    else if (c.scoped())
        ctx = "<context>";
    else
        ctx = "None";
    // The test must come before std::get, which throws when the replacement holds a function
    // instead of a string.
    std::string rep = std::holds_alternative<TemplateFn>(c.replacement)
                          ? "<function>"
                          : std::get<std::string>(c.replacement);
    return fmt::format("({}, '{}', '{}', '{}')", ctx, c.pattern->pattern(), rep, c.location);
}

namespace {

std::shared_ptr<spdlog::logger> log() {
    static auto l = folvane::utils::logger("changes");
    return l;
}

// The line forms are read by hand rather than by patterns: each is read in one pass
// however long the line, and a line of a million characters costs what it is long.


size_t skipspace(std::string_view t, size_t p) {
    while (size_t n = spaceat(t, p)) p += n;
    return p;
}

// The word at p followed by white space (when `spaced`); the position after both.
std::optional<size_t> keyword(std::string_view t, size_t p, std::string_view word, bool spaced) {
    // The position must not lie beyond the end of the text, or substr throws; the callers pass
    // what skipspace gives them. Without `spaced` nothing is asked of the character after the
    // word, so sectionsline itself checks for the parenthesis.
    if (t.substr(p, word.size()) != word) return std::nullopt;
    p += word.size();
    if (spaced) {
        if (!spaceat(t, p)) return std::nullopt;
        p = skipspace(t, p);
    }
    return p;
}

// A string in double or single quotes at p, in which a backslash escapes the next
// character (the escapes stay in the text); its text and the position after it.
std::optional<std::pair<std::string, size_t>> quotedat(std::string_view t, size_t p) {
    if (p >= t.size() || (t[p] != '"' && t[p] != '\'')) return std::nullopt;
    const char q = t[p];
    for (size_t i = p + 1; i < t.size(); ++i) {
        // The escaped character is stepped over together with its backslash, so an escaped quote
        // does not close the string. For "a\"b" at position 0 the text is a\"b and the position
        // returned is 6. A backslash at the very end leaves the string unclosed, which gives
        // nullopt.
        if (t[i] == '\\') {
            if (++i >= t.size()) return std::nullopt;
        } else if (t[i] == q) {
            return std::make_pair(std::string(t.substr(p + 1, i - p - 1)), i + 1);
        }
    }
    return std::nullopt;
}

// "sections(a, b)": the text between the parentheses.
std::optional<std::string_view> sectionsline(std::string_view t) {
    auto p = keyword(t, skipspace(t, 0), "sections", false);
    if (!p) return std::nullopt;
    size_t open = skipspace(t, *p);
    if (open >= t.size() || t[open] != '(') return std::nullopt;
    // The first closing parenthesis ends the list, and whatever follows it on the line is ignored.
    size_t close = t.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return t.substr(open + 1, close - open - 1);
}

// include "path" (or 'path'): the path.
std::optional<std::string_view> includeline(std::string_view t) {
    auto p = keyword(t, skipspace(t, 0), "include", true);
    if (!p || *p >= t.size() || (t[*p] != '"' && t[*p] != '\'')) return std::nullopt;
    // The path ends at the next quote of the kind that opened it. A backslash is an ordinary
    // character here, unlike in quotedat.
    size_t close = t.find(t[*p], *p + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return t.substr(*p + 1, close - *p - 1);
}

// Whether white space at p is followed by "in" or a quote.
bool beforecontext(std::string_view t, size_t p) {
    size_t q = skipspace(t, p);
    // Just the two letters are compared, as a cheap sign that the list has ended; incontext then
    // asks for the blank and the quoted pattern.
    return q > p && q < t.size() && (t[q] == '"' || t[q] == '\'' || t.substr(q, 2) == "in");
}

// "at LIST" before white space and "in" or a quote: the list (the shortest such) and the
// position of that white space.
std::optional<std::pair<std::string_view, size_t>> atscope(std::string_view t) {
    size_t p = skipspace(t, 0);
    if (t.substr(p, 2) != "at" || !spaceat(t, p + 2)) return std::nullopt;
    const size_t s0 = p + 2 + spaceat(t, p + 2);  // at least one blank belongs to "at"
    const size_t s1 = skipspace(t, s0);
    // For at GEN 1:2 in "x": the blank at 6 is followed by 1, so the scan goes on from 7; the
    // blank at 10 is followed by in, so the list is GEN 1:2 and the position 10. Skipping a whole
    // run of blanks at once keeps a line full of them from being scanned again and again.
    for (size_t q = s1; q < t.size();) {
        if (spaceat(t, q)) {
            if (beforecontext(t, q)) return std::make_pair(t.substr(s1, q - s1), q);
            q = skipspace(t, q);
        } else {
            ++q;
        }
    }
    // The list may be empty when more blanks follow "at" than it needs.
    if (s1 > s0 && beforecontext(t, s0)) return std::make_pair(std::string_view(), s0);
    return std::nullopt;
}

// in "pattern": at p; the pattern and the position after the colon and its blanks.
std::optional<std::pair<std::string, size_t>> incontext(std::string_view t, size_t p) {
    auto k = keyword(t, skipspace(t, p), "in", true);
    if (!k) return std::nullopt;
    auto q = quotedat(t, *k);
    if (!q) return std::nullopt;
    size_t c = skipspace(t, q->second);
    // A missing colon gives nullopt, and changeline keeps its position before the word in.
    // changeat then finds no quote there, so the line is reported as faulty instead of losing its
    // context.
    if (c >= t.size() || t[c] != ':') return std::nullopt;
    return std::make_pair(std::move(q->first), skipspace(t, c + 1));
}

// "pattern" > "replacement" at p, and nothing after it.
std::optional<std::pair<std::string, std::string>> changeat(std::string_view t, size_t p) {
    auto a = quotedat(t, skipspace(t, p));
    if (!a) return std::nullopt;
    size_t gt = skipspace(t, a->second);
    if (gt >= t.size() || t[gt] != '>') return std::nullopt;
    auto b = quotedat(t, skipspace(t, gt + 1));
    // Text left over after the replacement makes the whole line faulty, so a mistyped line is not
    // half applied. Comments have been cut off by then.
    if (!b || skipspace(t, b->second) != t.size()) return std::nullopt;
    return std::make_pair(std::move(a->first), std::move(b->first));
}

// Unlike std::isspace this does not depend on the locale, and it is defined for negative char
// values, which the bytes of UTF-8 text can be.
bool isspace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The line without surrounding white space and without any U+FEFF.
std::string strip(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(s[a])) ++a;
    while (b > a && isspace(s[b - 1])) --b;
    std::string out;
    out.reserve(b - a);
    for (size_t i = a; i < b;) {
        // A mark found at or beyond b lies outside the trimmed part, so the rest is copied in one
        // piece. Trimming came first, so a blank behind a leading mark stays in the line; the line
        // readers skip it.
        size_t bom = s.find("\xEF\xBB\xBF", i);
        if (bom == std::string::npos || bom >= b) bom = b;
        out.append(s, i, bom - i);
        i = std::min(b, bom + 3);
    }
    return out;
}

// The line as messages show it: a very long line is cut.
std::string shown(const std::string& line) {
    constexpr size_t most = 200;
    if (line.size() <= most) return line;
    // The limit counts bytes, and the cut must not split a UTF-8 character, so it moves back over
    // continuation bytes. If one character fills bytes 199 to 201, the cut goes from 200 to 199
    // and the character is left out whole.
    size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut) + "…";
}

// The file's lines, with bytes that are not UTF-8 replaced.
std::optional<std::vector<std::string>> readlines(const fs::path& path) {
    std::error_code ec;
    // A folder can be opened like a file on Linux, so it is turned away here. The error code keeps
    // a failing check from throwing.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto content = readtext(path.string());
    if (!content) return std::nullopt;
    const std::string& text = *content;
    std::vector<std::string> lines;
    size_t start = 0;
    // LF, CR and CR LF each end one line. Empty lines are kept, because messages take their line
    // numbers from the index. A line end at the end of the file adds no empty line: "a\n" gives
    // one line.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A one-chapter book read without `single` gives JUD 5 as chapter 5, which never matches;
// its users mean verse 5. Chapter 0 stays: JUD 0 is the whole book.
void mendOneChapter(tarnel::AnyRef& entry) {
    // JUD 5 arrives as chapter 5 without a verse and leaves as chapter 1, verse 5. References with
    // a verse and books of more chapters stay as they are.
    auto mend = [](tarnel::Ref& r) {
        if (r.book && tarnel::isOneChapterBook(*r.book) && r.chapter && *r.chapter != 0 && !r.verse) {
            r.verse = r.chapter;
            r.chapter = 1;
        }
    };
    if (auto* r = std::get_if<tarnel::Ref>(&entry)) {
        // Chapter 1 of a one-chapter book is already the whole text, so JUD 1 is not narrowed to
        // its first verse.
        if (r->chapter != 1) mend(*r);
    } else {
        auto& rr = std::get<tarnel::RefRange>(entry);
        // Worked out before either end is mended, since mending gives the first end a verse. JUD
        // 1-5 has no verse at either end, so even its 1 is a verse and the range becomes 1:1 to
        // 1:5. When the other end has a verse, an end at chapter 1 stays a chapter.
        bool both = !rr.first.verse && !rr.last.verse;
        if (both || rr.first.chapter != 1) mend(rr.first);
        if (both || rr.last.chapter != 1) mend(rr.last);
    }
}

// The most `in` contexts one change may have, includes nested in each other, and lines
// that includes may add in all (an include tree can otherwise grow as 2^depth).
constexpr size_t maxContexts = 32;
constexpr size_t maxIncludeDepth = 16;
constexpr size_t maxIncludedLines = 1'000'000;

// Stands for an open end, of a chapter or a verse: it sorts after every real number. Sums on
// values that may hold it must be guarded against overflow.
constexpr int Open = INT_MAX;

class Reader {
public:
    // A cache given in the options lets several readings share compiled patterns; otherwise this
    // reading gets its own. Without a grammar the categories stay empty and expandCategories
    // returns patterns as written.
    Reader(const std::string& book, const ReadOptions& o) : book_(book), o_(o) {
        cache_ = o.cache ? o.cache : std::make_shared<PatternCache>();
        if (o.grammar) categories_ = markerCategories(*o.grammar);
        doError_ = o.doError ? o.doError : ErrorFn(printError);
    }

    // The passes are taken by value, so a sections line in an included file does not change the
    // passes of the file that includes it. A file that cannot be read gives an empty map without a
    // message.
    PassMap read(const fs::path& path, std::vector<std::string> passes) {
        PassMap res;
        const File& f = fileat(path);
        if (!f.lines) return res;
        const std::vector<std::string>* lines = &*f.lines;
        // The path stays on the stack while the lines are read, which is how include notices a
        // cycle. Standard exceptions are caught line by line below, so they do not bypass the
        // matching pop_back.
        reading_.push_back(f.canon);
        std::string file = path.string();
        for (size_t i = 0; i < lines->size(); ++i) {
            try {
                std::string line = strip((*lines)[i]);
                while (!line.empty() && line.back() == '\\' && i + 1 < lines->size()) {
                    line.pop_back();
                    line += strip((*lines)[++i]);
                }
                // Comments are cut after joining, so a # also drops the continued lines behind it.
                // Quotes make no difference: a # within a pattern starts a comment too.
                if (size_t hash = line.find('#'); hash != std::string::npos) {
                    line.erase(hash);
                    while (!line.empty() && isspace(line.back())) line.pop_back();
                }
                if (!line.empty()) readline(line, file, path, i + 1, passes, res);
            } catch (const std::bad_alloc&) {
                // std::bad_alloc is itself a std::exception, so its handler has to come first to
                // be reached. Either way the loop goes on with the next line.
                doError_(fmt::format("Not enough memory to read the change in changes file {} at line {}", file,
                                     i + 1));
            } catch (const std::exception& e) {
                doError_(fmt::format("Cannot read the change in changes file {} at line {}: {}", file, i + 1,
                                     shown(e.what())));
            }
        }
        reading_.pop_back();
        return res;
    }

private:
    void readline(const std::string& line, const std::string& file, const fs::path& path, size_t lineno,
                  std::vector<std::string>& passes, PassMap& res) {
        // The new names replace the current passes for the lines that follow in this file.
        if (auto list = sectionsline(line)) {
            passes.clear();
            size_t start = 0;
            // The condition allows start to equal the size, so an empty list still yields one
            // pass, with an empty name. For sections(a, 'b') the names are a and b, with blanks
            // and quotes trimmed from their ends.
            while (start <= list->size()) {
                size_t comma = std::min(list->find(',', start), list->size());
                std::string name(list->substr(start, comma - start));
                size_t a = name.find_first_not_of(" '\""), b = name.find_last_not_of(" '\"");
                name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
                passes.push_back(name);
                // Creates the pass even if no change follows, so that a caller looking it up can
                // tell an empty pass from one the file does not name.
                res[name];
                start = comma + 1;
            }
        } else if (auto name = includeline(line)) {
            // A relative path starts from the folder of the including file, not from the working
            // directory; an absolute path replaces that folder altogether.
            include(path.parent_path() / std::string(*name), file, lineno, passes, res);
        } else if (!changeline(line, file, lineno, passes, res)) {
            std::string msg = fmt::format("Faulty change line found in {} at line {}:\n{}", file, lineno, shown(line));
            if (o_.warn)
                o_.warn(msg);
            else
                log()->warn("{}", msg);
        }
    }

    void include(const fs::path& inc, const std::string& file, size_t lineno, const std::vector<std::string>& passes,
                 PassMap& res) {
        const File& f = fileat(inc);
        // Resolved paths are compared, so a cycle is found even when the file is named by another
        // spelling or through a symbolic link.
        if (std::find(reading_.begin(), reading_.end(), f.canon) != reading_.end()) {
            doError_(fmt::format("Include cycle in changes file {} at line {}: {} is already being read", file,
                                 lineno, inc.string()));
            return;
        }
        std::string why;
        // The stack also holds the top file, so a size of 17 means that 16 includes are already
        // open inside each other, and the next one is refused.
        if (reading_.size() > maxIncludeDepth)
            why = fmt::format("includes are nested more than {} deep", maxIncludeDepth);
        else if (included_ > maxIncludedLines)
            why = fmt::format("includes have added more than {} lines in all", maxIncludedLines);
        if (why.empty()) {
            // Lines are counted before they are read, and again for each time the same file is
            // included. The total is never lowered, so once it passes the limit later includes are
            // refused as well.
            if (f.lines) included_ += f.lines->size();
            if (included_ > maxIncludedLines)
                why = fmt::format("includes have added more than {} lines in all", maxIncludedLines);
        }
        if (!why.empty()) {
            doError_(fmt::format("Include in changes file {} at line {} is not read: {}", file, lineno, why));
            return;
        }
        // The included changes are appended where the include stands, so they come after the
        // changes above it and before those below it. Passes that hold no change are carried over
        // too.
        for (auto& [pass, list] : read(inc, passes)) {
            auto& target = res[pass];
            target.insert(target.end(), list.begin(), list.end());
        }
    }

    // A changes file as read once for the whole reading (an include tree may name one
    // file many times): its resolved path and its lines, none when it cannot be read.
    struct File {
        fs::path canon;
        std::optional<std::vector<std::string>> lines;
    };
    const File& fileat(const fs::path& path) {
        // The key is the path as spelled; another spelling is read anew but resolves to the same
        // canon. Nodes of a std::map do not move, so a reference given out stays valid while
        // nested includes add files.
        auto [it, fresh] = files_.try_emplace(path.string());
        if (fresh) {
            std::error_code ec;
            it->second.canon = fs::weakly_canonical(path, ec);
            if (ec) it->second.canon = path;
            it->second.lines = readlines(path);
        }
        return it->second;
    }

    // False when the line is no change at all (a faulty line).
    bool changeline(const std::string& line, const std::string& file, size_t lineno,
                    const std::vector<std::string>& passes, PassMap& res) {
        size_t pos = 0;
        std::vector<Scope> scopes;
        bool hasat = false, badat = false;
        if (auto at = atscope(line)) {
            pos = at->second;
            try {
                scopes = atscopes(at->first);
                hasat = true;
            } catch (const std::bad_alloc&) {
                // Passed on so that read reports a lack of memory instead of blaming the
                // reference.
                throw;
            } catch (const std::exception& e) {
                // A change meant for a few verses must not rewrite the whole book.
                doError_(fmt::format("at reference error: {} in changes file {} at line {}, so the change is left "
                                     "out: {}",
                                     shown(e.what()), file, lineno, shown(line)));
                badat = true;
            }
        }
        std::vector<std::shared_ptr<const Regex>> ins;
        while (auto m = incontext(line, pos)) {
            if (ins.size() == maxContexts) {
                doError_(fmt::format("Too many in contexts (more than {}) in changes file {} at line {}: {}",
                                     maxContexts, file, lineno, shown(line)));
                return true;
            }
            try {
                // DotAll lets a dot in a context run across line ends; the pattern of the change
                // itself is compiled without it.
                ins.push_back(cache_->get(m->first, Regex::Multiline | Regex::DotAll));
            } catch (const RegexError& e) {
                // The position still stands before the bad context, so changeat fails and the line
                // is also reported as faulty. The change is thus never applied without a context
                // it asked for.
                regexerror(e, file, lineno, line);
                break;
            }
            pos = m->second;
        }
        // Reached even after a bad at list, because the rest of the line still decides between a
        // faulty line and a change that is left out.
        auto m = changeat(line, pos);
        if (!m) return false;
        if (badat) return true;
        std::shared_ptr<const Regex> pattern;
        try {
            pattern = cache_->get(expandCategories(m->first, categories_), Regex::Multiline);
        } catch (const RegexError& e) {
            regexerror(e, file, lineno, line);
            return true;
        }
        const std::string& rep = m->second;
        Replacement replacement = rep;
        // The function runs long after this line has been read, so it captures its own copy of the
        // replacement text instead of a reference into m.
        if (hasFunctions(rep))
            replacement = TemplateFn([rep](ChangeRun& run, const Match& mm) { return expandFunctions(rep, run, mm); });
        std::string location = fmt::format("{} line {}", file, lineno);
        // A change without an at list keeps an empty book, which forbook accepts for any book.
        if (!hasat || scopes.empty()) {
            Change c{std::monostate{}, pattern, replacement, location, {}, nullptr, {}};
            if (!ins.empty()) c.context = make_contextsfn(std::nullopt, ins);
            for (const auto& p : passes) res[p].push_back(c);
            return true;
        }
        // One line can give several changes, one for each scope and pass. A whole book needs just
        // its code as context when there are no in patterns. A scope with parts also keeps the
        // patterns in ins, because forbook has to build its context function again.
        for (const Scope& s : scopes) {
            Change c{std::monostate{}, pattern, replacement, location, s.book, s.parts, {}};
            if (!s.parts) {
                if (ins.empty())
                    c.context = s.book;
                else
                    c.context = make_contextsfn(s.book, ins);
            } else {
                c.ins = ins;
                c.context = make_scopefn(s.parts, ins);
            }
            for (const auto& p : passes) res[p].push_back(c);
        }
        return true;
    }

    void regexerror(const RegexError& e, const std::string& file, size_t lineno, const std::string& line) {
        doError_(fmt::format("Regular expression error: {} in changes file {} at line {}: {}", shown(e.what()), file,
                             lineno, shown(line)));
    }

    // One scope: a whole book (no parts) or the chapters and verses of one entry in one book.
    struct Scope {
        std::string book;
        std::shared_ptr<const AtScope> parts;
    };

    static std::string upper(std::string s) {
        for (char& c : s) c = g_ascii_toupper(c);
        return s;
    }

    // The scopes of an at list, one for each entry and book, in order.
    std::vector<Scope> atscopes(std::string_view text) {
        tarnel::ParseOptions po;
        po.strict = false;
        po.single = false;
        tarnel::RefList list(text, nullptr, po);
        // Caught in changeline, which reports it and leaves the change out.
        if (list.empty()) throw ValueError(fmt::format("no reference in '{}'", text));
        std::vector<Scope> out;
        std::set<std::string> wholebooks;
        auto whole = [&](const std::string& book) {
            // A book named whole more than once gets one scope, so its change is not applied to it
            // twice.
            if (wholebooks.insert(book).second) out.push_back({book, nullptr});
        };
        for (tarnel::AnyRef entry : list) {
            mendOneChapter(entry);
            const tarnel::Ref f = tarnel::firstof(entry);
            const tarnel::Ref l = tarnel::lastof(entry);
            if (!f.book) throw ValueError(fmt::format("no book in '{}'", tarnel::str(entry)));
            const std::string fbook = upper(*f.book);
            const std::string lbook = upper(l.book.value_or(fbook));
            // GEN and GEN 0 both mean the whole book. A range that ends in another book goes on
            // below to cover the remaining books.
            if (!f.chapter || *f.chapter == 0) {
                whole(fbook);
                if (lbook == fbook) continue;
            }
            tarnel::Ref from = f, to = l;
            if (lbook != fbook) {
                // A range over books: the first to its end, the books between whole, the
                // last from its start.
                to = tarnel::Ref();
                // With EXO following GEN and LEV following EXO, GEN 49 to LEV 2 gives GEN from
                // chapter 49 with an open end, EXO whole, and LEV chapters 1 to 2.
                if (f.chapter && *f.chapter != 0) addparts(out, fbook, f, to);
                auto b = tarnel::nextbook(fbook);
                // The loop also ends when nextbook has nothing more to give or after 200 steps, so
                // a last book that is never met cannot keep it running.
                for (int n = 0; b && *b != lbook && n < 200; ++n, b = tarnel::nextbook(*b)) whole(*b);
                from = tarnel::Ref();
                from.chapter = 1;
                if (!l.chapter) {
                    whole(lbook);
                    continue;
                }
                addparts(out, lbook, from, l);
                continue;
            }
            addparts(out, fbook, from, to);
        }
        return out;
    }

    // The parts from f to l in one book (an end without a chapter is open).
    void addparts(std::vector<Scope>& out, const std::string& book, const tarnel::Ref& f, const tarnel::Ref& l) {
        using Part = AtScope::Part;
        // Splits the range into at most a head, a run of verses and a run of chapters. For
        // example, 3:0-5 gives the head of chapter 3 and verses 3:1 to 3:5, while 2 to 4:6 gives
        // chapters 2 to 3 and verses 4:1 to 4:6.
        auto scope = std::make_shared<AtScope>();
        scope->book = book;
        auto point = [](const tarnel::Ref& r, int verse) {
            // The subverse is kept only when the verse is the reference's own; a verse 0 raised to
            // 1 must not take one along.
            return VersePoint{r.chapter.value_or(Open), verse, verse == r.verse.value_or(-1) ? r.subverse.value_or("") : ""};
        };
        const int fc = f.chapter.value_or(1), lc = l.chapter.value_or(Open);
        // An end without a chapter is open in its verse as well, so a range from 3:4 onwards
        // becomes a single run of verses without a chapters part.
        const std::optional<int> fv = f.verse, lv = l.chapter ? l.verse : std::optional<int>(Open);
        if (fv.value_or(0) < 0 || lv.value_or(0) < 0) return;
        auto& parts = scope->parts;
        auto add = [&parts](Part::Kind kind, VersePoint from, VersePoint to) {
            parts.push_back(Part{kind, std::move(from), std::move(to)});
        };
        auto chapter = [](int c) { return VersePoint{c, 0, {}}; };
        if (fv) {
            if (*fv == 0) add(Part::Head, chapter(fc), chapter(fc));
            VersePoint start = point(f, std::max(*fv, 1));
            if (lv) {
                // 3:0 alone ends at verse 0 of the same chapter, so it gets its head and no
                // verses.
                if (*lv >= 1 || lc > fc) add(Part::Verses, start, point(l, *lv));
            } else {
                // From 3:4 to chapter 5 gives the verses from 3:4 to the end of chapter 3, then
                // chapters 4 to 5. The test lc > fc also keeps fc + 1 from overflowing.
                add(Part::Verses, start, {fc, Open, {}});
                if (lc > fc) add(Part::Chapters, chapter(fc + 1), chapter(lc));
            }
        } else if (lv) {
            if (lc > fc) add(Part::Chapters, chapter(fc), chapter(lc - 1));
            add(Part::Verses, {lc, 1, {}}, point(l, *lv));
        } else {
            add(Part::Chapters, chapter(fc), chapter(lc));
        }
        if (parts.empty()) return;
        // Bridges are known just for the book being read. Scopes in other books, or in a reading
        // for no book, keep a null pointer, which forbook looks for.
        if (scope->hasverses() && g_ascii_strcasecmp(book.c_str(), book_.c_str()) == 0) scope->bridges = bridges();
        out.push_back({book, std::move(scope)});
    }

    // The bridges of the book being read, from its document; null without one.
    std::shared_ptr<const std::map<std::pair<int, int>, int>> bridges() {
        // The flag is set before the work starts, so the source is asked once even if it fails or
        // has no bridges. A book text takes precedence over get_usfm.
        if (!asked_ && o_.booktext) {
            asked_ = true;
            bridges_ = std::make_shared<const std::map<std::pair<int, int>, int>>(versebridges(*o_.booktext));
        }
        if (!asked_ && o_.get_usfm) {
            asked_ = true;
            try {
                auto doc = o_.get_usfm(book_);
                if (doc && doc->getroot()) {
                    // The key is the first chapter and verse of a bridge and the value its last
                    // verse: 3:4-6 is stored as {3, 4} to 6.
                    auto map = std::make_shared<std::map<std::pair<int, int>, int>>();
                    for (const auto& [key, rr] : doc->addorncv().bridges)
                        if (rr.first.chapter && rr.first.verse && rr.last.verse)
                            (*map)[{*rr.first.chapter, *rr.first.verse}] = *rr.last.verse;
                    bridges_ = std::move(map);
                }
            } catch (const std::exception& e) {
                // Missing bridges are no error for the changes file, so the failure goes to the
                // debug log and the scopes stay without bridges.
                log()->debug("no verse bridges for {}: {}", book_, e.what());
            }
        }
        return bridges_;
    }

    std::string book_;
    // Held by reference, so the options must outlive the Reader; readChanges keeps both within one
    // call.
    const ReadOptions& o_;
    std::shared_ptr<PatternCache> cache_;
    std::map<std::string, std::vector<std::string>> categories_;
    ErrorFn doError_;
    // The resolved paths of the files now open, outermost first.
    std::vector<fs::path> reading_;
    std::map<std::string, File> files_;
    size_t included_ = 0;
    bool asked_ = false;
    std::shared_ptr<const std::map<std::pair<int, int>, int>> bridges_;
};

}  // namespace

PassMap readChanges(const std::string& path, const std::string& book, const ReadOptions& opts) {
    Reader r(book, opts);
    // These passes take the changes that stand before the first sections line.
    std::vector<std::string> passes = opts.passes.empty() ? std::vector<std::string>{"default"} : opts.passes;
    return r.read(path, passes);
}

// Keeps the order of the list and compares book codes without regard to case. The book text is
// searched for bridges at most once, when the first change that needs them turns up; scopes that
// already have bridges keep them.
ChangeList forbook(const ChangeList& list, const std::string& book, std::string_view booktext) {
    ChangeList out;
    out.reserve(list.size());
    std::shared_ptr<const std::map<std::pair<int, int>, int>> bridges;
    for (const Change& c : list) {
        if (!c.book.empty() && g_ascii_strcasecmp(c.book.c_str(), book.c_str()) != 0) continue;
        out.push_back(c);
        if (!c.at || c.at->bridges || !c.at->hasverses()) continue;
        if (!bridges) bridges = std::make_shared<const std::map<std::pair<int, int>, int>>(versebridges(booktext));
        // The scope is shared with the list passed in, so a copy is bound to this book and the
        // original stays usable for the next one.
        auto scope = std::make_shared<AtScope>(*c.at);
        scope->bridges = bridges;
        out.back().at = scope;
        // The old context function was made from the scope without bridges, so it has to be
        // replaced as well. The scope is moved from here, which is why `at` is set first.
        out.back().context = make_scopefn(std::move(scope), c.ins);
    }
    return out;
}

}  // namespace folvane::changes
