// Namespace-aware reading of pugixml trees. pugixml keeps names as written
// ("rng:element", "usfm:match"); these helpers resolve a prefix through the xmlns
// declarations in scope, so a grammar may bind the RELAX NG and USFM annotation
// namespaces to any prefix (or make either the default). Resolutions are cached per node.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include <pugixml.hpp>

namespace tarnel::validating {

inline constexpr const char* kRngNs = "http://relaxng.org/ns/structure/1.0";
// The USFM annotation namespace of the toolkit's grammar files (bound to "usfm:").
inline constexpr const char* kUsfmNs = "urn:tarnel:usfm-grammar:1";

class XmlNames {
public:
    // The local part of a name: the text after any prefix.
    static std::string_view local(std::string_view name);
    static std::string_view local(const pugi::xml_node& n) { return local(std::string_view(n.name())); }

    // The namespace URI of an element (empty for none).
    const std::string& ns(const pugi::xml_node& n);
    // Whether the node is an element of the namespace, with the local name when given.
    bool is(const pugi::xml_node& n, std::string_view uri, std::string_view localname = {});
    // The attribute of the element whose prefix resolves to the namespace and whose local
    // part is `localname`; an empty attribute when there is none.
    pugi::xml_attribute attr(const pugi::xml_node& el, std::string_view uri, std::string_view localname);
    // The URI that a prefix ("" for the default namespace) has at the element.
    static std::string resolve(const pugi::xml_node& el, std::string_view prefix);
    // Declares on `copy` every prefix that the subtree of `orig` uses, as it resolves at
    // `orig`, so that a copy placed in another document keeps its names' meanings.
    static void carrynamespaces(const pugi::xml_node& orig, pugi::xml_node copy);

private:
    std::unordered_map<const void*, std::string> cache_;
};

// A usfm:alias of a grammar: its template, and the attribute that a usage's text sets.
struct AliasDef {
    pugi::xml_node tmpl;
    std::string def;
};

// The usfm:alias children of the grammar's root, by name without the annotation prefix.
std::map<std::string, AliasDef> readaliases(const pugi::xml_node& root, XmlNames& names);

// Copies of usfm:alias templates standing in for their usages: the template with the
// usage's attributes over its own (each passed through `value`) and the usage's text, when
// there is any, as the attribute named `def`. One copy per usage, made on first use.
class AliasCopies {
public:
    using ValueFn = std::function<std::string(std::string_view)>;
    pugi::xml_node get(const pugi::xml_node& usage, const pugi::xml_node& tmpl, const std::string& def,
                       const ValueFn& value = {});

private:
    pugi::xml_document scratch_;
    std::unordered_map<const void*, pugi::xml_node> made_;
};

}  // namespace tarnel::validating
