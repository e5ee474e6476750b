// Real Bibles: every book parses without an internal failure, and its USX read back is
// the same tree. The peer suite's expected USX is compared with ours after canonicalising.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

// The messages the parser records on purpose; anything else is an internal failure.
bool knownMessage(const std::string& m) {
    static const char* const prefixes[] = {"Bad end of attributes",
                                           "Newlines not allowed in attributes: '",
                                           "Unexpected extra text '",
                                           "Bad verse or chapter number: '",
                                           "Missing number argument in '",
                                           "Attrib marker '",
                                           "Closing '",
                                           "Unknown tag '",
                                           "Attributes following no marker",
                                           "Attributes following the text of '",
                                           "No default attribute for '",
                                           "Bad book code '",
                                           "Book identification inside '",
                                           "Character U+",
                                           "More problems found and not listed: "};
    for (auto* p : prefixes)
        if (m.rfind(p, 0) == 0) return true;
    return false;
}

std::vector<fs::path> usfmFiles(const fs::path& dir) {
    std::vector<fs::path> res;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) {
            auto ext = e.path().extension().string();
            for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (ext == ".usfm" || ext == ".sfm") res.push_back(e.path());
        }
    std::sort(res.begin(), res.end());
    return res;
}

}  // namespace

TEST(UsfmCorpus, EveryBookParsesAndRoundTripsThroughUsx) {
    REQUIRE_SHARED(dir, "corpus/usfm");
    auto files = usfmFiles(dir);
    ASSERT_GT(files.size(), 100u);
    for (auto& f : files) {
        USFMParser p(testsupport::readfile(f));
        Document d = p.parse();
        for (auto& e : p.errors) EXPECT_TRUE(knownMessage(e.message)) << f << ": " << e.message;
        cleanup(d.root);
        prettyxml(d.root);
        Document back = parsexmlstring(writexml(d.root));
        std::string report;
        EXPECT_TRUE(etCmp(d.root, back.root, true, [&](const std::string& s) { report += s + "\n"; }))
            << f << "\n" << report;
    }
}

TEST(UsfmCorpus, WholeBibleMatchesChapterAndVerseCounts) {
    REQUIRE_SHARED(dir, "corpus/usfm/eng-web-2013");
    // Genesis has 50 chapters and 1533 verses.
    for (auto& f : usfmFiles(dir)) {
        if (f.filename().string().find("GEN") == std::string::npos) continue;
        USFMParser p(testsupport::readfile(f));
        Document d = p.parse();
        int chapters = 0, verses = 0;
        d->walk([&](ParentElement* e) {
            chapters += e->tag == "chapter";
            verses += e->tag == "verse";
        });
        EXPECT_EQ(chapters, 50);
        EXPECT_EQ(verses, 1533);
        EXPECT_EQ(d->children[0]->get("code", ""), "GEN");
    }
}

// Compares our clean-up output with the peer suite's expected USX. The expected files carry
// verse and chapter identifiers and end milestones that the parser alone does not add, so
// those are removed from their side first. Cases that differ are listed; the report says why.
TEST(UsfmCorpus, PeerSuiteComparison) {
    REQUIRE_SHARED(dir, "corpus/peer-tests/usfm-grammar");
    int same = 0, differ = 0, skipped = 0;
    std::ostringstream log;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename() != "origin.usfm") continue;
        fs::path xml = e.path().parent_path() / "origin.xml";
        if (!fs::exists(xml)) {
            ++skipped;
            continue;
        }
        Document theirs;
        try {
            theirs = parsexml(xml.string());
        } catch (const std::exception&) {
            ++skipped;
            continue;
        }
        if (!theirs || theirs->tag != "usx") {
            ++skipped;
            continue;
        }
        std::vector<ParentElement*> ends;
        for (ParentElement* el : theirs->iter()) {
            if (el->tag != "verse" && el->tag != "chapter") continue;
            if (!el->has("style"))
                ends.push_back(el);  // an end milestone such as <verse eid="GEN 1:1"/>
            else
                el->erase("sid");
        }
        // Their files are indented inside notes and character runs too; whitespace there is
        // text in USX, so the indentation (a line end and spaces) is taken out again.
        auto indentation = [](const std::string& t) {
            return t.find('\n') != std::string::npos && t.find_first_not_of(" \t\r\n") == std::string::npos;
        };
        for (ParentElement* el : theirs->iter()) {
            const bool inl = el->tag == "note" || el->tag == "char";
            if (inl && indentation(el->text)) el->text.clear();
            if (el->parent && (el->parent->tag == "note" || el->parent->tag == "char") && indentation(el->tail))
                el->tail.clear();
        }
        for (ParentElement* el : ends) {  // the text after a removed milestone stays in place
            ParentElement* prev = el->getprevious();
            (prev ? prev->tail : el->parent->text) += el->tail;
            el->parent->remove(el);
        }
        USFMParser p(testsupport::readfile(e.path()));
        Document ours = p.parse();
        cleanup(ours.root);
        canonicalise(ours.root);
        canonicalise(theirs.root);
        std::string report;
        bool eq = etCmp(ours.root, theirs.root, true, [&](const std::string& s) { report += "    " + s + "\n"; });
        (eq ? same : differ)++;
        if (!eq) log << fs::relative(e.path().parent_path(), dir).string() << "\n" << report;
    }
    std::cout << "peer cases equal: " << same << ", different: " << differ << ", skipped: " << skipped << "\n";
    if (const char* out = std::getenv("USFM_PEER_REPORT")) std::ofstream(out) << log.str();
    EXPECT_GT(same + differ, 50);
    EXPECT_GT(same, 0);
}
