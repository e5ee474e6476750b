/*
 * Walks a document tree depth first and turns it into start and end events, on which the other
 * functions are built. The basic walk keeps its own stack of open elements and calls back at an
 * element's start and end; the list version collects these events, and the reference version wraps
 * the callback to carry a position from one event to the next. The text after a start and the tail
 * after an end move that position, measured by wlen, which splits words with seplen. Events must
 * arrive in document order, since each position is worked out from the one before.
 */
#include "tarnel/usxiter.h"

#include <algorithm>
#include <map>

#include "utils/logging.h"

namespace tarnel {

// The root itself gets no event; the walk covers its children from startindex on and what lies
// under them. When the walk ends early, elements still open get no end event.
void iterusx(ParentElement* root, const IterOptions& o, const IterFn& fn) {
    const Grammar& g = o.grammar ? *o.grammar : Grammar::standard();
    bool started = !o.startel && !o.start;
    bool stopped = false;
    const ParentElement* startmatch = nullptr;
    auto emit = [&](ParentElement* e, bool inside) {
        // A dropped event does not reach fn and so cannot end the walk.
        for (auto& f : o.filters)
            if (!f(e, inside)) return;
        if (!fn(e, inside)) stopped = true;
    };
    auto entered = [&](const ParentElement* e) {
        if (o.blocked.empty()) return true;
        const std::string* st = e->get("style");
        std::string_view cat = st ? g.category(Grammar::parsetag(*st)) : std::string_view();
        bool listed = std::find(o.blocked.begin(), o.blocked.end(), cat) != o.blocked.end();
        // Without invertblocked an element is entered when its category is not listed, with it
        // only when it is. An element without a style has the empty category, so an inverted list
        // keeps the walk out of it unless the list holds an empty string.
        return listed == o.invertblocked;
    };
    // The elements entered and not yet left, with the next child of each to visit and
    // whether the walk ends after it.
    struct Frame {
        ParentElement* el;
        size_t next;
        bool stophere;
    };
    std::vector<Frame> stack;
    // An element opened before the start was found still gets its end event when the start lay
    // inside it, so an end can come without a start.
    auto leave = [&](ParentElement* e, bool stophere) {
        if (started) emit(e, false);
        if (stophere) stopped = true;
    };
    auto visit = [&](ParentElement* e) {
        if (!started && (e == o.startel || (o.start && o.start(e)))) {
            started = true;
            startmatch = e;
        }
        // The start element is exempt, so the same test can serve as start and stop: if both match
        // chapters, the walk runs from one chapter to the next.
        bool stophere = started && e != startmatch && (e == o.stopel || (o.stop && o.stop(e)));
        if (stophere && !o.stopafter) {
            stopped = true;
            return;
        }
        if (!entered(e)) {
            // The end is still reported, because the tail belongs to the surrounding text. The
            // children are skipped, even one that would have matched the start.
            leave(e, stophere);
            return;
        }
        if (started) emit(e, true);
        if (!stopped) stack.push_back({e, 0, stophere});
    };
    for (size_t i = o.startindex; i < root->children.size() && !stopped; ++i) {
        visit(root->children[i]);
        while (!stack.empty() && !stopped) {
            Frame& f = stack.back();
            if (f.next < f.el->children.size()) {
                // The index advances before visit runs, since visit may push onto the stack and
                // invalidate f.
                visit(f.el->children[f.next++]);
                continue;
            }
            // Copied because pop_back destroys the frame f refers to.
            Frame done = f;
            stack.pop_back();
            leave(done.el, done.stophere);
        }
    }
}

std::vector<IterEvent> iterusxlist(ParentElement* root, const IterOptions& opts) {
    std::vector<IterEvent> res;
    iterusx(root, opts, [&](ParentElement* e, bool inside) {
        res.push_back({e, inside});
        return true;
    });
    return res;
}

// i must lie within s. Bytes are compared as unsigned, since a signed char would never equal 0xC2.
size_t seplen(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\n') return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) return 2;
    if (c == 0xE1 && i + 2 < s.size() && s.compare(i, 3, "\xE1\x9A\x80") == 0) return 3;  // U+1680
    if (c == 0xE2 && i + 2 < s.size()) {
        auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
        if (b1 == 0x80 && (b2 <= 0x8B || b2 == 0xAF)) return 3;  // U+2000-200B, U+202F
        if (b1 == 0x81 && b2 == 0x9F) return 3;                    // U+205F
    }
    if (c == 0xE3 && i + 2 < s.size() && s.compare(i, 3, "\xE3\x80\x80") == 0) return 3;  // U+3000
    return 0;
}

// Inside a word the result is that word and its characters so far; after a separator it is the
// next word with 0. From {0, 0}, "In the" gives {2, 3} and "In the " gives {3, 0}.
WordPos wlen(WordPos pos, std::string_view text, bool startsel) {
    if (text.empty()) return pos;
    // Words and their lengths in characters.
    std::vector<int> words;
    bool startsep = seplen(text, 0) > 0, endsep = false;
    int cur = -1;
    for (size_t i = 0; i < text.size();) {
        if (size_t l = seplen(text, i)) {
            cur = -1;
            endsep = true;
            i += l;
            continue;
        }
        endsep = false;
        if (cur < 0) {
            words.push_back(0);
            cur = static_cast<int>(words.size()) - 1;
        }
        ++words[static_cast<size_t>(cur)];
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the UTF-8 sequence, so a character of several bytes
        // counts once.
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    WordPos r = pos;
    if (startsep) {
        // A leading separator closes a word in progress, so {2, 3} becomes {3, 0}; between words
        // the index already names the next word and stays.
        if (r.word > 0 && r.chars > 0) r = {r.word + 1, 0};
    } else if (r.word == 0) {
        r = {1, 0};
    } else if (startsel && r.chars > 0) {
        r = {r.word + 1, 0};
    }
    const int n = static_cast<int>(words.size());
    if (endsep) {
        r = {r.word + n, 0};
    } else if (n > 0) {
        // A single word carries on the one in progress: {2, 3} and "me" give {2, 5}, or {3, 2}
        // when startsel is set. With several words the last is a new one, so earlier characters do
        // not count.
        int earlier = n == 1 ? r.chars : 0;
        r = {r.word + n - 1, words.back() + earlier};
    }
    // The lower position is only logged and still returned.
    if (r.word < pos.word || (r.word == pos.word && r.chars < pos.chars))
        folvane::utils::logger("usxiter")->warn("word count went back: {}+{} after '{}' (element start {}) gives {}+{}",
                                               pos.word, pos.chars, text, startsel, r.word, r.chars);
    return r;
}

namespace {

WordPos getpos(const Ref& r) { return {r.getword(), r.getchar()}; }
void setpos(Ref& r, WordPos p) {
    r.setword(p.word);
    r.setchar(p.chars);
}

AnyRef span(const Ref& a, const Ref& b) {
    if (a.identical(b)) return a;
    return RefRange(a, b);
}

// A section head takes the verse of the paragraph that follows it when that paragraph
// starts with a verse.
Ref sectionref(const ParentElement* el, Ref r, const Grammar& g) {
    r.mrkrs = std::vector<_MarkerRef>{{el->get("style", ""), 0, 1, std::nullopt}};
    r.word.reset();
    r.char_.reset();
    if (!el->parent) return r;
    int idx = el->parent->index(el);
    // Only the first verse paragraph after the heading decides; if it does not open with a verse,
    // the heading keeps the verse reached so far.
    for (size_t i = static_cast<size_t>(idx) + 1; i < el->parent->children.size(); ++i) {
        const ParentElement* s = el->parent->children[i];
        if (s->tag != "para" || g.category(Grammar::parsetag(s->get("style", ""))) != "versepara") continue;
        if (isempty(s->text) && !s->children.empty() && s->children[0]->tag == "verse") {
            r.verse = leadingdigits(s->children[0]->get("number", ""));
            (*r.mrkrs)[0].word.reset();
        }
        break;
    }
    return r;
}

}  // namespace

void iterusxref(ParentElement* root, const RefIterOptions& opts, const RefIterFn& fn) {
    const Grammar& g = opts.iter.grammar ? *opts.iter.grammar : Grammar::standard();
    Ref last;
    if (opts.start) {
        last = *opts.start;
    } else {
        last.book = opts.book;
        last.chapter = 0;
        last.verse = 0;
        last.word = 0;
        last.char_ = 0;
    }
    std::map<std::string, int, std::less<>> counts;
    std::vector<Ref> notes;
    auto nobreak = [&](const ParentElement* e) { return e && opts.nobreak && opts.nobreak(e); };
    // Only events that iterusx passes on move the position, so text dropped by filters or inside
    // elements not entered is not counted.
    iterusx(root, opts.iter, [&](ParentElement* el, bool inside) {
        Ref copy = last;
        Ref end;
        AnyRef evref;
        if (inside) {
            if (el->tag == "verse" || el->tag == "chapter") {
                int n = leadingdigits(el->get("number", ""));
                (el->tag == "verse" ? copy.verse : copy.chapter) = n;
                copy.mrkrs.reset();
                copy.word = 0;
                copy.char_ = 0;
                counts.clear();
            } else if (el->tag == "note" && el != opts.iter.startel) {
                // Saved so that the note's tail goes on from the position before the note; a stack
                // lets notes nest.
                notes.push_back(last);
                if (!copy.mrkrs) copy.mrkrs.emplace();
                copy.mrkrs->push_back({el->get("style", ""), 0, 0, std::nullopt});
                copy.mrkrs->back().word.reset();
                copy.word.reset();
                copy.char_.reset();
            } else if (el->tag == "para") {
                std::string style = el->get("style", "");
                // Counting restarts at each verse or chapter, so the second paragraph of a style
                // opened after a verse marker gets 2.
                int count = ++counts[style];
                if (g.category(Grammar::parsetag(style)) == "sectionpara") {
                    copy = sectionref(el, copy, g);
                } else {
                    WordPos p = getpos(copy);
                    if (p.chars > 0) setpos(copy, {p.word + 1, 0});
                    if (copy.mrkrs && !copy.mrkrs->empty() && counts.count((*copy.mrkrs)[0].mrkr)) {
                        (*copy.mrkrs)[0].mrkr = style;
                        (*copy.mrkrs)[0].index = count;
                    } else {
                        copy.mrkrs = std::vector<_MarkerRef>{{style, count, 1, std::nullopt}};
                        copy.word.reset();
                        copy.char_.reset();
                    }
                }
            }
            end = copy;
            if (!el->text.empty()) {
                WordPos p = getpos(end);
                if (p.chars > 0 && !nobreak(el->getnext())) p = {p.word + 1, 0};
                setpos(end, wlen(p, el->text, true));
                evref = span(copy, end);
            } else {
                evref = copy;
            }
        } else {
            if (el->tag == "note") {
                // Nothing was saved when the walk began at this note as startel or inside it, so
                // the walk ends with the note.
                if (notes.empty()) return false;
                copy = notes.back();
                notes.pop_back();
            } else if (el->tag == "para") {
                copy.mrkrs.reset();
            }
            end = copy;
            if (!el->tail.empty()) {
                // A tail starts a new word unless nobreak accepts the element: after {2, 3}, "me"
                // gives {3, 2}, but {2, 5} behind a milestone inside a word.
                setpos(end, wlen(getpos(end), el->tail, !nobreak(el)));
                evref = span(copy, end);
            } else {
                evref = copy;
            }
        }
        last = end;
        return fn(el, inside, evref);
    });
}

}  // namespace tarnel
