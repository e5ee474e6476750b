// What every press program's command line does alike, on the real programs: --version,
// one-line usage errors with status 2, help that ends with the exit statuses, - for
// standard input and output, and an output that would replace the input refused.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pdf/pdfobj.h"
#include "support/oddpdf.h"
#include "support/testsupport.h"

using testsupport::ScratchDir;
namespace fs = std::filesystem;

namespace {

// FOLVANE_BINARY_DIR is a macro that must be defined when this is compiled, so the tests start the
// built programs by full path and not whatever PATH would find.
fs::path program(const std::string& name) { return fs::path(FOLVANE_BINARY_DIR) / name; }

// The cases pass bare names such as in.pdf, so they rely on the program running with dir as its
// working directory. Left out, input is an empty string.
testsupport::Outcome run(const std::string& name, const fs::path& dir, const std::vector<std::string>& args,
                         const std::string& input = {}) {
    return testsupport::runprogram(program(name), dir, args, input);
}

// Counts pages by reopening the bytes as a document. Each call overwrites check.pdf in dir, so a
// test must not use that name for a file of its own.
size_t pagecount(const std::string& pdfbytes, const fs::path& dir) {
    testsupport::writefile(dir / "check.pdf", pdfbytes);
    return folvane::pdf::PdfDocument::open((dir / "check.pdf").string()).pages().size();
}

// Counts newline characters, so an unterminated last line is not counted: "a\nb" gives 1. A check
// for 1 therefore also demands that the message contain its newline.
size_t lines(const std::string& text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

const std::vector<std::string> pressprograms = {"plisset-cli", "pdfsig", "pdfblender", "pdfdiff", "fixcol",
                                                "pdfpreflight"};

}  // namespace

TEST(CommandLines, VersionHelpAndUsageErrors) {
    ScratchDir dir;
    for (const std::string& name : pressprograms) {
        SCOPED_TRACE(name);
        auto version = run(name, dir.path(), {"--version"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, name + " 3.1\n");

        auto help = run(name, dir.path(), {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("Usage: " + name + " "), std::string::npos) << help.out;
        // The last occurrence is taken, so an earlier mention of the phrase in the help does no
        // harm.
        const size_t statuses = help.out.rfind("Exit status:");
        ASSERT_NE(statuses, std::string::npos) << help.out;
        // Trailing newlines are stripped first, so that a blank line left in rest can only mean
        // another paragraph follows the statuses. "Exit status:\n 0 done\n\n" passes, while "Exit
        // status:\n 0 done\n\nNotes" fails.
        std::string rest = help.out.substr(statuses);
        while (rest.ends_with("\n")) rest.pop_back();
        EXPECT_EQ(rest.find("\n\n"), std::string::npos) << "the statuses end the help";

        // Neither a.pdf nor b.pdf exists in the scratch directory, yet the one line of error must
        // name the option.
        auto bad = run(name, dir.path(), {"--no-such-option", "a.pdf", "b.pdf"});
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(lines(bad.err), 1u) << bad.err;
        EXPECT_NE(bad.err.find("--no-such-option"), std::string::npos) << bad.err;
        EXPECT_TRUE(bad.err.starts_with(name + ": ")) << bad.err;
        EXPECT_EQ(bad.out, "");
    }
}

// Each program reads standard input and writes standard output for "-": a pipe in and a
// pipe out give the same pages as files, with only the PDF on standard output.
TEST(CommandLines, DashIsStandardInputAndOutput) {
    ScratchDir dir;
    oddpdf::plain(dir / "in.pdf", 4);
    const std::string in = testsupport::readfile(dir / "in.pdf");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        // Pages expected in the result when the input has four: pdfsig with -n 2 turns 4 into 2,
        // and fixcol keeps all 4.
        size_t pages;
    };
    const Case cases[] = {
        {"plisset-cli", {"--overlay", "-", "-"}, 1},
        {"pdfsig", {"-n", "2", "-s", "A4", "-", "-o", "-"}, 2},
        {"pdfblender", {"-"}, 1},
        {"pdfblender", {"-m", "-", "-o", "-"}, 2},
        {"fixcol", {"-", "-", "gray"}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + testing::PrintToString(c.args));
        auto r = run(c.name, dir.path(), c.args, in);
        // A fatal assertion, here and on the next line, because pagecount below needs real PDF
        // bytes to open. It also ends the test for the remaining cases.
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(r.out.starts_with("%PDF-")) << r.out.substr(0, 200);
        EXPECT_EQ(pagecount(r.out, dir.path()), c.pages);
        // The message about the result goes to standard error and calls the destination standard
        // output, which keeps the piped PDF free of text.
        EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("/tmp/"), std::string::npos) << "a private file was named: " << r.err;
    }
    auto preflight = run("pdfpreflight", dir.path(), {"--expect", "Gray", "-"}, in);
    EXPECT_EQ(preflight.status, 0) << preflight.err;
    EXPECT_NE(preflight.out.find("standard input: every colour is inside the gray model"), std::string::npos)
        << preflight.out;

    // The same bytes arrive once through the pipe and once as in.pdf, so there is nothing to
    // report: standard output stays empty even though it was named as the destination.
    auto diff = run("pdfdiff", dir.path(), {"-", "in.pdf", "-"}, in);
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_EQ(diff.out, "");
    EXPECT_EQ(diff.err, "pdfdiff: No differences\n");

    // A damaged standard input is named as such, never by its temporary copy.
    auto broken = run("fixcol", dir.path(), {"-", "out.pdf", "gray"}, "not a pdf\n");
    // Unreadable input gives status 1, distinct from the 2 of a usage error, and out.pdf must not
    // be left behind.
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("fixcol: standard input: ")) << broken.err;
    EXPECT_EQ(broken.err.find("/tmp/"), std::string::npos) << broken.err;
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// Writing over the input is refused with status 2, naming the file, also through a
// link; --replace-input allows it.
TEST(CommandLines, OutputThatIsTheInputIsRefused) {
    ScratchDir dir;
    oddpdf::plain(dir / "book.pdf", 4);
    fs::create_symlink(dir / "book.pdf", dir / "link.pdf");
    const std::string before = testsupport::readfile(dir / "book.pdf");
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    // The output is spelled differently from the input in several cases, as link.pdf or
    // ./book.pdf, so comparing the argument strings would not be enough to pass. other.pdf is
    // never created, and pdfdiff must still answer with the refusal.
    const Case cases[] = {
        {"plisset-cli", {"--overlay", "book.pdf", "link.pdf"}},
        {"pdfsig", {"-n", "2", "-s", "a3", "book.pdf", "-o", "./book.pdf"}},
        {"pdfblender", {"book.pdf", "-o", "link.pdf"}},
        {"pdfdiff", {"book.pdf", "other.pdf", "book.pdf"}},
        {"fixcol", {"book.pdf", "link.pdf", "gray"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.name, dir.path(), c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(lines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("book.pdf"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("--replace-input"), std::string::npos) << r.err;
        EXPECT_EQ(testsupport::readfile(dir / "book.pdf"), before);
    }
    // Asked for, the input is replaced by the result.
    const Case replacing[] = {
        {"plisset-cli", {"--overlay", "book.pdf", "book.pdf"}},
        {"pdfsig", {"-n", "2", "-s", "a3", "book.pdf", "-o", "book.pdf"}},
        {"pdfblender", {"book.pdf", "-o", "book.pdf"}},
        {"fixcol", {"book.pdf", "book.pdf", "gray"}},
    };
    for (const auto& c : replacing) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--replace-input");
        auto r = run(c.name, dir.path(), args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(testsupport::readfile(dir / "book.pdf"), before);
        // Puts the four-page book back, since the next program would otherwise start from this
        // one's result.
        oddpdf::plain(dir / "book.pdf", 4);
    }
}

// An encrypted input opens with --password; without it the program fails naming the file.
TEST(CommandLines, PasswordOpensAnEncryptedInput) {
    ScratchDir dir;
    oddpdf::plain(dir / "plain.pdf", 4);
    // In qpdf's order, secret is the user password, owner the owner password and 256 the key
    // length. The test needs qpdf on the PATH and stops here if the command fails.
    const std::string encrypt = "cd '" + dir.path().string() + "' && qpdf --encrypt secret owner 256 -- plain.pdf locked.pdf";
    ASSERT_EQ(std::system(encrypt.c_str()), 0);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string output;  // the file it writes, if any
    };
    const Case cases[] = {
        {"pdfsig", {"-n", "2", "-s", "a3", "locked.pdf", "-o", "out.pdf"}, "out.pdf"},
        {"pdfblender", {"locked.pdf", "-o", "out.pdf"}, "out.pdf"},
        {"pdfdiff", {"locked.pdf", "plain.pdf", "out.pdf"}, ""},  // the same pages once opened
        {"pdfpreflight", {"locked.pdf"}, ""},
        {"fixcol", {"locked.pdf", "out.pdf", "gray"}, "out.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = run(c.name, dir.path(), c.args);
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("locked.pdf"), std::string::npos) << refused.err;
        // This also depends on the case before having removed its output. pdfdiff lists no output,
        // so a file it wrote would fail this check in the next case.
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));

        std::vector<std::string> args = c.args;
        args.insert(args.begin(), {"--password", "secret"});
        auto opened = run(c.name, dir.path(), args);
        EXPECT_EQ(opened.status, 0) << opened.err;
        if (!c.output.empty()) {
            EXPECT_TRUE(fs::exists(dir / c.output));
            fs::remove(dir / c.output);
        }
    }
}

// Stopped while it reads standard input, a program leaves no stand-in file behind.
TEST(CommandLines, ASignalLeavesNoStandInBehind) {
    ScratchDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    int feed[2];
    ASSERT_EQ(::pipe(feed), 0);
    // putenv keeps the pointer it is given instead of copying, so the string is built before the
    // fork and stays alive until the exec.
    const std::string tmpenv = "TMPDIR=" + tmp.string();
    const std::string prog = program("pdfsig").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(feed[0], 0);
        ::close(feed[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::putenv(const_cast<char*>(tmpenv.c_str()));
        execl(prog.c_str(), "pdfsig", "-n", "2", "-s", "a4", "-", "-o", "-", static_cast<char*>(nullptr));
        // Reached only if the exec failed. _exit keeps the child from running on into the rest of
        // the test or the parent's exit handlers.
        _exit(127);
    }
    ::close(feed[0]);
    // The nine bytes are only the header line, and the write end stays open until the program has
    // been waited for. It thus never sees end of file and blocks waiting for more.
    ASSERT_EQ(::write(feed[1], "%PDF-1.4\n", 9), 9);
    // Polls every 10 ms, at most 500 times, so about five seconds.
    for (int i = 0; i < 500 && fs::is_empty(tmp); ++i) usleep(10000);
    ASSERT_FALSE(fs::is_empty(tmp)) << "no stand-in for standard input was made";
    // The stand-ins are made before anything is read, so the program is now in its read.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(feed[1]);
    // The program must die of the signal itself. Cleaning up and then exiting with an ordinary
    // status would not pass.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The streamed path is evaluated only when the check fails, so the iterator is not
    // dereferenced on an empty directory.
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
}
