// The toolkit's book tables: its own copy of the master book list (without XXM), the
// codes in order, the index of each book that has chapters, chapter counts, number
// codes, one-chapter books, and the lookups the reference code makes on them (book
// index, next book, valid code shapes).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnel {

extern const std::string _bookslist;
extern const std::vector<std::string> allbooks;                       // 102 codes, no placeholders
extern const std::unordered_map<std::string, int> books;              // code → index among books with chapters
extern const std::unordered_map<std::string, int> chaps;              // code → chapter count
extern const std::unordered_map<std::string, std::string> bookcodes;  // code → number code
extern const std::unordered_map<std::string, int> booknumbers;        // code → booknum of it
extern const std::vector<std::string> oneChbooks;
extern const std::vector<std::string>& nonScriptureBooks;
extern const std::vector<std::string>& _hebOrder;
extern const std::vector<std::string> _allbooks;  // display order, XXM before XXS
extern const std::vector<std::pair<std::string, std::string>> _endBkCodes;
int booknum(std::string_view code);

// Index of a book in `books`, or -1.
int bookindex(std::string_view code);

// The number a chapter or verse text starts with ("4a" gives 4, "4-6" gives 4, "" gives 0);
// stops growing past six digits.
int leadingdigits(std::string_view s);
// The book after `code` in `allbooks` order that has chapters; nullopt after LAO.
std::optional<std::string> nextbook(std::string_view code);
bool isOneChapterBook(std::string_view code);
// A valid book code: three capitals or digits in the shapes USFM allows.
bool isValidBookCode(std::string_view code);

}  // namespace tarnel
