// Input nested far deeper than any book: every reader bounds the depth it builds, and
// every walk and writer handles the deepest tree a reader gives, on the ordinary stack.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "errors.h"
#include "tarnel/usjproc.h"
#include "tarnel/usx.h"
#include "tarnel/usxlinkage.h"
#include "tarnel/usxmodel.h"

using namespace tarnel;

namespace {

std::string repeat(std::string_view s, size_t n) {
    std::string r;
    r.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) r += s;
    return r;
}

// The nesting shapes, each n levels deep, in the format they are written in.
struct Shape {
    const char* name;
    const char* format;  // usfm, usx or usj
    std::function<std::string(size_t)> make;
    size_t levels = 1;  // tree levels per level of the shape once in canonical form
};

const Shape kShapes[] = {
    {"runs in runs", "usfm",
     [](size_t n) { return "\\id GEN\n\\c 1\n\\p \\v 1 " + repeat("\\+bd a ", n) + repeat("\\+bd*", n) + " end\n"; }},
    // The canonical form puts each note's text in a run of its own: two levels a note.
    {"notes in notes", "usfm", [](size_t n) { return "\\id GEN\n\\c 1\n\\p \\v 1 " + repeat("\\f + a ", n) + "\n"; },
     2},
    {"USX elements", "usx",
     [](size_t n) {
         return "<usx version=\"3.1\"><book code=\"GEN\" style=\"id\"/><chapter number=\"1\" style=\"c\"/>"
                "<para style=\"p\"><verse number=\"1\" style=\"v\"/>" +
                repeat("<char style=\"bd\">a ", n) + repeat("</char>", n) + "</para></usx>";
     }},
    {"USJ nodes", "usj",
     [](size_t n) {
         return R"({"type":"USJ","version":"3.1","content":[{"type":"book","marker":"id","code":"GEN"},)"
                R"({"type":"chapter","marker":"c","number":"1"},{"type":"para","marker":"p","content":[)"
                R"({"type":"verse","marker":"v","number":"1"},)" +
                repeat(R"({"type":"char","marker":"bd","content":["a",)", n) + "\"z\"" + repeat("]}", n) + "]}]}";
     }},
};

std::optional<USX> read(const std::string& data, const std::string& format) {
    return readData(data, "deep." + format, {});
}

size_t depthof(const ParentElement* root) {
    size_t deepest = 0;
    std::vector<std::pair<const ParentElement*, size_t>> todo{{root, 0}};
    while (!todo.empty()) {
        auto [e, d] = todo.back();
        todo.pop_back();
        deepest = std::max(deepest, d);
        for (auto* c : e->children) todo.emplace_back(c, d + 1);
    }
    return deepest;
}

}  // namespace

// Far too deep: USFM is read with the deepest markers left out and one message for each,
// with its line and the limit; USX and USJ are refused with the line and the limit.
TEST(UsfmDepth, FarTooDeepInputIsBoundedOrRefusedWithItsLine) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        std::string data = s.make(100000);
        if (std::string(s.format) == "usfm") {
            auto doc = read(data, s.format);
            ASSERT_TRUE(doc);
            EXPECT_LE(depthof(doc->getroot()), kMaxDepth);
            ASSERT_TRUE(doc->errors && !doc->errors->empty());
            const ParseError* first = nullptr;
            for (auto& e : *doc->errors)
                if (e.message.find("nested deeper than 1000 levels") != std::string::npos) {
                    first = &e;
                    break;
                }
            ASSERT_TRUE(first);
            EXPECT_EQ(first->pos.l, 2);
            // The list is bounded and says how much it left out.
            EXPECT_LE(doc->errors->size(), USFMParser::kMaxErrors + 1);
            EXPECT_EQ(doc->errors->back().message.rfind("More problems found and not listed: ", 0), 0u);
            // What was kept is written and read back in every format.
            for (const char* out : {"usfm", "usx", "usj"}) {
                SCOPED_TRACE(out);
                auto back = read(doc->output(out), out);
                ASSERT_TRUE(back);
                EXPECT_LE(depthof(back->getroot()), kMaxDepth + 1);
            }
        } else {
            try {
                read(data, s.format);
                ADD_FAILURE() << "read";
            } catch (const folvane::SyntaxError& e) {
                EXPECT_NE(std::string(e.what()).find("line 1"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("1000"), std::string::npos) << e.what();
            }
        }
    }
}

// At the deepest a reader accepts, every format goes in and out, and the walks over the
// tree (clean-up, canonical form, comparison, milestones, references, linkages, copies
// and extraction) all finish.
TEST(UsfmDepth, TheDeepestTreeAReaderGivesGoesThroughEverything) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        const size_t n = kMaxDepth / s.levels - 3;
        auto doc = read(s.make(n), s.format);
        ASSERT_TRUE(doc);
        EXPECT_GE(depthof(doc->getroot()), n);
        doc->canonicalise();
        for (const char* out : {"usfm", "usx", "usj"}) {
            SCOPED_TRACE(out);
            std::string text = doc->output(out);
            auto back = read(text, out);
            ASSERT_TRUE(back);
            back->canonicalise();
            if (std::string(out) != "usj") {  // USJ drops the tails of layout
                std::string report;
                EXPECT_TRUE(etCmp(doc->getroot(), back->getroot(), true, [&](const std::string& r) {
                    if (report.empty()) report = r.substr(0, 300);
                })) << report;
            }
        }
        USX copy = doc->copy();
        copy.addesids();
        copy.addorncv();
        size_t events = 0;
        copy.iterusxref({}, [&](ParentElement*, bool, const AnyRef&) { return ++events > 0; });
        EXPECT_GT(events, kMaxDepth);
        getlinkages(copy);
        copy.regularise();
        clear_empties(copy.getroot());
        EXPECT_FALSE(copy.gettext(RefList("GEN 1:1")).empty());
        EXPECT_TRUE(copy.getrefs(RefList("GEN 1:1")).getroot());
    }
}
