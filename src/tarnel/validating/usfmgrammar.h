// The grammar compiler: turns one definition of an annotated RELAX NG grammar of USX
// into a parser tree for USFM text. The RELAX NG elements say which elements and
// attributes the USX has; elements and attributes in the USFM annotation namespace
// (kUsfmNs, written "usfm:") say how each is spelled in USFM:
//   usfm:terminal name value   a named terminal and a ${name} variable
//   usfm:alias name def        a template; a later usfm:NAME is compiled as a copy of it
//   usfm:match before match after dump matchid matchref usfm:attrib
//   usfm:matchpair fallback before first between second after
//   usfm:pattern name          the match of a string datatype
//   attributes usfm:many usfm:ignore usfm:order usfm:alt usfm:fallback-from usfm:propval
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "tarnel/validating/usfmparser.h"
#include "tarnel/validating/xmlns.h"

namespace tarnel::validating {

class UsfmGrammarParser {
public:
    UsfmGrammarParser(const pugi::xml_document& doc, UsfmParserBackend& back, bool flattenre = true,
                      std::string hrefprefix = {});

    const pugi::xml_document& doc;
    UsfmParserBackend& back;
    std::map<std::string, AliasDef> aliases;
    std::map<std::string, std::string> vars;
    std::set<std::string> flattens;
    std::vector<std::string> groups;
    std::map<std::pair<std::string, std::string>, int> ids;
    int idcount = 0;
    std::vector<Group*> elementlist;
    Group* curr = nullptr;
    pugi::xml_node start;
    std::string hrefprefix;
    bool flattenre = true;

    // Compiles definition `name`; the tree lives in back.pool. Raises folvane::IndexError
    // "NAME not in grammar" for a name the grammar does not define.
    Group* parseRef(const std::string& name, std::set<std::string> flattens = {}, bool flattenall = true);
    // The define element with that name anywhere in the document, or an empty node.
    pugi::xml_node get_ref(const std::string& name) const;
    // ${name} replaced by the terminal variable's value without its outer characters.
    std::string expand(std::string_view text, int depth = 0) const;

private:
    void parse();
    Group* proc_children(pugi::xml_node el, Group* g, bool all = false, size_t from = 0);
    Group* handle(pugi::xml_node el, Group* g);
    Group* h_element(pugi::xml_node el, Group* g);
    Group* h_attribute(pugi::xml_node el, Group* g);
    Group* h_group(pugi::xml_node el, Group* g);
    Group* h_ref(pugi::xml_node el, Group* g);
    Group* h_value(pugi::xml_node el, Group* g);
    Group* h_data(pugi::xml_node el, Group* g);
    Group* h_match(pugi::xml_node el, Group* g);
    Group* h_matchpair(pugi::xml_node el, Group* g);
    void doref(const std::string& name, Group* g);
    int order(pugi::xml_node el);
    std::string uattr(pugi::xml_node el, std::string_view name);
    std::string nameof(pugi::xml_node el);

    XmlNames names_;
    AliasCopies copies_;
};

// A compiled grammar: the builder that owns the tree, and its root.
struct CompiledGrammar {
    std::shared_ptr<UsfmParserBackend> back;
    Group* root = nullptr;
};

// Refuses a tree in which a definition can run itself again at the place where it
// started, which would recurse without end: folvane::SyntaxError names the definition.
void checkprogress(Group* root);

// Compiles definition `name` ("Scripture" for a book) of the grammar document, and
// checks it with checkprogress.
CompiledGrammar compilegrammar(const pugi::xml_document& doc, const std::string& name = "Scripture");

}  // namespace tarnel::validating
