// The toolkit's knowledge of USFM markers: marker categories and their groups, the
// depth of USX elements, default attributes, attribute markers and the attributes each
// marker may carry; marker-description files (markers.ext) that extend a grammar, and
// the same files applied to the style enumerations of a RELAX NG grammar document.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/strmap.h"

namespace pugi {
class xml_document;
}

namespace tarnel {

using folvane::StrMap;

class Grammar {
public:
    // Class-level tables, shared and read-only.
    static const std::vector<std::pair<std::string, std::vector<std::string>>>& category_markers();
    static const std::map<std::string, std::vector<std::string>>& category_tags();
    static const StrMap<std::string>& marker_tags();        // category -> group
    static const StrMap<int>& node_depths();                // USX element -> depth
    static const StrMap<std::string>& attribtags();         // attribute marker -> attribute
    static const std::vector<std::pair<std::string, std::vector<std::string>>>& attribvals();
    static const std::vector<std::pair<std::string, std::vector<std::string>>>& attribsextra();
    static const StrMap<std::string>& categories();         // category -> RELAX NG define base name
    static const StrMap<std::string>& default_attribmap();
    static const StrMap<std::string>& default_marker_categories();

    // Per-instance copies that marker-description files may change.
    StrMap<std::string> marker_categories;
    StrMap<std::string> attribmap;
    StrMap<std::vector<std::string>> attributes;

    // A quick grammar has empty tables (used for copying).
    explicit Grammar(bool quick = false);
    Grammar copy() const;

    // A shared default grammar, built once on first use.
    static const Grammar& standard();

    void readmrkrs(const std::string& path);
    void readmrkrs(std::istream& in);

    // The category of a marker, or an empty view when it is not known.
    std::string_view category(std::string_view marker) const;
    // The marker's default attribute, or an empty view.
    std::string_view defattrib(std::string_view marker) const;

    // The base marker of a written marker name: tc1-3 -> tc1, s1_x -> s1.
    static std::string_view parsetag(std::string_view marker);
    static int depth(std::string_view element);  // 10 when not listed
};

using SFMEntries = std::map<std::string, std::map<std::string, std::string>>;

// Reads a marker-description file into marker name -> field name (lower case) -> value.
// Field lines before the first \marker line and field lines without a value are ignored.
SFMEntries SFMFile(const std::string& path);
SFMEntries SFMFile(std::istream& in);

class Extensions {
public:
    SFMEntries entries;
    explicit Extensions(const std::string& path);
    explicit Extensions(std::istream& in);
    // Adds the markers to the style enumerations of a RELAX NG grammar document;
    // true when any value was inserted.
    bool applyto(pugi::xml_document& doc) const;
};

}  // namespace tarnel
