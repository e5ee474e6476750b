/*
 * Normalises, repairs and compares USX trees; the passes change the tree in place, the comparison
 * does not. cleanup takes the parser's raw tree and resolves its escapes, so it is run once, ahead
 * of the rest. canonicalise settles white space and the runs inside notes, while regularise and
 * clear_empties are separate repairs. etCmp works on normalised copies made by strnormal and
 * attribnorm. Text is moved between text and tail fields throughout, so tails and parent pointers
 * have to be carried along with each move.
 */
#include "tarnel/usxmodel.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

namespace tarnel {

namespace {

// Used by the trimming in the clean-up; unlike isws4, which the normal forms use, it does not
// count a carriage return.
inline bool isws3(char c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool isws4(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void lstrip3(std::string& s) {
    size_t i = 0;
    while (i < s.size() && isws3(s[i])) ++i;
    s.erase(0, i);
}

void rstrip3(std::string& s) {
    size_t n = s.size();
    while (n && isws3(s[n - 1])) --n;
    s.resize(n);
}

std::string strip3(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && isws3(s[a])) ++a;
    while (b > a && isws3(s[b - 1])) --b;
    return std::string(s.substr(a, b - a));
}

// Resolves, in place, the backslashes that only protect the character after them (\\,
// ~, | and, as attribute values are written, a quote).
void unescapeAttrib(std::string& v) {
    size_t i = v.find('\\');
    if (i == std::string::npos) return;
    // o is where the next kept byte goes. It never passes i, so nothing is overwritten before it
    // is read: a\|b becomes a|b, while a\nb keeps its backslash.
    size_t o = i;
    for (; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '\\' || v[i + 1] == '~' || v[i + 1] == '|' || v[i + 1] == '"'))
            ++i;
        v[o++] = v[i];
    }
    v.resize(o);
}

bool isEndMilestone(const ParentElement* e) {
    return (e->tag == "verse" || e->tag == "chapter") && e->has("eid");
}

const std::vector<std::string_view> kFootnoteChars = {"fr", "ft", "fk", "fqa", "fq", "fl", "fw", "fdc", "fp"};
const std::vector<std::string_view> kXrefChars = {"xt", "xop", "xo", "xta", "xk", "xq", "xot", "xnt", "xdc"};

bool isxrefnote(const ParentElement* n) {
    std::string st = n->get("style", "");
    return Grammar::standard().category(st) == "crossreference";
}

}  // namespace

void appendoneline(std::string& out, std::string_view text) {
    bool blank = false;
    for (char c : text) {
        const bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!ws) out += c;
        else if (!blank) out += ' ';
        blank = ws;
    }
}

namespace {

// The first backslash or tilde from i on, or the size.
size_t findspecial(std::string_view s, size_t i) { return findbyte<'\\', '~'>(s, i); }

// Appends s[i..] with its escapes resolved.
void appendspecials(std::string& out, std::string_view s, size_t i) {
    while (i < s.size()) {
        size_t j = findspecial(s, i);
        out.append(s.data() + i, j - i);
        if (j == s.size()) break;
        if (s[j] == '~') {
            out += "\xC2\xA0";
            i = j + 1;
        } else if (j + 1 < s.size() && s[j + 1] == 'n') {
            out += '\n';
            i = j + 2;
        } else if (j + 1 < s.size() && (s[j + 1] == '~' || s[j + 1] == '|' || s[j + 1] == '\\')) {
            // Both characters are consumed, so an escaped backslash cannot start a new escape: \\n
            // gives a backslash and an n, not a line break.
            out += s[j + 1];
            i = j + 2;
        } else {
            // A backslash before another character, or at the very end, stands for itself, and
            // what follows is read as usual.
            out += '\\';
            i = j + 1;
        }
    }
}

// A book's description is one line, as its id line is: a \n escape in it is a blank, and
// a run of blanks around it one blank, as the reader makes of a line break there.
void onelinebook(std::string& text) {
    std::string out;
    out.reserve(text.size());
    appendoneline(out, text);
    text.swap(out);
}

// add_specials applied to a string in place; nothing is copied when there is nothing to resolve.
void resolveSpecials(std::string& s) {
    size_t j = findspecial(s, 0);
    if (j == s.size()) return;
    std::string out;
    out.reserve(s.size() + 8);
    out.append(s, 0, j);
    appendspecials(out, s, j);
    s.swap(out);
}

}  // namespace

std::string add_specials(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    appendspecials(out, s, 0);
    return out;
}

// ---- Clean-up

static void cleanupOne(ParentElement* e) {
    const std::string& tag = e->tag;
    if (tag == "para") {
        // Trimming comes before the escapes are resolved further down, so a line break written as
        // \n at the edge of a paragraph is kept.
        lstrip3(e->text);
        if (!e->children.empty()) {
            ParentElement* last = e->children.back();
            // An end milestone with nothing after it hides where the words end: they are then in
            // the tail of the child before it, and that is what gets trimmed.
            if (e->children.size() > 1 && last->tag == "verse" && last->has("eid") && last->tail.empty())
                last = e->children[e->children.size() - 2];
            rstrip3(last->tail);
        } else {
            rstrip3(e->text);
        }
    } else if (tag == "chapter" || tag == "verse") {
        e->text.clear();
    } else if (tag == "figure") {
        if (const std::string* unk = e->get("_unknown_")) {
            // A copy, since the set calls below change the attributes unk points into. The pieces
            // are taken by position: a.jpg|col||1.2 gives src, size and copy, and the empty third
            // piece sets no loc.
            std::string val = *unk;
            e->set("alt", strip3(e->text));
            static const char* const fields[] = {"src", "size", "loc", "copy", "caption", "ref"};
            size_t a = 0, k = 0;
            while (k < 6) {
                size_t b = val.find('|', a);
                std::string piece = strip3(std::string_view(val).substr(a, b == std::string::npos ? val.npos : b - a));
                if (!piece.empty()) e->set(fields[k], piece);
                ++k;
                if (b == std::string::npos) break;
                a = b + 1;
            }
            e->erase("_unknown_");
        }
        for (auto& kv : e->attrib)
            if (kv.first == "src" && !e->has("file")) kv.first = "file";
    } else if (tag == "cell") {
        std::string style = e->get("style", "");
        size_t dash = style.find('-');
        if (dash != std::string::npos) {
            std::string head = style.substr(0, dash), endstr = style.substr(dash + 1);
            size_t d = head.size();
            while (d && std::isdigit(static_cast<unsigned char>(head[d - 1]))) --d;
            // At most five digits on each side keep std::stoi from throwing. For tc1-3 head is tc1
            // and endstr 3, so colspan is 3 - 1 + 1 = 3. A style that fails the test gets no
            // colspan but still loses its dash and what follows.
            bool ok = d < head.size() && !endstr.empty() && endstr.size() < 6 && head.size() - d < 6 &&
                      std::all_of(endstr.begin(), endstr.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
            if (ok) {
                // A range that ends before it starts (tc4-3) spans nothing more than its cell.
                int start = std::stoi(head.substr(d)), end = std::stoi(endstr);
                if (end >= start) e->set("colspan", std::to_string(end - start + 1));
            }
            style = head;
            e->set("style", style);
        }
        // Alignment is read from the letters between the first character and the first digit: tcr2
        // gives cr and so end, thc1 gives hc and so center, and tc1 gives c, which stays at start.
        size_t i = 1;
        while (i < style.size() && !std::isdigit(static_cast<unsigned char>(style[i]))) ++i;
        std::string letters = style.size() > 1 ? style.substr(1, i - 1) : std::string();
        std::string align = "start";
        if (letters == "cc" || letters == "hc")
            align = "center";
        else if (letters == "cr" || letters == "hr")
            align = "end";
        e->set("align", align);
    } else if (tag == "char" && e->get("style", "") == "xt") {
        const std::string* href = e->get("href");
        if (!href) href = e->get("link-href");
        // A run that already holds just a ref is left as it is, so that one ref is not nested in
        // another.
        bool already = e->children.size() == 1 && e->children[0]->tag == "ref" && isempty(e->text);
        if (href && !already) {
            // The new ref takes over the run's content. Its loc and text are still escaped here;
            // the loop over the children below visits the ref and resolves them there.
            ParentElement* ref = e->makeelement("ref", {{"loc", *href}, {"gen", "true"}});
            ref->text = std::move(e->text);
            e->text.clear();
            for (auto* c : e->children) {
                c->parent = ref;
                ref->children.push_back(c);
            }
            e->children.clear();
            e->children.push_back(ref);
        }
    }
    // Resolved after the cases above have used the raw values. A second cleanup would go a layer
    // too deep: \\n in a text first becomes \n and would then become a line break.
    for (auto& kv : e->attrib) unescapeAttrib(kv.second);
    resolveSpecials(e->text);
    if (e->tag == "book" && e->text.find('\n') != std::string::npos) onelinebook(e->text);
    for (auto* c : e->children) cleanupOne(c);
    resolveSpecials(e->tail);
}

void cleanup(ParentElement* el) { cleanupOne(el); }

// ---- Normal forms

std::string strnormal(std::string_view text, std::string_view tag, int mode) {
    // Joining applies to para and char alone. Since it turns line breaks into blanks too, the
    // line-break step further down matters only for other tags and for attribute values.
    std::string s;
    s.reserve(text.size());
    if (tag == "para" || tag == "char") {
        // Each run of white space becomes one blank; the runs between are copied whole.
        for (size_t i = 0, n = text.size(); i < n;) {
            size_t j = i;
            while (j < n && !isws4(text[j])) ++j;
            s.append(text.substr(i, j - i));
            if (j == n) break;
            s += ' ';
            while (j < n && isws4(text[j])) ++j;
            i = j;
        }
    } else {
        s.assign(text);
    }
    if (mode & 1) {
        size_t i = 0;
        while (i < s.size() && isws4(s[i])) ++i;
        s.erase(0, i);
    }
    if (mode & 2) {
        size_t n = s.size();
        while (n && isws4(s[n - 1])) --n;
        s.resize(n);
    }
    // A run of blanks, tabs and line breaks that holds a line break becomes that one line
    // break, as the USFM writer writes it.
    if (size_t lf = s.find('\n'); lf != std::string::npos) {
        std::string t;
        t.reserve(s.size());
        size_t i = 0;
        const size_t n = s.size();
        for (; lf != std::string::npos; lf = s.find('\n', i)) {
            // a steps back over the blanks before the break, but not past i; b steps over those
            // after it. With "a \n\n b" a is 1 and b is 5, and one line break is left between the
            // letters.
            size_t a = lf, b = lf;
            while (a > i && (s[a - 1] == ' ' || s[a - 1] == '\t')) --a;
            while (b < n && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n')) ++b;
            t.append(s, i, a - i);
            t += '\n';
            i = b;
        }
        t.append(s, i);
        s.swap(t);
    }
    if (s.find('&') != std::string::npos) {
        for (auto [ent, ch] : {std::pair{"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}}) {
            std::string_view e(ent);
            size_t p = 0;
            while ((p = s.find(e, p)) != std::string::npos) {
                s.replace(p, e.size(), ch);
                p += 1;
            }
        }
    }
    return s;
}

std::map<std::string, std::string> attribnorm(const AttribMap& attribs) {
    std::map<std::string, std::string> res;
    for (auto& [k, v] : attribs) {
        // These names, names starting with a blank and empty values do not count as differences,
        // so a missing attribute equals an empty one. As the result is a sorted map, the order of
        // attributes does not matter either.
        if (k == "closed" || k == "status" || k == "vid" || k == "version") continue;
        if (!k.empty() && k[0] == ' ') continue;
        if (v.empty()) continue;
        res[k] = strnormal(v, "", 0);
    }
    return res;
}

namespace {

size_t lastNonCharIndex(const ParentElement* e) {
    for (size_t i = e->children.size(); i-- > 0;)
        if (e->children[i]->tag != "char" && e->children[i]->tag != "note") return i;
    return 0;
}

// Puts the content of a note into runs: bare text becomes an ft run (xt in a cross-reference
// note), and elements whose style is not in notechars are drawn into a neighbouring run.
void canonNote(ParentElement* n) {
    bool xref = isxrefnote(n);
    const char* style = xref ? "xt" : "ft";
    const auto& notechars = xref ? kXrefChars : kFootnoteChars;
    auto ischarS = [&](const ParentElement* c) { return c && c->tag == "char" && c->get("style", "") == style; };
    if (!n->text.empty()) {
        ParentElement* c = n->makeelement("char", {{"style", style}});
        c->text = std::move(n->text);
        n->text.clear();
        n->insert(0, c);
    }
    // A copy, as the loop inserts into n->children. White space that opens a tail stays with k and
    // the rest becomes a run after it: the tail " see" leaves a blank on k and puts see in the new
    // run.
    std::vector<ParentElement*> kids = n->children;
    for (auto* k : kids) {
        // A blank tail is the space between two runs, not a run of its own.
        if (std::all_of(k->tail.begin(), k->tail.end(), isws4)) continue;
        size_t a = 0;
        while (a < k->tail.size() && isws4(k->tail[a])) ++a;
        ParentElement* c = n->makeelement("char", {{"style", style}});
        c->text = k->tail.substr(a);
        k->tail.resize(a);
        n->insert(static_cast<size_t>(n->index(k) + 1), c);
    }
    // Taken again so that the runs just made are seen. A next run removed below is still in this
    // copy, but its style is among notechars, so the loop passes over it.
    kids = n->children;
    for (auto* k : kids) {
        std::string ks = k->get("style", "");
        if (std::find(notechars.begin(), notechars.end(), ks) != notechars.end()) continue;
        ParentElement* prev = k->getprevious();
        ParentElement* next = k->getnext();
        if (ischarS(prev)) {
            // k moves to the end of the run before it. The blank between them is first added to
            // that run's content, and k's own tail becomes the run's, which keeps the text in its
            // order.
            n->remove(k);
            if (!prev->children.empty())
                prev->children.back()->tail += prev->tail;
            else
                prev->text += prev->tail;
            prev->children.push_back(k);
            k->parent = prev;
            prev->tail = std::move(k->tail);
            k->tail.clear();
            // With a run on both sides the three become one: next's text becomes k's tail, and its
            // children and tail pass to prev.
            if (ischarS(next)) {
                k->tail = prev->tail + next->text;
                for (auto* c : next->children) {
                    c->parent = prev;
                    prev->children.push_back(c);
                }
                next->children.clear();
                prev->tail = next->tail;
                n->remove(next);
            }
        } else if (ischarS(next)) {
            n->remove(k);
            // The element keeps the whitespace it had before the text that follows it.
            k->tail += next->text;
            next->text.clear();
            next->insert(0, k);
        } else {
            // With no run on either side k gets one to itself, in the same place and with k's old
            // tail. A stray element that follows then finds this run before it and joins it.
            ParentElement* c = n->makeelement("char", {{"style", style}});
            int i = n->index(k);
            c->tail = std::move(k->tail);
            k->tail.clear();
            n->children[static_cast<size_t>(i)] = c;
            c->parent = n;
            c->children.push_back(k);
            k->parent = c;
        }
    }
}

// strnormal in place. In a paragraph or a run (nearly every text), the white space is
// joined and trimmed where the text lies, and nothing is made unless an entity is there to
// resolve; elsewhere a text is left alone unless there is something to change.
void normalise(std::string& s, std::string_view tag, int mode) {
    if (s.empty()) return;
    const bool collapse = tag == "para" || tag == "char";
    if (collapse && s.find('&') == std::string::npos) {
        const size_t n = s.size();
        // o trails i, so the text is closed up where it lies; memmove is needed as source and
        // target may overlap. For "a  b" o ends at 3. At most one blank is then left at either
        // end, so the trims below remove a single character.
        size_t o = 0, i = 0;
        while (i < n) {
            const size_t j = findbyte<' ', '\t', '\n', '\r'>(s, i);
            if (o != i) std::memmove(s.data() + o, s.data() + i, j - i);
            o += j - i;
            if (j == n) break;
            s[o++] = ' ';
            for (i = j + 1; i < n && isws4(s[i]);) ++i;
        }
        s.resize(o);
        if ((mode & 2) && !s.empty() && s.back() == ' ') s.pop_back();
        if ((mode & 1) && !s.empty() && s.front() == ' ') s.erase(0, 1);
        return;
    }
    const bool change = ((mode & 1) && isws4(s.front())) || ((mode & 2) && isws4(s.back())) ||
                        findbyte<'\t', '\n', '\r', '&'>(s) < s.size() || (collapse && s.find("  ") != std::string::npos);
    if (change) s = strnormal(s, tag, mode);
}

// Works from the leaves up: a child and its tail are normalised before canonNote regroups a note's
// content, and from version 3.1 on references are unwrapped last.
void canon(ParentElement* e, bool endofpara, bool v31) {
    normalise(e->text, e->tag, 1);
    size_t lastidx = lastNonCharIndex(e);
    for (size_t i = 0; i < e->children.size(); ++i) {
        ParentElement* c = e->children[i];
        bool eop = c->tag == "para" || (endofpara && i == lastidx && c->tail.empty());
        canon(c, eop, v31);
        normalise(c->tail, c->tag, (eop || c->tag == "para" || c->tag == "sidebar") ? 2 : 0);
    }
    if (e->tag == "note") canonNote(e);
    if (!v31) return;
    for (size_t i = 0; i < e->children.size(); ++i) {
        ParentElement* c = e->children[i];
        if (c->tag == "char" && c->get("style", "") == "xt" &&
            c->children.size() == 1 && c->text.empty() && c->children[0]->tag == "ref" &&
            c->children[0]->tail.empty()) {
            // A ref alone in an xt run takes the run's place and its tail, the reverse of the
            // wrapping in cleanup. The run's own attributes go with it.
            ParentElement* ref = c->children[0];
            ref->erase("gen");
            ref->tail = c->tail;
            ref->parent = e;
            e->children[i] = ref;
        }
    }
}

std::vector<int> parseversion(const std::string& v) {
    std::vector<int> res;
    size_t a = 0;
    while (a <= v.size()) {
        size_t b = v.find('.', a);
        std::string p = v.substr(a, b == std::string::npos ? v.npos : b - a);
        // A part that is not a number, or is too large for an int, counts as 0: 3.x gives 3 and 0.
        try {
            res.push_back(std::stoi(p));
        } catch (...) {
            res.push_back(0);
        }
        if (b == std::string::npos) break;
        a = b + 1;
    }
    return res;
}

}  // namespace

void canonicalise(ParentElement* el, std::string version) {
    if (version.empty()) version = el->get("version", "3.0");
    // Compared part by part as numbers: 3.10 counts as later than 3.1, while a bare 3 comes before
    // it.
    canon(el, false, !(parseversion(version) < std::vector<int>{3, 1}));
}

// ---- Repairs

void regularise(ParentElement* root, bool scrivona, const Grammar* grammar) {
    const Grammar& g = grammar ? *grammar : Grammar::standard();
    for (ParentElement* e : root->iter()) {
        if (e->tag == "verse") {
            bool inpara = false;
            for (auto* p = e->parent; p; p = p->parent)
                if (p->tag == "para") {
                    inpara = true;
                    break;
                }
            // Each turn lifts the verse one level by splitting its parent. In a char holding ab,
            // the verse and cd, p keeps ab, q gets cd with the later children and p's tail, and
            // the verse lands between them. The loop relies on insert making gp the parent of e.
            while (inpara && e->parent->tag != "para") {
                ParentElement* p = e->parent;
                ParentElement* gp = p->parent;
                int idx = p->index(e);
                ParentElement* q = p->copy(false, gp, false);
                q->text = std::move(e->tail);
                e->tail.clear();
                q->tail = std::move(p->tail);
                p->tail.clear();
                for (size_t k = static_cast<size_t>(idx) + 1; k < p->children.size(); ++k) {
                    p->children[k]->parent = q;
                    q->children.push_back(p->children[k]);
                }
                p->children.resize(static_cast<size_t>(idx));
                int pi = gp->index(p);
                gp->insert(static_cast<size_t>(pi + 1), e);
                gp->insert(static_cast<size_t>(pi + 2), q);
            }
            // Puts a blank before the verse, at the end of the text that precedes it: the previous
            // sibling's tail, or the parent's text when the verse is the first child.
            if (ParentElement* prev = e->getprevious()) {
                if (prev->tail.empty() || prev->tail.back() != ' ') prev->tail += ' ';
            } else if (e->parent) {
                if (e->parent->text.empty() || e->parent->text.back() != ' ') e->parent->text += ' ';
            }
        }
        if (scrivona) {
            if (e->tag == "char") {
                auto cat = g.category(e->get("style", ""));
                if (cat == "footnotechar" || cat == "crossreferencechar") e->set("closed", "false");
            } else if (e->tag == "ref") {
                e->set("gen", "true");
            }
        }
    }
}

static void clearEmptiesIn(ParentElement* e) {
    // Children first, so an element that held nothing but empties is itself empty by the time it
    // is tested.
    for (size_t i = 0; i < e->children.size(); ++i) clearEmptiesIn(e->children[i]);
    for (size_t i = 0; i < e->children.size();) {
        ParentElement* c = e->children[i];
        bool empty = (c->tag == "char" || c->tag == "para") && c->children.empty() && c->text.empty() &&
                     std::all_of(c->attrib.begin(), c->attrib.end(),
                                 [](auto& kv) { return kv.first == "style" || kv.first == "closed"; });
        auto isb = [](const ParentElement* p) { return p && p->tag == "para" && p->get("style", "") == "b"; };
        ParentElement* next = i + 1 < e->children.size() ? e->children[i + 1] : nullptr;
        // A b paragraph is a blank line and stays, and so does an empty element directly before
        // one.
        if (!empty || isb(c) || isb(next)) {
            ++i;
            continue;
        }
        // The tail belongs to the parent's text and must outlive the element. i is not advanced
        // after the erase, since the next child moves into its place.
        if (i > 0)
            e->children[i - 1]->tail += c->tail;
        else
            e->text += c->tail;
        e->children.erase(e->children.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void clear_empties(ParentElement* el, bool, const Grammar*) { clearEmptiesIn(el); }

// ---- Comparison

void printReport(const std::string& s) { std::cout << s << '\n'; }

namespace {

std::string mapstr(const std::map<std::string, std::string>& m) {
    std::string s = "{";
    bool first = true;
    for (auto& [k, v] : m) {
        if (!first) s += ", ";
        first = false;
        s += "'" + k + "': '" + v + "'";
    }
    return s + "}";
}

// End milestones are left out on both sides, so having them in one tree alone is no difference.
std::vector<const ParentElement*> comparable(const ParentElement* e) {
    std::vector<const ParentElement*> r;
    r.reserve(e->children.size());
    for (auto* c : e->children)
        if (!isEndMilestone(c)) r.push_back(c);
    return r;
}

}  // namespace

bool etCmp(const ParentElement* a, const ParentElement* b, bool verbose, const Reporter& report, bool endofpara) {
    // Stops at the first difference. It is reported where it lies and then once per level on the
    // way out, so the later lines give the path to it.
    auto aa = attribnorm(a->attrib), ba = attribnorm(b->attrib);
    if (a->tag != b->tag || aa != ba) {
        if (verbose)
            report(fmt::format("tag or attribute: {}, {}, {}, {}", a->str(), b->str(), mapstr(aa), mapstr(ba)));
        return false;
    }
    // The end of a text is trimmed only in an element without children; before a child a blank
    // there can separate words.
    auto ta = strnormal(a->text, a->tag, a->children.empty() ? 3 : 1);
    auto tb = strnormal(b->text, b->tag, b->children.empty() ? 3 : 1);
    if (ta != tb) {
        if (verbose) report(fmt::format("text or tag: \"{}\", \"{}\", {}, {}", ta, tb, a->tag, b->tag));
        return false;
    }
    auto ca = comparable(a), cb = comparable(b);
    if (ca.size() != cb.size()) {
        if (verbose) {
            report(fmt::format("length mismatch: {}, {}", ca.size(), cb.size()));
            size_t common = std::min(ca.size(), cb.size());
            // Shows the last position both sides have and then the first item in excess: with 3
            // and 2 children, item 1 of each and the third child of a.
            if (common > 0) {
                report(fmt::format("item {} in a: {}", common - 1, ca[common - 1]->str()));
                report(fmt::format("item {} in b: {}", common - 1, cb[common - 1]->str()));
            }
            if (ca.size() > cb.size())
                report("first item in a not in b: " + ca[common]->str());
            else
                report("first item in b not in a: " + cb[common]->str());
        }
        return false;
    }
    size_t lastidx = 0;
    for (size_t i = ca.size(); i-- > 0;)
        if (ca[i]->tag != "char" && ca[i]->tag != "note") {
            lastidx = i;
            break;
        }
    for (size_t i = 0; i < ca.size(); ++i) {
        bool eop = ca[i]->tag == "para" || (endofpara && i == lastidx && ca[i]->tail.empty());
        if (!etCmp(ca[i], cb[i], verbose, report, eop)) {
            if (verbose) report(fmt::format("child mismatch {}, {} [{}]: ", ca[i]->str(), cb[i]->str(), i));
            return false;
        }
        // Outside a char a blank at the end of a tail does not count, so "x " equals "x". Inside
        // one it does, unless eop holds.
        int mode = (eop || a->tag != "char") ? 2 : 0;
        auto sa = strnormal(ca[i]->tail, a->tag, mode), sb = strnormal(cb[i]->tail, a->tag, mode);
        if (sa != sb) {
            if (verbose)
                report(fmt::format("tail or attributes: \"{}\", \"{}\" (at end of para={})", sa, sb,
                                   eop ? "True" : "False"));
            return false;
        }
    }
    return true;
}

std::string protect(std::string_view text, bool fortext) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // a|b~ becomes a\|b\~. The backslash is escaped as well, so a text passed through twice is
        // escaped twice: call this once, on resolved text.
        if (c == '=' || c == '|' || c == '\\' || c == '~' || c == '/' || (!fortext && c == '"')) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace tarnel
