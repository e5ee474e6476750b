// The attributes each marker may carry in its attribute list, as USFM 3 and its
// stylesheet give them (\w lemma, strong, srcloc and the linking attributes; \fig alt, src,
// size, loc, copy, ref; ...), with any whose name begins with "x-" on every marker. The
// validating reader checks a book against it once the grammar has read it; a project's
// markers.ext adds to it with the \attributes of its entries.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "tarnel/validating/usfmparser.h"

namespace tarnel::validating {

class AttributeTable {
public:
    AttributeTable();
    // The names of a marker-description file's \attributes fields ("lemma? strong").
    void add(const std::string& marker, const std::string& names);
    // The first attribute of the tree that its marker may not carry: where its element
    // begins, and why. Nothing when every attribute fits.
    std::optional<std::pair<size_t, std::string>> check(const Element& top) const;

private:
    std::map<std::string, std::set<std::string>, std::less<>> allowed_;
    std::string why(const std::string& marker, const std::string& name, const std::string& value) const;
};

}  // namespace tarnel::validating
