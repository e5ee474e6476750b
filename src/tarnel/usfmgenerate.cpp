#include "tarnel/usfmgenerate.h"

#include <algorithm>
#include <array>
#include <ostream>

#include <fmt/format.h>

#include "errors.h"

namespace tarnel {

namespace {

// Form feeds and vertical tabs are text in a USX tree, so they are never trimmed.
inline bool isws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view lstrip(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isws(s[i])) ++i;
    return s.substr(i);
}

// The result is a view into the caller's text, as with lstrip, so that text must outlive it.
std::string_view rstrip(std::string_view s) {
    size_t n = s.size();
    while (n && isws(s[n - 1])) --n;
    return s.substr(0, n);
}

// Decodes one UTF-8 character at i (the text is valid UTF-8); i moves past it.
char32_t decode(std::string_view s, size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. For C2 A0, n is 2, C2 & 1F leaves 2, and (2 << 6) | 20 hex
    // gives A0 hex.
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below
    // cannot read past it.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

int hexdigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One member of a character-class body: an escape (\uXXXX, \UXXXXXXXX, \xHH, \x{H..} or a
// backslash before any character) or a literal character.
char32_t classchar(std::string_view s, size_t& i) {
    // A backslash at the very end has nothing to escape and stands for itself.
    if (s[i] != '\\' || i + 1 >= s.size()) return decode(s, i);
    char k = s[i + 1];
    // Reads at most maxn digits and stops at the first character that is not hexadecimal. The
    // count comes back in used, because the caller must step over exactly what was read.
    auto hexrun = [&](size_t from, size_t maxn, size_t& used) {
        char32_t v = 0;
        used = 0;
        while (used < maxn && from + used < s.size() && hexdigit(s[from + used]) >= 0)
            v = v * 16 + static_cast<char32_t>(hexdigit(s[from + used++]));
        return v;
    };
    size_t used = 0;
    if (k == 'u' || k == 'U') {
        char32_t v = hexrun(i + 2, k == 'u' ? 4 : 8, used);
        i += 2 + used;
        return v;
    }
    if (k == 'x') {
        if (i + 2 < s.size() && s[i + 2] == '{') {
            char32_t v = hexrun(i + 3, 8, used);
            // The closing brace is stepped over only if it is there: the comparison adds 1 or 0.
            // For \x{A0} that makes 3 + 2 + 1 = 6 characters.
            i += 3 + used + (i + 3 + used < s.size() && s[i + 3 + used] == '}');
            return v;
        }
        char32_t v = hexrun(i + 2, 2, used);
        i += 2 + used;
        return v;
    }
    // Any other escaped character loses its backslash and is taken literally, so \- is a plain
    // hyphen and \d is just the letter d.
    i += 1;
    return decode(s, i);
}

// closed only says whether the source had a closing marker, which is written or not.
const std::array<std::string_view, 8> kExcluded = {"style",  "status", "title",   "caller",
                                                   "number", "code",   "version", "closed"};

// The empty test comes first because name[0] is read right after it. A name that starts with a
// blank is left out too.
bool excluded(std::string_view name) {
    return name.empty() || name[0] == ' ' || std::find(kExcluded.begin(), kExcluded.end(), name) != kExcluded.end();
}

// Stops at the first character that is not a digit, so 12a gives 12 and text without a leading
// digit gives 0. The bound on v keeps the result at 999999999 or below, which fits an int.
int leadingint(std::string_view s) {
    int v = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 100000000) v = v * 10 + (s[i++] - '0');
    return v;
}

// The last number of a verse such as 4-5 or 12a.
int lastverse(std::string_view s) {
    // For 4-5 the part after the last dash gives 5. When that part is missing or has no leading
    // number, as in 4-, the number at the front is used instead, here 4.
    size_t dash = s.rfind('-');
    if (dash != std::string_view::npos && dash + 1 < s.size()) {
        int v = leadingint(s.substr(dash + 1));
        if (v) return v;
    }
    return leadingint(s);
}

class Generator {
public:
    Generator(Emitter& em, const Grammar& g, const USFMGenOptions& o) : em_(em), g_(g), opts_(o) {
        lastel_ = o.lastel;
        book_ = o.book;
        if (o.curref) {
            // A book given directly in the options wins over the one in curref.
            if (o.curref->book) book_ = book_.empty() ? *o.curref->book : book_;
            chap_ = o.curref->chapter.value_or(0);
            verse_ = o.curref->verse.value_or(0);
        }
    }

    void setversion(Version v, bool real) {
        // A version between 3.1 and 3.2 (3.1.1) is written by the 3.1 rules.
        version_ = std::move(v);
        realversion_ = real;
        // Cached because nearly every layout choice asks for it. Set version_ only through this
        // method, or the two will disagree.
        v32_ = versionAtLeast(version_, {3, 2});
    }

    // With a sink, what is written so far goes to it in pieces as the walk goes on, so
    // that the whole text is never held at once.
    void run(const ParentElement* root, std::ostream* sink = nullptr) {
        if (!v32_ && em_.hasescapes()) em_.setescapes({});
        sink_ = sink;
        visit(root);
        drain(0);
    }

    // After a full walk lastel is the root itself, since end ran on it last. Its tail is left for
    // the caller to pass on through the options of the next run.
    USFMGenResult result() const {
        USFMGenResult r;
        r.lastel = lastel_;
        if (!book_.empty()) r.curref.book = book_;
        r.curref.chapter = chap_;
        r.curref.verse = verse_;
        return r;
    }

private:
    Emitter& em_;
    const Grammar& g_;
    const USFMGenOptions& opts_;
    const ParentElement* lastel_ = nullptr;
    std::string book_;
    int chap_ = 0, verse_ = 0;
    int versefirst_ = 0;  // the first verse of the current one, which may be a bridge
    Version version_;
    bool realversion_ = false;
    bool usfmline_ = false;  // a \usfm line has been written
    bool v32_ = true;
    bool prespace_ = false;
    std::string notecat_;
    std::string tmp_;
    std::ostream* sink_ = nullptr;

    void drain(size_t atleast) {
        if (sink_ && em_.out.size() > atleast) {
            sink_->write(em_.out.data(), static_cast<std::streamsize>(em_.out.size()));
            em_.out.clear();
        }
    }

    std::string_view style(const ParentElement* e) const {
        const std::string* s = e->get("style");
        return s ? std::string_view(*s) : std::string_view();
    }

    // Writes the held tail at most once: lastel_ is cleared even when trimming leaves nothing.
    // Trimming is asked for where a line break makes trailing blanks pointless.
    void pendingtail(bool trim) {
        if (!lastel_) return;
        std::string_view t = lastel_->tail;
        if (trim) t = rstrip(t);
        if (!t.empty()) em_.write(t, true);
        lastel_ = nullptr;
    }

    // "|" then a bare default value or name="value" pairs; a front list ends with "|".
    void attribs(const ParentElement* e, bool front, std::initializer_list<std::string_view> more = {}) {
        std::vector<std::pair<std::string_view, std::string_view>> left;
        for (auto& [k, v] : e->attrib) {
            std::string_view name = k.view();
            // The names in more are those the caller writes itself or wants dropped.
            if (excluded(name) || std::find(more.begin(), more.end(), name) != more.end()) continue;
            // USFM calls a figure's file src. Renaming here, before the default is looked up,
            // means that both the comparison and the written pair use the USFM name.
            if (e->tag == "figure" && name == "file") name = "src";
            left.emplace_back(name, v);
        }
        if (left.empty()) return;
        tmp_.assign("|");
        std::string_view st = style(e);
        std::string_view def = g_.defattrib(st);
        // The default is looked up under the full style first and under its parsed form only if
        // that finds nothing.
        if (def.empty()) def = g_.defattrib(Grammar::parsetag(st));
        // The short form works only for a lone default attribute, since a bare value carries no
        // name. If the default is lemma, then lemma="grace" alone gives |grace, but with a second
        // attribute both are written as name="value" pairs.
        if (left.size() == 1 && !def.empty() && left[0].first == def) {
            tmp_ += escapeattrib(left[0].second);
        } else {
            bool first = true;
            for (auto& [k, v] : left) {
                if (!first) tmp_ += ' ';
                first = false;
                tmp_.append(k);
                tmp_ += "=\"";
                tmp_ += escapeattrib(v);
                tmp_ += '"';
            }
        }
        if (front) tmp_ += '|';
        // Written as markup, not as text, or the bars would be escaped. The values have already
        // been through escapeattrib.
        em_.write(tmp_);
    }

    void vidline(const ParentElement* e) {
        const std::string* vid = e->get("vid");
        if (!vid) return;
        AnyRef r = Ref::fromText(*vid);
        const Ref* rp = std::get_if<Ref>(&r);
        const Ref& first = rp ? *rp : std::get<RefRange>(r).first;
        const Ref& last = rp ? *rp : std::get<RefRange>(r).last;
        if (!v32_) {
            // A paragraph that goes on with the current verse, or a bridge it is part of,
            // or starts the next one needs no line of its own.
            int c = first.chapter.value_or(0), v = first.verse.value_or(0);
            bool near = (c == chap_ && v >= versefirst_ && v <= verse_ + 1) || (c == chap_ + 1 && v == 1);
            if (!near || opts_.forcevid) {
                em_.write("\\vid|" + std::visit([](const auto& x) { return x.str(); }, r) + "\\*\n");
            }
        }
        if (last.chapter) chap_ = *last.chapter;
        if (last.verse) verse_ = *last.verse;
        versefirst_ = first.chapter == last.chapter ? first.verse.value_or(verse_) : verse_;
    }

    // Tells whether an element starts a line of its own. One without a style writes no marker and
    // so does not count.
    static bool blocklike(const ParentElement* c) {
        if (c->tag != "chapter" && c->tag != "para" && c->tag != "row" && c->tag != "sidebar") return false;
        const std::string* s = c->get("style");
        return s && !s->empty();
    }

    // The marker of a chapter or verse: its own style where that is a form of \c or \v
    // (\c_x reads as a chapter of style c_x), else the plain marker.
    void numbermarker(std::string_view st, bool chapter) {
        const std::string_view plain = chapter ? "c" : "v";
        em_.write("\\");
        em_.write(Grammar::parsetag(st) == plain && st.find_first_of(" \t\n\\|*") == std::string_view::npos ? st : plain);
    }

    void numbers(const ParentElement* e, std::string_view st, bool chapter) {
        numbermarker(st, chapter);
        em_.write(" ");
        em_.write(e->get("number", ""));
        if (const std::string* alt = e->get("altnumber")) {
            em_.write(chapter ? " \\ca " : " \\va ");
            em_.write(*alt);
            em_.write(chapter ? "\\ca*" : "\\va*");
        }
        if (const std::string* pub = e->get("pubnumber")) {
            em_.write(chapter ? " \\cp " : " \\vp ");
            em_.write(*pub, true);
            em_.write(chapter ? "\n" : "\\vp*");
        }
    }

    void start(const ParentElement* e) {
        const std::string& tag = e->tag;
        bool trim = (blocklike(e)) || tag == "table";
        const ParentElement* prev = lastel_;  // the sibling just ended, if any
        pendingtail(trim);
        std::string_view st = style(e);
        bool frontlist = v32_;
        if (tag == "chapter" || tag == "verse") {
            frontlist = false;
            if (st.empty()) return;
            bool chapter = tag == "chapter";
            if (!v32_) {
                numbers(e, st, chapter);
            } else {
                numbermarker(st, chapter);
                // Start and end identifiers are made again from the numbers when USX is written.
                attribs(e, true, {"sid", "eid"});
                em_.write(" ");
                em_.write(e->get("number", ""));
            }
            if (!chapter) em_.write(" ");
            int n = leadingint(e->get("number", ""));
            if (chapter) {
                chap_ = n;
                verse_ = versefirst_ = 0;
            } else {
                verse_ = lastverse(e->get("number", ""));
                versefirst_ = std::min(n, verse_);
            }
        } else if (tag == "book") {
            em_.write("\\id ");
            book_ = e->get("code", "");
            em_.write(book_);
            prespace_ = true;
        } else if (tag == "para" || tag == "row") {
            vidline(e);
            bool lf = isempty(e->text) && !e->children.empty() && blocklike(e->children[0]);
            em_.tag(e, lf ? "\n" : " ");
        } else if (tag == "char" || tag == "link") {
            if (nested(e)) {
                em_.write("\\+");
                em_.write(st);
                em_.write(" ");
            } else {
                em_.tag(e);
            }
        } else if (tag == "note" || tag == "sidebar") {
            frontlist = false;
            em_.tag(e, "");
            if (v32_) {
                if (tag == "note")
                    attribs(e, true, {"category"});
                else
                    attribs(e, true);
            }
            if (tag == "note") {
                em_.write(" ");
                em_.write(e->get("caller", ""), true);
                em_.write(" ");
                if (const std::string* cat = e->get("category")) {
                    // The category is the one attribute of a note that has its own marker.
                    em_.write("\\cat ");
                    em_.write(*cat, true);
                    em_.write("\\cat*");
                }
                notecat_ = g_.category(Grammar::parsetag(st));
            } else {
                // Before 3.2 a sidebar's category has its own marker, as a note's has.
                if (const std::string* cat = e->get("category"); cat && !v32_) {
                    em_.write(" \\cat ");
                    em_.write(*cat, true);
                    em_.write("\\cat*");
                }
                em_.write("\n");
            }
        } else if (tag == "unmatched") {
            em_.tag(e, "");
        } else if (tag == "figure") {
            em_.tag(e);
        } else if (tag == "cell") {
            em_.tag(e);
        } else if (tag == "optbreak") {
            // A text that ends in a slash would run into the break's two, and the break
            // would be read a slash early: its last slash is escaped on its own ("/" as
            // "\/", "//" as "\/\/").
            std::string_view before;
            if (prev && prev->parent == e->parent)
                before = prev->tail;
            else if (e->parent && e->parent->children.front() == e)
                before = e->parent->text;
            if (!before.empty() && before.back() == '/' && !em_.out.empty() && em_.out.back() == '/')
                em_.out.insert(em_.out.size() - 1, "\\");
            em_.write("//");
        } else if (tag == "ms") {
            frontlist = false;
            em_.tag(e, "");
            attribs(e, false, {"x-bare"});
            bool bare = g_.category(Grammar::parsetag(st)) != "milestone" && e->attrib.size() == 2 &&
                        e->get("x-bare", "") == "true";
            if (!bare)
                em_.write("\\*");
            else if (e->tail.empty() || (e->tail[0] != ' ' && e->tail[0] != '\n'))
                em_.write(" ");
        } else if (tag == "ref") {
            // A generated ref has no marker of its own, so no attribute list either.
            if (isgen(e))
                frontlist = false;
            else
                em_.write("\\ref ");
        } else if (tag == "usx") {
            frontlist = false;
            // A version the caller asked for wins over the document's own.
            if (!opts_.version.empty()) {
            } else if (const std::string* v = e->get("version")) {
                setversion(parseversion(*v), true);
            } else {
                setversion({3, 1}, true);
            }
        } else if (tag == "table") {
            frontlist = false;
        } else if (tag == "periph") {
            frontlist = false;
            em_.write("\\periph");
            if (const std::string* alt = e->get("alt")) {
                em_.write(" ");
                em_.write(*alt, true);
            }
            // Every attribute but alt goes in the list on the \periph line, in every version.
            attribs(e, false, {"alt"});
            em_.write("\n");
        } else {
            throw folvane::SyntaxError(tag);
        }
        // A paragraph's verse identifier is made again from the verses when USX is written.
        if (frontlist && (tag == "para" || tag == "row"))
            attribs(e, true, {"vid"});
        else if (frontlist && tag != "book")
            attribs(e, true);
        if (!isempty(e->text)) {
            if (prespace_) {
                em_.write(" ");
                em_.write(e->children.empty() ? rstrip(lstrip(e->text)) : std::string_view(e->text), true);
                prespace_ = false;
            } else if (tag == "para" && st == "rem" && remraw()) {
                em_.write(lstrip(e->text));
            } else {
                em_.write(lstrip(e->text), true);
            }
        } else if (tag == "book") {
            // Only the book code's own line needs the blank; nothing follows it here.
            prespace_ = false;
        }
    }

    // From 3.2 a remark's line is read as it stands, markers, escapes and tildes and all:
    // so it is written as it stands. A reader takes the 3.2 rules unless a \usfm line
    // (written from 3.1, after the book's id line) has said otherwise: a remark with no
    // such line before it is read as it stands too.
    bool remraw() const { return v32_ || !usfmline_; }

    // Accepts true in any mix of upper and lower case. The length test first avoids copying other
    // values.
    static bool isgen(const ParentElement* e) {
        const std::string* g = e->get("gen");
        if (!g || g->size() != 4) return false;
        std::string l = *g;
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l == "true";
    }

    bool notclosed(const ParentElement* e) const {
        if (e->tag != "char" || notecat_.empty()) return false;
        auto cat = g_.category(Grammar::parsetag(style(e)));
        if (!((cat == "footnotechar" && notecat_ == "footnote") ||
              (cat == "crossreferencechar" && notecat_ == "crossreference")))
            return false;
        // Left open, a note character would take its tail (even a blank one) as its own
        // text; one with attributes to carry is closed too, so they are not lost.
        if (!e->tail.empty()) return false;
        return v32_ || (!carriesattribs(e) && !beforenotelist(e));
    }

    // The last child of a note whose attribute list follows it (before 3.2): left open, it
    // would take that list as its own.
    bool beforenotelist(const ParentElement* e) const {
        const ParentElement* p = e->parent;
        return !v32_ && p && p->tag == "note" && p->children.back() == e && carriesattribs(p, "category");
    }

    // Whether an element has attributes to write besides the excluded ones and `also`.
    static bool carriesattribs(const ParentElement* e, std::string_view also = {}) {
        return std::any_of(e->attrib.begin(), e->attrib.end(), [&](const auto& kv) {
            return !excluded(kv.first.view()) && kv.first.view() != also;
        });
    }

    // A run inside another run is written with "+", so that a reader does not close the
    // outer one at its marker; a note's own runs stand directly in the note.
    static bool nested(const ParentElement* e) {
        return e->parent && (e->parent->tag == "char" || e->parent->tag == "link");
    }

    // A run the source left open (closed="false") is written open again, when nothing
    // follows it inside its parent that a missing closing marker would pull into it, and
    // no attribute needs the closing list (before 3.2).
    bool leftopen(const ParentElement* e) const {
        const std::string* c = e->get("closed");
        return c && *c == "false" && isempty(e->tail) && (!e->parent || e->parent->children.back() == e) &&
               (v32_ || !carriesattribs(e)) && !beforenotelist(e);
    }

    void end(const ParentElement* e) {
        const std::string& tag = e->tag;
        bool block = tag == "para" || tag == "row" || tag == "sidebar" || tag == "book" || tag == "chapter";
        if (block) {
            pendingtail(true);
            em_.write("\n");
        } else {
            pendingtail(false);
        }
        if (tag == "note") {
            // Before 3.2 a note's attributes, but its category, close it, as a char's do.
            if (!v32_) attribs(e, false, {"category"});
            em_.write("\\");
            em_.write(style(e));
            em_.write("*");
            notecat_.clear();
        } else if (tag == "char" || tag == "link" || tag == "figure") {
            if (!notclosed(e) && !leftopen(e)) {
                if (!v32_) attribs(e, false);
                em_.write(tag != "figure" && nested(e) ? "\\+" : "\\");
                em_.write(style(e));
                em_.write("*");
            }
        } else if (tag == "sidebar") {
            em_.write("\\");
            em_.write(style(e));
            em_.write("e\n");
        } else if (tag == "ref") {
            if (!isgen(e)) {
                attribs(e, false);
                em_.write("\\ref*");
            }
        } else if (tag == "book") {
            em_.write("\n");
            if (realversion_ && versionAtLeast(version_, {3, 1})) {
                std::string v;
                for (size_t i = 0; i < version_.size(); ++i) v += (i ? "." : "") + std::to_string(version_[i]);
                em_.write("\\usfm " + v + "\n");
                usfmline_ = true;
            }
        }
        lastel_ = e;
    }

    void visit(const ParentElement* root) {
        std::vector<std::pair<const ParentElement*, size_t>> stack;
        start(root);
        stack.emplace_back(root, 0);
        while (!stack.empty()) {
            auto& [e, i] = stack.back();
            if (i < e->children.size()) {
                const ParentElement* c = e->children[i++];
                start(c);
                stack.emplace_back(c, 0);
                continue;
            }
            end(e);
            stack.pop_back();
            drain(1 << 16);
        }
    }

public:
    // Splits at the dots, so 3.1.1 gives {3, 1, 1}. A part with no leading digits gives 0, and an
    // empty string gives {0}, so the result is never empty.
    static Version parseversion(const std::string& v) {
        Version res;
        size_t a = 0;
        while (a <= v.size()) {
            size_t b = v.find('.', a);
            res.push_back(leadingint(std::string_view(v).substr(a, b == std::string::npos ? v.npos : b - a)));
            if (b == std::string::npos) break;
            a = b + 1;
        }
        return res;
    }
};

}  // namespace

// Works byte by byte, which is fine for UTF-8, since no byte of a longer character equals one of
// the three signs.
std::string escapeattrib(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\' || c == '|' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The output string is kept by reference and must outlive the emitter.
Emitter::Emitter(std::string& o, std::string_view escapes, bool nt) : out(o), notilde(nt) { setescapes(escapes); }

// Replaces the earlier ranges; an empty body leaves none.
void Emitter::setescapes(std::string_view body) {
    ranges_.clear();
    size_t i = 0;
    while (i < body.size()) {
        char32_t a = classchar(body, i);
        char32_t b = a;
        // A hyphen makes a range only with something after it. In a-c it joins a and c, while in
        // a- it is read as a character of its own on the next pass.
        if (i + 1 < body.size() && body[i] == '-') {
            ++i;
            b = classchar(body, i);
        }
        // A range written backwards, such as c-a, shrinks to its first character.
        ranges_.emplace_back(a, std::max(a, b));
    }
}

bool Emitter::escaped(char32_t cp) const {
    for (auto& [a, b] : ranges_)
        if (cp >= a && cp <= b) return true;
    return false;
}

void Emitter::escape(std::string& o, std::string_view s) const {
    const bool wide = !ranges_.empty();
    size_t i = 0;
    while (i < s.size()) {
        // Plain runs are copied whole.
        size_t j = i;
        while (j < s.size()) {
            char c = s[j];
            if (c == '\\' || c == '|' || c == '~' || (c == '/' && j + 1 < s.size() && s[j + 1] == '/') ||
                (c == '\xC2' && !notilde) || (wide && (static_cast<unsigned char>(c) & 0x80)))
                break;
            ++j;
        }
        o.append(s.data() + i, j - i);
        if (j >= s.size()) break;
        char c = s[j];
        if (c == '\\' || c == '|' || c == '~') {
            o += '\\';
            o += c;
            i = j + 1;
            continue;
        }
        if (c == '/') {
            // "\//" is read as two slashes only when no third follows: in a longer run
            // each slash but the last two is escaped on its own.
            if (j + 2 < s.size() && s[j + 2] == '/') {
                o += "\\/";
                i = j + 1;
            } else {
                o += "\\//";
                i = j + 2;
            }
            continue;
        }
        size_t k = j;
        char32_t cp = decode(s, k);
        if (cp == 0xA0 && !notilde)
            o += '~';
        else if (wide && escaped(cp))
            o += cp > 0xFFFF ? fmt::format("\\U{:08X}", static_cast<uint32_t>(cp))
                             : fmt::format("\\u{:04X}", static_cast<uint32_t>(cp));
        else
            o.append(s.data() + j, k - j);
        i = k;
    }
}

// Folding sees only the string of this call, so line feeds from separate calls are not merged.
// Without a line feed, blanks stay as they are.
void Emitter::write(std::string_view s, bool text) {
    if (s.empty()) return;
    if (text) {
        buf_.clear();
        escape(buf_, s);
        s = buf_;
    }
    size_t lf = s.find('\n');
    if (lf == std::string_view::npos) {
        out.append(s);
        return;
    }
    size_t i = 0;
    while (lf != std::string_view::npos) {
        // Widens the line feed to all the whitespace around it but not back past i, so "a \n\n b"
        // comes out as a, one line feed, b.
        size_t a = lf, b = lf + 1;
        while (a > i && isws(s[a - 1])) --a;
        while (b < s.size() && isws(s[b])) ++b;
        out.append(s.data() + i, a - i);
        out += '\n';
        i = b;
        lf = s.find('\n', i);
    }
    out.append(s.data() + i, s.size() - i);
}

void Emitter::tag(const ParentElement* el, std::string_view sep) {
    const std::string* st = el->get("style");
    if (!st) return;
    out += '\\';
    const std::string* span = el->tag == "cell" ? el->get("colspan") : nullptr;
    if (span) {
        size_t d = st->size();
        while (d && (*st)[d - 1] >= '0' && (*st)[d - 1] <= '9') --d;
        int first = leadingint(std::string_view(*st).substr(d));
        int n = leadingint(*span);
        out += *st;
        // A span of one is written as a range too, so that it reads back as a span.
        if (d < st->size() && n >= 1) {
            out += '-';
            out += std::to_string(first + n - 1);
        }
    } else {
        out += *st;
    }
    out.append(sep);
}

namespace {

USFMGenResult generate(std::string& out, const ParentElement* root, const Grammar* grammar,
                       const USFMGenOptions& opts, std::ostream* sink) {
    const Grammar& g = grammar ? *grammar : Grammar::standard();
    Emitter own(out, opts.escapes, opts.notilde);
    Emitter& em = opts.emitter ? *opts.emitter : own;
    Generator gen(em, g, opts);
    if (!opts.version.empty())
        gen.setversion(opts.version, true);
    else if (const std::string* v = root->get("version"))
        gen.setversion(Generator::parseversion(*v), true);
    else
        gen.setversion({100}, false);
    gen.run(root, sink);
    return gen.result();
}

}  // namespace

USFMGenResult usx2usfm(std::string& out, const ParentElement* root, const Grammar* grammar,
                       const USFMGenOptions& opts) {
    return generate(out, root, grammar, opts, nullptr);
}

USFMGenResult usx2usfm(std::ostream& out, const ParentElement* root, const Grammar* grammar,
                       const USFMGenOptions& opts) {
    // A caller's own emitter keeps what it is given; otherwise the text goes to the stream
    // as it is made.
    if (opts.emitter) return generate(opts.emitter->out, root, grammar, opts, nullptr);
    std::string s;
    return generate(s, root, grammar, opts, &out);
}

}  // namespace tarnel
