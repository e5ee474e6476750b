#include "tarnel/usxcursor.h"

#include <algorithm>
#include <numeric>
#include <cctype>
#include <functional>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/usx.h"

namespace tarnel {

namespace {

// ---- Characters and bytes

size_t u8len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

long charcount(std::string_view s) {
    return std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// The byte offset of a character offset (-1 or past the end: the end).
size_t byteoffset(std::string_view s, int chars) {
    if (chars < 0) return s.size();
    size_t i = 0;
    for (int n = 0; n < chars && i < s.size(); ++n) i += u8len(static_cast<unsigned char>(s[i]));
    return std::min(i, s.size());
}

// A text cut into alternating words and separators, lengths in characters. The first
// piece is a word, empty when the text begins with a separator.
std::vector<int> pieces(std::string_view s) {
    std::vector<int> res{0};
    bool insep = false;
    for (size_t i = 0; i < s.size();) {
        size_t l = seplen(s, i);
        bool sep = l > 0;
        if (sep != insep) {
            res.push_back(0);
            insep = sep;
        }
        ++res.back();
        i += sep ? l : u8len(static_cast<unsigned char>(s[i]));
    }
    return res;
}

bool isblank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

const std::string& styleof(const ParentElement* e) {
    static const std::string none;
    const std::string* s = e->get("style");
    return s ? *s : none;
}

std::string_view catof(std::string_view style, const Grammar& g) { return g.category(Grammar::parsetag(style)); }

// The child of the root that holds an element.
const ParentElement* toplevel(const ParentElement* e, const ParentElement* root) {
    while (e && e->parent && e->parent != root) e = e->parent;
    return e;
}

size_t topindex(const ParentElement* e, const ParentElement* root, const CursorIndex* ix = nullptr) {
    if (ix && ix->root == root) return ix->topindex(e);
    const ParentElement* t = toplevel(e, root);
    int i = t && t->parent == root ? root->index(t) : -1;
    return i < 0 ? 0 : static_cast<size_t>(i);
}

// A whole number written with digits only.
std::optional<int> wholenumber(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(std::string(s));
}

std::vector<std::string_view> splitat(std::string_view s, char c) {
    std::vector<std::string_view> res;
    for (size_t a = 0;;) {
        size_t b = s.find(c, a);
        res.push_back(s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a));
        if (b == std::string_view::npos) return res;
        a = b + 1;
    }
}

std::string refstr(const Ref& r) { return r.str(); }

// A word or character position that is given: 0 means none.
bool given(const std::optional<int>& v) { return v && *v != 0; }

}  // namespace

// ---- Helpers

std::optional<int> vint(std::string_view text) {
    size_t n = 0;
    while (n < text.size() && n < 9 && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0) return std::nullopt;
    return std::stoi(std::string(text.substr(0, n)));
}

bool testverse(int number, std::string_view versetext, bool after) {
    if (versetext.find(',') != std::string_view::npos) {
        for (std::string_view m : splitat(versetext, ','))
            if (testverse(number, m, after)) return true;
        return false;
    }
    if (size_t dash = versetext.find('-'); dash != std::string_view::npos) {
        std::optional<int> first = wholenumber(versetext.substr(0, dash));
        std::optional<int> last = wholenumber(versetext.substr(versetext.rfind('-') + 1));
        if (after) return first && *first > number;
        return first && last && *first <= number && number <= *last;
    }
    // A verse written with a letter (12a) is verse 12.
    std::optional<int> v = vint(versetext);
    if (after) return v && *v > number;
    return versetext == std::to_string(number) || (v && *v == number);
}

std::string_view getcat(const ParentElement* el, const Grammar& g) {
    if (!el || el->tag != "para") return {};
    return catof(styleof(el), g);
}

size_t CursorIndex::topindex(const ParentElement* e) const {
    const ParentElement* t = toplevel(e, root);
    auto it = std::lower_bound(tops_.begin(), tops_.end(), std::pair<const ParentElement*, size_t>{t, 0});
    return it != tops_.end() && it->first == t ? it->second : 0;
}

CursorIndex::CursorIndex(const ParentElement* r) : root(r) {
    chapters.emplace_back();
    bool booked = false;
    tops_.reserve(root->children.size());
    for (size_t i = 0; i < root->children.size(); ++i) {
        ParentElement* c = root->children[i];
        tops_.emplace_back(c, i);
        if (c->tag == "chapter") {
            Chapter ch;
            ch.index = i;
            ch.el = c;
            ch.number = vint(c->get("number", ""));
            chapters.push_back(std::move(ch));
            continue;
        }
        std::vector<Verse>& vs = chapters.back().verses;
        c->walk([&](ParentElement* e) {
            if (e->tag == "verse" && e->has("number"))
                vs.push_back({i, e});
            else if (!booked && e->tag == "book") {
                booked = true;
                if (const std::string* code = e->get("code")) book = *code;
            }
        });
    }
    std::sort(tops_.begin(), tops_.end());
}

// ---- Cursor texts

std::string_view ETCursor::text() const {
    if (!el) return {};
    if (istext()) return el->text;
    if (istail()) return el->tail;
    const std::string* v = el->get(attrib);
    return v ? std::string_view(*v) : std::string_view();
}

std::pair<std::string, bool> ETCursor::textin(const ETCursor& other, const ParentElement* event, bool inside) const {
    if (!istext() && !istail()) {
        // An attribute: its value from here to the other cursor when it is in the same one.
        std::string_view v = text();
        bool same = other.el == el && other.attrib == attrib;
        size_t a = byteoffset(v, char_), b = same ? byteoffset(v, other.char_) : v.size();
        return {std::string(v.substr(a, b > a ? b - a : 0)), same};
    }
    const std::string& t = inside ? event->text : event->tail;
    auto here = [&](const ETCursor& c) { return c.el == event && (inside ? c.istext() : c.istail()); };
    size_t a = here(*this) ? byteoffset(t, char_) : 0;
    bool ends = here(other);
    size_t b = ends && other.char_ >= 0 ? byteoffset(t, other.char_) : t.size();
    return {b > a ? t.substr(a, b - a) : std::string(), ends};
}

// ---- Finding places

namespace {

class Finder {
public:
    Finder(const Ref& ref, ParentElement* root, const Grammar& g, bool atend, const WordBreakTest& nobreak,
           const CursorIndex& index)
        : ref_(ref), root_(root), g_(g), atend_(atend), nobreak_(nobreak), index_(index) {}

    USXCursor find(size_t startindex);

private:
    const Ref& ref_;
    ParentElement* root_;
    const Grammar& g_;
    bool atend_;
    const WordBreakTest& nobreak_;
    const CursorIndex& index_;

    [[noreturn]] void fail(const char* form) const {
        throw folvane::ValueError(fmt::format(fmt::runtime(form), refstr(ref_)));
    }
    [[noreturn]] void notfound(const std::string& marker) const {
        throw folvane::ValueError(fmt::format("{} not found in {}", marker, refstr(ref_)));
    }

    ParentElement* findcvel(size_t startindex);
    ParentElement* scanel(const _MarkerRef& step, size_t from, bool versebound) const;
    ParentElement* findel(const _MarkerRef& step, ParentElement* start, const std::string& tag) const;
    ParentElement* resolve(const _MarkerRef& step, ParentElement* place) const;
    USXCursor findtextref(ParentElement* el, std::optional<int> word, std::optional<int> chr, size_t nextstep);
    USXCursor placeat(ParentElement* el) const;
};

USXCursor Finder::placeat(ParentElement* el) const {
    if (atend_ && !el->children.empty()) return USXCursor(el->children.back(), " tail", -1);
    return USXCursor(el, " text", atend_ ? -1 : 0);
}

bool hasverse(const ParentElement* e) {
    return std::any_of(e->children.begin(), e->children.end(), [](const ParentElement* c) { return c->tag == "verse"; });
}

// The first top-level paragraph from `from` on with the step's marker (and its
// occurrence, counted from `from`). A chapter ends the scan; with the verse bound, so does
// a verse paragraph holding a verse: one that begins with it is not a candidate, one that
// holds it after text of the verse before is the last.
ParentElement* Finder::scanel(const _MarkerRef& step, size_t from, bool versebound) const {
    int count = 0;
    for (size_t i = from; i < root_->children.size(); ++i) {
        ParentElement* c = root_->children[i];
        if (c->tag == "chapter") return nullptr;
        const bool bound = versebound && getcat(c, g_) == "versepara" && hasverse(c);
        if (bound && isblank(c->text) && c->children[0]->tag == "verse") return nullptr;
        if (styleof(c) == step.mrkr) {
            ++count;
            if (!step.index || *step.index <= 1 || count == *step.index) return c;
        }
        if (bound) return nullptr;
    }
    return nullptr;
}

// Whether a verse follows an element inside its top-level paragraph.
bool versefollows(const ParentElement* place, ParentElement* top) {
    bool seen = false, found = false;
    top->walk([&](const ParentElement* e) {
        if (e == place)
            seen = true;
        else if (seen && e->tag == "verse")
            found = true;
    });
    return found;
}

// The note or char element with the step's marker after `start`, before the next verse
// or chapter, by occurrence.
ParentElement* Finder::findel(const _MarkerRef& step, ParentElement* start, const std::string& tag) const {
    ParentElement* res = nullptr;
    int count = 0;
    IterOptions o{.startindex = topindex(start, root_, &index_),
                  .startel = start,
                  .stop = [](const ParentElement* e) { return e->tag == "verse" || e->tag == "chapter"; }};
    tarnel::iterusx(root_, o, [&](ParentElement* e, bool inside) {
        if (!inside || e == start || e->tag != tag || styleof(e) != step.mrkr) return true;
        ++count;
        if (!step.index || *step.index <= 1 || count == *step.index) {
            res = e;
            return false;
        }
        return true;
    });
    return res;
}

ParentElement* Finder::resolve(const _MarkerRef& step, ParentElement* place) const {
    std::string_view cat = catof(step.mrkr, g_);
    const ParentElement* top = toplevel(place, root_);
    size_t topi = topindex(place, root_, &index_);
    if (place->tag == "chapter") return scanel(step, topi + 1, false);
    if (cat == "sectionpara") {
        // The run of section heads right before the place's paragraph.
        size_t first = topi;
        while (first > 0) {
            const ParentElement* p = root_->children[first - 1];
            if (getcat(p, g_) != "sectionpara" && styleof(p) != "d") break;
            --first;
        }
        ParentElement* r = first < topi ? scanel(step, first, false) : nullptr;
        return r && topindex(r, root_, &index_) < topi ? r : nullptr;
    }
    if (cat == "footnote" || cat == "crossreference") return findel(step, place, "note");
    if (cat == "char" || cat.ends_with("char")) return findel(step, place, "char");
    if (!cat.empty() && cat != "internal" && cat != "milestone" && cat != "attribute") {
        // Paragraphs after the place, while they still hold its verse.
        if (place != top && versefollows(place, const_cast<ParentElement*>(top))) return nullptr;
        return scanel(step, topi + 1, true);
    }
    return nullptr;
}

// Steps 2 to 5 of finding the element: the chapter, then the verse in it.
ParentElement* Finder::findcvel(size_t startindex) {
    const auto& chs = index_.chapters;
    const CursorIndex::Chapter* chap = &chs.front();
    ParentElement* place = startindex < root_->children.size() ? root_->children[startindex] : nullptr;
    ParentElement* endbound = nullptr;
    std::optional<int> chapter = ref_.chapter;
    if (chapter && *chapter == -1 && chs.size() > 1) chapter = chs.back().number;
    if (chapter && *chapter != 0) {
        chap = nullptr;
        for (size_t i = 1; i < chs.size(); ++i)
            if (chs[i].index >= startindex && chs[i].number == chapter) {
                chap = &chs[i];
                endbound = i + 1 < chs.size() ? chs[i + 1].el : nullptr;
                break;
            }
        if (!chap) {
            if (atend_) return nullptr;
            fail("Chapter reference {} out of range");
        }
        place = atend_ ? endbound : chap->el;
    } else {
        // Before the first chapter: the verse search ends at chapter 1. The end of a whole
        // book is the end of the document.
        endbound = chs.size() > 1 ? chs[1].el : nullptr;
        if (atend_) place = chapter ? endbound : nullptr;
    }
    bool inverse = given(ref_.word) || given(ref_.char_) || (ref_.mrkrs && !ref_.mrkrs->empty());
    std::optional<int> verse = ref_.verse;
    if (atend_ && (!verse || *verse == 0) && (inverse || ref_.subverse))
        place = chap->el ? chap->el : startindex < root_->children.size() ? root_->children[startindex] : nullptr;
    if (verse && *verse != 0) {
        size_t from = chap->el ? chap->index + 1 : startindex;
        bool after = atend_ && !inverse;
        ParentElement* found = nullptr;
        if (*verse < 0) {
            // The last verse; at the end, the end of the chapter.
            for (auto it = chap->verses.rbegin(); !atend_ && it != chap->verses.rend() && !found; ++it)
                if (it->top >= from) found = it->el;
            if (atend_) return endbound;
        } else {
            // A part of a verse (2b) is its own verse element when the text has one.
            const std::string part = ref_.subverse && !after ? std::to_string(*verse) + *ref_.subverse : "";
            for (const auto& v : chap->verses)
                if (v.top >= from && !part.empty() && v.el->get("number", "") == part) {
                    found = v.el;
                    break;
                }
            for (const auto& v : chap->verses)
                if (!found && v.top >= from && testverse(*verse, v.el->get("number", ""), after)) {
                    found = v.el;
                    break;
                }
        }
        if (!found) {
            // At the end the verse after the one named is sought; none is there after the
            // chapter's last verse, but a verse the chapter does not have is an error.
            const bool exists = std::any_of(chap->verses.begin(), chap->verses.end(), [&](const auto& v) {
                return v.top >= from && testverse(*verse, v.el->get("number", ""), false);
            });
            if (!atend_ || !exists) fail("Reference verse {} out of range");
            return endbound;
        }
        place = found;
    }
    return place;
}

// The place of a word and character in the text that follows an element, within its
// top-level paragraph and before the next verse or chapter.
USXCursor Finder::findtextref(ParentElement* el, std::optional<int> word, std::optional<int> chr, size_t nextstep) {
    const bool more = ref_.mrkrs && nextstep < ref_.mrkrs->size();
    const ParentElement* top = toplevel(el, root_);
    Ref start;
    start.book = ref_.book;
    start.chapter = ref_.chapter;
    start.verse = ref_.verse;
    start.word = 0;
    start.char_ = 0;
    RefIterOptions ro{.start = start, .book = ref_.book.value_or(""), .nobreak = nobreak_};
    ro.iter.startindex = topindex(el, root_, &index_);
    ro.iter.startel = el;
    ro.iter.stop = [top, el](const ParentElement* e) {
        return e != el && (e->tag == "verse" || e->tag == "chapter" || (e->parent == top->parent && e != top));
    };
    ro.iter.grammar = &g_;
    struct Event {
        ParentElement* el;
        bool inside;
        AnyRef ref;
    };
    // Only text at the level of the start counts: words inside a note the start holds
    // (a deeper marker path) are the note's own.
    auto depth = [](const Ref& r) { return r.mrkrs ? r.mrkrs->size() : 0; };
    std::optional<size_t> level;
    std::vector<Event> events;
    iterusxref(root_, ro, [&](ParentElement* e, bool inside, const AnyRef& r) {
        if (!level) level = depth(firstof(r));
        if (depth(firstof(r)) == *level && depth(lastof(r)) == *level) events.push_back({e, inside, r});
        return true;
    });
    auto wpos = [](const Ref& r) { return std::pair<int, int>{r.getword(), r.getchar()}; };
    int w = given(word) ? *word : 1;  // a character position alone is in the first word
    if (w < 0) {
        // The last word: the one in progress at the end, else the last one finished.
        auto [lw, lc] = events.empty() ? std::pair<int, int>{0, 0} : wpos(lastof(events.back().ref));
        w = lc > 0 ? lw : lw - 1;
    }
    const bool afterword = (atend_ && !given(chr)) || (chr && *chr < 0) || more;
    const int c = chr && *chr > 0 ? *chr : 0;
    for (size_t k = 0; k < events.size(); ++k) {
        const Event& ev = events[k];
        const std::string& t = ev.inside ? ev.el->text : ev.el->tail;
        if (t.empty()) continue;
        auto lo = wpos(firstof(ev.ref)), hi = wpos(lastof(ev.ref));
        std::pair<int, int> want{w, c};
        if (want < lo || want > hi || (!given(chr) && hi == std::pair<int, int>{w, 0})) continue;
        // The number of the first word of this text, by the same rules as the count.
        std::vector<int> ps = pieces(t);
        const bool startsep = ps.front() == 0;
        const bool startsel = ev.inside || !(nobreak_ && nobreak_(ev.el));
        int fw;
        bool cont = false;
        if (startsep)
            fw = lo.first > 0 && lo.second > 0 ? lo.first + 1 : lo.first;
        else if (lo.first == 0)
            fw = 1;
        else if (startsel && lo.second > 0)
            fw = lo.first + 1;
        else {
            fw = lo.first;
            cont = lo.second > 0;
        }
        if (w < fw) continue;
        size_t pi = (startsep ? 2 : 0) + 2 * static_cast<size_t>(w - fw);
        if (pi >= ps.size()) continue;
        int before = 0;
        for (size_t i = 0; i < pi; ++i) before += ps[i];
        int off;
        if (afterword) {
            off = before + ps[pi];
        } else {
            off = before + c - (cont && pi == 0 ? lo.second : 0);
            if (off > before + ps[pi]) {
                // An offset past its word stops at the word's end; past all the text of
                // the verse it is an error.
                long left = std::accumulate(ps.begin() + static_cast<ptrdiff_t>(pi), ps.end(), 0L);
                for (size_t j = k + 1; j < events.size(); ++j)
                    left += charcount(events[j].inside ? events[j].el->text : events[j].el->tail);
                if (off - before > left) fail("Reference character {} out of range");
                off = before + ps[pi];
            }
            off = std::max(off, before);
        }
        USXCursor cur(ev.el, ev.inside ? " text" : " tail", off);
        if (!more) return cur;
        // Further steps: the next marker must follow this word directly.
        const _MarkerRef& step = (*ref_.mrkrs)[nextstep];
        if (!isblank(std::string_view(t).substr(byteoffset(t, off)))) notfound(step.mrkr);
        const ParentElement* par = ev.inside ? ev.el : ev.el->parent;
        size_t i = ev.inside ? 0 : static_cast<size_t>(par->index(ev.el)) + 1;
        int count = 0;
        for (; i < par->children.size(); ++i) {
            ParentElement* s = par->children[i];
            if (styleof(s) == step.mrkr && (!step.index || *step.index <= 1 || ++count == *step.index)) {
                if (given(step.word) || given(step.char_))
                    return findtextref(s, step.word, step.char_, nextstep + 1);
                if (nextstep + 1 < ref_.mrkrs->size()) notfound((*ref_.mrkrs)[nextstep + 1].mrkr);
                return placeat(s);
            }
            if (!isblank(s->tail)) break;
        }
        notfound(step.mrkr);
    }
    fail("Reference word {} out of range");
}

USXCursor Finder::find(size_t startindex) {
    ParentElement* place = findcvel(startindex);
    if (!place) return USXCursor();
    const std::vector<_MarkerRef> none;
    const std::vector<_MarkerRef>& steps = ref_.mrkrs ? *ref_.mrkrs : none;
    size_t resolved = 0;
    if (!steps.empty() && !given(ref_.word) && !given(ref_.char_)) {
        for (const _MarkerRef& step : steps) {
            ParentElement* r = resolve(step, place);
            if (!r) notfound(step.mrkr);
            place = r;
            ++resolved;
            if (given(step.word) || given(step.char_)) break;
        }
    }
    std::optional<int> word = ref_.word, chr = ref_.char_;
    if (resolved) {
        word = steps[resolved - 1].word;
        chr = steps[resolved - 1].char_;
    }
    if (given(word) || given(chr)) return findtextref(place, word, chr, resolved);
    return placeat(place);
}

}  // namespace

USXCursor USXCursor::fromRef(const Ref& ref, const USX& doc, bool atend, size_t startindex,
                             const WordBreakTest& nobreak, const CursorIndex* index) {
    ParentElement* root = doc.getroot();
    if (!root) return USXCursor();
    std::optional<CursorIndex> own;
    if (!index || index->root != root) index = &own.emplace(root);
    const std::optional<std::string>& book = index->book;
    if (ref.book && book && *ref.book != *book)
        throw folvane::ValueError(fmt::format("Reference book {} != text book {}", refstr(ref), *book));
    const Grammar& g = doc.grammar ? *doc.grammar : Grammar::standard();
    return Finder(ref, root, g, atend, nobreak, *index).find(startindex);
}

// ---- Copying

namespace {

// Adds text after everything a copy holds so far.
void addtext(ParentElement* e, const std::string& s) {
    if (s.empty()) return;
    if (e->children.empty())
        e->text += s;
    else
        e->children.back()->tail += s;
}

bool ishead(const ParentElement* e, const Grammar& g) {
    return e->tag == "para" && (getcat(e, g) == "sectionpara" || styleof(e) == "d");
}

// Walks the events from the start cursor's element to where the end cursor lies, giving
// each the part of its text between the cursors and whether the end lies in it; fn returns
// false to stop. A start in a tail leaves out the element's own start and content. The
// walk never goes past the end's top-level paragraph, so an end before the start gives
// little rather than the rest of the book.
template <class F>
void walkbetween(const ParentElement* root, const ETCursor& start, const ETCursor& end, const CursorIndex* ix,
                 F&& fn) {
    const size_t from = topindex(start.el, root, ix);
    IterOptions io{.startindex = from, .startel = start.el};
    if (end.el) {
        size_t et = topindex(end.el, root, ix);
        if (et < from) return;
        if (et + 1 < root->children.size()) io.stopel = root->children[et + 1];
    }
    const ParentElement* skip = start.istail() ? start.el : nullptr;
    tarnel::iterusx(const_cast<ParentElement*>(root), io, [&](ParentElement* e, bool inside) {
        if (skip) {
            if (e != skip || inside) return true;
            skip = nullptr;
        }
        auto [t, ended] = start.textin(end, e, inside);
        return fn(e, inside, std::move(t), ended) && !ended;
    });
}

}  // namespace

Document USXCursor::copy_range(const ParentElement* root, const USXCursor& end, const CopyRangeOptions& opts) const {
    Document d = Document::create(root->tag, root->attrib);
    copy_range_into(d.root, root, end, opts);
    return d;
}

void USXCursor::copy_range_into(ParentElement* target, const ParentElement* root, const USXCursor& end,
                                const CopyRangeOptions& opts) const {
    const Grammar& g = opts.grammar ? *opts.grammar : Grammar::standard();
    const size_t keep = target->children.size();
    auto deepcopy = [&](const ParentElement* s, ParentElement* into) { into->append(s->copy(true, into)); };
    if (opts.addintro || opts.titles) {
        bool afterbook = false;
        for (const ParentElement* c : root->children) {
            if (c->tag == "chapter") break;
            if (!afterbook) {
                afterbook = c->tag == "book";
                continue;
            }
            if (!opts.addintro) {
                std::string_view cat = getcat(c, g);
                if (cat == "versepara" || cat == "sectionpara" || cat == "title" || cat == "introduction") break;
            }
            deepcopy(c, target);
        }
    }
    if (!el) return;
    // The copies open now, innermost last, with the elements they copy.
    std::vector<std::pair<const ParentElement*, ParentElement*>> open;
    auto cur = [&] { return open.empty() ? target : open.back().second; };
    const ParentElement* top = toplevel(el, root);
    if (top != el) {
        bool first = !istail() && !(istext() && char_ > 0);
        for (const ParentElement* p = el; p != top; p = p->parent)
            if (p->parent->children.front() != p || !isblank(p->parent->text)) first = false;
        const bool block = el->tag == "para" || el->tag == "book" || el->tag == "sidebar" || el->tag == "chapter";
        if (opts.headers && first && !block) {
            size_t ti = topindex(top, root, opts.index), from = ti;
            while (from > 0) {
                const ParentElement* p = root->children[from - 1];
                if (!ishead(p, g) && !(opts.chapters && p->tag == "chapter")) break;
                --from;
            }
            for (size_t i = from; i < ti; ++i) deepcopy(root->children[i], target);
        }
        // Copies of the paragraph (and of any rows and cells) the range starts inside.
        std::vector<const ParentElement*> chain;
        for (const ParentElement* p = el->parent; p && p != root; p = p->parent) chain.push_back(p);
        std::reverse(chain.begin(), chain.end());
        for (const ParentElement* p : chain) {
            ParentElement* c = cur()->makeelement(p->tag, p->attrib);
            cur()->append(c);
            open.emplace_back(p, c);
        }
        ParentElement* para = open.front().second;
        if (!first && !block && !para->has("vid")) {
            if (const std::string* v = el->get("vid"))
                para->set("vid", *v);
            else if (opts.vid)
                para->set("vid", opts.vid->str());
        }
    }
    walkbetween(root, *this, end, opts.index, [&](ParentElement* e, bool inside, std::string t, bool ended) {
        if (inside) {
            // The end's own element is copied only for the text of it that the range holds.
            if (ended && e == end.el && t.empty()) return false;
            ParentElement* c = cur()->makeelement(e->tag, e->attrib);
            c->text = std::move(t);
            cur()->append(c);
            open.emplace_back(e, c);
        } else if (!open.empty() && open.back().first == e) {
            open.back().second->tail = std::move(t);
            open.pop_back();
        } else {
            addtext(cur(), t);
        }
        return true;
    });
    // Nothing to show at the end: an empty last block, or section heads with no text after them.
    while (target->children.size() > keep) {
        ParentElement* l = target->children.back();
        bool empty = (l->tag == "para" || l->tag == "book" || l->tag == "sidebar") && l->children.empty() &&
                     isblank(l->text);
        if (!empty && getcat(l, g) != "sectionpara") break;
        target->remove(l);
    }
}

std::string USXCursor::copy_text(const ParentElement* root, const USXCursor& end, const Grammar* grammar,
                                 bool notes, const CursorIndex* index) const {
    std::string out;
    if (!el) return out;
    const Grammar& g = grammar ? *grammar : Grammar::standard();
    const ParentElement* innote = nullptr;
    walkbetween(root, *this, end, index, [&](ParentElement* e, bool inside, std::string t, bool ended) {
        if (innote) {
            // The note's own content is left out; the range may end inside it.
            if (e != innote || inside) return !ended;
            innote = nullptr;
        } else if (inside && !notes && e->tag == "note") {
            std::string_view cat = catof(styleof(e), g);
            if (cat == "footnote" || cat == "crossreference") {
                innote = e;
                return true;
            }
        }
        if (inside && (e->tag == "para" || e->tag == "cell") && !out.empty() && seplen(out, out.size() - 1) == 0 &&
            !std::isspace(static_cast<unsigned char>(out.back())))
            out += ' ';
        out += t;
        return true;
    });
    return out;
}

}  // namespace tarnel
