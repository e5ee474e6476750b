// Finding the chapters, heads and verses an `at` entry selects, by one walk over the
// book's \c and \v markers. A chapter is "\c N" and one more character; its text runs to
// the next chapter marker. A verse is "\v N" (with letters or a bridge after the number);
// its text runs from the marker to the next verse or chapter marker. A stretch that runs to
// the end of the book stops before a last line feed.
#include <glib.h>

#include <algorithm>
#include <climits>

#include "changes/changes.h"

namespace folvane::changes {

namespace {


size_t charlen(std::string_view t, size_t p) {
    return std::min<size_t>(static_cast<size_t>(g_utf8_skip[static_cast<unsigned char>(t[p])]), t.size() - p);
}

bool isdigit(char c) { return c >= '0' && c <= '9'; }

struct Marker {
    size_t pos;    // of the backslash
    size_t after;  // behind the number and the character after it
    bool chapter;
    int number;    // -1 when the marker has no number a scope can name
    std::string subverse;
    int last = -1;  // the end of a bridge written in the marker (\v 3-5)
};

// The number written at p ("0" or digits without a leading zero) and one more character
// after it, as "\c 3" and "\v 3" are told from "\c 30" and "\v 30".
int numberat(std::string_view t, size_t p, size_t& e, size_t& after) {
    e = p;
    while (e < t.size() && isdigit(t[e])) ++e;
    if (e == p || e >= t.size() || e - p > 9 || (t[p] == '0' && e - p > 1)) return -1;
    after = e + charlen(t, e);
    return std::stoi(std::string(t.substr(p, e - p)));
}

bool atleast(int c, int v, const std::string& sub, bool whole, const VersePoint& from) {
    if (c != from.chapter) return c > from.chapter;
    if (v != from.verse) return v > from.verse;
    return whole || from.subverse.empty() || (!sub.empty() && sub >= from.subverse);
}

bool atmost(int c, int v, const std::string& sub, bool whole, const VersePoint& to) {
    if (c != to.chapter) return c < to.chapter;
    if (v != to.verse) return v < to.verse;
    return whole || to.subverse.empty() || (!sub.empty() && sub <= to.subverse);
}

// The book's \c and \v markers (followed by white space) in order, and where each \c
// marker and each \c or \v marker stands.
std::vector<Marker> markersof(std::string_view t, std::vector<size_t>& cbounds, std::vector<size_t>& cvbounds) {
    std::vector<Marker> markers;
    for (size_t p = t.find('\\'); p != std::string_view::npos && p + 2 < t.size(); p = t.find('\\', p + 1)) {
        const char k = t[p + 1];
        if ((k != 'c' && k != 'v') || !spaceat(t, p + 2)) continue;
        if (k == 'c') cbounds.push_back(p);
        cvbounds.push_back(p);
        Marker m{p, p + 3, k == 'c', -1, {}};
        size_t s = p + 3;
        if (t[p + 2] == ' ') m.number = numberat(t, p + 3, s, m.after);
        if (!m.chapter && m.number >= 0) {
            while (s < t.size() && g_ascii_isalpha(t[s])) m.subverse += t[s++];
            size_t e, after;
            if (s < t.size() && t[s] == '-') m.last = numberat(t, s + 1, e, after);
        }
        markers.push_back(std::move(m));
    }
    return markers;
}

}  // namespace

std::map<std::pair<int, int>, int> versebridges(std::string_view text) {
    std::vector<size_t> cbounds, cvbounds;
    std::map<std::pair<int, int>, int> out;
    int chapter = -1;
    for (const Marker& m : markersof(text, cbounds, cvbounds)) {
        if (m.chapter)
            chapter = m.number;
        else if (chapter >= 0 && m.number >= 0 && m.last > m.number && m.last < 200)
            out.emplace(std::pair(chapter, m.number), m.last);
    }
    return out;
}

bool AtScope::hasverses() const {
    return std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.kind == Part::Verses; });
}

std::vector<std::pair<size_t, size_t>> AtScope::stretches(std::string_view t) const {
    std::vector<size_t> cbounds, cvbounds;  // every \c, and every \c or \v, followed by white space
    const std::vector<Marker> markers = markersof(t, cbounds, cvbounds);
    // The end of a stretch whose text starts at q: the first bound at or after q, or the
    // end of the book (before a last line feed).
    const size_t textend = !t.empty() && t.back() == '\n' ? t.size() - 1 : t.size();
    auto endfrom = [&](size_t q, const std::vector<size_t>& bounds) {
        const size_t b = *std::lower_bound(bounds.begin(), bounds.end(), q, std::less<>());
        return std::min(b, q <= textend ? textend : t.size());
    };
    cbounds.push_back(t.size());
    cvbounds.push_back(t.size());

    std::vector<std::pair<size_t, size_t>> out;
    int chapter = -1;  // the chapter the markers so far belong to
    for (const Marker& m : markers) {
        if (m.chapter) {
            chapter = m.number;
            if (chapter < 0) continue;
            for (const Part& part : parts) {
                if (part.kind == Part::Chapters && part.from.chapter <= chapter && chapter <= part.to.chapter) {
                    out.emplace_back(m.after, endfrom(m.after, cbounds));
                    break;
                }
                if (part.kind == Part::Head && part.from.chapter == chapter) {
                    out.emplace_back(m.after, endfrom(m.after, cvbounds));
                    break;
                }
            }
            continue;
        }
        if (chapter < 0 || m.number < 0) continue;
        int first = m.number, last = m.number;
        bool whole = false;  // a bridge: every subverse of its verses
        if (bridges) {
            if (auto it = bridges->find({chapter, m.number}); it != bridges->end()) {
                last = it->second;
                whole = true;
            }
        }
        for (const Part& part : parts) {
            if (part.kind == Part::Verses && atleast(chapter, last, m.subverse, whole, part.from) &&
                atmost(chapter, first, m.subverse, whole, part.to)) {
                out.emplace_back(m.pos, endfrom(m.after, cvbounds));
                break;
            }
        }
    }
    // A chapter may be given twice: keep the stretches apart.
    std::sort(out.begin(), out.end());
    size_t kept = 0;
    for (const auto& s : out)
        if (kept == 0 || s.first >= out[kept - 1].second) out[kept++] = s;
    out.resize(kept);
    return out;
}

}  // namespace folvane::changes
