#include "changes/changes.h"

#include <glib.h>

#include <fmt/format.h>

#include <algorithm>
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

const std::map<std::string, std::string> cats = {
    {"para", R"([bdmqprs]|c[ld]|m[irs]|k[12]|l[fhi]|p[12bchim]|q[1234cdmr]|s[1234dpr]|cls|lit|nb|qa|sts|(?:li|lim|mi|ms|mte|ph|pi|qm|sd)[1234]?)"},
    {"char", "add|addpn|bd|bdit|bk|dc|efm|em|fm|fv|it|jmp|k|nd|ndx|no|ord|pn|png|pro|qt|rb|rq|sc|sig|sls|sup|tl|w|wg|wh"},
    {"header", "ide|h|(?:h|toc|toca)[123]"},
    {"note", "e?[fx]|fe|efe"},
    {"title", "mt[1234]?"},
    {"intro", "i(?:[bep]|m[iq]|o[rt]|p[iqr]|(?:mt[e]?|[oqs]|li|qis)[1234]?|ex|qt)"},
    {"table", "tr|(?:t[hc][cr]?(?:[1-9]|10|11|12))"},
};

std::optional<std::string> readtext(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string raw = ss.str();
    gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

void printError(const std::string& message) {
    fmt::print("{}\n", message);
    std::fflush(stdout);
}

std::string standardHeader() {
    return "# This (changes.txt) file is for configuration-specific changes (not affecting other configs).\n"
           "# More generic project-wide changes can be specified in QuorelChanges.txt.\n"
           "include \"../../../QuorelChanges.txt\"\n";
}

std::shared_ptr<const Regex> PatternCache::get(const std::string& pattern, uint32_t flags) {
    auto key = std::make_pair(pattern, flags);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    auto re = std::make_shared<const Regex>(pattern, flags);
    cache_.emplace(std::move(key), re);
    return re;
}

std::map<std::string, std::vector<std::string>> markerCategories(const tarnel::Grammar& grammar) {
    std::map<std::string, std::set<std::string>> sets;
    for (const auto& [marker, cat] : grammar.marker_categories) sets[cat].insert(marker);
    for (const auto& [composite, members] : tarnel::Grammar::category_tags()) {
        std::set<std::string> all;
        for (const auto& m : members)
            if (auto it = sets.find(m); it != sets.end()) all.insert(it->second.begin(), it->second.end());
        sets[composite] = std::move(all);
    }
    std::set<std::string> table = sets["cell"];
    table.insert("tr");
    sets["table"] = std::move(table);
    std::map<std::string, std::vector<std::string>> out;
    for (auto& [k, v] : sets) out[k] = std::vector<std::string>(v.begin(), v.end());
    return out;
}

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

constexpr const char* QS = R"RE((?:"((?:[^"\\]|\\.)*?)"|'((?:[^'\\]|\\.)*?)'))RE";

const Regex& sectionsRe() {
    static const Regex re(R"(^\s*sections\s*\((.*?)\))");
    return re;
}
const Regex& includeRe() {
    static const Regex re(R"(^\s*include\s+(["'])(.*?)\1)");
    return re;
}
const Regex& atRe() {
    static const Regex re(R"(^\s*at\s+(.*?)(?=\s+(?:in|["'])))");
    return re;
}
const Regex& inRe() {
    static const Regex re(std::string(R"(\G\s*in\s+)") + QS + R"(\s*:\s*)");
    return re;
}
const Regex& changeRe() {
    static const Regex re(std::string(R"(\G\s*)") + QS + R"(\s*>\s*)" + QS + R"(\s*$)");
    return re;
}

// The text of whichever quoted alternative matched (groups a and a + 1).
std::string quoted(const Match& m, int a) {
    if (auto g = m.group(a)) return std::string(*g);
    return std::string(m.group(a + 1).value_or(""));
}

bool isspace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip(std::string s) {
    size_t a = 0, b = s.size();
    while (a < b && isspace(s[a])) ++a;
    while (b > a && isspace(s[b - 1])) --b;
    s = s.substr(a, b - a);
    // U+FEFF anywhere in the line
    for (size_t i; (i = s.find("\xEF\xBB\xBF")) != std::string::npos;) s.erase(i, 3);
    return s;
}

// The file's lines, with bytes that are not UTF-8 replaced.
std::optional<std::vector<std::string>> readlines(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    auto content = readtext(path.string());
    if (!content) return std::nullopt;
    const std::string& text = *content;
    std::vector<std::string> lines;
    size_t start = 0;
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

struct Scope {
    std::optional<std::string> book;
    std::optional<std::string> pattern;  // none: the whole book
    bool operator<(const Scope& o) const { return std::tie(book, pattern) < std::tie(o.book, o.pattern); }
};

// A one-chapter book read without `single` gives JUD 5 as chapter 5, which never matches;
// its users mean verse 5.
void mendOneChapter(tarnel::AnyRef& entry) {
    auto mend = [](tarnel::Ref& r) {
        if (r.book && tarnel::isOneChapterBook(*r.book) && r.chapter && !r.verse) {
            r.verse = r.chapter;
            r.chapter = 1;
        }
    };
    if (auto* r = std::get_if<tarnel::Ref>(&entry)) {
        if (r->chapter != 1) mend(*r);
    } else {
        auto& rr = std::get<tarnel::RefRange>(entry);
        bool both = !rr.first.verse && !rr.last.verse;
        if (both || rr.first.chapter != 1) mend(rr.first);
        if (both || rr.last.chapter != 1) mend(rr.last);
    }
}

class Reader {
public:
    Reader(const std::string& book, const ReadOptions& o) : book_(book), o_(o) {
        cache_ = o.cache ? o.cache : std::make_shared<PatternCache>();
        if (o.grammar) categories_ = markerCategories(*o.grammar);
        doError_ = o.doError ? o.doError : ErrorFn(printError);
    }

    PassMap read(const fs::path& path, std::vector<std::string> passes) {
        PassMap res;
        auto lines = readlines(path);
        if (!lines) return res;
        std::error_code ec;
        fs::path canon = fs::weakly_canonical(path, ec);
        if (ec) canon = path;
        reading_.push_back(canon);
        std::string file = path.string();
        for (size_t i = 0; i < lines->size(); ++i) {
            std::string line = strip((*lines)[i]);
            while (!line.empty() && line.back() == '\\' && i + 1 < lines->size()) {
                line.pop_back();
                line += strip((*lines)[++i]);
            }
            if (size_t hash = line.find('#'); hash != std::string::npos) {
                line.erase(hash);
                while (!line.empty() && isspace(line.back())) line.pop_back();
            }
            if (line.empty()) continue;
            size_t lineno = i + 1;
            if (auto m = sectionsRe().search(line)) {
                passes.clear();
                std::string_view list = *m->group(1);
                size_t start = 0;
                while (start <= list.size()) {
                    size_t comma = std::min(list.find(',', start), list.size());
                    std::string name(list.substr(start, comma - start));
                    size_t a = name.find_first_not_of(" '\""), b = name.find_last_not_of(" '\"");
                    name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
                    passes.push_back(name);
                    res[name];
                    start = comma + 1;
                }
            } else if (auto m = includeRe().search(line)) {
                fs::path inc = path.parent_path() / std::string(*m->group(2));
                fs::path incanon = fs::weakly_canonical(inc, ec);
                if (ec) incanon = inc;
                if (std::find(reading_.begin(), reading_.end(), incanon) != reading_.end()) {
                    doError_(fmt::format("Include cycle in changes file {} at line {}: {} is already being read",
                                         file, lineno, inc.string()));
                    continue;
                }
                for (auto& [pass, list] : read(inc, passes)) {
                    auto& target = res[pass];
                    target.insert(target.end(), list.begin(), list.end());
                }
            } else if (!changeline(line, file, lineno, passes, res)) {
                std::string msg = fmt::format("Faulty change line found in {} at line {}:\n{}", file, lineno, line);
                if (o_.warn)
                    o_.warn(msg);
                else
                    log()->warn("{}", msg);
            }
        }
        reading_.pop_back();
        return res;
    }

private:
    // False when the line is no change at all (a faulty line).
    bool changeline(const std::string& line, const std::string& file, size_t lineno,
                    const std::vector<std::string>& passes, PassMap& res) {
        size_t pos = 0;
        std::vector<Scope> scopes;
        bool hasat = false;
        if (auto m = atRe().search(line)) {
            pos = m->end();
            try {
                scopes = atscopes(*m->group(1));
                hasat = true;
            } catch (const Error& e) {
                doError_(fmt::format("at reference error: {} in changes file {} at line {}: {}", e.what(),
                                     file, lineno, line));
            }
        }
        std::vector<std::shared_ptr<const Regex>> ins;
        while (auto m = inRe().search(line, pos)) {
            if (m->start() != pos) break;
            try {
                ins.push_back(cache_->get(quoted(*m, 1), Regex::Multiline | Regex::DotAll));
            } catch (const RegexError& e) {
                regexerror(e, file, lineno, line);
                break;
            }
            pos = m->end();
        }
        auto m = changeRe().search(line, pos);
        if (!m || m->start() != pos) return false;
        std::shared_ptr<const Regex> pattern;
        try {
            pattern = cache_->get(expandCategories(quoted(*m, 1), categories_), Regex::Multiline);
        } catch (const RegexError& e) {
            regexerror(e, file, lineno, line);
            return true;
        }
        std::string rep = quoted(*m, 3);
        Replacement replacement = rep;
        if (hasFunctions(rep))
            replacement = TemplateFn([rep](ChangeRun& run, const Match& mm) { return expandFunctions(rep, run, mm); });
        std::string location = fmt::format("{} line {}", file, lineno);
        auto add = [&](Context ctx) {
            for (const auto& p : passes) res[p].push_back(Change{ctx, pattern, replacement, location});
        };
        if (!hasat || scopes.empty()) {
            if (ins.empty())
                add(std::monostate{});
            else
                add(make_contextsfn(std::nullopt, ins));
            return true;
        }
        for (const Scope& s : scopes) {
            if (!s.pattern && ins.empty() && s.book) {
                add(*s.book);
                continue;
            }
            std::vector<std::shared_ptr<const Regex>> pats;
            if (s.pattern) {
                try {
                    pats.push_back(cache_->get(*s.pattern, Regex::DotAll));
                } catch (const RegexError& e) {
                    regexerror(e, file, lineno, line);
                    continue;
                }
            }
            pats.insert(pats.end(), ins.begin(), ins.end());
            add(make_contextsfn(s.book, pats));
        }
        return true;
    }

    void regexerror(const RegexError& e, const std::string& file, size_t lineno, const std::string& line) {
        doError_(fmt::format("Regular expression error: {} in changes file {} at line {}: {}", e.what(), file,
                             lineno, line));
    }

    // The scopes of an at list, in order, without repeats (the verses of one bridge share
    // one scope, which must apply once).
    std::vector<Scope> atscopes(std::string_view text) {
        tarnel::ParseOptions po;
        po.strict = false;
        po.single = false;
        tarnel::RefList list(text, nullptr, po);
        if (list.empty()) throw ValueError(fmt::format("no reference in '{}'", text));
        std::vector<Scope> out;
        std::set<Scope> seen;
        auto push = [&](Scope s) {
            if (seen.insert(s).second) out.push_back(std::move(s));
        };
        for (tarnel::AnyRef entry : list) {
            mendOneChapter(entry);
            const tarnel::Ref& first = tarnel::firstof(entry);
            if (!first.chapter || *first.chapter == 0) {
                push({first.book, std::nullopt});
                continue;
            }
            std::vector<tarnel::AnyRef> pieces = std::holds_alternative<tarnel::Ref>(entry)
                                                     ? std::vector<tarnel::AnyRef>{entry}
                                                     : std::get<tarnel::RefRange>(entry).allchaps();
            for (const auto& piece : pieces) {
                const tarnel::Ref& f = tarnel::firstof(piece);
                const tarnel::Ref& l = tarnel::lastof(piece);
                int chap = f.chapter.value_or(0);
                if (!f.verse || (std::holds_alternative<tarnel::RefRange>(piece) && !l.verse)) {
                    // A whole chapter; a range ending in a whole chapter covers it whole.
                    int c = f.verse ? l.chapter.value_or(chap) : chap;
                    push({f.book, fmt::format(R"((?<=\\c {}\D).*?(?=$|\\c\s))", c)});
                    continue;
                }
                tarnel::Ref start = f;
                if (*f.verse == 0) {
                    push({f.book, fmt::format(R"((?<=\\c {}\D).*?(?=$|\\[cv]\s))", chap)});
                    if (std::holds_alternative<tarnel::Ref>(piece) || l.verse.value_or(0) < 1) continue;
                    start.verse = 1;
                    start.subverse.reset();
                }
                if (*start.verse < 0 || l.verse.value_or(0) < 0) continue;
                for (const tarnel::Ref& v : tarnel::RefRange(start, l)) {
                    if (!v.verse || *v.verse <= 0) continue;
                    push({v.book, fmt::format(R"(\\c {}\D(?:[^\\]|\\(?!c\s))*?\K\\v {}\D.*?(?=$|\\[cv]\s))",
                                              v.chapter.value_or(chap), versLabel(v))});
                }
            }
        }
        return out;
    }

    // The verse number and letter, or the whole bridge that holds the verse.
    std::string versLabel(const tarnel::Ref& v) {
        // Only the book being read has its document parsed for bridges; a scope in another
        // book never applies to this text.
        bool ours = !v.book || g_ascii_strcasecmp(v.book->c_str(), book_.c_str()) == 0;
        if (const tarnel::Annotation* ann = ours ? annotation() : nullptr) {
            tarnel::Ref key;
            key.book = v.book;
            key.chapter = v.chapter;
            key.verse = v.verse;
            auto it = ann->bridges.find(key.str());
            if (it != ann->bridges.end()) {
                const auto& r = it->second;
                return fmt::format("{}{}-{}{}", r.first.verse.value_or(0), r.first.subverse.value_or(""),
                                   r.last.verse.value_or(0), r.last.subverse.value_or(""));
            }
        }
        return fmt::format("{}{}", *v.verse, v.subverse.value_or(""));
    }

    const tarnel::Annotation* annotation() {
        if (!asked_ && o_.get_usfm) {
            asked_ = true;
            try {
                doc_ = o_.get_usfm(book_);
                if (doc_ && doc_->getroot()) ann_ = &doc_->addorncv();
            } catch (const std::exception& e) {
                log()->debug("no verse bridges for {}: {}", book_, e.what());
            }
        }
        return ann_;
    }

    std::string book_;
    const ReadOptions& o_;
    std::shared_ptr<PatternCache> cache_;
    std::map<std::string, std::vector<std::string>> categories_;
    ErrorFn doError_;
    std::vector<fs::path> reading_;
    bool asked_ = false;
    std::shared_ptr<tarnel::USX> doc_;
    const tarnel::Annotation* ann_ = nullptr;
};

}  // namespace

PassMap readChanges(const std::string& path, const std::string& book, const ReadOptions& opts) {
    Reader r(book, opts);
    std::vector<std::string> passes = opts.passes.empty() ? std::vector<std::string>{"default"} : opts.passes;
    return r.read(path, passes);
}

}  // namespace folvane::changes
