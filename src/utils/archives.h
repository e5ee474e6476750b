// Reading text from a ZIP archive or from a plain directory through one interface, so
// that resources can ship packed or unpacked. ZIP archives are read with libzip, from a
// file or from bytes in memory (such as a settings archive taken out of a PDF).
//
// Extracting never writes outside the target directory: member names lose any root,
// drive, "." and ".." parts first, as unzip tools do, and a symbolic link in the target
// that leads out of it is refused. A directory read as an archive offers only what lies
// inside it: a link that leads out is not a member.
//
// No member inflates to more than max_decoded_bytes (the bound of utils/decodelimit.h,
// which a PDF stream has too): a member that would is refused with a message naming it. Extracting streams a member to a
// temporary file beside its target, renamed into place when it is whole.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/decodelimit.h"
#include "utils/encodings.h"

struct zip;

namespace folvane::utils {

// One member: its name in the archive ("/" separated), size and modification time.
struct ArchiveEntry {
    std::string filename;
    uint64_t file_size = 0;
    std::time_t date_time = 0;
};

class Archive {
public:
    virtual ~Archive() = default;

    virtual std::vector<ArchiveEntry> infolist() const = 0;
    std::vector<std::string> namelist() const;
    // A member's bytes. Throws folvane::FileNotFoundError when there is no such member and
    // folvane::ValueError when it cannot be read (damaged data, or more than
    // max_decoded_bytes).
    std::string read(const std::string& name) const;
    // The same bytes handed to `sink` piece by piece, as they are inflated.
    using Sink = std::function<void(const char* data, size_t size)>;
    virtual void stream(const std::string& name, const Sink& sink) const = 0;
    // A member as text in the encoding.
    TextReader open(const std::string& name, const std::string& encoding = "UTF-8") const;
    // Writes a member below `path` (the current directory when absent) under its name and
    // answers the file written; the modification time is the member's.
    std::filesystem::path extract(const std::string& member,
                                  const std::optional<std::filesystem::path>& path = std::nullopt) const;
    // Every member, or only the given ones.
    void extractall(const std::optional<std::filesystem::path>& path = std::nullopt,
                    const std::optional<std::vector<std::string>>& members = std::nullopt) const;
    virtual void close() {}
    // What the archive is read from, for messages.
    virtual std::string filename() const = 0;

protected:
    // A member's modification time, 0 when unknown.
    virtual std::time_t mtimeof(const std::string& name) const = 0;
};

class ZipArchive : public Archive {
public:
    // Throws folvane::FileNotFoundError for a missing file and folvane::ValueError naming
    // the file when it is not a readable ZIP archive.
    explicit ZipArchive(const std::filesystem::path& path);
    // An archive held in memory; `name` stands for it in messages.
    static ZipArchive frombytes(std::string bytes, const std::string& name);
    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive() override;

    std::vector<ArchiveEntry> infolist() const override;
    void stream(const std::string& name, const Sink& sink) const override;
    void close() override;
    std::string filename() const override { return name_; }

private:
    std::time_t mtimeof(const std::string& name) const override;
    ZipArchive() = default;
    std::string name_;
    std::unique_ptr<std::string> bytes_;  // the data of an archive in memory, kept while it is open
    zip* za_ = nullptr;
};

// A plain directory answering the reading part of the archive interface: members are the
// files below it at any depth, named relative to it.
class UnzipDir : public Archive {
public:
    explicit UnzipDir(std::filesystem::path directory, std::string mode = "r");

    std::vector<ArchiveEntry> infolist() const override;
    void stream(const std::string& name, const Sink& sink) const override;
    std::string filename() const override { return directory_.string(); }
    const std::string& mode() const { return mode_; }

private:
    std::time_t mtimeof(const std::string& name) const override;
    std::filesystem::path member(const std::string& name) const;
    std::filesystem::path directory_;
    std::string mode_;
};

// A ZIP archive in memory holding the members (name, bytes), each with the modification
// time given (now when 0), such as a settings archive to embed.
struct ZipMember {
    std::string name;
    std::string data;
    std::time_t mtime = 0;
};
std::string zipbytes(const std::vector<ZipMember>& members);

// The member prefix + name of the archive (or file below the directory) as UTF-8 text.
TextReader zipopentext(const Archive& archive, const std::string& name, const std::string& prefix = "");

}  // namespace folvane::utils
