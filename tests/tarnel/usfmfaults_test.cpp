// Parser faults met on real files: attribute lists wrapped over lines, and every recorded
// problem carrying a place the user can find.
#include <gtest/gtest.h>

#include "tarnel/usfmgenerate.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

using namespace tarnel;

namespace {

struct Parsed {
    Document doc;
    std::vector<ParseError> errors;
};

Parsed parse(const std::string& text) {
    USFMParser p(text);
    // Braced initialisers are evaluated from left to right, so parse has run before its errors are
    // copied. With the two members swapped, the list would be copied while still empty.
    Parsed r{p.parse(), p.errors};
    cleanup(r.doc.root);
    return r;
}

// A text, what its USX must and must not hold, and whether the reader reports a problem.
struct UsxCase {
    const char* name;
    std::string usfm;
    // An empty inusx or notinusx turns that check off; otherwise each is a plain substring of the
    // written USX, so attribute order and spacing count.
    std::string inusx;
    std::string notinusx;
    bool errors;
};

Parsed expectusx(const UsxCase& c) {
    Parsed p = parse(c.usfm);
    const std::string usx = writexml(p.doc.root);
    if (!c.inusx.empty()) {
        EXPECT_NE(usx.find(c.inusx), std::string::npos) << c.name << "\n" << usx;
    }
    if (!c.notinusx.empty()) {
        EXPECT_EQ(usx.find(c.notinusx), std::string::npos) << c.name << "\n" << usx;
    }
    EXPECT_EQ(!p.errors.empty(), c.errors)
        << c.name << (p.errors.empty() ? "" : ": " + p.errors[0].message + " at " + p.errors[0].pos.str());
    return p;
}

}  // namespace

TEST(UsfmFaults, LineBreaksInsideAttributeListsAreBlanks) {
    // In the first case the >link-title check catches the second line's pair coming out as text
    // straight after a tag. The last case has a bare value right behind a verse number, where a
    // problem must still be reported.
    const UsxCase cases[] = {
        {"between pairs", "\\id GEN\n\\c 1\n\\p \\v 1 \\jmp Store|link-href=\"a.png\"\nlink-title=\"Store\"\\jmp* x\n",
         "link-title=\"Store\"", ">link-title", false},
        {"in a milestone", "\\id GEN\n\\c 1\n\\p \\v 1 \\qt1-s |sid=\"q1\"\nwho=\"Pilate\"\\*said\\qt1-e\\*\n",
         "who=\"Pilate\"", "", false},
        {"at a line end", "\\id GEN\n\\c 1\n\\p \\v 1 \\w a|lemma=\"x\"\n\\w* b\n", "lemma=\"x\"", "", false},
        {"a periph list at a line end", "\\id GEN\n\\periph Title Page|id=\"title\"\n\\mt Title\n", "id=\"title\"", "",
         false},
        {"a bare value at a line end keeps its error", "\\id GEN\n\\c 1\n\\p \\v 1 |x\ntext\n", "", "", true},
    };
    for (const UsxCase& c : cases) expectusx(c);
}

TEST(UsfmFaults, LineNumbersAfterAWrappedListStayRight) {
    Parsed p = parse("\\id GEN\n\\c 1\n\\p \\v 1 \\w a|lemma=\"x\"\nstrong=\"H1\"\\w* b\n\\p \\v 2 \\zz* c\n");
    ASSERT_EQ(p.errors.size(), 1u);
    // Lines count from 0 here, so the stray \zz* on the fifth line is at 4. If the break inside
    // the \w list went uncounted, it would be 3.
    EXPECT_EQ(p.errors[0].pos.l, 4);
}

TEST(UsfmFaults, EveryRecordedErrorHasAPlace) {
    Parsed p = parse("\\id GEN\n\\c 1\n\\p \\v 1 \\bd bold \\nd*\n");
    ASSERT_FALSE(p.errors.empty());
    for (auto& e : p.errors) {
        EXPECT_TRUE(e.pos.valid()) << e.message;
        EXPECT_EQ(e.ref, "GEN 1:1") << e.message;
    }
    // Strict mode throws at a problem instead of collecting it, so the place has to be in the
    // exception's text, where lines count from 1. On the third line "\p \v 1 text" takes
    // characters 1 to 12 and \zz* 13 to 16, which leaves the parser at 17.
    USFMParser strict("\\id GEN\n\\c 1\n\\p \\v 1 text\\zz*\n", {.strict = true});
    try {
        strict.parse();
        FAIL() << "strict mode raises";
    } catch (const std::exception& e) {
        // The problem is found behind "\zz*", at character 17 of line 3: columns are
        // counted from 1 once.
        EXPECT_NE(std::string(e.what()).find("line 3, char 17"), std::string::npos) << e.what();
    }
}

TEST(UsfmFaults, MisplacedAlternativeNumbersAreKept) {
    Parsed p = parse("\\id PSA\n\\c 3\n\\d \\va 1\\va* A psalm \\va 2\\va* of David\n\\p \\v 3 \\va 4\\va* text\n");
    std::string usx = writexml(p.doc.root);
    // Neither \va in the \d paragraph follows a \v, so both stay in the text as char elements and
    // a problem is recorded. The third follows \v 3 directly and becomes that verse's altnumber.
    EXPECT_NE(usx.find("<char style=\"va\">1</char>"), std::string::npos) << usx;
    EXPECT_NE(usx.find("<char style=\"va\">2</char>"), std::string::npos) << usx;
    EXPECT_NE(usx.find("altnumber=\"4\""), std::string::npos) << usx;  // in place it is still an attribute
    EXPECT_FALSE(p.errors.empty());
}

TEST(UsfmFaults, RemarkLineEndsWhereTheBookStructureGoesOn) {
    struct Case {
        const char* name;
        std::string usfm;
        std::string usx;  // the body after the book element
    };
    const Case cases[] = {
        {"paragraphs and a chapter on the remark's line", "\\id GEN\n\\rem\\h\\mt1\\c 1\n\\p \\v 1 a\n",
         "<para style=\"rem\" /><para style=\"h\" /><para style=\"mt1\" /><chapter style=\"c\" number=\"1\" />"
         "<para style=\"p\"><verse style=\"v\" number=\"1\" />a</para>"},
        {"a chapter after remark text", "\\id GEN\n\\c 1\n\\p \\v 1 a\n\\rem note \\c 2\n\\p \\v 1 b\n",
         "<chapter style=\"c\" number=\"1\" /><para style=\"p\"><verse style=\"v\" number=\"1\" />a</para>"
         "<para style=\"rem\">note</para><chapter style=\"c\" number=\"2\" />"
         "<para style=\"p\"><verse style=\"v\" number=\"1\" />b</para>"},
        {"markers, escapes and tildes are kept as written", "\\id GEN\n\\rem x \\w y\\w* \\\\p ~z\\~\\n\n\\c 1\n",
         "<para style=\"rem\">x \\w y\\w* \\\\p ~z\\~\\n</para><chapter style=\"c\" number=\"1\" />"},
    };
    // The whole output is compared, so every character counts. The tree is written without a call
    // to prettyxml, hence no indentation between elements.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<usx version=\"3.0\"><book style=\"id\" code=\"GEN\" />";
    for (const Case& c : cases) {
        Parsed p = parse(c.usfm);
        EXPECT_EQ(writexml(p.doc.root), head + c.usx + "</usx>\n") << c.name;
        // The streamed part runs only when the check fails, and then the list has a first entry to
        // read.
        EXPECT_TRUE(p.errors.empty()) << c.name << ": " << p.errors[0].message;
    }
}

TEST(UsfmFaults, ProblemsBeforeANumberNameTheirOwnChapterOrVerse) {
    struct Case {
        const char* name;
        std::string usfm;
        std::string ref;
    };
    // Each list comes ahead of its number, with an earlier verse already read. The problem must
    // name the number that follows: 1:2 and not 1:1 in the first case. The chapter's reference
    // ends in "2:" because no verse has been read there yet, and the old verse 5 must not carry
    // over.
    const Case cases[] = {
        {"verse front list", "\\id GEN\n\\c 1\n\\p \\v 1 a\n\\v|x=\"1\n2\"| 2 b\n", "GEN 1:2"},
        {"verse list without its bar", "\\id GEN\n\\c 1\n\\p \\v 1 a\n\\v|x=\"y\" 3 b\n", "GEN 1:3"},
        {"chapter front list", "\\id GEN\n\\c 1\n\\p \\v 5 a\n\\c|x=\"y\" 2\n\\p \\v 1 b\n", "GEN 2:"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.usfm);
        ASSERT_FALSE(p.errors.empty()) << c.name;
        EXPECT_EQ(p.errors[0].ref, c.ref) << c.name << ": " << p.errors[0].message;
    }
}

// Lines of plain text after an id line belong to the book's description: the code stays
// the one the id line gave, and the book writes back and reads again the same.
TEST(UsfmFaults, TextAfterTheIdLineKeepsTheBookCode) {
    struct Case {
        const char* name;
        std::string usfm;
        std::string text;
    };
    const Case cases[] = {
        {"code alone, then a line", "\\id GEN\nabc\n\\p x\n", "abc"},
        {"code and text, then a line", "\\id GEN Genesis\nmore\n\\p x\n", "Genesis more"},
        {"front matter", "\\id FRT\n...\n\\p x\n", "..."},
        {"several lines", "\\id GEN\nline one\n  line   two\n\\p x\n", "line one line two"},
        {"code on the next line", "\\id\nGEN one\ntwo\n\\p x\n", "one two"},
        {"a \\n escape in the description", "\\id GEN E \\nd* x\n\\p x\n", "E d* x"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.usfm);
        const ParentElement* book = nullptr;
        for (ParentElement* e : p.doc->iter())
            if (e->tag == "book" && !book) book = e;
        ASSERT_TRUE(book) << c.name;
        // The expected code is cut from the input: the search starts at 3, just past \id, skips
        // blanks and line ends, and three letters are taken. With the code on the next line it
        // finds index 4 and still gives GEN.
        EXPECT_EQ(book->get("code", ""), c.usfm.substr(c.usfm.find_first_not_of(" \n", 3), 3)) << c.name;
        EXPECT_EQ(book->text, c.text) << c.name;
        std::string usfm;
        usx2usfm(usfm, p.doc.root);
        // The second tree goes through the same clean-up inside parse, so the two are compared in
        // the same state.
        Parsed again = parse(usfm);
        EXPECT_TRUE(etCmp(p.doc.root, again.doc.root, true)) << c.name << ": " << usfm;
    }
}

// Shapes the round-trip fuzz target found: each reads as its writer means it, and what
// the writer makes of the tree reads back as the same tree.
TEST(UsfmFaults, WhatTheWriterWritesReadsBackTheSame) {
    // In the first case |x belongs to \w although \v 2 stands between them: the value becomes
    // lemma, the default attribute of \w. In the second the title is J alone and h is content.
    const UsxCase cases[] = {
        {"a char's closing list after a verse number in it", "\\id GEN\n\\c 1\n\\p \\w a\\v 2 |x\\w*\n",
         "lemma=\"x\"", "_unknown_", false},
        {"a periph title ends with its line", "\\id GEN\n\\periph J\nh\n", "alt=\"J\">h", "alt=\"J\nh\"", false},
        {"a break that stands in no paragraph is told", "\\id GEN\n\\m\\usfm//\n", "", "", true},
    };
    for (const UsxCase& c : cases) {
        Parsed p = expectusx(c);
        // A case that expects a problem ends with that report; its tree is not held to the round
        // trip.
        if (c.errors) continue;
        std::string usfm;
        usx2usfm(usfm, p.doc.root);
        Parsed again = parse(usfm);
        EXPECT_TRUE(etCmp(p.doc.root, again.doc.root, true)) << c.name << ": " << usfm;
    }
}
