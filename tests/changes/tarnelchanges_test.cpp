// tarnel-changes end to end: the real program on real files.
#include <sys/wait.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testsupport.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

using testsupport::Outcome;

fs::path program() { return fs::path(FOLVANE_BINARY_DIR) / "tarnel-changes"; }

Outcome tarnelchanges(const ScratchDir& dir, const std::vector<std::string>& args) {
    return testsupport::runprogram(program(), dir.path(), args);
}

#define REQUIRE_PROGRAM()            \
    if (!fs::exists(program()))      \
    GTEST_SKIP() << program() << " is not built; skipping"

}  // namespace

TEST(TarnelChanges, AppliesToEachBookByItsIdAndReportsBrokenChanges) {
    REQUIRE_PROGRAM();
    ScratchDir dir;
    testsupport::writefile(dir / "changes.txt",
                           "at GEN \"a\" > \"G\"\n"
                           "at EXO 1:2 \"b\" > \"E\"\n"
                           "\"(c\" > \"x\"\n"
                           "\"d\" > \"\\9\"\n"
                           "\"e\" > \"f\"\n"
                           "junk line\n");
    testsupport::writefile(dir / "gen.usfm", "\\id GEN\n\\c 1\n\\v 1 a b e\n\\v 2 a b d\n");
    testsupport::writefile(dir / "exo.usfm", "\\id EXO ok\n\\c 1\n\\v 1 a b e\n\\v 2 a b d\n");
    auto r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "gen.usfm").string(),
                                 (dir / "exo.usfm").string(), "-o", (dir / "out").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(testsupport::readfile(dir / "out/gen.usfm"), "\\id GEN\n\\c 1\n\\v 1 G b f\n\\v 2 G b d\n");
    EXPECT_EQ(testsupport::readfile(dir / "out/exo.usfm"), "\\id EXO ok\n\\c 1\n\\v 1 a b f\n\\v 2 a E d\n");
    const std::string file = (dir / "changes.txt").string();
    for (const std::string& part :
         std::vector<std::string>{"Regular expression error: ", file + " at line 3", "invalid group reference 9\n at " + file + " line 4",
          "Faulty change line found in " + file + " at line 6"})
        EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    // Each message once, though both books read the file.
    EXPECT_EQ(r.err.find("at line 3"), r.err.rfind("at line 3")) << r.err;
}

TEST(TarnelChanges, OneInputToAFileOrStandardOutputAndAPass) {
    REQUIRE_PROGRAM();
    ScratchDir dir;
    testsupport::writefile(dir / "changes.txt", "\"a\" > \"b\"\nsections(late)\n\"b\" > \"c\"\n");
    testsupport::writefile(dir / "in.usfm", "\\id RUT\n\\v 1 ab\n");
    auto r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "in.usfm").string(), "-o",
                                 (dir / "result.usfm").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readfile(dir / "result.usfm"), "\\id RUT\n\\v 1 bb\n");
    r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "in.usfm").string(), "--pass", "late"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\\id RUT\n\\v 1 ac\n");
    r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "in.usfm").string(), "--pass", "nosuch"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no pass nosuch"), std::string::npos) << r.err;
}

TEST(TarnelChanges, InputWithoutIdAndUsageErrors) {
    REQUIRE_PROGRAM();
    ScratchDir dir;
    testsupport::writefile(dir / "changes.txt", "\"a\" > \"b\"\n");
    testsupport::writefile(dir / "noid.usfm", "\\c 1\n\\v 1 a\n");
    auto r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "noid.usfm").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("noid.usfm has no \\id line"), std::string::npos) << r.err;
    EXPECT_EQ(tarnelchanges(dir, {(dir / "changes.txt").string()}).status, 2);
    EXPECT_EQ(tarnelchanges(dir, {(dir / "nosuch.txt").string(), (dir / "noid.usfm").string()}).status, 2);
}

// A book is never changed behind the user's back: text that is not UTF-8 is refused with
// the line to look at, and read through the code page that --encoding names.
TEST(TarnelChanges, BookNotInUtf8IsRefusedOrReadThroughItsCodePage) {
    REQUIRE_PROGRAM();
    ScratchDir dir;
    testsupport::writefile(dir / "changes.txt", "at GEN \"caf\\u00e9\" > \"cafe\"\n");
    // CP1252: é is the byte E9, ’ the byte 92; the \id line is ASCII.
    testsupport::writefile(dir / "cp.usfm", "\\id gen\n\\c 1\n\\v 1 caf\xE9 and it\x92s\n");
    const std::string book = (dir / "cp.usfm").string();
    auto r = tarnelchanges(dir, {(dir / "changes.txt").string(), book, "-o", (dir / "out.usfm").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(book + ": line 3 is not UTF-8; use --encoding to name its code page"), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.usfm"));
    // Through its code page the accented letters come out as themselves, and the lower-case
    // \id gen is the book GEN.
    r = tarnelchanges(dir, {(dir / "changes.txt").string(), book, "--encoding", "cp1252", "-o",
                            (dir / "out.usfm").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readfile(dir / "out.usfm"), "\\id gen\n\\c 1\n\\v 1 cafe and it\u2019s\n");
    EXPECT_NE(r.err.find("wrote " + (dir / "out.usfm").string()), std::string::npos) << r.err;
    EXPECT_EQ(tarnelchanges(dir, {(dir / "changes.txt").string(), book, "--encoding", "no-such-page"}).status, 2);
}

TEST(TarnelChanges, AFailedWriteIsReported) {
    REQUIRE_PROGRAM();
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ScratchDir dir;
    testsupport::writefile(dir / "changes.txt", "\"a\" > \"b\"\n");
    testsupport::writefile(dir / "in.usfm", "\\id RUT\n\\v 1 a\n");
    auto r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "in.usfm").string(), "-o", "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
}

TEST(TarnelChanges, ABookIsWrittenOverItselfOnlyWhenAsked) {
    REQUIRE_PROGRAM();
    ScratchDir dir;
    testsupport::writefile(dir / "changes.txt", "\"a\" > \"b\"\n");
    const std::string book = "\\id RUT\n\\v 1 a\n";
    testsupport::writefile(dir / "in.usfm", book);
    fs::create_symlink("in.usfm", dir / "link.usfm");
    for (const char* out : {"in.usfm", "link.usfm"}) {
        auto r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "in.usfm").string(), "-o",
                                     (dir / out).string()});
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("the output would replace the input"), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::readfile(dir / "in.usfm"), book);
    }
    auto r = tarnelchanges(dir, {(dir / "changes.txt").string(), (dir / "in.usfm").string(), "-o",
                                 (dir / "in.usfm").string(), "--replace-input"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::readfile(dir / "in.usfm"), "\\id RUT\n\\v 1 b\n");
}

// Many books at once are changed side by side, yet everything comes out as if they were
// changed one after another: the results on standard output in input order, each book's
// messages where its turn comes, a book that cannot be read or changed in its place.
TEST(TarnelChanges, ManyBooksComeOutInInputOrder) {
    REQUIRE_PROGRAM();
    ScratchDir dir;
    testsupport::writefile(dir / "changes.txt", "\"q\" > \"$set{a}\"\n\"a\" > \"b\"\n");
    std::vector<std::string> args{(dir / "changes.txt").string()};
    std::string out, err;
    for (int i = 0; i < 40; ++i) {
        const std::string name = (dir / fmt::format("b{:02}.usfm", i)).string();
        args.push_back(name);
        if (i % 7 == 3) {
            testsupport::writefile(name, "\\c 1\n");
            err += fmt::format("tarnel-changes: {} has no \\id line naming its book\n", name);
        } else if (i % 5 == 1) {
            testsupport::writefile(name, fmt::format("\\id GEN\n\\v {} q a\n", i));
            err += fmt::format("tarnel-changes: {}: set() takes 2 arguments but was given 1\n at {} line 1\n", name,
                               (dir / "changes.txt").string());
        } else {
            testsupport::writefile(name, fmt::format("\\id EXO\n\\v {} a{}\n", i, std::string(i * 500, 'a')));
            out += fmt::format("\\id EXO\n\\v {} b{}\n", i, std::string(i * 500, 'b'));
            err += "tarnel-changes: wrote standard output\n";
        }
    }
    auto r = tarnelchanges(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}
