/*
 * Checks how scripture references are normalised and how project folders are discovered below the
 * home directory. The fixture points HOME at a scratch directory, and its helpers create folders
 * and a registry XML file there, so a test has to build its tree before it calls the lookup.
 * Registry values and well-known folder names feed one ordered candidate list, and the settings
 * lookup is checked against the head of that list. The Windows-only calls are expected to answer
 * false.
 */
#include "utils/editor.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/testsupport.h"

using namespace folvane::utils;
using testsupport::ScratchDir;
using testsupport::writefile;
namespace fs = std::filesystem;

namespace {

// A scratch home directory for one test.
class EditorHome : public ::testing::Test {
protected:
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv changes the variable.
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) old_ = h;
        setenv("HOME", home.path().c_str(), 1);
    }
    // Runs before the scratch directory member is destroyed, so HOME does not keep pointing at a
    // deleted folder.
    void TearDown() override {
        if (old_) setenv("HOME", old_->c_str(), 1);
        else unsetenv("HOME");
    }
    // A folder of projects below the home directory; with a project when asked.
    fs::path projects(const std::string& rel, const std::string& projectfile = "") {
        const fs::path dir = home / rel;
        fs::create_directories(dir);
        // The file goes one level down, in WSG, because project files lying directly in the folder
        // are not counted.
        if (!projectfile.empty()) {
            fs::create_directories(dir / "WSG");
            writefile(dir / "WSG" / projectfile, "");
        }
        return dir;
    }
    // The folders after LocalMachine are in lower case, which is where openkey looks for
    // "Scrivona/8". A second call in the same test replaces the XML.
    void registry(const std::string& xml) {
        const fs::path dir = home / ".config/scrivona/registry/LocalMachine/software/scrivona/8";
        fs::create_directories(dir);
        writefile(dir / "values.xml", xml);
    }
    ScratchDir home;

private:
    // Empty when HOME was not set at all, which TearDown restores by unsetting it and not by
    // setting it to "".
    std::optional<std::string> old_;
};

}  // namespace

// The book code is cut to three characters and parted from the chapter, so GENA5.1 gives GEN 5:1.
// A verse range loses its end, and a dot between numbers becomes a colon wherever it occurs.
// Letter case is kept.
TEST(Editor, CleanScrivonaRef) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"JASL 3.4", "JAS 3:4"},          {"MAT 5.3", "MAT 5:3"},   {"1COR 13.4-7", "1CO 13:4"},
        {"see 3.16 and 4.2", "see 3:16 and 4:2"}, {"MAT 5:3", "MAT 5:3"}, {"  GENA5.1  ", "GEN 5:1"},
        {"mat 5.3", "mat 5:3"},           {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanScrivonaRef(c.in), c.out) << c.in;
}

TEST(Editor, WindowsOnlyCallsAnswerFalseHere) {
    EXPECT_FALSE(sendRefToScrivona("MAT 5:3"));
    EXPECT_FALSE(bringScrivonaToForeground());
}

// With an empty home, absence is told by an empty list or nullopt, not by an exception.
TEST_F(EditorHome, NoEditorNoCandidates) {
    EXPECT_TRUE(find_scrivona_candidates().empty());
    EXPECT_EQ(get_scrivonasettings(), std::nullopt);
    EXPECT_EQ(openkey("Scrivona/8"), std::nullopt);
}

// The first value of that name in document order wins, even when it sits inside a nested key. A
// missing name gives an empty string, whereas a missing key gives nullopt.
TEST_F(EditorHome, RegistryValuesFromTheXmlFiles) {
    registry(R"(<?xml version="1.0"?><values>
        <key><value name="Other">x</value><value name="Settings_Directory">/srv/projects</value></key>
        <value name="Settings_Directory">second</value></values>)");
    auto key = openkey("Scrivona/8");  // the path is looked up in lower case
    ASSERT_TRUE(key);
    EXPECT_EQ(key->queryvalue("Settings_Directory"), "/srv/projects");
    EXPECT_EQ(key->queryvalue("Missing"), "");
    // Malformed XML yields no key at all, not the values read before the error.
    registry("<values><unclosed></values>");
    EXPECT_EQ(openkey("Scrivona/8"), std::nullopt);
}

// The creation order below is not the expected order. Studio comes first, then the registry, then
// the home folders with version 9 before 8.
TEST_F(EditorHome, CandidatesInOrderEachFolderOnce) {
    const fs::path studio = projects(".scrivona-10-studio/projects/Scrivona 9 Projects");
    const fs::path elsewhere = projects("elsewhere", "Settings.xml");
    registry("<values><value name=\"Settings_Directory\">" + elsewhere.string() + "</value></values>");
    const fs::path mine9 = projects("My Scrivona 9 Projects", "44MATWSG.SFM");
    fs::create_directory_symlink(mine9, home / "Scrivona9Projects");  // the same folder again
    projects("Scrivona8Projects", "scrivonaSettings.xml");
    writefile(home / "My Scrivona Projects", "a file, not a folder");

    const auto found = find_scrivona_candidates();
    // Six entries were made for the search: the symlink leads to a folder already listed and the
    // plain file is no folder, which leaves four. The assertion also keeps the indexing below
    // within range.
    ASSERT_EQ(found.size(), 4u);
    const struct {
        fs::path path;
        const char* label;
        bool has_projects;
    } expected[] = {
        {studio, "Scrivona 10 Studio", false},
        {elsewhere, "Scrivona (registry)", true},
        {mine9, "Scrivona 9 Projects", true},
        {home / "Scrivona8Projects", "Scrivona 8 Projects", true},
    };
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].path, expected[i].path.string()) << i;
        EXPECT_EQ(found[i].label, expected[i].label) << i;
        EXPECT_EQ(found[i].has_projects, expected[i].has_projects) << i;
    }
    // The first candidate is taken even though its has_projects is false.
    EXPECT_EQ(get_scrivonasettings(), studio.string());
}

TEST_F(EditorHome, DirHasProjects) {
    EXPECT_FALSE(_dir_has_projects(home / "absent"));
    EXPECT_FALSE(_dir_has_projects(projects("empty")));
    const fs::path loose = projects("loose");
    writefile(loose / "top.sfm", "");  // files directly inside do not count
    EXPECT_FALSE(_dir_has_projects(loose));
    EXPECT_TRUE(_dir_has_projects(projects("upper", "41MATXYZ.Sfm")));
    EXPECT_FALSE(_dir_has_projects(projects("other", "notes.txt")));
}
