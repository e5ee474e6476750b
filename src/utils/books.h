// Fixed knowledge about the books of a Scripture project: the USFM book codes with
// their canonical numbers, chapter counts and number codes, the display and Hebrew
// orders, book categories with their colours, the script classes that need special
// text handling, sort keys for loose reference texts, and the two small records that
// the build machinery passes around. All tables are built once, when the program
// starts, and never change afterwards.
#pragma once

#include <any>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace folvane::utils {

// The master list: "CODE|chapters" entries separated by white space. The 1-based
// position of an entry is its canonical book number; ZZZ|0 entries only keep
// numbers free.
extern const std::string _bookslist;

// The entries of a master-list text, (code, chapter count) in list order.
std::vector<std::pair<std::string, int>> splitbookslist(std::string_view text);

// position (0-based) → code, placeholders included as "ZZZ" (125 entries).
extern const std::vector<std::string> allbooks;
// code → 0-based position in the master list, for books that have chapters.
extern const std::unordered_map<std::string, int> books;
// code → number code ("01" … "99", then the end codes such as "A0").
extern const std::unordered_map<std::string, std::string> bookcodes;
// code → booknum() of its number code.
extern const std::unordered_map<std::string, int> booknumbers;
// code → chapter count as text ("50"); the placeholder maps to "0".
extern const std::unordered_map<std::string, std::string> chaps;
// Books with exactly one chapter.
extern const std::vector<std::string> oneChbooks;
// Number codes of the books beyond position 99 or outside the numeric scheme.
extern const std::vector<std::pair<std::string, std::string>> _endBkCodes;

// The order in which books are offered to a user, and code → place in it.
extern const std::vector<std::string> _allbooks;
extern const std::unordered_map<std::string, int> _allbkmap;
// The Old Testament in the order of the Hebrew canon.
extern const std::vector<std::string> _hebOrder;
extern const std::vector<std::string> nonScriptureBooks;

// Categories in their display order, each with its books; and book → category.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> _bookCategories;
extern const std::unordered_map<std::string, std::string> _bookToCategory;

struct CategoryColors {
    std::string normal;   // the book shown unselected
    std::string checked;  // the book shown selected
    std::string text;     // its label
};
// Category (and "Default" for books without one) → its colours.
extern const std::map<std::string, CategoryColors> _categoryColors;

// ISO 15924 codes of right-to-left scripts, and of scripts written without spaces.
extern const std::vector<std::string> rtlScripts;
extern const std::vector<std::string> nonSpacingScripts;

// "A0" → 110, "B2" → 122, "07" → 7, "" → 0; other texts raise a ValueError.
int booknum(std::string_view code);

// (book number, chapter, verse, diglot letter, info, verse extra, tail)
using RefKey = std::tuple<int, int, int, std::string, std::string, std::string, std::string>;

// Sort key of a loose reference text such as "GEN 3:16b", "MATL 5.3" or "JHN intro".
RefKey refKey(std::string_view text, std::string_view info = "");
// As refKey, but entries without chapter and verse that carry a word sort last.
RefKey refSort(std::string_view text, std::string_view info = "");
// "GENL 1:1" → "GEN 1:1": drops the diglot letter of a leading book id.
std::string dediglotref(std::string_view text);

// The parameters of one build run. Objects the build machinery owns are held by
// shared pointer and compare by identity; callbacks likewise, so that two records
// naming the same callback object are equal.
struct BuildParams {
    using Callback = std::shared_ptr<const std::function<void()>>;
    std::shared_ptr<void> prjtree;
    std::shared_ptr<void> config;
    std::string macrosdir;
    std::shared_ptr<void> args;
    bool restart = false;
    std::string pid;
    std::string guid;
    std::string cfgid;
    std::string scriptsdir;
    int timeout = 0;
    int loglevel = 0;
    Callback setupfn;
    std::any setupargs;  // not part of equality
    Callback resultfn;
    std::optional<std::string> pubid;

    bool operator==(const BuildParams& o) const;
};

// Progress of a build run by book and page.
struct ProgressEvent {
    static constexpr std::array<std::string_view, 7> modes = {
        "probe", "complete", "failed", "badpage", "goodpage", "page", "already_filled"};
    std::string book;
    int page = 0;
    std::string mode;
    std::optional<std::string> msg;
    std::optional<int> total;

    bool operator==(const ProgressEvent&) const = default;
};

}  // namespace folvane::utils
