// Helpers shared by the test programs: fixture paths, the shared corpus with a
// clean skip when it is absent, and scratch directories removed after each test.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace testsupport

// Skips the current test with a message when a file of ../shared is absent.
#define REQUIRE_SHARED(var, rel)                                                     \
    const auto var = ::testsupport::shared(rel);                                     \
    if (var.empty()) GTEST_SKIP() << "../shared/" << (rel) << " is absent; skipping"
