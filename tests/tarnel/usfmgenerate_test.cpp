// USFM writing: escaping, attribute lists by version, notes and their closing markers,
// and round trips over whole Bibles (USFM -> USX -> USFM -> USX, USX -> USJ -> USX).
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/usfmgenerate.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usjproc.h"
#include "tarnel/usx.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

// The tree goes to the writer as parsed, with no cleanup or canonicalise, so what a test finds in
// the result is the writer's own work. Nothing is caught here: an exception from the reader or the
// writer reaches the test that called.
std::string gen(const std::string& usx, const USFMGenOptions& o = {}) {
    Document d = parsexmlstring(usx);
    std::string out;
    usx2usfm(out, d.root, nullptr, o);
    return out;
}

// Parsed, cleaned up and canonicalised, ready to compare.
Document readusfm(const std::string& text, std::vector<ParseError>* errors = nullptr) {
    USFMParser p(text);
    Document d = p.parse();
    // Copied out because the parser ends with this call. The list holds what parse() recorded; the
    // two steps below add nothing to it.
    if (errors) *errors = p.errors;
    // Cleanup resolves the escapes of running text, so the tree holds plain characters by the time
    // it is canonicalised and compared.
    cleanup(d.root);
    canonicalise(d.root);
    // Blanks after a verse number are not text: the parser keeps them only after a \\vp.
    for (ParentElement* e : d->iter())
        if (e->tag == "verse") e->tail.erase(0, e->tail.find_first_not_of(' '));
    // For a tail of nothing but blanks find_first_not_of gives npos, and erase(0, npos) empties
    // it: "  In" becomes "In" and "  " becomes "". A line end or a tab stops the cut and stays.
    return d;
}

// An empty result means the trees are equal, so callers compare it with "" and a failure prints
// the differences. Should etCmp find a difference without reporting one, "differ" stands in, or
// the mismatch would look like a match.
std::string compare(const ParentElement* a, const ParentElement* b) {
    std::string report;
    if (etCmp(a, b, true, [&](const std::string& s) { report += s + "\n"; })) return {};
    return report.empty() ? "differ" : report;
}

}  // namespace

// Each case is checked twice: a piece of the written USFM is looked for, then the output is parsed
// again and compared with the source tree. The second check catches output that has the right
// piece but means something else to the parser.
TEST(UsfmGenerate, WritesTextAndMarkersByVersion) {
    struct Case {
        const char* name;
        std::string usx;
        std::string contains;
        // The default is a control character that no case holds, so a case that names nothing to
        // be absent passes this check.
        std::string absent = "\x01";
        // False where the USFM cannot give the source back. A bare \zz takes the text after it
        // into itself when read, and a sid that is left out of the output cannot be restored from
        // it.
        bool readsback = true;
    };
    const std::string book = R"(<book code="GEN" style="id"/>)";
    // The version on the root picks the rules the writer follows, so the same body can be tried
    // under several versions.
    auto doc = [&](const char* v, const std::string& body) {
        return std::string("<usx version=\"") + v + "\">" + book + body + "</usx>";
    };
    const Case cases[] = {
        {"3.1 header", doc("3.1", ""), "\\id GEN\n\n\\usfm 3.1\n"},
        {"3.0 has no usfm line", doc("3.0", ""), "\\id GEN\n", "\\usfm"},
        {"no-break space, tilde, bar, slashes", doc("3.0", "<para style=\"p\">a\u00a0b~c|d//e\\f</para>"),
         "\\p a~b\\~c\\|d\\//e\\\\f\n"},
        {"default attribute bare in 3.1", doc("3.1", R"(<para style="p"><char style="w" lemma="grace">grace</char></para>)"),
         "\\w grace|grace\\w*"},
        {"two attributes as pairs", doc("3.1", R"(<para style="p"><char style="w" lemma="grace" strong="H1">grace</char></para>)"),
         "\\w grace|lemma=\"grace\" strong=\"H1\"\\w*"},
        {"front list in 3.2", doc("3.2", R"(<para style="p"><char style="w" lemma="grace">grace</char></para>)"),
         "\\w |grace|grace\\w*"},
        {"footnote chars left open", doc("3.0", R"(<para style="p">a<note style="f" caller="+"><char style="fr">1.1 </char><char style="ft">Text</char></note></para>)"),
         "\\f + \\fr 1.1 \\ft Text\\f*", "\\fr*"},
        {"a note closes with its own marker", doc("3.0", R"(<para style="p">a<note style="x" caller="-"><char style="xo">1.1 </char><char style="xt">Gen 2</char></note></para>)"),
         "\\x - \\xo 1.1 \\xt Gen 2\\x*", "\\f*"},
        {"endnote", doc("3.0", R"(<para style="p">a<note style="fe" caller="+">Text</note></para>)"), "\\fe + Text\\fe*"},
        {"verse pubnumber in 3.0", doc("3.0", R"(<para style="p"><verse style="v" number="1" pubnumber="1a"/>In</para>)"),
         "\\v 1 \\vp 1a\\vp* In"},
        {"cell span", doc("3.0", R"(<table><row style="tr"><cell style="tc2" colspan="2" align="start">x</cell></row></table>)"),
         "\\tc2-3 x"},
        {"a span of one", doc("3.0", R"(<table><row style="tr"><cell style="tc3" colspan="1" align="start">x</cell></row></table>)"),
         "\\tc3-3 x"},
        {"periph attributes on its line", doc("3.2", R"(<periph alt="Title Page" id="title"><para style="mt">T</para></periph>)"),
         "\\periph Title Page|id=\"title\"\n"},
        {"bare milestone", doc("3.0", R"(<para style="p">a<ms style="zz" x-bare="true"/> b</para>)"), "a\\zz b", "\x01",
         false},
        {"milestone with its default attribute", doc("3.1", R"(<para style="p">a<ms style="qt-s" who="Pilate"/>b</para>)"),
         "a\\qt-s|Pilate\\*b"},
        {"milestone with attributes", doc("3.1", R"(<para style="p">a<ms style="qt-s" sid="q1" who="Pilate"/>b</para>)"),
         "a\\qt-s|sid=\"q1\" who=\"Pilate\"\\*b"},
        {"sidebar category before 3.2", doc("3.1", R"(<sidebar style="esb" category="People"><para style="p">x</para></sidebar>)"),
         "\\esb \\cat People\\cat*\n\\p x\n"},
        {"3.1.1 follows the 3.1 rules", doc("3.1.1", R"(<para style="p"><char style="w" lemma="grace">grace</char></para>)"),
         "\\w grace|grace\\w*"},
        {"a run in a run has +", doc("3.1", R"(<para style="p"><char style="wj">Jesus <char style="nd">Lord</char> said</char></para>)"),
         "\\wj Jesus \\+nd Lord\\+nd* said\\wj*"},
        {"a run in a note's run has +, the note's own runs none",
         doc("3.1", R"(<para style="p">a<note style="f" caller="+"><char style="ft">x <char style="w">y</char></char></note></para>)"),
         "\\f + \\ft x \\+w y\\+w*\\f*"},
        {"closed is no attribute", doc("3.1", R"(<para style="p">a<note style="f" caller="+"><char style="fr" closed="false">1.1: </char><char style="ft" closed="false">x</char></note></para>)"),
         "\\f + \\fr 1.1: \\ft x\\f*", "closed"},
        {"a run left open is written open", doc("3.1", R"(<para style="p">a <char style="bd" closed="false">b</char></para><para style="q">c</para>)"),
         "\\p a \\bd b\n\\q c", "\\bd*"},
        {"an open run with text after it is closed", doc("3.1", R"(<para style="p"><char style="bd" closed="false">b</char> c</para>)"),
         "\\bd b\\bd* c"},
        {"no sid on verses", doc("3.2", R"(<para style="p"><verse style="v" number="1" sid="GEN 1:1"/>a<verse eid="GEN 1:1"/></para>)"),
         "\\v 1 a", "sid", false},
        {"no sid on chapters", doc("3.2", R"(<chapter style="c" number="1" sid="GEN 1"/><para style="p">a</para><chapter eid="GEN 1"/>)"),
         "\\c 1\n", "sid", false},
        {"no vid on paragraphs", doc("3.2", R"(<para style="q" vid="GEN 1:1">b</para>)"), "\\q b", "vid"},
        {"milestones keep sid in 3.2", doc("3.2", R"(<para style="p">a<ms style="qt-s" sid="q1" who="Pilate"/>b</para>)"),
         "a\\qt-s|sid=\"q1\" who=\"Pilate\"\\*b"},
    };
    for (const Case& c : cases) {
        std::string out = gen(c.usx);
        EXPECT_NE(out.find(c.contains), std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(out.find(c.absent), std::string::npos) << c.name << "\n" << out;
        // What is written reads back as the tree it was written from.
        if (!c.readsback) continue;
        // Parsed again because gen keeps its own tree. It is canonicalised like the tree read
        // back, but not cleaned up: that step resolves USFM escapes, and text from XML has none.
        Document a = parsexmlstring(c.usx);
        canonicalise(a.root);
        Document b = readusfm(out);
        b->set("version", a->get("version", ""));
        EXPECT_EQ(compare(a.root, b.root), "") << c.name << "\n" << out;
    }
}

TEST(UsfmGenerate, UnicodeEscapesOnlyFrom32) {
    const std::string body = "<book code=\"GEN\" style=\"id\"/><para style=\"p\">e\u0301</para></usx>";
    EXPECT_NE(gen("<usx version=\"3.2\">" + body, {.escapes = "\\u0300-\\u036F"}).find("e\\u0301"), std::string::npos);
    EXPECT_NE(gen("<usx version=\"3.1\">" + body, {.escapes = "\\u0300-\\u036F"}).find("e\u0301"), std::string::npos);
}

TEST(UsfmGenerate, UnknownElementIsASyntaxError) {
    // The unknown element follows a valid book element, so writing is under way when it is met. It
    // is refused rather than left out.
    EXPECT_THROW(gen("<usx><book code=\"GEN\" style=\"id\"/><bogus/></usx>"), folvane::SyntaxError);
}

TEST(UsfmGenerate, VidLineOnlyWhenTheParagraphDoesNotFollowOn) {
    // Ends inside the open root, with GEN 1:1 as the last verse reached; each check adds one more
    // paragraph and the closing tag.
    const std::string head = R"(<usx version="3.0"><book code="GEN" style="id"/><chapter style="c" number="1"/>)"
                             R"(<para style="p"><verse style="v" number="1"/>a</para>)";
    EXPECT_EQ(gen(head + R"(<para style="q" vid="GEN 1:1">b</para></usx>)").find("\\vid"), std::string::npos);
    // After verse 1 a paragraph of verse 7 cannot be placed from what precedes it, so a \vid
    // milestone goes on a line of its own before the marker.
    EXPECT_NE(gen(head + R"(<para style="q" vid="GEN 1:7">b</para></usx>)").find("\\vid|GEN 1:7\\*\n\\q b"),
              std::string::npos);
    // A paragraph that goes on with a bridge names the bridge.
    const std::string bridge = R"(<usx version="3.0"><book code="GEN" style="id"/><chapter style="c" number="1"/>)"
                               R"(<para style="p"><verse style="v" number="1-2"/>a</para>)";
    EXPECT_EQ(gen(bridge + R"(<para style="q" vid="GEN 1:1-2">b</para></usx>)").find("\\vid"), std::string::npos);
}

TEST(UsfmGenerate, FixedCasesRoundTripInEveryVersion) {
    const char* const texts[] = {
        "\\id GEN\n\\c 1\n\\p \\v 1 In the \\w beginning|lemma=\"x\" strong=\"H7\"\\w* God~made \\\\ and \\| //\n",
        "\\id GEN\n\\c 1\n\\p \\v 1 a\\f + \\fr 1.1 \\ft b \\+w c\\+w*\\f* d \\x - \\xo 1.1 \\xt Gen 2\\x*\n",
        "\\id GEN\n\\c 2 \\ca 3\\ca*\n\\p \\v 1 \\va 2\\va* \\vp 1a\\vp* text\n\\v 2-3 more\n",
        "\\id GEN\n\\c 1\n\\tr \\th1 A \\thr2-3 B\n\\tr \\tc1 x \\tc2 y\n\\p \\v 1 \\qt-s |who=\"Pilate\"\\*Said\\qt-e\\*\n",
        "\\id GEN\n\\c 1\n\\p \\v 1 \\fig caption|src=\"a.png\" size=\"col\" ref=\"1:1\"\\fig* \\jmp x|link-href=\"y\"\\jmp*\n",
        // Slashes in text next to each other and next to a break (//).
        "\\id GEN\n\\c 1\n\\p \\v 1 a\\/// b\\/\\/// c \\/\\/\\/ d //\\w e\\/\\w*\n",
        // A note char followed by text, even a blank, is closed: left open it takes it.
        "\\id GEN\n\\c 1\n\\p \\v 1 a\\f + \\fr 1.1\\fr* \\ft b\\ft* \\f* c\n",
        // A note's own attributes: before 3.2 a closing list, after its last char closed.
        "\\id GEN\n\\c 1\n\\p \\v 1 a\\f + \\fr 1.1 \\ft b\\ft*|id=\"n1\"\\f* c\\f + d|id=\"n2\"\\f*\n",
        // A remark line is read as it stands from 3.2 on, and by the 3.1 rules after \usfm 3.1.
        "\\id GEN\n\\rem a \\\\ b\\// c ~ | d\n\\c 1\n\\p \\v 1 x\n",
        // A remark with no \usfm line before it (no book) is read as it stands in every version.
        "\\rem a\\+ft* b\n",
        // Chapters and verses marked by a form of \c or \v keep their own marker.
        "\\id GEN\n\\c_x 1\n\\p \\v_y 1 a\n\\v 2 b\n",
    };
    // Each text is parsed once and its tree written under three versions. Since the same tree is
    // compared and written again, the writer must leave it unchanged.
    for (const char* t : texts) {
        std::vector<ParseError> errs;
        Document a = readusfm(t, &errs);
        // The message after << is built only when the assertion fails, so errs[0] is not touched
        // while the list is empty. A failure here ends the whole test, not just this text.
        ASSERT_TRUE(errs.empty()) << t << ": " << errs[0].message;
        for (const char* v : {"3.0", "3.1", "3.2"}) {
            a->set("version", v);
            std::string out;
            usx2usfm(out, a.root);
            Document b = readusfm(out);
            b->set("version", v);
            EXPECT_EQ(compare(a.root, b.root), "") << v << "\n" << t << "\n" << out;
        }
    }
}

namespace {

std::vector<fs::path> usfmFiles(const fs::path& dir) {
    std::vector<fs::path> res;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && isusfmtype(filetype(e.path().string()))) res.push_back(e.path());
    // Directory iteration has no set order; sorting makes each run go through the books, and
    // report failures, in the same order.
    std::sort(res.begin(), res.end());
    return res;
}

}  // namespace

// Every book of every Bible: USFM -> USX -> USFM (in the book's own version and in 3.0,
// 3.1 and 3.2) -> USX gives the same tree, and so does USX -> USJ -> USX. The
// documentation fragments only round trip when they parse without a recorded problem.
TEST(UsfmGenerate, CorpusRoundTrips) {
    REQUIRE_SHARED(dir, "corpus/usfm");
    int books = 0, skipped = 0;
    for (const fs::path& f : usfmFiles(dir)) {
        std::vector<ParseError> errs;
        Document a = readusfm(testsupport::readfile(f), &errs);
        if (!errs.empty()) {
            ++skipped;
            continue;
        }
        ++books;
        // Kept before the loop overwrites the version on the tree. A book without one counts as
        // 3.0.
        const std::string own = a->get("version", "3.0");
        // The book's own version goes first. When it is also one of the three fixed ones it is
        // simply run twice.
        for (std::string v : {own, std::string("3.0"), std::string("3.1"), std::string("3.2")}) {
            a->set("version", v);
            std::string out;
            // A throw ends the test at this book, while a difference below is noted and the next
            // book still runs.
            ASSERT_NO_THROW(usx2usfm(out, a.root)) << f;
            Document b = readusfm(out);
            b->set("version", v);
            std::string diff = compare(a.root, b.root);
            EXPECT_EQ(diff, "") << f << " as " << v;
            // One differing version is enough for a book, so the rest are not tried; the USJ check
            // below still runs.
            if (!diff.empty()) break;
        }
        // The tree now has the version last tried, 3.2 unless the loop broke off. Unlike above, no
        // version is set on the result, so what USJ carries is compared as it comes.
        Document j = parseusj(writeusj(a.root));
        EXPECT_EQ(compare(a.root, j.root), "") << f << " through USJ";
    }
    std::cout << "books round-tripped: " << books << ", with recorded problems: " << skipped << "\n";
    // Without a lower bound the test would pass on an empty corpus, or on one where nearly every
    // book was skipped.
    EXPECT_GT(books, 100);
}
