/*
 * Turns one ordered text list of book codes and chapter counts into the lookup tables that answer
 * questions about book order, numbering and length. The list is split once into master entries,
 * and the position of an entry matters as much as its content, because file numbers and the canon
 * slices are taken from it. The derived tables are then repacked into sorted arrays of packed
 * codes, which the lookup functions search instead of the string maps. Those functions therefore
 * give proper answers only after static initialisation here has finished.
 */
#include "tarnel/refbooks.h"

#include <algorithm>

#include <fmt/format.h>

#include "tarnel/refgrammar.h"
#include "utils/books.h"

namespace tarnel {

// ---------------------------------------------------------------------------------
// Book tables. All are defined in this file in dependency order, so the derived ones
// may read the master list during static initialisation.

const std::string _bookslist =
    "GEN|50 EXO|40 LEV|27 NUM|36 DEU|34 JOS|24 JDG|21 RUT|4 1SA|31 2SA|24 1KI|22 2KI|25 "
    "1CH|29 2CH|36 EZR|10 NEH|13 EST|10 JOB|42 PSA|150 PRO|31 ECC|12 SNG|8 ISA|66 JER|52 "
    "LAM|5 EZK|48 DAN|12 HOS|14 JOL|3 AMO|9 OBA|1 JON|4 MIC|7 NAM|3 HAB|3 ZEP|3 HAG|2 "
    "ZEC|14 MAL|4 ZZZ|0 "
    "MAT|28 MRK|16 LUK|24 JHN|21 ACT|28 ROM|16 1CO|16 2CO|13 GAL|6 EPH|6 PHP|4 COL|4 "
    "1TH|5 2TH|3 1TI|6 2TI|4 TIT|3 PHM|1 HEB|13 JAS|5 1PE|5 2PE|3 1JN|5 2JN|1 3JN|1 JUD|1 "
    "REV|22 "
    "TOB|14 JDT|16 ESG|10 WIS|19 SIR|51 BAR|6 LJE|1 S3Y|1 SUS|1 BEL|1 1MA|16 2MA|15 3MA|7 "
    "4MA|18 1ES|9 2ES|16 MAN|1 PS2|1 "
    "ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 "
    "XXA|999 XXB|999 XXC|999 XXD|999 XXE|999 XXF|999 XXG|999 "
    "FRT|0 BAK|999 OTH|999 XXS|0 "
    "ZZZ|0 ZZZ|0 ZZZ|0 "
    "INT|999 CNC|999 GLO|999 TDX|999 NDX|999 DAG|14 "
    "ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 "
    "LAO|1";

// Stops at the first non-digit, so "12a" gives 12, while empty text or "a12" gives 0. The cap is
// tested before each digit is added, so "1234567" stops at 123456 and the int cannot overflow.
int leadingdigits(std::string_view s) {
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || v > 100000) break;
        v = v * 10 + (c - '0');
    }
    return v;
}

namespace {

// A count of 0 marks the ZZZ placeholders, which hold a position open, but also the real codes FRT
// and XXS.
struct MasterEntry {
    std::string code;
    int count;
};

std::vector<MasterEntry> parseMaster() {
    std::vector<MasterEntry> out;
    for (auto& [code, count] : folvane::utils::splitbookslist(_bookslist)) out.push_back({code, count});
    return out;
}

const std::vector<MasterEntry> _master = parseMaster();

}  // namespace

// Numbers for entries beyond position 99, where two decimal digits run out, beginning with XXG at
// position 100.
const std::vector<std::pair<std::string, std::string>> _endBkCodes = {
    {"XXG", "100"}, {"FRT", "A0"}, {"BAK", "A1"}, {"OTH", "A2"}, {"INT", "A7"},
    {"CNC", "A8"},  {"GLO", "A9"}, {"TDX", "B0"}, {"NDX", "B1"}, {"DAG", "B2"},
    {"LAO", "C3"},  {"XXS", "101"}};

// Leaves out only the placeholders, so FRT and XXS are present here although they have no index in
// the books map.
const std::vector<std::string> allbooks = [] {
    std::vector<std::string> out;
    for (const auto& e : _master)
        if (e.code != "ZZZ") out.push_back(e.code);
    return out;
}();

// The counter advances only for entries with chapters, which keeps indices free of gaps: MAL is 38
// and MAT is 39, despite the placeholder between them.
const std::unordered_map<std::string, int> books = [] {
    std::unordered_map<std::string, int> out;
    int i = 0;
    for (const auto& e : _master)
        if (e.count != 0) out[e.code] = i++;
    return out;
}();

const std::unordered_map<std::string, int> chaps = [] {
    std::unordered_map<std::string, int> out;
    for (const auto& e : _master) out[e.code] = e.count;
    return out;
}();

// Unlike the book index, this number counts placeholders: MAT is the 41st entry and gets "41".
// Inserting or removing an entry in the master list would renumber those after it.
const std::unordered_map<std::string, std::string> bookcodes = [] {
    std::unordered_map<std::string, std::string> out;
    for (size_t i = 0; i < _master.size() && i < 99; ++i)
        if (_master[i].count != 0) out[_master[i].code] = fmt::format("{:02d}", i + 1);
    for (const auto& [code, num] : _endBkCodes) out[code] = num;
    return out;
}();

int booknum(std::string_view code) { return folvane::utils::booknum(code); }

const std::unordered_map<std::string, int> booknumbers = [] {
    std::unordered_map<std::string, int> out;
    for (const auto& [code, num] : bookcodes) out[code] = booknum(num);
    return out;
}();

const std::vector<std::string> oneChbooks = [] {
    std::vector<std::string> out;
    for (const auto& e : _master)
        if (e.count == 1) out.push_back(e.code);
    return out;
}();

// The same as the product's tables (bound by reference, so no initialisation order matters).
const std::vector<std::string>& nonScriptureBooks = folvane::utils::nonScriptureBooks;
const std::vector<std::string>& _hebOrder = folvane::utils::_hebOrder;

// The slices rely on fixed master positions: 0 to 38 run from GEN to MAL, 39 is a placeholder, and
// 40 to 66 run from MAT to REV.
const std::vector<std::string> _allbooks = [] {
    std::vector<std::string> out = {"FRT", "INT"};
    for (int i = 0; i < 39; ++i) out.push_back(_master[i].code);
    for (const char* c : {"TOB", "JDT", "ESG", "WIS", "SIR", "BAR", "LJE", "S3Y", "SUS", "BEL",
                          "1MA", "2MA", "3MA", "4MA", "1ES", "2ES", "MAN", "PS2", "DAG", "LAO"})
        out.push_back(c);
    for (int i = 40; i < 67; ++i) out.push_back(_master[i].code);
    for (const char* c : {"XXA", "XXB", "XXC", "XXD", "XXE", "XXF", "XXG", "XXM", "XXS", "GLO",
                          "TDX", "NDX", "CNC", "OTH", "BAK"})
        out.push_back(c);
    return out;
}();

namespace detail {

// Sizing byindex by the number of books works because the indices have no gaps. Each array is
// sorted by packed code, as binary search requires.
FastBooks::FastBooks() {
    byindex.resize(books.size());
    for (const auto& [code, i] : books) {
        index.emplace_back(pack(code), i);
        byindex[i] = code;
    }
    std::sort(index.begin(), index.end());
    for (size_t i = 0; i < allbooks.size(); ++i)
        allpos.emplace_back(pack(allbooks[i]), static_cast<int>(i));
    std::sort(allpos.begin(), allpos.end());
    for (const auto& c : oneChbooks) onech.push_back(pack(c));
    std::sort(onech.begin(), onech.end());
}

// Must stay below books, allbooks and oneChbooks, since its constructor reads all three.
const FastBooks _fast;

}  // namespace detail

using detail::FastBooks;
using detail::_fast;


int bookindex(std::string_view code) { return FastBooks::find(_fast.index, code); }

// Gives no value for an unknown code or after the last book, LAO.
std::optional<std::string> nextbook(std::string_view code) {
    int p = FastBooks::find(_fast.allpos, code);
    if (p < 0) return std::nullopt;
    // Skips codes without a book index, so XXG is followed by BAK rather than FRT.
    for (size_t i = p + 1; i < allbooks.size(); ++i)
        if (bookindex(allbooks[i]) >= 0) return allbooks[i];
    return std::nullopt;
}

bool isOneChapterBook(std::string_view code) {
    uint32_t k = detail::pack(code);  // every code of a one-chapter book has three characters
    return k && std::binary_search(_fast.onech.begin(), _fast.onech.end(), k);
}

// Checks the shape only, not whether the book exists: "ZZZ" passes and "gen" fails. After a
// leading digit at least one letter is needed, so "1SA" passes and "111" does not.
bool isValidBookCode(std::string_view c) {
    auto up = [](char x) { return x >= 'A' && x <= 'Z'; };
    auto dg = [](char x) { return x >= '0' && x <= '9'; };
    if (c.size() != 3) return false;
    if (up(c[0])) return (up(c[1]) || dg(c[1])) && (up(c[2]) || dg(c[2]));
    if (dg(c[0]))
        return (up(c[1]) && up(c[2])) || (dg(c[1]) && up(c[2])) || (up(c[1]) && dg(c[2]));
    return false;
}

}  // namespace tarnel
