/*
 * Turns problems in a user's book list into translated messages. checkBookList tests each entry
 * against bookcodes for the code and chaps for the chapter count, while backwardsRangeMessage
 * picks the two references out of an error text.
 */
#include "utils/booklist.h"

#include <algorithm>

#include <fmt/format.h>

#include "utils/books.h"
#include "utils/i18n.h"

namespace folvane::utils {

std::vector<std::string> checkBookList(const std::vector<BookListEnd>& ends) {
    std::vector<std::string> msgs;
    auto add = [&](std::string m) {
        if (std::find(msgs.begin(), msgs.end(), m) == msgs.end()) msgs.push_back(std::move(m));
    };
    for (const auto& e : ends) {
        std::string bk = e.book.value_or("");
        if (!bookcodes.count(bk)) {
            add(fmt::format(fmt::runtime(_("Unknown book code: {}")), bk));
            continue;
        }
        auto c = chaps.find(bk);
        int count = c == chaps.end() ? 0 : std::stoi(c->second);
        // A count of 0, as for FRT, sets no upper limit. GEN has 50, so chapter 51 gets a message
        // and chapter 50 does not.
        if (count > 0 && e.chapter && *e.chapter > count)
            add(fmt::format(fmt::runtime(_("{} only has {} chapters")), bk, count));
    }
    return msgs;
}

std::string backwardsRangeMessage(std::string_view errortext) {
    // References in their debugging form: Ref('GEN 5')
    std::vector<std::string> found;
    for (size_t p = 0; (p = errortext.find("Ref('", p)) != std::string_view::npos;) {
        size_t s = p + 5;
        size_t e = errortext.find("')", s);
        if (e == std::string_view::npos) break;
        found.emplace_back(errortext.substr(s, e - s));
        p = e + 2;
    }
    // Exactly two references are needed to name both ends; with one or three the caller gets its
    // text back.
    if (found.size() != 2) return std::string(errortext);
    return fmt::format(
        fmt::runtime(_("The range from {} to {} goes backwards. The start of a range must come before its end.")),
        found[0], found[1]);
}

}  // namespace folvane::utils
