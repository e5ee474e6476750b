// Applying a list of changes to the text of one book: each change works on the result of
// the one before and replaces every match of its pattern, in the whole text, only in a
// given book, or only inside the stretches its context selects. Replacement templates
// are expanded here.
//
// Template texts (replacements without function calls) understand:
//   \1 ... \99 and \g<n>   the text of group n (\0 and \g<0> the whole match)
//   \g<name>               the text of a named group
//   \n \r \t \a \b \f \v   line feed, carriage return, tab, bell, backspace, form feed,
//                          vertical tab
//   \\ \' \"               the character itself
//   \uXXXX \UXXXXXXXX      the character with that code point
//   backslash-line feed    nothing
// A group that took no part in the match gives the empty text. A reference to a group the
// pattern does not have is an error "invalid group reference N" (or "unknown group name
// NAME"), and so is an unknown escape of a letter ("bad escape \q"); the change is then
// skipped. A backslash before any other character is kept as written.
//
// Function templates ($name{args}) call upper, lower, title, var and set; see expandFunctions.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "changes/changes.h"

namespace folvane::changes {

// One application of a change list to one text.
class ChangeRun {
public:
    // Variables of template functions; a run starts with bk, the book code.
    std::map<std::string, std::string> vars;
    std::optional<std::string> res;

    // Applies the list; errors of the engine go to errorfn (the change is then skipped),
    // a TypeError from a template function ends the run with the change's location.
    ChangeRun(const ChangeList& changes, std::optional<std::string> text,
              std::optional<std::string> bk = std::nullopt, const ErrorFn& errorfn = {});
};

// Makes a run and returns its result.
std::optional<std::string> runChanges(const ChangeList& changes, const std::optional<std::string>& bk,
                                      std::optional<std::string> text, const ErrorFn& errorfn = {});

// A context function that, when the run's book is the given one (or no book is given),
// applies to the matches of the first pattern, within those to the matches of the next,
// and so on; null patterns are dropped.
ContextFn make_contextsfn(std::optional<std::string> book,
                          std::vector<std::shared_ptr<const Regex>> patterns);

// A context function for the stretches of an `at` entry, within each of them the matches of
// the patterns as above; it applies only to the scope's book.
ContextFn make_scopefn(std::shared_ptr<const AtScope> scope, std::vector<std::shared_ptr<const Regex>> patterns);

// Expands a template text against a match (rules above).
std::string expandTemplate(std::string_view tmpl, const Match& m);

// Expands a function template: $name{args} calls (arguments done first, split at commas
// into as many pieces as the function takes), \N group references (one digit) and the
// escapes of the table; anything else is copied. An unknown function gives its argument
// text. Too few arguments is a TypeError.
std::string expandFunctions(std::string_view tmpl, ChangeRun& run, const Match& m);

// True when a replacement calls template functions.
bool hasFunctions(std::string_view replacement);

}  // namespace folvane::changes
