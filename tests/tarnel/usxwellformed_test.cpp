// Every USX the toolkit writes is XML that any reader accepts: written from every book,
// USX and USJ file the tests read and from hostile text, it parses with pugixml and holds
// only characters XML 1.0 allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <pugixml.hpp>

#include "support/testsupport.h"
#include "tarnel/usjproc.h"
#include "tarnel/usx.h"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

// Empty when text is valid UTF-8 made only of XML 1.0 characters (tab, LF, CR,
// U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF); else what is wrong and where.
std::string badcharacter(std::string_view s) {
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
std::string wellformed(const std::string& usx) {
    pugi::xml_document doc;
    auto res = doc.load_buffer(usx.data(), usx.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
    if (!res) return std::string("pugixml: ") + res.description() + " at " + std::to_string(res.offset);
    return badcharacter(usx);
}

void check(USX& doc, const std::string& what) {
    for (bool milestones : {false, true}) {
        USX d = doc.copy();
        d.canonicalise();
        std::string usx = d.output("usx", milestones);
        EXPECT_EQ(wellformed(usx), "") << what;
    }
}

}  // namespace

TEST(UsxWellFormed, FromEveryFileTheTestsRead) {
    std::vector<fs::path> dirs = {testsupport::fixture("")};
    for (const char* rel : {"corpus/usfm", "corpus/usx", "corpus/peer-tests"})
        if (auto d = testsupport::shared(rel); !d.empty()) dirs.push_back(d);
    if (dirs.size() == 1) std::cout << "../shared is absent: only the fixtures are read\n";
    size_t files = 0;
    for (const fs::path& dir : dirs) {
        if (!fs::exists(dir)) continue;
        for (auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            std::string type = filetype(e.path().string());
            if (type.empty()) continue;
            std::optional<USX> doc;
            try {
                doc = readFile(e.path().string());
            } catch (const std::exception&) {
                continue;  // not a readable file of its kind: nothing is written
            }
            if (!doc) continue;
            ++files;
            check(*doc, e.path().string());
        }
    }
    EXPECT_GT(files, 0u);
}

TEST(UsxWellFormed, FromHostileText) {
    const std::string cases[] = {
        std::string("\\id GEN\n\\c 1\n\\p \\v 1 a\0b\x01\x08\x0b\x0c\x1f c\n", 29),
        "\\id GEN\n\\c 1\n\\p \\v 1 \\u0000\\u001F\\uFFFE\\uFFFF\\U0010FFFF x\n",
        "\\id GEN\n\\c 1\n\\p \\v 1 \\w a|lemma=\"\x02<&>\\\"'\"\\w* \\qt-s |who=\"\x07\"\\*\n",
        "\\id GEN\n\\c 1\n\\p \\v 1 \\fig d|src=\"\x1b.png\" size=\"col\"\\fig*\n",
        "\\id G\x01N\n\\c 1\x0c\n\\p \\v 1\x0b a\n",
        "\\id GEN\n\\c 1\n\\p \\v 1 \xff\xfe \xed\xa0\x80 \xef\xbf\xbe\n",
    };
    for (const std::string& c : cases) {
        USX doc = fromUsfmText(c);
        check(doc, c);
        // USJ carries such characters, escaped; read back and written as USX they are
        // replaced there too.
        USX fromusj(parseusj(doc.outUsjText()));
        check(fromusj, "USJ of " + c);
    }
}
