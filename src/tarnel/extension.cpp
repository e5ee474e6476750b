/*
 * Answers what a marker is (its category, its attributes, its default attribute, its nesting
 * depth) and lets marker-description files change or extend those answers. Static tables feed the
 * Grammar constructor, which turns them into per-marker maps that the lookups read. SFMFile parses
 * a description file into fields by marker; Grammar::readmrkrs lays these over a grammar's own
 * maps, while Extensions keeps them and writes them into a RELAX NG schema with applyto. The
 * tables are built on first use and shared, so changes belong in a Grammar object, never in the
 * tables.
 */
#include "tarnel/extension.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <istream>
#include <set>
#include <sstream>
#include <system_error>

#include <pugixml.hpp>

namespace tarnel {

namespace {

// Splits at runs of whitespace, so leading, trailing and doubled blanks yield no empty words. An
// empty or blank text gives an empty list, which callers must check before they take the first
// word.
std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> res;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t j = i;
        while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j > i) res.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return res;
}

// Both ends count: base "tcr" from 1 to 9 gives tcr1 up to tcr9. A start above the end gives an
// empty list.
std::vector<std::string> numbered(const std::string& base, int from, int to) {
    std::vector<std::string> r;
    for (int i = from; i <= to; ++i) r.push_back(base + std::to_string(i));
    return r;
}

// Works byte by byte on its own copy. The cast to unsigned char is needed because std::tolower is
// undefined for negative values, which bytes above 127 can be where char is signed.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The source for default_marker_categories and for the category keys that the constructor looks
// up. A vector of pairs keeps the written order, which the cell step below relies on.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Grammar::category_markers() {
    static const auto table = [] {
        std::vector<std::pair<std::string, std::vector<std::string>>> t = {
            {"attribute", words("cp vp ca va cat")},
            {"cell", {}},
            {"char", words("qac qs add addpn bk dc efm fm fv k nd ndx ord png pn pro qt rq sig sls tl wg wh wa wj "
                           "jmp no it bdit bd em sc sup w rb")},
            {"crossreference", words("ex x")},
            {"crossreferencechar", words("xt xop xo xta xk xq xot xnt xdc")},
            {"footnote", words("fe f efe ef")},
            {"footnotechar", words("fr ft fk fqa fq fl fw fdc fp")},
            {"header", words("ide h1 h2 h3 h toc1 toc2 toc3 toca1 toca2 toca3")},
            {"internal", words("id c periph v fig esb esbe ref tr rem")},
            {"introchar", words("ior iqt")},
            {"introduction", words("imt1 imt2 imt3 imt4 imte1 imte2 imte imt ib ie iex ili1 ili2 ili imi imq im io1 "
                                   "io2 io3 io4 iot io ipc ipi ipq ipr ip iq1 iq2 iq3 iq is1 is2 is")},
            {"list", words("lh li1 li2 li3 li4 lim1 lim2 lim3 lim4 lim li lf")},
            {"listchar", words("litl lik liv1 liv2 liv3 liv4 liv5 liv")},
            {"milestone", words("ts-s ts-e ts t-s t-e qt1-s qt1-e qt2-s qt2-e qt3-s qt3-e qt4-s qt4-e qt5-s qt5-e "
                                "qt-s qt-e vid")},
            {"otherpara", words("sts lit pb p1 p2 qa k1 k2 usfm")},
            {"sectionpara", words("restore ms1 ms2 ms3 ms mr mte1 mte2 mte r s1 s2 s3 s4 sr sp sd1 sd2 sd3 sd4 sd s "
                                  "cl cd")},
            {"title", words("mt1 mt2 mt3 mt4 mt")},
            {"versepara", words("cls nb pc pi1 pi2 pi3 pi po pr pmo pmc pmr pm ph1 ph2 ph3 ph p q1 q2 q3 q4 qc qr "
                                "qm1 qm2 qm3 qm qd q b d mi1 mi2 mi3 mi4 mi m")},
            {"standalone", {}},
        };
        // Reached by position, so "cell" must stay the second entry of the table. The loop fills
        // it with th1 to th12, tcr1 to tcr9 and so on, 69 markers in all.
        auto& cells = t[1].second;
        for (auto [b, n] : {std::pair{"th", 12}, {"tc", 12}, {"tcr", 9}, {"tcc", 12}, {"thc", 12}, {"thr", 12}}) {
            auto v = numbered(b, 1, n);
            cells.insert(cells.end(), v.begin(), v.end());
        }
        return t;
    }();
    return table;
}

// Maps a group to marker categories, not to markers. introduction and introchar each stand in two
// groups, which marker_tags settles by its order.
const std::map<std::string, std::vector<std::string>>& Grammar::category_tags() {
    static const std::map<std::string, std::vector<std::string>> t = {
        {"char", words("char crossreferencechar footnotechar introchar listchar")},
        {"para", words("header introduction list otherpara sectionpara title versepara")},
        {"ms", {"milestone"}},
        {"note", words("footnote crossreference")},
        {"intro", words("introduction introchar")},
    };
    return t;
}

// The reverse of category_tags, keyed by category: "title" gives "para". Categories outside the
// groups, such as "cell" or "internal", have no entry here.
const StrMap<std::string>& Grammar::marker_tags() {
    static const auto t = [] {
        StrMap<std::string> m;
        // "intro" comes last so that introduction and introchar map to it.
        for (const char* g : {"char", "para", "ms", "note", "intro"})
            for (auto& c : category_tags().at(g)) m[c] = g;
        return m;
    }();
    return t;
}

// A smaller number lies further out: a cell (7) sits in a row (6) in a table (5). depth() repeats
// these values in code, so a change has to be made in both places.
const StrMap<int>& Grammar::node_depths() {
    static const StrMap<int> t = {{"usx", 1},     {"book", 2},  {"periph", 3}, {"sidebar", 4}, {"chapter", 5},
                                  {"para", 5},    {"table", 5}, {"row", 6},    {"cell", 7},    {"char", 8},
                                  {"optbreak", 8}, {"figure", 8}, {"ref", 8},  {"link", 8},    {"verse", 8},
                                  {"note", 9},    {"ms", 10}};
    return t;
}

const StrMap<std::string>& Grammar::attribtags() {
    static const StrMap<std::string> t = {{"cp", "pubnumber"}, {"ca", "altnumber"}, {"vp", "pubnumber"},
                                          {"va", "altnumber"}, {"cat", "category"}, {"usfm", "version"}};
    return t;
}

// Keyed by attribute, with the markers that carry it. The question mark is part of the stored name
// and travels unchanged into Grammar::attributes, so a lookup there must allow for it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Grammar::attribvals() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> t = {
        {"aid?", words("imt1 imt2 imt3 imt4 imte1 imte2 imte imt ib ie imi imq im io1 io2 io3 io4 iot io ipc ipi ipq "
                       "ipr ip iq1 iq2 iq3 iq is1 is2 is iex ilit restore ms1 ms2 ms3 ms mr mte1 mte2 mte r s1 s2 s3 "
                       "s4 sr sp sd1 sd2 sd3 sd4 sd s cl cd cls nb pc pi1 pi2 pi3 pi po pr pmo pmc pmr pm ph1 ph2 ph3 "
                       "ph p q1 q2 q3 q4 qc qr qm1 qm2 qm3 qm qd q b d mi1 mi2 mi3 mi4 mi m fe f efe ef ex x fig esb")},
        {"altnumber?", words("c v")},
        {"caller", words("f x fe ef ex efe")},
        {"category?", words("fe f efe ef ex x esb")},
        {"code", words("id")},
        {"eid?", words("c ts-e t-e qt1-e qt2-e qt3-e qt4-e qt5-e qt-e v")},
        {"gloss?", words("rb")},
        {"href?", words("jmp")},
        {"lemma?", words("w")},
        {"link-href?", words("jmp")},
        {"number?", words("c v")},
        {"pubnumber?", words("c v")},
        {"sid?", words("c ts-s t-s qt1-s qt2-s qt3-s qt4-s qt5-s qt-s v")},
        {"srcloc?", words("w")},
        {"strong?", words("w")},
        {"vid?", words("ip iex restore ms1 ms2 ms3 ms mr mte1 mte2 mte r s1 s2 s3 s4 sr sp sd1 sd2 sd3 sd4 sd s cl cd "
                       "cls nb pc pi1 pi2 pi3 pi po pr pmo pmc pmr pm ph1 ph2 ph3 ph p q1 q2 q3 q4 qc qr qm1 qm2 qm3 "
                       "qm qd q b d mi1 mi2 mi3 mi4 mi m lit qa lh li1 li2 li3 li4 lim1 lim2 lim3 lim4 lim li lf v")},
        {"who?", words("qt1-s qt2-s qt3-s qt4-s qt5-s qt-s")},
    };
    return t;
}

// A key here is either a category or a single marker. "cell" is a category and reaches th1, tc1
// and the rest, while "fig" is a marker and stands for itself; the constructor tells them apart.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Grammar::attribsextra() {
    static const std::vector<std::pair<std::string, std::vector<std::string>>> t = {
        {"fig", words("alt? copy? file? loc? src? ref size caption")},
        {"cell", words("colspan? align? content?")},
        {"xt", words("href?")},
        {"ref", words("gen? loc")},
        {"jmp", words("title? id?")},
        {"vid", words("ref h?")},
    };
    return t;
}

// Gives the stem of the define name that applyto searches for. Categories without an entry, such
// as "attribute" and "cell", cannot be extended in a schema.
const StrMap<std::string>& Grammar::categories() {
    static const StrMap<std::string> t = {
        {"char", "Char.char"},
        {"crossreference", "CrossReference"},
        {"crossreferencechar", "CrossReferenceChar.char"},
        {"footnote", "Footnote"},
        {"footnotechar", "FootnoteChar.char"},
        {"header", "Header.para"},
        {"internal", "Internal"},
        {"introchar", "IntroChar.char"},
        {"introduction", "Introduction.para"},
        {"list", "List.para"},
        {"listchar", "ListChar.char"},
        {"milestone", "Milestone"},
        {"otherpara", "OtherPara.para"},
        {"sectionpara", "SectionPara.para"},
        {"title", "Title.para"},
        {"versepara", "VersePara.para"},
    };
    return t;
}

// Attribute names stand here without a question mark, unlike in attribvals, because defattrib
// hands them out as they are.
const StrMap<std::string>& Grammar::default_attribmap() {
    static const StrMap<std::string> t = {
        {"jmp", "href"},  {"k", "key"},      {"qt-s", "who"},  {"qt1-s", "who"}, {"qt2-s", "who"},
        {"qt3-s", "who"}, {"qt4-s", "who"},  {"qt5-s", "who"}, {"rb", "gloss"},  {"t-s", "sid"},
        {"ts-s", "sid"},  {"w", "lemma"},    {"ref", "loc"},   {"xt", "href"},   {"vid", "ref"},
    };
    return t;
}

// Turns category_markers round for lookup by marker. A marker listed under two categories would
// keep the later one.
const StrMap<std::string>& Grammar::default_marker_categories() {
    static const auto t = [] {
        StrMap<std::string> m;
        for (auto& [cat, ms] : category_markers())
            for (auto& mk : ms) m[mk] = cat;
        return m;
    }();
    return t;
}

// The order matters: the lists from attribvals come first, the extras are appended to them, and
// the default attributes are checked last against what is there by then.
Grammar::Grammar(bool quick) {
    // Leaves all three maps empty. copy() uses this so that the defaults are not built only to be
    // overwritten.
    if (quick) return;
    marker_categories = default_marker_categories();
    attribmap = default_attribmap();
    for (auto& [attrib, markers] : attribvals())
        for (auto& m : markers) attributes[m].push_back(attrib);
    for (auto& [key, extras] : attribsextra()) {
        bool iscat = false;
        for (auto& [cat, ms] : category_markers())
            if (cat == key) {
                iscat = true;
                for (auto& m : ms) {
                    auto& l = attributes[m];
                    l.insert(l.end(), extras.begin(), extras.end());
                }
            }
        // The key matched no category, so it is taken as a marker, and operator[] creates its list
        // if attribvals gave it none.
        if (!iscat) {
            auto& l = attributes[key];
            l.insert(l.end(), extras.begin(), extras.end());
        }
    }
    for (auto& [m, a] : attribmap) {
        auto& l = attributes[m];
        // Adds the default attribute where the bare name is not listed. vid already has "ref" and
        // gains nothing; k has no list yet and ends with "key?".
        if (std::find(l.begin(), l.end(), a) == l.end()) l.push_back(a + "?");
    }
}

// Gives an independent grammar to lay marker files over, for instance a copy of standard(), which
// is const and shared.
Grammar Grammar::copy() const {
    Grammar g(true);
    g.marker_categories = marker_categories;
    g.attribmap = attribmap;
    g.attributes = attributes;
    return g;
}

// Built at the first call and kept for the rest of the program, so references to it and views from
// its lookups stay valid.
const Grammar& Grammar::standard() {
    static const Grammar g;
    return g;
}

// The result is a view of the string in marker_categories, not a copy: on a grammar that is still
// being changed, readmrkrs can invalidate it. An unknown marker gives an empty view.
std::string_view Grammar::category(std::string_view marker) const {
    auto it = marker_categories.find(marker);
    if (it != marker_categories.end()) return it->second;
    // Section heads numbered past the table (\s5, the chunk marker that translation apps
    // write) are section heads still.
    if (marker.size() > 1 && marker[0] == 's' &&
        std::all_of(marker.begin() + 1, marker.end(), [](char c) { return c >= '0' && c <= '9'; }))
        if (auto s = marker_categories.find(std::string_view("s")); s != marker_categories.end()) return s->second;
    return {};
}

// Returns a view into attribmap, with the same lifetime rule as category(). Empty means that the
// marker has no default attribute.
std::string_view Grammar::defattrib(std::string_view marker) const {
    auto it = attribmap.find(marker);
    return it == attribmap.end() ? std::string_view() : std::string_view(it->second);
}

// Cuts a marker down to the part the tables know, as a view into the caller's text. "tc1-2" gives
// "tc1", "tcr3-4" gives "tcr3" and "p^x" gives "p".
std::string_view Grammar::parsetag(std::string_view m) {
    // Table cells: t, h or c, optionally c or r, digits, then a range or suffix.
    if (m.size() > 2 && m[0] == 't' && (m[1] == 'h' || m[1] == 'c')) {
        size_t i = 2;
        if (i < m.size() && (m[i] == 'c' || m[i] == 'r')) ++i;
        size_t d = i;
        while (i < m.size() && m[i] >= '0' && m[i] <= '9') ++i;
        // At least one digit must come before the separator. Only here does a hyphen end the
        // marker, since in a cell it opens a column range.
        if (i > d && i < m.size() && (m[i] == '-' || m[i] == '_' || m[i] == '^')) return m.substr(0, i);
    }
    // A hyphen is left alone for other markers, because it belongs to milestone names: "qt1-s"
    // must stay whole to be found in the tables.
    size_t cut = m.find_first_of("_^");
    return cut == std::string_view::npos ? m : m.substr(0, cut);
}

int Grammar::depth(std::string_view element) {
    // The parser asks for every open element on each new paragraph: a switch on the
    // length keeps this to one or two comparisons. node_depths() holds the same values.
    auto is = [&](std::string_view name) { return element == name; };
    switch (element.size()) {
    case 3: return is("usx") ? 1 : is("row") ? 6 : is("ref") ? 8 : 10;
    case 4:
        return is("para") ? 5 : is("char") ? 8 : is("book") ? 2 : is("cell") ? 7 : is("link") ? 8 : is("note") ? 9 : 10;
    case 5: return is("verse") ? 8 : is("table") ? 5 : 10;
    case 6: return is("figure") ? 8 : is("periph") ? 3 : 10;
    case 7: return is("chapter") ? 5 : is("sidebar") ? 4 : 10;
    case 8: return is("optbreak") ? 8 : 10;
    // "ms" lands here too, and its depth of 10 is also the answer for an unknown element, so both
    // count as the innermost level.
    default: return 10;
    }
}

// ---- Marker-description files

SFMEntries SFMFile(std::istream& in) {
    SFMEntries res;
    std::string line;
    // Points at the fields of the latest marker inside res. It is null until the first marker
    // line, and fields before that line are dropped.
    std::map<std::string, std::string>* cur = nullptr;
    auto trim = [](std::string_view s) {
        size_t a = 0, b = s.size();
        while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
        while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
        return s.substr(a, b - a);
    };
    while (std::getline(in, line)) {
        std::string_view l = trim(line);
        size_t hash = l.find('#');
        // Everything from the hash on is a comment; trimming again removes the blanks that stood
        // before it. A value therefore cannot contain a hash.
        if (hash != std::string_view::npos) l = trim(l.substr(0, hash));
        if (l.empty() || l[0] != '\\') continue;
        l.remove_prefix(1);
        size_t sp = 0;
        while (sp < l.size() && !std::isspace(static_cast<unsigned char>(l[sp]))) ++sp;
        // Field names are matched without regard to case, but values keep theirs: "\Category
        // SectionPara # x" gives the field "category" with the value "SectionPara".
        std::string field = lower(std::string(l.substr(0, sp)));
        std::string value(trim(l.substr(sp)));
        // A marker line without a name is skipped like any other empty field, so the lines after
        // it still belong to the previous marker.
        if (field.empty() || value.empty()) continue;
        if (field == "marker") {
            // A marker that occurs again goes on filling the same entry, and a repeated field
            // replaces its earlier value.
            cur = &res[value];
            continue;
        }
        if (cur) (*cur)[field] = value;
    }
    return res;
}

SFMEntries SFMFile(const std::string& path) {
    std::ifstream in(path);
    // A file that cannot be opened throws with its path in the message; an empty file is no error
    // and gives no entries.
    if (!in) throw std::system_error(errno, std::generic_category(), path);
    return SFMFile(in);
}

// Lays a description file over this grammar. Category and default attribute replace what was
// there, while attributes are merged; a field the file leaves out changes nothing.
void Grammar::readmrkrs(std::istream& in) {
    for (auto& [marker, fields] : SFMFile(in)) {
        if (auto it = fields.find("category"); it != fields.end()) {
            auto w = words(it->second);
            // Only the first word counts, in lower case to match the table keys. A new marker gets
            // its entry here.
            if (!w.empty()) marker_categories[marker] = lower(w[0]);
        }
        if (auto it = fields.find("defattrib"); it != fields.end()) attribmap[marker] = it->second;
        if (auto it = fields.find("attributes"); it != fields.end()) {
            auto al = attributes.find(marker);
            if (al != attributes.end()) {
                // The set drops duplicates but also sorts, so the written order is lost: "ref h?"
                // merged with "id?" becomes "h? id? ref".
                std::set<std::string> u(al->second.begin(), al->second.end());
                for (auto& w : words(it->second)) u.insert(w);
                al->second.assign(u.begin(), u.end());
            }
        }
    }
}

void Grammar::readmrkrs(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::system_error(errno, std::generic_category(), path);
    readmrkrs(in);
}

Extensions::Extensions(std::istream& in) : entries(SFMFile(in)) {
    // Lower-cased once here because applyto looks the category up by exact key: "SectionPara"
    // would not match "sectionpara".
    for (auto& [m, f] : entries)
        if (auto it = f.find("category"); it != f.end()) it->second = lower(it->second);
}

// Goes through the stream constructor, so that categories are lower-cased on this path as well.
Extensions::Extensions(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::system_error(errno, std::generic_category(), path);
    *this = Extensions(in);
}

namespace {

// Only compared as text with the xmlns values, nothing is fetched. It has to match the schema's
// declaration to the letter.
const char* const kRngNs = "http://relaxng.org/ns/structure/1.0";

// The namespace URI of an element name, resolved through the xmlns declarations in scope.
std::string nsof(const pugi::xml_node& n) {
    std::string_view name = n.name();
    size_t colon = name.find(':');
    // pugixml does not resolve namespaces itself. For "rng:value" the attribute sought is
    // "xmlns:rng", for a plain "value" it is "xmlns".
    std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    // Starts at the element itself and climbs, so the nearest declaration wins, and stops at the
    // document node. Without a declaration the result is empty and isrng answers false.
    for (pugi::xml_node p = n; p && p.type() == pugi::node_element; p = p.parent())
        if (auto a = p.attribute(attr.c_str())) return a.value();
    return {};
}

std::string_view localname(const pugi::xml_node& n) {
    std::string_view name = n.name();
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Matches whatever prefix the schema uses. The namespace comes last because it means a climb
// through the ancestors.
bool isrng(const pugi::xml_node& n, std::string_view local) {
    return n.type() == pugi::node_element && localname(n) == local && nsof(n) == kRngNs;
}

// Searches depth first in document order and returns the first match, at any nesting level. An
// empty node, which tests as false, means none was found.
pugi::xml_node finddefine(pugi::xml_node n, const std::string& name) {
    for (auto c : n.children()) {
        if (isrng(c, "define") && name == c.attribute("name").value()) return c;
        if (auto r = finddefine(c, name)) return r;
    }
    return {};
}

}  // namespace

// Adds the markers to the schema in memory and tells whether anything was added; saving is left to
// the caller. A second run on the same document finds them present and returns false.
bool Extensions::applyto(pugi::xml_document& doc) const {
    // Markers by category, in file order of names.
    std::map<std::string, std::vector<std::string>> bycat;
    for (auto& [m, f] : entries) {
        auto it = f.find("category");
        if (it == f.end()) continue;  // nothing to add without a category
        auto w = words(it->second);
        if (w.empty()) continue;
        // An unknown category is passed over without an error, and the check also keeps the at()
        // call below from throwing.
        if (!Grammar::categories().count(w[0])) continue;
        bycat[w[0]].push_back(m);
    }
    bool changed = false;
    for (auto& [cat, markers] : bycat) {
        // For "sectionpara" the define sought is "SectionPara.para.style.enum". If it is absent,
        // this category is skipped and the others still go ahead.
        auto define = finddefine(doc, Grammar::categories().at(cat) + ".style.enum");
        if (!define) continue;
        pugi::xml_node choice;
        for (auto c : define.children())
            if (isrng(c, "choice")) {
                // Only a choice directly under the define counts, and the first one is taken.
                choice = c;
                break;
            }
        if (!choice) continue;
        std::string_view cname = choice.name();
        size_t colon = cname.find(':');
        // The new element borrows the prefix of the choice, colon included: "rng:choice" leads to
        // "rng:value", "choice" to "value". With another prefix it could fall outside the
        // namespace, and isrng would not recognise it on the next run.
        std::string valname = colon == std::string_view::npos ? "value" : std::string(cname.substr(0, colon + 1)) + "value";
        for (auto& m : markers) {
            bool present = false;
            for (auto v : choice.children())
                if (isrng(v, "value") && m == v.text().get()) {
                    present = true;
                    break;
                }
            if (present) continue;
            // Each marker goes in front of all earlier ones, so new markers a and b end up as b,
            // a, followed by the existing values.
            auto v = choice.prepend_child(valname.c_str());
            v.text().set(m.c_str());
            changed = true;
        }
    }
    return changed;
}

}  // namespace tarnel
