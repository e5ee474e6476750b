// parseBookList of the shared utilities: reads with the toolkit's reference lists,
// checks with the utilities' book tables.
#include "utils/booklist.h"

#include "errors.h"
#include "tarnel/reference.h"

namespace folvane::utils {

// Exactly one half of the result is filled: the list on success, the message on failure. The
// bookranges argument replaces the field of the same name in options.
std::pair<std::optional<tarnel::RefList>, std::optional<std::string>> parseBookList(
    std::string_view text, const tarnel::ParseOptions& options, bool bookranges) {
    tarnel::ParseOptions opts = options;
    opts.bookranges = bookranges;
    tarnel::RefList list;
    try {
        list.parse(text, nullptr, opts);
    } catch (const SyntaxError& e) {
        return {std::nullopt, std::string(e.what())};
    } catch (const ValueError& e) {
        return {std::nullopt, backwardsRangeMessage(e.what())};
    }
    // Each entry adds two ends, its first and its last reference, so that both sides of a range
    // are checked.
    std::vector<BookListEnd> ends;
    for (const auto& e : list) {
        for (const tarnel::Ref* r : {&tarnel::firstof(e), &tarnel::lastof(e)})
            ends.push_back({r->book, r->chapter});
    }
    auto msgs = checkBookList(ends);
    if (msgs.empty()) return {std::move(list), std::nullopt};
    // Several complaints become one message with a line for each; the parsed list is then
    // discarded.
    std::string joined;
    for (size_t i = 0; i < msgs.size(); ++i) joined += (i ? "\n" : "") + msgs[i];
    return {std::nullopt, joined};
}

std::pair<std::optional<tarnel::RefList>, std::optional<std::string>> parseBookList(
    std::string_view text) {
    return parseBookList(text, tarnel::ParseOptions{}, true);
}

}  // namespace folvane::utils
