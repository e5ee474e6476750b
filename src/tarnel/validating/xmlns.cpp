/*
 * Works out which namespace a pugixml name belongs to, and on that basis reads a grammar's aliases
 * and expands their usages. A name is split at its first colon and its prefix is looked up on the
 * element and then on its ancestors. `readaliases` yields the templates, and `AliasCopies` turns a
 * template into one copy per usage. Such a copy sits in a scratch document, cut off from the
 * ancestors that declared its prefixes, so the declarations are written onto it.
 */
#include "tarnel/validating/xmlns.h"

#include <set>

namespace tarnel::validating {

namespace {

std::string_view prefixof(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

}  // namespace

std::string_view XmlNames::local(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string XmlNames::resolve(const pugi::xml_node& el, std::string_view prefix) {
    if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
    std::string attr = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    // The nearest declaration wins, and an empty one (xmlns="") ends the search too, hiding an
    // outer default. An unbound prefix gives the same empty string as no namespace.
    for (pugi::xml_node p = el; p && p.type() == pugi::node_element; p = p.parent())
        if (auto a = p.attribute(attr.c_str())) return a.value();
    return {};
}

const std::string& XmlNames::ns(const pugi::xml_node& n) {
    auto [it, added] = cache_.try_emplace(n.internal_object());
    // An empty answer is cached as well. The key is the node's address, so later changes to the
    // declarations in scope are not seen.
    if (added) it->second = resolve(n, prefixof(n.name()));
    return it->second;
}

bool XmlNames::is(const pugi::xml_node& n, std::string_view uri, std::string_view localname) {
    if (n.type() != pugi::node_element) return false;
    if (!localname.empty() && local(n) != localname) return false;
    return ns(n) == uri;
}

pugi::xml_attribute XmlNames::attr(const pugi::xml_node& el, std::string_view uri, std::string_view localname) {
    for (auto a : el.attributes()) {
        std::string_view name = a.name();
        std::string_view prefix = prefixof(name);
        // Unprefixed attributes are in no namespace, whatever the default namespace is.
        if (prefix.empty() || prefix == "xmlns" || local(name) != localname) continue;
        if (resolve(el, prefix) == uri) return a;
    }
    return {};
}

void XmlNames::carrynamespaces(const pugi::xml_node& orig, pugi::xml_node copy) {
    std::set<std::string> prefixes = {""};
    auto collect = [&](auto&& self, const pugi::xml_node& n) -> void {
        if (n.type() != pugi::node_element) return;
        prefixes.insert(std::string(prefixof(n.name())));
        for (auto a : n.attributes()) {
            std::string_view p = prefixof(a.name());
            if (!p.empty() && p != "xmlns") prefixes.insert(std::string(p));
        }
        for (auto c : n.children()) self(self, c);
    };
    collect(collect, orig);
    for (auto& p : prefixes) {
        if (p == "xml") continue;
        // A prefix declared only deeper in the subtree resolves to nothing here and is skipped;
        // its declaration was copied along with its element.
        std::string uri = resolve(orig, p);
        std::string attr = p.empty() ? "xmlns" : "xmlns:" + p;
        if (uri.empty() || copy.attribute(attr.c_str())) continue;
        copy.append_attribute(attr.c_str()).set_value(uri.c_str());
    }
}

std::map<std::string, AliasDef> readaliases(const pugi::xml_node& root, XmlNames& names) {
    std::map<std::string, AliasDef> aliases;
    for (auto c : root.children()) {
        if (!names.is(c, kUsfmNs, "alias")) continue;
        std::string name = c.attribute("name").value();
        // The name may carry the annotation namespace's prefix, as bound here or as "usfm:".
        size_t colon = name.find(':');
        if (colon != std::string::npos &&
            (name.compare(0, colon, "usfm") == 0 || XmlNames::resolve(c, name.substr(0, colon)) == kUsfmNs))
            name = name.substr(colon + 1);
        // The first element child is the template. An alias without one is left out, and a later
        // alias of the same name replaces an earlier one.
        for (auto t : c.children())
            if (t.type() == pugi::node_element) {
                aliases[name] = AliasDef{t, c.attribute("def").value()};
                break;
            }
    }
    return aliases;
}

pugi::xml_node AliasCopies::get(const pugi::xml_node& usage, const pugi::xml_node& tmpl, const std::string& def,
                                const ValueFn& value) {
    // The usage node alone is the key: a repeated call returns the first copy and ignores the
    // other arguments.
    auto [it, added] = made_.try_emplace(usage.internal_object());
    if (!added) return it->second;
    pugi::xml_node c = scratch_.append_copy(tmpl);
    XmlNames::carrynamespaces(tmpl, c);
    auto setattr = [&](const char* name, const std::string& v) {
        if (auto old = c.attribute(name))
            old.set_value(v.c_str());
        else
            c.append_attribute(name).set_value(v.c_str());
    };
    for (auto a : usage.attributes()) setattr(a.name(), value ? value(a.value()) : std::string(a.value()));
    std::string text = usage.text().get();
    // Set last, so the text beats an attribute of that name: with `def` "x", a usage with x="1"
    // and the text 2 ends up with x="2".
    if (!text.empty() && !def.empty()) setattr(def.c_str(), text);
    it->second = c;
    return c;
}

}  // namespace tarnel::validating
