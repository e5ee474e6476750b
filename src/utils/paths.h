// Finding and naming files: changing a name's suffix and extension, the shared TeX
// resources, the per-user data and cache directories (application "folvane", author
// "Nembra"), a cache of parsed data files, and paths written relative to a project's
// well-known directories with variables such as ${prjdir}.
//
// The cache keeps one gzip-compressed JSON file per data file in the per-user cache
// directory. An entry belongs to one data file, identified by its full resolved path,
// and holds that file's modification time and size: an edited file is parsed again,
// and two files of the same name in different folders never share an entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/encodings.h"

namespace folvane::utils {

// Writes the bytes to a temporary file beside the target and renames it into place, so a
// failure never leaves half a file. Throws folvane::ValueError naming the file.
void writeatomic(const std::filesystem::path& path, std::string_view bytes);

// Part of every cache file name: raising it makes all earlier cache files obsolete.
inline constexpr int DataVersion = 7;

struct SwapExtOptions {
    std::optional<std::string> pref;      // suffix of the base name to remove, when present
    std::optional<std::string> ext;       // extension to drop, with or without its dot
    std::optional<std::string> withpref;  // text to append to the base name
    std::optional<std::string> withext;   // text to append as the new extension
};

// The name with its base-name suffix and extension swapped: swapext("book.usfm",
// {.ext = "usfm", .withext = ".xml"}) gives book.xml; swapext("book-diff.pdf",
// {.pref = "-diff"}) gives book.pdf. Comparisons are exact (book.SFM keeps .SFM for "sfm").
std::string swapext(const std::string& name, const SwapExtOptions& options = {});

// The shared TeX resources: <package data>/folvane/resources in a packaged build, else
// the source tree's resources folder; on Linux then /usr/share/kestov/resources. The
// first that exists, or nullopt.
std::optional<std::filesystem::path> getResourcesDir();

// The user's home directory (HOME, read at each call, else the system's record).
std::filesystem::path userhome();

// The per-user data and cache directories of the product (XDG_DATA_HOME and
// XDG_CACHE_HOME on Linux, read at each call). Not created here.
std::filesystem::path userdatadir();
std::filesystem::path usercachedir();

// The subdirectory `dirname` of `base` in the per-user data directory (with no dirname,
// the first subdirectory in name order). Directories are created when `create` is set;
// otherwise a missing one gives nullopt.
std::optional<std::filesystem::path> extraDataDir(const std::string& base, const std::optional<std::string>& dirname,
                                                  bool create = false);

// Parses a data file (read as UTF-8) through the cache: a valid entry for this exact file,
// version and modification time is answered without parsing; otherwise `parse` runs, its
// result is stored and entries of older versions are deleted. A damaged or unreadable
// cache file counts as missing; a cache that cannot be written only costs the next parse.
using CacheParser = std::function<nlohmann::json(TextReader&)>;
nlohmann::json cachedData(const std::filesystem::path& path, const CacheParser& parse);

// The cache file that holds (or would hold) the entry for the data file.
std::filesystem::path cachefile(const std::filesystem::path& path);

// What the path variables are computed from: the project directory, the working directory
// of a configuration, and the current configuration id.
struct PathView {
    std::string project_path;
    std::function<std::string(const std::string& cfgid)> printPath;
    std::string cfgid;
};

// The path variables in the order they are tried: prjdir, settingsdir, workingdir,
// pdfassets (the PDFassets folder of the resource directory).
std::vector<std::pair<std::string, std::filesystem::path>> varpaths(const PathView& view);

// A pure path (nothing touches the file system) that understands a leading variable:
// with a view, "${prjdir}/a/b.txt" is the project directory joined with a/b.txt; without
// one it is an ordinary relative path. Throws folvane::ValueError for a variable that is
// not one of varpaths().
class Path {
public:
    explicit Path(const std::string& text, const PathView* view = nullptr);

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

    // The path written with the variable whose directory gives the shortest relative path
    // (strictly shorter than the whole path; earlier variables win ties), such as
    // "${workingdir}/out.pdf" or "${prjdir}/../x"; otherwise the path in POSIX form.
    // A relative path is first joined onto relto, when given.
    std::string withvars(const PathView& view, const std::optional<std::string>& relto = std::nullopt) const;

private:
    std::filesystem::path path_;
};

}  // namespace folvane::utils
