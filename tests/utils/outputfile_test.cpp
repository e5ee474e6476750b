/*
 * Checks that writeoutput replaces a file whole, keeps its permissions, follows links, writes to
 * pipes and standard output, and reports failures with the user's path and the system's reason.
 * The fixture gives each test an empty folder, and expectonly then shows whether a temporary file
 * was left there. The last test ends child processes by signals to check that TemporaryGuard
 * cleans up.
 */
#include "utils/outputfile.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "errors.h"

namespace fs = std::filesystem;
using folvane::utils::writeoutput;

namespace {

// Reads until end of file. On a pipe this waits until the writing side is closed.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

mode_t modeof(const fs::path& p) {
    // stat follows links, so the mode is that of the target. The mask drops the file type and
    // keeps the permission and special bits.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Nothing but the named files in the folder: no temporary file left beside them.
void expectonly(const fs::path& dir, std::set<std::string> names) {
    std::set<std::string> found;
    for (auto& e : fs::directory_iterator(dir)) found.insert(e.path().filename().string());
    EXPECT_EQ(found, names);
}

class OutputFile : public ::testing::Test {
protected:
    // The process id keeps test programs running at the same time out of each other's folder.
    fs::path dir = fs::path(::testing::TempDir()) / ("outputfile-" + std::to_string(::getpid()));
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(OutputFile, ReplacesAFileKeepingItsPermissions) {
    fs::path out = dir / "book.usx";
    std::ofstream(out) << "old";
    ::chmod(out.c_str(), 0640);
    // 0640 differs from the 0644 that a new file would get under the common umask 022, so losing
    // the old mode would show.
    writeoutput(out.string(), "new");
    EXPECT_EQ(slurp(out), "new");
    EXPECT_EQ(modeof(out), 0640u);
    expectonly(dir, {"book.usx"});
}

TEST_F(OutputFile, ANewFileGetsTheUsualPermissions) {
    // The umask belongs to the whole process, so it is fixed for the call and then put back. A new
    // file gets 0666 without the bits of 022, which is 0644.
    mode_t mask = ::umask(022);
    writeoutput((dir / "new.usfm").string(), "text");
    ::umask(mask);
    EXPECT_EQ(modeof(dir / "new.usfm"), 0644u);
}

TEST_F(OutputFile, WritesThroughASymbolicLinkToItsTarget) {
    fs::create_directories(dir / "real");
    std::ofstream(dir / "real" / "GEN.usfm") << "old";
    // The link's target is relative to the folder of the link, not to the current directory.
    fs::create_symlink("real/GEN.usfm", dir / "link.usfm");
    writeoutput((dir / "link.usfm").string(), "new");
    EXPECT_TRUE(fs::is_symlink(dir / "link.usfm"));
    EXPECT_EQ(slurp(dir / "real" / "GEN.usfm"), "new");
    expectonly(dir / "real", {"GEN.usfm"});
}

TEST_F(OutputFile, WritesAFifoInPlace) {
    fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    // Opening a pipe for writing normally waits for a reader, so the reader needs its own thread;
    // otherwise both ends would wait for each other.
    std::thread reader([&] { got = slurp(fifo); });
    writeoutput(fifo.string(), "through the pipe");
    reader.join();
    EXPECT_EQ(got, "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
    expectonly(dir, {"pipe"});
}

TEST_F(OutputFile, FailuresNameTheUsersFileAndTheCause) {
    struct Case {
        std::string path;
        std::string message;
    };
    fs::create_directories(dir / "folder");
    const std::vector<Case> cases = {
        {"/dev/full", "/dev/full: cannot write: No space left on device"},
        {(dir / "folder").string(), (dir / "folder").string() + ": cannot write: Is a directory"},
        {(dir / "missing" / "out.usx").string(),
         (dir / "missing" / "out.usx").string() + ": cannot write: No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            writeoutput(c.path, "data");
            ADD_FAILURE() << c.path << " was written";
        } catch (const folvane::Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    expectonly(dir, {"folder"});
}

TEST_F(OutputFile, AFailedWriteToStandardOutputIsReported) {
    // Keeps a second descriptor for the real standard output, so that it can be restored after the
    // redirection.
    int saved = ::dup(STDOUT_FILENO);
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ::dup2(full, STDOUT_FILENO);
    // The message is only stored here and compared after standard output is back, as a test report
    // printed earlier would go to the full device.
    std::string message;
    try {
        writeoutput("-", "data");
    } catch (const folvane::Error& e) {
        message = e.what();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(full);
    EXPECT_EQ(message, "standard output: cannot write: No space left on device");
}

TEST_F(OutputFile, ASignalRemovesTheTemporaryFilesBeingWritten) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        fs::path tmp = dir / ".out.usx.partial";
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::ofstream(tmp) << "half";
            // The guard is still alive when the signal comes. Neither a fatal signal nor _exit
            // runs its destructor, so the file can only vanish through the handling of the signal.
            folvane::utils::TemporaryGuard guard(tmp.string());
            ::raise(sig);
            ::_exit(0);  // not reached: the signal ends the program
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << sig;
        if (WIFSIGNALED(status)) {
            // The child must still die of the same signal, so that its parent sees the true cause
            // and not an ordinary exit.
            EXPECT_EQ(WTERMSIG(status), sig);
        }
        EXPECT_FALSE(fs::exists(tmp)) << "signal " << sig;
    }
}

}  // namespace
