// tarnel-versify end to end: the real program renumbering real books in a scratch folder.
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/testsupport.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

using testsupport::Outcome;

// The program runs with the scratch folder as its working directory, so tests pass bare names such
// as GEN.usfm. Calls that share a folder see the files earlier calls left, which the in-place test
// depends on.
Outcome run(const ScratchDir& dir, const std::vector<std::string>& args) {
    return testsupport::runprogram(fs::path(FOLVANE_BINARY_DIR) / "tarnel-versify", dir.path(), args);
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Names in the folder other than the program's own output captures.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        if (n != ".out" && n != ".err") names.push_back(n);
    }
    // A directory iterator gives names in no fixed order, so they are sorted before tests compare
    // them with a literal list. The order is by byte: capitals come first, as in GEN.usfm,
    // eng.vrs, org.vrs.
    std::sort(names.begin(), names.end());
    return names;
}

// eng numbers GEN 31:55 as org's GEN 32:1.
const char* kEng = "# versification \"eng\"\nGEN 31:55 = GEN 32:1\nGEN 32:1-2 = GEN 32:2-3\n";
// The last verse of each chapter: 31 ends at 54 and 32 at 33. With the mapping above, eng 31:55
// becomes 32:1 and the verses of chapter 32 move up by one.
const char* kOrg = "# versification \"org\"\nGEN 31:54 32:33\n";
// Numbered as eng has it: 31:54, 31:55, 32:1 and 32:2. In org these are 31:54, 32:1, 32:2 and
// 32:3, so one verse crosses the chapter break and two shift behind it.
const char* kBook = "\\id GEN\n\\c 31\n\\p \\v 54 Jacob offered a sacrifice.\n\\v 55 Early in the morning, Laban rose up.\n"
                    "\\c 32\n\\p \\v 1 Jacob went on his way.\n\\v 2 When he saw them.\n";

void setup(const ScratchDir& d) {
    testsupport::writefile(d / "eng.vrs", kEng);
    testsupport::writefile(d / "org.vrs", kOrg);
    testsupport::writefile(d / "GEN.usfm", kBook);
}

}  // namespace

// The three runs share one folder and build on each other: the refused run must leave the eng
// numbers for the second, and the third takes the org numbers the second wrote.
TEST(TarnelVersify, RenumbersTheInputInPlaceOnlyWhenAsked) {
    ScratchDir d;
    setup(d);
    // Writing a book over itself is refused without --replace-input, and the book kept.
    Outcome r = run(d, {"-f", "eng.vrs", "-t", "org.vrs", "GEN.usfm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "GEN.usfm: the output would replace the input")) << r.err;
    EXPECT_EQ(testsupport::readfile(d / "GEN.usfm"), kBook);
    r = run(d, {"-f", "eng.vrs", "-t", "org.vrs", "GEN.usfm", "--replace-input"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string usfm = testsupport::readfile(d / "GEN.usfm");
    EXPECT_TRUE(has(usfm, "\\c 32\n\\p \\v 1 Early in the morning")) << usfm;
    EXPECT_TRUE(has(usfm, "\\v 3 When he saw them.")) << usfm;
    EXPECT_FALSE(has(usfm, "\\v 55")) << usfm;
    // Nothing is left beside it: the new file replaced the old one by renaming.
    EXPECT_EQ(listing(d.path()), (std::vector<std::string>{"GEN.usfm", "eng.vrs", "org.vrs"}));

    // A name that does not exist is left out, and said so.
    r = run(d, {"-f", "org.vrs", "-t", "eng.vrs", "GEN.usfm", "nothere.usfm", "--replace-input"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "nothere.usfm: no such file or directory")) << r.err;
    // Going back, 32:1 is 31:55 again, so chapter 32 no longer opens with this verse.
    EXPECT_EQ(testsupport::readfile(d / "GEN.usfm").find("\\c 32\n\\p \\v 1 Early"), std::string::npos);
}

TEST(TarnelVersify, KeepWritesTheOldNumbers) {
    struct Case {
        std::vector<std::string> flags;
        const char* want;
    } cases[] = {{{"-k"}, "\\v 1 \\vp 55\\vp* Early"}, {{"--keep", "--withcnums"}, "\\v 1 \\vp 31:55\\vp* Early"}};
    for (const auto& c : cases) {
        // Each case has its own folder, so that new.usfm from the first cannot satisfy the second.
        ScratchDir d;
        setup(d);
        std::vector<std::string> args{"-f", "eng.vrs", "-t", "org.vrs", "GEN.usfm", "-o", "new.usfm"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Outcome r = run(d, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(has(testsupport::readfile(d / "new.usfm"), c.want)) << testsupport::readfile(d / "new.usfm");
        EXPECT_EQ(testsupport::readfile(d / "GEN.usfm"), kBook);  // the input is left alone
    }
}

TEST(TarnelVersify, DirectoryOfBooksIntoAnotherDirectory) {
    REQUIRE_SHARED(web, "corpus/usfm/eng-web-2013");
    REQUIRE_SHARED(vrs, "corpus/vrs");
    ScratchDir d;
    fs::create_directories(d / "in");
    fs::create_directories(d / "out");
    for (const char* b : {"02-GENeng-web.usfm", "33-JONeng-web.usfm"}) fs::copy_file(web / b, d / "in" / b);
    // A decoy: the listing of out below fails if a file that is no book is carried over.
    testsupport::writefile(d / "in" / "notes.txt", "not a book");
    Outcome r = run(d, {"-f", (vrs / "eng.vrs").string(), "-t", (vrs / "org.vrs").string(), "in", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(d / "out"), (std::vector<std::string>{"02-GENeng-web.usfm", "33-JONeng-web.usfm"}));
    // Jonah's prayer is chapter 2 from verse 1 in the original numbering: eng 1:17 moves.
    std::string jon = testsupport::readfile(d / "out" / "33-JONeng-web.usfm");
    EXPECT_TRUE(has(jon, "\\c 2\n\\p \\v 1 Yahweh prepared a great fish")) << jon.substr(0, 3000);
    // Eng 2:10 moves up by one because 1:17 became verse 1 of this chapter; in Genesis eng 32:31
    // likewise becomes 32:32.
    EXPECT_TRUE(has(jon, "\\v 11 Yahweh spoke to the fish")) << jon;
    EXPECT_TRUE(has(testsupport::readfile(d / "out" / "02-GENeng-web.usfm"), "\\v 32 The sun rose on him"));
}

// Status 1 is for a run that fails on its files, 2 for a command line that lacks something
// required. A missing book is an error here because it is the sole input; beside a book that
// exists it is just reported, as in the in-place test.
TEST(TarnelVersify, Failures) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"-f", "eng.vrs", "GEN.usfm", "EXO.usfm", "-o", "one.usfm"}, 1, "Can't map multiples files onto one"},
        {{"-f", "eng.vrs", "nothere.usfm"}, 1, "No input files found in nothere.usfm"},
        {{"-f", "eng.vrs", "GEN.usfm", "-o", "nodir/GEN.usfm"}, 1, "nodir/GEN.usfm"},
        {{"-f", "missing.vrs", "GEN.usfm"}, 1, "missing.vrs"},
        {{"GEN.usfm"}, 2, "tarnel-versify: give a versification"},
        {{"-f", "eng.vrs"}, 2, "infiles is required"},
    };
    for (const auto& c : cases) {
        ScratchDir d;
        setup(d);
        // EXO.usfm must exist, or the case with two inputs and one output could fail for a missing
        // file instead.
        testsupport::writefile(d / "EXO.usfm", "\\id EXO\n\\c 1\n\\p \\v 1 Now.\n");
        Outcome r = run(d, c.args);
        EXPECT_EQ(r.status, c.status) << c.message << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_EQ(testsupport::readfile(d / "GEN.usfm"), kBook) << c.message;
        EXPECT_FALSE(fs::exists(d / "one.usfm"));
    }
}

TEST(TarnelVersify, HelpNamesEveryOption) {
    ScratchDir d;
    Outcome r = run(d, {"--help"});
    ASSERT_EQ(r.status, 0);
    // The search is for plain substrings, so a description broken over two lines in the help text
    // would not be found.
    for (const char* o : {"--outfile", "--from", "--to", "--keep", "Add vp for change verse numbers", "--withcnums",
                          "with --keep include chapter numbers if different"})
        EXPECT_TRUE(has(r.out, o)) << o << "\n" << r.out;
}
