/*
 * Checks message translation, the choice of language and the phrase builders for lists and counts.
 * Language setup changes environment variables, the process locale and the loaded catalogue, so
 * the fixture saves and resets that shared state around each of its tests. Catalogues are found
 * through the resource directory, which means a test that supplies its own must set
 * FOLVANE_RESOURCES before it calls setup_i18n. The plural helpers work on their arguments alone
 * and need no fixture.
 */
#include "utils/i18n.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"
#include "utils/environment.h"

// Handed on to msgfmt, so that it runs with the same environment as the test.
extern char** environ;

using namespace folvane::utils;
namespace fs = std::filesystem;

namespace {

// Keeps an unset variable apart from an empty one, which matters when the value is put back.
std::optional<std::string> getenvopt(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Saves the language environment and the process locale, and puts both back after the
// test along with the un-set-up state of `_`.
class I18n : public testing::Test {
protected:
    // A test that changes another variable has to add it here, or the change leaks into later
    // tests.
    static constexpr const char* names[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "FOLVANE_RESOURCES"};

    void SetUp() override {
        // Saving comes before the changes below; otherwise TearDown would restore the test's own
        // values.
        for (const char* n : names) saved_.emplace_back(n, getenvopt(n));
        // Copied into a string, since a later setlocale call may overwrite the text behind the
        // returned pointer.
        locale_ = std::setlocale(LC_ALL, nullptr);
        ::unsetenv("FOLVANE_RESOURCES");
        reset_i18n();
    }
    // The saved locale is restored by its full name, so it does not depend on the variables just
    // put back.
    void TearDown() override {
        reset_i18n();
        for (const auto& [n, v] : saved_) {
            if (v) ::setenv(n.c_str(), v->c_str(), 1);
            else ::unsetenv(n.c_str());
        }
        std::setlocale(LC_ALL, locale_.c_str());
    }

private:
    // A missing value marks a variable that was not set and has to be removed again.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string locale_;
};

// Writes a GNU message catalogue (.mo) holding the given translations.
void writemo(const fs::path& file, std::map<std::string, std::string> entries) {
    entries[""] = "Content-Type: text/plain; charset=UTF-8\n";  // sorted first, as gettext needs
    const uint32_t n = static_cast<uint32_t>(entries.size());
    // The header is seven 32-bit words, 28 bytes, and each table has a length and an offset per
    // entry, 8 bytes. With two messages and the header entry, n is 3, so the tables start at 28
    // and 52 and the strings at 76.
    const uint32_t origtable = 28, transtable = origtable + 8 * n, strings = transtable + 8 * n;
    // gettext tells the byte order from the first word, so the machine's own order will do. The
    // hash table size of 0 means there is none, and lookup searches the sorted originals.
    std::vector<uint32_t> header{0x950412de, 0, n, origtable, transtable, 0, strings};
    std::vector<uint32_t> tables;
    std::string data;
    // The first pass fills the table of originals and the second that of translations, so one
    // vector holds both in file order.
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& [k, v] : entries) {
            const std::string& s = pass == 0 ? k : v;
            // The length leaves out the closing zero byte, although that byte is stored.
            tables.push_back(static_cast<uint32_t>(s.size()));
            // Offsets count from the start of the file and are taken before the string is
            // appended.
            tables.push_back(strings + static_cast<uint32_t>(data.size()));
            data += s;
            data += '\0';
        }
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), header.size() * 4);
    out.write(reinterpret_cast<const char*>(tables.data()), tables.size() * 4);
    out << data;
}

// Also the lookup key in the catalogue, so it must match the message there to the letter.
const std::string kNeedInput = "You need to select an input file!";

}  // namespace

// Before any setup there is no language: lang is nullopt, not an empty string or a default.
TEST_F(I18n, MessagesPassUnchangedBeforeSetup) {
    EXPECT_EQ(_(kNeedInput), kNeedInput);
    EXPECT_EQ(_(""), "");
    EXPECT_FALSE(lang().has_value());
    EXPECT_TRUE(getlang().empty());
}

TEST_F(I18n, FrenchTranslatesFromTheBuiltCatalogue) {
    // The catalogue the build made; when the translations target has not run, fr.po
    // compiled here into a scratch resource directory.
    testsupport::ScratchDir dir;
    if (!fs::exists(pycodedir({"mo", "fr", "LC_MESSAGES"}) / "folvane.mo")) {
        const auto mo = dir / "mo/fr/LC_MESSAGES/folvane.mo";
        fs::create_directories(mo.parent_path());
        // Named strings are needed because argv keeps pointers into them until the spawn.
        const std::string po = (pycodedir({"po"}) / "fr.po").string(), out = mo.string();
        char* argv[] = {const_cast<char*>("msgfmt"), const_cast<char*>("-o"), const_cast<char*>(out.c_str()),
                        const_cast<char*>(po.c_str()), nullptr};
        pid_t pid;
        // This variant searches PATH for msgfmt.
        ASSERT_EQ(posix_spawnp(&pid, "msgfmt", nullptr, nullptr, argv, environ), 0) << "msgfmt is needed";
        int status = 0;
        waitpid(pid, &status, 0);
        // Success is judged by the file that msgfmt should leave, not by its exit status.
        ASSERT_TRUE(fs::exists(mo)) << "msgfmt failed on " << po;
        ::setenv("FOLVANE_RESOURCES", dir.path().c_str(), 1);
    }
    setup_i18n("fr");
    EXPECT_EQ(_(kNeedInput), "Vous devez choisir un fichier d'entrée !");
    EXPECT_EQ(_("Error"), "Erreur");
    EXPECT_EQ(_("Not in the catalogue"), "Not in the catalogue");
    EXPECT_EQ(_(""), "");  // never the catalogue header
    // The empty braces name no variable and stay as they are.
    EXPECT_EQ(f_("Send it by e-mail to: {}", {{"x", "y"}}), "Envoyez-la par courriel à : {}");
    EXPECT_EQ(lang(), "fr");
    EXPECT_EQ(getlang(), std::vector<std::string>{"fr"});
    EXPECT_EQ(getenvopt("LANG"), "fr");
    EXPECT_EQ(getenvopt("LANGUAGE"), "fr");
    // Number text stays independent of the interface language.
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");

    // Switching to a language without a catalogue drops the translations at once.
    setup_i18n("pt_BR");
    EXPECT_EQ(_(kNeedInput), kNeedInput);
    // Going back must load the French catalogue again after the language without one.
    setup_i18n("fr");
    EXPECT_EQ(_(kNeedInput), "Vous devez choisir un fichier d'entrée !");
}

// The part from "_" on is cut and the rest lower-cased, so PT_br gives pt. getlang splits at the
// hyphen, and the environment keeps the language exactly as given.
TEST_F(I18n, RegionIsCutFromLangButNotFromTheEnvironment) {
    struct Case { std::string language, lang; std::vector<std::string> parts; };
    const Case cases[] = {
        {"pt_BR", "pt", {"pt"}},
        {"PT_br", "pt", {"pt"}},
        {"fr", "fr", {"fr"}},
        {"zh-Hant", "zh-Hant", {"zh", "Hant"}},  // no "_": kept as given
        {"en", "en", {"en"}},
    };
    for (const auto& c : cases) {
        setup_i18n(c.language);
        EXPECT_EQ(lang(), c.lang) << c.language;
        EXPECT_EQ(getlang(), c.parts) << c.language;
        EXPECT_EQ(getenvopt("LANG"), c.language);
        EXPECT_EQ(getenvopt("LANGUAGE"), c.language);
    }
}

// LC_ALL outranks LANG. Of es_ES.UTF-8@euro only es is kept, and C, POSIX or no setting at all
// mean English.
TEST_F(I18n, WithoutALanguageTheUsersLocaleDecides) {
    struct Case { std::optional<std::string> lc_all, lang; std::string expected; };
    const Case cases[] = {
        {std::nullopt, "de_AT.UTF-8", "de"},
        {"es_ES.UTF-8@euro", "de_AT.UTF-8", "es"},
        {std::nullopt, "C.UTF-8", "en"},
        {"POSIX", std::nullopt, "en"},
        {std::nullopt, std::nullopt, "en"},
    };
    for (const auto& c : cases) {
        ::unsetenv("LC_MESSAGES");
        // Each row sets or clears both variables, so nothing carries over from the row before.
        if (c.lc_all) ::setenv("LC_ALL", c.lc_all->c_str(), 1); else ::unsetenv("LC_ALL");
        if (c.lang) ::setenv("LANG", c.lang->c_str(), 1); else ::unsetenv("LANG");
        setup_i18n(std::nullopt);
        EXPECT_EQ(lang(), c.expected) << c.lc_all.value_or("-") << " " << c.lang.value_or("-");
        EXPECT_EQ(getenvopt("LANG"), c.lang);  // left alone
    }
}

// The message is looked up with its placeholders still in it and filled afterwards, so the
// catalogue key is the unfilled text. Only plain names in braces are filled; attribute, index and
// format syntax stays as text.
TEST_F(I18n, FillsNamedPlaceholdersAfterTranslating) {
    testsupport::ScratchDir dir;
    // A made-up language keeps the expected texts independent of the real catalogues.
    writemo(dir / "mo/xx/LC_MESSAGES/folvane.mo",
            {{"Hello {name}, {count} pages", "Salut {name}, {count} pages"}, {"Plain", "Simple"}});
    ::setenv("FOLVANE_RESOURCES", dir.path().c_str(), 1);
    setup_i18n("xx");
    EXPECT_EQ(_("Plain"), "Simple");

    struct Case { std::string message; std::map<std::string, std::string> vars; std::string out; };
    const Case cases[] = {
        {"Hello {name}, {count} pages", {{"name", "Ann"}, {"count", "3"}}, "Salut Ann, 3 pages"},
        {"Hello {name}, {count} pages", {{"name", "Ann"}}, "Salut Ann, {count} pages"},  // unknown kept
        {"{a}{a} {b}", {{"a", "1"}, {"b", "{a}"}}, "11 {a}"},                           // values not rescanned
        {"{a.b} {a[0]} {a!r} {a:>5} {} { a }", {{"a", "X"}}, "{a.b} {a[0]} {a!r} {a:>5} {} { a }"},
        {"{__import__('os')}", {{"__import__", "no"}}, "{__import__('os')}"},         // nothing evaluated
        {"{été} {x_1}", {{"été", "summer"}, {"x_1", "y"}}, "summer y"},
        {"unclosed {name", {{"name", "N"}}, "unclosed {name"},
        {"", {{"a", "b"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(f_(c.message, c.vars), c.out) << c.message;
}

// Phrases read as if built from the back: for A to D, end gives "C and D", middle puts B before
// it, and start adds A. Without a start pattern, middle serves for the first item too.
TEST(Pluralstr, JoinsItemsByPatterns) {
    const std::map<std::string, std::string> english{{"start", "{0}, {1}"}, {"middle", "{0}, {1}"}, {"end", "{0} and {1}"}};
    const std::map<std::string, std::string> pair{{"2", "{0} & {1}"}};
    const std::map<std::string, std::string> counted{{"2", "{0} et {1}"}, {"3", "{0}, {1} et {2}"}, {"end", "{0} + {1}"}, {"middle", "{0}; {1}"}};
    const std::map<std::string, std::string> startonly{{"start", "{0}: {1}"}, {"end", "{0} and {1}"}};
    const std::map<std::string, std::string> noend{{"middle", "{0}, {1}"}};
    // The maps are held by reference, so they must outlive the table.
    struct Case { const std::map<std::string, std::string>& patterns; std::vector<std::string> items; std::string out; };
    const Case cases[] = {
        {pair, {"x", "y"}, "x & y"},
        {pair, {"x"}, "x"},
        {pair, {}, ""},
        {english, {"A", "B", "C", "D"}, "A, B, C and D"},
        {english, {"A", "B", "C"}, "A, B and C"},
        {english, {"A", "B"}, "A and B"},
        {counted, {"A", "B", "C"}, "A, B et C"},      // a count key wins
        {counted, {"A", "B", "C", "D"}, "A; B; C + D"},
        {startonly, {"A", "B", "C"}, "A: B and C"},
        {noend, {"A", "B", "C"}, "A, B, C"},           // our choice: the last item starts the phrase
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& i : c.items) joined += i + "|";
        EXPECT_EQ(pluralstr(c.patterns, c.items), c.out) << joined;
    }
    // {2} asks for a third item where only two are given, which is an error and not left as text.
    EXPECT_THROW(pluralstr({{"end", "{0} and {2}"}}, {"a", "b"}), folvane::ValueError);
}

// A key equal to the count is tried first, and mult serves only counts above one. With no template
// for it, a count of 0, -2 or 1 gives empty text.
TEST(Multstr, ChoosesTheTemplateByCount) {
    const std::map<std::string, std::string> templ{{"1", "one {0}"}, {"mult", "many {0}"}};
    const std::map<std::string, std::string> exact{{"2", "two {0}"}, {"mult", "many {0}"}};
    struct Case { const std::map<std::string, std::string>& templ; int count; std::string addon, out; };
    const Case cases[] = {
        {templ, 3, "", "many pages"},
        {templ, 0, "", ""},
        {templ, 1, "more", "one pages more"},
        {templ, 0, "more", " more"},   // the addon goes after a space even on empty text
        {templ, -2, "", ""},
        {exact, 2, "", "two pages"},
        {exact, 1, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(multstr(c.templ, "en", c.count, "pages", c.addon), c.out) << c.count;
}
