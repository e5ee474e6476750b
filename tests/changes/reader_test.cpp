// Reading changes files: line forms, passes, includes, at scopes and in contexts, the
// category shortcut, and the messages for broken lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "changes/changes.h"
#include "changes/runner.h"
#include "tarnel/extension.h"
#include "tarnel/usx.h"
#include "changes/helpers.h"

using namespace folvane::changes;
using changestest::readText;
using testsupport::ScratchDir;

namespace {

// A replacement is either plain text or a callable, and a callable cannot be compared. The fixed
// word lets a table row state that one was built: "$upper{\1}" gives "<function>", while the
// escaped "\$upper{\1}" stays text.
std::string replacementText(const Change& c) {
    return std::holds_alternative<std::string>(c.replacement) ? std::get<std::string>(c.replacement)
                                                             : "<function>";
}

// A scope that names only a book is held as its code, so "at GEN" gives "GEN". Chapter, verse and
// in scopes are held in another form and give "<fn>"; a change without a scope gives the empty
// string.
std::string contextText(const Change& c) {
    if (auto* b = std::get_if<std::string>(&c.context)) return *b;
    return c.scoped() ? "<fn>" : "";
}

std::string scopedFixture() { return testsupport::readfile(changestest::fixtures() / "scoped.usfm"); }

}  // namespace

TEST(ReadChanges, LineForms) {
    struct Case {
        const char* text;
        const char* pass;
        const char* pattern;
        const char* replacement;
        const char* context;
        int line;
    };
    // The line column is the number expected in the change's location. For a change continued with
    // a backslash it is the last line it covers, hence 2 in the third row. Byte order marks are
    // dropped inside the quotes as well as at the start of the file.
    const Case cases[] = {
        {"\"a\" > \"b\"  # fix", "default", "a", "b", "", 1},
        {"# comment only\n\n  'x' > 'y'", "default", "x", "y", "", 3},
        {"\"a\" \\\n  > \"b\"", "default", "a", "b", "", 2},
        {"\xEF\xBB\xBF\"a\">\"b\"", "default", "a", "b", "", 1},
        {"\"a\xEF\xBB\xBF\xEF\xBB\xBF\" > \"b\xEF\xBB\xBF\"", "default", "a", "b", "", 1},
        {"at\t   GEN   \"x\" > \"y\"", "default", "x", "y", "GEN", 1},
        {"\"a\\\"b\" > 'c\\'d'", "default", "a\\\"b", "c\\'d", "", 1},
        {"\"a\" > \"\"", "default", "a", "", "", 1},
        {"\"(\\w+)\" > \"$upper{\\1}\"", "default", "(\\w+)", "<function>", "", 1},
        {"\"(\\w+)\" > \"\\$upper{\\1}\"", "default", "(\\w+)", "\\$upper{\\1}", "", 1},
        {"sections(one, 'two')\n\"a\" > \"b\"", "two", "a", "b", "", 2},
        {"at GEN \"x\" > \"y\"", "default", "x", "y", "GEN", 1},
        {"at GEN 1 \"x\" > \"y\"", "default", "x", "y", "<fn>", 1},
        {"in \"\\\\w .*?\\\\w\\*\": \"x\" > \"y\"", "default", "x", "y", "<fn>", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir dir;
        auto r = readText(dir, c.text);
        EXPECT_TRUE(r.errors.empty());
        EXPECT_TRUE(r.warnings.empty());
        // Stops the test on a wrong count, because the next line takes element 0.
        ASSERT_EQ(r.list(c.pass).size(), 1u);
        const Change& ch = r.list(c.pass)[0];
        // Compares the source text of the compiled pattern, so the escapes must come through as
        // written: a\"b keeps its backslash.
        EXPECT_EQ(ch.pattern->pattern(), c.pattern);
        EXPECT_EQ(replacementText(ch), c.replacement);
        EXPECT_EQ(contextText(ch), c.context);
        EXPECT_EQ(ch.location, fmt::format("{} line {}", (dir / "changes.txt").string(), c.line));
    }
}

TEST(ReadChanges, SectionsNameEveryPassAndApplyToLaterLines) {
    ScratchDir dir;
    // Pass names may be bare or quoted, with or without a space before the parenthesis. The change
    // after the first sections line goes into both passes it names.
    auto r = readText(dir, "\"a\" > \"b\"\nsections(one, \"two\")\n\"c\" > \"d\"\nsections (empty)\n");
    EXPECT_EQ(r.list("default").size(), 1u);
    ASSERT_EQ(r.list("one").size(), 1u);
    EXPECT_EQ(r.list("one")[0].pattern->pattern(), "c");
    EXPECT_EQ(r.list("two").size(), 1u);
    // Asks the map itself, because list() answers an empty list both for a pass without changes
    // and for one that does not exist. Naming a pass is enough to create it.
    EXPECT_TRUE(r.passes.count("empty"));
    // The caller's passes hold until a sections line.
    ReadOptions o;
    // These names take the place of "default" for lines before the first sections line, so no
    // default pass appears in the result.
    o.passes = {"early"};
    auto p = readText(dir, "\"a\" > \"b\"", "GEN", o);
    EXPECT_EQ(p.list("early").size(), 1u);
    EXPECT_FALSE(p.passes.count("default"));
}

TEST(ReadChanges, BrokenLinesAreReportedWithFileAndLineAndTheRestIsRead) {
    struct Case {
        const char* text;
        std::vector<std::string> errors;    // parts of the single message expected
        std::vector<std::string> warnings;  // parts of the single warning expected
        size_t changes;
    };
    // The changes column counts what is still read, so a 1 shows that the good line beside the
    // broken one survived. In the row with "a#b" the # starts a comment even between quotes, which
    // leaves only "a with an open quote. A broken in pattern gives both an error and a warning.
    const Case cases[] = {
        {"\"(a\" > \"b\"\n\"c\" > \"d\"", {"Regular expression error:", "changes.txt at line 1: \"(a\" > \"b\""}, {}, 1},
        {"at XYZ% \"x\" > \"y\"", {"at reference error:", "changes.txt at line 1, so the change is left out"}, {}, 0},
        {"\"a\\C\" > \"b\"\n\"c\" > \"d\"", {"Regular expression error:", "\\C", "at line 1"}, {}, 1},
        {"in \"(\": \"x\" > \"y\"\n\"c\" > \"d\"", {"Regular expression error:", "at line 1"},
         {"Faulty change line found in", "at line 1:\nin \"(\": \"x\" > \"y\""}, 1},
        {"\"a > \"b\"", {}, {"Faulty change line", "at line 1"}, 0},
        {"\"a#b\" > \"c\"", {}, {"Faulty change line", "\n\"a"}, 0},
        {"\"a\" > \"b\" \"c\"", {}, {"Faulty change line"}, 0},
        {"frobnicate\n\"a\" > \"b\"", {}, {"at line 1:\nfrobnicate"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScratchDir dir;
        auto r = readText(dir, c.text);
        // An empty column means that no message of that kind may appear. The size must be asserted
        // before element 0 is used below.
        ASSERT_EQ(r.errors.size(), c.errors.empty() ? 0u : 1u);
        for (const auto& part : c.errors) EXPECT_NE(r.errors[0].find(part), std::string::npos) << r.errors[0];
        ASSERT_EQ(r.warnings.size(), c.warnings.empty() ? 0u : 1u);
        for (const auto& part : c.warnings)
            EXPECT_NE(r.warnings[0].find(part), std::string::npos) << r.warnings[0];
        EXPECT_EQ(r.list().size(), c.changes);
    }
}

TEST(ReadChanges, BadAtListDropsTheChange) {
    ScratchDir dir;
    auto r = readText(dir, "at XYZ% \"x\" > \"y\"\n\"a\" > \"b\"");
    ASSERT_EQ(r.list().size(), 1u);
    // The x must stay. Had the change only lost its bad scope and become a change for the whole
    // book, the result would be "yb".
    EXPECT_EQ(runChanges(r.list(), "EXO", "xa"), "xb");
}

// Lines that used to end the whole run: each is reported with its file and line, or read,
// and the other lines still apply.
TEST(ReadChanges, HugeLinesAreReadOrReportedAndTheRestApplies) {
    // Long enough to exceed the limit on a pattern, while the same text is accepted as a
    // replacement.
    const std::string big(1'000'000, 'q');
    struct Case {
        std::string line;
        bool error;  // a message for line 1 (else the line reads as a change)
    };
    // Rows marked false expect no error, but a warning is not checked here: the second row has a
    // scope and no change, so it counts as a faulty line without an error.
    const Case cases[] = {
        {"at" + std::string(500, ' ') + "GEN \"a\" > \"A\"", false},
        {"at" + std::string(500, ' ') + "GEN", false},  // no change at all: a faulty line
        {"\"" + big + "\" > \"x\"", true},               // too large a pattern
        {"\"a\" > \"" + big + "\"", false},
        {"in \"" + big + "\": \"a\" > \"A\"", true},
        {"at GEN " + std::string(100'000, '1') + " \"a\" > \"A\"", true},
        {"\"a\" > \"" + std::string(500'000, '\\') + "x\"", false},
        {"in 'a': " + [] {
             // Adds 100 contexts to the one already written before the lambda, so the line has 101
             // in a row.
             std::string s;
             for (int i = 0; i < 100; ++i) s += "in 'a': ";
             return s;
         }() + "\"a\" > \"A\"",
         true},  // too many contexts
    };
    for (const auto& c : cases) {
        // Cuts the trace, since a whole line can be a million characters long.
        SCOPED_TRACE(c.line.substr(0, 60));
        ScratchDir dir;
        // The short second line is the probe: it must be read and work whatever becomes of the
        // line above it.
        auto r = readText(dir, c.line + "\n\"b\" > \"B\"\n");
        ASSERT_EQ(r.errors.size(), c.error ? 1u : 0u) << (r.errors.empty() ? "" : r.errors[0].substr(0, 300));
        if (c.error) {
            EXPECT_NE(r.errors[0].find("changes.txt at line 1"), std::string::npos) << r.errors[0].substr(0, 300);
            // Without the cut, the message would repeat a line of up to a million characters.
            EXPECT_LT(r.errors[0].size(), 1000u);  // the line is cut in the message
        }
        ASSERT_FALSE(r.list().empty());
        // Runs only the last record, which is the probe, so a long first line that was read as a
        // change has no part in the result.
        EXPECT_EQ(runChanges({r.list().back()}, "GEN", "b"), "B");
    }
}

TEST(ReadChanges, IncludesAreBoundedInDepthAndInLines) {
    ScratchDir dir;
    // Each file includes the next twice: without a bound the reading doubles with depth.
    for (int i = 0; i < 20; ++i)
        testsupport::writefile(dir / fmt::format("f{}.txt", i),
                               fmt::format("\"x{}\" > \"y\"\ninclude \"f{}.txt\"\ninclude \"f{}.txt\"\n", i, i + 1, i + 1));
    // With twenty files that each include the next one twice, reading them all would give 2^20 - 1
    // = 1048575 changes from the includes.
    auto r = readText(dir, "include \"f0.txt\"\n\"a\" > \"b\"\n");
    ASSERT_FALSE(r.errors.empty());
    EXPECT_NE(r.errors[0].find("is not read: includes are nested more than 16 deep"), std::string::npos) << r.errors[0];
    // The line after the include is still read, so reaching the depth limit ends that branch and
    // not the reading.
    EXPECT_EQ(r.list().back().pattern->pattern(), "a");
    // Sixteen doubling levels give 1 + 2 + ... + 2^15 = 65535 changes, well under this bound of
    // 262144.
    EXPECT_LT(r.list().size(), size_t{1} << 18);
    // A long file may be included, but not over and over.
    std::string lines;
    // One reading of the file adds 600001 lines and stays under the limit of 1000000; a second
    // would bring the sum to 1200002.
    for (int i = 0; i < 600'000; ++i) lines += "#\n";
    testsupport::writefile(dir / "long.txt", lines + "\"l\" > \"m\"\n");
    auto twice = readText(dir, "include \"long.txt\"\ninclude \"long.txt\"\n");
    ASSERT_EQ(twice.errors.size(), 1u);
    EXPECT_NE(twice.errors[0].find("line 2 is not read: includes have added more than 1000000 lines"),
              std::string::npos)
        << twice.errors[0];
    // The second include is refused as a whole, so the change at the end of the long file is there
    // once.
    EXPECT_EQ(twice.list().size(), 1u);
}

TEST(ReadChanges, IncludesAreRelativeRecursiveAndKeepTheirSections) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "sub/deeper");
    // The inner include is relative to sub, the folder of the file that holds the line. As it
    // comes after sections(late), the change it brings goes into that pass.
    testsupport::writefile(dir / "sub/inc.txt", "\"b\" > \"c\"\nsections(late)\n\"l\" > \"m\"\ninclude 'deeper/more.txt'\n");
    testsupport::writefile(dir / "sub/deeper/more.txt", "\"m\" > \"n\"\n");
    auto r = readText(dir, "\"a\" > \"b\"\ninclude \"sub/inc.txt\"\n\"c\" > \"d\"\ninclude \"missing.txt\"\n");
    // The include of missing.txt is passed over without an error.
    EXPECT_TRUE(r.errors.empty());
    ASSERT_EQ(r.list().size(), 3u);  // a, b from the include, c: the include's sections stay inside it
    // A change from an include carries the path and line number of its own file, not those of the
    // include line.
    EXPECT_EQ(r.list()[1].location, (dir / "sub/inc.txt").string() + " line 1");
    EXPECT_EQ(r.list()[2].pattern->pattern(), "c");
    ASSERT_EQ(r.list("late").size(), 2u);
    // The chain a, b, c, d works only if the include's change stands between the two lines around
    // it, in the order of the text.
    EXPECT_EQ(runChanges(r.list(), "GEN", "a"), "d");
    // The same check for the nested file: l becomes m through sub/inc.txt, then n through
    // sub/deeper/more.txt.
    EXPECT_EQ(runChanges(r.list("late"), "GEN", "l"), "n");
}

TEST(ReadChanges, IncludeCycleEndsWithAnErrorNamingTheFile) {
    ScratchDir dir;
    testsupport::writefile(dir / "b.txt", "\"b\" > \"c\"\ninclude \"changes.txt\"\n");
    auto r = readText(dir, "\"a\" > \"b\"\ninclude \"b.txt\"\ninclude \"changes.txt\"\n");
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_NE(r.errors[0].find("Include cycle in changes file " + (dir / "b.txt").string() + " at line 2"),
              std::string::npos)
        << r.errors[0];
    // Each file's own change is read once; the refused includes add no copies.
    EXPECT_EQ(r.list().size(), 2u);
}

TEST(ReadChanges, StandardHeaderIncludesTheProjectFileThreeFoldersUp) {
    ScratchDir dir;
    std::filesystem::create_directories(dir / "shared/ptx/configs/print");
    testsupport::writefile(dir / "shared/QuorelChanges.txt", "\"p\" > \"q\"\n");
    // Three folders up from print, through configs and ptx, is shared, where the project file was
    // written.
    auto r = readText(dir, standardHeader() + "\"q\" > \"r\"\n", "GEN", {}, "shared/ptx/configs/print/changes.txt");
    EXPECT_TRUE(r.errors.empty());
    EXPECT_TRUE(r.warnings.empty());
    // The project file's change has to run first: p becomes q there, and the line after the header
    // turns q into r.
    EXPECT_EQ(runChanges(r.list(), "GEN", "p"), "r");
}

TEST(ReadChanges, MissingFileGivesNothing) {
    // A changes file that is not there is no failure: the result is an empty map and nothing is
    // thrown.
    EXPECT_TRUE(readChanges("/nonexistent/changes.txt", "GEN").empty());
}

// at scopes, applied to a small book so that a wrong scope shows as a wrong result.
TEST(ReadChanges, AtScopesChangeOnlyWhatTheyName) {
    const std::string book = scopedFixture();
    struct Case {
        const char* at;
        std::vector<std::string> changed;    // lines whose "a" became "X"
        std::vector<std::string> untouched;  // lines that keep their "a"
    };
    // A whole chapter takes in its heading, and verse 0 is only what stands before verse 1. In the
    // row with a context the change also reaches the attributes between the \w markers, so lemma
    // turns into lemmX, while the verse text outside them keeps its letters.
    const Case cases[] = {
        {"at GEN 1:1-2; 2:2", {"\\v 1 X one.", "\\v 2 X two.", "\\v 2 X second \\w X\\w*."},
         {"\\v 6 a six", "\\v 1 a first.", "\\s a title"}},
        {"at GEN 2", {"\\s X title", "\\v 1 X first.", "\\v 2 X second"}, {"\\v 1 a one.", "\\v 1 a ten."}},
        {"at GEN 2:0", {"\\s X title"}, {"\\v 1 a first."}},
        {"at GEN 10", {"\\v 1 X ten."}, {"\\v 1 a one."}},
        {"at GEN 1:6 in \"\\\\w .*?\\\\w\\*\":", {"\\w X word|lemmX=\"X\"\\w* a."}, {"\\v 6 a six"}},
        {"at GEN 1:2-2:1", {"\\v 2 X two.", "\\v 3-5 X bridge.", "\\v 6 X six", "\\v 1 X first."},
         {"\\v 1 a one.", "\\v 2 a second"}},
        {"at GEN 1-2", {"\\v 1 X one.", "\\v 2 X second"}, {"\\v 1 a ten."}},
        {"at EXO 1", {}, {"\\v 1 a one."}},
        {"at GEN", {"\\v 1 X ten.", "\\s X title"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        ScratchDir dir;
        auto r = readText(dir, std::string(c.at) + " \"a\" > \"X\"");
        EXPECT_TRUE(r.errors.empty());
        auto out = runChanges(r.list(), "GEN", book);
        // The result is optional and is dereferenced below, so the test must stop here when it is
        // empty.
        ASSERT_TRUE(out);
        for (const auto& s : c.changed) EXPECT_NE(out->find(s), std::string::npos) << s << "\n" << *out;
        // Untouched lines are also looked for in the output, with their "a" in place, so a scope
        // that is too wide makes the search fail.
        for (const auto& s : c.untouched) EXPECT_NE(out->find(s), std::string::npos) << s << "\n" << *out;
    }
}

TEST(ReadChanges, AtScopesAreRangesOneRecordPerEntry) {
    ScratchDir dir;
    auto r = readText(dir, "at GEN 1:1-2; 3:5 \"x\" > \"y\"");
    // The range 1:1-2 is one record and 3:5 another; the two verses of the range do not count
    // singly.
    EXPECT_EQ(r.list().size(), 2u);
    // The scope is tied to its book: another book is left alone.
    EXPECT_EQ(runChanges(r.list(), "EXO", "\\c 1\n\\v 1 x"), "\\c 1\n\\v 1 x");
    EXPECT_EQ(runChanges(r.list(), "GEN", "\\c 1\n\\v 1 x"), "\\c 1\n\\v 1 y");
    // Ranges of any length cost what their book costs, and are not cut to a versification:
    // MAL has three chapters in the original numbering, and four in English Bibles.
    const std::string mal = "\\id MAL\n\\c 3\n\\v 18 x\n\\c 4\n\\s x\n\\v 1 x\n\\v 2 x\n\\v 7 x\n";
    struct Case {
        const char* at;
        const char* out;
    };
    // An end verse without a chapter stays in the start chapter, so 3:1-99999999 leaves chapter 4
    // alone, while 3:18-99999999:1 runs on through it. Ranges with verses pass over the heading
    // before 4:1; the chapter range 4-99999999 changes it.
    const Case cases[] = {
        {"at MAL 4:1-3", "\\id MAL\n\\c 3\n\\v 18 x\n\\c 4\n\\s x\n\\v 1 y\n\\v 2 y\n\\v 7 x\n"},
        {"at MAL 3:1-99999999", "\\id MAL\n\\c 3\n\\v 18 y\n\\c 4\n\\s x\n\\v 1 x\n\\v 2 x\n\\v 7 x\n"},
        {"at MAL 3:18-99999999:1", "\\id MAL\n\\c 3\n\\v 18 y\n\\c 4\n\\s x\n\\v 1 y\n\\v 2 y\n\\v 7 y\n"},
        {"at MAL 4-99999999", "\\id MAL\n\\c 3\n\\v 18 x\n\\c 4\n\\s y\n\\v 1 y\n\\v 2 y\n\\v 7 y\n"},
        {"at MAL 3:18-4:2", "\\id MAL\n\\c 3\n\\v 18 y\n\\c 4\n\\s x\n\\v 1 y\n\\v 2 y\n\\v 7 x\n"},
        {"at MAL 4:2-7", "\\id MAL\n\\c 3\n\\v 18 x\n\\c 4\n\\s x\n\\v 1 x\n\\v 2 y\n\\v 7 y\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto m = readText(dir, std::string(c.at) + " \"x\" > \"y\"", "MAL");
        EXPECT_TRUE(m.errors.empty()) << m.errors[0];
        // Skips only this row after a failed reading; the other rows still run.
        if (!m.errors.empty()) continue;
        // A range stays a single record however far its end lies.
        EXPECT_EQ(m.list().size(), 1u);
        EXPECT_EQ(runChanges(m.list(), "MAL", mal), c.out);
    }
}

TEST(ReadChanges, BridgesScopeByTheirLabelWhenTheBookIsGiven) {
    const std::string book = scopedFixture();
    ScratchDir dir;
    ReadOptions o;
    // Counts the requests for the document, to show that it is fetched once although two verses
    // need it.
    int asked = 0;
    o.get_usfm = [&](const std::string& bk) {
        ++asked;
        EXPECT_EQ(bk, "GEN");
        return std::make_shared<tarnel::USX>(tarnel::fromUsfmText(book));
    };
    // Verses 3 and 4 lie in the bridge 3-5: one scope for the bridge, applied once.
    auto r = readText(dir, "at GEN 1:3-4 \"a\" > \"aa\"", "GEN", o);
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(r.list().size(), 1u);
    // The replacement contains its own pattern, so a second application would show: "a" would
    // become "aaaa" instead of "aa".
    auto out = runChanges(r.list(), "GEN", book);
    EXPECT_NE(out->find("\\v 3-5 aa bridge."), std::string::npos) << *out;
    // The book's own text gives the same bridges without its document being parsed.
    ReadOptions t;
    t.booktext = book;
    auto fromtext = readText(dir, "at GEN 1:4 \"a\" > \"aa\"", "GEN", t);
    EXPECT_EQ(runChanges(fromtext.list(), "GEN", book), *out);
    // The map goes from chapter and first verse to last verse, so \v 3-5 in chapter 1 gives {1, 3}
    // and 5. The letter in 6a-7 is ignored. Neither 2-2, which spans one verse, nor 4-300 gives an
    // entry.
    EXPECT_EQ(versebridges("\\c 1\n\\v 1 a \\v 3-5 b \\v 6a-7 c\n\\c 2\n\\v 2-2 d \\v 4-300 e"),
              (std::map<std::pair<int, int>, int>{{{1, 3}, 5}, {{1, 6}, 7}}));
    // Without the document the verse is scoped by its own number, which no marker has.
    auto plain = readText(dir, "at GEN 1:4 \"a\" > \"aa\"");
    EXPECT_EQ(runChanges(plain.list(), "GEN", book), book);
    // A document that cannot be had means no bridges, not a failure.
    o.get_usfm = [](const std::string&) -> std::shared_ptr<tarnel::USX> {
        throw folvane::SyntaxError("broken");
    };
    EXPECT_EQ(readText(dir, "at GEN 1:4 \"a\" > \"aa\"", "GEN", o).list().size(), 1u);
}

TEST(ReadChanges, ReadOnceForNoBookServesEveryBookLikeAReadingForIt) {
    // Whole-file, book, chapter, verse (through a bridge) and context scopes, for the book
    // at hand and for another: the list read once and bound to each book changes it as
    // the list read for that book with its text does.
    const std::string gen = scopedFixture();
    // Only the first GEN, the code in the \id line, is replaced, so both books have the same
    // verses and differ in the code alone.
    std::string exo = gen;
    exo.replace(exo.find("GEN"), 3, "EXO");
    const std::string changes =
        "\"one\" > \"ONE\"\n"
        "at GEN \"six\" > \"SIX\"\n"
        "at EXO \"six\" > \"sixth\"\n"
        "at GEN 1:4; EXO 2 \"a\" > \"aa\"\n"
        "at gen 2:2 in \"\\\\w .*?\\\\w\\*\": \"a\" > \"A\"\n"
        "at EXO 10 \"ten\" > \"$upper{ten}\"\n";
    ScratchDir dir;
    // The empty book code keeps the changes for all books in the list, to be sorted out later by
    // forbook.
    auto once = readText(dir, changes, "");
    ASSERT_TRUE(once.errors.empty()) << once.errors[0];
    for (const std::string& text : {gen, exo}) {
        // Takes the code from the text itself: it follows the four characters of "\id ".
        const std::string book = text.substr(4, 3);
        SCOPED_TRACE(book);
        ReadOptions o;
        o.booktext = text;
        auto each = readText(dir, changes, book, o);
        // Binding needs the text as well as the code, since the verse in 1:4 lies in a bridge.
        // Four records remain for either book: GEN keeps "one", "six", 1:4 and 2:2, and EXO keeps
        // "one", "six", chapter 2 and chapter 10.
        const ChangeList bound = forbook(once.list(), book, text);
        EXPECT_EQ(runChanges(bound, book, text), runChanges(each.list(), book, text));
        // What is left out could not have touched the book.
        EXPECT_EQ(bound.size(), 4u);
    }
    auto out = runChanges(forbook(once.list(), "GEN", gen), "GEN", gen);
    EXPECT_NE(out->find("\\v 3-5 aa bridge."), std::string::npos) << *out;
    // The scope was written as "at gen", so the code is matched without regard to case, and the
    // "a" before the \w marker stays because it lies outside the context.
    EXPECT_NE(out->find("second \\w A\\w*"), std::string::npos) << *out;
}

TEST(ReadChanges, OneChapterBookVerseMeansTheVerse) {
    const std::string jud = "\\id JUD\n\\c 1\n\\s a title\n\\p\n\\v 4 a four.\n\\v 5 a five.\n\\v 6 a six.\n";
    struct Case {
        const char* at;
        const char* expect;
    };
    // A lone number is a verse here, so 5 means 1:5 and 5-6 means two verses. The numbers 1 and 0
    // are the exceptions and take the whole chapter with its heading, while 1:0 is the heading
    // alone.
    const Case cases[] = {
        {"at JUD 5", "\\s a title\n\\p\n\\v 4 a four.\n\\v 5 X five.\n\\v 6 a six.\n"},
        {"at JUD 1:5", "\\s a title\n\\p\n\\v 4 a four.\n\\v 5 X five.\n\\v 6 a six.\n"},
        {"at JUD 5-6", "\\s a title\n\\p\n\\v 4 a four.\n\\v 5 X five.\n\\v 6 X six.\n"},
        {"at JUD 1", "\\s X title\n\\p\n\\v 4 X four.\n\\v 5 X five.\n\\v 6 X six.\n"},
        {"at JUD 0", "\\s X title\n\\p\n\\v 4 X four.\n\\v 5 X five.\n\\v 6 X six.\n"},
        {"at JUD 1:0", "\\s X title\n\\p\n\\v 4 a four.\n\\v 5 a five.\n\\v 6 a six.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        ScratchDir dir;
        auto r = readText(dir, std::string(c.at) + " \"a\" > \"X\"", "JUD");
        EXPECT_TRUE(r.errors.empty());
        EXPECT_EQ(runChanges(r.list(), "JUD", jud), "\\id JUD\n\\c 1\n" + std::string(c.expect));
        // Book codes are compared in upper case: \id jud is JUD.
        EXPECT_EQ(runChanges(r.list(), "jud", jud), "\\id JUD\n\\c 1\n" + std::string(c.expect));
    }
}

TEST(ReadChanges, CategoryShortcut) {
    // The markers are listed as it, bd, but the expected patterns name bd first: the expansion
    // puts them in sorted order.
    const std::map<std::string, std::vector<std::string>> cats = {{"char", {"it", "bd"}}, {"note", {"f"}}};
    struct Case {
        const char* in;
        const char* out;
    };
    // Terms add and subtract from left to right: char+note-char leaves only f, and taking away the
    // unknown foo changes nothing. The \P form matches a character other than a backslash, or a
    // backslash not followed by one of the markers. An unknown category, like an ordinary class
    // such as \p{L}, is left as written.
    const Case cases[] = {
        {R"(\p{mkr=char})", R"((?:\\(?:bd|it)))"},
        {R"(\p{mkr = char-foo})", R"((?:\\(?:bd|it)))"},
        {R"(\P{mkr=char})", R"((?:[^\\]|\\(?!bd|it)))"},
        {R"(\p{mkr=char+note-char})", R"((?:\\(?:f)))"},
        {R"(\p{mkr=foo})", R"(\p{mkr=foo})"},
        {R"(\p{L}+)", R"(\p{L}+)"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandCategories(c.in, cats), c.out) << c.in;
    EXPECT_EQ(expandCategories(R"(\p{mkr=char})", {}), R"(\p{mkr=char})");
}

TEST(ReadChanges, CategoryShortcutFromTheGrammar) {
    auto cats = markerCategories(tarnel::Grammar::standard());
    // Checked with count first, because cats["table"] below would quietly create an empty entry.
    ASSERT_TRUE(cats.count("table"));
    EXPECT_NE(std::find(cats["table"].begin(), cats["table"].end(), "tr"), cats["table"].end());
    ScratchDir dir;
    ReadOptions o;
    o.grammar = &tarnel::Grammar::standard();
    auto r = readText(dir, R"("(\p{mkr=char}) " > "\1+" )", "GEN", o);
    ASSERT_EQ(r.list().size(), 1u);
    // Only a character marker directly followed by a space matches, so \bd and \nd get the plus.
    // The closing \bd* has a star before the space, and \p is not in the category.
    EXPECT_EQ(runChanges(r.list(), "GEN", R"(\v 1 \bd x\bd* \p y \nd z)"), R"(\v 1 \bd+x\bd* \p y \nd+z)");
}

TEST(ReadChanges, FixedCategoryPatternsCompile) {
    for (const auto& [name, pat] : cats) {
        SCOPED_TRACE(name);
        // The group holds the alternatives together, so that both anchors apply to each of them
        // and the sample must match as a whole.
        Regex re("^(?:" + pat + ")$");
        // Picks a sample marker that fits each named category; a name not listed is tried with the
        // table cell marker tcr12, so a new category needs its own sample here.
        EXPECT_TRUE(re.search(name == "para" ? "q1" : name == "char" ? "bdit" : name == "header" ? "toc2"
                              : name == "note" ? "ef" : name == "title" ? "mt2" : name == "intro" ? "imt1"
                                                                                                  : "tcr12"));
    }
}
