// Hash maps keyed by std::string that can be searched with a string_view, so a lookup
// never builds a temporary string.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace folvane {

struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using StrMap = std::unordered_map<std::string, V, SvHash, std::equal_to<>>;

}  // namespace folvane
