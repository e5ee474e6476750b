/*
 * Builds the fixed book tables from one text list and turns loose reference texts into sort keys.
 * At startup the list is split into _master, from which the position, number, chapter and order
 * tables are derived; end codes, categories, colours and scripts are written out by hand. refKey
 * tries a strict and then a looser pattern on a reference and finds its book through books, and
 * refSort adjusts that result. Static objects in other source files must not read these tables
 * during their own initialisation, because C++ fixes no order between files.
 */
#include "utils/books.h"

// pcre2.h needs this before it is included; 8 makes its generic names work on bytes, as UTF-8 text
// needs.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "errors.h"

namespace folvane::utils {

// Every table below is defined in this one file, so they are initialised in the
// order they appear: the derived tables can read the master list safely.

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
    "FRT|0 BAK|999 OTH|999 XXM|0 XXS|0 "
    "ZZZ|0 ZZZ|0 ZZZ|0 "
    "INT|999 CNC|999 GLO|999 TDX|999 NDX|999 DAG|14 "
    "ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 ZZZ|0 "
    "LAO|1";

std::vector<std::pair<std::string, int>> splitbookslist(std::string_view text) {
    std::vector<std::pair<std::string, int>> out;
    std::istringstream in{std::string(text)};
    std::string item;
    while (in >> item) {
        auto bar = item.find('|');
        // An item without a bar is all code and gets count 0. A bar with no number after it makes
        // std::stoi throw.
        out.emplace_back(item.substr(0, bar), bar == std::string::npos ? 0 : std::stoi(item.substr(bar + 1)));
    }
    return out;
}

namespace {

struct Entry {
    std::string code;
    int count;
};

std::vector<Entry> parseMaster() {
    std::vector<Entry> out;
    for (auto& [code, count] : splitbookslist(_bookslist)) out.push_back({code, count});
    return out;
}

const std::vector<Entry> _master = parseMaster();

std::string twodigits(int n) {
    std::string s = std::to_string(n);
    return n < 10 ? "0" + s : s;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>> _endBkCodes = {
    {"XXG", "100"}, {"FRT", "A0"}, {"BAK", "A1"}, {"OTH", "A2"}, {"INT", "A7"},
    {"CNC", "A8"},  {"GLO", "A9"}, {"TDX", "B0"}, {"NDX", "B1"}, {"DAG", "B2"},
    {"LAO", "C3"},  {"XXM", "101"}, {"XXS", "102"}};

const std::vector<std::string> allbooks = [] {
    std::vector<std::string> out;
    for (const auto& e : _master) out.push_back(e.code);
    return out;
}();

const std::unordered_map<std::string, int> books = [] {
    std::unordered_map<std::string, int> out;
    // Positions count the placeholders too, so MAT is 40, not 39. Entries with count 0 are left
    // out: ZZZ, but also FRT, XXM and XXS.
    for (size_t i = 0; i < _master.size(); ++i)
        if (_master[i].count != 0) out[_master[i].code] = static_cast<int>(i);
    return out;
}();

const std::unordered_map<std::string, std::string> bookcodes = [] {
    std::unordered_map<std::string, std::string> out;
    // Positions 0 to 98 become two-digit numbers, from GEN "01" to XXF "99". Later positions get
    // theirs from _endBkCodes below, such as XXG "100" and FRT "A0".
    for (size_t i = 0; i < _master.size() && i < 99; ++i)
        if (_master[i].count != 0) out[_master[i].code] = twodigits(static_cast<int>(i) + 1);
    for (const auto& [code, num] : _endBkCodes) out[code] = num;
    return out;
}();

namespace {
int decimal(std::string_view digits, std::string_view code) {
    // At most nine digits are taken, so n cannot overflow an int, even after booknum adds up to
    // 130. An empty run, as in "A" alone, is refused too.
    if (digits.empty() || digits.size() > 9) throw ValueError("Bad book number code: " + std::string(code));
    int n = 0;
    for (char d : digits) {
        if (d < '0' || d > '9') throw ValueError("Bad book number code: " + std::string(code));
        n = n * 10 + (d - '0');
    }
    return n;
}
}  // namespace

int booknum(std::string_view code) {
    if (code.empty()) return 0;
    char c = code[0];
    // The letter counts as tens above 100: A adds 110, B 120 and C 130, so "C3" gives 133.
    if (c == 'A' || c == 'B' || c == 'C') return decimal(code.substr(1), code) + 10 * (c - 'A' + 1) + 100;
    return decimal(code, code);
}

const std::unordered_map<std::string, int> booknumbers = [] {
    std::unordered_map<std::string, int> out;
    for (const auto& [code, num] : bookcodes) out[code] = booknum(num);
    return out;
}();

const std::unordered_map<std::string, std::string> chaps = [] {
    std::unordered_map<std::string, std::string> out;
    // Unlike books, this keeps entries with count 0, so FRT maps to "0". The ZZZ entries share one
    // key and one value.
    for (const auto& e : _master) out[e.code] = std::to_string(e.count);
    return out;
}();

const std::vector<std::string> oneChbooks = [] {
    std::vector<std::string> out;
    for (const auto& e : _master)
        if (e.count == 1) out.push_back(e.code);
    return out;
}();

const std::vector<std::string> _allbooks = [] {
    std::vector<std::string> out = {"FRT", "INT"};
    // Positions 0 to 38 are GEN to MAL and 39 is a placeholder, so the later loop runs from MAT at
    // 40 to REV at 66. An entry inserted among these in the master list would shift both ranges.
    for (int i = 0; i < 39; ++i) out.push_back(_master[i].code);
    for (const char* c : {"TOB", "JDT", "ESG", "WIS", "SIR", "BAR", "LJE", "S3Y", "SUS", "BEL",
                          "1MA", "2MA", "3MA", "4MA", "1ES", "2ES", "MAN", "PS2", "DAG", "LAO"})
        out.push_back(c);
    for (int i = 40; i < 67; ++i) out.push_back(_master[i].code);
    for (const char* c : {"XXA", "XXB", "XXC", "XXD", "XXE", "XXF", "XXG", "XXS", "XXM", "GLO",
                          "TDX", "NDX", "CNC", "OTH", "BAK"})
        out.push_back(c);
    return out;
}();

const std::unordered_map<std::string, int> _allbkmap = [] {
    std::unordered_map<std::string, int> out;
    for (size_t i = 0; i < _allbooks.size(); ++i) out[_allbooks[i]] = static_cast<int>(i);
    return out;
}();

const std::vector<std::string> _hebOrder = {
    "GEN", "EXO", "LEV", "NUM", "DEU", "JOS", "JDG", "1SA", "2SA", "1KI", "2KI", "ISA", "JER",
    "EZK", "HOS", "JOL", "AMO", "OBA", "JON", "MIC", "NAM", "HAB", "ZEP", "HAG", "ZEC", "MAL",
    "PSA", "PRO", "JOB", "SNG", "RUT", "LAM", "ECC", "EST", "DAN", "EZR", "NEH", "1CH", "2CH"};

const std::vector<std::string> nonScriptureBooks = {
    "FRT", "INT", "GLO", "TDX", "NDX", "CNC", "OTH", "BAK", "XXA",
    "XXB", "XXC", "XXD", "XXE", "XXF", "XXG", "XXM", "XXS"};

const std::vector<std::pair<std::string, std::vector<std::string>>> _bookCategories = {
    {"Pentateuch", {"GEN", "EXO", "LEV", "NUM", "DEU"}},
    {"OT_Historical",
     {"JOS", "JDG", "RUT", "1SA", "2SA", "1KI", "2KI", "1CH", "2CH", "EZR", "NEH", "EST"}},
    {"Wisdom", {"JOB", "PSA", "PRO", "ECC", "SNG"}},
    {"Major_Prophets", {"ISA", "JER", "LAM", "EZK", "DAN"}},
    {"Minor_Prophets",
     {"HOS", "JOL", "AMO", "OBA", "JON", "MIC", "NAM", "HAB", "ZEP", "HAG", "ZEC", "MAL"}},
    {"Gospels", {"MAT", "MRK", "LUK", "JHN"}},
    {"Acts", {"ACT"}},
    {"Pauline_Epistles",
     {"ROM", "1CO", "2CO", "GAL", "EPH", "PHP", "COL", "1TH", "2TH", "1TI", "2TI", "TIT", "PHM"}},
    {"General_Epistles", {"HEB", "JAS", "1PE", "2PE", "1JN", "2JN", "3JN", "JUD"}},
    {"Apocalyptic", {"REV"}},
    {"Deuterocanon",
     {"TOB", "JDT", "ESG", "WIS", "SIR", "BAR", "LJE", "S3Y", "SUS", "BEL", "1MA", "2MA", "3MA",
      "4MA", "1ES", "2ES", "MAN", "PS2", "DAG", "LAO"}},
    {"Extra_Material",
     {"FRT", "INT", "XXA", "XXB", "XXC", "XXD", "XXE", "XXF", "XXG", "BAK", "OTH", "CNC", "GLO",
      "TDX", "NDX"}},
    {"Unique_Extras", {"XXM", "XXS"}},
};

const std::unordered_map<std::string, std::string> _bookToCategory = [] {
    std::unordered_map<std::string, std::string> out;
    for (const auto& [cat, codes] : _bookCategories)
        for (const auto& c : codes) out[c] = cat;
    return out;
}();

const std::map<std::string, CategoryColors> _categoryColors = {
    {"Pentateuch", {"#E3F2FD", "#BBDEFB", "#000000"}},
    {"OT_Historical", {"#E8F5E9", "#C8E6C9", "#000000"}},
    {"Wisdom", {"#FFFDE7", "#FFF9C4", "#000000"}},
    {"Major_Prophets", {"#FFEBEE", "#FFCDD2", "#000000"}},
    {"Minor_Prophets", {"#F3E5F5", "#E1BEE7", "#000000"}},
    {"Gospels", {"#FFF8E1", "#FFECB3", "#000000"}},
    {"Acts", {"#E0F7FA", "#B2EBF2", "#000000"}},
    {"Pauline_Epistles", {"#FCE4EC", "#F8BBD0", "#000000"}},
    {"General_Epistles", {"#EDE7F6", "#D1C4E9", "#000000"}},
    {"Apocalyptic", {"#F5F5F5", "#E0E0E0", "#000000"}},
    {"Deuterocanon", {"#FBE9E7", "#FFCCBC", "#000000"}},
    {"Extra_Material", {"#FAFAFA", "#F0F0F0", "#000000"}},
    {"Unique_Extras", {"#E0F2F1", "#B2DFDB", "#000000"}},
    {"Default", {"#FAFAFA", "#EAEAEA", "#000000"}},
};

const std::vector<std::string> rtlScripts = {"Arab", "Armi", "Avst", "Hebr", "Mand", "Mani",
                                             "Nkoo", "Phli", "Phlp", "Phnx", "Prti", "Samr",
                                             "Sarb", "Sogd", "Sogo", "Syrc", "Thaa", "Yezi"};
const std::vector<std::string> nonSpacingScripts = {"Khmr", "Laoo", "Mymr", "Thai"};

namespace {

// A compiled pattern with its match data; used only from the functions below.
class Pattern {
public:
    explicit Pattern(const char* pat) {
        int err;
        PCRE2_SIZE off;
        // PCRE2_UTF matches characters rather than bytes, PCRE2_UCP lets classes such as \s follow
        // Unicode, and PCRE2_DOTALL lets the tail group run across line breaks.
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pat), PCRE2_ZERO_TERMINATED,
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOTALL, &err, &off, nullptr);
        if (!code_) throw std::logic_error("bad built-in pattern");
    }
    ~Pattern() { pcre2_code_free(code_); }
    // Matches the whole text; fills groups (unset groups empty). False when no match.
    bool fullmatch(std::string_view text, std::vector<std::string>& groups) const {
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
        // Anchoring both ends makes a lazy group stretch until the whole text is used. Text that
        // is not valid UTF-8 gives a negative code and counts as no match.
        int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, nullptr);
        bool ok = rc > 0;
        if (ok) {
            uint32_t n;
            pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
            PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
            groups.assign(n + 1, "");
            // rc is one more than the highest group that matched, so groups beyond it keep the
            // empty text from assign. Offsets come in pairs, start and end, in bytes.
            for (uint32_t i = 0; i < static_cast<uint32_t>(rc) && i <= n; ++i)
                if (ov[2 * i] != PCRE2_UNSET)
                    groups[i] = std::string(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
        }
        pcre2_match_data_free(md);
        return ok;
    }

private:
    // Owned by this object and freed in its destructor, so a Pattern must not be copied.
    pcre2_code* code_;
};

// Turns a 0-based position into a 1-based book number: GEN gives 1, MAT 41. An absent or unknown
// id, or a book without chapters such as FRT, gets 100, behind everything up to XXF at 99.
int keybook(const std::string& id) {
    if (id.empty()) return 100;
    auto it = books.find(id.substr(0, 3));
    return it == books.end() ? 100 : it->second + 1;
}

int toint(const std::string& s) { return s.empty() ? 0 : std::stoi(s); }

}  // namespace

// "GEN 3:16b" gives book 1, chapter 3, verse 16 and extra "b"; "MATL 5.3" gives 41, 5, 3 and
// letter "L". Tuples compare from left to right, so keys order by book, chapter and verse before
// the texts.
RefKey refKey(std::string_view text, std::string_view info) {
    static const Pattern full(
        R"((\d\D{2}|\D{3})?([A-Z])?\s*(\d*)[.:]?(\d*)([^\s.]*?)\.?(\s.*)?)");
    static const Pattern loose(R"((\d\D{2}|\D{3})?([A-Z])?\s*(\S+)(\s.*)?)");
    std::vector<std::string> g;
    // Digit runs too long for an int are not chapter or verse numbers.
    try {
        if (full.fullmatch(text, g))
            return {keybook(g[1]), toint(g[3]), toint(g[4]), g[2], std::string(info), g[5], g[6]};
    } catch (const std::out_of_range&) {
    }
    // Reached when the strict pattern fails or a number is too large: "GEN 99999999999" keeps book
    // 1, with chapter and verse 0 and the digits as the extra.
    if (loose.fullmatch(text, g))
        return {keybook(g[1]), 0, 0, g[2], std::string(info), g[3], g[4]};
    // Text that neither pattern takes, such as invalid UTF-8, gets the unknown book number and
    // stands whole in the letter's place.
    return {100, 0, 0, std::string(text), std::string(info), "", ""};
}

RefKey refSort(std::string_view text, std::string_view info) {
    auto k = refKey(text, info);
    // "JHN intro" moves from book 44 to 100, while plain "JHN" has no extra and stays at 44. The
    // remaining fields still order the moved entries among themselves.
    if (std::get<1>(k) == 0 && std::get<2>(k) == 0 && !std::get<5>(k).empty())
        return {100, 0, 0, std::get<3>(k), std::get<4>(k), std::get<5>(k), std::get<6>(k)};
    return k;
}

// Drops the character at index 3, so "1COL 2:3" becomes "1CO 2:3". "GENESIS" is unchanged because
// its fifth character is not white space. The size test must come first to keep the indexing in
// range.
std::string dediglotref(std::string_view text) {
    auto isup = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto isdig = [](char c) { return c >= '0' && c <= '9'; };
    // Only a whole leading word of four characters is a diglot book id.
    if (text.size() >= 4 && (isdig(text[0]) || isup(text[0])) && isup(text[1]) && isup(text[2]) &&
        isup(text[3]) && (text.size() == 4 || std::isspace(static_cast<unsigned char>(text[4]))))
        return std::string(text.substr(0, 3)) + std::string(text.substr(4));
    return std::string(text);
}

// std::any has no equality operator, so this cannot be defaulted while setupargs is a field. A new
// field must be added here by hand, or records that differ only in it compare equal.
bool BuildParams::operator==(const BuildParams& o) const {
    return prjtree == o.prjtree && config == o.config && macrosdir == o.macrosdir &&
           args == o.args && restart == o.restart && pid == o.pid && guid == o.guid &&
           cfgid == o.cfgid && scriptsdir == o.scriptsdir && timeout == o.timeout &&
           loglevel == o.loglevel && setupfn == o.setupfn && resultfn == o.resultfn &&
           pubid == o.pubid;
}

}  // namespace folvane::utils
