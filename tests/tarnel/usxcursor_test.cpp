// The reference cursor on a small book: verse matching, where references land, the text
// and paragraphs between two places, marker steps, and the errors for places the book
// does not have.
#include <gtest/gtest.h>

#include "errors.h"
#include "tarnel/usx.h"
#include "tarnel/usxcursor.h"

using namespace tarnel;

namespace {

const std::string kBook =
    "\\id GEN test\n\\h Genesis\n\\mt Genesis\n\\c 1\n\\s Creation\n"
    "\\p \\v 1 In the beginning God\\f + \\fr 1:1 \\ft A note.\\f* created.\n"
    "\\v 2 The earth was empty.\n\\q second line of two\n"
    "\\p \\v 3 God said \\w light|x\\w* here.\n\\v 4-6 A bridge of three.\n"
    "\\c 2\n\\s2 After\n\\p \\v 1 End of it.\n\\v 2a Half.\n\\v 2b Other half.\n";

USX& book() {
    static USX doc = fromUsfmText(kBook);
    return doc;
}

RefList refs(const std::string& s) { return RefList(s); }

std::string text(const std::string& r, bool notes = false) {
    std::string t = book().gettext(refs(r), {}, notes);
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

USXCursor cursor(const std::string& r, bool atend = false) {
    return USXCursor::fromRef(Ref(r), book(), atend);
}

}  // namespace

TEST(UsxCursor, TestverseAndVint) {
    struct Case {
        int n;
        const char* text;
        bool after, want;
    } cases[] = {
        {5, "5", false, true},    {5, "4-6", false, true},  {5, "4,6", false, false}, {6, "4,6", false, true},
        {5, "6", true, true},     {5, "4-6", true, false},  {5, "5", true, false},    {3, "4-6", true, true},
        {12, "12a", false, true}, {5, "x-y", false, false}, {5, "4,5-7", false, true}, {5, "", false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(testverse(c.n, c.text, c.after), c.want) << c.n << " " << c.text << c.after;
    EXPECT_EQ(vint("12a"), 12);
    EXPECT_EQ(vint("4-6"), 4);
    EXPECT_EQ(vint("a4"), std::nullopt);
    EXPECT_EQ(vint(""), std::nullopt);
}

TEST(UsxCursor, WhereReferencesLand) {
    USXCursor c = cursor("GEN 1:1");
    ASSERT_TRUE(c.el);
    EXPECT_EQ(c.el->tag, "verse");
    EXPECT_EQ(c.el->get("number", ""), "1");
    EXPECT_TRUE(c.istext());
    EXPECT_EQ(c.char_, 0);

    // The end of a verse is the next verse; of a chapter, the next chapter; of the last
    // chapter, the end of the document.
    c = cursor("GEN 1:1", true);
    ASSERT_TRUE(c.el);
    EXPECT_EQ(c.el->get("number", ""), "2");
    c = cursor("GEN 1", true);
    ASSERT_TRUE(c.el);
    EXPECT_EQ(c.el->tag, "chapter");
    EXPECT_EQ(c.el->get("number", ""), "2");
    EXPECT_FALSE(cursor("GEN 2", true).el);
    // A verse inside a bridge finds the bridge.
    c = cursor("GEN 1:5");
    ASSERT_TRUE(c.el);
    EXPECT_EQ(c.el->get("number", ""), "4-6");

    // Word 3 of verse 1: the verse's tail at the start of "beginning", counted in characters.
    c = cursor("GEN 1:1!3");
    ASSERT_TRUE(c.el);
    EXPECT_TRUE(c.istail());
    EXPECT_EQ(c.el->tag, "verse");
    EXPECT_EQ(c.char_, 7);
    EXPECT_EQ(c.text().substr(7, 9), "beginning");
}

TEST(UsxCursor, TextBetweenPlaces) {
    struct Case {
        const char* refs;
        const char* want;
    } cases[] = {
        {"GEN 1:1", "In the beginning God created."},
        {"GEN 1:2", "The earth was empty. second line of two"},
        {"GEN 1:1-2", "In the beginning God created. The earth was empty. second line of two"},
        {"GEN 1:3", "God said light here."},
        {"GEN 1:5", "A bridge of three."},
        {"GEN 1:4-6", "A bridge of three."},
        // Section heads inside a range are part of its text.
        {"GEN 1:2-2:1", "The earth was empty. second line of two God said light here. A bridge of three. "
                        "After End of it."},
        {"GEN 2:1", "End of it."},
        {"GEN 2:2b", "Other half."},  // a part of a verse the text marks as its own
        {"GEN 2:2", "Half. Other half."},
        {"GEN 1:1!3-1:1!4", "beginning God"},
        {"GEN 1:1!3+2-1:1!3+5", "gin"},
        {"GEN 1:3!3-1:3!4", "light here."},
        {"GEN 1:2!q", "second line of two"},
        {"GEN 1:2!q!2-1:2!q!3", "line of"},
        {"GEN 1!s", "Creation"},
        {"GEN 1:1; 1:3", "In the beginning God created.\nGod said light here."},
        // A range may end at the chapter's last verse, or at a verse inside its last bridge.
        {"GEN 1:4-1:6", "A bridge of three."},
        // An offset past its word, inside the verse, stops at the word's end.
        {"GEN 1:2!2+1-1:2!2+9", "arth"},
    };
    for (const Case& c : cases) EXPECT_EQ(text(c.refs), c.want) << c.refs;
    // Notes are left out unless asked for; the verse text after a note is kept.
    EXPECT_EQ(text("GEN 1:1", true), "In the beginning God1:1 A note. created.");
    EXPECT_EQ(text("GEN 1:1!f", true), "1:1 A note.");
    EXPECT_EQ(text("GEN 1:1!f"), "");
}

TEST(UsxCursor, ErrorsNameTheReference) {
    struct Case {
        const char* ref;
        const char* message;
    } cases[] = {
        {"GEN 3", "Chapter reference GEN 3 out of range"},
        {"GEN 1:9", "Reference verse GEN 1:9 out of range"},
        {"GEN 2:3-4", "Reference verse GEN 2:3 out of range"},
        {"EXO 1:1", "Reference book EXO 1:1 != text book GEN"},
        {"GEN 1:1!q", "q not found in GEN 1:1"},
        {"GEN 1:1!x", "x not found in GEN 1:1"},
        {"GEN 1:1!9", "Reference word GEN 1:1!9 out of range"},
        // The end of a range at a verse the chapter lacks, and an offset past the text.
        {"GEN 1:2-1:99", "Reference verse GEN 1:99 out of range"},
        {"GEN 2:1-2:9", "Reference verse GEN 2:9 out of range"},
        {"GEN 2:1!2+9", "Reference character GEN 2:1!2+9 out of range"},
    };
    for (const Case& c : cases) {
        try {
            book().gettext(refs(c.ref));
            ADD_FAILURE() << c.ref << " gave no error";
        } catch (const folvane::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.ref;
        }
    }
}

TEST(UsxCursor, CopiedParagraphs) {
    // A range that starts mid-paragraph opens a copy of the paragraph with a vid, and the
    // section head before it is not copied; one that starts a paragraph brings its head.
    USX r = book().getrefs(refs("GEN 1:2-3"));
    std::string usfm = r.outUsfm();
    EXPECT_NE(usfm.find("\\id GEN"), std::string::npos) << usfm;
    EXPECT_EQ(usfm.find("\\s Creation"), std::string::npos) << usfm;
    EXPECT_EQ(usfm.find("\\v 1"), std::string::npos) << usfm;
    EXPECT_NE(usfm.find("\\v 2 The earth"), std::string::npos) << usfm;
    EXPECT_NE(usfm.find("\\v 3 God said"), std::string::npos) << usfm;
    EXPECT_EQ(usfm.find("\\v 4"), std::string::npos) << usfm;
    std::vector<std::string> vids;
    for (const ParentElement* c : r.getroot()->children)
        if (c->get("style", "") == "p") vids.push_back(c->get("vid", "-"));
    EXPECT_EQ(vids, (std::vector<std::string>{"GEN 1:2", "-"}));

    usfm = book().getrefs(refs("GEN 1:1")).outUsfm();
    EXPECT_NE(usfm.find("\\c 1"), std::string::npos) << usfm;
    EXPECT_NE(usfm.find("\\s Creation"), std::string::npos) << usfm;
    EXPECT_NE(usfm.find("\\h Genesis"), std::string::npos) << usfm;  // titles before the first range
    EXPECT_EQ(usfm.find("\\mt"), std::string::npos) << usfm;        // the intro only when asked
    EXPECT_EQ(usfm.find("\\v 2"), std::string::npos) << usfm;
    usfm = book().getrefs(refs("GEN 1:1"), {.addintro = true}).outUsfm();
    EXPECT_NE(usfm.find("\\mt Genesis"), std::string::npos) << usfm;

    // Two ranges: one document, the book first, the header only before the first range;
    // the section head of chapter 2, left at the end of the first range, is dropped.
    r = book().getrefs(refs("GEN 1:4-6; 2:1"));
    const ParentElement* root = r.getroot();
    EXPECT_EQ(root->children.front()->tag, "book");
    int books = 0, headers = 0;
    for (const ParentElement* c : root->children) {
        books += c->tag == "book";
        headers += c->get("style", "") == "h";
    }
    EXPECT_EQ(books, 1);
    EXPECT_EQ(headers, 1);
    usfm = r.outUsfm();
    EXPECT_NE(usfm.find("\\v 4-6 A bridge"), std::string::npos) << usfm;
    EXPECT_NE(usfm.find("\\v 1 End of it."), std::string::npos) << usfm;
    EXPECT_NE(usfm.find("\\s2 After"), std::string::npos) << usfm;  // the head of the paragraph 2:1 starts

    // Ranges of another book are skipped and handed back.
    std::vector<AnyRef> skipped;
    r = book().getrefs(refs("GEN 1:1; EXO 2:1"), {.skipped = &skipped});
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(str(skipped[0]), "EXO 2:1");
}

TEST(UsxCursor, CursorTextsBetween) {
    // textin: from this cursor's offset in its own text to the other's, counted in characters.
    Document d = Document::create("usx");
    ParentElement* p = d.root->makeelement("para", {{"style", "p"}});
    d.root->append(p);
    p->text = "\xC3\xA9t\xC3\xA9 long";  // "été long"
    USXCursor a(p, " text", 1), b(p, " text", 5);
    EXPECT_EQ(a.textin(b, p, true), (std::pair<std::string, bool>{"t\xC3\xA9 l", true}));
    EXPECT_EQ(a.textin(USXCursor(p, " text", -1), p, true).first, "t\xC3\xA9 long");
    EXPECT_EQ(a.textin(USXCursor(), p, false), (std::pair<std::string, bool>{"", false}));
    USXCursor at(p, "style", 0);
    EXPECT_EQ(at.text(), "p");
    EXPECT_EQ(at.textin(USXCursor(), p, true).first, "p");
}
