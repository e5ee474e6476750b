/*
 * Ties the elements of a USX tree to the verses they belong to. addesids changes the tree: it
 * gives chapters and verses a sid, places eid milestones where they end and, through parawalk,
 * marks continuing paragraphs with a vid. addorncv and addindexes leave the tree as it is and
 * return tables that point into it, so the results are of use just while those elements exist.
 * Both pass over elements with an eid when looking for the start of a chapter or verse, so end
 * milestones do not disturb them.
 */
#include "tarnel/usxmilestones.h"

#include <algorithm>
#include <array>
#include <set>

#include "utils/logging.h"

namespace tarnel {

namespace {

// Paragraph styles that never start a verse's text.
bool sectionOrNonVerse(std::string_view s) {
    static const std::set<std::string_view> kinds = {
        "ms",  "mse", "ms1", "ms2", "ms2e", "ms3", "ms3e", "mr",  "s",   "s1",   "s2",  "s3",  "s4",
        "s1e", "s2e", "s3e", "s4e", "sr",   "r",   "sp",   "sd",  "sd1", "sd2",  "sd3", "sd4", "periph",
        "iex", "ip",  "mte", "mte1", "mte2", "cl", "cd",   "lit", "cp",  "pb",   "p1",  "p2",  "k1",
        "k2",  "rem", "sts", "qa"};
    return kinds.count(s) > 0;
}

bool isblock(const ParentElement* e) { return e->tag == "para" || e->tag == "table" || e->tag == "row"; }

// The paragraph (or other block) that holds an element.
ParentElement* holder(ParentElement* e) {
    for (ParentElement* p = e->parent; p; p = p->parent)
        if (p->tag == "para") return p;
    return e->parent;
}

ParentElement* endmilestone(ParentElement* near, std::string_view tag, const std::string& sid) {
    return near->makeelement(tag, {{"eid", sid}});
}

// Places the end of the verse held in `from` and gives the paragraphs that continue it
// their vid. target is the paragraph holding the next verse (null at the end of the book).
void parawalk(ParentElement* from, ParentElement* target, ParentElement* newverse, const std::string& sid) {
    ParentElement* last = from;
    // Heads and blank blocks wait here until it is known whether the verse goes on after them.
    // With verse 3 in a p, then s1, q, s1 and a p opening with verse 4, the first s1 and the q get
    // the vid, the second s1 gets none and the milestone goes to the end of the q.
    std::vector<ParentElement*> held;
    if (from->parent && from != target) {
        ParentElement* parent = from->parent;
        int idx = parent->index(from);
        for (size_t i = static_cast<size_t>(idx) + 1; i < parent->children.size(); ++i) {
            ParentElement* s = parent->children[i];
            if (s->tag == "chapter") break;
            if (!isblock(s)) {
                if (s == target) break;
                continue;
            }
            if ((s->tag == "para" && sectionOrNonVerse(s->get("style", ""))) ||
                (s->children.empty() && isempty(s->text))) {
                held.push_back(s);
            } else {
                bool startswithverse = s == target && isempty(s->text) && !s->children.empty() &&
                                       s->children[0] == newverse;
                if (!startswithverse) {
                    held.push_back(s);
                    for (ParentElement* h : held) h->set("vid", sid);
                    held.clear();
                    last = s;
                }
            }
            if (s == target) break;
        }
    }
    ParentElement* ms = endmilestone(from, "verse", sid);
    // The verse runs on into the paragraph of the next one, so it ends right before that verse.
    // This also covers two verses in one paragraph under different parents, where from equals
    // target.
    if (target && last == target && newverse) {
        newverse->addprevious(ms);
    } else if (last->tag == "table") {
        ParentElement* deep = last;
        while (!deep->children.empty() && deep->children.back()->tag != "verse") deep = deep->children.back();
        deep->append(ms);
    } else {
        last->append(ms);
    }
}

}  // namespace

// Returns null when the root has no direct book child, though the version may have been set by
// then. Verse sids take the form GEN 1:3, with chapter 0 before the first chapter.
ParentElement* addesids(ParentElement* root, bool force) {
    if (!root->has("version")) root->set("version", "3.0");
    ParentElement* bookel = nullptr;
    for (ParentElement* c : root->children)
        if (c->tag == "book") {
            bookel = c;
            break;
        }
    if (!bookel) return nullptr;
    std::string book = bookel->get("code", "UNK");
    if (book.empty()) book = "UNK";
    for (auto& ch : book) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    bookel->set("code", book);

    // Chapter end milestones are made afresh, so a second run does not double them.
    for (ParentElement* e : root->iter())
        if (e->tag == "chapter" && e->has("eid")) {
            // The text after the milestone is first joined to what stands before it, so that it
            // stays in the document.
            if (ParentElement* prev = e->getprevious())
                prev->tail += e->tail;
            else
                e->parent->text += e->tail;
            e->parent->remove(e);
        }

    std::string chapter = "0";
    ParentElement* lastverse = nullptr;
    ParentElement* reuse = nullptr;
    std::vector<ParentElement*> chapters;
    for (ParentElement* e : root->iter()) {
        if (e->tag == "chapter") {
            chapter = e->get("number", "0");
            e->set("sid", book + " " + chapter);
            chapters.push_back(e);
        } else if (e->tag == "verse") {
            // With force an end milestone found here is kept and given the sid of the open verse
            // once the next verse or the end is reached. Without force it closes that verse as it
            // stands.
            if (e->has("eid")) {
                if (force)
                    reuse = e;
                else
                    lastverse = nullptr;
                continue;
            }
            std::string sid = book + " " + chapter + ":" + e->get("number", "");
            e->set("sid", sid);
            if (lastverse) {
                std::string prevsid = lastverse->get("sid", "");
                if (reuse) {
                    reuse->set("eid", prevsid);
                    reuse = nullptr;
                } else if (lastverse->parent == e->parent) {
                    e->addprevious(endmilestone(e, "verse", prevsid));
                } else {
                    parawalk(holder(lastverse), holder(e), e, prevsid);
                }
            }
            lastverse = e;
        }
    }
    if (lastverse) {
        if (reuse)
            reuse->set("eid", lastverse->get("sid", ""));
        else
            parawalk(holder(lastverse), nullptr, nullptr, lastverse->get("sid", ""));
    }
    // Done after the loop, when the chapters have their sids: GEN 1 ends right before chapter 2,
    // and the last chapter at the end of the root.
    for (size_t i = 1; i < chapters.size(); ++i)
        chapters[i]->addprevious(endmilestone(root, "chapter", chapters[i - 1]->get("sid", "")));
    if (!chapters.empty()) root->append(endmilestone(root, "chapter", chapters.back()->get("sid", "")));
    return root;
}

namespace {

std::string digitsonly(std::string_view s) {
    std::string r;
    for (char c : s)
        if ((c >= '0' && c <= '9') || c == '-') r += c;
    return r.empty() ? "0" : r;
}

// Tries the number as written, then its digits and hyphens, then 0, so 3a-4b can fall back to 3-4.
// An exception from fromText just leads to the next form, and a hand-built verse 0 ends the chain.
AnyRef verseref(const std::string& book, int chapter, const std::string& verse) {
    std::string base = book + " " + std::to_string(chapter) + ":";
    for (const std::string& v : {verse, digitsonly(verse), std::string("0")}) {
        try {
            return Ref::fromText(base + v);
        } catch (const std::exception&) {
        }
    }
    Ref r;
    r.book = book;
    r.chapter = chapter;
    r.verse = 0;
    return r;
}

}  // namespace

Annotation addorncv(ParentElement* root, const Grammar* grammar) {
    Annotation res;
    if (root->children.empty()) {
        folvane::utils::logger("usxmilestones")->warn("root is empty!");
        return res;
    }
    const Grammar& g = grammar ? *grammar : Grammar::standard();
    std::string book = root->children[0]->get("code", "UNK");
    std::optional<AnyRef> cur;
    int chapter = 0;
    std::vector<ParentElement*> held;
    // A later call overwrites an earlier one, and visit relies on this: a paragraph first gets one
    // reference throughout, then the elements from its next verse on are set again as they are
    // reached.
    auto setref = [&](ParentElement* e) { res.refs[e] = RefPos(e->pos, *cur); };
    auto forverse = [&](ParentElement* v) {
        AnyRef r = verseref(book, chapter, v->get("number", ""));
        if (auto* rr = std::get_if<RefRange>(&r)) {
            // The verses of a bridge such as 4-6 each lead to the whole range. The limit of 200
            // keeps a mistyped 1-9999 from filling the table.
            int lastv = rr->last.verse.value_or(0);
            std::string firstkey = rr->first.str();
            if (lastv < 200 && !res.bridges.count(firstkey))
                for (const Ref& one : *rr) res.bridges.emplace(one.str(), *rr);
        }
        cur = r;
    };
    std::function<void(ParentElement*)> visit = [&](ParentElement* e) {
        if (e->tag == "chapter" && !e->has("eid")) {
            // A chapter number without digits counts as chapter 0.
            chapter = leadingdigits(e->get("number", ""));
            Ref r;
            r.book = book;
            r.chapter = chapter;
            r.verse = 0;
            cur = r;
        } else if (e->tag == "para") {
            auto cat = g.category(Grammar::parsetag(e->get("style", "")));
            if (cat == "sectionpara" || cat == "title") {
                // A head waits for the paragraph after it and takes that paragraph's reference in
                // place of the one from the verse before.
                held.push_back(e);
            } else {
                if (isempty(e->text) && !e->children.empty() && e->children[0]->tag == "verse" &&
                    !e->children[0]->has("eid"))
                    forverse(e->children[0]);
                if (cur) {
                    e->walk([&](ParentElement* d) { setref(d); });
                    for (ParentElement* h : held) h->walk([&](ParentElement* d) { setref(d); });
                }
                held.clear();
            }
        } else if (e->tag == "verse" && !e->has("eid") && cur) {
            forverse(e);
        }
        if (cur) setref(e);
        for (ParentElement* c : e->children) visit(c);
    };
    for (ParentElement* c : root->children) visit(c);
    if (cur)
        for (ParentElement* h : held) h->walk([&](ParentElement* d) { setref(d); });
    return res;
}

Indexes addindexes(ParentElement* root) {
    Indexes res;
    // The empty slot 0 makes chapters[n] chapter n. Gaps repeat the chapter before: with chapters
    // 1 and 4, slots 2 and 3 give chapter 1.
    res.chapters.push_back(nullptr);
    for (ParentElement* e : root->iter()) {
        if (e == root) continue;
        if (const std::string* aid = e->get("aid")) res.ids["a." + *aid] = e;
        if (e->tag == "char" && e->get("style", "") == "k") {
            std::string key;
            if (const std::string* k = e->get("key")) {
                key = *k;
            } else {
                // Blanks are dropped, so the keyword "living water" is stored as k.livingwater.
                for (char c : e->text)
                    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') key += c;
            }
            // A keyword with neither text nor key has nothing to be found by.
            if (!key.empty()) res.ids["k." + key] = e;
        }
        if (e->tag == "chapter" && !e->has("eid")) {
            size_t n = static_cast<size_t>(leadingdigits(e->get("number", "")));
            // The table grows up to the chapter number, so an outsized one is skipped.
            if (n > 100000) continue;
            while (res.chapters.size() <= n) res.chapters.push_back(res.chapters.back());
            res.chapters[n] = e;
        }
    }
    return res;
}

}  // namespace tarnel
