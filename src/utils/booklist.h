// Checking a user's book list or reference list (RUT JON, MAT 5:3-7:29) against the
// book tables, with messages a window can show as they are.
//
// The reading itself belongs to the toolkit's reference lists, which stand on this
// library; so parseBookList is declared here and defined with the toolkit (link
// `tarnel` to use it). The checks and messages below need nothing from it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel {
class RefList;
struct ParseOptions;
}  // namespace tarnel

namespace folvane::utils {

// One end of a list entry, as far as the book checks need it.
struct BookListEnd {
    std::optional<std::string> book;
    std::optional<int> chapter;
};

// The messages for unknown books and chapters beyond a book's count, duplicates
// removed, in the order found.
std::vector<std::string> checkBookList(const std::vector<BookListEnd>& ends);

// The message for a backwards range, given the text of the value error that reading
// raised: the two references written as Ref('...') are named in order; any other text
// is returned unchanged.
std::string backwardsRangeMessage(std::string_view errortext);

// The list and no message, or no list and the message. `bookranges` is forced on
// unless the options say otherwise through parseBookList's own argument.
std::pair<std::optional<tarnel::RefList>, std::optional<std::string>> parseBookList(
    std::string_view text, const tarnel::ParseOptions& options, bool bookranges = true);
std::pair<std::optional<tarnel::RefList>, std::optional<std::string>> parseBookList(
    std::string_view text);

}  // namespace folvane::utils
