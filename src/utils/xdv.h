// Readers for XeTeX's XDV output: the number of the last page and the font files used,
// both taken from the postamble at the end of the file without reading the pages.
//
// Damaged or truncated files never throw: they give 0 pages and the fonts read before the
// damage. Only native (XeTeX) font definitions name font files; classic TeX font
// definitions in the postamble are stepped over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace folvane::utils {

// \count0 of the last page, read as an unsigned 32-bit number (a roman page -3 gives
// 4294967293); 0 when the postamble cannot be found. Throws folvane::FileNotFoundError
// when the file cannot be opened.
uint32_t xdvigetpages(const std::filesystem::path& path);

// The font file paths of the native font definitions in the postamble. An unreadable file
// gives the empty set.
std::set<std::string> xdvigetfonts(const std::filesystem::path& path);

// The same two readers over the bytes of a whole file in memory.
uint32_t xdvidatapages(std::string_view data);
std::set<std::string> xdvidatafonts(std::string_view data);

}  // namespace folvane::utils
