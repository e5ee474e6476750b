// Runs a fuzz target as an ordinary program: once on the empty input, then once on each
// seed file, so that every build (and `make test`) catches a target that no longer builds
// or that fails on the material it starts from, without clang or libFuzzer.
//   NAME_smoke [--max-files N] SEED...
// A seed is a file or a folder (read recursively, in name order). A seed that is absent is
// named and skipped: the larger corpora of ../shared are not on every machine. With more
// files than --max-files, an evenly spread selection is run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    size_t maxfiles = 0;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--max-files" && i + 1 < argc) {
            maxfiles = std::strtoul(argv[++i], nullptr, 10);
            continue;
        }
        std::error_code ec;
        if (fs::is_directory(a, ec)) {
            std::vector<fs::path> found;
            for (auto it = fs::recursive_directory_iterator(a, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec))
                if (it->is_regular_file(ec)) found.push_back(it->path());
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        } else if (fs::is_regular_file(a, ec)) {
            files.emplace_back(a);
        } else {
            std::printf("seed %s is absent; skipping it\n", a.c_str());
        }
    }
    if (maxfiles && files.size() > maxfiles) {
        std::vector<fs::path> spread;
        for (size_t k = 0; k < maxfiles; ++k) spread.push_back(files[k * files.size() / maxfiles]);
        files.swap(spread);
    }
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (const fs::path& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A copy of exactly the file's size, so that the sanitizers catch a read past its end.
        std::vector<uint8_t> bytes(data.begin(), data.end());
        LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    }
    std::printf("ran the target on the empty input and %zu seed files\n", files.size());
    return 0;
}
