/*
 * Tests the chain that turns an input PDF into an output PDF by running a list of actions, along
 * with the UUID, file-moving and watermark helpers. An action gets the chain, a file to read and a
 * file to write; later actions read what the one before wrote in the chain's temporary directory.
 * A run can end in four ways: the output path comes back, an empty result comes with a reported
 * error, an empty result comes with a note, or an exception is thrown. Tests work in a scratch
 * directory and mostly check both the message and the files left on disk. Several of them start
 * the qpdf program through the shell, and some fork child processes.
 */
#include "finishing/finishing.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include "errors.h"
#include "pdf/pdfobj.h"
#include "support/mkpdf.h"
#include "support/testsupport.h"

using namespace folvane::pdf;
using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Writes a PDF of `pages` pages, each drawing its own number as text.
void makepdf(const fs::path& path, int pages) {
    std::vector<std::string> contents;
    for (int i = 1; i <= pages; ++i)
        contents.push_back("BT /F1 24 Tf 72 720 Td (page " + std::to_string(i) + ") Tj ET\n");
    // One content stream makes one page, so the page count equals the number of strings. The text
    // "(page N)" can later be searched for in a decoded stream to tell which page it came from.
    mkpdf::write(path, contents);
}

// Returns the raw status of std::system, so only a comparison with 0 is meaningful: 0 says that
// qpdf ran and found neither errors nor warnings. The single quotes let the path contain spaces.
int qpdfcheck(const fs::path& p) {
    return std::system(("qpdf --check '" + p.string() + "' >/dev/null 2>&1").c_str());
}

// Collects what a chain reports, in order. The callback holds a pointer to this object, so a
// Recorder must stay in place and outlive the chain; the tests declare it first so that it is
// destroyed last.
struct Recorder {
    std::vector<std::string> messages;
    std::function<void(const std::string&)> reporter() {
        return [this](const std::string& m) { messages.push_back(m); };
    }
};

// An action that copies its input, or reports an error.
Action copying(std::vector<fs::path>* seen = nullptr) {
    // The pointer is captured by value, so the vector must outlive the action. The input is noted
    // before the copy, which means that an empty vector proves the action was never entered.
    return [seen](FinishingChain&, const fs::path& in, const fs::path& out) {
        if (seen) seen->push_back(in);
        // Without options copy_file throws if the target exists, so this also requires the chain
        // to hand over an output path that is not yet taken.
        fs::copy_file(in, out);
    };
}

// Reports through the chain and then returns normally. No exception is involved, so the chain has
// to look at its own error state after the action to know that it must stop.
Action failing(const std::string& message) {
    return [message](FinishingChain& chain, const fs::path&, const fs::path&) { chain.show_error(message); };
}

}  // namespace

TEST(Finishing, Uuid4IsRandomVersion4) {
    // The fixed 4 opening the third group is the version. The fourth group opens with 8, 9, a or
    // b, the four hex digits whose top two bits are 10, which mark the variant.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto u = uuid4();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    // The set drops duplicates, so a single repeated value would give 99 here.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Finishing, UserErrorsBeforeAnyActionRuns) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    // Differs from the first file only in case, which needs a case-sensitive file system. Since
    // the file does exist, the second case below can only fail on its extension.
    makepdf(dir / "IN.PDF", 1);
    struct Case {
        std::optional<fs::path> input;
        bool withaction;
        std::string message;
    };
    // Each row has exactly one thing wrong, so the expected message cannot be hidden by another
    // check that happens to come first.
    const Case cases[] = {
        {std::nullopt, true, "You need to select an input file!"},
        {dir / "IN.PDF", true, "You must select an input file with a .pdf extension."},
        {dir / "in.pdf", false, "There is nothing to do! Select at least one action before clicking Process."},
    };
    for (const auto& c : cases) {
        Recorder rec;
        FinishingChain chain(rec.reporter());
        std::vector<Action> actions;
        if (c.withaction) actions.push_back(copying());
        EXPECT_FALSE(chain.process(c.input, dir / "out.pdf", actions));
        EXPECT_TRUE(chain.errored());
        // An assertion rather than an expectation, because the next line indexes the vector and
        // must not run when nothing was reported.
        ASSERT_EQ(rec.messages.size(), 1u);
        EXPECT_EQ(rec.messages[0], c.message);
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    }
}

TEST(Finishing, ActionsRunInOrderEachOnThePreviousFile) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 2);
    Recorder rec;
    FinishingChain chain(rec.reporter());
    std::vector<fs::path> seen;
    // Both copies share one vector, so its order is the order of execution: entry 0 is the user's
    // own file and entry 1 is the intermediate file that the first copy wrote.
    auto result = chain.process(dir / "in.pdf", dir / "out.pdf", {copying(&seen), copying(&seen)});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, dir / "out.pdf");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], dir / "in.pdf");
    EXPECT_EQ(seen[1].parent_path(), chain.tmpdir());
    EXPECT_EQ(seen[1].extension(), ".pdf");
    // Two plain copies must give the same bytes, which shows that the chain itself does not
    // rewrite the document on the way through.
    EXPECT_EQ(testsupport::readfile(dir / "out.pdf"), testsupport::readfile(dir / "in.pdf"));
    EXPECT_TRUE(chain.tmp_file_1.empty());
    EXPECT_TRUE(rec.messages.empty());
}

TEST(Finishing, AnErrorStopsTheChainAndLeavesTheOutputAlone) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    testsupport::writefile(dir / "out.pdf", "earlier run");
    Recorder rec;
    FinishingChain chain(rec.reporter());
    std::vector<fs::path> seen;
    // The first action returns without throwing, so only the recorded error can keep the second
    // from running. The existing output must survive, which means it may not be cleared in
    // advance.
    EXPECT_FALSE(chain.process(dir / "in.pdf", dir / "out.pdf", {failing("first failed"), copying(&seen)}));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(rec.messages, std::vector<std::string>{"first failed"});
    EXPECT_EQ(testsupport::readfile(dir / "out.pdf"), "earlier run");
}

TEST(Finishing, LastActionWritingNothing) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    // Neither writes nor reports, so the chain can notice the lack of a result only by looking for
    // the output file.
    const Action silent = [](FinishingChain&, const fs::path&, const fs::path&) {};
    {
        Recorder rec;
        FinishingChain chain(rec.reporter());
        EXPECT_FALSE(chain.process(dir / "in.pdf", dir / "out.pdf", {silent}));
        EXPECT_EQ(rec.messages, std::vector<std::string>{"File not created as expected!"});
    }
    {
        // A file of that name from an earlier run is opened unchanged.
        testsupport::writefile(dir / "out.pdf", "earlier run");
        Recorder rec;
        FinishingChain chain(rec.reporter());
        // An optional compared with a path is equal only when it holds a value, so this checks for
        // success and for the returned path at once.
        EXPECT_EQ(chain.process(dir / "in.pdf", dir / "out.pdf", {silent}), dir / "out.pdf");
        EXPECT_TRUE(rec.messages.empty());
        EXPECT_EQ(testsupport::readfile(dir / "out.pdf"), "earlier run");
    }
}

TEST(Finishing, TemporaryDirectoryGoesWithTheChain) {
    fs::path tmp;
    {
        FinishingChain chain([](const std::string&) {});
        tmp = chain.tmpdir();
        EXPECT_TRUE(fs::is_directory(tmp));
        // A file inside makes the directory non-empty, so the chain must delete recursively when
        // it is destroyed at the end of this block.
        testsupport::writefile(tmp / "left.pdf", "x");
    }
    EXPECT_FALSE(fs::exists(tmp));
}

TEST(Finishing, MoveFileAcrossFileSystems) {
    ScratchDir dir;
    struct stat a {}, b {};
    // Different device numbers mean different file systems, where a plain rename fails with EXDEV
    // and the contents have to be copied. On a single file system the test would not reach that
    // path, so it is skipped.
    if (stat("/dev/shm", &a) != 0 || stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    // This file lies outside the scratch directory, so a random name keeps parallel test runs from
    // clashing.
    const fs::path from = fs::path("/dev/shm") / ("folvane-move-" + uuid4() + ".pdf");
    testsupport::writefile(from, "new contents");
    testsupport::writefile(dir / "out.pdf", "old contents");
    movefile(from, dir / "out.pdf");
    EXPECT_EQ(testsupport::readfile(dir / "out.pdf"), "new contents");
    EXPECT_FALSE(fs::exists(from));
    // Catches any intermediate copy that the move might leave next to its target.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "out.pdf") << "left behind: " << e.path();
}

TEST(Watermark, ChecksTheWatermarkName) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    makepdf(dir / "mark.PDF", 1);
    struct Case {
        std::optional<fs::path> mark;
        std::string message;
    };
    const Case cases[] = {
        {std::nullopt, "You need to select a file for the watermark!"},
        {dir / "mark.PDF", "You must select a file with .pdf extension for the watermark."},
    };
    for (const auto& c : cases) {
        Recorder rec;
        FinishingChain chain(rec.reporter());
        // Called directly rather than through process, so the messages come from the watermark
        // step itself and not from a check that the chain makes before its actions.
        _run_watermark(chain, c.mark, dir / "in.pdf", dir / "out.pdf");
        EXPECT_EQ(rec.messages, std::vector<std::string>{c.message});
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    }
}

// The names of the XObjects a page draws, in drawing order, and whether each comes
// before the page's first text object.
static std::vector<std::pair<std::string, bool>> drawn(QPDFObjectHandle page) {
    // Contents may be one stream or an array of streams. The parts are joined with a newline so
    // that the last token of one cannot run into the first token of the next.
    std::string content;
    auto contents = page.getKey("/Contents");
    if (contents.isArray())
        for (auto& s : contents.getArrayAsVector()) content += decodeddata(s) + "\n";
    else
        content = decodeddata(contents);
    std::vector<std::pair<std::string, bool>> out;
    ContentTokenizer tok(content);
    std::string lastname;
    bool seentext = false;
    // In a content stream the operand comes before its operator, so the last name seen when Do
    // arrives is the object drawn. For "/W Do BT /F1 24 Tf ET" the result is one pair, /W and
    // true: /F1 replaces the remembered name, but no Do follows it. A Do after BT would give
    // false.
    for (auto t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
        if (t.kind == TokKind::Name) lastname = std::string(t.text);
        if (t.kind == TokKind::Regular && t.text == "BT") seentext = true;
        if (t.kind == TokKind::Regular && t.text == "Do") out.emplace_back(lastname, !seentext);
    }
    return out;
}

TEST(Watermark, DrawsTheFirstWatermarkPageBeneathEveryPage) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 5);
    makepdf(dir / "mark.pdf", 3);
    Recorder rec;
    FinishingChain chain(rec.reporter());
    auto result = chain.process(dir / "in.pdf", dir / "out.pdf",
                                {[&](FinishingChain& c, const fs::path& in, const fs::path& out) {
                                    _run_watermark(c, dir / "mark.pdf", in, out);
                                }});
    // The message vector is checked for being empty before it is indexed, since a run can fail
    // without having reported anything.
    ASSERT_TRUE(result) << (rec.messages.empty() ? "" : rec.messages[0]);
    EXPECT_EQ(qpdfcheck(dir / "out.pdf"), 0);

    auto doc = PdfDocument::open((dir / "out.pdf").string());
    ASSERT_EQ(doc.pages().size(), 5u);
    // Holds the object id of the form on the first page. Pages that each had their own copy of the
    // watermark would show different ids, and the output would grow with the page count.
    std::optional<QPDFObjGen> form;
    for (auto& page : doc.pages()) {
        auto ops = drawn(page);
        // The input pages draw only text, so the one Do on each page must be the watermark.
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_TRUE(ops[0].second) << "watermark drawn after the page's own text";
        auto xobj = page.getKey("/Resources").getKey("/XObject").getKey(ops[0].first);
        ASSERT_TRUE(xobj.isStream());
        if (!form) form = xobj.getObjGen();
        EXPECT_EQ(xobj.getObjGen(), *form) << "every page should share one watermark form";
        // Only the first page of the watermark file is used.
        EXPECT_NE(decodeddata(xobj).find("(page 1)"), std::string::npos);
    }
}

TEST(Watermark, BadInputEndsTheRunWithoutOutput) {
    ScratchDir dir;
    makepdf(dir / "good.pdf", 2);
    testsupport::writefile(dir / "text.pdf", "this is not a PDF at all\n");
    auto good = testsupport::readfile(dir / "good.pdf");
    // Keeps the first third of a valid file, so the header is there but the end of the file, with
    // its cross-reference data, is missing.
    testsupport::writefile(dir / "truncated.pdf", good.substr(0, good.size() / 3));
    // Gives the file the user password "secret" and the owner password "owner" with a 256-bit key.
    // It cannot be opened without one of them, and the chains below are given none.
    ASSERT_EQ(std::system(("qpdf --encrypt secret owner 256 -- '" + (dir / "good.pdf").string() + "' '" +
                           (dir / "locked.pdf").string() + "'").c_str()),
              0);
    {
        // A valid document with no pages at all, which therefore has no first page to serve as a
        // watermark.
        QPDF q;
        q.emptyPDF();
        const fs::path out = dir / "empty.pdf";  // the writer keeps the name
        QPDFWriter w(q, out.c_str());
        w.write();
    }
    struct Case {
        std::string input, mark;
    };
    // The faults are spread over both sides: three rows have a bad input with a good watermark,
    // two have a good input with a bad watermark.
    const Case cases[] = {
        {"text.pdf", "good.pdf"},      {"locked.pdf", "good.pdf"}, {"good.pdf", "empty.pdf"},
        {"good.pdf", "text.pdf"},      {"missing.pdf", "good.pdf"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        FinishingChain chain(rec.reporter());
        auto action = [&](FinishingChain& ch, const fs::path& in, const fs::path& out) {
            _run_watermark(ch, dir / c.mark, in, out);
        };
        try {
            chain.process(dir / c.input, dir / "out.pdf", {action});
            // Reached only if nothing was thrown. Only the project's own error type is caught, so
            // any other exception escaping from process fails the test.
            ADD_FAILURE() << c.input << " with " << c.mark << " should fail";
        } catch (const folvane::Error& e) {
            EXPECT_NE(std::string(e.what()).find(".pdf"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "out.pdf")) << c.input;
        // The chain is still alive here, so its directory still exists and must already be empty.
        // Cleaning up is not left to the destructor.
        for (const auto& e : fs::directory_iterator(chain.tmpdir()))
            ADD_FAILURE() << "temporary file left: " << e.path();
    }
    // The truncated file is repaired by qpdf and still gives a document.
    Recorder rec;
    FinishingChain chain(rec.reporter());
    try {
        chain.process(dir / "truncated.pdf", dir / "out.pdf",
                      {[&](FinishingChain& ch, const fs::path& in, const fs::path& out) {
                          _run_watermark(ch, dir / "good.pdf", in, out);
                      }});
    } catch (const folvane::Error&) {
    }
    // Either outcome is accepted for the damaged file, failure or success, but an output that does
    // exist must pass the qpdf check.
    if (fs::exists(dir / "out.pdf")) {
        EXPECT_EQ(qpdfcheck(dir / "out.pdf"), 0);
    }
}

TEST(Watermark, RealBookWithTheWatermarkFixture) {
    REQUIRE_SHARED(book, "fixtures/pdf/book-16.pdf");
    REQUIRE_SHARED(mark, "fixtures/pdf/watermark.pdf");
    ScratchDir dir;
    watermarkpdf(book, mark, dir / "out.pdf");
    EXPECT_EQ(qpdfcheck(dir / "out.pdf"), 0);
    auto doc = PdfDocument::open((dir / "out.pdf").string());
    auto orig = PdfDocument::open(book.string());
    ASSERT_EQ(doc.pages().size(), 16u);
    for (auto& page : doc.pages()) {
        auto ops = drawn(page);
        // Real pages may draw images of their own, so more than one entry is allowed. Only the
        // first must be the watermark, and it must come before any text.
        ASSERT_FALSE(ops.empty());
        EXPECT_TRUE(ops[0].second);
    }
    // The catalogue keeps its outlines and named destinations.
    EXPECT_TRUE(doc.Root().hasKey("/Outlines"));
    // Compared with the original rather than required, because the key may be absent from the
    // source document as well.
    EXPECT_EQ(doc.Root().hasKey("/Names"), orig.Root().hasKey("/Names"));
}

TEST(Finishing, NothingToWriteIsItsOwnOutcome) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    testsupport::writefile(dir / "out.pdf", "earlier run");
    Recorder errors, notes;
    // The second callback receives notes, kept apart from errors so that the test can tell which
    // of the two channels a message took.
    FinishingChain chain(errors.reporter(), notes.reporter());
    const Action same = [](FinishingChain& c, const fs::path&, const fs::path&) { c.nothingwritten("No differences"); };
    // The result is empty just as after an error, so a caller has to ask errored() to tell the two
    // outcomes apart. The leading copy means that an intermediate file exists when the run ends.
    EXPECT_FALSE(chain.process(dir / "in.pdf", dir / "out.pdf", {copying(), same}));
    EXPECT_FALSE(chain.errored());
    EXPECT_TRUE(errors.messages.empty());
    EXPECT_EQ(notes.messages, std::vector<std::string>{"No differences"});
    EXPECT_EQ(testsupport::readfile(dir / "out.pdf"), "earlier run");
}

// Whatever fails inside an action reaches the user as one line that names the input as the
// user gave it, never the chain's private files.
TEST(Finishing, FailuresNameTheUsersInputOnce) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    struct Case {
        std::string name;
        std::function<void(const fs::path& in)> fail;
        std::string want;  // after "<input>: "
    };
    const std::vector<Case> cases = {
        {"names the private file", [](const fs::path& in) { throw folvane::ValueError(in.string() + ": page 2: broken"); },
         "page 2: broken"},
        {"a library phrase alone", [](const fs::path&) { throw folvane::ValueError("expected a rectangle, got [0 0 200]"); },
         "expected a rectangle, got [0 0 200]"},
        {"out of memory", [](const fs::path&) { throw std::bad_alloc(); }, "there is not enough memory to finish it"},
        {"several lines", [](const fs::path&) { throw folvane::ValueError("one\ntwo"); }, "one two"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        FinishingChain chain(rec.reporter());
        const Action failing = [&](FinishingChain&, const fs::path& in, const fs::path&) { c.fail(in); };
        try {
            // The copy comes first so that the failing action is given an intermediate file. As
            // the only action it would read the user's own file, and a leaked private path could
            // not be seen.
            chain.process(dir / "in.pdf", dir / "out.pdf", {copying(), failing});
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const folvane::ValueError& e) {
            // Full equality also proves the conversion: bad_alloc must arrive as a ValueError, and
            // the line break in "one\ntwo" must have become a space.
            EXPECT_EQ(std::string(e.what()), (dir / "in.pdf").string() + ": " + c.want) << c.name;
        }
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    }
}

TEST(Finishing, AFileWithoutPagesIsRefused) {
    ScratchDir dir;
    {
        QPDF q;
        q.emptyPDF();
        const std::string out = (dir / "empty.pdf").string();  // the writer keeps the name
        QPDFWriter w(q, out.c_str());
        w.write();
    }
    Recorder rec;
    FinishingChain chain(rec.reporter());
    std::vector<fs::path> seen;
    // The copy would succeed on this file, so the refusal has to come from the chain's look at the
    // page count before the first action.
    EXPECT_FALSE(chain.process(dir / "empty.pdf", dir / "out.pdf", {copying(&seen)}));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(rec.messages, std::vector<std::string>{(dir / "empty.pdf").string() + ": PDF has no pages."});
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// Every destination fault is reported before any action runs, naming the user's file,
// and leaves every file as it was.
TEST(Finishing, DestinationsAreCheckedBeforeAnyWork) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    makepdf(dir / "mark.pdf", 1);
    fs::create_symlink(dir / "in.pdf", dir / "link.pdf");
    // A hard link is the same file under an unrelated name. Comparing or resolving paths cannot
    // reveal that, so this row needs a check of file identity.
    fs::create_hard_link(dir / "in.pdf", dir / "hard.pdf");
    fs::create_directory(dir / "folder.pdf");
    const std::string original = testsupport::readfile(dir / "in.pdf");
    const std::string thisinput = ": this is the input file; choose another output file so that the input is kept";
    struct Case {
        std::string name;
        fs::path output;
        std::string message;
        // The default lets rows without a further action leave this field out.
        std::vector<Action> extra = {};
    };
    const std::vector<Case> cases = {
        {"the input itself", dir / "in.pdf", (dir / "in.pdf").string() + thisinput},
        {"the input by another path", dir / "." / "in.pdf", (dir / "." / "in.pdf").string() + thisinput},
        {"a link to the input", dir / "link.pdf", (dir / "link.pdf").string() + thisinput},
        {"a hard link to the input", dir / "hard.pdf", (dir / "hard.pdf").string() + thisinput},
        {"a folder", dir / "folder.pdf",
         (dir / "folder.pdf").string() + ": this is a folder; choose a file name for the output"},
        {"a missing folder", dir / "gone" / "out.pdf", (dir / "gone").string() + ": the output folder does not exist"},
        // sysfs takes no new files, whoever asks, though access() says it would.
        {"a folder that takes no files", "/sys/out.pdf", "/sys: cannot write in the output folder: Permission denied"},
        {"the watermark", dir / "mark.pdf",
         (dir / "mark.pdf").string() + ": this file is read by the run; choose another output file so that it is kept",
         {watermarkaction(dir / "mark.pdf")}},
        {"a diff without its file", dir / "out.pdf", "You need to select a file for computing the diff!",
         {diffaction({}, {})}},
        {"a malformed sheet size", dir / "out.pdf",
         "Format of sheet dimensions not understood. Please specify in format \"width, height\"",
         {repaginateaction({.sheetsize = "210mm x 297mm"}, {})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        FinishingChain chain(rec.reporter());
        std::vector<fs::path> seen;
        // The recording copy goes first and the action under test after it. A fault belonging to
        // the second action must therefore be found before the first one runs, or the copy would
        // show up in the vector.
        std::vector<Action> actions = {copying(&seen)};
        actions.insert(actions.end(), c.extra.begin(), c.extra.end());
        EXPECT_FALSE(chain.process(dir / "in.pdf", c.output, actions));
        EXPECT_EQ(rec.messages, std::vector<std::string>{c.message});
        EXPECT_TRUE(seen.empty()) << "an action ran";
        EXPECT_EQ(testsupport::readfile(dir / "in.pdf"), original);
        EXPECT_TRUE(fs::is_empty(chain.tmpdir()));
    }
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    // The missing folder must not have been created as a side effect of checking it.
    EXPECT_FALSE(fs::exists(dir / "gone"));
    // Nothing is left beside the outputs either.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".plisset-"), std::string::npos) << e.path();
}

// Asked for, the output may replace the input, by any of its names.
TEST(Finishing, ReplaceInputLetsTheOutputBeTheInput) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    fs::create_symlink(dir / "in.pdf", dir / "link.pdf");
    Recorder rec;
    FinishingChain chain(rec.reporter());
    chain.replace_input = true;
    // Writes two pages where the input had one, so the page count at the end tells the new
    // contents from the old.
    const Action marking = [](FinishingChain&, const fs::path&, const fs::path& out) { makepdf(out, 2); };
    EXPECT_EQ(chain.process(dir / "in.pdf", dir / "in.pdf", {marking}), dir / "in.pdf");
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(PdfDocument::open((dir / "in.pdf").string()).pages().size(), 2u);
}

// A full disk is said as such, naming the disk that is full, never a private file.
TEST(Finishing, AFullTemporaryDiskIsNamed) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 1);
    Recorder rec;
    FinishingChain chain(rec.reporter());
    // A writer that meets a full disk: /dev/full answers every write with ENOSPC.
    const Action full = [](FinishingChain&, const fs::path&, const fs::path& out) {
        const int fd = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(fd, 0);
        // The error number is saved at once because close may overwrite it. The exception names
        // the private output path on purpose, so that the chain has to replace it.
        const bool wrote = ::write(fd, "x", 1) == 1;
        const int err = errno;
        ::close(fd);
        if (!wrote) throw std::system_error(err, std::generic_category(), "writing " + out.string());
    };
    try {
        chain.process(dir / "in.pdf", dir / "out.pdf", {copying(), full});
        ADD_FAILURE() << "no failure";
    } catch (const folvane::ValueError& e) {
        const std::string text = e.what();
        // The expected text names the parent of the chain's directory, the folder the user can
        // change through TMPDIR, and not the private directory inside it.
        EXPECT_EQ(text, (dir / "in.pdf").string() + ": No space left on device for temporary files in " +
                            chain.tmpdir().parent_path().string() + " (TMPDIR chooses another folder)");
    }
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    EXPECT_TRUE(fs::is_empty(chain.tmpdir()));
}

// What a crash left in the temporary folder more than a day ago goes when a chain starts;
// what is recent, still in use, or not a chain's own stays.
TEST(Finishing, StaleTemporaryFoldersOfCrashedRunsAreRemoved) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    // A process id nobody has: a child that has ended and been waited for.
    const pid_t gone = fork();
    // The child leaves through _exit so that it runs none of the exit handlers and buffer flushes
    // inherited from the test program.
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string dead = "plisset-" + std::to_string(gone) + "-";
    const std::string alive = "plisset-" + std::to_string(getpid()) + "-";
    // Says whether the folder gets an old time stamp and whether it is expected to be gone. Only
    // the row that is old, carries a dead process id and has the chain's name pattern expects
    // removal; the other rows each miss one of these.
    struct Case {
        std::string name;
        bool old, removed;
    };
    const Case cases[] = {
        {dead + "AbC123", true, true},    {dead + "Recent", false, false}, {alive + "InUse1", true, false},
        {"plisset-notmine", true, false}, {"other-" + std::to_string(gone) + "-AbC123", true, false},
    };
    // 49 hours is well over the one-day limit, so clock rounding cannot affect the result.
    const auto daysago = fs::file_time_type::clock::now() - std::chrono::hours(49);
    for (const auto& c : cases) {
        fs::create_directory(tmp / c.name);
        testsupport::writefile(tmp / c.name / "half.pdf", "%PDF");
        // The time is set last because creating a file in a folder updates the folder's
        // modification time and would make it recent again.
        if (c.old) fs::last_write_time(tmp / c.name, daysago);
    }
    // A link is never followed, however it is named.
    fs::create_directory(dir / "kept");
    fs::create_directory_symlink(dir / "kept", tmp / (dead + "Link12"));
    {
        const char* before = std::getenv("TMPDIR");
        // Copied into a string because the pointer from getenv may become invalid once setenv
        // changes the variable.
        const std::string saved = before ? before : "";
        ::setenv("TMPDIR", tmp.c_str(), 1);
        // The variable needs to be set only while the constructor runs, which picks the directory
        // and does the cleaning. It is restored right after, so that later tests are not affected.
        FinishingChain chain([](const std::string&) {});
        if (before) ::setenv("TMPDIR", saved.c_str(), 1);
        else ::unsetenv("TMPDIR");
        EXPECT_EQ(chain.tmpdir().parent_path(), tmp);
    }
    for (const auto& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
    // exists follows links, so this holds only if both the link and its target are still there.
    EXPECT_TRUE(fs::exists(tmp / (dead + "Link12")));
    EXPECT_TRUE(fs::exists(dir / "kept"));
}

// plisset-cli stopped by INT, TERM or HUP at any moment of a run, the final move to the
// output included, leaves nothing in TMPDIR and nothing half written beside the output.
TEST(Finishing, AStoppedRunLeavesNoTemporaryFile) {
    ScratchDir dir;
    // A temporary folder on another file system (tmpfs) makes the final move a copy.
    const fs::path tmp = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / ("plisset-test-" + uuid4()) : dir / "tmp";
    fs::create_directory(tmp);
    std::vector<std::string> pages;
    // 120 filled pages make a run long enough for signals to land at different stages of it.
    for (int i = 0; i < 120; ++i) pages.push_back("0 0.5 1 rg 10 10 180 280 re f BT /F1 24 Tf 20 100 Td (p) Tj ET\n");
    mkpdf::write(dir / "in.pdf", pages);
    const std::string program = std::string(FOLVANE_BINARY_DIR) + "/plisset-cli";
    // Built before the fork because putenv keeps the pointer instead of copying. The string must
    // stay alive in the child until exec.
    const std::string tmpenv = "TMPDIR=" + tmp.string();
    auto start = [&] {
        const pid_t pid = fork();
        if (pid == 0) {
            ::putenv(const_cast<char*>(tmpenv.c_str()));
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::dup2(null, 1);
            execl(program.c_str(), "plisset-cli", "--format", "CMYK", "--repaginate", "4",
                  (dir / "in.pdf").c_str(), (dir / "out.pdf").c_str(), static_cast<char*>(nullptr));
            // Reached only if exec failed. Status 127 then makes the first full run fail its
            // assertion, instead of letting every later round look like a stopped run.
            _exit(127);
        }
        return pid;
    };
    // One whole run says how long a run takes here, so that the signals can be spread
    // over all of it, from its start to its last steps.
    const auto before = std::chrono::steady_clock::now();
    int status = 0;
    waitpid(start(), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto whole = std::chrono::steady_clock::now() - before;
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    const int rounds = 24;
    int finished = 0, stopped = 0;
    for (int round = 0; round < rounds; ++round) {
        const int sig = signals[round % 3];
        SCOPED_TRACE("signal " + std::to_string(sig) + " in round " + std::to_string(round));
        // Removed in each round so that an output found afterwards can only come from this round.
        fs::remove(dir / "out.pdf");
        const pid_t pid = start();
        ASSERT_GE(pid, 0);
        // The delay grows evenly with the round and divides by 20: round 0 signals at once, round
        // 10 after half a run, round 20 after a whole one and round 23 after 1.15 runs. A child
        // that has already ended is still unreaped at that point, so its process id cannot have
        // passed to another process.
        std::this_thread::sleep_for(whole * round / (rounds - 4));
        ::kill(pid, sig);
        waitpid(pid, &status, 0);
        // The program must die from the signal itself, not exit with a code of its own, so that
        // its parent can see why it ended.
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig);
            ++stopped;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            ++finished;
        }
        // The iterator after << is evaluated only when the check fails, which means the folder is
        // not empty and there is an entry to name.
        EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "in.pdf" || name == "out.pdf" || name == "tmp") << name;
        }
        // An output may or may not exist after a stop, but if it does it must be a complete
        // document.
        if (fs::exists(dir / "out.pdf")) {
            EXPECT_EQ(qpdfcheck(dir / "out.pdf"), 0);
        }
    }
    std::cout << "[  NOTE    ] " << stopped << " runs stopped, " << finished << " finished before the signal\n";
    // Guards against a test that proves nothing because every run ended before its signal.
    EXPECT_GT(stopped, 0);
    // This folder may lie in /dev/shm, where the scratch directory's own clean-up does not reach.
    fs::remove_all(tmp);
}

// An encrypted input opens with its password through every action; without it the run
// stops naming the file, and what it writes is never encrypted.
TEST(Finishing, AnEncryptedInputNeedsItsPassword) {
    ScratchDir dir;
    makepdf(dir / "plain.pdf", 2);
    // Serves both as the watermark and as the base of the diff. It is not encrypted, so the
    // password matters for the input alone.
    mkpdf::write(dir / "base.pdf", {"0 0 1 rg 10 10 50 50 re f\n", "0 0 1 rg 10 10 50 50 re f\n"});
    ASSERT_EQ(std::system(("qpdf --encrypt secret owner 256 -- '" + (dir / "plain.pdf").string() + "' '" +
                           (dir / "locked.pdf").string() + "'")
                              .c_str()),
              0);
    const std::vector<std::pair<std::string, Action>> actions = {
        {"watermark", watermarkaction(dir / "base.pdf")},
        {"overlay", overlayaction({})},
        {"format", formataction({.format = "Gray"}, {})},
        {"repaginate", repaginateaction({.pagesperside = "2", .sheetsize = "297mm, 420mm (A3)"}, {})},
        {"diff", diffaction({.base = dir / "base.pdf", .onlydiffs = false}, {})},
    };
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        fs::remove(dir / "out.pdf");
        Recorder rec;
        // The second callback discards notes, which do not matter here.
        FinishingChain chain(rec.reporter(), [](const std::string&) {});
        try {
            chain.process(dir / "locked.pdf", dir / "out.pdf", {action});
            ADD_FAILURE() << "opened without its password";
        } catch (const folvane::ValueError& e) {
            // Position 0 requires the message to begin with the user's path, not merely to contain
            // it.
            EXPECT_EQ(std::string(e.what()).find((dir / "locked.pdf").string()), 0u) << e.what();
        }
        // The same chain is used again after its failure, so a failed run must not leave state
        // behind that blocks the next one.
        chain.password = "secret";
        EXPECT_EQ(chain.process(dir / "locked.pdf", dir / "out.pdf", {action}), dir / "out.pdf")
            << (rec.messages.empty() ? "" : rec.messages[0]);
        // Opened without a password, which works only if the output is not encrypted.
        EXPECT_FALSE(PdfDocument::open((dir / "out.pdf").string()).pages().empty());
    }
}

// A full output disk is said as such, naming the output, never the copy on its way there.
// A small file system of its own (a tmpfs in a mount namespace of a child process) is the
// full disk; without the right to make one the test says so and skips.
TEST(Finishing, AFullOutputDiskIsNamed) {
    ScratchDir dir;
    makepdf(dir / "in.pdf", 3);
    const fs::path full = dir / "full";
    fs::create_directory(full);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        // Sends the result through the pipe and ends the child on the spot. Leaving by _exit skips
        // destructors, so the child does not remove the scratch directory that the parent still
        // uses.
        auto say = [&](const std::string& text, int status) {
            (void)!::write(pipefd[1], text.data(), text.size());
            _exit(status);
        };
        // The new namespace gives the child its own view of the mounts. Marking the tree private
        // first keeps the tmpfs from spreading back to the parent, and the mount vanishes when the
        // child ends.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
            say(std::strerror(errno), 77);
        // Fill it up.
        const int fd = ::open((full / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        // With blocks of 4096 bytes at most 16 fit into the 64k, so the loop ends quickly, at the
        // first write that fails.
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        std::string text = "no failure";
        // Starts as a failure. Only a thrown exception sets it to 0, so neither a successful run
        // nor an error sent to the callback counts as a pass.
        int result = 1;
        {
            // Gone before the child ends, and its private folder with it.
            FinishingChain chain([&](const std::string& m) { text = "reported: " + m; });
            try {
                chain.process(dir / "in.pdf", full / "out.pdf", {copying()});
            } catch (const std::exception& e) {
                text = e.what();
                result = 0;
            }
        }
        for (const auto& entry : fs::directory_iterator(full))
            if (entry.path().filename() != "filler") text += "; left behind: " + entry.path().filename().string(), result = 1;
        say(text, result);
    }
    ::close(pipefd[1]);
    std::string said;
    char buf[512];
    // Reads until end of file, which arrives only because the parent has closed its own copy of
    // the write end. Reading before waiting also means that the child cannot hang on a full pipe.
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
    ::close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 77 is the child's sign that the mount was not possible. Any other non-zero status is a real
    // failure.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a small file system here: " << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_EQ(said, (full / "out.pdf").string() + ": No space left on device");
}
