// Walking a USX tree in document order as start and end events: at an element's start
// its text follows, after its end its tail. iterusx starts and stops at chosen elements,
// prunes by marker category and filters; iterusxref adds to each event the reference
// range its text covers, down to the word and character (counted in characters).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/extension.h"
#include "tarnel/reference.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

using ElementTest = std::function<bool(const ParentElement*)>;
using EventFilter = std::function<bool(const ParentElement*, bool inside)>;

struct IterOptions {
    size_t startindex = 0;                   // first child of the root to walk
    const ParentElement* startel = nullptr;  // nothing is yielded before this element...
    ElementTest start;                       // ...or the first element passing this test
    const ParentElement* stopel = nullptr;   // the walk ends at this element...
    ElementTest stop;                        // ...or the first one passing this test
    bool stopafter = false;                  // the stop element is walked too
    std::vector<std::string> blocked;        // categories not entered
    bool invertblocked = false;              // only those categories are entered
    std::vector<EventFilter> filters;
    const Grammar* grammar = nullptr;
};

// Called for each event; returning false ends the walk.
using IterFn = std::function<bool(ParentElement* el, bool inside)>;
void iterusx(ParentElement* root, const IterOptions& opts, const IterFn& fn);

struct IterEvent {
    ParentElement* el;
    bool inside;
};
std::vector<IterEvent> iterusxlist(ParentElement* root, const IterOptions& opts = {});

// A word position: the word index (0 before the first word) and the characters of the
// current word seen (0 between words).
struct WordPos {
    int word = 0;
    int chars = 0;
};
// Adds a text to a word position; startsel: the text starts an element, so a word in
// progress is finished by it.
// The length in bytes of the word separator at byte i of s (a blank, a line feed or a
// Unicode space), 0 when the character there is not one.
size_t seplen(std::string_view s, size_t i);
WordPos wlen(WordPos pos, std::string_view text, bool startsel);

// Says that an element does not break a word (a milestone inside a word).
using WordBreakTest = std::function<bool(const ParentElement*)>;

struct RefIterOptions {
    std::optional<Ref> start;  // default: chapter 0, verse 0 of the book
    std::string book;
    WordBreakTest nobreak;
    IterOptions iter;
};
using RefIterFn = std::function<bool(ParentElement* el, bool inside, const AnyRef& ref)>;
void iterusxref(ParentElement* root, const RefIterOptions& opts, const RefIterFn& fn);

}  // namespace tarnel
