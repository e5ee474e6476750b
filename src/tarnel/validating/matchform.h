// How the annotated grammar spells a match: a text in single or double quotes is a
// literal, a text in slashes a regular expression, an all-capitals word a terminal name;
// flags are "true" or "1".
#pragma once

#include <string_view>

namespace tarnel::validating {

inline bool quoted(std::string_view s) {
    return s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

inline bool slashed(std::string_view s) { return s.size() >= 2 && s.front() == '/' && s.back() == '/'; }

inline bool truthy(std::string_view v) { return v == "true" || v == "1"; }

// At least one capital letter and no small ones.
inline bool allupper(std::string_view s) {
    bool letter = false;
    for (char c : s) {
        if (c >= 'a' && c <= 'z') return false;
        letter |= c >= 'A' && c <= 'Z';
    }
    return letter;
}

}  // namespace tarnel::validating
