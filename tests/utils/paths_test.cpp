/*
 * Checks file name changes, the resource and per-user folders, the cache of parsed data files and
 * paths written with variables. UserDirs points the user's folders into a scratch folder, so that
 * the tests don't depend on the real ones. The cache tests count the calls of a parser: an
 * unchanged count means that the answer came from the cache. They therefore depend on the order of
 * their calls and on a fresh counter for each test.
 */
#include "utils/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <zlib.h>

#include "errors.h"
#include "support/testsupport.h"

using namespace folvane::utils;
using testsupport::ScratchDir;
using testsupport::writefile;
namespace fs = std::filesystem;

namespace {

// Points the per-user directories (and HOME) into a scratch folder for one test.
class UserDirs {
public:
    UserDirs() {
        for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            const char* old = std::getenv(v);
            // An unset variable is kept apart from an empty one, so that the destructor can remove
            // it again instead of leaving it empty.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
        }
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    }
    // The variables are restored before dir_ is destroyed, as members are destroyed after the
    // destructor's body has run.
    ~UserDirs() {
        for (const auto& [v, old] : saved_) old ? (void)setenv(v.c_str(), old->c_str(), 1) : (void)unsetenv(v.c_str());
    }
    fs::path operator/(const std::string& name) const { return dir_ / name; }

private:
    ScratchDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A parser that counts its calls and answers the file's lines.
struct CountingParser {
    int calls = 0;
    nlohmann::json operator()(TextReader& r) {
        ++calls;
        // The lines keep their line ends, which is why the expected values below hold them too.
        return r.readlines();
    }
};

// Each cache test gets its own user directories, a data folder and a counting parser.
class CachedData : public ::testing::Test {
protected:
    // Being the first member, this is constructed before the others, so the user folders are
    // already redirected when a test body starts.
    UserDirs env;
    ScratchDir dir;
    CountingParser parser;
    // std::ref makes the function call the fixture's own parser. A plain copy would count its
    // calls in the copy, and parser.calls would stay 0.
    CacheParser parse = std::ref(parser);
};

}  // namespace

TEST(Paths, Swapext) {
    const struct {
        const char* name;
        SwapExtOptions options;
        const char* result;
    } cases[] = {
        {"book.usfm", {.ext = "usfm", .withext = ".xml"}, "book.xml"},
        {"book.usfm", {.ext = ".usfm", .withext = ".xml"}, "book.xml"},
        {"book-diff.pdf", {.pref = "-diff"}, "book.pdf"},
        {"book.pdf", {.withpref = "-diff"}, "book-diff.pdf"},
        {"book.SFM", {.ext = "sfm"}, "book.SFM"},
        {"book.sfm", {.ext = "sfm"}, "book"},
        {"dir.d/book", {.ext = "d", .withext = ".x"}, "dir.d/book.x"},
        {".hidden", {.ext = "hidden"}, ".hidden"},
        {"a-b.tar.gz", {.pref = "-b", .ext = "gz"}, "a-b.tar"},
    };
    // For a-b.tar.gz the ending gz goes first, leaving a-b.tar; -b is not at the end of the name,
    // so it stays. Endings are compared with case, only the last part of the path counts, and a
    // name such as .hidden has no ending. If the ending doesn't match, the name comes back
    // unchanged.
    for (const auto& c : cases) EXPECT_EQ(swapext(c.name, c.options), c.result) << c.name;
}

TEST(Paths, ResourcesDirIsTheSourceTreesOutsideAPackage) {
    auto dir = getResourcesDir();
    ASSERT_TRUE(dir);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(dir->filename(), "resources");
}

TEST(Paths, UserDirsFollowXdg) {
    UserDirs env;
    EXPECT_EQ(userdatadir(), env / "data" / "folvane");
    EXPECT_EQ(usercachedir(), env / "cache" / "folvane");
    // Without the XDG variable the folder falls back to .cache under HOME. The destructor of env
    // puts back the value from before the test.
    unsetenv("XDG_CACHE_HOME");
    EXPECT_EQ(usercachedir(), env / "home" / ".cache" / "folvane");
}

TEST(Paths, ExtraDataDir) {
    UserDirs env;
    EXPECT_EQ(extraDataDir("fonts", "x"), std::nullopt);        // no base directory
    EXPECT_EQ(extraDataDir("fonts", std::nullopt, true), std::nullopt);  // created, but empty
    ASSERT_TRUE(fs::is_directory(userdatadir() / "fonts"));
    // The base folder exists now, but x does not, and without the third argument it is not
    // created.
    EXPECT_EQ(extraDataDir("fonts", "x"), std::nullopt);
    EXPECT_EQ(extraDataDir("fonts", "x", true), userdatadir() / "fonts" / "x");
    fs::create_directories(userdatadir() / "fonts" / "a");
    // The name sorts before a, so choosing the first entry without looking at its type would pick
    // this file.
    writefile(userdatadir() / "fonts" / "0-file", "");  // a file is not a subdirectory
    // With a and x both present, the answer is a, although x was created first.
    EXPECT_EQ(extraDataDir("fonts", std::nullopt), userdatadir() / "fonts" / "a");
}

TEST_F(CachedData, ParsesOnceAndSeesEdits) {
    writefile(dir / "data.txt", "one\ntwo\n");
    EXPECT_EQ(cachedData(dir / "data.txt", parse), nlohmann::json({"one\n", "two\n"}));
    EXPECT_EQ(cachedData(dir / "data.txt", parse), nlohmann::json({"one\n", "two\n"}));
    // Two equal answers alone would not prove that the cache was used; the single parser call
    // does.
    EXPECT_EQ(parser.calls, 1);
    EXPECT_TRUE(fs::exists(cachefile(dir / "data.txt")));

    // An edit (even of the same size) is seen.
    writefile(dir / "data.txt", "uno\ndos\n");
    // Both versions are 8 bytes long, so the size can't reveal the edit. Moving the time on by 5
    // seconds makes the change visible even where file times are coarse or the writes fall close
    // together.
    fs::last_write_time(dir / "data.txt", fs::last_write_time(dir / "data.txt") + std::chrono::seconds(5));
    EXPECT_EQ(cachedData(dir / "data.txt", parse), nlohmann::json({"uno\n", "dos\n"}));
    EXPECT_EQ(parser.calls, 2);
}

TEST_F(CachedData, KeepsSameNamedFilesApart) {
    fs::create_directories(dir / "p1"), fs::create_directories(dir / "p2");
    writefile(dir / "p1" / "BookNames.xml", "first\n");
    writefile(dir / "p2" / "BookNames.xml", "second\n");
    EXPECT_EQ(cachedData(dir / "p1" / "BookNames.xml", parse), nlohmann::json({"first\n"}));
    EXPECT_EQ(cachedData(dir / "p2" / "BookNames.xml", parse), nlohmann::json({"second\n"}));
    EXPECT_EQ(cachedData(dir / "p1" / "BookNames.xml", parse), nlohmann::json({"first\n"}));
    // Three reads but two parses: the third came from the cache, so the second file had not
    // displaced the entry of the first.
    EXPECT_EQ(parser.calls, 2);
    EXPECT_NE(cachefile(dir / "p1" / "BookNames.xml"), cachefile(dir / "p2" / "BookNames.xml"));
}

TEST_F(CachedData, RebuildsDamagedAndOldEntries) {
    writefile(dir / "d.txt", "x\n");
    // The name of the cache file can be worked out before the entry exists, which lets the test
    // plant its own contents there.
    const fs::path cache = cachefile(dir / "d.txt");
    fs::create_directories(cache.parent_path());
    // An entry of an older version of the cache, and one of a same-named file elsewhere.
    std::string old = cache.filename().string();
    // The five characters replaced are the version ending of the cache file name. When that
    // version changes, this test has to change with it.
    old.replace(old.rfind("_7.gz"), 5, "_6.gz");
    writefile(cache.parent_path() / old, "old");
    writefile(cache.parent_path() / "d.txt@0123456789abcdef.json_7.gz", "other");
    const struct {
        const char* what;
        std::string bytes;
    } damage[] = {{"not gzip", "garbage"}, {"empty", ""}, {"cut gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab"}};
    for (const auto& d : damage) {
        // Overwrites the valid entry that the previous round rebuilt, so each kind of damage
        // forces one parse, three in all.
        writefile(cache, d.bytes);
        EXPECT_EQ(cachedData(dir / "d.txt", parse), nlohmann::json({"x\n"})) << d.what;
    }
    EXPECT_EQ(parser.calls, 3);
    EXPECT_EQ(cachedData(dir / "d.txt", parse), nlohmann::json({"x\n"}));
    EXPECT_EQ(parser.calls, 3);  // rebuilt and valid again
    // Writing the new entry removed the one of the older version, while the entry with another
    // hash belongs to a different file and must stay.
    EXPECT_FALSE(fs::exists(cache.parent_path() / old));
    EXPECT_TRUE(fs::exists(cache.parent_path() / "d.txt@0123456789abcdef.json_7.gz"));
    // A missing data file is an error for the caller and does not answer with empty data.
    EXPECT_THROW(cachedData(dir / "absent.txt", parse), folvane::FileNotFoundError);
}

// A cache file of a few hundred KB that inflates past 512 MB is not read: the data file is
// parsed again instead of the cache filling memory.
TEST_F(CachedData, ACacheFileThatInflatesTooFarIsParsedAgain) {
    writefile(dir / "b.txt", "x\n");
    const fs::path cache = cachefile(dir / "b.txt");
    fs::create_directories(cache.parent_path());
    gzFile f = gzopen(cache.c_str(), "wb9");
    ASSERT_NE(f, nullptr);
    // Blocks of 1 MiB of blanks, written 520 times, come to 520 MiB, just past the limit, yet they
    // compress to very little.
    const std::string zeros(1 << 20, ' ');
    for (int i = 0; i < 520; ++i) ASSERT_EQ(gzwrite(f, zeros.data(), unsigned(zeros.size())), int(zeros.size()));
    gzclose(f);
    EXPECT_EQ(cachedData(dir / "b.txt", parse), nlohmann::json({"x\n"}));
    // One call shows that the planted entry was given up and the data file parsed in its place.
    EXPECT_EQ(parser.calls, 1);
    EXPECT_LT(fs::file_size(cache), size_t{1} << 20);  // rebuilt
}

TEST(Paths, PathVariables) {
    // In this view the project folder is /p, and the function turns cfg into the working folder
    // /p/local/cfg. The settings folder is /p as well.
    const PathView view{"/p", [](const std::string& cfg) { return "/p/local/" + cfg; }, "cfg"};
    EXPECT_EQ(Path("${prjdir}/a/b.txt", &view).str(), "/p/a/b.txt");
    EXPECT_EQ(Path("${workingdir}/out.pdf", &view).str(), "/p/local/cfg/out.pdf");
    EXPECT_EQ(Path("${settingsdir}", &view).str(), "/p");
    EXPECT_EQ(Path("${prjdir}/a/b.txt").str(), "${prjdir}/a/b.txt");  // no view: an ordinary path
    // An unknown variable is an error when a view is given, so a misspelt name doesn't turn into a
    // folder of that name.
    EXPECT_THROW(Path("${nowhere}/x", &view), folvane::ValueError);

    const struct {
        const char* path;
        std::optional<std::string> relto;
        const char* written;
    } cases[] = {
        {"/p/local/cfg/out.pdf", std::nullopt, "${workingdir}/out.pdf"},
        {"/p/x.txt", std::nullopt, "${prjdir}/x.txt"},
        {"/p/local/x.txt", std::nullopt, "${workingdir}/../x.txt"},  // shorter than local/x.txt
        {"/p/local/other/x", std::nullopt, "${workingdir}/../other/x"},
        {"/q/x.txt", std::nullopt, "/q/x.txt"},  // ../q/x.txt is no shorter
        {"out.pdf", "/p/local/cfg", "${workingdir}/out.pdf"},
        {"D:/other/x.txt", std::nullopt, "D:/other/x.txt"},
    };
    // The shortest remainder wins. For /p/local/x.txt that is ../x.txt with 8 characters from the
    // working folder, against local/x.txt with 11 from the project folder. For /p/x.txt it is
    // x.txt with 5 against ../../x.txt with 11. A relative path is first placed under relto.
    for (const auto& c : cases) EXPECT_EQ(Path(c.path).withvars(view, c.relto), c.written) << c.path;
    // Written and read back, a path comes home.
    EXPECT_EQ(Path(Path("/p/local/cfg/a/b").withvars(view), &view).str(), "/p/local/cfg/a/b");
}
