/*
 * Walks a document tree against a RELAX NG grammar and, in the converter built on that walk,
 * collects USFM text from annotations in the grammar as it goes. A cursor stands at one text or
 * element of a parent, or on one attribute value; patterns are tried on it in grammar order, and a
 * failed try is undone from the cursor's stack of saved states. Output pieces travel with the
 * cursor, so undoing a try also takes back what it wrote. When the walk fails, the place furthest
 * into the document is put into words.
 */
#include "tarnel/validating/usxparser.h"

#include <algorithm>
#include <cstdlib>
#include <set>

// pcre2.h needs the code unit width before it is included; 8 selects the functions for byte
// strings, here UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/validating/matchform.h"

namespace tarnel::validating {

namespace {

// Namespace declarations can stand among an element's attributes but belong to no pattern:
// h_attribute never offers them and h_element does not demand that they be matched.
bool isxmlns(std::string_view name) { return name == "xmlns" || name.rfind("xmlns:", 0) == 0; }

// Whether the whole text matches the expression (RELAX NG patterns are implicitly
// anchored at both ends).
bool fullmatch(const std::string& re, const std::string& text) {
    // The end is anchored as part of the match, not checked afterwards: for "a|ab" against "ab"
    // the first branch is given up and the second matches. An expression that does not compile
    // counts as no match.
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_MATCH_INVALID_UTF,
                                     &err, &off, nullptr);
    if (!code) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    return rc >= 0;
}

// The fixed text of an output field: a quoted literal with its escapes resolved; a
// regular expression or a terminal name has none.
std::optional<std::string> fixedtext(std::string_view v) {
    if (v.empty()) return std::string();
    if (quoted(v)) {
        std::string s;
        std::string_view in = v.substr(1, v.size() - 2);
        for (size_t i = 0; i < in.size(); ++i) {
            // An escaped n becomes a line break and any other escaped character stands for itself;
            // a lone backslash at the end is kept.
            if (in[i] == '\\' && i + 1 < in.size()) {
                ++i;
                s += in[i] == 'n' ? '\n' : in[i];
            } else {
                s += in[i];
            }
        }
        return s;
    }
    return std::nullopt;
}

}  // namespace

// ---- cursor -------------------------------------------------------------------------

void Cursor::settle(size_t at) {
    // Even indexes are texts and odd ones elements: 0 is the parent's own text, 1 the first child,
    // 2 that child's tail, 3 the second child. With two children the last tail is 4, and 5 is the
    // end. At most one of text and el is set, and neither at the end.
    index = at;
    text = nullptr;
    el = nullptr;
    if (!parent) {
        // An attribute value: one text, then the end.
        if (index == 0 && !atend) {
            // An empty value is still a text to be matched, unlike the blank texts skipped below.
            // The pointer aims into this very cursor, so a value cursor must not be copied or
            // moved while it is in use.
            text = &value;
        } else {
            atend = true;
        }
        return;
    }
    for (;;) {
        if (index % 2 == 0) {
            const std::string& t = index == 0 ? parent->text : parent->children[index / 2 - 1]->tail;
            if (!isempty(t)) {
                text = &t;
                return;
            }
            // Blank text never meets a pattern. Where it is the tail of a matched element,
            // h_element hands it to between() first.
            ++index;
            continue;
        }
        size_t k = (index - 1) / 2;
        if (k < parent->children.size()) {
            el = parent->children[k];
            return;
        }
        atend = true;
        return;
    }
}

void Cursor::advance() {
    if (atend) return;
    settle(index + 1);
}

// The shape of this text matters: inwords takes the attribute name from between " in @" and the
// next blank, as in "x at 0 in @style of char".
std::string Cursor::str() const {
    std::string cur = text ? *text : el ? el->tag : std::string();
    std::string where = parent ? parent->tag : "@" + key + (element ? " of " + element->tag : std::string());
    return cur + " at " + std::to_string(index) + " in " + where;
}

// ---- validator ----------------------------------------------------------------------

RelaxValidator::RelaxValidator(const pugi::xml_node& grammar, double timeout) : grammar_(grammar) {
    pugi::xml_node g = grammar.type() == pugi::node_document ? grammar.first_child() : grammar;
    while (g && g.type() != pugi::node_element) g = g.next_sibling();
    grammar_ = g;
    auto walk = [&](auto&& self, const pugi::xml_node& n) -> void {
        for (auto c : n.children()) {
            if (c.type() != pugi::node_element) continue;
            // Nested definitions are found too, in document order. try_emplace keeps the first of
            // several with one name, and the first start wins likewise.
            if (names_.is(c, kRngNs, "define")) defines_.try_emplace(c.attribute("name").value(), c);
            if (names_.is(c, kRngNs, "start") && !start_) start_ = c;
            self(self, c);
        }
    };
    walk(walk, grammar_);
    // Time runs from construction, not from parse. The cap keeps the conversion to clock ticks
    // from overflowing: 1e9 seconds are 1e18 nanoseconds, and a signed 64-bit count ends near
    // 9.2e18.
    double secs = std::min(timeout, 1e9);
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
}

const pugi::xml_node* RelaxValidator::define(const std::string& name) const {
    auto it = defines_.find(name);
    return it == defines_.end() ? nullptr : &it->second;
}

void RelaxValidator::push(Cursor& c) {
    // The number of results is enough, since they are only appended between push and pop; the
    // attributes matched so far are copied. Unless an exception ends the walk, each push must be
    // met by one pop or drop.
    c.stack.push_back({c.index, c.atend, c.attributes, c.results.size(), extsave()});
}

void RelaxValidator::pop(Cursor& c) {
    Cursor::Saved s = std::move(c.stack.back());
    c.stack.pop_back();
    // settle sets atend but never clears it, and reads it for attribute values, so without this a
    // value cursor taken back to 0 would stay at its end. settle then works out text, el and atend
    // from the index.
    c.atend = false;
    c.settle(s.index);
    c.attributes = std::move(s.attributes);
    c.results.resize(s.results);
    extrestore(s.ext);
}

// Keeps what was matched since the push and gives up the way back.
void RelaxValidator::drop(Cursor& c) { c.stack.pop_back(); }

namespace {

// A walk that cannot go on: too deep for any alternative to do better.
struct TooDeep {
    std::string msg;
};

}  // namespace

std::string elementpath(const ParentElement* el) {
    // Steps are gathered from the element upwards and reversed at the end. The number counts
    // siblings of the same tag from 1, so the first char of the third para is usx/para[3]/char[1];
    // the top element has no number.
    std::vector<std::string> steps;
    for (; el; el = el->parent) {
        const ParentElement* up = el->parent;
        if (!up || up->tag.empty()) {
            steps.push_back(el->tag);
            break;
        }
        int n = 0;
        for (const ParentElement* sib : up->children) {
            if (sib->tag == el->tag) ++n;
            if (sib == el) break;
        }
        steps.push_back(el->tag + "[" + std::to_string(n) + "]");
    }
    std::string s;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) s += (s.empty() ? "" : "/") + *it;
    return s;
}

namespace {

std::string shown(const ParentElement* e) {
    std::string style = e->get("style", "");
    return style.empty() ? "a " + e->tag : "a " + e->tag + " of style \u201c" + style + "\u201d";
}

std::string quotetext(std::string_view t) {
    std::string s(t.substr(0, 24));
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
    return "\u201c" + s + (t.size() > s.size() ? "\u2026" : "") + "\u201d";
}

// The name that follows `after` in a message, up to the next blank.
std::string wordafter(const std::string& msg, std::string_view after) {
    size_t k = msg.find(after);
    if (k == std::string::npos) return {};
    k += after.size();
    // Without a further blank, find gives npos and substr cuts the huge count at the end of the
    // message.
    return msg.substr(k, msg.find(' ', k) - k);
}

}  // namespace

std::string RelaxValidator::inwords(const Place& c) const {
    // The cases are told apart by the wording of the raw messages, so a change to those strings in
    // handle, h_element, h_attribute or Cursor::str must be followed here. Order counts too:
    // attribute faults come before the tests of el and text, which would otherwise blame whatever
    // the cursor stands at.
    const std::string& raw = c.raw;
    // A fault of the grammar, not of the document, is told as it is.
    if (raw.starts_with("Unexpected tag ") || raw.starts_with("Unknown grammar element ")) return raw;
    // A failure about an attribute of the element being walked ("... in @style of char").
    if (std::string attr = wordafter(raw, " in @"); !attr.empty() && c.parent) {
        std::string value = c.parent->get(attr, "");
        if (attr == "style")
            return elementpath(c.parent) + ": " + shown(c.parent) + " cannot stand here";
        return fmt::format("{}: {}=\"{}\" is not a value {} may have", elementpath(c.parent), attr, value,
                           shown(c.parent));
    }
    if (raw.starts_with("Unexpected attribute ") && c.el) {
        std::string name = wordafter(raw, "Unexpected attribute ");
        return fmt::format("{}: attribute {}=\"{}\" is not one {} may have", elementpath(c.el), name,
                           c.el->get(name, ""), shown(c.el));
    }
    if (raw.starts_with("Attribute not found") && c.parent && !c.el && !c.text)
        return elementpath(c.parent) + ": " + shown(c.parent) + " lacks an attribute it needs";
    if (c.el) return elementpath(c.el) + ": " + shown(c.el) + " cannot stand here";
    if (c.text) return elementpath(c.parent) + ": text " + quotetext(*c.text) + " cannot stand here";
    return elementpath(c.parent) + ": " + shown(c.parent) + " ends where more must follow";
}

Answer RelaxValidator::parse(const ParentElement* root) {
    Answer a;
    ondeepstack([&] {
        // The guard is made inside the call, so that it is set up on the stack the walk will use.
        guard_ = StackGuard();
        nesting_ = 0;
        try {
            a = walk(root);
        } catch (const TooDeep& e) {
            // TooDeep is thrown because a plain failure would only make each enclosing choice or
            // repeat go another way. Here it becomes a failed answer after all.
            a = Answer::fail(e.msg);
            told_ = e.msg;
        }
    });
    return a;
}

Answer RelaxValidator::walk(const ParentElement* root) {
    if (!start_) return Answer::fail("Grammar has no start pattern");
    // The root is the one child of an imaginary document node.
    Arena arena;
    // With this wrapper the root is matched by h_element like any other element. The arena goes
    // when this method returns, so the link to the root and c.parent are cleared below before the
    // cursor is kept in final.
    ParentElement* doc = arena.make("");
    doc->children.push_back(const_cast<ParentElement*>(root));
    Cursor c;
    c.parent = doc;
    c.settle(0);
    lastfail_.clear();
    furthest_.clear();
    furthestat_.clear();
    told_.clear();
    place_ = {};
    Answer a = validate(start_, c);
    if (a && c.hascurrent()) a = Answer::fail("Unexpected content " + c.str());
    // The outer failures only say that every way failed; the furthest one says where.
    if (!a && !furthest_.empty()) a.msg = furthest_;
    // The place may point at the wrapper, so it must be put into words before the arena goes.
    if (!a && place_.parent) told_ = inwords(place_);
    doc->children.clear();
    c.parent = nullptr;
    final = std::move(c);
    return a;
}

// The children of the pattern must match one after another. On failure the cursor is put back as
// it was on entry, which h_repeat relies on; on success it stays where the children left it.
Answer RelaxValidator::validate(const pugi::xml_node& parent, Cursor& c) {
    // The clock is read on one call in 256, so a time-out is noticed slightly late.
    if ((++ticks_ & 255) == 0 && std::chrono::steady_clock::now() > deadline_)
        throw folvane::TimeoutError("Validation timed out");
    if (guard_.low())
        throw TooDeep{(c.parent ? elementpath(c.parent) + ": " : std::string()) +
                      "the document nests deeper than the grammar can follow"};
    push(c);
    for (auto p : parent.children()) {
        if (p.type() != pugi::node_element) continue;
        Answer a = handle(p, c);
        if (!a) {
            if (c.parent) {
                // A cursor on an attribute value has no parent and records nothing; its failure is
                // recorded by the walk of the element around it.
                std::vector<size_t> at = c.path;
                at.push_back(c.index);
                // Places compare as lists of indexes from the root down: {1, 4} is further than
                // {1, 3, 7}, and {1, 3, 0} further than {1, 3}. The strict test keeps the first
                // failure recorded at a place, which comes from the innermost pattern because
                // recording happens on the way out.
                if (furthest_.empty() || at > furthestat_) {
                    furthestat_ = std::move(at);
                    furthest_ = a.msg;
                    place_ = {c.parent, c.el, c.text, a.msg};
                }
            }
            pop(c);
            return a;
        }
    }
    drop(c);
    return {};
}

// Calls itself for the classes inside a choice or an except. An anyName with an except for "style"
// thus admits "id" but not "style".
bool RelaxValidator::nameclass(const pugi::xml_node& cls, const std::string& name) {
    if (names_.ns(cls) != kRngNs) return false;
    std::string_view l = XmlNames::local(cls);
    auto except = [&]() {
        for (auto e : cls.children())
            if (names_.is(e, kRngNs, "except"))
                for (auto x : e.children())
                    if (x.type() == pugi::node_element && nameclass(x, name)) return true;
        return false;
    };
    if (l == "name") {
        std::string want = cls.text().get();
        return want == name;
    }
    if (l == "anyName") return !except();
    if (l == "nsName") {
        // Documents are read without namespaces: only the empty namespace has names.
        std::string ns = cls.attribute("ns").value();
        return ns.empty() && name.find(':') == std::string::npos && !except();
    }
    if (l == "choice") {
        for (auto x : cls.children())
            if (x.type() == pugi::node_element && nameclass(x, name)) return true;
    }
    return false;
}

bool RelaxValidator::nametest(const pugi::xml_node& pat, const std::string& name) {
    // A name attribute decides alone. Without one, the first name class among the children does,
    // and what follows it is content.
    if (auto a = pat.attribute("name")) return name == a.value();
    for (auto c : pat.children()) {
        if (c.type() != pugi::node_element || names_.ns(c) != kRngNs) continue;
        std::string_view l = XmlNames::local(c);
        if (l == "name" || l == "anyName" || l == "nsName" || l == "choice") return nameclass(c, name);
    }
    return false;
}

Answer RelaxValidator::handle(const pugi::xml_node& pat, Cursor& c) {
    // Elements of other namespaces are annotations to RELAX NG.
    if (names_.ns(pat) != kRngNs) return {};
    std::string_view l = XmlNames::local(pat);
    if (l == "ref") {
        const pugi::xml_node* d = define(pat.attribute("name").value());
        return d ? validate(*d, c) : Answer{};
    }
    if (l == "element") return h_element(pat, c);
    if (l == "attribute") return h_attribute(pat, c);
    // Name classes were already tested by nametest; they turn up again because validate walks the
    // children of the element or attribute pattern.
    if (l == "name" || l == "anyName" || l == "nsName") return {};
    if (l == "empty") return c.hascurrent() ? Answer::fail("Expected nothing but found " + c.str()) : Answer{};
    if (l == "group" || l == "div") return validate(pat, c);
    if (l == "choice") {
        // The first alternative that matches is kept. The choice is not reopened when something
        // after it fails, so the order of alternatives in the grammar matters: a short one placed
        // before a longer one hides it.
        Answer last;
        for (auto alt : pat.children()) {
            if (alt.type() != pugi::node_element) continue;
            push(c);
            last = handle(alt, c);
            if (last) {
                drop(c);
                return {};
            }
            pop(c);
        }
        // The last alternative's failure says what the place was last tried as.
        return Answer::fail("choice failed in " + c.str() + (last.msg.empty() ? "" : " (" + last.msg + ")"));
    }
    if (l == "optional") return h_repeat(pat, c, 0, true);
    if (l == "zeroOrMore") return h_repeat(pat, c, 0, false);
    if (l == "oneOrMore") return h_repeat(pat, c, 1, false);
    if (l == "interleave") return h_interleave(pat, c);
    if (l == "text") {
        // An element without text has nothing current here, so the pattern fails instead of
        // matching empty content; a grammar can allow for that with optional.
        if (!c.hascurrent()) return Answer::fail("At end of parent in " + c.str());
        // Text never stands for an element.
        if (c.el) return Answer::fail("Unexpected element " + c.str());
        // Children of the text pattern are walked while the text is still current, and only then
        // does the cursor step past it.
        Answer a = validate(pat, c);
        if (a) c.advance();
        return a;
    }
    if (l == "data") return h_data(pat, c);
    if (l == "value") return h_value(pat, c);
    if (l == "notAllowed") return Answer::fail("Not allowed at " + c.str());
    return Answer::fail("Unknown grammar element " + std::string(pat.name()) + " in " + c.str());
}

Answer RelaxValidator::h_element(const pugi::xml_node& pat, Cursor& c) {
    if (!c.hascurrent()) return Answer::fail("At end of parent in " + c.str());
    if (!c.el) return Answer::fail("Unexpected text node in " + c.str());
    if (!nametest(pat, c.el->tag)) return Answer::fail("Bad element name of " + c.el->tag + " in " + c.str());
    if (nesting_ >= kMaxNesting)
        throw TooDeep{fmt::format("{}: elements nested more than {} deep", elementpath(c.el), kMaxNesting)};
    // Counts down on every way out of the method, exceptions included.
    struct Nest {
        int& n;
        explicit Nest(int& k) : n(++k) {}
        ~Nest() { --n; }
    } nest(nesting_);
    // The child has its own place, attributes and results. They reach the outer cursor only once
    // the whole element has matched, so a failure leaves nothing to take back from c.
    Cursor child;
    child.parent = c.el;
    child.element = c.el;
    child.path = c.path;
    child.path.push_back(c.index);
    child.settle(0);
    Answer a = validate(pat, child);
    if (!a) return a;
    // All of the element must be accounted for: its content and its attributes. The
    // failure that ended the walk early, when there was one, says why.
    if (child.hascurrent()) {
        // Told where the content is, which lies deeper than any place the walk failed.
        std::vector<size_t> at = child.path;
        at.push_back(child.index);
        if (at > furthestat_) {
            furthestat_ = std::move(at);
            place_ = {child.parent, child.el, child.text, "Unexpected content"};
        }
        return Answer::fail("Unexpected content " + child.str() + (lastfail_.empty() ? "" : " (" + lastfail_ + ")"));
    }
    for (auto& [name, value] : c.el->attrib) {
        if (isxmlns(name.view())) continue;
        if (std::find(child.attributes.begin(), child.attributes.end(), name.str()) == child.attributes.end())
            return Answer::fail("Unexpected attribute " + name.str() + " in " + c.str());
    }
    for (auto& r : child.results) c.results.push_back(std::move(r));
    const std::string& tail = c.el->tail;
    // The blank tail is handed over before advance(), which steps past it, and after the element's
    // own results, so that whatever is written for it lands behind them.
    if (!tail.empty() && isempty(tail) && c.parent) between(*c.parent, tail, c);
    c.advance();
    return {};
}

Answer RelaxValidator::h_attribute(const pugi::xml_node& pat, Cursor& c) {
    const ParentElement* el = c.element;
    if (el)
        for (auto& [name, value] : el->attrib) {
            const std::string& n = name.str();
            // Attributes already taken are passed over, so a repeated pattern with a wide name
            // class takes a new attribute each time.
            if (isxmlns(n) || std::find(c.attributes.begin(), c.attributes.end(), n) != c.attributes.end()) continue;
            if (!nametest(pat, n)) continue;
            c.attributes.push_back(n);
            Cursor v;
            v.element = el;
            v.key = n;
            v.value = value;
            v.settle(0);
            Answer a = validate(pat, v);
            // The first free attribute whose name fits settles the matter: if its value fails it
            // is given back, but no other attribute is tried.
            if (!a) {
                c.attributes.erase(std::find(c.attributes.begin(), c.attributes.end(), n));
                return a;
            }
            for (auto& r : v.results) c.results.push_back(std::move(r));
            return {};
        }
    return Answer::fail("Attribute not found in " + c.str());
}

Answer RelaxValidator::h_repeat(const pugi::xml_node& pat, Cursor& c, int min, bool once) {
    int count = 0;
    Answer last;
    for (;;) {
        size_t index = c.index, used = c.attributes.size();
        bool atend = c.atend;
        // A failed validate has put the cursor back, so earlier iterations stand: over three paras
        // the fourth try fails and zeroOrMore still matches. The failure is kept in lastfail_ for
        // h_element to quote if content is left over.
        Answer a = validate(pat, c);
        if (!a) {
            last = a;
            lastfail_ = a.msg;
            break;
        }
        ++count;
        if (once) break;
        // An iteration that used nothing would repeat for ever.
        if (c.index == index && c.atend == atend && c.attributes.size() == used) break;
    }
    if (count < min) return last;
    return {};
}

Answer RelaxValidator::h_interleave(const pugi::xml_node& pat, Cursor& c) {
    std::vector<pugi::xml_node> kids;
    for (auto k : pat.children())
        if (k.type() == pugi::node_element) kids.push_back(k);
    // 0 not yet matched, 1 matched without using anything (may match more later), 2 done.
    std::vector<int> state(kids.size(), 0);
    Answer last;
    bool progress = true;
    while (progress) {
        // Each round offers the current place to every unfinished child, until a round moves
        // nothing. For children A and B on the content B, A: the first round fails A and takes B,
        // the second takes A, the third ends the loop.
        progress = false;
        for (size_t i = 0; i < kids.size(); ++i) {
            if (state[i] == 2) continue;
            size_t index = c.index, used = c.attributes.size();
            push(c);
            Answer a = handle(kids[i], c);
            if (!a) {
                pop(c);
                last = a;
                continue;
            }
            drop(c);
            bool moved = c.index != index || c.attributes.size() != used;
            // A value or data test reads the current text without moving past it.
            if (!moved && c.text) {
                std::string_view l = XmlNames::local(kids[i]);
                if (l == "value" || l == "data") {
                    c.advance();
                    moved = true;
                }
            }
            state[i] = moved ? 2 : std::max(state[i], 1);
            progress |= moved;
        }
    }
    // A child that matched without using anything is satisfied; one that never matched fails the
    // whole.
    for (int s : state)
        if (s == 0) return last.ok ? Answer::fail("interleave failed at " + c.str()) : last;
    return {};
}

Answer RelaxValidator::h_data(const pugi::xml_node& pat, Cursor& c) {
    if (!c.text) return Answer::fail("String expected in data test at " + c.str());
    // Other types accept whatever text is there, with their params unread.
    if (std::string_view(pat.attribute("type").value()) != "string") return {};
    const std::string& t = *c.text;
    for (auto p : pat.children()) {
        if (!names_.is(p, kRngNs, "param")) continue;
        std::string_view name = p.attribute("name").value();
        std::string v = p.text().get();
        bool bad = false;
        if (name == "minLength") {
            size_t chars = 0;
            // Counts characters, not bytes, by leaving out UTF-8 continuation bytes: a two-byte
            // "é" adds 1.
            for (unsigned char ch : t) chars += (ch & 0xC0) != 0x80;
            bad = chars < static_cast<size_t>(std::strtoul(v.c_str(), nullptr, 10));
        } else if (name == "pattern") {
            bad = !fullmatch(v, t);
        }
        if (bad) return Answer::fail("Faulty string value " + t + " at " + c.str());
    }
    return {};
}

Answer RelaxValidator::h_value(const pugi::xml_node& pat, Cursor& c) {
    if (!c.text) return Answer::fail("String expected in value test at " + c.str());
    std::string want = pat.text().get();
    // The comparison is exact; blanks on either side are not trimmed.
    if (*c.text != want) return Answer::fail("Faulty string " + *c.text + " not equal to value " + want + " at " + c.str());
    return {};
}

// ---- writer -------------------------------------------------------------------------

std::string usfmescape(std::string_view t) {
    std::string s;
    s.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        char ch = t[i];
        // A tilde of the text needs the backslash because a bare one is how a no-break space is
        // written below.
        if (ch == '\\' || ch == '|' || ch == '~') {
            s += '\\';
        } else if (ch == '/' && i + 1 < t.size() && t[i + 1] == '/') {
            // "\//" reads back as two slashes only when no third follows: in a longer run
            // each slash but the last two is escaped on its own.
            if (i + 2 < t.size() && t[i + 2] == '/') {
                // For "///" the first slash gives "\/" and the remaining two give "\//", so
                // "\/\//" is written.
                s += "\\/";
            } else {
                s += "\\//";
                ++i;
            }
            continue;
        } else if (t.compare(i, 2, "\xC2\xA0") == 0) {
            // A no-break space is spelled as USFM spells it.
            s += '~';
            ++i;
            continue;
        }
        s += ch;
    }
    return s;
}

std::string usfmattrescape(std::string_view v) {
    std::string s;
    for (char ch : v) {
        // Bars and slashes stay bare here, unlike in usfmescape.
        if (ch == '"' || ch == '~' || ch == '\\') s += '\\';
        s += ch;
    }
    return s;
}

namespace {

// The current text as written: escaped, and a slash at its end escaped too when an
// optional break follows ("/" then "//" would read back as "//" then "/").
std::string textout(const Cursor& c) {
    std::string s = usfmescape(*c.text);
    // The text at index 0 is followed by child 0 and the one at index 2 by child 1, so half the
    // index names the next element. Before an optbreak "a/" becomes "a\/".
    size_t next = c.index / 2;
    if (!s.empty() && s.back() == '/' && c.parent && next < c.parent->children.size() &&
        c.parent->children[next]->tag == "optbreak")
        s.insert(s.size() - 1, "\\");
    return s;
}

}  // namespace

USXConverter::USXConverter(const pugi::xml_node& grammar, USXConverterOptions opts, double timeout)
    : RelaxValidator(grammar, timeout), options(std::move(opts)) {
    // Depends on the base constructor having set grammar_ to the root element.
    aliases = readaliases(grammar_, names_);
}

std::string USXConverter::text() const {
    // To be called after a parse that succeeded; walk leaves its cursor in final whether it
    // matched or not.
    std::string s;
    for (auto& r : final.results) s += r;
    return s;
}

Answer USXConverter::handle(const pugi::xml_node& pat, Cursor& c) {
    const std::string& ns = names_.ns(pat);
    if (ns == kRngNs) return RelaxValidator::handle(pat, c);
    // The base class passes over elements of foreign namespaces, but here they are a failure,
    // whose message inwords repeats unchanged.
    if (ns != kUsfmNs) return Answer::fail("Unexpected tag " + std::string(pat.name()));
    std::string_view l = XmlNames::local(pat);
    // An alias is handled through the copy made from its template and definition, which goes
    // through this method again.
    if (auto it = aliases.find(std::string(l)); it != aliases.end())
        return handle(copies_.get(pat, it->second.tmpl, it->second.def), c);
    if (l == "match") return usfm_match(pat, c);
    if (l == "matchpair") return usfm_matchpair(pat, c);
    if (l == "text") return usfm_text(c);
    // Other annotations (properties, patterns, terminals) write nothing.
    return {};
}

namespace {

// An output field: f + "out" when the grammar gives one, else f.
std::string_view outfield(const pugi::xml_node& pat, const std::string& f) {
    // Presence decides, not content: beforeout="" silences a before that would otherwise be
    // written.
    if (auto a = pat.attribute((f + "out").c_str())) return a.value();
    return pat.attribute(f.c_str()).value();
}

void writefixed(Cursor& c, std::string_view v) {
    if (auto t = fixedtext(v); t && !t->empty()) c.results.push_back(*t);
}

}  // namespace

Answer USXConverter::usfm_match(const pugi::xml_node& pat, Cursor& c) {
    if (truthy(pat.attribute("noout").value())) return {};
    std::string skip = pat.attribute("skip").value();
    // Tested before anything is written. Failing, where noout simply succeeds, makes an enclosing
    // choice go on to its next alternative: skip="3.0" is refused when the output version is 3.0.
    if (!skip.empty() && skip == options.outversion) return Answer::fail("Skipped for USFM " + skip + " at " + c.str());
    writefixed(c, outfield(pat, "before"));
    std::string matchid = pat.attribute("matchid").value();
    std::string matchref = pat.attribute("matchref").value();
    if (!matchid.empty()) {
        if (!c.text) return Answer::fail("String expected in value test at " + c.str());
        // Notes the current text for a later matchref; the pattern then goes on to write as one
        // without a matchid does.
        matchids.emplace_back(matchid, *c.text);
    }
    if (!matchref.empty() && matchid.empty()) {
        // The latest note of that name is used, and it is dropped with all made after it, so
        // nested pairs close in the right order. With "w" and then "nd" noted under one name, the
        // first matchref writes "nd" and the next "w". When none is found, nothing is written and
        // the match still succeeds.
        for (size_t i = matchids.size(); i-- > 0;)
            if (matchids[i].first == matchref) {
                c.results.push_back(matchids[i].second);
                matchids.resize(i);
                break;
            }
    } else {
        // A literal from the grammar is preferred, then the pattern's own text, and last the
        // document's current text.
        std::string_view m = outfield(pat, "match");
        std::optional<std::string> fixed = fixedtext(m);
        // A bare word (not a terminal's capitals) is a literal, as the compiler reads it.
        if (!fixed && !m.empty() && m[0] != '/' && !allupper(m)) fixed = std::string(m);
        if (fixed && !fixed->empty()) {
            c.results.push_back(*fixed);
        } else if (std::string own = pat.text().get(); !own.empty()) {
            c.results.push_back(own);
        } else {
            if (!c.text) return Answer::fail("String expected in value test at " + c.str());
            // Text of an element is escaped; an attribute value, whose cursor has no parent, is
            // written as it stands.
            c.results.push_back(c.parent ? textout(c) : *c.text);
        }
    }
    writefixed(c, outfield(pat, "after"));
    return {};
}

void USXConverter::between(const ParentElement& parent, const std::string& space, Cursor& c) {
    // The cursor steps over white space between elements, but in running text it parts
    // words (\w a\w* \w b\w*): it is written as one blank or line break.
    static const std::set<std::string, std::less<>> running = {"para", "char", "note", "cell", "figure", "ref"};
    // The length of the space is lost: a line break with four blanks after it is written as the
    // break alone. Under other parents nothing is written.
    if (running.count(parent.tag)) c.results.push_back(space.find('\n') != std::string::npos ? "\n" : " ");
}

Answer USXConverter::usfm_text(Cursor& c) {
    if (c.el) return Answer::fail("String expected in value test at " + c.str());
    // At the end of the parent nothing is written, and that counts as a match.
    if (c.text) c.results.push_back(textout(c));
    return {};
}

Answer USXConverter::usfm_matchpair(const pugi::xml_node& pat, Cursor& c) {
    if (truthy(pat.attribute("noout").value())) return {};
    // With a blank as before, =" as between and " as after, the file a.jpg of a figure comes out
    // as src="a.jpg" behind a blank.
    writefixed(c, outfield(pat, "before"));
    // A figure's file is its src in USFM.
    c.results.push_back(c.element && c.element->tag == "figure" && c.key == "file" ? "src" : c.key);
    writefixed(c, outfield(pat, "between"));
    c.results.push_back(usfmattrescape(c.text ? *c.text : std::string()));
    writefixed(c, outfield(pat, "after"));
    return {};
}

UsfmOutput usxtousfm(const ParentElement* usx, const pugi::xml_document& grammar, USXConverterOptions options,
                     double timeout) {
    USXConverter conv(grammar.document_element(), std::move(options), timeout);
    Answer a = conv.parse(usx);
    // No place is told when the failure has none, as for a grammar without a start pattern; the
    // raw message then serves.
    if (!a) return {false, {}, conv.told().empty() ? a.msg : conv.told()};
    return {true, conv.text(), {}};
}

}  // namespace tarnel::validating
