/*
 * Checks how a version string is derived from a .git directory, where the source tree is found,
 * and how header labels translate in both directions. Each git case gets a fake .git in its own
 * scratch folder. The label tests depend on process-wide language state: the English one resets it
 * first, and the German one installs a freshly compiled catalogue and afterwards restores the
 * environment and locale.
 */
#include "utils/settings.h"

#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/testsupport.h"
#include "utils/i18n.h"

using namespace folvane::utils;
using testsupport::ScratchDir;
using testsupport::writefile;
namespace fs = std::filesystem;

namespace {

// A fake .git directory: HEAD, and optionally a loose branch ref and packed-refs.
fs::path gitdir(const ScratchDir& dir, const std::string& head, const std::string& loose,
                const std::string& packed) {
    // An empty loose or packed text means that the file is not created at all, while HEAD is
    // written even when empty. The returned path is usable only while the caller's ScratchDir
    // lives.
    const fs::path g = dir / ".git";
    fs::create_directories(g / "refs" / "heads");
    writefile(g / "HEAD", head);
    if (!loose.empty()) writefile(g / "refs" / "heads" / "main", loose);
    if (!packed.empty()) writefile(g / "packed-refs", packed);
    return g;
}

}  // namespace

TEST(Settings, GitVersion) {
    const std::string hash = "0123456789abcdef0123456789abcdef01234567\n";
    // The wanted branch stands second, so taking the first hash would give f's. The line starting
    // with ^ carries a peeled hash for the ref above it and is not a ref itself.
    const std::string packed = "# pack-refs with: peeled fully-peeled sorted\n" + std::string(40, 'f') +
                               " refs/heads/other\n" + hash.substr(0, 40) + " refs/heads/main\n^" +
                               std::string(40, 'e') + "\n";
    // A loose ref joins version and hash as 3.1-g01234567, using the first eight digits. A ref
    // found only in packed-refs gives 01234567 alone, even with a version passed in. A detached
    // HEAD or a branch that cannot be resolved hands the version back.
    const struct {
        const char* what;
        std::string head, loose, packed;
        std::optional<std::string> version, result;
    } cases[] = {
        {"loose branch", "ref: refs/heads/main\n", hash, "", "3.1", "3.1-g01234567"},
        {"loose branch, no version", "ref: refs/heads/main\n", hash, "", std::nullopt, "01234567"},
        {"packed branch", "ref: refs/heads/main\n", "", packed, "3.1", "01234567"},
        {"detached head", hash, "", packed, "3.1", "3.1"},
        {"unknown branch", "ref: refs/heads/gone\n", "", packed, "3.1", "3.1"},
        {"no packed-refs", "ref: refs/heads/gone\n", "", "", "3.1", "3.1"},
        {"empty HEAD", "", "", "", "3.1", "3.1"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        EXPECT_EQ(get_gitver(gitdir(dir, c.head, c.loose, c.packed), c.version), c.result) << c.what;
    }
    ScratchDir dir;
    writefile(dir / "notadir", "gitdir: elsewhere\n");
    EXPECT_EQ(get_gitver(dir / "notadir", "3.1"), "3.1");
    EXPECT_EQ(get_gitver(dir / "absent", "3.1"), "3.1");
}

TEST(Settings, BindirIsTheSourceTree) {
    const fs::path dir = folvane_bindir();
    EXPECT_TRUE(fs::is_directory(dir / "resources")) << dir;
}

TEST(Settings, HeaderLabelsInEnglish) {
    reset_i18n();
    for (const auto& [label, tex] : headermappings()) {
        EXPECT_EQ(local2globalhdr(label), label);
        EXPECT_EQ(global2localhdr(label), label);
    }
    EXPECT_EQ(local2globalhdr("Chapter"), "Chapter");
    EXPECT_EQ(global2localhdr("Chapter"), "Chapter");
    EXPECT_EQ(headermappings().size(), 10u);
    EXPECT_EQ(headermappings()[8].second, "Printed\\ on\\ \\isodate");
}

TEST(Settings, HeaderLabelsTranslated) {
    ScratchDir dir;
    // gettext looks for catalogues under language/LC_MESSAGES, so the compiled file needs exactly
    // this layout.
    const fs::path mo = dir / "mo" / "de" / "LC_MESSAGES" / "folvane.mo";
    fs::create_directories(mo.parent_path());
    const std::string cmd =
        "msgfmt -o '" + mo.string() + "' '" + testsupport::fixture("utils/hdr-de.po").string() + "'";
    // Skipping here is harmless, as neither the environment nor the locale has been changed yet.
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "msgfmt is not installed";
    // setup_i18n changes the language variables and the locale; all are put back below.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* v : {"FOLVANE_RESOURCES", "LANG", "LANGUAGE"})
        saved.emplace_back(v, std::getenv(v) ? std::optional<std::string>(std::getenv(v)) : std::nullopt);
    // The text is copied because a later setlocale call may overwrite the string it points to.
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    // This must come before setup_i18n, so that the catalogue compiled above is the one it finds.
    setenv("FOLVANE_RESOURCES", dir.path().c_str(), 1);
    setup_i18n("de");

    // These checks stay EXPECT: a failing ASSERT would leave the test at once and skip the
    // restoring steps at the end.
    EXPECT_EQ(global2localhdr("Page Number"), "Seitenzahl");
    EXPECT_EQ(local2globalhdr("Seitenzahl"), "Page Number");
    EXPECT_EQ(global2localhdr("Book (\\h)"), "Buch (\\h)");
    EXPECT_EQ(local2globalhdr("-leer-"), "-empty-");
    // Labels without a translation stay English both ways.
    EXPECT_EQ(global2localhdr("Last Reference"), "Last Reference");
    EXPECT_EQ(local2globalhdr("Last Reference"), "Last Reference");
    // A stored label is not a translated one: it passes through unchanged.
    EXPECT_EQ(local2globalhdr("Page Number"), "Page Number");
    EXPECT_EQ(global2localhdr("Seitenzahl"), "Seitenzahl");

    reset_i18n();
    for (const auto& [v, old] : saved) old ? (void)setenv(v.c_str(), old->c_str(), 1) : (void)unsetenv(v.c_str());
    std::setlocale(LC_ALL, locale.c_str());
}
