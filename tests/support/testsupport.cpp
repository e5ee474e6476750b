/*
 * Finds test data, keeps scratch directories and runs programs through the shell. A run passes
 * input and output through files in its working directory, so a second run there overwrites the
 * first one's output.
 */
#include "support/testsupport.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace testsupport {

fs::path fixture(const std::string& rel) { return fs::path(FOLVANE_TEST_FIXTURES) / rel; }

fs::path shared(const std::string& rel) {
    fs::path p = fs::path(FOLVANE_SHARED_DIR) / rel;
    std::error_code ec;
    // With an error code, a failed lookup counts as missing instead of throwing.
    return fs::exists(p, ec) ? p : fs::path();
}

ScratchDir::ScratchDir() {
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() / ("folvane-test-" + std::to_string(rd()));
        // False means the name is taken, so another number is drawn; other failures throw and end
        // the loop.
        if (fs::create_directory(path_)) break;
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string readfile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writefile(const fs::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary);
    out << data;
}

Outcome runprogram(const fs::path& program, const fs::path& dir, const std::vector<std::string>& args,
                   const std::string& input) {
    std::string cmd = "cd '" + dir.string() + "' && '" + program.string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    if (!input.empty()) {
        writefile(dir / ".stdin", input);
        cmd += " <.stdin";
    } else {
        cmd += " </dev/null";
    }
    cmd += " >.out 2>.err";
    const int raw = std::system(cmd.c_str());
    // A wait status, not an exit code: on Linux, exit 3 arrives as 768.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readfile(dir / ".out"), readfile(dir / ".err")};
}

}  // namespace testsupport
