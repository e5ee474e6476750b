// A realistic changes file (spacing, punctuation, restyled markers, verse-scoped fixes and
// an include with its own pass) applied to books of the World English Bible, checked
// against lines written out by hand.
#include <gtest/gtest.h>

#include <sstream>

#include "changes/changes.h"
#include "changes/runner.h"
#include "changes/helpers.h"
#include "tarnel/extension.h"
#include "tarnel/usx.h"

using namespace folvane::changes;

namespace {

// Changes the text in the two steps a run takes: the default pass over the source, then the final
// pass over its result. Messages from reading and from running land in the same errors vector, so
// an empty one means that neither step complained.
std::string applyWeb(const std::string& source, const std::string& book, std::vector<std::string>& errors) {
    ReadOptions o;
    o.grammar = &tarnel::Grammar::standard();
    // The document handed out is parsed from the very text the changes later run on, so verse
    // scopes are worked out from the same bridges.
    o.get_usfm = [&](const std::string&) { return std::make_shared<tarnel::USX>(tarnel::fromUsfmText(source)); };
    o.doError = [&](const std::string& m) { errors.push_back(m); };
    // Faulty lines in the fixture count as errors too; with a separate collector they would pass
    // unnoticed.
    o.warn = o.doError;
    PassMap passes = readChanges((changestest::fixtures() / "web.txt").string(), book, o);
    // Counts records, not lines, since an at list makes one record for each entry. A line that is
    // dropped on reading shows here even when no expected output depends on it.
    EXPECT_EQ(passes["default"].size(), 28u);
    ErrorFn collect = [&](const std::string& m) { errors.push_back(m); };
    auto text = runChanges(passes["default"], book, source, collect);
    return *runChanges(passes["final"], book, text, collect);
}

// Splits at newlines without keeping them: empty lines inside the text stay as empty entries, but
// a newline at the end adds none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Looks for whole lines anywhere in the output, so neither their order nor their chapter is
// checked. A failed check does not stop the loop, so one run lists all missing lines.
void expectLines(const std::string& out, const std::vector<std::string>& want) {
    auto got = lines(out);
    for (const auto& w : want)
        EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << "missing line:\n" << w;
}

// The search resumes one character after the start of a hit, so overlapping hits count: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
    return n;
}

}  // namespace

TEST(CorpusChanges, Ruth) {
    REQUIRE_SHARED(path, "corpus/usfm/eng-web-2013/09-RUTeng-web.usfm");
    const std::string source = testsupport::readfile(path);
    std::vector<std::string> errors;
    const std::string out = applyWeb(source, "RUT", errors);
    // errors[0] is evaluated only when the check fails, and then the vector has an element.
    EXPECT_TRUE(errors.empty()) << errors[0];
    auto got = lines(out);
    const std::vector<std::string> head = {
        "\\id RUT World English Bible (WEB)",
        "\\ide UTF-8",
        "\\h RUTH",
        "\\toc1 The Book of Ruth",
        "\\toc2 Ruth (ch. 4)",
        "\\toc3 RUT",
        "\\mt2 the book of",
        "\\mt Ruth",
        "\\c 1",
        "\\p",
        "\\v 1 In the days when the judges judged, there was a famine in the land. A certain man of Bethlehem "
        "Judah went to live in the country of Moab, he, and his wife, and his two sons.",
    };
    // Must stop the test when it fails: the next line would otherwise form an iterator past the
    // end of got.
    ASSERT_GE(got.size(), head.size());
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + head.size()), head);
    expectLines(out, {
        "\\v 3 Elimelech, Naomi’s husband, died, and she was left with her two sons.",
        "\\v 4 They took for themselves Wives of the women of Moab. The name of the one was Orpah, and the "
        "name of the other was Ruth. They lived there about ten years.",
        "\\v 6 Then she arose with her daughters‑in‑law, that she might return from the country of Moab; for "
        "she had heard in the country of Moab how \\nd Yahweh\\nd*\\f + \\ft \\fq Yahweh\\ft is God’s proper "
        "Name, sometimes rendered \\fq LORD\\ft (all caps) in other translations.\\f* had visited his people "
        "in giving them bread.",
        "\\v 1 Naomi had a relative of her husband’s, a mighty man of wealth, of the family of Elimelech, and "
        "his name was \\w Boaz|strong=\"H1162\"\\w*.",
        "\\v 1 Now Boaz went up to the city gate, and sat down there. Behold, the near kinsman of whom Boaz "
        "spoke came by. He said to him, “Come over here, friend, and sit down!” He turned aside, and sat down.",
        "\\v 13 So Boaz took Ruth, and she became his Wife; and he went in to her, and \\nd Yahweh\\nd* enabled "
        "her to conceive, and she bore a son.",
    });
    // Scoped fixes stay in their verses: Boaz is marked once, "died;" elsewhere is kept.
    EXPECT_EQ(count(out, "\\w Boaz|"), 1u);
    // The expected line about Boaz at the gate holds this one hit, so the phrase stands in no
    // other verse.
    EXPECT_EQ(count(out, "city gate"), 1u);
    // Nothing is lost: every verse and chapter marker is still there, and no line ends in a space.
    EXPECT_EQ(count(out, "\\v "), count(source, "\\v "));
    EXPECT_EQ(count(out, "\\c "), count(source, "\\c "));
    EXPECT_EQ(count(out, " \n"), 0u);
}

TEST(CorpusChanges, JudeOneChapterBook) {
    REQUIRE_SHARED(path, "corpus/usfm/eng-web-2013/95-JUDeng-web.usfm");
    const std::string source = testsupport::readfile(path);
    std::vector<std::string> errors;
    const std::string out = applyWeb(source, "JUD", errors);
    EXPECT_TRUE(errors.empty()) << errors[0];
    expectLines(out, {
        "\\h JUDE",
        "\\toc2 Jude (ch. 1)",
        "\\v 1 Jude,\\f + \\ft or, Judah\\f* a servant of Jesus Christ, and brother of James, to those who are "
        "called, sanctified by God the Father, and kept for Jesus Christ:",
        "\\v 5 Now I desire to remind you, though you already know this, that the Lord, having saved a people "
        "out of the land of \\w Egypt|Mizraim\\w*, afterward destroyed those who didn’t believe.",
        "\\v 25 to God our Savior, who alone is wise, be glory and majesty, dominion and power, both now and "
        "forever. Amen.",
    });
    EXPECT_EQ(count(out, "\\w Egypt|"), 1u);
    // Checked on the raw text because lines() drops the final newline, so expectLines cannot tell
    // whether it is there.
    EXPECT_EQ(out.back(), '\n');
}
