/*
 * Locates and names files, caches parsed data files, and converts paths to and from ${variable}
 * form. A cached read identifies the source by resolved path, time and size, looks for a gzip JSON
 * entry named after a hash of that path, and on a miss parses the source and stores the result.
 * Cache reading and writing report failure by return value, so a bad cache leads to a parse rather
 * than an error. The variable table is shared by both directions of path conversion. Nothing is
 * remembered between calls here: directories are worked out afresh from the environment.
 */
#include "utils/paths.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <glib.h>
#include <zlib.h>

#include "errors.h"
#include "utils/archives.h"
#include "utils/environment.h"
#include "utils/logging.h"
#include "utils/outputfile.h"

namespace folvane::utils {

namespace fs = std::filesystem;

namespace {

constexpr const char* AppName = "folvane";
// Read only by the Windows branches below, hence the attribute for other platforms.
[[maybe_unused]] constexpr const char* AppAuthor = "Nembra";

std::shared_ptr<spdlog::logger> log() { return logger("paths"); }

// The base name and the extension (with its dot) as os.path.splitext splits them: the
// last dot of the file name, unless the name is all dots up to it.
std::pair<std::string, std::string> splitext(const std::string& name) {
    // Both separators count, so a dot in a directory name is no extension: in "a.b/c" the name
    // starts at 4 and the last dot is at 1.
    const size_t slash = name.find_last_of("/\\");
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return {name, ""};
    // Leading dots belong to the base name: ".profile" has its dot at 0 and first other character
    // at 1, so no extension, while "..a.txt" splits before ".txt".
    const size_t firstnondot = name.find_first_not_of('.', start);
    if (firstnondot == std::string::npos || firstnondot > dot) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

bool endswith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// An XDG base directory: the variable when it holds an absolute path, else the default
// below the home directory.
[[maybe_unused]] fs::path xdgdir(const char* variable, const char* fallback) {
    if (const char* v = std::getenv(variable); v && *v && fs::path(v).is_absolute()) return v;
    return userhome() / fallback;
}

// The error_code overload makes a path that cannot be examined count as no directory instead of
// throwing.
bool isdir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A gzip file's whole content, or nullopt when it cannot be read, is damaged or inflates
// to more than max_decoded_bytes (which is logged, naming the file).
std::optional<std::string> readgzip(const fs::path& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string out;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) {
        // Tested before appending, so the string never grows past the limit however far a small
        // file inflates.
        if (out.size() + size_t(n) > max_decoded_bytes) {
            gzclose(f);
            log()->warn("The cache file {} inflates to more than {} MB; it is not read", path.string(),
                        max_decoded_bytes >> 20);
            return std::nullopt;
        }
        out.append(buf, size_t(n));
    }
    // Must be asked before gzclose, which frees the state. A file cut off in mid-stream ends the
    // loop with n at 0, not -1, and shows only here, as Z_BUF_ERROR.
    int err = Z_OK;
    gzerror(f, &err);
    gzclose(f);
    if (n < 0 || (err != Z_OK && err != Z_STREAM_END)) return std::nullopt;
    return out;
}

// Writes gzip data through a temporary file beside the target; false when that fails.
bool writegzip(const fs::path& path, const std::string& data) {
    fs::path tmp = path;
    // The random part keeps two writers of one entry off the same temporary file; staying in the
    // same directory lets the rename replace the entry in one step.
    tmp += fmt::format(".{}.tmp", g_random_int());
    gzFile f = gzopen(tmp.c_str(), "wb");
    if (!f) return false;
    const bool written = data.empty() || gzwrite(f, data.data(), unsigned(data.size())) == int(data.size());
    // Closing flushes the last compressed bytes, so its result matters as much as the write's. It
    // runs even after a failed write, to release the handle.
    const bool closed = gzclose(f) == Z_OK;
    std::error_code ec;
    if (written && closed) {
        fs::rename(tmp, path, ec);
        if (!ec) return true;
    }
    fs::remove(tmp, ec);
    return false;
}

// The identity of a data file: its resolved absolute path, modification time and size.
struct DataKey {
    std::string source;
    // Nanoseconds since the epoch of the library's file clock, which need not be the Unix one; it
    // serves only for equality tests.
    int64_t mtime;
    uintmax_t size;
};

// Throws FileNotFoundError when the time or size cannot be read, so cachefile() and cachedData()
// fail on a missing source before they touch the cache.
DataKey datakey(const fs::path& path) {
    std::error_code ec;
    // Resolving symbolic links gives a file reached by a link and by its real path one shared
    // entry. If resolving fails, the path is only tidied as text.
    fs::path full = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) full = fs::absolute(path).lexically_normal();
    const auto t = fs::last_write_time(full, ec);
    if (ec) throw FileNotFoundError("Cannot read the data file " + path.string() + ": " + ec.message());
    const auto size = fs::file_size(full, ec);
    if (ec) throw FileNotFoundError("Cannot read the data file " + path.string() + ": " + ec.message());
    return {full.string(),
            int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()), size};
}

// Cache file names: "<file name>@<hash of the full path>.json_<DataVersion>.gz". The part
// before the version is the same for every version of one file's entry.
std::string cacheprefix(const std::string& source) {
    gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, source.c_str(), gssize(source.size()));
    // The first 16 hex digits are 64 bits of the hash. Should two paths still share them,
    // cachedData() compares the full stored path and parses again.
    std::string hash(sum, 16);
    g_free(sum);
    return fs::path(source).filename().string() + "@" + hash + ".json_";
}

}  // namespace

// Errors from writeoutput() other than ValueError are rethrown as ValueError with the same text,
// giving callers one type for a failed write.
void writeatomic(const fs::path& path, std::string_view bytes) {
    try {
        writeoutput(path.string(), bytes);
    } catch (const ValueError&) {
        throw;
    } catch (const Error& e) {
        throw ValueError(e.what());
    }
}

// Removal comes before appending on each part. An extension that does not match stays, and withext
// follows it: "a.txt" with ext "usfm" and withext ".xml" gives "a.txt.xml".
std::string swapext(const std::string& name, const SwapExtOptions& o) {
    auto [base, ext] = splitext(name);
    if (o.pref && endswith(base, *o.pref)) base.erase(base.size() - o.pref->size());
    if (o.withpref) base += *o.withpref;
    if (o.ext) {
        const bool dotted = !o.ext->empty() && (*o.ext)[0] == '.';
        // The min keeps substr in range for a name without extension, where starting at 1 would
        // throw.
        if ((dotted ? ext : ext.substr(std::min<size_t>(1, ext.size()))) == *o.ext) ext.clear();
    }
    if (o.withext) ext += *o.withext;
    return base + ext;
}

std::optional<fs::path> getResourcesDir() {
    std::vector<fs::path> candidates;
    if (ispackaged()) candidates.push_back(packagedatadir() / AppName / "resources");
    else candidates.push_back(fs::path(FOLVANE_SOURCE_RESOURCES));
#if defined(__linux__)
    candidates.emplace_back("/usr/share/kestov/resources");
#endif
    for (const auto& c : candidates)
        if (isdir(c)) return c;
    return std::nullopt;
}

fs::path userhome() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    return g_get_home_dir();
}

fs::path userdatadir() {
#if defined(_WIN32)
    return fs::path(g_get_user_data_dir()) / AppAuthor / AppName;
#elif defined(__APPLE__)
    return userhome() / "Library" / "Application Support" / AppName;
#else
    return xdgdir("XDG_DATA_HOME", ".local/share") / AppName;
#endif
}

fs::path usercachedir() {
#if defined(_WIN32)
    return fs::path(g_get_user_cache_dir()) / AppAuthor / AppName / "Cache";
#elif defined(__APPLE__)
    return userhome() / "Library" / "Caches" / AppName;
#else
    return xdgdir("XDG_CACHE_HOME", ".cache") / AppName;
#endif
}

std::optional<fs::path> extraDataDir(const std::string& base, const std::optional<std::string>& dirname, bool create) {
    const fs::path basedir = userdatadir() / base;
    std::error_code ec;
    if (!isdir(basedir)) {
        if (!create || !fs::create_directories(basedir, ec) || ec) return std::nullopt;
    }
    std::string name;
    if (dirname) {
        name = *dirname;
    } else {
        // The listing's order is the file system's; name order makes the choice repeatable.
        std::vector<std::string> subdirs;
        for (const auto& e : fs::directory_iterator(basedir, ec))
            if (e.is_directory(ec)) subdirs.push_back(e.path().filename().string());
        // Without a dirname there is nothing to name a new directory after, so even with create
        // set an empty base gives nullopt.
        if (subdirs.empty()) return std::nullopt;
        // Plain string order, not numeric: "10" comes before "9".
        name = *std::min_element(subdirs.begin(), subdirs.end());
    }
    const fs::path dir = basedir / name;
    if (isdir(dir)) return dir;
    if (create && fs::create_directories(dir, ec) && !ec) return dir;
    return std::nullopt;
}

// Builds the name exactly as cachedData() does; the two must change together.
fs::path cachefile(const fs::path& path) {
    return usercachedir() / (cacheprefix(datakey(path).source) + std::to_string(DataVersion) + ".gz");
}

nlohmann::json cachedData(const fs::path& path, const CacheParser& parse) {
    // Taken before the source is read: if the file is edited during parsing, the entry holds the
    // older time and the next call parses again.
    const DataKey key = datakey(path);
    const fs::path dir = usercachedir();
    const std::string prefix = cacheprefix(key.source);
    const fs::path cache = dir / (prefix + std::to_string(DataVersion) + ".gz");
    std::error_code ec;
    // A failure is ignored here, since the read and write below then fail softly.
    fs::create_directories(dir, ec);

    if (auto text = readgzip(cache)) {
        auto entry = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
        // Text that is not JSON parses to a discarded value, which is no object; is_object() must
        // come first because value() throws on other types.
        if (entry.is_object() && entry.value("source", "") == key.source && entry.value("mtime", int64_t(0)) == key.mtime &&
            entry.value("size", uintmax_t(0)) == key.size && entry.contains("data"))
            return entry["data"];
        log()->debug("Cache entry {} is stale or damaged; parsing {} again", cache.string(), path.string());
    }

    // Entries of other versions for this same file are obsolete.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // The prefix also matches temporary files left by writegzip() for this source, so they go
        // too.
        if (name.compare(0, prefix.size(), prefix) == 0 && e.path() != cache) fs::remove(e.path(), ec);
    }
    // An exception from opening or parsing passes to the caller with nothing stored.
    TextReader reader = TextReader::open(path, "UTF-8");
    nlohmann::json data = parse(reader);
    const nlohmann::json entry = {{"source", key.source}, {"mtime", key.mtime}, {"size", key.size}, {"data", data}};
    if (!writegzip(cache, entry.dump())) log()->warn("Could not write the cache file {}", cache.string());
    return data;
}

// Without printPath, workingdir is the project directory too. As prjdir and settingsdir are equal
// and ties go to the earlier, withvars() never writes settingsdir, though the Path constructor
// accepts it.
std::vector<std::pair<std::string, fs::path>> varpaths(const PathView& view) {
    return {
        {"prjdir", fs::path(view.project_path)},
        {"settingsdir", fs::path(view.project_path)},
        {"workingdir", fs::path(view.printPath ? view.printPath(view.cfgid) : view.project_path)},
        {"pdfassets", pycodedir({"PDFassets"})},
    };
}

Path::Path(const std::string& text, const PathView* view) {
    if (view && text.rfind("${", 0) == 0) {
        const size_t close = text.find('}');
        if (close != std::string::npos) {
            // In "${prjdir}/a/b.txt" the brace is at 8, so six characters from 2 give "prjdir".
            // Text with no closing brace is taken as an ordinary path.
            const std::string name = text.substr(2, close - 2);
            for (const auto& [var, dir] : varpaths(*view)) {
                if (var != name) continue;
                std::string rest = text.substr(close + 1);
                // A rest that kept its leading slash would be absolute, and joining it would
                // discard the variable's directory.
                if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
                // Joining an empty rest would add a trailing separator, so the directory is used
                // as it is.
                path_ = rest.empty() ? dir : dir / rest;
                return;
            }
            throw ValueError("Unknown path variable ${" + name + "} in " + text);
        }
    }
    path_ = fs::path(text);
}

std::string Path::withvars(const PathView& view, const std::optional<std::string>& relto) const {
    // An absolute path_ replaces relto in this join, so relto affects relative paths only.
    const fs::path full = relto ? fs::path(*relto) / path_ : path_;
    const std::string whole = full.generic_string();
    std::error_code ec;
    // Works on the text alone, without resolving links; a path still relative is taken from the
    // current directory.
    const fs::path target = fs::absolute(full, ec).lexically_normal();
    std::optional<std::pair<std::string, std::string>> best;
    for (const auto& [var, dir] : varpaths(view)) {
        const fs::path base = fs::absolute(dir, ec).lexically_normal();
        if (target.root_name() != base.root_name()) continue;  // another drive: no relative path
        const std::string rel = target.lexically_relative(base).generic_string();
        // The lengths leave out the "${name}/" part. With base "/p/proj", "/p/proj/a.txt" shrinks
        // from 13 characters to 5 and qualifies, but "/p/x" becomes "../x", 4 against 4, and is
        // rejected.
        if (rel.empty() || rel.size() >= whole.size()) continue;
        if (!best || rel.size() < best->second.size()) best.emplace(var, rel);
    }
    if (!best) return whole;
    return "${" + best->first + "}/" + best->second;
}

}  // namespace folvane::utils
