/*
 * Compiles one named definition of an annotated RELAX NG grammar into a graph of parser groups
 * owned by a backend's pool. The constructor collects aliases and terminals; parseRef then resets
 * the compile state and walks the definition, with proc_children ordering the children and handle
 * choosing a handler for each. Handlers append to the Group they are given and share the stacks of
 * open definitions and elements and the table of capture numbers. checkprogress searches the
 * finished graph for cycles that read no text, and compilegrammar runs these steps in order.
 */
#include "tarnel/validating/usfmgrammar.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "errors.h"
#include "tarnel/validating/matchform.h"

namespace tarnel::validating {

namespace {

std::vector<pugi::xml_node> elementchildren(pugi::xml_node el) {
    std::vector<pugi::xml_node> v;
    for (auto c : el.children())
        if (c.type() == pugi::node_element) v.push_back(c);
    return v;
}

}  // namespace

// The document and the backend are held by reference, so both must outlive this object. The
// backend already receives the grammar's terminals here, before parseRef can run.
UsfmGrammarParser::UsfmGrammarParser(const pugi::xml_document& d, UsfmParserBackend& b, bool fre, std::string href)
    : doc(d), back(b), hrefprefix(std::move(href)), flattenre(fre) {
    parse();
}

void UsfmGrammarParser::parse() {
    pugi::xml_node root = doc.document_element();
    aliases = readaliases(root, names_);
    for (auto c : root.children()) {
        if (names_.is(c, kUsfmNs, "terminal")) {
            std::string name = c.attribute("name").value();
            std::string value = c.attribute("value").value();
            vars[name] = value;
            back.add_terminal(name, value);
        } else if (names_.is(c, kRngNs, "start")) {
            start = c;
        }
    }
}

// Copies plain text and replaces variables from left to right. If x is /[0-9]+/, the text /a${x}b/
// gives a = 2 and b = 5, so the name is x, its value loses the slashes, and the result is
// /a[0-9]+b/. An unknown name is written without its braces.
std::string UsfmGrammarParser::expand(std::string_view text, int depth) const {
    if (!flattenre || text.find("${") == std::string_view::npos) return std::string(text);
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t a = text.find("${", i);
        size_t b = a == std::string_view::npos ? a : text.find('}', a + 2);
        if (b == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, a - i);
        std::string name(text.substr(a + 2, b - a - 2));
        auto it = vars.find(name);
        if (it == vars.end()) {
            out += name;
        } else {
            const std::string& v = it->second;
            // For a value shorter than two characters size() - 2 could wrap round, so it expands
            // to nothing.
            std::string inner = v.size() >= 2 ? v.substr(1, v.size() - 2) : std::string();
            // A variable that names itself, directly or not, is left as it stands.
            out += depth < 16 ? expand(inner, depth + 1) : inner;
        }
        i = b + 1;
    }
    return out;
}

pugi::xml_node UsfmGrammarParser::get_ref(const std::string& name) const {
    auto self = const_cast<XmlNames*>(&names_);
    pugi::xml_node found;
    auto walk = [&](auto&& rec, pugi::xml_node n) -> bool {
        for (auto c : n.children()) {
            if (c.type() != pugi::node_element) continue;
            if (self->is(c, kRngNs, "define") && name == c.attribute("name").value()) {
                found = c;
                return true;
            }
            if (rec(rec, c)) return true;
        }
        return false;
    };
    walk(walk, doc.document_element());
    return found;
}

// A plain name in fl is compiled in place at each reference, and a name written there with a
// leading plus is left out (see doref). With flattenall false, definitions compiled by an earlier
// call are reused.
Group* UsfmGrammarParser::parseRef(const std::string& name, std::set<std::string> fl, bool flattenall) {
    // Checked before the resets, so that an unknown name leaves the state of the previous compile
    // untouched.
    if (!get_ref(name)) throw folvane::IndexError(name + " not in grammar");
    if (flattenall) back.defines.clear();
    ids.clear();
    idcount = 0;
    flattens = std::move(fl);
    elementlist.clear();
    curr = back.append_seq(nullptr);
    groups = {name};
    doref(name, curr);
    return curr;
}

std::string UsfmGrammarParser::uattr(pugi::xml_node el, std::string_view name) {
    auto a = names_.attr(el, kUsfmNs, name);
    return a ? a.value() : std::string();
}

std::string UsfmGrammarParser::nameof(pugi::xml_node el) {
    if (auto a = el.attribute("name")) return a.value();
    for (auto c : el.children())
        if (names_.is(c, kRngNs, "name")) return c.text().get();
    return {};
}

// The sort key of a child among its siblings, zero by default and possibly negative. A wrapper
// such as optional around a single group takes that group's order, so that the annotation moves
// the wrapper as a whole.
int UsfmGrammarParser::order(pugi::xml_node el) {
    std::string o = uattr(el, "order");
    if (!o.empty()) return std::atoi(o.c_str());
    std::string_view l = XmlNames::local(el);
    if (names_.ns(el) == kRngNs && (l == "optional" || l == "oneOrMore" || l == "zeroOrMore" || l == "group")) {
        auto kids = elementchildren(el);
        if (kids.size() == 1 && names_.is(kids[0], kRngNs, "group")) {
            std::string inner = uattr(kids[0], "order");
            if (!inner.empty()) return std::atoi(inner.c_str());
        }
    }
    return 0;
}

// `from` skips element children in document order, before any sorting. The properties of child
// groups are copied up at the end, where try_emplace lets an entry that g already has win.
Group* UsfmGrammarParser::proc_children(pugi::xml_node el, Group* g, bool all, size_t from) {
    std::vector<std::pair<int, pugi::xml_node>> kids;
    size_t k = 0;
    for (auto c : el.children()) {
        if (c.type() != pugi::node_element) continue;
        if (k++ < from) continue;
        kids.emplace_back(order(c), c);
    }
    // Stability matters because unannotated children share key 0 and must stay in document order.
    // Keys 0, -1, 0 put the second child first and leave the other two as written.
    std::stable_sort(kids.begin(), kids.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (auto& [o, child] : kids) {
        pugi::xml_node c = child;
        // Aliases are resolved after sorting: order is read from the annotation as it stands in
        // the grammar, while ignore and many are read from the copy.
        if (names_.ns(c) == kUsfmNs) {
            auto it = aliases.find(std::string(XmlNames::local(c)));
            if (it != aliases.end())
                c = copies_.get(c, it->second.tmpl, it->second.def, [this](std::string_view v) { return expand(v); });
        }
        if (truthy(uattr(c, "ignore"))) continue;
        Group* target = g;
        std::string many = uattr(c, "many");
        if (!many.empty()) {
            // The wrapper covers the annotated child only.
            target = many == "+" ? back.append_plus(g) : many == "?" ? back.append_opt(g) : back.append_star(g);
            if (!g->propmap.empty()) target->propmap = g->propmap;
        }
        bool ismatch = names_.is(c, kUsfmNs, "match") || names_.is(c, kUsfmNs, "matchpair");
        if (!(all || ismatch)) continue;
        // Null comes from a bare match, which has already compiled the siblings after it; going on
        // would add them twice.
        if (!handle(c, target)) break;
    }
    for (Parser* p : g->children)
        if (auto* cg = dynamic_cast<Group*>(p))
            for (auto& [v, n] : cg->propmap) g->propmap.try_emplace(v, n);
    return g;
}

Group* UsfmGrammarParser::handle(pugi::xml_node el, Group* g) {
    const std::string& ns = names_.ns(el);
    std::string_view l = XmlNames::local(el);
    if (ns == kUsfmNs) {
        if (l == "match") return h_match(el, g);
        if (l == "matchpair") return h_matchpair(el, g);
        if (l == "properties") {
            for (auto a : el.attributes()) g->properties[a.name()] = a.value();
        }
        return g;
    }
    if (ns != kRngNs) return g;
    if (l == "element") return h_element(el, g);
    if (l == "attribute") return h_attribute(el, g);
    if (l == "group") return h_group(el, g);
    if (l == "ref") return h_ref(el, g);
    if (l == "value") return h_value(el, g);
    if (l == "data") return h_data(el, g);
    if (l == "text") return proc_children(el, g, true);
    if (l == "properties") {
        for (auto a : el.attributes()) g->properties[a.name()] = a.value();
        return g;
    }
    Group* ng = nullptr;
    if (l == "optional") ng = back.append_opt(g);
    else if (l == "zeroOrMore") ng = back.append_star(g);
    else if (l == "oneOrMore") ng = back.append_plus(g);
    else if (l == "interleave") ng = back.append_interleave(g);
    else if (l == "choice") ng = back.append_or(g);
    if (!ng) return g;  // patterns without a USFM spelling (empty, list, ...) add nothing
    proc_children(el, ng, true);
    return ng;
}

// The group stays on elementlist while its children compile, because h_value, doref and h_match
// record properties and capture scopes on the innermost open element.
Group* UsfmGrammarParser::h_element(pugi::xml_node el, Group* g) {
    Group* eg = back.elem_start(nullptr, g, nameof(el));
    elementlist.push_back(eg);
    proc_children(el, eg, true);
    elementlist.pop_back();
    back.elem_end(eg, g);
    return eg;
}

// With `all` false, RELAX NG children such as value or data are passed over and the match
// annotations say what is read. A bare match still takes in the siblings after it, since it calls
// proc_children with `all` true.
Group* UsfmGrammarParser::h_attribute(pugi::xml_node el, Group* g) {
    std::string name = nameof(el);
    if (name.empty()) name = "*";
    Group* ag = back.attrib_start(nullptr, g, name, uattr(el, "fallback-from"));
    proc_children(el, ag, false);
    back.attrib_end(ag, g);
    return ag;
}

Group* UsfmGrammarParser::h_group(pugi::xml_node el, Group* g) {
    std::string alt = uattr(el, "alt");
    if (alt.empty()) return proc_children(el, back.append_seq(g), true);
    Group* choice = back.append_or(g);
    proc_children(el, back.append_seq(choice), true);
    doref(alt, choice);
    return choice;
}

void UsfmGrammarParser::doref(const std::string& name, Group* g) {
    if (flattens.count("+" + name)) return;
    if (flattens.count(name)) {
        pugi::xml_node d = get_ref(name);
        if (!d) throw folvane::IndexError(name + " not in grammar");
        groups.push_back(name);
        proc_children(d, g, true);
        groups.pop_back();
        return;
    }
    auto it = back.defines.find(name);
    if (it == back.defines.end()) {
        pugi::xml_node d = get_ref(name);
        if (!d) throw folvane::IndexError(name + " not in grammar");
        // add_define registers the group before its body is compiled. A definition that refers to
        // itself then finds the entry and closes a cycle in the graph, where this function would
        // otherwise recurse without end.
        Group* dg = back.add_define(name, nullptr, g);
        groups.push_back(name);
        proc_children(d, dg, true);
        groups.pop_back();
        return;
    }
    Group* dg = back.ref(name, g);
    // The shared body was compiled under the element that first referred to it, so its value
    // properties went there. They are copied to the element that reuses it now.
    if (!elementlist.empty())
        for (auto& [v, n] : dg->propmap) elementlist.back()->propmap.try_emplace(v, n);
}

Group* UsfmGrammarParser::h_ref(pugi::xml_node el, Group* g) {
    std::string name = el.attribute("name").value();
    std::string alt = uattr(el, "alt");
    if (alt.empty()) {
        doref(name, g);
        return g;
    }
    Group* choice = back.append_or(g);
    doref(alt, choice);
    doref(name, choice);
    return choice;
}

// A propval ties the literal text to an attribute name, which Element::add uses to rename a
// _default attribute. Recording it on g as well lets proc_children and doref carry it to other
// elements.
Group* UsfmGrammarParser::h_value(pugi::xml_node el, Group* g) {
    std::string text = el.text().get();
    std::string prop = uattr(el, "propval");
    if (!prop.empty()) {
        if (!elementlist.empty()) elementlist.back()->propmap[text] = prop;
        g->propmap[text] = prop;
    }
    return back.match("\"" + text + "\"", g);
}

// For a string the first usfm:pattern wins, then the first pattern param, put between slashes to
// mark it as an expression, then TEXT. A datatype not named here adds nothing.
Group* UsfmGrammarParser::h_data(pugi::xml_node el, Group* g) {
    std::string type = el.attribute("type").value();
    if (type == "string") {
        std::string pattern;
        for (auto c : el.children()) {
            if (names_.is(c, kUsfmNs, "pattern")) {
                pattern = expand(c.attribute("name").value());
                break;
            }
        }
        if (pattern.empty())
            for (auto c : el.children())
                if (names_.is(c, kRngNs, "param") && std::string_view(c.attribute("name").value()) == "pattern") {
                    pattern = "/" + std::string(c.text().get()) + "/";
                    break;
                }
        if (pattern.empty()) pattern = "TEXT";
        return back.match(pattern, g);
    }
    if (type == "integer") return back.match("/[0-9]+/", g);
    if (type == "boolean") return back.match("BOOL", g);
    return g;
}

Group* UsfmGrammarParser::h_match(pugi::xml_node el, Group* g) {
    Group* outer = g;
    Group* ag = nullptr;
    std::string attrib = uattr(el, "attrib");
    if (!attrib.empty()) g = ag = back.attrib_start(nullptr, g, attrib);
    Group* seq = back.append_seq(g);
    auto field = [&](const char* n) { return std::string(el.attribute(n).value()); };
    if (auto b = field("before"); !b.empty()) back.match(expand(b), seq, true);
    std::string m = field("match"), matchid = field("matchid"), matchref = field("matchref");
    bool dump = truthy(field("dump"));
    bool answer = true;
    bool hasmatch = !m.empty() && m != "''";
    // With matchid, what the match reads is kept under the pair (definition, id) for a
    // later matchref; a match without `match` captures what its following siblings read,
    // so a marker name can be checked against a list of styles and still close its run.
    Group* cap = nullptr;
    if (!matchid.empty() && (hasmatch || matchref.empty())) {
        auto key = std::make_pair(groups.back(), matchid);
        auto it = ids.find(key);
        int n = it != ids.end() ? it->second : (ids[key] = ++idcount);
        cap = back.append_seq(back.append_group(n, seq), n);
        // Each element of the definition keeps its own capture level (see Group::scopes).
        Group* scope = elementlist.empty() ? curr : elementlist.back();
        if (std::find(scope->scopes.begin(), scope->scopes.end(), n) == scope->scopes.end())
            scope->scopes.push_back(n);
    }
    if (hasmatch) {
        // Quoting makes the word a literal. Left bare, it would be looked up by the backend as a
        // terminal name, and an unknown name becomes a Skip that reads nothing. With a capture,
        // dump is not consulted.
        if (!allupper(m) && m[0] != '\'' && m[0] != '"' && m[0] != '/') m = "'" + m + "'";
        if (cap)
            back.match(expand(m), cap, false);
        else
            back.match(expand(m), seq, dump);
    } else if (!matchref.empty()) {
        // Searches from the innermost open definition outwards, so that an id set by a referring
        // definition can be found and a nearer one hides it. An id not compiled yet adds nothing.
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
            auto f = ids.find({*it, matchref});
            if (f != ids.end()) {
                back.backref(f->second, seq, dump);
                break;
            }
        }
    } else {
        // A bare match opens a sequence that takes in all the siblings after it.
        size_t index = 0;
        for (auto c : el.parent().children()) {
            if (c.type() != pugi::node_element) continue;
            ++index;
            if (c == el) break;
        }
        // index includes the match itself: for a match that is the second element child it is 2,
        // and proc_children starts with the third. The false answer then stops the caller's loop.
        proc_children(el.parent(), cap ? cap : seq, true, index);
        answer = false;
    }
    // Added after the siblings, so in the bare form it ends the whole run.
    if (auto a = field("after"); !a.empty()) back.match(expand(a), seq, true);
    if (ag) back.attrib_end(ag, outer);
    return answer ? seq : nullptr;
}

// The first and second texts are kept and the delimiters are dropped. A fallback turns this into a
// choice with the fallback placed ahead of the pair, and it is kept too.
Group* UsfmGrammarParser::h_matchpair(pugi::xml_node el, Group* g) {
    auto field = [&](const char* n) { return std::string(el.attribute(n).value()); };
    Group* ctx = g;
    if (auto fb = field("fallback"); !fb.empty()) {
        ctx = back.append_or(g);
        back.match(expand(fb), ctx, false);
    }
    Group* pair = back.append_seq(ctx);
    for (auto [n, keep] : {std::pair{"before", false}, {"first", true}, {"between", false}, {"second", true},
                           {"after", false}})
        if (auto v = field(n); !v.empty()) back.match(expand(v), pair, !keep);
    return pair;
}

namespace {

bool sequencelike(const Group* g) { return g->mode != "|" && g->mode != "|+"; }

}  // namespace

void checkprogress(Group* root) {
    // Every group reachable from the root, found with an explicit stack (a grammar file
    // may nest as deep as it likes).
    std::vector<Group*> groups;
    // Doubles as the visited set: SIZE_MAX marks a group that is queued but not yet numbered, so
    // shared or cyclic groups are queued once.
    std::map<const Parser*, size_t> number;
    std::vector<Group*> todo{root};
    number[root] = 0;
    while (!todo.empty()) {
        Group* g = todo.back();
        todo.pop_back();
        groups.push_back(g);
        number[g] = groups.size() - 1;
        for (Parser* p : g->children)
            if (auto* cg = dynamic_cast<Group*>(p); cg && number.try_emplace(cg, SIZE_MAX).second) todo.push_back(cg);
    }
    // Which parsers can succeed without reading anything, to a fixed point.
    std::vector<char> nullable(groups.size(), 0);
    // A Reference counts as reading text, which agrees with Reference::go refusing an empty
    // capture.
    auto empty = [&](const Parser* p) {
        if (auto* g = dynamic_cast<const Group*>(p)) return nullable[number[g]] != 0;
        if (auto* s = dynamic_cast<const String*>(p)) return s->matchesempty();
        return dynamic_cast<const Skip*>(p) != nullptr;
    };
    // Flags are only raised, so the loop ends. A definition whose emptiness depends on itself
    // alone stays false. A sequence without children is nullable, a choice without children is
    // not.
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t i = 0; i < groups.size(); ++i) {
            if (nullable[i]) continue;
            const Group* g = groups[i];
            bool n;
            if (g->mode == "?" || g->mode == "*")
                n = true;
            else if (sequencelike(g))
                n = std::all_of(g->children.begin(), g->children.end(), empty);
            else
                n = std::any_of(g->children.begin(), g->children.end(), empty);
            if (n) nullable[i] = changed = true;
        }
    }
    // The groups each group may run at its own starting place: a cycle among them never
    // ends. Depth-first with colours, again on an explicit stack.
    auto atstart = [&](const Group* g) {
        std::vector<size_t> v;
        // A sequence's child can start where the group starts if all before it can be empty. For
        // an optional group, a string that must read and then group B, the optional group is
        // listed and B is not.
        for (Parser* p : g->children) {
            if (auto* cg = dynamic_cast<Group*>(p)) v.push_back(number[cg]);
            if (sequencelike(g) && !empty(p)) break;
        }
        return v;
    };
    std::vector<char> colour(groups.size(), 0);  // 0 unseen, 1 on the path, 2 done
    for (size_t s = 0; s < groups.size(); ++s) {
        if (colour[s]) continue;
        std::vector<std::pair<size_t, std::vector<size_t>>> path;
        path.emplace_back(s, atstart(groups[s]));
        colour[s] = 1;
        while (!path.empty()) {
            auto& [at, next] = path.back();
            if (next.empty()) {
                colour[at] = 2;
                path.pop_back();
                continue;
            }
            // Copied out because the emplace_back below may move the path's storage and leave `at`
            // and `next` dangling.
            size_t k = next.back();
            next.pop_back();
            if (colour[k] == 2) continue;
            if (colour[k] == 1) {
                // Name the definition the cycle runs through, the innermost one first.
                std::string name;
                for (size_t i = path.size(); i-- > 0 && name.empty();) {
                    if (groups[path[i].first]->inref) name = *groups[path[i].first]->inref;
                    if (path[i].first == k) break;
                }
                if (name.empty()) name = groups[k]->name;
                throw folvane::SyntaxError("definition " + name + " refers to itself before reading any text");
            }
            colour[k] = 1;
            path.emplace_back(k, atstart(groups[k]));
        }
    }
}

// The grammar parser ends with this call while the tree lives on in the backend's pool, so the
// caller must hold `back` for as long as it uses `root`.
CompiledGrammar compilegrammar(const pugi::xml_document& doc, const std::string& name) {
    CompiledGrammar c;
    c.back = std::make_shared<UsfmParserBackend>();
    UsfmGrammarParser p(doc, *c.back);
    c.root = p.parseRef(name);
    checkprogress(c.root);
    return c;
}

}  // namespace tarnel::validating
