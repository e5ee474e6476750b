// The USFM books of one corpus Bible under ../shared, read whole, in file-name order; empty
// when the corpus is absent.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::vector<std::string> loadBible(const std::string& rel) {
    namespace fs = std::filesystem;
    std::vector<std::string> texts;
    fs::path dir = fs::path(FOLVANE_SHARED_DIR) / rel;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return texts;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".usfm") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        texts.push_back(ss.str());
    }
    return texts;
}
