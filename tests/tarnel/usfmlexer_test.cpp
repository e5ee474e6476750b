// The USFM lexer: token rules, attribute lists, escapes, line handling and positions.
#include <gtest/gtest.h>

#include "errors.h"
#include "tarnel/lexer.h"

using namespace tarnel;

namespace {

struct Host : LexerHost {
    Version v{99};
    std::vector<std::pair<std::string, Pos>> errs;
    const Version& version() const override { return v; }
    void error(const std::string& msg, const Pos& p) override { errs.emplace_back(msg, p); }
};

// A compact picture of the token stream: "text" \marker {k=v} |text| //
std::string dump(Lexer& lx) {
    std::string out;
    while (auto t = lx.next()) {
        if (!out.empty()) out += ' ';
        if (auto* s = std::get_if<String>(&*t))
            out += '"' + s->s + '"';
        else if (auto* g = std::get_if<Tag>(&*t))
            out += '\\' + g->str();
        else if (auto* a = std::get_if<Attribs>(&*t)) {
            out += '{';
            for (size_t i = 0; i < a->values.size(); ++i)
                out += (i ? "," : "") + a->values[i].first.str() + "=" + a->values[i].second;
            out += '}';
        } else if (auto* d = std::get_if<AttribText>(&*t))
            out += '|' + d->s + '|';
        else
            out += "//";
    }
    return out;
}

std::string lex(const std::string& text, Version v = {99}, std::vector<std::string>* errors = nullptr) {
    Host h;
    h.v = v;
    Lexer lx(text, &h);
    std::string r = dump(lx);
    if (errors)
        for (auto& e : h.errs) errors->push_back(e.first);
    return r;
}

}  // namespace

TEST(UsfmLexer, TokenRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a//b", "\"a\" // \"b\""},
        {"a/b", "\"a/b\""},
        {"a\\\\b\\|c~d", "\"a\\\\b\\|c~d\""},
        {"\\w word|lemma=\"x\"\\w*", "\\w \" word\" {lemma=x} \\w*"},
        {"\\w word|x\\w*", "\\w \" word\" |x| \\w*"},
        {"\\+w a\\+w*", "\\+w \" a\" \\+w*"},
        {"\\qt-s |who=\"P\"\\*", "\\qt-s \" \" {who=P} \\*"},
        {"\\tc1-3 x", "\\tc1-3 \" x\""},
        // a backslash before something that is not a marker keeps only that character
        {"a\\ b\\.c", "\"a b.c\""},
        // a backslash at the very end stays as text
        {"abc\\", "\"abc\\\""},
        {"\\", "\"\\\""},
        // an escaped quote inside a value is kept as written
        {"\\w a|lemma=\"x\\\"y\" strong=\"H1\"\\w*", "\\w \" a\" {lemma=x\\\"y,strong=H1} \\w*"},
        // an escaped backslash at the end of a value is no escaped quote: the value ends there
        {"\\w a|lemma=\"end\\\\\" x=\"1\"\\w* b", "\\w \" a\" {lemma=end\\\\,x=1} \\w* \" b\""},
        // unicode escapes in attribute values in every version, but not behind an escaped backslash
        {"\\w a|lemma=\"\\u0041\"\\w*", "\\w \" a\" {lemma=A} \\w*"},
        {"\\w a|lemma=\"\\\\u0041\"\\w*", "\\w \" a\" {lemma=\\\\u0041} \\w*"},
        // a bar closes a front attribute list
        {"\\v |pubnumber=\"1a\"| 1 text", "\\v \" \" {pubnumber=1a} \"1 text\""},
        {"\\p\r\ntext\r\n", "\\p \"\r\ntext\r\n\""},
        {"", ""},
    };
    for (auto& c : cases) EXPECT_EQ(lex(c.in), c.out) << "input: " << c.in;
}

TEST(UsfmLexer, UnicodeEscapesDependOnVersion) {
    EXPECT_EQ(lex("x\\u0041y", {3, 1}), "\"x\" \\u0041y");
    EXPECT_EQ(lex("x\\u0041y", {3, 2}), "\"xAy\"");
    EXPECT_EQ(lex("x\\U0001F600y", {3, 2}), "\"x\xF0\x9F\x98\x80y\"");
    // too few digits: an ordinary marker
    EXPECT_EQ(lex("x\\u00 y", {3, 2}), "\"x\" \\u00 \" y\"");
    // a surrogate code point is not a character
    EXPECT_EQ(lex("\\uD800", {3, 2}), "\"\xEF\xBF\xBD\"");
}

TEST(UsfmLexer, AttributeErrors) {
    struct Case {
        const char* in;
        Version v;
        std::vector<std::string> errors;
    } cases[] = {
        {"\\v 1 |x\n\\v 2", {99}, {"Bad end of attributes"}},
        {"\\v 1 |x", {99}, {"Bad end of attributes"}},
        {"\\w a|lemma=\"x\"\\w*", {99}, {}},
        {"\\w a|lemma=\"x\" \\w*", {99}, {}},
        // the closing bar is only known from 3.2
        {"\\w a|lemma=\"x\"| b", {3, 1}, {"Bad end of attributes", "Bad end of attributes"}},
        {"\\w a|lemma=\"x\ny\"\\w*", {99}, {"Newlines not allowed in attributes: 'lemma=\"x\ny\"'"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> errs;
        lex(c.in, c.v, &errs);
        EXPECT_EQ(errs, c.errors) << "input: " << c.in;
    }
}

TEST(UsfmLexer, PositionsCountCharactersAndLines) {
    Host h;
    // Hebrew letters are two bytes each; the marker after them is at column 4 (0-based).
    std::string text = "\\p \xD7\x90\xD7\x91\\w x\\w*\nline two\r\nthree\rfour \\v 1";
    Lexer lx(text, &h);
    std::vector<std::pair<std::string, std::string>> seen;
    while (auto t = lx.next()) {
        if (auto* s = std::get_if<String>(&*t)) seen.emplace_back("S", s->pos.str());
        if (auto* g = std::get_if<Tag>(&*t)) seen.emplace_back(g->str(), g->pos.str());
    }
    std::vector<std::pair<std::string, std::string>> want = {
        {"p", "0:1"}, {"S", "0:2"}, {"w", "0:6"}, {"S", "0:7"}, {"w*", "0:10"}, {"S", "0:12"}, {"v", "3:6"}, {"S", "3:7"}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(lx.currpos().str(), "3:9");
}

TEST(UsfmLexer, LongValuesAndLinesAcrossScanBlocks) {
    // Text is scanned several bytes at a time: escaped quotes and backslashes in values, and
    // characters counted for columns, must come out the same at every offset.
    for (size_t pad = 0; pad < 24; ++pad) {
        std::string value = std::string(pad, 'y') + "\\\"q\\\\w" + std::string(pad, 'z');
        EXPECT_EQ(lex("\\w a|lemma=\"" + value + "\" x=\"1\"\\w*"), "\\w \" a\" {lemma=" + value + ",x=1} \\w*")
            << pad;
        Host h;
        std::string hebrew;
        for (size_t i = 0; i < pad; ++i) hebrew += "\xD7\x90";
        std::string text = "\\p " + hebrew + "\\w x\\w*";
        Lexer lx(text, &h);
        std::string wpos;
        while (auto t = lx.next())
            if (auto* g = std::get_if<Tag>(&*t); g && g->str() == "w") wpos = g->pos.str();
        EXPECT_EQ(wpos, "0:" + std::to_string(pad + 4)) << pad;
    }
}

TEST(UsfmLexer, EscapedLineEndStaysInTextButCountsTheLine) {
    Host h;
    std::string text = "a\\\nb \\v 1";
    Lexer lx(text, &h);
    auto t1 = lx.next();
    ASSERT_TRUE(std::holds_alternative<String>(*t1));
    EXPECT_EQ(std::get<String>(*t1).s, "a\\\nb ");
    auto t2 = lx.next();
    EXPECT_EQ(std::get<Tag>(*t2).pos.str(), "1:3");
}

TEST(UsfmLexer, ReadLineAndAppendTag) {
    Host h;
    std::string text = "\\rem a \\w b\\w* c\n\\p d";
    Lexer lx(text, &h);
    auto t = lx.next();
    EXPECT_EQ(std::get<Tag>(*t).name, "rem");
    lx.readLine();
    lx.appendtag("rem*");
    EXPECT_EQ(dump(lx), "\" a \\w b\\w* c\" \\rem* \\p \" d\"");
}

TEST(UsfmLexer, ExpandedModeCarriesTheExpansionValue) {
    Host h;
    std::string text = "\\p^x a \\q b \\s^y c";
    Lexer lx(text, &h, true);
    std::vector<std::string> got;
    while (auto t = lx.next())
        if (auto* g = std::get_if<Tag>(&*t)) {
            auto* xp = g->pos.kwget("xp");
            got.push_back(g->name + "=" + (xp ? *xp : "-"));
        }
    EXPECT_EQ(got, (std::vector<std::string>{"p=x", "q=x", "s=y"}));
}

TEST(UsfmLexer, InvalidUtf8IsReplaced) {
    std::string s = "a\xFF" "b\xE2\x82";
    EXPECT_TRUE(utf8sanitise(s));
    EXPECT_EQ(s, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
    std::string ok = "\xD7\x90";
    EXPECT_FALSE(utf8sanitise(ok));
    // Long runs of plain text are skipped in blocks: a bad byte is found wherever it lies,
    // and a character split across a block end is still whole.
    for (size_t at = 0; at < 40; ++at) {
        std::string bad(40, 'x');
        bad[at] = '\xC3';
        EXPECT_TRUE(utf8sanitise(bad)) << at;
        EXPECT_EQ(bad, std::string(at, 'x') + "\xEF\xBF\xBD" + std::string(39 - at, 'x')) << at;
        std::string good = std::string(at, 'x') + "\xD7\x90" + std::string(40, 'x');
        EXPECT_FALSE(utf8sanitise(good)) << at;
    }
}
