// Whether a text is USX that any XML reader accepts, for the tests of everything that
// writes USX.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace usxtest {

// Empty when text is valid UTF-8 made only of XML 1.0 characters (tab, LF, CR,
// U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF); else what is wrong and where.
inline std::string badcharacter(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (!n || i + n > s.size()) return "bad UTF-8 at byte " + std::to_string(i);
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return "bad UTF-8 at byte " + std::to_string(i);
            cp = (cp << 6) | (d & 0x3F);
        }
        bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                  (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!ok) return "character " + std::to_string(cp) + " at byte " + std::to_string(i);
        i += n;
    }
    return {};
}

// Empty when the USX is well-formed, else why not.
inline std::string wellformed(const std::string& usx) {
    pugi::xml_document doc;
    auto res = doc.load_buffer(usx.data(), usx.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!res) return std::string("pugixml: ") + res.description() + " at " + std::to_string(res.offset);
    return badcharacter(usx);
}

}  // namespace usxtest
