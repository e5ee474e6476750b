// The converter end to end: the real program on real files, as a shell starts it.
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "tarnel/usjproc.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Runs the converter as a child process on small files in a scratch directory, then judges it by
// its exit status, its two output streams and the files it leaves. run() changes into that
// directory first, so the names given as arguments are relative to it. Every run in one directory
// overwrites .out and .err, and an Outcome therefore carries their text rather than their paths.
// Some tests call run() several times and build on files that earlier runs wrote.
struct Outcome {
    int status;
    std::string out, err;
};

std::string program() {
    fs::path dir(FOLVANE_BINARY_DIR);
    return fs::exists(dir / "tarnel") && fs::is_regular_file(dir / "tarnel") ? (dir / "tarnel").string()
                                                                               : (dir / "tarnel-convert").string();
}

// Runs in dir; each argument is one word (a * is left for the program to expand).
Outcome run(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& input = {}) {
    // The quotes keep the shell from splitting or expanding a word, so an argument must not hold a
    // single quote itself. The redirections belong to the program, not to cd, and are resolved
    // after the directory change.
    std::string cmd = "cd '" + dir.path().string() + "' && " + program();
    for (const auto& a : args) cmd += " '" + a + "'";
    // Without input the program gets /dev/null, so that reading standard input ends at once
    // instead of waiting on a terminal.
    if (!input.empty()) {
        testsupport::writefile(dir / ".stdin", input);
        cmd += " <.stdin";
    } else {
        cmd += " </dev/null";
    }
    cmd += " >.out 2>.err";
    const int raw = std::system(cmd.c_str());
    // system() gives a wait status, not an exit code. The -1 stands for a shell that did not exit
    // normally and matches none of the statuses expected below.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testsupport::readfile(dir / ".out"),
            testsupport::readfile(dir / ".err")};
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
    EXPECT_EQ(r.out, "GEN.usfm -> GEN.xml\n");
    std::string usx = testsupport::readfile(d / "GEN.xml");
    EXPECT_TRUE(has(usx, "code=\"GEN\">test</book>")) << usx;  // the BOM is not text

    // USX to USFM 3.0 without -o writes a .usfm file; USX to USJ by the output's extension.
    r = run(d, {"GEN.xml", "-F", "usfm3.0", "-q"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // This output has replaced the first input, with lemma="x" now written as the bare value x.
    // The -e run further down reads the rewritten file.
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
    EXPECT_FALSE(has(r.out, "->"));  // progress goes elsewhere when the data is on standard output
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
    // Status 1 goes with inputs or outputs that cannot be used, status 2 with options or option
    // values that are refused. Each row needs at least two arguments, because the failure text is
    // built from the first two.
    const Case cases[] = {
        {{"nothing*.usfm", "-F", "usx"}, 1, "No files found in ['nothing*.usfm']"},
        {{"a.usfm", "bad.xml", "-o", "single.xml"}, 1, "give a directory"},
        {{"a.usfm", "-F", "usfm"}, 1, "would replace the input"},
        {{"bad.xml", "-o", "b.usfm"}, 1, "Unable to read in ['bad.xml']"},
        {{"a.usfm", "-o", "out", "-F", "nonsense"}, 2, "Unknown output format nonsense"},
        {{"a.usfm", "-V", "-F", "usx"}, 2, "not available"},
        {{"a.usfm", "-R", "GEN 1", "-F", "usx"}, 2, "not available"},
        {{"a.usfm", "--bogus"}, 2, "bogus"},
    };
    for (const Case& c : cases) {
        Outcome r = run(d, c.args);
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << what << "\n" << r.err;
    }
    // Must stay ahead of the last run in this test, which names a.usfm as its own output.
    EXPECT_EQ(testsupport::readfile(d / "a.usfm"), kGen);  // never replaced
    EXPECT_FALSE(fs::exists(d / "single.xml"));

    // One bad input among several: the good one is converted and the run fails.
    Outcome r = run(d, {"a.usfm", "bad.xml", "-o", "out", "-F", "usj"});
    EXPECT_EQ(r.status, 1);
    // The wording differs from the case above where bad.xml is the sole input: there the run
    // reports that it was unable to read in the list.
    EXPECT_TRUE(has(r.err, "Failed to parse bad.xml")) << r.err;
    EXPECT_TRUE(fs::exists(d / "out/a.json"));
    EXPECT_FALSE(fs::exists(d / "out/bad.json"));
    // An explicit -o may name the input itself.
    r = run(d, {"a.usfm", "-o", "a.usfm"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(TarnelConvert, ParseProblemsAreReportedWithTheirPlace) {
    ScratchDir d;
    testsupport::writefile(d / "a.usfm", "\\id GEN\n\\c 1\n\\p \\v 1 text \\zzz* more\n");
    Outcome r = run(d, {"a.usfm", "-F", "usx"});
    // A recorded problem does not fail the run. The stray \zzz* is on the third line, and the
    // printed place counts lines from 0, hence the 2 below.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "GEN 1:1 (2:")) << r.err;
}
