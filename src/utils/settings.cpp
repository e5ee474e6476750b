/*
 * Locates the program's base directory, builds a version text from a Git checkout, and translates
 * running-header labels between their stored and local forms. The version text comes from reading
 * Git's own files, HEAD first and then the branch it names, so no git program is run. Label
 * translation goes through the TeX text, which the stored and the translated table share, so both
 * directions use one lookup with the tables swapped.
 */
#include "utils/settings.h"

#include <fstream>
#include <sstream>

#include "utils/environment.h"
#include "utils/i18n.h"
#include "utils/logging.h"

namespace folvane::utils {

namespace fs = std::filesystem;

namespace {

std::string strip(std::string s) {
    const char* ws = " \t\r\n";
    // For blank or empty text the search gives npos, so everything is erased; the next line's npos
    // + 1 then wraps to 0, which is still a valid position in the empty string.
    s.erase(0, s.find_first_not_of(ws));
    s.erase(s.find_last_not_of(ws) + 1);
    return s;
}

std::optional<std::string> firstline(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// The TeX text of a label in a table, or nullopt.
std::optional<std::string> texof(const std::vector<std::pair<std::string, std::string>>& table,
                                 const std::string& label) {
    for (const auto& [l, tex] : table)
        if (l == label) return tex;
    return std::nullopt;
}

// The label in `to` whose TeX text is that of `label` in `from`; `label` when it is not in `from`.
std::string maplabel(const std::vector<std::pair<std::string, std::string>>& from,
                     const std::vector<std::pair<std::string, std::string>>& to, const std::string& label) {
    const auto tex = texof(from, label);
    if (!tex) return label;
    for (const auto& [l, t] : to)
        if (t == *tex) return l;
    // Reached when the target table lacks the TeX text; the two tables used here are built from
    // the same rows, so they match.
    return *tex;
}

}  // namespace

fs::path folvane_bindir() {
    fs::path dir;
    std::error_code ec;
    if (ispackaged()) {
        dir = packagedatadir() / "folvane";
    } else {
        const fs::path top = fs::path(FOLVANE_SOURCE_RESOURCES).parent_path();
        dir = fs::is_directory(top, ec) ? top : fs::path(__FILE__).parent_path();
    }
    logger("settings")->debug("folvane_bindir: {}", dir.string());
    return dir;
}

std::optional<std::string> get_gitver(const std::optional<fs::path>& gitdir, const std::optional<std::string>& version) {
    fs::path dir;
    std::error_code ec;
    if (gitdir) {
        dir = *gitdir;
    } else {
        if (ispackaged()) return version;
        dir = fs::path(FOLVANE_SOURCE_RESOURCES).parent_path() / ".git";
        if (!fs::exists(dir, ec)) return version;
    }
    const auto head = firstline(dir / "HEAD");
    if (!head) return version;
    // On a branch HEAD reads like "ref: refs/heads/main": the colon is at 3, and the stripped rest
    // is also the path of the branch's file below the Git directory.
    const size_t colon = head->find(':');
    if (colon == std::string::npos) return version;  // a detached head
    const std::string ref = strip(head->substr(colon + 1));

    if (const auto hash = firstline(dir / ref)) {
        const std::string h = strip(*hash).substr(0, 8);
        return version ? *version + "-g" + h : h;
    }
    // Git can move branch hashes from their own files into packed-refs, so this is tried second: a
    // loose file takes precedence when both exist.
    std::ifstream packed(dir / "packed-refs");
    if (!packed) return version;
    for (std::string line; std::getline(packed, line);) {
        if (line.rfind('#', 0) == 0) continue;
        std::istringstream fields(line);
        std::string hash, name;
        // Lines with a single field, such as the ^hash lines that follow annotated tags, name no
        // ref and are passed over.
        if (!(fields >> hash >> name)) continue;
        if (name == ref) return hash.substr(0, 8);
    }
    return version;
}

const std::vector<std::pair<std::string, std::string>>& headermappings() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"First Reference", "\\firstref"},
        {"Last Reference", "\\lastref"},
        {"Reference Range", "\\rangeref"},
        {"Page Number", "\\pagenumber"},
        {"Book (\\h)", "\\book"},
        {"Book Alt (\\h1)", "\\bookalt"},
        {"Time (HH:MM)", "\\hrsmins"},
        {"Date (YYYY-MM-DD)", "\\isodate"},
        {"Printed on YYYY-MM-DD", "Printed\\ on\\ \\isodate"},
        {"-empty-", "\\empty"},
    };
    return table;
}

std::vector<std::pair<std::string, std::string>> localhdrmappings() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [label, tex] : headermappings()) out.emplace_back(_(label), tex);
    return out;
}

std::string local2globalhdr(const std::string& label) { return maplabel(localhdrmappings(), headermappings(), label); }

std::string global2localhdr(const std::string& label) { return maplabel(headermappings(), localhdrmappings(), label); }

}  // namespace folvane::utils
