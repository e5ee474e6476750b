// The marker grammar and marker-description files.
#include <sstream>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "support/testsupport.h"
#include "tarnel/extension.h"

using namespace tarnel;

// Lookups that find nothing give an empty category, not an exception. "tcr10" is one of them
// although "thc12" is a cell, so a numbered marker is not accepted for just any number.
TEST(Grammar, Tables) {
    Grammar g;
    struct Case {
        const char* marker;
        const char* category;
    } cases[] = {{"p", "versepara"}, {"tcr9", "cell"}, {"thc12", "cell"}, {"w", "char"},     {"qt3-e", "milestone"},
                 {"ior", "introchar"}, {"cat", "attribute"}, {"zz", ""}, {"tcr10", ""}};
    for (auto& c : cases) EXPECT_EQ(g.category(c.marker), c.category) << c.marker;
    EXPECT_EQ(Grammar::marker_tags().at("introduction"), "intro");
    EXPECT_EQ(Grammar::marker_tags().at("footnotechar"), "char");
    EXPECT_EQ(Grammar::depth("cell"), 7);
    // depth() answers without the table: both must agree on every element
    for (auto& [el, d] : Grammar::node_depths()) EXPECT_EQ(Grammar::depth(el), d) << el;
    // Elements missing from the table get 10, which is deeper than a cell's 7. "cel" and "paras"
    // show that the whole name has to match, not merely its start.
    for (const char* other : {"whatever", "", "paras", "cel", "chapters"}) EXPECT_EQ(Grammar::depth(other), 10) << other;
    EXPECT_EQ(g.defattrib("w"), "lemma");
    // default attributes join the marker's attribute list as optional
    auto& k = g.attributes.at("k");
    EXPECT_NE(std::find(k.begin(), k.end(), "key?"), k.end());
    auto& tc = g.attributes.at("tc2");
    EXPECT_NE(std::find(tc.begin(), tc.end(), "colspan?"), tc.end());
    auto& fig = g.attributes.at("fig");
    EXPECT_NE(std::find(fig.begin(), fig.end(), "aid?"), fig.end());
    // "caption" is stored without a question mark beside "aid?", so a search of the list must use
    // the exact spelling.
    EXPECT_NE(std::find(fig.begin(), fig.end(), "caption"), fig.end());
}

TEST(Grammar, Parsetag) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"tc2-4", "tc2"}, {"thr1-2", "thr1"}, {"qt1-s", "qt1-s"}, {"p", "p"},
                 {"s1_x", "s1"},   {"tc1^a", "tc1"},  {"tcc3_b", "tcc3"}, {"t-s", "t-s"}, {"q^x", "q"}};
    // Suffixes are cut only in some cases: "tc2-4" loses "-4" and "s1_x" loses "_x", but the "-s"
    // of "qt1-s" and "t-s" belongs to the marker and stays.
    for (auto& c : cases) EXPECT_EQ(Grammar::parsetag(c.in), c.out) << c.in;
}

TEST(Grammar, MarkerFilesChangeOnlyTheirGrammar) {
    // Keywords are read in any case here, and the value "Char Extra" is stored as "char".
    std::istringstream in(
        "\\category char  # ignored: no marker yet\n"
        "\\Marker zz\n"
        "\\Category Char Extra # the first word counts\n"
        "\\Marker w\n"
        "\\DefAttrib gloss\n"
        "\\Attributes zeta alpha lemma?\n"
        "\\Marker k\n"
        "\\Endmarker k*\n");
    Grammar g;
    g.readmrkrs(in);
    EXPECT_EQ(g.category("zz"), "char");
    EXPECT_EQ(g.defattrib("w"), "gloss");
    auto& w = g.attributes.at("w");
    // The file lists zeta before alpha, so the order comes from sorting during the read and not
    // from the input.
    EXPECT_TRUE(std::is_sorted(w.begin(), w.end()));
    EXPECT_NE(std::find(w.begin(), w.end(), "zeta"), w.end());
    // "zz" was given only a category, so it has no attribute entry. Calling at() for it would
    // throw, hence count().
    EXPECT_FALSE(g.attributes.count("zz"));
    // Built after g has read its file, so a change leaking into shared tables would show up here.
    Grammar other;
    EXPECT_EQ(other.category("zz"), "");
    EXPECT_EQ(other.defattrib("w"), "lemma");
    Grammar c = g.copy();
    EXPECT_EQ(c.category("zz"), "char");
    std::istringstream fin("\\marker a # x\n\\endmarker a* # y\n\\novalue\n");
    auto f = SFMFile(fin);
    EXPECT_EQ(f.at("a").at("endmarker"), "a*");
    // A field with no value leaves no entry at all, rather than an empty one.
    EXPECT_FALSE(f.at("a").count("novalue"));
    EXPECT_THROW(g.readmrkrs("/nonexistent/markers.ext"), std::system_error);
}

TEST(Grammar, ExtensionsExtendARelaxNgGrammarOnce) {
    const char* rng =
        "<grammar xmlns=\"http://relaxng.org/ns/structure/1.0\">"
        "<define name=\"Char.char.style.enum\"><choice><value>w</value></choice></define>"
        "<define name=\"Other\"><choice><value>q</value></choice></define></grammar>";
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(rng));
    std::istringstream in("\\marker zz\n\\category CHAR\n\\marker w\n\\category char\n"
                          "\\marker yy\n\\category nosuch\n\\marker xx\n");
    Extensions ext(in);
    EXPECT_TRUE(ext.applyto(doc));
    // The second run finds its additions already present and reports no change, so applying twice
    // is harmless.
    EXPECT_FALSE(ext.applyto(doc));
    // child() returns the first match, so this is the Char define and not "Other".
    auto choice = doc.child("grammar").child("define").child("choice");
    std::vector<std::string> vals;
    for (auto v : choice.children("value")) vals.push_back(v.text().get());
    // "zz" goes in ahead of the existing value, "CHAR" having matched the Char define despite its
    // case. "w" was there already and is not repeated, while "yy" with an unknown category and
    // "xx" with none add nothing.
    EXPECT_EQ(vals, (std::vector<std::string>{"zz", "w"}));
    // a different namespace is not a RELAX NG grammar
    pugi::xml_document other;
    other.load_string("<grammar><define name=\"Char.char.style.enum\"><choice/></define></grammar>");
    EXPECT_FALSE(ext.applyto(other));
}
