// A place in a USX tree found from a Scripture reference, and what lies between two such
// places. A cursor is an element, which of its texts (its text, its tail, or an
// attribute's value) and a character offset into it (-1 for the end of it). `fromRef`
// turns a reference into a cursor; two cursors bound a range whose paragraphs
// `copy_range` copies into a new tree and whose plain text `copy_text` collects.
//
// Offsets count characters (code points); they become byte offsets only where a string
// is cut. A `CursorIndex` lists the chapters and verses of a tree once, so that many
// references can be found in one document without walking it for each of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel/extension.h"
#include "tarnel/reference.h"
#include "tarnel/usxiter.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

// Whether a verse element's number text (5, 4-6, 4,6) matches a verse number; with
// `after`, whether it lies beyond it (the first verse after a reference).
bool testverse(int number, std::string_view versetext, bool after = false);
// The whole number of a text, or of its longest leading part that is one.
std::optional<int> vint(std::string_view text);
// The category of a para's style; empty for anything else.
std::string_view getcat(const ParentElement* el, const Grammar& g);

// The chapter elements of a tree's top level, each with the verse elements that follow it
// up to the next chapter. The first entry (no element) holds the verses before chapter 1.
// Built once for a tree that does not change while it is used.
class CursorIndex {
public:
    struct Verse {
        size_t top;  // index of the top-level child holding it
        ParentElement* el;
    };
    struct Chapter {
        size_t index = 0;  // position among the root's children
        ParentElement* el = nullptr;
        std::optional<int> number;
        std::vector<Verse> verses;
    };
    explicit CursorIndex(const ParentElement* root);
    const ParentElement* root;
    std::vector<Chapter> chapters;
    std::optional<std::string> book;  // the code of the first book element
    // The position among the root's children of the child that holds an element.
    size_t topindex(const ParentElement* e) const;

private:
    std::vector<std::pair<const ParentElement*, size_t>> tops_;  // sorted by element
};

class USX;

class ETCursor {
public:
    ParentElement* el = nullptr;
    std::string attrib = " text";  // " text", " tail" or an attribute name
    int char_ = 0;                 // characters into that text; -1 is its end

    ETCursor() = default;
    ETCursor(ParentElement* e, std::string a, int c) : el(e), attrib(std::move(a)), char_(c) {}

    bool istext() const { return attrib == " text"; }
    bool istail() const { return attrib == " tail"; }
    // The text the cursor is in (empty without an element).
    std::string_view text() const;
    // The part of an event's text (the element's text when inside, else its tail) between
    // this cursor and `other`, and whether `other` lies in that text.
    std::pair<std::string, bool> textin(const ETCursor& other, const ParentElement* event, bool inside) const;
};

struct CopyRangeOptions {
    bool addintro = false;  // the book's material before chapter 1
    WordBreakTest nobreak;
    bool titles = false;    // the headers before the first title, when there is no intro
    bool headers = false;   // the section heads before a paragraph the range starts
    bool chapters = false;  // with headers, the chapter element before them too
    std::optional<Ref> vid;  // the vid of a paragraph the range starts inside
    const Grammar* grammar = nullptr;
    const CursorIndex* index = nullptr;  // of the tree copied from, when there is one
};

class USXCursor : public ETCursor {
public:
    using ETCursor::ETCursor;
    USXCursor() = default;

    // The cursor for a reference in a document; with `atend` it lies just beyond the
    // reference. A reference outside the document raises folvane::ValueError naming it;
    // at the end, a place past the document gives a cursor without element.
    static USXCursor fromRef(const Ref& ref, const USX& doc, bool atend = false, size_t startindex = 0,
                             const WordBreakTest& nobreak = {}, const CursorIndex* index = nullptr);

    // A new tree (the root's tag and attributes) holding the paragraphs from this cursor
    // to `end`; copy_range_into adds them to an existing root instead.
    Document copy_range(const ParentElement* root, const USXCursor& end, const CopyRangeOptions& opts = {}) const;
    void copy_range_into(ParentElement* target, const ParentElement* root, const USXCursor& end,
                         const CopyRangeOptions& opts = {}) const;
    // The plain text from this cursor to `end`; without `notes` the content of footnotes
    // and cross references is left out. Paragraphs are kept apart by a space.
    std::string copy_text(const ParentElement* root, const USXCursor& end, const Grammar* grammar = nullptr,
                          bool notes = false, const CursorIndex* index = nullptr) const;
};

}  // namespace tarnel
