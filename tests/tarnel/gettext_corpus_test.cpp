// Extraction on real books of the WEB Bible: the plain text of references, as gettext
// gives it, against the same stretch cut out of the USFM source by a simple splitter here
// (notes and marker names dropped, whitespace collapsed).
#include <algorithm>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"
#include "tarnel/usx.h"

using namespace tarnel;

namespace {

const char* const kWeb = "corpus/usfm/eng-web-2013";

// A place in the source: the byte offset of a \c or \v marker, and where its number ends.
struct Mark {
    size_t at, after;
};

// The source of one book, cut at its chapter and verse markers.
struct Source {
    std::string usfm;
    std::map<int, Mark> chapters;
    std::map<std::pair<int, std::string>, Mark> verses;  // (chapter, number as written)
    std::vector<size_t> marks;                            // every \c and \v, in order

    explicit Source(std::string text) : usfm(std::move(text)) {
        static const std::regex cv(R"(\\([cv]) +([0-9][0-9a-z,-]*))");
        int chapter = 0;
        for (auto it = std::sregex_iterator(usfm.begin(), usfm.end(), cv); it != std::sregex_iterator(); ++it) {
            const std::smatch& m = *it;
            Mark mk{static_cast<size_t>(m.position(0)), static_cast<size_t>(m.position(0) + m.length(0))};
            marks.push_back(mk.at);
            if (m[1] == "c") {
                chapter = std::stoi(m[2]);
                chapters[chapter] = mk;
            } else {
                verses[{chapter, m[2]}] = mk;
            }
        }
    }
    // The next \c or \v after an offset, or the end of the book.
    size_t next(size_t at) const {
        auto it = std::upper_bound(marks.begin(), marks.end(), at);
        return it == marks.end() ? usfm.size() : *it;
    }
    size_t nextchapter(int c) const {
        auto it = chapters.upper_bound(c);
        return it == chapters.end() ? usfm.size() : it->second.at;
    }
};

// USFM without notes and markers, whitespace collapsed.
std::string plain(std::string s) {
    static const std::regex notes(R"(\\(f|fe|x) .*?\\\1\*)");
    static const std::regex numbers(R"(\\[cv] +[0-9][0-9a-z,-]*)");
    static const std::regex attrs(R"(\|[^\\]*(?=\\\+?[a-z0-9]+\*))");
    static const std::regex closing(R"(\\\+?[a-z][a-z0-9]*\*)");
    static const std::regex opening(R"(\\\+?[a-z][a-z0-9]*\s?)");
    static const std::regex blanks(R"(\s+)");
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    s = std::regex_replace(s, notes, "");
    s = std::regex_replace(s, numbers, " ");
    s = std::regex_replace(s, attrs, "");
    s = std::regex_replace(s, closing, "");
    s = std::regex_replace(s, opening, "");
    s = std::regex_replace(s, blanks, " ");
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> res;
    std::istringstream in(s);
    for (std::string w; in >> w;) res.push_back(w);
    return res;
}

// Characters a to b (code points) of a word.
std::string chars(const std::string& w, size_t a, size_t b) {
    std::vector<size_t> starts;
    for (size_t i = 0; i < w.size(); ++i)
        if ((static_cast<unsigned char>(w[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(w.size());
    return w.substr(starts[a], starts[std::min(b, starts.size() - 1)] - starts[a]);
}

struct Book {
    USX doc;
    Source src;
};

const Book* load(const std::string& file) {
    static std::map<std::string, std::unique_ptr<Book>> books;
    auto dir = testsupport::shared(kWeb);
    if (dir.empty()) return nullptr;
    auto& b = books[file];
    if (!b) {
        std::string path = (dir / file).string();
        b = std::make_unique<Book>(Book{*readFile(path), Source(testsupport::readfile(path))});
    }
    return b.get();
}

std::string gettext(const Book& b, const std::string& refs) {
    std::string t = b.doc.gettext(RefList(refs));
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

// The source from verse (c, v) to the marker after verse (c2, v2).
std::string verses(const Source& s, int c, const std::string& v, int c2, const std::string& v2) {
    const Mark& a = s.verses.at({c, v});
    const Mark& b = s.verses.at({c2, v2});
    return plain(s.usfm.substr(a.after, s.next(b.at) - a.after));
}

std::string chapter(const Source& s, int c) {
    const Mark& a = s.chapters.at(c);
    return plain(s.usfm.substr(a.after, s.nextchapter(c) - a.after));
}

// The paragraph texts of one verse in the source, after the verse's first paragraph,
// each with its marker.
std::vector<std::pair<std::string, std::string>> paragraphs(const Source& s, int c, const std::string& v) {
    const Mark& a = s.verses.at({c, v});
    std::string text = s.usfm.substr(a.after, s.next(a.at) - a.after);
    static const std::regex para(R"(\n\\([a-z]+[0-9]?)\b)");
    std::vector<std::pair<std::string, std::string>> res;
    std::smatch m;
    std::string rest = text;
    while (std::regex_search(rest, m, para)) {
        if (!res.empty()) res.back().second = plain(res.back().second.substr(0, m.position(0)));
        std::string marker = m[1];
        rest = m.suffix();
        res.push_back({marker, rest});
    }
    if (!res.empty()) res.back().second = plain(res.back().second);
    // A marker with nothing after it opens the next verse's paragraph.
    std::erase_if(res, [](const auto& p) { return p.second.empty(); });
    return res;
}

}  // namespace

TEST(GettextCorpus, VersesChaptersAndRangesMatchTheSource) {
    const Book* gen = load("02-GENeng-web.usfm");
    if (!gen) GTEST_SKIP() << "../shared/" << kWeb << " is absent; skipping";
    const Book* psa = load("20-PSAeng-web.usfm");
    const Book* sir = load("46-SIReng-web.usfm");
    ASSERT_TRUE(psa && sir);
    struct Case {
        const Book* book;
        const char* refs;
        std::string want;
    };
    const Source& g = gen->src;
    const Source& p = psa->src;
    const Source& s = sir->src;
    const Case cases[] = {
        {gen, "GEN 1:1", verses(g, 1, "1", 1, "1")},  // the first verse, with a footnote
        {gen, "GEN 1:2", verses(g, 1, "2", 1, "2")},
        {gen, "GEN 50:26", verses(g, 50, "26", 50, "26")},  // the end of the book
        {gen, "GEN 1:5-9", verses(g, 1, "5", 1, "9")},      // across paragraphs
        {gen, "GEN 1:30-2:3", verses(g, 1, "30", 2, "3")},  // across chapters
        {gen, "GEN 2", chapter(g, 2)},
        {gen, "GEN 50", chapter(g, 50)},
        {psa, "PSA 1:1", verses(p, 1, "1", 1, "1")},  // poetry over three paragraphs
        {psa, "PSA 2:12-3:2", verses(p, 2, "12", 3, "2")},  // over a chapter and a psalm title
        {psa, "PSA 3", chapter(p, 3)},
        {psa, "PSA 119:176", verses(p, 119, "176", 119, "176")},
        {psa, "PSA 150:6", verses(p, 150, "6", 150, "6")},
        {psa, "PSA 150", chapter(p, 150)},
        {psa, "PSA 23:1-3; 24:1", verses(p, 23, "1", 23, "3") + "\n" + verses(p, 24, "1", 24, "1")},
        {sir, "SIR 11:14-17", verses(s, 11, "14", 11, "17")},  // over the bridge 15-16
        {sir, "SIR 11:16-17", verses(s, 11, "15-16", 11, "17")},  // a verse inside the bridge
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.want.empty()) << c.refs;
        EXPECT_EQ(gettext(*c.book, c.refs), c.want) << c.refs;
    }
}

TEST(GettextCorpus, MarkersWordsAndCharacters) {
    const Book* gen = load("02-GENeng-web.usfm");
    if (!gen) GTEST_SKIP() << "../shared/" << kWeb << " is absent; skipping";
    const Book* psa = load("20-PSAeng-web.usfm");
    ASSERT_TRUE(psa);
    std::vector<std::string> w1 = words(verses(gen->src, 1, "1", 1, "1"));
    std::vector<std::string> w2 = words(verses(gen->src, 1, "2", 1, "2"));
    auto join = [](const std::vector<std::string>& w, size_t a, size_t b) {
        std::string r;
        for (size_t i = a; i <= b; ++i) r += (i > a ? " " : "") + w[i - 1];
        return r;
    };
    // "God’s" is word 16 of GEN 1:2: its apostrophe is one character of three bytes.
    ASSERT_EQ(w2[15], "God\u2019s");
    auto paras = paragraphs(psa->src, 1, "1");
    ASSERT_EQ(paras.size(), 2u);
    ASSERT_EQ(paras[0].first, "q2");
    struct Case {
        const Book* book;
        const char* refs;
        std::string want;
    } cases[] = {
        {gen, "GEN 1:1!3-1:1!5", join(w1, 3, 5)},        // over the footnote after God
        {gen, "GEN 1:1!1-1:1!1", join(w1, 1, 1)},
        {gen, "GEN 1:2!9-1:2!9", join(w2, 9, 9)},
        {gen, "GEN 1:2!3+1-1:2!3+5", chars(w2[2], 1, 5)},
        {gen, "GEN 1:2!9+2-1:2!9+7", chars(w2[8], 2, 7)},
        {psa, "PSA 1:1!q2", paras[0].second},
        {psa, "PSA 1:1!q2[2]", paras[1].second},
        {psa, "PSA 1:1!q2!2-1:1!q2!4", join(words(paras[0].second), 2, 4)},
    };
    for (const Case& c : cases) EXPECT_EQ(gettext(*c.book, c.refs), c.want) << c.refs;

    // Positions past 9 have no text form; built from fields, characters 2 to 4 of word 16
    // take the apostrophe as one character.
    auto at = [](int word, int chr) {
        return Ref::make({.book = "GEN", .chapter = 1, .verse = 2, .word = word, .char_ = chr});
    };
    RefList list(std::vector<AnyRef>{RefRange(at(16, 2), at(16, 4))});
    EXPECT_EQ(gen->doc.gettext(list), chars(w2[15], 2, 4) + "\n");
    EXPECT_EQ(chars(w2[15], 2, 4), "d\u2019");
}

TEST(GettextCorpus, PlacesTheBookDoesNotHave) {
    const Book* psa = load("20-PSAeng-web.usfm");
    if (!psa) GTEST_SKIP() << "../shared/" << kWeb << " is absent; skipping";
    struct Case {
        const char* refs;
        const char* message;
    } cases[] = {
        {"PSA 23:7", "Reference verse PSA 23:7 out of range"},
        {"PSA 151", "Chapter reference PSA 151 out of range"},
        {"PSA 150:7", "Reference verse PSA 150:7 out of range"},
        {"GEN 1:1", "Reference book GEN 1:1 != text book PSA"},
        {"PSA 1:1!s", "s not found in PSA 1:1"},
    };
    for (const Case& c : cases) {
        try {
            psa->doc.gettext(RefList(c.refs));
            ADD_FAILURE() << c.refs << " gave no error";
        } catch (const folvane::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.refs;
        }
    }
}
