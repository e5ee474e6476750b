// Helpers shared by the test programs: fixture paths, the shared corpus with a
// clean skip when it is absent, and scratch directories removed after each test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

namespace fs = std::filesystem;

// A file under tests/fixtures.
fs::path fixture(const std::string& rel);

// A path under ../shared (corpus/..., fixtures/...), or an empty path when it is missing.
fs::path shared(const std::string& rel);

// A fresh directory that is removed with everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Reads a whole file as bytes.
std::string readfile(const fs::path& p);
void writefile(const fs::path& p, const std::string& data);

// How a program started by a test ended, with what it wrote.
struct Outcome {
    int status;  // the exit status, -1 when it did not exit
    std::string out, err;
};
// Runs program in dir with each argument as one word (a * is left for the program to
// expand), `input` on its standard input (none when empty); its output is captured in
// dir as .out and .err.
Outcome runprogram(const fs::path& program, const fs::path& dir, const std::vector<std::string>& args,
                   const std::string& input = {});

}  // namespace testsupport

// Skips the current test with a message when a file of ../shared is absent.
#define REQUIRE_SHARED(var, rel)                                                     \
    const auto var = ::testsupport::shared(rel);                                     \
    if (var.empty()) GTEST_SKIP() << "../shared/" << (rel) << " is absent; skipping"
