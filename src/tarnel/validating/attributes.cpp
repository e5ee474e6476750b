/*
 * Checks the attributes of a parsed tree against a table of the names each marker may have. The
 * constructor fills the table and add extends it; check walks the tree, finds each element's
 * marker with markerof and returns the position of the first attribute that does not fit, with a
 * message from why. Milestones get further names from the form of their marker instead of the
 * table.
 */
#include "tarnel/validating/attributes.h"

#include <vector>

#include <fmt/format.h>

namespace tarnel::validating {

namespace {

// The elements an attribute list can give attributes to, and how each names its marker.
std::string markerof(const Element& e) {
    // An empty result means the element's attributes are not checked. ref and periph go by their
    // element name, which is how the table lists them.
    if (e.name == "ref" || e.name == "periph") return e.name;
    if (e.name != "char" && e.name != "ms" && e.name != "figure") return {};
    const std::string* s = e.get("style");
    return s ? *s : std::string();
}

bool milestone(std::string_view m) { return m.ends_with("-s") || m.ends_with("-e") || m == "ts"; }

bool quotefamily(std::string_view m) {
    // Only the digits 1 to 5 may stand between qt and the ending: in qt1-s the first other
    // character is the dash at 3, which is the size 5 less 2.
    return m.starts_with("qt") && milestone(m) && m.find_first_not_of("qt12345", 0) == m.size() - 2;
}

}  // namespace

AttributeTable::AttributeTable() {
    const std::pair<const char*, const char*> rows[] = {
        {"w", "lemma strong srcloc link-href link-title link-id"},
        {"rb", "gloss"},
        {"jmp", "href title id link-href link-title link-id"},
        {"xt", "href link-href"},
        {"k", "key"},
        {"fig", "alt src size loc copy ref"},
        {"ref", "loc gen"},
        // alt is the peripheral's title, read from its text.
        {"periph", "alt id"},
    };
    for (auto& [m, names] : rows) add(m, names);
}

void AttributeTable::add(const std::string& marker, const std::string& names) {
    // New names join those the marker already has. A ? at the end of a name is dropped, so lemma?
    // is stored as lemma.
    auto& set = allowed_[marker];
    size_t i = 0;
    while (i < names.size()) {
        size_t j = names.find_first_of(" \t", i);
        if (j == std::string::npos) j = names.size();
        std::string n = names.substr(i, j - i);
        if (!n.empty() && n.back() == '?') n.pop_back();
        if (!n.empty()) set.insert(n);
        i = j + 1;
    }
}

std::string AttributeTable::why(const std::string& marker, const std::string& name, const std::string& value) const {
    std::vector<std::string> may;
    if (auto it = allowed_.find(marker); it != allowed_.end()) may.assign(it->second.begin(), it->second.end());
    // Mirrors the milestone tests in check; change both together, or the message lists the wrong
    // names.
    if (milestone(marker)) {
        may.push_back("sid");
        may.push_back("eid");
        if (quotefamily(marker)) may.push_back("who");
    }
    if (name == "_default")
        return fmt::format("\\{} has no default attribute, so the bare value \u201c{}\u201d means nothing; write it "
                           "as name=\"{}\"",
                           marker, value, value);
    std::string list;
    for (size_t i = 0; i < may.size(); ++i) list += (i ? ", " : "") + may[i];
    if (list.empty())
        return fmt::format("attribute {} is not one \\{} may have (only names beginning with x- are free)", name,
                           marker);
    return fmt::format("attribute {} is not one \\{} may have ({}, or a name beginning with x-)", name, marker, list);
}

std::optional<std::pair<size_t, std::string>> AttributeTable::check(const Element& top) const {
    std::vector<const Element*> todo{&top};
    while (!todo.empty()) {
        const Element* e = todo.back();
        todo.pop_back();
        // Pushed last to first, so the stack yields elements in document order and the attribute
        // reported is in the earliest element at fault.
        for (auto it = e->children.rbegin(); it != e->children.rend(); ++it)
            if (const Element* c = it->element()) todo.push_back(c);
        std::string marker = markerof(*e);
        if (marker.empty()) continue;
        auto known = allowed_.find(marker);
        for (auto& [name, value] : e->attributes) {
            if (name == "style" || name.starts_with("x-")) continue;
            // A marker without a row is not let off: apart from style, x- names and the milestone
            // names below, its attributes are reported.
            if (known != allowed_.end() && known->second.count(name)) continue;
            if (e->name == "ms" && milestone(marker) &&
                (name == "sid" || name == "eid" || (name == "who" && quotefamily(marker))))
                continue;
            return std::make_pair(e->start, why(marker, name, value));
        }
    }
    return std::nullopt;
}

}  // namespace tarnel::validating
