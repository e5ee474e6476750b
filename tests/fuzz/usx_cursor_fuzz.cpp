// The reference cursor under libFuzzer: random references against one fixed book must
// give text and documents or one of the library's errors, never a crash. The first byte
// picks how the rest is read: as reference-list text, or as raw fields (chapter, verse,
// word, char and marker steps) that the text form cannot write, such as -1 or large
// positions.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "tarnel/usx.h"
#include "tarnel/usxcursor.h"

namespace {

const char* const kBook =
    "\\id GEN fuzz\n\\h Genesis\n\\toc1 Genesis\n\\mt Genesis\n\\ip An \\bk intro\\bk*.\n"
    "\\c 1\n\\s1 The start\n\\r (John 1:1)\n"
    "\\p \\v 1 In the beginning God\\f + \\fr 1:1 \\ft A note \\fq with\\fq* parts.\\f* created.\n"
    "\\v 2 The earth \\x - \\xo 1:2 \\xt Job 1:1\\x* was\\zms\\*empty.\n\\q1 second \\w line|lemma=\"l\"\\w* of two\n"
    "\\q2 third line\n\\p \\v 3 God said \\nd light\\nd* here.\n\\v 4-6 A bridge of three.\n\\v 7,8 A list.\n"
    "\\s2 Heading\n\\d A title\n\\m \\v 9 Ninth \\add word\\add* verse.\n"
    "\\tr \\tc1 \\v 10 cell one \\tc2 cell two\n"
    "\\c 2\n\\cl Chapter Two\n\\p \\v 1 End \\+w of\\+w* it.\n\\v 2a Half.\n\\v 2b Other half.\n";

tarnel::USX& book() {
    static tarnel::USX doc = tarnel::fromUsfmText(kBook);
    return doc;
}

const char* const kMarkers[] = {"p", "q1", "q2", "s1", "s2", "d", "f", "x", "w", "nd", "add", "fq", "ft", "r",
                                "m", "tc1", "ip", "mt", "zz"};

std::optional<int> pick(uint8_t b) {
    if (b == 0xFF) return std::nullopt;
    if (b >= 0xF0) return -1;
    return b % 24;
}

// A reference from raw bytes: book (own or another), chapter, verse, word, char, steps.
tarnel::Ref fromfields(const uint8_t* d, size_t n, size_t& i) {
    auto next = [&]() -> uint8_t { return i < n ? d[i++] : 0xFF; };
    tarnel::Ref r;
    r.book = next() & 1 ? "EXO" : "GEN";
    r.chapter = pick(next());
    r.verse = pick(next());
    r.word = pick(next());
    r.char_ = pick(next());
    uint8_t steps = next() % 4;
    if (steps) {
        r.mrkrs.emplace();
        for (uint8_t s = 0; s < steps; ++s) {
            tarnel::_MarkerRef m;
            m.mrkr = kMarkers[next() % (sizeof kMarkers / sizeof *kMarkers)];
            m.index = pick(next());
            m.word = pick(next());
            m.char_ = pick(next());
            r.mrkrs->push_back(m);
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 2048) return 0;
    tarnel::USX& doc = book();
    const uint8_t mode = data[0];
    tarnel::RefList list;
    if (mode & 1) {
        size_t i = 1;
        while (i < size && list.size() < 8) {
            tarnel::Ref a = fromfields(data, size, i);
            if (i < size && data[i++] & 1)
                list.push_back(tarnel::RefRange(a, fromfields(data, size, i)));
            else
                list.push_back(a);
        }
    } else {
        try {
            list.parse(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
        } catch (const folvane::Error&) {
            return 0;
        }
    }
    tarnel::WordBreakTest nobreak;
    if (mode & 2) nobreak = [](const tarnel::ParentElement* e) { return e->tag == "ms"; };
    try {
        std::string text = doc.gettext(list, nobreak, mode & 4);
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        if (lines != list.size()) {
            fprintf(stderr, "%zu ranges gave %zu lines\n", list.size(), lines);
            abort();
        }
    } catch (const folvane::Error&) {
    }
    try {
        std::vector<tarnel::AnyRef> skipped;
        tarnel::USX part = doc.getrefs(list, {.addintro = (mode & 8) != 0, .nobreak = nobreak, .skipped = &skipped});
        (void)part.outUsfm();
        (void)part.outUsx();
    } catch (const folvane::Error&) {
    }
    return 0;
}
