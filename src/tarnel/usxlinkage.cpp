#include "tarnel/usxlinkage.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/usx.h"
#include "tarnel/usxcursor.h"
#include "tarnel/usxiter.h"

namespace tarnel {

namespace {

bool startswith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endswith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Takes an element out of its parent; its tail joins the preceding sibling's tail, or
// the parent's text when it is the first child, so no text is lost.
void removekeeptail(ParentElement* el) {
    ParentElement* parent = el->parent;
    if (!parent) return;
    int i = parent->index(el);
    if (i < 0) return;
    if (i > 0)
        parent->children[static_cast<size_t>(i) - 1]->tail += el->tail;
    else
        parent->text += el->tail;
    parent->remove(el);
    el->parent = nullptr;
}

// True when the text begins with one of the word separators of reference iteration.
bool startswithsep(std::string_view s) {
    static constexpr std::string_view seps[] = {" ",       "\n",           "\xC2\xA0",     "\xE1\x9A\x80",
                                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (auto sep : seps)
        if (startswith(s, sep)) return true;
    // U+2000 to U+200B
    return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
           static_cast<unsigned char>(s[2]) <= 0x8B;
}

bool haschar(const Ref& r) { return r.getchar() != 0; }

// Whether a word ends right after a milestone: the text that follows it, past other
// milestones standing at the same place, is none or begins with a separator.
bool atwordend(const ParentElement* ms) {
    for (const ParentElement* e = ms; e; e = e->getnext()) {
        if (e != ms && !islinkage(e)) return true;
        if (!e->tail.empty()) return startswithsep(e->tail);
    }
    return true;
}

}  // namespace

bool islinkage(const ParentElement* el) { return el && el->tag == "ms" && startswith(el->get("style", ""), "za"); }

Linkages getlinkages(ParentElement* root, const std::string& book, const Grammar* grammar) {
    Linkages table;
    std::vector<ParentElement*> found;
    RefIterOptions opts{.start = std::nullopt, .book = book, .nobreak = islinkage, .iter = {.grammar = grammar}};
    iterusxref(root, opts, [&](ParentElement* el, bool inside, const AnyRef& ref) {
        if (inside || !islinkage(el)) return true;
        const std::string style = el->get("style", "");
        LinkageKey key{el->get("aid", ""), el->get("type", "unk")};
        Ref place = firstof(ref);
        auto it = table.find(key);
        if (endswith(style, "-s")) {
            // At a word boundary the span starts with the next word: before a verse's
            // first word, that is word 1.
            if (place.getchar() == 0) {
                place.setchar(std::nullopt);
                if (place.getword() == 0) place.setword(1);
            }
        } else if (endswith(style, "-e")) {
            bool wordend = atwordend(el);
            bool entrychar = it != table.end() && haschar(firstof(it->second));
            if (wordend && !entrychar) place.setchar(std::nullopt);
        }
        if (it == table.end()) {
            table.emplace(key, place);
        } else if (auto* range = std::get_if<RefRange>(&it->second)) {
            range->last = place;
        } else {
            Ref first = std::get<Ref>(it->second);
            if (first == place && haschar(place) && !haschar(first)) {
                // The span starts at the word's start and ends inside it: its first end
                // is before the word's first character (a count of 0 characters seen).
                first.setchar(0);
                it->second = RefRange(first, place);
            } else if (!(place < first)) {
                it->second = RefRange::make(first, place, false, false);
            }
        }
        found.push_back(el);
        return true;
    });
    for (ParentElement* el : found) removekeeptail(el);
    return table;
}

Linkages getlinkages(USX& doc) {
    Linkages t = getlinkages(doc.getroot(), doc.book().value_or(""), doc.grammar.get());
    doc.addorned.reset();
    doc.indexes.reset();
    return t;
}

namespace {

// The byte offset of a character offset into UTF-8 text; -1 and offsets past the end
// give the end.
size_t byteoffset(std::string_view s, int chars) {
    if (chars < 0) return s.size();
    size_t i = 0;
    for (int n = 0; n < chars && i < s.size(); ++n) {
        auto c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    return std::min(i, s.size());
}

}  // namespace

size_t insertlinkages(USX& doc, const std::vector<Linkage>& linkages) {
    // Every place is found in the text as given before anything is inserted: a milestone
    // put in first would otherwise change how the words after it are counted.
    struct Place {
        ParentElement* el;
        bool intext;
        int offset;  // characters; -1 the end
        size_t order;
    };
    std::vector<Place> places;
    for (size_t i = 0; i < linkages.size(); ++i) {
        const Linkage& l = linkages[i];
        USXCursor cur;
        try {
            cur = USXCursor::fromRef(l.atend ? lastof(l.ref) : firstof(l.ref), doc, l.atend, 0, islinkage);
        } catch (const folvane::Error&) {
            continue;  // a place outside the book
        }
        if (!cur.el || (!cur.istext() && !cur.istail())) continue;
        Place p{cur.el, cur.istext(), cur.char_, i};
        // A verse or chapter marker holds no text: a place at it is just after it.
        if (p.intext && (p.el->tag == "verse" || p.el->tag == "chapter") && p.el->text.empty())
            p = {p.el, false, 0, i};
        if (!p.intext && !p.el->parent) continue;
        places.push_back(p);
    }
    // From the end of each text back, so that the offsets still to do stay where they
    // were; of two at one place, the later one is put in first, so it ends up after.
    auto key = [](const Place& p) { return p.offset < 0 ? std::numeric_limits<int>::max() : p.offset; };
    std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
        if (a.el != b.el) return std::less<>()(a.el, b.el);
        if (a.intext != b.intext) return a.intext;
        return key(a) != key(b) ? key(a) > key(b) : a.order > b.order;
    });
    for (const Place& p : places) {
        const Linkage& l = linkages[p.order];
        ParentElement* el = p.el;
        AttribMap attribs{{"style", l.style}, {"aid", l.aid}};
        if (l.type != "unk") attribs.emplace_back("type", l.type);
        ParentElement* ms = (p.intext ? el : el->parent)->makeelement("ms", attribs);
        std::string& text = p.intext ? el->text : el->tail;
        const size_t at = byteoffset(text, p.offset);
        ms->tail = text.substr(at);
        text.erase(at);
        if (p.intext)
            el->insert(0, ms);
        else
            el->parent->insert(static_cast<size_t>(el->parent->index(el)) + 1, ms);
    }
    if (!places.empty()) {
        doc.addorned.reset();
        doc.indexes.reset();
    }
    return places.size();
}

// ---------------------------------------------------------------------------------
// Reversification

namespace {

const ParentElement* bookelement(const ParentElement* root) {
    for (const ParentElement* c : root->children)
        if (c->tag == "book") return c;
    return nullptr;
}

bool alldigits(std::string_view s) {
    return !s.empty() && s.size() < 7 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The reference of a chapter (verse 0) or of a verse in the given chapter: its sid when
// that reads as a reference, else made from the book code and the numbers.
AnyRef elref(const ParentElement* el, const std::string& book, int chapter) {
    if (const std::string* sid = el->get("sid")) {
        try {
            return Ref::fromText(*sid);
        } catch (const folvane::Error&) {
        }
    }
    const std::string num = el->get("number", "");
    Ref r;
    r.book = book;
    if (el->tag == "chapter") {
        r.chapter = leadingdigits(num);
        r.verse = 0;
        return r;
    }
    r.chapter = chapter;
    if (!alldigits(num)) {
        try {
            return Ref::fromText(fmt::format("{} {}:{}", book, chapter, num));
        } catch (const folvane::Error&) {
        }
    }
    r.verse = leadingdigits(num);
    return r;
}

std::string versetext(const Ref& r) { return std::to_string(r.verse.value_or(0)) + r.subverse.value_or(""); }

// The verse number a reference is written as on a verse element: 5, 5a or 4-6.
std::string numbertext(const AnyRef& r) {
    if (const auto* rr = std::get_if<RefRange>(&r)) return versetext(rr->first) + "-" + versetext(rr->last);
    return versetext(std::get<Ref>(r));
}

int chapterof(const Ref& r) { return r.chapter.value_or(0); }

bool hasversechild(const ParentElement* el) {
    return std::any_of(el->children.begin(), el->children.end(), [](const ParentElement* c) { return c->tag == "verse"; });
}

class Reversifier {
public:
    Reversifier(ParentElement* root, const Versification* source, const Versification* target,
                const ReversifyOptions& o)
        : root_(root), source_(source), target_(target), o_(o), kids_(root->children) {
        const ParentElement* b = bookelement(root);
        book_ = b ? b->get("code", "") : std::string();
        for (size_t i = 0; i < kids_.size(); ++i)
            if (kids_[i]->tag == "chapter") chapters_.emplace(leadingdigits(kids_[i]->get("number", "")), i);
    }

    void run();

private:
    ParentElement* root_;
    const Versification* source_;
    const Versification* target_;
    const ReversifyOptions& o_;
    std::string book_;
    std::vector<ParentElement*> kids_;  // the root's children as they were
    std::map<int, size_t> chapters_;    // chapter number -> index in kids_
    std::vector<ParentElement*> out_;
    std::unordered_set<const ParentElement*> placed_;
    std::optional<AnyRef> current_;  // the target reference reached so far
    int srcchapter_ = 0;
    size_t startindex_ = 0;
    // Verses made at a chapter's start, with the target reference each stands for.
    std::unordered_map<const ParentElement*, AnyRef> madeverses_;

    const Grammar& grammar() const { return Grammar::standard(); }
    std::string_view category(const ParentElement* el) const {
        return grammar().category(Grammar::parsetag(el->get("style", "")));
    }
    AnyRef map(const AnyRef& r) const { return source_->remap(r, target_, o_.reverse); }
    void place(ParentElement* el) {
        if (placed_.insert(el).second) out_.push_back(el);
    }
    void chapterstart(size_t i);
    void pullchapter(int n);
    void element(ParentElement* el);
    void renumber(ParentElement* v, const AnyRef& src, const AnyRef& m);
    void mend();
};

void Reversifier::run() {
    for (size_t i = 0; i < kids_.size(); ++i) {
        if (kids_[i]->tag == "chapter") {
            chapterstart(i);
            continue;
        }
        ParentElement* el = kids_[i];
        element(el);
        if (i >= startindex_) place(el);
    }
    mend();
    root_->children = out_;
    for (ParentElement* c : out_) c->parent = root_;
}

void Reversifier::chapterstart(size_t i) {
    ParentElement* ch = kids_[i];
    const AnyRef cref = elref(ch, book_, 0);
    srcchapter_ = chapterof(firstof(cref));
    const AnyRef m = map(cref);
    size_t j = i + 1;
    if (firstof(m).verse.value_or(0) > 0) {
        // The chapter's start falls inside a verse of the target: that verse begins the
        // chapter's first verse paragraph.
        for (; j < kids_.size() && kids_[j]->tag != "chapter"; ++j) {
            ParentElement* p = kids_[j];
            if (p->tag != "para" || category(p) != "versepara") continue;
            ParentElement* v = p->makeelement("verse", {{"style", "v"}, {"number", numbertext(m)}});
            if (o_.keep) v->set("pubnumber", "");
            v->tail = std::move(p->text);
            p->text.clear();
            p->insert(0, v);
            madeverses_.emplace(v, m);
            break;
        }
    }
    startindex_ = kids_.size();
    for (j = i + 1; j < kids_.size(); ++j) {
        const ParentElement* p = kids_[j];
        if (p->tag == "chapter" || (hasversechild(p) && !(p->tag == "para" && category(p) == "sectionpara"))) {
            startindex_ = j;
            break;
        }
    }
}

// The chapter element of the target chapter n, with the headings that follow it, or a
// new chapter element when the source has none with that number.
void Reversifier::pullchapter(int n) {
    auto it = chapters_.find(n);
    if (it == chapters_.end()) {
        place(root_->makeelement("chapter", {{"style", "c"}, {"number", std::to_string(n)}}));
        return;
    }
    place(kids_[it->second]);
    for (size_t j = it->second + 1; j < kids_.size(); ++j) {
        ParentElement* p = kids_[j];
        if (p->tag != "para") break;
        std::string_view cat = category(p);
        if (cat == "sectionpara" || (cat == "versepara" && !hasversechild(p)))
            place(p);
        else
            break;
    }
}

void Reversifier::element(ParentElement* el) {
    std::vector<ParentElement*> verses;
    for (ParentElement* c : el->children)
        if (c->tag == "verse") verses.push_back(c);
    for (ParentElement* v : verses) {
        auto made = madeverses_.find(v);
        const bool leavealone = made != madeverses_.end();
        const AnyRef src = leavealone ? made->second : elref(v, book_, srcchapter_);
        const AnyRef m = leavealone ? made->second : map(src);
        const int mchap = chapterof(firstof(m));
        if (!current_ || mchap > chapterof(lastof(*current_))) {
            int vi = el->index(v);
            if (vi > 0 || !isempty(el->text)) {
                // The verse starts a new chapter: what comes before it stays in the old one.
                ParentElement* head = el->copy(false, nullptr, false);
                for (int k = 0; k < vi; ++k) {
                    head->children.push_back(el->children[static_cast<size_t>(k)]);
                    el->children[static_cast<size_t>(k)]->parent = head;
                }
                el->children.erase(el->children.begin(), el->children.begin() + vi);
                el->text.clear();
                place(head);
            }
            pullchapter(mchap);
        }
        if (!leavealone) renumber(v, src, m);
        current_ = m;
    }
}

// A verse that maps where the last one did joins it; one that maps to another number
// takes it.
void Reversifier::renumber(ParentElement* v, const AnyRef& src, const AnyRef& m) {
    // Verse 0 is the chapter's text before its first verse, which no verse marker names:
    // a verse that maps there gives up its marker and keeps its text.
    const bool versezero = std::holds_alternative<Ref>(m) && firstof(m).verse.value_or(-1) == 0;
    if (versezero || (current_ && m == *current_ && (!o_.keep || firstof(m).verse.value_or(0) == 0))) {
        removekeeptail(v);
        return;
    }
    const std::string mnum = numbertext(m);
    if (mnum == numbertext(src)) return;
    const std::string old = v->get("number", "");
    v->set("number", mnum);
    if (v->has("sid")) v->set("sid", str(m));
    if (o_.keep && firstof(m).verse.value_or(0) != 0) {
        const int chapter = chapterof(firstof(src));
        const bool chapchanged = chapter != chapterof(firstof(m));
        v->set("pubnumber", o_.chapnums && chapchanged ? fmt::format("{}:{}", chapter, old) : old);
    }
}

// Headings of a chapter whose verses all moved into another chapter are never pulled with
// a chapter element; they stay before the element that followed them, so no text is lost.
void Reversifier::mend() {
    for (size_t i = 0; i < kids_.size(); ++i) {
        ParentElement* el = kids_[i];
        if (placed_.count(el) || el->tag == "chapter") continue;
        auto before = out_.end();
        for (size_t j = i + 1; j < kids_.size() && before == out_.end(); ++j)
            if (placed_.count(kids_[j])) before = std::find(out_.begin(), out_.end(), kids_[j]);
        out_.insert(before, el);
        placed_.insert(el);
    }
}

}  // namespace

void reversify(ParentElement* root, const Versification* source, const Versification* target,
               const ReversifyOptions& opts) {
    if (!root || !source) return;
    if (target && source->issame_map(*target)) return;
    // End milestones name the old numbers and would stand at the old places; they are
    // made again from the new numbers when asked for (addesids).
    for (ParentElement* e : root->iter())
        if ((e->tag == "verse" || e->tag == "chapter") && e->has("eid") && !e->has("number")) removekeeptail(e);
    Reversifier(root, source, target, opts).run();
}

}  // namespace tarnel
