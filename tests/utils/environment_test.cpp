/*
 * Checks the helpers for the resource folder, environment variables, opening files, relative paths
 * and stack reports on a POSIX system. Tests that change variables do so through ScopedEnv,
 * because the environment belongs to the whole process and would leak into later tests. The
 * packaged-tree test starts a copy of this same program with run() and reads back the file that
 * the copy wrote. The stack tests compare reports with their own function names and source lines,
 * so renaming a test or reformatting a traced line means changing the expected text too.
 */
#include "utils/environment.h"

#include <cstdlib>
#include <fstream>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include <gtest/gtest.h>

#include "support/testsupport.h"

extern char** environ;

using namespace folvane::utils;
namespace fs = std::filesystem;

namespace {

// Sets (or unsets, for nullopt) an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied into old_ before the variable is changed, since the pointer from
    // getenv may no longer be valid after setenv.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    // An empty old_ means the variable did not exist before, so it is removed again rather than
    // set to an empty string.
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs a program with arguments and an extra environment variable; answers its exit status.
int run(const std::vector<std::string>& args, const std::string& extraenv) {
    // The pointers borrow the text of args, which must outlive the spawn. posix_spawn does not
    // search PATH, so args[0] has to be a path to the program itself.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child gets the extra variable and a copy of this environment without FOLVANE_RESOURCES,
    // whose name and equals sign make the 18 characters compared below. If it were inherited, it
    // would override the folder the child is meant to find by itself.
    std::vector<std::string> envtext{extraenv};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 18) != "FOLVANE_RESOURCES=") envtext.push_back(*e);
    // Pointers are taken only after envtext is complete: a later push_back could move the strings
    // and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : envtext) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal answers -1, the same as one that could not be started, so neither
    // can pass for exit status 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Environment, PycodedirIsTheSourceResourcesOutsideAnInstallTree) {
    // An inherited value would replace the folder expected here, so the variable is removed for
    // the length of the test.
    ScopedEnv env("FOLVANE_RESOURCES", std::nullopt);
    EXPECT_FALSE(ispackaged());
    EXPECT_EQ(pycodedir(), fs::path(FOLVANE_SOURCE_RESOURCES));
    EXPECT_TRUE(pycodedir().is_absolute());
    EXPECT_EQ(pycodedir({"mo"}), fs::path(FOLVANE_SOURCE_RESOURCES) / "mo");
    EXPECT_EQ(pycodedir({"mo", "fr", "LC_MESSAGES"}), fs::path(FOLVANE_SOURCE_RESOURCES) / "mo/fr/LC_MESSAGES");
    EXPECT_EQ(pycodedir(std::vector<std::string>{"PDFassets"}), fs::path(FOLVANE_SOURCE_RESOURCES) / "PDFassets");
}

TEST(Environment, FolvaneResourcesOverridesTheResourceDirectory) {
    testsupport::ScratchDir dir;
    {
        // Each block ends the life of its ScopedEnv before the next one starts, so the cases don't
        // see each other's value.
        ScopedEnv env("FOLVANE_RESOURCES", dir.path().string());
        EXPECT_EQ(pycodedir(), dir.path());
        EXPECT_EQ(pycodedir({"mo"}), dir.path() / "mo");
    }
    {
        ScopedEnv env("FOLVANE_RESOURCES", "relative/res");  // taken from the current directory
        EXPECT_EQ(pycodedir({"mo"}), fs::current_path() / "relative/res/mo");
    }
    ScopedEnv env("FOLVANE_RESOURCES", "");  // empty counts as unset
    EXPECT_EQ(pycodedir(), fs::path(FOLVANE_SOURCE_RESOURCES));
}

// Run twice: by the suite, it copies this test program into a fake install tree and runs the
// copy with FOLVANE_PROBE_OUT set; the copy writes what it sees from there.
TEST(Environment, PackagedInstallTreeIsFoundFromTheExecutable) {
    // This branch runs in the copy. It writes two lines, the packaged flag as 0 or 1 and the mo
    // folder, then returns so that it doesn't start yet another copy.
    if (const char* out = std::getenv("FOLVANE_PROBE_OUT")) {
        std::ofstream(out) << ispackaged() << "\n" << pycodedir({"mo"}).string() << "\n";
        return;
    }
    testsupport::ScratchDir dir;
    fs::create_directories(dir / "inst/bin");
    fs::create_directories(dir / "inst/share/folvane");
    // The link is resolved first so that the real program file is copied. The copy then runs from
    // inst/bin, next to inst/share/folvane, as an installed program would.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), dir / "inst/bin/probe");
    // The filter limits the copy to this one test; without it the copy would run the whole suite.
    const std::vector<std::string> args{(dir / "inst/bin/probe").string(),
                                        "--gtest_filter=Environment.PackagedInstallTreeIsFoundFromTheExecutable"};
    const std::string probe = "FOLVANE_PROBE_OUT=" + (dir / "out.txt").string();

    // Without plisset.glade the tree does not count as packaged.
    ASSERT_EQ(run(args, probe), 0);
    EXPECT_EQ(testsupport::readfile(dir / "out.txt"),
              "0\n" + (fs::path(FOLVANE_SOURCE_RESOURCES) / "mo").string() + "\n");

    // Adding this one file is the only change between the two runs, so it alone turns the flag
    // from 0 to 1 and moves the mo folder into the install tree. The second run overwrites
    // out.txt.
    testsupport::writefile(dir / "inst/share/folvane/plisset.glade", "<interface/>");
    ASSERT_EQ(run(args, probe), 0);
    EXPECT_EQ(testsupport::readfile(dir / "out.txt"), "1\n" + (dir / "inst/share/folvane/mo").string() + "\n");
}

TEST(Environment, PutenvIsSeenByTheCLibrary) {
    // Starts with the variable unset and, at the end of the test, undoes what the putenv calls
    // below leave behind.
    ScopedEnv keep("FOLVANE_TEST_VAR", std::nullopt);
    putenv("FOLVANE_TEST_VAR", "a b=c");
    ASSERT_NE(std::getenv("FOLVANE_TEST_VAR"), nullptr);
    EXPECT_STREQ(std::getenv("FOLVANE_TEST_VAR"), "a b=c");
    // An empty value still leaves the variable defined: getenv answers an empty string, not null.
    putenv("FOLVANE_TEST_VAR", "");
    EXPECT_STREQ(std::getenv("FOLVANE_TEST_VAR"), "");
}

TEST(Environment, StartfilePassesThePathAsOneArgumentWithoutAShell) {
    testsupport::ScratchDir dir;
    const auto opener = dir / "opener";
    // The script logs its argument count and its first argument, then exits with 3. The count
    // shows whether a name was split at spaces, the argument whether it arrived unchanged, and the
    // unusual status that startfile passes on the opener's own result.
    testsupport::writefile(opener,
                           "#!/bin/sh\n"
                           "printf '%s' \"$#\" > \"$FOLVANE_OPENER_LOG.count\"\n"
                           "printf '%s' \"$1\" > \"$FOLVANE_OPENER_LOG\"\n"
                           "exit 3\n");
    // The script is started directly as a program, so it needs execute permission.
    fs::permissions(opener, fs::perms::owner_all);
    ScopedEnv log("FOLVANE_OPENER_LOG", (dir / "log").string());

    struct Case { std::string name; };
    const Case cases[] = {
        {"plain.pdf"},
        {"with spaces and 'single' \"double\" quotes.pdf"},
        {"$(touch pwned) `touch pwned2`; touch pwned3 & | > x.pdf"},
        {"-starts-with-dash.pdf"},
    };
    for (const auto& c : cases) {
        const auto file = dir / c.name;
        // The file must exist, as a missing path is never handed to the opener. plain.pdf stays in
        // place for the last check of this test, where -1 therefore comes from the opener and not
        // from the file.
        testsupport::writefile(file, "%PDF-1.4\n");
        // Removes the log of the previous case, which could otherwise be mistaken for output of
        // this one.
        fs::remove(dir / "log");
        EXPECT_EQ(startfile(file, opener.string()), 3) << c.name;
        EXPECT_EQ(testsupport::readfile(dir / "log"), file.string()) << c.name;
        EXPECT_EQ(testsupport::readfile(dir / "log.count"), "1") << c.name;
    }
    // Had a shell read the third name, its touch commands would have created these files in the
    // working directory of that shell, so both likely folders are searched.
    for (const char* p : {"pwned", "pwned2", "pwned3"}) {
        EXPECT_FALSE(fs::exists(dir / p)) << p;
        EXPECT_FALSE(fs::exists(fs::current_path() / p)) << p;
    }

    // A missing path starts nothing and reports nothing.
    fs::remove(dir / "log");
    EXPECT_EQ(startfile(dir / "missing.pdf", opener.string()), -1);
    // With no opener given, the default would be used; the missing file stops the call before that
    // matters.
    EXPECT_NO_THROW(startfile(dir / "missing.pdf"));
    EXPECT_EQ(startfile(fs::path(), opener.string()), -1);
    EXPECT_FALSE(fs::exists(dir / "log"));

    // An opener that cannot be started is not an exception.
    EXPECT_EQ(startfile(dir / "plain.pdf", (dir / "no-such-opener").string()), -1);
}

TEST(Environment, AttachConsoleIsFalseOffWindows) {
    // The printed line must still arrive in the capture, which shows that attach_console left
    // standard output where it was.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(attach_console());
    std::printf("still here\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still here\n");
}

TEST(Environment, SaferelpathNeverFails) {
    struct Case { std::optional<std::string> path; std::string base, out; };
    const Case cases[] = {
        {"/a/b/c/", "/a", "b/c"},
        {"/a/b/c", "/a/", "b/c"},
        {"", "/a", ""},
        {std::nullopt, "/a", ""},
        {"/a", "/a", "."},
        {"/a/x", "/a/b/c", "../../x"},
        {"/a/b/../c/./d", "/a", "c/d"},
        {"/", "/a/b", "../.."},
        {"/x/y", "/", "x/y"},
        {"/a/b", "", "/a/b"},   // no relative path without a base: unchanged
        {"/a/b/", "", "/a/b"},
    };
    // For /a/x from /a/b/c the common part is /a: two steps up leave b/c, then x follows, giving
    // ../../x. An absent path answers an empty string, and the same folder answers a dot.
    for (const auto& c : cases) EXPECT_EQ(saferelpath(c.path, c.base), c.out) << c.path.value_or("<none>") << " from " << c.base;

    // Without a second argument the base is the current directory. Relative paths are taken from
    // there too, so x seen from the sibling y is ../x.
    const auto cwd = fs::current_path();
    EXPECT_EQ(saferelpath("x/y/"), "x/y");
    EXPECT_EQ(saferelpath((cwd / "a/b").string()), "a/b");
    EXPECT_EQ(saferelpath(cwd.string()), ".");
    EXPECT_EQ(saferelpath("x", (cwd / "y").string()), "../x");
}

// Stack helpers. The helpers are never inlined, and each does some work after its call so
// the call is not turned into a jump.
namespace {

// getcaller() skips the function that calls it and names the one above, so this answers whoever
// called callerofhelper.
__attribute__((noinline)) std::string callerofhelper() { return getcaller() + ""; }

// Each count goes one frame further up: 0 names outerhelper, 1 names the caller of outerhelper.
__attribute__((noinline)) std::string innerhelper(int count) { return getcaller(count) + ""; }

__attribute__((noinline)) std::string outerhelper(int count) { return innerhelper(count) + ""; }

// With 1, calledme skips this function and describes the line that called it.
__attribute__((noinline)) std::string calledmetwice() { return calledme(1) + ""; }

// Whether this build carries line information (a Release build has none); without it the
// file and line checks are skipped, saying so, and only the function names are checked.
bool haslines() {
    // The first frame is the call on this line, so a line number of 0 there means that the build
    // has no line information.
    const auto frames = stackframes();
    const bool has = !frames.empty() && frames[0].line > 0;
    if (!has) std::cout << "[  NOTE    ] no line information in this build: file and line are not checked\n";
    return has;
}

}  // namespace

TEST(Environment, CalledmeDescribesTheCallingLine) {
    // Both statements share one line so that __LINE__ is the line of the call. The same text is
    // expected again below and must be edited together with it.
    const std::string entry = calledme(); const int line = __LINE__;
    EXPECT_NE(entry.find("Environment_CalledmeDescribesTheCallingLine_Test::TestBody"), std::string::npos) << entry;
    // rfind with position 0 only matches at the very start, which makes it a test for a prefix.
    EXPECT_EQ(entry.rfind("File \"", 0), 0u) << entry;  // surrounding white space removed
    EXPECT_NE(entry.back(), '\n');
    const std::string up = calledmetwice();  // the caller of the function that called calledme
    EXPECT_NE(up.find("TestBody"), std::string::npos) << up;
    if (haslines()) {
        EXPECT_NE(entry.find("environment_test.cpp\", line " + std::to_string(line) + ", in "), std::string::npos)
            << entry;
        EXPECT_NE(entry.find("\n    const std::string entry = calledme(); const int line = __LINE__;"),
                  std::string::npos)
            << entry;
        // The function named in this entry is TestBody, so calledmetwice() can only come from the
        // quoted source line.
        EXPECT_NE(up.find("calledmetwice()"), std::string::npos) << up;  // the source text of this line
    } else {
        EXPECT_EQ(entry.rfind("File \"?\", line ?, in ", 0), 0u) << entry;
    }

    // A depth beyond the end of the stack answers an empty string instead of failing.
    EXPECT_EQ(calledme(100000), "");
}

TEST(Environment, GetcallerNamesTheCallerOfTheCaller) {
    const std::string direct = callerofhelper(); const int line = __LINE__;
    const bool lines = haslines();
    // The whole answer is compared: function name, then file and line in brackets, or ?:? where
    // the build has no line information.
    EXPECT_EQ(direct, "Environment_GetcallerNamesTheCallerOfTheCaller_Test::TestBody(" +
                          (lines ? std::string(__FILE__) + ":" + std::to_string(line) : std::string("?:?")) + ")");

    const std::string one = outerhelper(0);  // innerhelper's caller is outerhelper
    // Functions of internal linkage carry no qualified name in the debug information;
    // the symbol table names them with their namespace.
    EXPECT_NE(one.find("outerhelper(" + (lines ? std::string(__FILE__) + ":" : std::string("?:?)"))), std::string::npos)
        << one;
    // Checks only the start of the answer, as the rest depends on the build.
    const std::string two = outerhelper(1);  // one further up: this test
    EXPECT_EQ(two.rfind("Environment_GetcallerNamesTheCallerOfTheCaller_Test::TestBody(", 0), 0u) << two;

    EXPECT_EQ(getcaller(100000), "");
}

TEST(Environment, StackframesCarrySourceText) {
    const auto frames = stackframes(); const int line = __LINE__;
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].function, "Environment_StackframesCarrySourceText_Test::TestBody");
    // The function name was checked before this point, since it is available even without line
    // information.
    if (!haslines()) return;
    EXPECT_EQ(frames[0].file, __FILE__);
    EXPECT_EQ(frames[0].line, line);
    // The source text comes without its indentation, so this string has to match the line of the
    // call above exactly.
    EXPECT_EQ(frames[0].text, "const auto frames = stackframes(); const int line = __LINE__;");
}

TEST(Environment, PrintTracebackWritesTheStackToStderr) {
    testing::internal::CaptureStderr();
    print_traceback(); const int line = __LINE__;
    const std::string out = testing::internal::GetCapturedStderr();
    // Outermost first: the last entry is this test's call.
    const auto last = out.rfind("  File \"");
    // Searching from here on limits the checks below to the last entry, so a match in an outer
    // frame can't satisfy them.
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_NE(out.find("in Environment_PrintTracebackWritesTheStackToStderr_Test::TestBody", last), std::string::npos)
        << out;
    if (haslines()) {
        EXPECT_NE(out.find("environment_test.cpp\", line " + std::to_string(line) +
                               ", in Environment_PrintTracebackWritesTheStackToStderr_Test::TestBody\n"
                               "    print_traceback(); const int line = __LINE__;\n",
                           last),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(out.find("main"), std::string::npos) << out;
    // main lies further out than this test, so finding it before the last entry confirms the
    // order.
    EXPECT_LT(out.find("main"), last);
    EXPECT_EQ(out.find("in folvane::utils::print_traceback"), std::string::npos) << out;  // not its own frame
}
