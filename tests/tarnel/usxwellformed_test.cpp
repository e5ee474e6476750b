// Every USX the toolkit writes is XML that any reader accepts: written from every book,
// USX and USJ file the tests read and from hostile text, it parses with pugixml and holds
// only characters XML 1.0 allows.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/testsupport.h"
#include "tarnel/usjproc.h"
#include "tarnel/usx.h"
#include "usxwellformed.h"

using namespace tarnel;
using usxtest::wellformed;
namespace fs = std::filesystem;

namespace {

void check(USX& doc, const std::string& what) {
    for (bool milestones : {false, true}) {
        USX d = doc.copy();
        d.canonicalise();
        std::string usx = d.output("usx", milestones);
        EXPECT_EQ(wellformed(usx), "") << what;
        // The converter writes the same through a stream, a piece at a time.
        std::ostringstream streamed;
        USX e = doc.copy();
        e.canonicalise();
        e.output(streamed, "usx", milestones);
        EXPECT_EQ(streamed.str(), usx) << what;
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
