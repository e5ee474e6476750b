// Run options that a target always wants, added to its command line by libFuzzer's
// initialisation hook unless given there: the longest input to try (deep and dense
// shapes need inputs far longer than libFuzzer's default of 4 KB) and a dictionary of
// the format's tokens, kept beside the target's source.
#pragma once

#include <cstring>
#include <string>
#include <vector>

namespace fuzzdefaults {

inline void add(int* argc, char*** argv, size_t maxlen, const std::string& dictfile) {
    auto given = [&](const char* flag) {
        for (int i = 1; i < *argc; ++i)
            if (std::strncmp((*argv)[i], flag, std::strlen(flag)) == 0) return true;
        return false;
    };
    // The new argument list lives for the whole run, as libFuzzer keeps pointers into it.
    static std::vector<std::string> extra;
    static std::vector<char*> args;
    if (!given("-max_len=")) extra.push_back("-max_len=" + std::to_string(maxlen));
    if (!given("-dict=")) extra.push_back("-dict=" + dictfile);
    args.assign(*argv, *argv + *argc);
    for (auto& e : extra) args.push_back(e.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

// The directory of the source file that names it.
inline std::string here(const char* file) {
    std::string f(file);
    size_t slash = f.rfind('/');
    return slash == std::string::npos ? std::string(".") : f.substr(0, slash);
}

}  // namespace fuzzdefaults
