// Small services the programs share: the program's base directory, a version text built
// from a source checkout, and the labels of running-header contents in their stored
// English form and in the user's language. (Reading the settings archive embedded in a
// PDF needs the PDF layer: see pdf/pdfconfig.h.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace folvane::utils {

// The program's base directory: <package data>/folvane in a packaged build, else the
// source tree's top directory (or this module's directory when that is gone). Logged at
// debug level.
std::filesystem::path folvane_bindir();

// The version with "-g" and the first 8 hex digits of the checked-out commit
// ("3.1-g01234567"), or the hash alone without a version. gitdir defaults to the source
// tree's .git (not used in a packaged build). Answers `version` unchanged when there is no
// checkout, the head is detached or the branch cannot be found. A branch found only in
// packed-refs answers the bare hash.
std::optional<std::string> get_gitver(const std::optional<std::filesystem::path>& gitdir = std::nullopt,
                                      const std::optional<std::string>& version = std::nullopt);

// Stored header-content label → the TeX text the typesetter puts into the header or footer.
const std::vector<std::pair<std::string, std::string>>& headermappings();
// The same table with each label translated into the current language (built at each call).
std::vector<std::pair<std::string, std::string>> localhdrmappings();

// A translated label to its stored label; anything else unchanged.
std::string local2globalhdr(const std::string& label);
// A stored label to its translated label; anything else unchanged.
std::string global2localhdr(const std::string& label);

}  // namespace folvane::utils
