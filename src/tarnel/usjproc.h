// USJ, the JSON form of USX: element for element, each node a map with the keys type,
// marker, the other attributes and content (text and child nodes in order).
//
// Writing streams JSON straight from the tree; reading builds the tree straight from the
// parser's events. An attribute whose name is one of a node's own keys (type, marker,
// content) is written with "@" before its name: XML names never start with "@", so the
// escaped key can be told from any real attribute and read back to the name it had.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tarnel/xmlutils.h"

namespace tarnel {

struct USJWriteOptions {
    int indent = 0;      // 0: everything on one line
    bool ascii = false;  // non-ASCII characters as \u escapes
};

// Appends the USJ of a USX tree to out.
void writeusj(std::string& out, const ParentElement* root, const USJWriteOptions& opts = {});
std::string writeusj(const ParentElement* root, const USJWriteOptions& opts = {});
// Written to the stream in pieces, so that a large book is never held whole as text.
void writeusj(std::ostream& out, const ParentElement* root, const USJWriteOptions& opts = {});

// The USJ structure of a USX tree.
nlohmann::ordered_json usxtousj(const ParentElement* root);

// A usx tree from a USJ structure or USJ text. Text that is not JSON, or JSON that is not
// a USJ node, fails with folvane::SyntaxError.
Document usjtousx(const nlohmann::ordered_json& usj);
Document parseusj(std::string_view text);

}  // namespace tarnel
