// For readers that take a path: the fuzz input written to one private file of this
// process, rewritten for each input and removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace fuzzfile {

class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "folvane-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        dir_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// The folder of this process's files.
inline const std::filesystem::path& folder() {
    static Scratch scratch;
    return scratch.dir();
}

// Writes the bytes to `name` in that folder and answers its path.
inline std::string write(const uint8_t* data, size_t size, const std::string& name) {
    std::filesystem::path p = folder() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (size) out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return p.string();
}

}  // namespace fuzzfile
