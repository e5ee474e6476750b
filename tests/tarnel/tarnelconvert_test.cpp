// The converter end to end: the real program on real files, as a shell starts it.
#include <sys/wait.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "tarnel/usjproc.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"
#include "usxwellformed.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

using testsupport::Outcome;

std::string program() {
    fs::path dir(FOLVANE_BINARY_DIR);
    return fs::exists(dir / "tarnel") && fs::is_regular_file(dir / "tarnel") ? (dir / "tarnel").string()
                                                                               : (dir / "tarnel-convert").string();
}

// The USX files under dir and when each was last written.
std::map<fs::path, fs::file_time_type> usxfiles(const fs::path& dir) {
    std::map<fs::path, fs::file_time_type> r;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && (e.path().extension() == ".xml" || e.path().extension() == ".usx"))
            r[e.path()] = e.last_write_time();
    return r;
}

// Runs the converter; every USX it writes, to a file or to standard output, must be
// well-formed XML.
Outcome run(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& input = {}) {
    const auto before = usxfiles(dir.path());
    Outcome r = testsupport::runprogram(program(), dir.path(), args, input);
    for (const auto& [f, t] : usxfiles(dir.path())) {
        if (auto old = before.find(f); old == before.end() || old->second != t) {
            EXPECT_EQ(usxtest::wellformed(testsupport::readfile(f)), "") << f;
        }
    }
    if (r.out.rfind("<?xml", 0) == 0) {
        EXPECT_EQ(usxtest::wellformed(r.out), "") << "standard output";
    }
    return r;
}

// Verse 2 runs on from \p into \q, so one paragraph starts inside a verse; the vid check relies on
// that, and the last eid check on the second chapter.
const std::string kGen = "\xEF\xBB\xBF\\id GEN test\n\\c 1\n\\p \\v 1 In the beginning \\w God|lemma=\"x\"\\w*.\n"
                         "\\v 2 Then~more.\n\\q text of 2\n\\c 2\n\\p \\v 1 End.\n";

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(TarnelConvert, InfersFormatsAndWritesBesideTheInput) {
    ScratchDir d;
    testsupport::writefile(d / "GEN.usfm", kGen);
    Outcome r = run(d, {"GEN.usfm", "-F", "usx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "GEN.usfm -> GEN.xml\n");
    std::string usx = testsupport::readfile(d / "GEN.xml");
    EXPECT_TRUE(has(usx, "code=\"GEN\">test</book>")) << usx;  // the BOM is not text

    // USX to USFM 3.0 without -o writes a .usfm file; USX to USJ by the output's extension.
    r = run(d, {"GEN.xml", "-F", "usfm3.0", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(testsupport::readfile(d / "GEN.usfm"), "\\w God|x\\w*"));
    r = run(d, {"GEN.xml", "-o", "out.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    tarnel::Document j = tarnel::parseusj(testsupport::readfile(d / "out.json"));
    tarnel::Document x = tarnel::parsexml((d / "GEN.xml").string());
    EXPECT_TRUE(tarnel::etCmp(j.root, x.root, false));

    // -e adds the milestones.
    r = run(d, {"GEN.usfm", "-o", "ms.usx", "-e"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ms = testsupport::readfile(d / "ms.usx");
    EXPECT_TRUE(has(ms, "<verse eid=\"GEN 1:1\" />")) << ms;
    EXPECT_TRUE(has(ms, "vid=\"GEN 1:2\"")) << ms;
    EXPECT_TRUE(has(ms, "<chapter eid=\"GEN 2\" />")) << ms;
}

TEST(TarnelConvert, StandardInputAndOutput) {
    ScratchDir d;
    Outcome r = run(d, {"-", "-I", "usfm", "-F", "usj"}, kGen);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\"type\": \"USJ\"")) << r.out;
    EXPECT_FALSE(has(r.out, "->"));  // progress goes to standard error
    testsupport::writefile(d / "a.usfm", kGen);
    r = run(d, {"a.usfm", "-o", "-", "-F", "usx"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "<usx version=")) << r.out;
}

TEST(TarnelConvert, SeveralInputsWithAWildcardIntoADirectory) {
    ScratchDir d;
    testsupport::writefile(d / "a.usfm", kGen);
    testsupport::writefile(d / "b.usfm", kGen);
    fs::create_directory(d / "out");
    // The quoted * reaches the program unexpanded. The directory out exists already, so -o names a
    // place for one file per input.
    Outcome r = run(d, {"*.usfm", "-o", "out", "-F", "usj"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(d / "out/a.json"));
    EXPECT_TRUE(fs::exists(d / "out/b.json"));
}

TEST(TarnelConvert, ErrorsAndExitStatuses) {
    ScratchDir d;
    testsupport::writefile(d / "a.usfm", kGen);
    testsupport::writefile(d / "bad.xml", "<usx><para style=\"p\">unclosed</usx>");
    fs::create_directory(d / "out");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"nothing*.usfm", "-F", "usx"}, 1, "No files found in ['nothing*.usfm']"},
        {{"a.usfm", "bad.xml", "-o", "single.xml"}, 1, "give a directory"},
        {{"a.usfm", "-F", "usfm"}, 1, "would replace the input"},
        {{"bad.xml", "-o", "b.usfm"}, 1, "Unable to read in ['bad.xml']"},
        {{"a.usfm", "-o", "out", "-F", "nonsense"}, 2, "Unknown output format nonsense"},
        {{"a.usfm", "-g", "x.rng", "-F", "usx"}, 2, "only with -V"},
        {{"a.usfm", "-V", "-g", "none.rng", "-F", "usx"}, 1, "none.rng: no such grammar file"},
        {{"a.usfm", "-V", "--timeout", "0", "-F", "usx"}, 2, "timeout"},
        {{"a.usfm", "-R", "GEN 1:1-", "--text"}, 2, "Bad reference list GEN 1:1-"},
        {{"a.usfm", "--text", "-F", "usx"}, 2, "--text needs -R"},
        {{"a.usfm", "-R", "GEN 3", "--text"}, 1, "a.usfm: Chapter reference GEN 3 out of range"},
        {{"a.usfm", "-R", "GEN 1:7", "-o", "x.usfm"}, 1, "a.usfm: Reference verse GEN 1:7 out of range"},
        {{"a.usfm", "--bogus"}, 2, "bogus"},
    };
    for (const Case& c : cases) {
        Outcome r = run(d, c.args);
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << what << "\n" << r.err;
    }
    EXPECT_EQ(testsupport::readfile(d / "a.usfm"), kGen);  // never replaced
    EXPECT_FALSE(fs::exists(d / "single.xml"));

    // One bad input among several: the good one is converted and the run fails.
    Outcome r = run(d, {"a.usfm", "bad.xml", "-o", "out", "-F", "usj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Failed to parse bad.xml")) << r.err;
    EXPECT_TRUE(fs::exists(d / "out/a.json"));
    EXPECT_FALSE(fs::exists(d / "out/bad.json"));
    // An output that is the input, by its own name or through a link, needs --replace-input.
    fs::create_symlink("a.usfm", d / "link.usfm");
    for (const char* out : {"a.usfm", "link.usfm", "./a.usfm"}) {
        r = run(d, {"a.usfm", "-o", out, "-F", "usx"});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_TRUE(has(r.err, "a.usfm: the output would replace the input; give another output or --replace-input"))
            << r.err;
        EXPECT_EQ(testsupport::readfile(d / "a.usfm"), kGen);
    }
    r = run(d, {"a.usfm", "-o", "a.usfm", "--replace-input"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// The output is written as it is made, into a temporary file beside the target: a failure
// half way leaves the old file as it was and no temporary behind, and is told once.
TEST(TarnelConvert, AFailureWhileWritingLeavesTheOldOutput) {
    ScratchDir d;
    // The writer has written the book line and a paragraph when it meets the element it
    // does not know.
    testsupport::writefile(d / "odd.xml", "<usx version=\"3.1\"><book code=\"GEN\" style=\"id\">x</book>"
                                          "<para style=\"p\">text</para><bogus/></usx>");
    testsupport::writefile(d / "old.usfm", "what was there");
    Outcome r = run(d, {"odd.xml", "-o", "old.usfm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "odd.xml -> old.usfm\nFailed to write old.usfm: bogus\n");
    EXPECT_EQ(testsupport::readfile(d / "old.usfm"), "what was there");
    for (const auto& f : fs::directory_iterator(d.path()))
        EXPECT_NE(f.path().filename().string().rfind(".old.usfm", 0), 0) << f.path();

    // A device is written in place; a full one fails naming it once.
    testsupport::writefile(d / "a.usfm", kGen);
    r = run(d, {"a.usfm", "-o", "/dev/full", "-F", "usj"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "a.usfm -> /dev/full\n/dev/full: cannot write: No space left on device\n");
}

TEST(TarnelConvert, FollowsTheCommandLineConventions) {
    ScratchDir d;
    testsupport::writefile(d / "GEN.usfm", kGen);
    Outcome r = run(d, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "tarnel ")) << r.out;
    r = run(d, {"--help"});
    EXPECT_TRUE(has(r.out, "Usage: tarnel ")) << r.out;  // the name, not the path
    EXPECT_TRUE(has(r.out, "Exit status:")) << r.out;
    EXPECT_TRUE(has(r.out, "--usfm-version")) << r.out;
    // An unknown option is named as such, on one line, even with the input missing.
    r = run(d, {"--bogus"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tarnel: unknown option --bogus (see tarnel --help)\n");
    // -v keeps setting the USFM version.
    r = run(d, {"GEN.usfm", "-v", "3.0", "-o", "-", "-F", "usfm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "\\usfm")) << r.out;
    // A range of a book that no input holds is an error naming it.
    r = run(d, {"GEN.usfm", "-R", "EXO 1:1", "--text"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "No input holds EXO 1:1")) << r.err;
    // A failed write to standard output fails the run.
    r = run(d, {"GEN.usfm", "-o", "/dev/full", "-F", "usx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "/dev/full: cannot write: No space left on device")) << r.err;
}

TEST(TarnelConvert, ParseProblemsAreReportedWithTheirPlace) {
    ScratchDir d;
    testsupport::writefile(d / "a.usfm", "\\id GEN\n\\c 1\n\\p \\v 1 text \\zzz* more\n");
    Outcome r = run(d, {"a.usfm", "-F", "usx"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "a.usfm: GEN 1:1 (2:")) << r.err;
}

TEST(TarnelConvert, ValidatingParser) {
    ScratchDir d;
    testsupport::writefile(d / "good.usfm", kGen);
    testsupport::writefile(d / "bad.usfm", "\\id GEN x\n\\c 1\n\\p\n\\v 1 text \\bd bold\\it*\n");
    std::string big = "\\id GEN x\n\\c 1\n\\p\n";
    for (int v = 1; v < 2000; ++v) big += "\\v " + std::to_string(v) + " some \\bd text\\bd* here\n";
    testsupport::writefile(d / "big.usfm", big);

    // A bad file is reported with its place, and the run goes on to the next one.
    Outcome r = run(d, {"-V", "bad.usfm", "good.usfm", "-F", "usx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Failed to parse bad.usfm: line 4, column 19: \\it* closes \\it, which is not open"))
        << r.err;
    EXPECT_FALSE(fs::exists(d / "bad.xml"));
    tarnel::Document usx = tarnel::parsexml((d / "good.xml").string());
    r = run(d, {"good.usfm", "-o", "toolkit.xml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(tarnel::etCmp(usx.root, tarnel::parsexml((d / "toolkit.xml").string()).root, true));

    // The validating writer, from USX and from USFM read by the validating parser.
    r = run(d, {"-V", "good.xml", "-o", "-", "-F", "usfm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(has(r.out, "\\usfm")) << r.out;  // a 3.0 book has no version line
    EXPECT_TRUE(has(r.out, "\\w God| lemma=\"x\"\\w*")) << r.out;
    r = run(d, {"-V", "good.usfm", "-v", "3.1", "-o", "out.usfm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(testsupport::readfile(d / "out.usfm"), "\\usfm 3.1\n"));

    // The deadline applies to each file; the time-out says where the parser had got to.
    r = run(d, {"-V", "--timeout", "0.000001", "big.usfm", "good.usfm", "-F", "usx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Failed to parse big.usfm: line ")) << r.err;
    EXPECT_TRUE(has(r.err, "parse timed out")) << r.err;
    r = run(d, {"-V", "--timeout", "60", "big.usfm", "-F", "usx"});
    EXPECT_EQ(r.status, 0) << r.err;

    // Another grammar: this one knows only the book line.
    testsupport::writefile(d / "idonly.rng", R"(<grammar xmlns="http://relaxng.org/ns/structure/1.0"
        xmlns:usfm="urn:tarnel:usfm-grammar:1">
  <start><ref name="Scripture"/></start>
  <define name="Scripture"><element name="usx"><element name="book">
    <attribute name="style"><usfm:match before="'\'" match="id" after="' '"/></attribute>
    <attribute name="code"><usfm:match match="/[A-Z0-9]{3}/" after="/\s*/"/></attribute>
  </element></element></define>
</grammar>)");
    testsupport::writefile(d / "id.usfm", "\\id RUT\n");
    r = run(d, {"-V", "-g", "idonly.rng", "id.usfm", "good.usfm", "-F", "usx"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "Failed to parse good.usfm: line 1")) << r.err;
    EXPECT_TRUE(has(testsupport::readfile(d / "id.xml"), "code=\"RUT\"")) << r.err;
}

TEST(TarnelConvert, ExtractsReferences) {
    ScratchDir d;
    testsupport::writefile(d / "a.usfm", kGen);
    testsupport::writefile(d / "b.usfm", "\\id GEN t\n\\h Gen\n\\mt Genesis\n\\c 1\n\\p \\v 1 A.\n\\v 2 B.\n");

    // The plain text, one range a line; a range of another book is named on stderr, and
    // since no input holds it the run fails once the others are written.
    Outcome r = run(d, {"a.usfm", "-R", "GEN 1:2; EXO 2:1", "-R", "GEN 2", "--text"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Then\u00A0more. text of 2\nEnd.\n");
    EXPECT_TRUE(has(r.err, "a.usfm: not in GEN: EXO 2:1")) << r.err;
    EXPECT_TRUE(has(r.err, "No input holds EXO 2:1")) << r.err;
    // With an input for each book, every range is found.
    testsupport::writefile(d / "exo.usfm", "\\id EXO\n\\c 2\n\\p \\v 1 A man.\n");
    r = run(d, {"a.usfm", "exo.usfm", "-R", "GEN 1:2; EXO 2:1", "--text"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Then\u00A0more. text of 2\nA man.\n");

    // A document of only the asked ranges, in the output format asked for.
    r = run(d, {"a.usfm", "-R", "GEN 2", "-o", "part.usfm"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string usfm = testsupport::readfile(d / "part.usfm");
    EXPECT_TRUE(has(usfm, "\\id GEN")) << usfm;
    EXPECT_TRUE(has(usfm, "\\c 2")) << usfm;
    EXPECT_TRUE(has(usfm, "\\v 1 End.")) << usfm;
    EXPECT_FALSE(has(usfm, "beginning")) << usfm;
    r = run(d, {"a.usfm", "-R", "GEN 1:2", "-o", "part.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string usj = testsupport::readfile(d / "part.json");
    EXPECT_TRUE(has(usj, "text of 2")) << usj;
    EXPECT_FALSE(has(usj, "End.")) << usj;

    // --intro brings the material before chapter 1; without it only the headers come.
    r = run(d, {"b.usfm", "-R", "GEN 1:2", "--intro", "-F", "usfm", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\\mt Genesis")) << r.out;
    EXPECT_TRUE(has(r.out, "\\v 2 B.")) << r.out;
    EXPECT_FALSE(has(r.out, "\\v 1")) << r.out;
    r = run(d, {"b.usfm", "-R", "GEN 1:2", "-F", "usfm", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "\\h Gen")) << r.out;
    EXPECT_FALSE(has(r.out, "\\mt")) << r.out;
}
