// The regular expressions of the changes engine, on PCRE2: UTF-8 text with Unicode
// properties (\w, \d and \b follow Unicode, as users of changes files expect), JIT
// compilation, \uXXXX and \x{...} escapes, and match limits so that a pattern that
// backtracks catastrophically fails with an error instead of running for ever.
// Replacing follows the usual substitution rules: matches do not overlap, and an empty
// match right after another match is allowed, but never two empty matches at one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace folvane::changes {

// A pattern that does not compile, or a match the engine could not finish (match limit,
// invalid UTF-8 in the subject), or a template that names a group the match lacks.
class RegexError : public Error {
public:
    using Error::Error;
};

class Regex;

// While it lives, the text it was given counts as valid UTF-8 on this thread: a subject
// that lies inside that text and starts and ends at character boundaries is matched
// without PCRE2 checking its encoding again. The change runner checks a book once and
// keeps it valid from change to change; otherwise every change would check the whole
// book anew, which costs more than most matching does.
class KnownValid {
public:
    explicit KnownValid(std::string_view text);  // text must be valid UTF-8
    ~KnownValid();
    KnownValid(const KnownValid&) = delete;
    KnownValid& operator=(const KnownValid&) = delete;

private:
    std::string_view outer_;
};

// The work one change may do over one book. While it lives, every match on this thread
// draws on it: a search that backtracks further than the budget allows, in one call or
// summed over all its calls, fails with the RegexError "the pattern backtracks too much",
// and a result (of a replacement, a template or a whole replace) that grows past
// `maxresult` bytes fails at once. Work is counted in PCRE2 match steps: each call starts
// with a small match limit that is doubled while the call needs more, and a call that needed
// more is charged every limit it was tried with.
class WorkBudget {
public:
    static constexpr uint64_t DefaultSteps = 100'000'000;
    explicit WorkBudget(size_t maxresult, uint64_t steps = DefaultSteps);
    ~WorkBudget();
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;

    // The budget in force on this thread, or null.
    static WorkBudget* current();
    // Fails when a result of `size` bytes is more than the budget allows.
    static void checkresult(size_t size);

    uint64_t steps;  // left
    size_t maxresult;

private:
    WorkBudget* outer_;
};

// The length of the white-space character at p (one that \s matches), or 0.
size_t spaceat(std::string_view text, size_t p);

// True when pos is the end of text or does not fall inside a UTF-8 sequence.
inline bool atCharBoundary(std::string_view text, size_t pos) {
    return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// One match: the subject and the offsets of every group. Offsets are bytes.
class Match {
public:
    Match(std::string_view subject, std::vector<size_t> offsets, const Regex* re)
        : subject_(subject), off_(std::move(offsets)), re_(re) {}
    size_t start(int n = 0) const { return off_[2 * n]; }
    size_t end(int n = 0) const { return off_[2 * n + 1]; }
    // The text of group n; nothing when the group does not exist or took no part.
    std::optional<std::string_view> group(int n = 0) const;
    std::optional<std::string_view> group(std::string_view name) const;
    std::string_view str() const { return *group(0); }
    int groups() const { return static_cast<int>(off_.size() / 2) - 1; }
    const Regex& regex() const { return *re_; }
    std::string_view subject() const { return subject_; }

private:
    std::string_view subject_;
    std::vector<size_t> off_;  // unset groups hold SIZE_MAX
    const Regex* re_;
};

class Regex {
public:
    enum Flags : uint32_t { None = 0, Multiline = 1, DotAll = 2 };

    // Compiles the pattern; a bad pattern fails with a RegexError that gives PCRE2's
    // message and the offset.
    explicit Regex(std::string pattern, uint32_t flags = None);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    const std::string& pattern() const { return pattern_; }
    uint32_t flags() const { return flags_; }
    int groupcount() const { return groups_; }
    // The number of a named group, or -1.
    int groupnumber(std::string_view name) const;

    // The first match at or after pos (look-behinds see the text before pos).
    std::optional<Match> search(std::string_view text, size_t pos = 0) const;
    // Every match, left to right, each replaced by what fn returns for it.
    std::string replace(std::string_view text, const std::function<std::string(const Match&)>& fn) const;
    // The same, but nothing when there is no match, so that a caller keeps its text
    // instead of a copy.
    std::optional<std::string> replaceany(std::string_view text,
                                          const std::function<std::string(const Match&)>& fn) const;
    // Every match, left to right.
    void foreach(std::string_view text, const std::function<void(const Match&)>& fn) const;

private:
    // Calls fn for each match from pos on while it returns true.
    void scan(std::string_view text, size_t pos, const std::function<bool(const Match&)>& fn) const;

    std::string pattern_;
    uint32_t flags_;
    int groups_ = 0;
    struct Code;
    std::unique_ptr<Code> code_;
};

}  // namespace folvane::changes
