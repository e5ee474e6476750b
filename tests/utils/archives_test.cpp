/*
 * Runs the same three members through a ZIP file, a ZIP held in memory and a plain directory, and
 * expects listing, reading and extracting to give the same results through the shared Archive
 * interface. The later tests take the forms one by one: member names that climb out of the target,
 * damaged or empty archives, a member that claims a huge size, and links that lead outside a
 * folder. Archives come from zipbytes, except the oversized one, which is put together byte by
 * byte. Files live in a scratch folder that has to outlast the archive reading from it.
 */
#include "utils/archives.h"

#include <functional>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"

using namespace folvane::utils;
using testsupport::ScratchDir;
using testsupport::readfile;
using testsupport::writefile;
namespace fs = std::filesystem;

namespace {

const std::time_t When = 1700000000;  // an even number of seconds: ZIP times have 2-second steps

// Kept in name order, because the first test compares listings with it by position. The member
// with CRLF line ends shows the difference between reading as text, which gives plain newlines,
// and extracting, which keeps the bytes.
const std::vector<ZipMember> Members = {
    {"settings/ptxprint.cfg", "[config]\nname = café\n", When},
    {"settings/sub/notes.txt", "line one\r\nline two\r\n", When},
    {"top.sty", "\\Marker p\n", When},
};

// The same members as a ZIP file and as a directory.
struct Kind {
    const char* name;
    // May write into the scratch folder it is given, and the archive returned can go on reading
    // from there.
    std::function<std::unique_ptr<Archive>(const fs::path& scratch)> make;
};

const Kind kinds[] = {
    {"zip",
     [](const fs::path& scratch) -> std::unique_ptr<Archive> {
         writefile(scratch / "a.zip", zipbytes(Members));
         return std::make_unique<ZipArchive>(scratch / "a.zip");
     }},
    {"zip in memory",
     [](const fs::path&) -> std::unique_ptr<Archive> {
         // The second argument is only a label for the bytes, as there is no file name to put in
         // an error message.
         return std::make_unique<ZipArchive>(ZipArchive::frombytes(zipbytes(Members), "settings"));
     }},
    {"directory",
     [](const fs::path& scratch) -> std::unique_ptr<Archive> {
         for (const auto& m : Members) {
             fs::create_directories((scratch / "d" / m.name).parent_path());
             writefile(scratch / "d" / m.name, m.data);
             // Has to come after the write, which would otherwise set the time to now and make
             // date_time differ from the ZIP forms.
             fs::last_write_time(scratch / "d" / m.name,
                                 fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(When)));
         }
         return std::make_unique<UnzipDir>(scratch / "d");
     }},
};

}  // namespace

TEST(Archives, ZipAndDirectoryReadAlike) {
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A new folder for each kind, declared before the archive so that it is destroyed after
        // it.
        ScratchDir scratch;
        auto a = kind.make(scratch.path());
        EXPECT_EQ(a->namelist(), (std::vector<std::string>{"settings/ptxprint.cfg", "settings/sub/notes.txt", "top.sty"}));
        const auto info = a->infolist();
        // Stops before the indexing below if the list is short.
        ASSERT_EQ(info.size(), 3u);
        EXPECT_EQ(info[0].file_size, Members[0].data.size());
        EXPECT_EQ(info[0].date_time, When);
        EXPECT_EQ(a->read("top.sty"), "\\Marker p\n");
        // The prefix is put in front of the name, so this opens settings/sub/notes.txt.
        EXPECT_EQ(zipopentext(*a, "notes.txt", "settings/sub/").readlines(),
                  (std::vector<std::string>{"line one\n", "line two\n"}));
        EXPECT_THROW(a->read("absent.txt"), folvane::FileNotFoundError);
        // A name that climbs upwards is no member, and it fails with the same error as an absent
        // one in all three forms.
        EXPECT_THROW(a->read("../a.zip"), folvane::FileNotFoundError);

        const auto out = scratch / "out";
        // The member's folders are created under the target, and the path of the file written is
        // returned. Its time is the member's, not the time of extraction.
        const auto written = a->extract("settings/ptxprint.cfg", out);
        EXPECT_EQ(written, out / "settings" / "ptxprint.cfg");
        EXPECT_EQ(readfile(written), Members[0].data);
        EXPECT_EQ(fs::last_write_time(written),
                  fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(When)));
        // With a list only the named members are written; without one, as below, all of them are.
        a->extractall(scratch / "all", std::vector<std::string>{"top.sty"});
        EXPECT_TRUE(fs::exists(scratch / "all" / "top.sty"));
        EXPECT_FALSE(fs::exists(scratch / "all" / "settings"));
        a->extractall(scratch / "all");
        EXPECT_EQ(readfile(scratch / "all" / "settings" / "sub" / "notes.txt"), Members[1].data);
        a->close();
    }
}

TEST(Archives, ExtractStaysInsideTheTarget) {
    ScratchDir scratch;
    // Parts that climb and a leading slash are dropped and the rest of the name is kept, so both
    // members land under t. Followed literally, the first would end up beside the scratch folder
    // itself, which the last check looks for.
    writefile(scratch / "evil.zip", zipbytes({{"../../escaped.txt", "x"}, {"/abs/rooted.txt", "y"}}));
    ZipArchive a(scratch / "evil.zip");
    a.extractall(scratch / "t");
    EXPECT_EQ(readfile(scratch / "t" / "escaped.txt"), "x");
    EXPECT_EQ(readfile(scratch / "t" / "abs" / "rooted.txt"), "y");
    EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "escaped.txt"));
}

TEST(Archives, DamagedArchivesAreClearErrors) {
    ScratchDir scratch;
    const std::string good = zipbytes(Members);
    EXPECT_THROW(ZipArchive(scratch / "absent.zip"), folvane::FileNotFoundError);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage.zip", "this is not a zip archive at all, just text"},
        {"empty.zip", ""},
        {"cut.zip", good.substr(0, good.size() / 2)},
        {"tail-only.zip", good.substr(good.size() - 30)},
    };
    // Each set of bytes is tried from a file and from memory, and both ways must refuse it when
    // opening, before any member is read. A ZIP is found from the record at its end: cut.zip has
    // lost that record, while tail-only.zip keeps it but not the directory it points to. Zero
    // bytes are an error too, not an archive without members.
    for (const auto& c : cases) {
        writefile(scratch / c.name, c.bytes);
        try {
            ZipArchive a(scratch / c.name);
            ADD_FAILURE() << c.name << " opened";
        } catch (const folvane::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
        EXPECT_THROW(ZipArchive::frombytes(c.bytes, c.name), folvane::ValueError) << c.name;
    }
    // A damaged member: its stored data changed after the archive was written.
    std::string flipped = good;
    const size_t at = flipped.find("[config]");
    ASSERT_NE(at, std::string::npos);  // small members are stored, not deflated
    // One byte is replaced by another, so sizes and offsets still fit and only the member's
    // checksum is wrong. The archive therefore opens, reading that member fails, and its
    // neighbours still read.
    flipped[at + 1] = 'X';
    auto a = ZipArchive::frombytes(flipped, "flipped");
    EXPECT_THROW(a.read("settings/ptxprint.cfg"), folvane::ValueError);
    EXPECT_EQ(a.read("top.sty"), "\\Marker p\n");
}

TEST(Archives, EmptyArchive) {
    // An archive without members still has its end record, so it opens, unlike the zero-byte file
    // above.
    auto a = ZipArchive::frombytes(zipbytes({}), "empty");
    EXPECT_TRUE(a.namelist().empty());
}

namespace {

// ZIP numbers are stored low byte first.
void put16(std::string& s, unsigned v) { s += char(v & 0xFF), s += char((v >> 8) & 0xFF); }
// Low half first, so the four bytes come out in the same order as in put16.
void put32(std::string& s, uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// A ZIP archive of one deflated member whose header says it inflates to `size` bytes.
std::string claimedsize(const std::string& name, uint32_t size) {
    // The length is given because the data ends in a NUL, which would otherwise end the string one
    // byte early.
    const std::string data("\x03\x00", 2);  // an empty deflate stream
    // The local and the central header share most of their fields, and the central one adds a few
    // at set places, so the order of the calls is the format itself. Method 8 is deflate; the date
    // 0x21 is month 1 (32) plus day 1 in the first year ZIP can hold. The checksum 0 is right for
    // empty data, and the member's offset is 0 because it starts the file.
    auto header = [&](bool central) {
        std::string h;
        put32(h, central ? 0x02014b50 : 0x04034b50);
        if (central) put16(h, 20);
        put16(h, 20), put16(h, 0), put16(h, 8), put16(h, 0), put16(h, 0x21);
        put32(h, 0), put32(h, uint32_t(data.size())), put32(h, size);
        put16(h, unsigned(name.size())), put16(h, 0);
        if (central) put16(h, 0), put16(h, 0), put16(h, 0), put32(h, 0), put32(h, 0);
        return h + name;
    };
    std::string zip = header(false) + data;
    const std::string cd = header(true);
    std::string end;
    put32(end, 0x06054b50), put16(end, 0), put16(end, 0), put16(end, 1), put16(end, 1);
    // Gives the size of the directory and where it starts. The latter is the length of zip at this
    // point, so the directory must not be appended before this line.
    put32(end, uint32_t(cd.size())), put32(end, uint32_t(zip.size())), put16(end, 0);
    return zip + cd + end;
}

}  // namespace

TEST(Archives, AMemberThatInflatesTooFarIsRefusedByName) {
    ScratchDir scratch;
    // 0xF0000000 bytes are 3840 MB, well over the limit of 512 MB. The stream itself inflates to
    // nothing, so only the size claimed in the header can cause the refusal.
    auto a = ZipArchive::frombytes(claimedsize("huge.bin", 0xF0000000u), "bomb.zip");
    // Both lambdas are wrapped in std::function because the elements of the list need one common
    // type.
    for (auto attempt : {std::function<void()>([&] { a.read("huge.bin"); }),
                         std::function<void()>([&] { a.extract("huge.bin", scratch / "t"); })}) {
        try {
            attempt();
            ADD_FAILURE() << "the member was inflated";
        } catch (const folvane::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("'huge.bin' in the archive bomb.zip: it inflates to more than 512 MB"),
                      std::string::npos)
                << e.what();
        }
    }
    // Nothing is left behind by the extraction that failed.
    EXPECT_FALSE(fs::exists(scratch / "t" / "huge.bin"));
    EXPECT_FALSE(fs::exists(scratch / "t" / "huge.bin.part"));
}

TEST(Archives, LinksDoNotLeadOutOfTheFolder) {
    ScratchDir scratch;
    writefile(scratch / "secret.txt", "private");
    fs::create_directories(scratch / "outside");
    writefile(scratch / "outside" / "x.txt", "outside");
    fs::create_directories(scratch / "dir");
    writefile(scratch / "dir" / "own.txt", "own");
    fs::create_symlink(scratch / "secret.txt", scratch / "dir" / "leak.txt");
    fs::create_directory_symlink(scratch / "outside", scratch / "dir" / "linked");
    fs::create_symlink("own.txt", scratch / "dir" / "alias.txt");  // stays inside: a member
    UnzipDir d(scratch / "dir");
    // Links are judged by where they end: alias.txt points to a file in the folder and is listed,
    // while leak.txt and the linked folder are left out.
    EXPECT_EQ(d.namelist(), (std::vector<std::string>{"alias.txt", "own.txt"}));
    EXPECT_EQ(d.read("alias.txt"), "own");
    // Asking by name does not get round the listing; a link leading outside reads as an absent
    // member although its target exists.
    EXPECT_THROW(d.read("leak.txt"), folvane::FileNotFoundError);
    EXPECT_THROW(d.read("linked/x.txt"), folvane::FileNotFoundError);
    // Extracting does not write through a link that leads out of the target either.
    fs::create_directories(scratch / "t");
    // The folder that the member needs already exists in the target, but as a link, so a plain
    // write would create ptxprint.cfg in outside.
    fs::create_directory_symlink(scratch / "outside", scratch / "t" / "settings");
    ZipArchive z = ZipArchive::frombytes(zipbytes(Members), "settings.zip");
    EXPECT_THROW(z.extract("settings/ptxprint.cfg", scratch / "t"), folvane::ValueError);
    EXPECT_FALSE(fs::exists(scratch / "outside" / "ptxprint.cfg"));
    // The refusal concerns that one member; another from the same archive is still extracted to
    // the same target.
    EXPECT_EQ(readfile(z.extract("top.sty", scratch / "t")), "\\Marker p\n");
}
