// tarnel-refs end to end: the real program with its arguments as a shell passes them.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/testsupport.h"

namespace fs = std::filesystem;

using testsupport::ScratchDir;

namespace {

using testsupport::Outcome;

// Each argument is passed as one word; `input` goes to standard input.
Outcome tarnelrefs(const std::vector<std::string>& args, const std::string& input = {}) {
    ScratchDir dir;
    return testsupport::runprogram(fs::path(FOLVANE_BINARY_DIR) / "tarnel-refs", dir.path(), args, input);
}

}  // namespace

TEST(TarnelRefs, JoinsItsArgumentsAndWritesTheListBack) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"GEN", "1:1-5;", "3:2,4;", "EXO", "2"}, "GEN 1:1-5; 3:2,4; EXO 2\n"},
        {{"GEN 1:1", "-", "5"}, "GEN 1:1-5\n"},
        {{"RUT JON"}, "RUT; JON\n"},
        {{"GEN 50:1-EXO 2:3"}, "GEN 50:1-end; EXO 1:1-2:3\n"},
        {{"MAT 5:3!p[2]"}, "MAT 5:3!p[2]\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = tarnelrefs(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "(no arguments)" : c.args.front());
    }
}

// With the default versification (org): Malachi has three chapters, Joel 2 has 27 verses,
// Psalms 150 psalms. A start beyond them keeps its numbers; no range runs backwards.
TEST(TarnelRefs, RangesAcrossBooksFollowTheDefaultVersification) {
    struct Case { const char* text; const char* out; };
    const Case cases[] = {
        {"MAL 4:6-MAT 1:1", "MAL 4:6; MAT 1:1\n"},
        {"MAL 3:24-MAT 1:1", "MAL 3:24-end; MAT 1:1\n"},
        {"JOL 2:28-AMO 1:1", "JOL 2:28-4:end; AMO 1:1\n"},
        {"PSA 151:1-PRO 1:1", "PSA 151:1; PRO 1:1\n"},
        {"PSA 150:6-PRO 1:1", "PSA 150:6-end; PRO 1:1\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = tarnelrefs({c.text});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << c.text;
    }
}

TEST(TarnelRefs, RangeIntoAnUnknownBookFailsNamingIt) {
    const Outcome r = tarnelrefs({"GEN 3-XYZ 2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tarnel-refs: Unknown book XYZ at the end of range GEN 3-XYZ 2\n");
}

TEST(TarnelRefs, BadListFailsWithTheReadingError) {
    // The first list spells out its type so that the loop can deduce it for the other two.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-", "GEN", "1"}, {"GEN 1:1-3-5"}, {"GEN 1:1:2:3"}}) {
        const Outcome r = tarnelrefs(args);
        EXPECT_EQ(r.status, 1) << args.front();
        EXPECT_EQ(r.out, "") << args.front();
        EXPECT_NE(r.err.find("tarnel-refs: "), std::string::npos) << r.err;
    }
    // The error names the whole text read.
    EXPECT_NE(tarnelrefs({"-", "GEN", "1"}).err.find("Bad - in - GEN 1 (- GEN 1)"), std::string::npos);
}

TEST(TarnelRefs, ReadsOneListALineFromStandardInput) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
        const Outcome r = tarnelrefs(args, "GEN 1:1 - 5\r\n\nRUT JON\nGEN 1:1-\nEXO 2\n");
        EXPECT_EQ(r.status, 1);  // one list could not be read; the others are still written
        EXPECT_EQ(r.out, "GEN 1:1-5\n\nRUT; JON\nEXO 2\n");
        EXPECT_NE(r.err.find("tarnel-refs: standard input, line 4: "), std::string::npos) << r.err;
    }
}
