// Changes files: lists of regular-expression substitutions that restyle or correct the
// USFM text of a book without touching the source. A change may be limited to books,
// chapters or verses (`at` scopes) and to the text inside other matches (`in` contexts);
// changes are grouped into named passes, and a file may include others. readChanges reads
// a file (and what it includes) for one book into compiled change records, one ordered
// list per pass; runner.h applies a list to a text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "changes/regex.h"

namespace tarnel {
class Grammar;
class USX;
}  // namespace tarnel

namespace folvane::changes {

class ChangeRun;

// The function that a context applies to each stretch it selects.
using ApplyFn = std::function<std::string(std::string_view)>;
// A context function: (apply, the run's book, text) -> the text with apply used only
// inside the selected stretches.
using ContextFn = std::function<std::string(const ApplyFn& apply,
                                            const std::optional<std::string>& book,
                                            std::string_view text)>;
// No context, a book code, or a context function.
using Context = std::variant<std::monostate, std::string, ContextFn>;
// A replacement that calls template functions.
using TemplateFn = std::function<std::string(ChangeRun& run, const Match& m)>;
// A template text (expanded for each match) or a template function.
using Replacement = std::variant<std::string, TemplateFn>;

// A place in a book's numbering; INT_MAX stands for "to the end".
struct VersePoint {
    int chapter = 0;
    int verse = 0;
    std::string subverse;
};

// Where in a book one entry of an `at` list applies, held as ranges however many verses
// they span: whole chapters (the text after a chapter's \c marker up to the next one), a
// chapter's head (up to its first verse) and runs of verses (each verse from its \v marker
// up to the next verse or chapter). A verse of a bridge selects the whole bridge when the
// book's bridges are known; otherwise a \v marker is selected by its first number.
struct AtScope {
    struct Part {
        enum Kind { Chapters, Head, Verses } kind;
        VersePoint from, to;  // Chapters: from.chapter to to.chapter; Head: from.chapter
    };
    std::string book;
    std::vector<Part> parts;
    // (chapter, first verse) → last verse of each bridge of the book; null when unknown.
    std::shared_ptr<const std::map<std::pair<int, int>, int>> bridges;

    // The stretches of text (byte offsets, in order, not overlapping) that the parts select.
    std::vector<std::pair<size_t, size_t>> stretches(std::string_view text) const;
    // Whether a part selects verses (and so may need the book's bridges).
    bool hasverses() const;
};
struct Change {
    Context context;
    std::shared_ptr<const Regex> pattern;
    Replacement replacement;
    std::string location;  // "{file} line {n}"
    // For a change limited by an `at` entry: its book (in upper case), and when the entry
    // names chapters or verses, its scope and its `in` patterns, from which forbook makes
    // the context again with the book's verse bridges.
    std::string book;
    std::shared_ptr<const AtScope> at;
    std::vector<std::shared_ptr<const Regex>> ins;
    // Whether the context is a function (for messages and tests).
    bool scoped() const { return std::holds_alternative<ContextFn>(context); }
};

using ChangeList = std::vector<Change>;

using PassMap = std::map<std::string, ChangeList>;
using ErrorFn = std::function<void(const std::string&)>;

// A file's text as UTF-8, with bytes that do not decode replaced by U+FFFD; nothing when
// the file cannot be read.
std::optional<std::string> readtext(const std::string& path);

// Writes the message to standard output.
void printError(const std::string& message);

// Marker-name patterns by category, for callers that have no grammar.
extern const std::map<std::string, std::string> cats;

// Patterns compiled once and shared: reading the same changes file for many books
// compiles each pattern only once.
class PatternCache {
public:
    std::shared_ptr<const Regex> get(const std::string& pattern, uint32_t flags);

private:
    std::map<std::pair<std::string, uint32_t>, std::shared_ptr<const Regex>> cache_;
};

// The bridges of a book's text from its \v markers: (chapter, first verse) → last verse.
std::map<std::pair<int, int>, int> versebridges(std::string_view text);

struct ReadOptions {
    // The passes that changes go into until a sections line changes them; empty means
    // "default".
    std::vector<std::string> passes;
    // The book's parsed document, for verse bridges; asked for only when a change is
    // scoped to verses. It may return null or fail with a SyntaxError: then no bridges.
    std::function<std::shared_ptr<tarnel::USX>(const std::string& book)> get_usfm;
    // The book's own text, when the caller has it: its \v markers give the verse bridges
    // without parsing the book (get_usfm is then not asked). It must outlive the reading.
    std::optional<std::string_view> booktext;
    // Receives the messages of broken changes; printError when not given.
    ErrorFn doError;
    // The grammar whose marker categories the \p{mkr=...} shortcut uses.
    const tarnel::Grammar* grammar = nullptr;
    // Receives the warning for a line that is no change at all; logged when not given.
    ErrorFn warn;
    // Shared compiled patterns; a private cache when not given.
    std::shared_ptr<PatternCache> cache;
};

PassMap readChanges(const std::string& path, const std::string& book, const ReadOptions& opts = {});

// The changes of a list that can touch the given book, with the verse scopes of that book
// bound to the bridges of its text: the list read once for no book (readChanges with an
// empty book) serves every book, as if it had been read for each with its text.
ChangeList forbook(const ChangeList& list, const std::string& book, std::string_view booktext);

// The three lines a configuration's own changes file starts with.
std::string standardHeader();

// The markers of each category of a grammar, composite categories and "table" included.
std::map<std::string, std::vector<std::string>> markerCategories(const tarnel::Grammar& grammar);

// Replaces the \p{mkr=...} and \P{mkr=...} shortcuts of a pattern by marker alternations.
std::string expandCategories(const std::string& pattern,
                             const std::map<std::string, std::vector<std::string>>& categories);

// One change as text, for the log: (context, pattern, replacement, location).
std::string str(const Change& c);

}  // namespace folvane::changes
