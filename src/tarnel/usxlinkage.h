// Moving between a USX book and references. Linkages are milestones whose style begins
// "za" (za-s starts a span, za-e ends it) that tie spans of text to an outside
// annotation by anchor id and type: getlinkages lifts them out of the text into a table
// of reference ranges down to the word and character, insertlinkages puts milestones
// back at the places references name. reversify renumbers the chapters and verses of a
// book from one versification to another, keeping the text in its order.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/extension.h"
#include "tarnel/reference.h"
#include "tarnel/versification.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

class USX;

// An ms element whose style begins "za". Also the word-break test of linkages: such a
// milestone standing inside a word does not split it.
bool islinkage(const ParentElement* el);

// (anchor id or empty, type or "unk") -> the place or span of the linkage.
using LinkageKey = std::pair<std::string, std::string>;
using Linkages = std::map<LinkageKey, AnyRef>;

// The linkage table of a book; the milestones are taken out of the tree, each one's tail
// joining the text before it.
Linkages getlinkages(ParentElement* root, const std::string& book, const Grammar* grammar = nullptr);
Linkages getlinkages(USX& doc);

struct Linkage {
    AnyRef ref;
    std::string style;  // za-s, za-e, ...
    bool atend = false;  // the place just beyond the reference
    std::string aid;
    std::string type = "unk";  // "unk" is not written
};

// Puts a milestone at each linkage's place, in turn; a reference that names no place in
// the book inserts nothing. Returns how many were inserted.
size_t insertlinkages(USX& doc, const std::vector<Linkage>& linkages);

struct ReversifyOptions {
    bool reverse = false;    // map from org into the source instead of from it
    bool keep = false;       // keep the old numbers as pubnumber
    bool chapnums = false;   // with keep: old chapter:verse when the chapter changed
};

// Renumbers the book in place from the source versification to the target (or to org
// when there is none; with reverse, from org to the source).
void reversify(ParentElement* root, const Versification* source, const Versification* target = nullptr,
               const ReversifyOptions& opts = {});

}  // namespace tarnel
