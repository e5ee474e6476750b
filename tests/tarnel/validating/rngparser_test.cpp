// The combinator engine: group modes, partial matches, interleaves, whole-parse messages
// with their places, repetitions that use no text, and the deadline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors.h"
#include "tarnel/validating/rngparser.h"
#include "tarnel/validating/usfmparser.h"

using namespace tarnel::validating;

namespace {

// A parser of one given character, failing with "expected c".
Parser* lit(ParserPool& pool, char ch) {
    // The character is captured by value because the lambda outlives this call. On success the
    // body sets both out and end; otherwise it returns the result of gs.fail, which notes the
    // position and message that runon reads back.
    return pool.make<Parser>([ch](GlobalState& gs, size_t pos, Value& out, size_t& end) {
        if (pos < gs.size() && gs.str[pos] == ch) {
            out = Value(std::string(1, ch));
            end = pos + 1;
            return true;
        }
        return gs.fail(Failure::Message, pos, nullptr, std::string("expected ") + ch);
    });
}

Group* group(ParserPool& pool, const std::string& mode, std::vector<Parser*> kids) {
    return pool.make<Group>(std::move(kids), "t", mode);
}

struct Outcome {
    bool ok = false;
    std::string result;  // repr of the value
    size_t end = 0;      // end position, or the failure's position
    std::string msg;
};

// Starts at offset 0 and, unlike parse(), accepts a match that leaves text over: 'a' repeated on
// "aaab" succeeds with end 3.
Outcome runon(const Parser& p, const std::string& text) {
    GlobalState gs(text);
    Outcome o;
    Value v;
    o.ok = p.run(gs, 0, v, o.end);
    if (o.ok)
        o.result = v.repr();
    else {
        // On failure the end is taken from the stored failure instead of from run(), so one table
        // column serves both outcomes.
        o.end = gs.failure.pos;
        o.msg = gs.failure.message();
    }
    return o;
}

}  // namespace

TEST(RngParser, GroupModesTable) {
    ParserPool pool;
    auto a = [&] { return lit(pool, 'a'); };
    auto b = [&] { return lit(pool, 'b'); };
    struct Case {
        Parser* p;
        std::string text;
        Outcome want;
    };
    // A repetition puts each round in a list of its own, so "aaab" gives three one-item lists. The
    // interleave does the same for "ba", but a lone round is unwrapped: "bx" gives 'b', and
    // succeeds although a did not match. On "aa" the second a is refused at offset 1 because that
    // child is already used.
    std::vector<Case> cases = {
        {group(pool, "&", {a(), b()}), "ab", {true, "['a', 'b']", 2, ""}},
        {group(pool, "&", {a(), b()}), "ac", {false, "", 1, "expected b"}},
        // A failed optional keeps what its earlier children matched.
        {group(pool, "?", {a(), b()}), "ac", {true, "'a'", 1, ""}},
        {group(pool, "?", {a(), b()}), "c", {true, "None", 0, ""}},
        {group(pool, "*", {a()}), "aaab", {true, "[['a'], ['a'], ['a']]", 3, ""}},
        {group(pool, "*", {a()}), "b", {true, "None", 0, ""}},
        {group(pool, "+", {a()}), "aab", {true, "[['a'], ['a']]", 2, ""}},
        {group(pool, "+", {a()}), "b", {false, "", 0, "expected a"}},
        {group(pool, "|", {a(), b()}), "b", {true, "'b'", 1, ""}},
        // A failed choice reports its last alternative.
        {group(pool, "|", {a(), b()}), "c", {false, "", 0, "expected b"}},
        {group(pool, "|+", {a(), b()}), "ba", {true, "[['b'], ['a']]", 2, ""}},
        {group(pool, "|+", {a(), b()}), "bx", {true, "'b'", 1, ""}},
        {group(pool, "|+", {a(), b()}), "aa", {false, "", 1, "Interleave multiply matched UNK in Group[t|+]"}},
        {group(pool, "|+", {a(), b()}), "x", {false, "", 0, "expected b"}},
        {group(pool, "&", {}), "x", {true, "None", 0, ""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.p->shortstr() + " on " + c.text);
        Outcome o = runon(*c.p, c.text);
        EXPECT_EQ(o.ok, c.want.ok);
        EXPECT_EQ(o.result, c.want.result);
        EXPECT_EQ(o.end, c.want.end);
        EXPECT_EQ(o.msg, c.want.msg);
    }
}

// A round that matches without using text has to end the repetition. Otherwise the loop would stay
// at one offset and this test would hang instead of failing.
TEST(RngParser, RepetitionsOfEmptyMatchesEnd) {
    ParserPool pool;
    auto* skip = pool.make<Skip>();
    auto* opt = group(pool, "?", {lit(pool, 'a')});
    struct Case {
        Parser* p;
        std::string text;
        size_t end;
    };
    // With the optional on "aab", two rounds use offsets 0 and 1 and the third matches nothing, so
    // the end is 2. In the last row the inner "*" takes both a's in one round and the next round
    // is empty.
    std::vector<Case> cases = {
        {group(pool, "*", {skip}), "x", 0},
        {group(pool, "+", {skip}), "x", 0},
        {group(pool, "*", {opt}), "aab", 2},
        {group(pool, "+", {group(pool, "*", {lit(pool, 'a')})}), "aab", 2},
    };
    for (auto& c : cases) {
        Outcome o = runon(*c.p, c.text);
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.end, c.end);
    }
}

TEST(RngParser, WholeParseMessagesCarryTheirPlace) {
    ParserPool pool;
    auto* seq = group(pool, "&", {lit(pool, 'a'), lit(pool, '\n'), lit(pool, 'b')});
    struct Case {
        const Parser* p;
        std::string text, msg;
        int line, col;
    };
    auto* single = lit(pool, 'a');
    auto* star = group(pool, "*", {group(pool, "&", {lit(pool, 'a'), lit(pool, 'b')})});
    std::vector<Case> cases = {
        {seq, "a\ncd\ne", "expected b: cd", 2, 1},
        {single, "ab", "Incomplete match: b", 1, 2},
        // A group's stored failure explains the unused rest better than "Incomplete match".
        {star, "abé ab\nac", "expected a: é ab", 1, 3},
        {single, "", "expected a: <empty text>", 1, 1},
    };
    for (auto& c : cases) {
        GlobalState gs(c.text);
        try {
            c.p->parse(gs);
            ADD_FAILURE() << c.text << " parsed";
        } catch (const NoParseError& e) {
            EXPECT_EQ(e.msg, c.msg);
            EXPECT_EQ(e.line, c.line) << c.text;
            EXPECT_EQ(e.column, c.col) << c.text;
            EXPECT_EQ(e.describe("in.usfm"), "in.usfm:" + std::to_string(c.line) + ":" + std::to_string(c.col) + ": " + c.msg);
        }
    }
}

TEST(RngParser, ContextOfAPosition) {
    // Offsets 2, 5 and 6 are newlines. One at the position itself does not cut the context short,
    // so offset 2 gives "\ncd", up to the newline at 5. Offset 9 is the length of the text.
    GlobalState gs("ab\ncd\n\nef");
    EXPECT_EQ((State{&gs, 0}.getcontext()), "ab");
    EXPECT_EQ((State{&gs, 2}.getcontext()), "\ncd");
    EXPECT_EQ((State{&gs, 4}.getcontext()), "d");
    EXPECT_EQ((State{&gs, 8}.getcontext()), "f");
    EXPECT_TRUE((State{&gs, 9}.atend()));
}

TEST(RngParser, DeadlineEndsASlowParse) {
    // X = a X c | a X d | a: on a run of a's that ends badly every level tries both
    // recursive alternatives, so the work doubles with each "a".
    ParserPool pool;
    // Made empty and filled afterwards, because two of its alternatives contain the group itself.
    auto* x = group(pool, "|", {});
    x->append(group(pool, "&", {lit(pool, 'a'), x, lit(pool, 'c')}));
    x->append(group(pool, "&", {lit(pool, 'a'), x, lit(pool, 'd')}));
    x->append(lit(pool, 'a'));
    // Sixty levels of doubling could not finish in practice, so the limit of 0.05 is what ends the
    // parse.
    GlobalState gs(std::string(60, 'a') + "e", 0.05);
    EXPECT_THROW(x->parse(gs), folvane::TimeoutError);
}

TEST(RngParser, WithoutTheDebugSwitchTheEndFailsAtOnce) {
    ParserPool pool;
    auto* s = pool.make<Skip>();
    // The switch is static, so it affects every parser in the process. It is set back before the
    // checks because the last one needs Skip to succeed at the end of the text.
    Parser::debug = false;
    Outcome o = runon(*s, "");
    Parser::debug = true;
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.msg, "<EOF>");
    EXPECT_TRUE(runon(*s, "").ok);
}

TEST(RngParser, TextForms) {
    ParserPool pool;
    auto* seq = pool.make<Group>(std::vector<Parser*>{pool.make<String>("a"), pool.make<String>("b")}, "s", "&");
    auto* outer = pool.make<Group>(std::vector<Parser*>{seq, pool.make<String>("c")}, "o", "*", nullptr,
                                   Group::ResultFn{}, 2);
    EXPECT_EQ(outer->asstr(), "( ( /(a)/ \n  /(b)/ ) \n/(c)/ )*⇒2");
    EXPECT_EQ(outer->shortstr(), "Group[o*]⇒2");
    EXPECT_EQ(seq->index, 0);
    auto* child = pool.make<Group>(std::vector<Parser*>{}, "k", "?", outer);
    // The index is not the place in children: child comes after seq and the "c" terminal, yet its
    // index is 1. Naming outer as the parent is enough to add child to it.
    EXPECT_EQ(child->index, 1);
    EXPECT_EQ(outer->children.back(), child);
    EXPECT_EQ(child->asstr(), "");
}
