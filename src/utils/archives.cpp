/*
 * Gives ZIP archives and plain directories one reading interface and builds ZIP archives in
 * memory. The base class does the shared work (reading whole, opening as text, extracting) on top
 * of what each kind of archive supplies: a listing, a modification time and a stream that hands a
 * member's bytes to a sink piece by piece. Extraction turns the member name into a relative path,
 * checks where the target's directory really lies, streams into a temporary file and renames it.
 * Failures to read a member are thrown as exceptions, and these pass through the sink and the
 * stream to the caller.
 */
#include "utils/archives.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include <zip.h>

#include "errors.h"

namespace folvane::utils {

namespace fs = std::filesystem;

namespace {

// The member name as a relative path that stays inside any directory it is joined to.
fs::path saferelative(const std::string& name) {
    fs::path out;
    // Parts are dropped, not resolved: "/a/../b" becomes "a/b", not "b". A name made only of such
    // parts, or an empty one, gives an empty path, which callers must handle.
    for (const auto& part : fs::path(name).relative_path()) {
        const std::string p = part.string();
        if (p.empty() || p == "." || p == "..") continue;
        out /= part;
    }
    return out;
}

fs::file_time_type tofiletime(std::time_t t) {
    return fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t));
}

std::time_t fromfiletime(fs::file_time_type t) {
    // The file clock may have another epoch and a finer tick than the system clock, so the time is
    // converted first and then cast to the coarser unit.
    return std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(fs::file_time_type::clock::to_sys(t)));
}

// Whether p, with every link resolved, lies inside the directory (resolved too).
bool inside(const fs::path& dir, const fs::path& p) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    // The weak form accepts a path whose last parts do not exist yet.
    const fs::path full = fs::weakly_canonical(p, ec);
    if (ec) return false;
    const fs::path rel = full.lexically_relative(base);
    // For the directory /a/b, the path /a/c gives "../c" and is refused, while /a/b itself gives
    // "." and counts as inside.
    return !rel.empty() && *rel.begin() != "..";
}

std::string ziperror(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    // The text is copied into a string before the error is released, since the message may belong
    // to it.
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return text;
}

}  // namespace

std::vector<std::string> Archive::namelist() const {
    std::vector<std::string> out;
    for (const auto& e : infolist()) out.push_back(e.filename);
    return out;
}

std::string Archive::read(const std::string& name) const {
    std::string out;
    stream(name, [&](const char* data, size_t size) { out.append(data, size); });
    return out;
}

TextReader Archive::open(const std::string& name, const std::string& encoding) const {
    return TextReader(read(name), encoding, filename() + ":" + name);
}

fs::path Archive::extract(const std::string& member, const std::optional<fs::path>& path) const {
    const fs::path rel = saferelative(member);
    const fs::path target = (path ? *path : fs::current_path()) / rel;
    std::error_code ec;
    // An empty member name always gives an empty rel, so back() is not reached on an empty string.
    if (rel.empty() || member.back() == '/') {  // a directory entry
        fs::create_directories(target, ec);
        return target;
    }
    // In a directory an unknown member already throws here, before anything is written; a ZIP
    // archive answers 0 and throws later, from stream.
    const std::time_t mtime = mtimeof(member);
    const fs::path base = path ? *path : fs::current_path();
    fs::create_directories(target.parent_path(), ec);
    if (!inside(base, target.parent_path()))
        throw ValueError("Cannot extract '" + member + "' from " + filename() + ": " + target.parent_path().string() +
                         " leads out of " + base.string());
    // Streamed into a temporary file beside the target, which takes its place when whole.
    fs::path tmp = target;
    // Appends to the file name itself ("GEN.usfm.part"); the / operator would name a child of the
    // target instead.
    tmp += ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw ValueError("Cannot write the file " + target.string());
        try {
            stream(member, [&](const char* data, size_t size) {
                out.write(data, std::streamsize(size));
                if (!out) throw ValueError("Cannot write the file " + target.string());
            });
            // Closing writes out what is still buffered, so a full disk may show only now; hence
            // the second check of the stream.
            out.close();
            if (!out) throw ValueError("Cannot write the file " + target.string());
        } catch (...) {
            // Closed before removal, because some platforms do not delete a file that is open.
            out.close();
            fs::remove(tmp, ec);
            throw;
        }
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw ValueError("Cannot write the file " + target.string() + ": " + ec.message());
    }
    // With an unknown time (0) the file keeps the time of writing, and a failure to set the time
    // does not fail the extraction.
    if (mtime) fs::last_write_time(target, tofiletime(mtime), ec);
    return target;
}

void Archive::extractall(const std::optional<fs::path>& path, const std::optional<std::vector<std::string>>& members) const {
    // The first member that fails ends the loop; those extracted before it stay on disk.
    for (const auto& name : members ? *members : namelist()) extract(name, path);
}

TextReader zipopentext(const Archive& archive, const std::string& name, const std::string& prefix) {
    // The two are joined as they stand, so a prefix naming a directory must bring its own "/".
    return archive.open(prefix + name, "UTF-8");
}

// ---------------------------------------------------------------------------------------
// ZipArchive

ZipArchive::ZipArchive(const fs::path& path) : name_(path.string()) {
    std::error_code ec;
    // A directory at this path is also reported as a missing archive.
    if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("No such ZIP archive: " + name_);
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za_) throw ValueError(name_ + " is not a readable ZIP archive: " + ziperror(err));
}

ZipArchive ZipArchive::frombytes(std::string bytes, const std::string& name) {
    // libzip takes no bytes at all for an empty archive; a ZIP file is never empty.
    if (bytes.empty()) throw ValueError(name + " is not a readable ZIP archive: no data");
    ZipArchive a;
    a.name_ = name;
    // libzip reads from this buffer without copying it, so its address must not change. Holding
    // the string by pointer keeps it in place when the ZipArchive is moved; a short string held
    // directly would move its characters along with the object.
    a.bytes_ = std::make_unique<std::string>(std::move(bytes));
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(a.bytes_->data(), a.bytes_->size(), 0, &error);
    if (src) {
        a.za_ = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
        // An opened archive takes over the source; after a failed open it still belongs to this
        // function.
        if (!a.za_) zip_source_free(src);
    }
    if (!a.za_) {
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw ValueError(name + " is not a readable ZIP archive: " + text);
    }
    zip_error_fini(&error);
    return a;
}

ZipArchive::ZipArchive(ZipArchive&& o) noexcept
    : name_(std::move(o.name_)), bytes_(std::move(o.bytes_)), za_(std::exchange(o.za_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
    if (this != &o) {
        // The old handle must go before bytes_ is replaced, as it may still be reading from that
        // buffer.
        close();
        name_ = std::move(o.name_);
        bytes_ = std::move(o.bytes_);
        za_ = std::exchange(o.za_, nullptr);
    }
    return *this;
}

ZipArchive::~ZipArchive() { close(); }

void ZipArchive::close() {
    if (za_) zip_discard(za_);  // read only: nothing to write back
    // Makes a second close harmless, such as the destructor's after an explicit one.
    za_ = nullptr;
}

std::vector<ArchiveEntry> ZipArchive::infolist() const {
    if (!za_) throw ValueError("The ZIP archive " + name_ + " is closed");
    std::vector<ArchiveEntry> out;
    const zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        // Entries without a readable name are left out; a missing size or time stays 0.
        if (zip_stat_index(za_, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
        ArchiveEntry e;
        e.filename = st.name;
        if (st.valid & ZIP_STAT_SIZE) e.file_size = st.size;
        if (st.valid & ZIP_STAT_MTIME) e.date_time = st.mtime;
        out.push_back(std::move(e));
    }
    return out;
}

std::time_t ZipArchive::mtimeof(const std::string& name) const {
    zip_stat_t st;
    if (!za_ || zip_stat(za_, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_MTIME)) return 0;
    return st.mtime;
}

void ZipArchive::stream(const std::string& name, const Sink& sink) const {
    if (!za_) throw ValueError("The ZIP archive " + name_ + " is closed");
    const zip_int64_t index = zip_name_locate(za_, name.c_str(), 0);
    if (index < 0) throw FileNotFoundError("There is no item named '" + name + "' in the archive " + name_);
    const std::string toolarge = "Cannot read '" + name + "' in the archive " + name_ + ": it inflates to more than " +
                                 std::to_string(max_decoded_bytes >> 20) + " MB";
    zip_stat_t st;
    // The recorded size allows an early refusal, but it may be absent or wrong, so the loop below
    // counts the real bytes too.
    if (zip_stat_index(za_, zip_uint64_t(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > max_decoded_bytes)
        throw ValueError(toolarge);
    zip_file_t* f = zip_fopen_index(za_, zip_uint64_t(index), 0);
    if (!f) throw ValueError("Cannot read '" + name + "' in the archive " + name_ + ": " + zip_strerror(za_));
    // Closes the member on each way out, including an exception thrown by the sink.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
    std::vector<char> buf(65536);
    zip_int64_t got;
    size_t total = 0;
    while ((got = zip_fread(f, buf.data(), buf.size())) > 0) {
        total += size_t(got);
        // Tested before the sink is called, so the sink never receives more than the limit in
        // total.
        if (total > max_decoded_bytes) throw ValueError(toolarge);
        sink(buf.data(), size_t(got));
    }
    // 0 is the normal end and a negative count an error. Pieces already handed over are not taken
    // back, so a sink must discard them when this throws.
    if (got < 0) throw ValueError("Cannot read '" + name + "' in the archive " + name_ + ": " + zip_file_strerror(f));
}

std::string zipbytes(const std::vector<ZipMember>& members) {
    // libzip writes nothing for an archive without members: this is its whole form.
    if (members.empty()) return std::string("PK\x05\x06", 4) + std::string(18, '\0');
    zip_error_t error;
    zip_error_init(&error);
    // Releases the error after copying its text, so it may be called only once, as the last use of
    // error.
    auto fail = [&](const std::string& what) {
        const std::string text = what + ": " + zip_error_strerror(&error);
        zip_error_fini(&error);
        return ValueError("Cannot build a ZIP archive: " + text);
    };
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!src) throw fail("buffer");
    zip_source_keep(src);  // the archive's bytes stay in src after zip_close
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    if (!za) {
        // The source has two references here, the first and the kept one, and the failed open took
        // neither, so both are released.
        zip_source_free(src);
        zip_source_free(src);
        throw fail("open");
    }
    for (const auto& m : members) {
        // The bytes are not copied: libzip reads them in zip_close, so members must stay unchanged
        // until then.
        zip_source_t* data = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
        // A repeated name replaces the earlier member. On success the archive owns data; on
        // failure it is freed below.
        const zip_int64_t index = data ? zip_file_add(za, m.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            if (data) zip_source_free(data);
            // Copied first, because the message belongs to the archive that is discarded next.
            const std::string text = zip_strerror(za);
            zip_discard(za);
            zip_source_free(src);
            zip_error_fini(&error);
            throw ValueError("Cannot add " + m.name + " to a ZIP archive: " + text);
        }
        zip_file_set_mtime(za, zip_uint64_t(index), m.mtime ? m.mtime : std::time(nullptr), 0);
    }
    if (zip_close(za) != 0) {
        const std::string text = zip_strerror(za);
        // A failed zip_close leaves the archive open, so it must still be discarded.
        zip_discard(za);
        zip_source_free(src);
        zip_error_fini(&error);
        throw ValueError("Cannot write a ZIP archive: " + text);
    }
    std::string out;
    zip_stat_t st;
    if (zip_source_stat(src, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && zip_source_open(src) == 0) {
        out.resize(st.size);
        const zip_int64_t got = zip_source_read(src, out.data(), out.size());
        zip_source_close(src);
        // If any step of reading back fails, out stays or becomes empty, which the check at the
        // end turns into an exception.
        out.resize(got < 0 ? 0 : size_t(got));
    }
    zip_source_free(src);
    zip_error_fini(&error);
    if (out.empty()) throw ValueError("Cannot read back a ZIP archive built in memory");
    return out;
}

// ---------------------------------------------------------------------------------------
// UnzipDir

UnzipDir::UnzipDir(fs::path directory, std::string mode) : directory_(std::move(directory)), mode_(std::move(mode)) {}

std::vector<ArchiveEntry> UnzipDir::infolist() const {
    std::vector<ArchiveEntry> out;
    std::error_code ec;
    // A directory that cannot be opened gives an empty list, and an error on the way ends the walk
    // with what was found so far.
    for (auto it = fs::recursive_directory_iterator(directory_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || (it->is_symlink(ec) && !inside(directory_, it->path()))) continue;
        ArchiveEntry e;
        e.filename = it->path().lexically_relative(directory_).generic_string();
        e.file_size = it->file_size(ec);
        e.date_time = fromfiletime(it->last_write_time(ec));
        out.push_back(std::move(e));
    }
    // Directory order is unspecified; sorting makes the listing repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
    return out;
}

fs::path UnzipDir::member(const std::string& name) const {
    const fs::path rel = saferelative(name);
    std::error_code ec;
    // A name that cleaning would change is no member: "a/../b" cleans to "a/b", and without this
    // comparison it would quietly answer for that other file.
    if (rel.empty() || rel.generic_string() != fs::path(name).generic_string() ||
        !fs::is_regular_file(directory_ / rel, ec) || !inside(directory_, directory_ / rel))
        throw FileNotFoundError("There is no item named '" + name + "' in the directory " + directory_.string());
    return directory_ / rel;
}

std::time_t UnzipDir::mtimeof(const std::string& name) const {
    std::error_code ec;
    const auto t = fs::last_write_time(member(name), ec);
    return ec ? 0 : fromfiletime(t);
}

void UnzipDir::stream(const std::string& name, const Sink& sink) const {
    const fs::path p = member(name);
    std::ifstream in(p, std::ios::binary);
    if (!in) throw ValueError("Cannot read " + p.string());
    // A file of 100000 bytes arrives as 65536 and then 34464; the second read reports failure at
    // the end of the file, so the loop also looks at the count.
    std::vector<char> buf(65536);
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) sink(buf.data(), size_t(in.gcount()));
    // The end of the file sets other flags, so bad() singles out a real read error.
    if (in.bad()) throw ValueError("Cannot read " + p.string());
}

}  // namespace folvane::utils
