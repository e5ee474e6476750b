/*
 * Reads, writes, compares and steps through single scripture references, kept as optional fields
 * from product and book down to marker steps. fromText goes through a RefList, while at() runs
 * parse() directly, which matches one of the PCRE2 grammars and fills the upper fields from a
 * context reference. str() is the way back: it writes what differs from a context and falls back
 * to the full form when the short one would read differently. The verse arithmetic uses the
 * reference's own versification or else a shared default that is loaded on first need. In chapter,
 * verse, word and character, -1 stands for the end.
 */
#include "tarnel/ref.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>

#include "errors.h"
#include "tarnel/refgrammar.h"
#include "tarnel/reference.h"
#include "tarnel/versification.h"
#include "utils/logging.h"

namespace tarnel {

using namespace detail;
using folvane::SyntaxError;
using folvane::TypeError;
using folvane::ValueError;

// ---------------------------------------------------------------------------------
// _MarkerRef

std::string _MarkerRef::str(const _MarkerRef* context, int force) const {
    std::string res;
    bool forced = force >= 2;
    // A step that matches the context in marker and index leaves them out and writes only the
    // numbers that differ. The index shows only above 1: marker f with index 2 gives !f[2], with
    // index 1 or none just !f.
    if (forced || !context || mrkr != context->mrkr || index != context->index) {
        res += "!" + mrkr;
        if (index && *index > 1) res += "[" + std::to_string(*index) + "]";
    }
    if (word && (forced || !context || word != context->word)) {
        if (!res.empty()) res += "!";
        res += numstr(*word);
    }
    if (char_ && (forced || !context || char_ != context->char_)) {
        if (!res.empty()) res += "+";
        res += numstr(*char_);
    }
    return res;
}

// ---------------------------------------------------------------------------------
// Ref: construction and parsing

Ref::Ref(std::string_view text, const ParseOptions& opts) {
    // Goes through the list parser, so a text that comes down to a range is turned away with a
    // TypeError, while unreadable text raises the parser's own error.
    AnyRef r = fromText(text, nullptr, opts);
    if (auto* p = std::get_if<Ref>(&r))
        *this = std::move(*p);
    else
        throw TypeError(fmt::format("'{}' is a range, not a single reference", text));
}

Ref Ref::make(const Fields& f) {
    Ref r;
    r.product = f.product;
    r.book = f.book;
    r.chapter = f.chapter;
    r.verse = f.verse;
    r.subverse = f.subverse;
    // versetext replaces a verse given as a number: "12b" gives verse 12 and subverse b. A
    // subverse set on its own in the fields wins over the letter in the text.
    if (f.versetext) {
        const std::string& v = *f.versetext;
        size_t n = 0;
        while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
        // At most nine digits, so the value fits an int and stoi cannot overflow.
        bool ok = n > 0 && n <= 9;
        for (size_t k = n; ok && k < v.size(); ++k) ok = !isspace8(v[k]);
        if (!ok) throw SyntaxError(fmt::format("Badly structured verse: {}", v));
        r.verse = std::stoi(v.substr(0, n));
        if (!r.subverse && n < v.size()) r.subverse = v.substr(n);
    }
    r.word = f.word;
    r.char_ = f.char_;
    r.mrkrs = f.mrkrs;
    r.versification = f.versification;
    r.env = f.env;
    return r;
}

AnyRef Ref::fromText(std::string_view text, const Ref* context, const ParseOptions& opts) {
    RefList l(text, context, opts);
    // Simplifying may join neighbouring entries, and only what still has more than one entry
    // afterwards is refused. The result can therefore be a range as well as a Ref.
    l.simplify(true, opts.bookranges);
    if (l.empty()) throw SyntaxError(fmt::format("Empty reference: '{}'", text));
    if (l.size() > 1) throw SyntaxError(fmt::format("Non contiguous ranges in reference: '{}'", text));
    return l[0];
}

Ref Ref::at(std::string_view text, const Ref* context, size_t start, bool strict, bool fullmatch,
            const ParseOptions& opts) {
    checkutf8(text);
    Ref r;
    // Set only while parse() runs, so that parsebook can read book names through it. It is dropped
    // right after, and the result carries no environment.
    r.env = opts.env;
    r.strict = strict;
    if (fullmatch && text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        throw SyntaxError("Empty reference string");
    r.parse(text, context, start, strict, opts.single);
    r.env.reset();
    r.versification = opts.versification;
    if (fullmatch) {
        // Blanks after the reference are allowed, any other character is not. Without fullmatch
        // the caller can find the end of the reading in strend.
        size_t rest = r.strend;
        while (rest < text.size() && isspace8(text[rest])) ++rest;
        if (rest < text.size())
            throw SyntaxError(fmt::format("Extra content after reference {} | {}",
                                          text.substr(start, r.strend - start),
                                          text.substr(r.strend)));
    }
    return r;
}

// An environment decides alone when there is one. Otherwise the name is upper-cased and may have
// at most three characters; strict reading also wants a known code, while lax reading lets an
// unknown one through.
std::string Ref::parsebook(std::string_view name, bool strictbook) const {
    if (env) return env->parsebook(name);
    std::string up(name);
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up.size() > 3 || (strictbook && !isValidBookCode(up)))
        throw SyntaxError(fmt::format("Illegal book name: {}", up));
    return up;
}

void Ref::parse(std::string_view text, const Ref* context, size_t start, bool strictmode,
                bool single) {
    // An empty text is no error here: it leaves the fields as they are and strend at start.
    strend = start;
    if (text.empty()) return;
    size_t pos = std::min(start, text.size());
    while (pos < text.size() && isspace8(text[pos])) ++pos;

    pcre2_match_data* md = matchdata();
    const Grammar& bg = strictmode ? bookGrammar() : booklaxGrammar();
    // After a context a short form such as 5a is a verse, not a book named "5A": the
    // context pattern never matches a book name, so it can safely go first there.
    const Grammar* used = nullptr;
    if (context && contextGrammar().match(text, pos, md))
        used = &contextGrammar();
    else if (bg.match(text, pos, md))
        used = &bg;
    else if (!context && contextGrammar().match(text, pos, md))
        used = &contextGrammar();
    else
        throw SyntaxError(fmt::format("Cannot parse reference '{}' ({})", text.substr(start), text));
    // The groups are offsets from pos, and they live inside md. That match must stay in place
    // until m.end() has been read further down.
    MatchView m{text.substr(pos), pcre2_get_ovector_pointer(md), pcre2_get_ovector_count(md)};
    const Groups& g = used->g;

    // The fields as read, in the fixed field order.
    Ref rd;
    bool bookread = false;
    // Only the book grammars fill the product and book groups.
    if (used != &contextGrammar()) {
        auto t = m[g.transid];
        if (t && !t->empty()) rd.product = std::string(*t);
        rd.book = parsebook(*m[g.book], strictmode);
        bookread = true;
    }
    if (auto c = m[g.chap]) rd.chapter = readnum(*c, text);
    std::optional<std::string_view> v, sv, w, ch, mk, mkn;
    // The pattern has separate groups for its alternative verse forms. The letter must come from
    // the same alternative as the number.
    if ((v = m[g.verse1])) {
        sv = m[g.subv1];
    } else if ((v = m[g.verse2])) {
        sv = m[g.subv2];
    }
    if (!(w = m[g.word1]) && !(w = m[g.word2])) w = m[g.word];
    if (!(ch = m[g.char1]) && !(ch = m[g.char2])) ch = m[g.chr];
    if (!ch) ch = m[g.char3];
    if ((mk = m[g.mrk1]))
        mkn = m[g.mrkn1];
    else if ((mk = m[g.mrk2]))
        mkn = m[g.mrkn2];
    else if (m[g.mrk1] || m[g.mrkn1])
        mkn = m[g.mrkn1];
    else
        mkn = m[g.mrkn2];
    if (v) rd.verse = readnum(*v, text);
    // Book names are read without regard to case, and with them the verse letter; it
    // is kept in lower case, the only case the short forms of a list accept.
    if (sv && !sv->empty())
        rd.subverse = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>((*sv)[0]))));
    if (w) rd.word = readnum(*w, text);
    if (ch) {
        std::string_view c = *ch;
        // The group may include the plus that introduces the character number.
        if (!c.empty() && c[0] == '+') c.remove_prefix(1);
        rd.char_ = readnum(c, text);
    }
    if (mk || (mkn && !mkn->empty())) {
        std::string path(mk ? *mk : std::string_view());
        if (mkn) path += *mkn;
        rd.mrkrs = parseMarkers(path, text);
    }

    const Ref* ctx = context;
    // A bare number is matched as a chapter, but after a context it belongs to the context's
    // deepest numbered field: after MAT 5:3 a 7 means verse 7, after a context with a word it
    // means word 7. The deepest field has to be tested first, because a context with a word
    // usually has a verse too.
    if (!bookread && ctx && rd.chapter && !rd.verse && !rd.word) {
        if (ctx->char_) {
            rd.char_ = rd.chapter;
            rd.chapter.reset();
        } else if (ctx->word) {
            rd.word = rd.chapter;
            rd.chapter.reset();
        } else if (ctx->verse) {
            rd.verse = rd.chapter;
            rd.chapter.reset();
        }
    }
    strend = pos + m.end();
    // An empty step list is stored as no list, so that the two do not compare as different.
    if (rd.mrkrs && rd.mrkrs->empty()) rd.mrkrs.reset();
    // With a one-chapter book the number after the name is the verse: JUD 5 becomes chapter 1,
    // verse 5. The book name alone still gets chapter 1.
    if (single && bookread && !rd.verse && isOneChapterBook(*rd.book)) {
        rd.verse = rd.chapter;
        rd.chapter = 1;
    }

    if (!ctx) {
        product = std::move(rd.product);
        book = std::move(rd.book);
        chapter = rd.chapter;
        verse = rd.verse;
        subverse = std::move(rd.subverse);
        word = rd.word;
        char_ = rd.char_;
        mrkrs = std::move(rd.mrkrs);
        return;
    }
    // Fields before the first one read come from the context; the rest as read.
    bool from = false;
    // With the context MAT 5:3!2 and verse 7 read, book and chapter come from the context, the
    // verse is 7, and the word stays unset because it lies below the first field read. The calls
    // must follow the field order from product to markers, since from stays on once it is set.
    auto take = [&](auto& mine, auto& readv, const auto& ctxv) {
        if (!from && readv) from = true;
        mine = from ? std::move(readv) : ctxv;
    };
    take(product, rd.product, ctx->product);
    take(book, rd.book, ctx->book);
    take(chapter, rd.chapter, ctx->chapter);
    take(verse, rd.verse, ctx->verse);
    take(subverse, rd.subverse, ctx->subverse);
    take(word, rd.word, ctx->word);
    take(char_, rd.char_, ctx->char_);
    take(mrkrs, rd.mrkrs, ctx->mrkrs);
}

// ---------------------------------------------------------------------------------
// Ref: writing

std::string Ref::str(const Ref* context, const StrOptions& o) const {
    // Without a context the fields are compared with this empty reference, so each field that is
    // set counts as different.
    static const Ref emptyref;
    const Ref& ctx = context ? *context : emptyref;
    int force = o.force;
    // force rises to 2 as parts are written, which makes the parts below follow. The starting
    // value is kept so that it can be restored.
    const int initforce = force;
    const Environment* e = o.env ? o.env : env.get();
    int startf = fieldindex(o.start);
    std::string res;
    std::string sep;
    bool bookwritten = false;
    int lone = -1;  // the one bare number written so far (its field), or -1
    auto differs = [&](const auto& mine, const auto& theirs, int idx) {
        // The field named by o.start counts as different even when the context has the same value.
        return mine && (!theirs || *mine != *theirs || idx == startf);
    };
    bool nobook = e && e->nobook;
    if (!nobook && differs(product, ctx.product, 0)) {
        // The prefix is written as read ("kjv+"), so that it reads back; it only reads
        // as a prefix directly before a book, so the book follows it.
        res += *product;
        force = 2;
    }
    if (!nobook && book && (force == 2 || differs(book, ctx.book, 1))) {
        res += e ? e->localbook(*book, o.level) : *book;
        sep = e ? e->bookspace : " ";
        force = 2;
        bookwritten = true;
    }
    // One-chapter books leave out their chapter (JUD 5), unless it is not 1 or a verse
    // letter follows: "JUD 5a" would read as the book and then a verse of its own.
    bool onech = book && isOneChapterBook(*book) && (!chapter || *chapter == 1) && !subverse &&
                 (verse || (!word && !char_ && !mrkrs));
    if (!(e && e->nochap) && !(onech && !o.fullchap) && (chapter || verse || word)) {
        if (chapter && (force == 2 || differs(chapter, ctx.chapter, 2))) {
            if (!res.empty()) res += sep;
            else lone = 2;
            res += e ? e->localchapter(*chapter) : numstr(*chapter);
            sep = e ? e->cvsep : ":";
            // A verse after a written chapter must be written too, even when it equals the
            // context's: MAT 5:3 after MAT 4:3 gives 5:3, where a bare 5 would lose the verse.
            startf = 3;
        }
    }
    // A verse whose letter differs is a different verse even when the numbers agree.
    bool vdiff = differs(verse, ctx.verse, 3) || (verse && subverse != ctx.subverse);
    if (verse && (force == 2 || vdiff)) {
        if (!res.empty()) {
            res += sep;
            lone = -1;
        } else {
            if (startf == 3 && e) res += e->verseid;
            lone = 3;
        }
        res += e ? e->localverse(*verse) : numstr(*verse);
        if (subverse) res += *subverse;
        force = 2;
    } else {
        // A chapter that has been written stays recorded as the lone number when no verse follows
        // it.
        lone = res.empty() ? -1 : lone;
    }
    // A word the context does not have is not written on its own. If that leaves the text empty,
    // the check at the end writes the full form.
    if (word && (force == 2 || (ctx.word && differs(word, ctx.word, 5)))) {
        if (!res.empty()) res += "!";
        res += numstr(*word);
        force = *word != 0 ? std::max(force, 2) : initforce;
        lone = -1;
    } else {
        force = initforce;
    }
    if (char_ && (force == 2 || (ctx.char_ && differs(char_, ctx.char_, 6)))) {
        if (!res.empty()) res += "+";
        res += numstr(*char_);
        force = std::max(force, 2);
        lone = -1;
    } else {
        force = initforce;
    }
    if (mrkrs) {
        // Steps are written relative to the context's only when nothing above them was
        // written: after a verse or word of its own, a step without its marker name would
        // read as another verse or word.
        const bool relative = res.empty() && ctx.mrkrs;
        for (size_t i = 0; i < mrkrs->size(); ++i) {
            const _MarkerRef& mr = (*mrkrs)[i];
            std::string part;
            if (force < 2 && relative && i < ctx.mrkrs->size()) {
                // A step equal to the context's at the same place adds nothing; a changed one is
                // written relative to it.
                if (mr != (*ctx.mrkrs)[i]) part = mr.str(&(*ctx.mrkrs)[i], force);
            } else if (force != 0) {
                part = mr.str(nullptr, force);
            }
            if (!part.empty()) {
                // A step shortened to its numbers has no exclamation mark of its own, so one is
                // put between it and the text before it.
                if (part[0] != '!' && !res.empty()) res += "!";
                res += part;
                lone = -1;
            }
        }
    }
    // Text written relative to a context must read back as this reference: a bare
    // number is read one level below the context's deepest field, and an empty text
    // reads as nothing at all. In either doubtful case write the reference in full.
    if (!bookwritten && initforce < 2) {
        // Marker steps alone have no number to hang on and do not read either.
        bool redo = (res.empty() && (book || chapter || verse || word || char_ || mrkrs)) ||
                    (!res.empty() && res[0] == '!');
        if (context && lone >= 0) {
            // The field parse() would give a bare number in this context. Writing MAT 7 after MAT
            // 5:3 yields "7", which would read as verse 7 (3, not 2), so it is written again in
            // full as MAT 7.
            int reads = ctx.char_ ? 6 : ctx.word ? 5 : ctx.verse ? 3 : 2;
            if (reads != lone) redo = true;
        }
        if (redo && !nobook) {
            StrOptions full = o;
            // With force at 2 this block is skipped in the second call, so the recursion goes one
            // level deep at most.
            full.force = 2;
            return str(context, full);
        }
    }
    return res;
}

std::string Ref::repr() const {
    // No context and force 2, so nothing is shortened against another reference. The reference's
    // own environment, if set, still shapes the names.
    StrOptions o;
    o.force = 2;
    return "Ref('" + str(nullptr, o) + "')";
}

// ---------------------------------------------------------------------------------
// Ref: comparisons

bool Ref::identical(const Ref& o) const {
    return product == o.product && book == o.book && chapter == o.chapter && verse == o.verse &&
           subverse == o.subverse && word == o.word && char_ == o.char_ && mrkrs == o.mrkrs;
}

namespace {
// An unset field matches any value.
template <class T>
bool lenient(const std::optional<T>& a, const std::optional<T>& b) {
    return !a || !b || *a == *b;
}
// An unset field in y accepts whatever x has; a set one needs the same value in x.
template <class T>
bool has(const std::optional<T>& y, const std::optional<T>& x) {
    return !y || (x && *x == *y);
}
// Ordering of numbers where -1 ("end") follows everything.
bool numless(int a, int b) {
    // Testing a first makes -1 not less than itself, so two ends count as equal.
    if (a == -1) return false;
    if (b == -1) return true;
    return a < b;
}
}  // namespace

// The lenient comparison is not transitive: MAT 5 equals both MAT 5:3 and MAT 5:4, which differ
// from each other. Where exact equality matters, as for keys or removing duplicates, use
// identical().
bool operator==(const Ref& a, const Ref& b) {
    return lenient(a.product, b.product) && lenient(a.book, b.book) &&
           lenient(a.chapter, b.chapter) && lenient(a.verse, b.verse) &&
           lenient(a.subverse, b.subverse) && lenient(a.word, b.word) &&
           lenient(a.char_, b.char_) && lenient(a.mrkrs, b.mrkrs);
}

// y is the wider reference: MAT 5 contains MAT 5:3, but not the other way round. The books must
// agree exactly, so a y without a book contains nothing that has one.
bool contains(const Ref& y, const Ref& x) {
    if (x.book != y.book) return false;
    return has(y.product, x.product) && has(y.chapter, x.chapter) && has(y.verse, x.verse) &&
           has(y.subverse, x.subverse) && has(y.word, x.word) && has(y.char_, x.char_) &&
           has(y.mrkrs, x.mrkrs);
}

bool operator<(const Ref& a, const Ref& b) {
    if (a.book != b.book) return bookorder(a.book) < bookorder(b.book);
    // Without a chapter on both sides, or a verse further down, neither is less. A chapter is
    // therefore not ordered against its own verses by this operator.
    if (!a.chapter || !b.chapter) return false;
    if (*a.chapter != *b.chapter) return numless(*a.chapter, *b.chapter);
    if (!a.verse || !b.verse) return false;
    if (*a.verse != *b.verse) return numless(*a.verse, *b.verse);
    if (a.subverse != b.subverse) {
        // The plain verse comes before its lettered parts: 3, 3a, 3b.
        if (!a.subverse) return true;
        if (!b.subverse) return false;
        return *a.subverse < *b.subverse;
    }
    if (a.word != b.word) {
        // A missing word is not less than a given one, and the given word is compared with 0, so a
        // positive word is not less than a missing one either. Characters follow the same pattern
        // below.
        if (!a.word) return false;
        return *a.word < b.word.value_or(0);
    }
    if (a.char_ != b.char_) {
        if (!a.char_) return false;
        return *a.char_ < b.char_.value_or(0);
    }
    return false;
}
// A part is <= the whole that contains it: MAT 5:3 <= MAT 5 holds. MAT 5 <= MAT 5:3 does not, and
// since > is the negation of <=, MAT 5 > MAT 5:3 holds.
bool operator<=(const Ref& a, const Ref& b) { return a < b || contains(b, a); }
bool operator>(const Ref& a, const Ref& b) { return !(a <= b); }
bool operator>=(const Ref& a, const Ref& b) { return a > b || contains(b, a); }

FieldValue Ref::field(std::string_view name) const {
    auto num = [](const std::optional<int>& v) -> FieldValue {
        return v ? FieldValue(*v) : FieldValue();
    };
    auto txt = [](const std::optional<std::string>& v) -> FieldValue {
        return v ? FieldValue(*v) : FieldValue();
    };
    // The numbers are the field order that fieldindex gives and that str() also uses for its start
    // field. An unset field returns an empty FieldValue; an unknown name throws.
    switch (fieldindex(name)) {
        case 0: return txt(product);
        case 1: return txt(book);
        case 2: return num(chapter);
        case 3: return num(verse);
        case 4: return txt(subverse);
        case 5: return num(word);
        case 6: return num(char_);
        case 7: return mrkrs ? FieldValue(*mrkrs) : FieldValue();
    }
    throw ValueError(fmt::format("Ref unknown attribute {}", name));
}

// ---------------------------------------------------------------------------------
// Ref: verse arithmetic

namespace {
// Loading is a state of its own so that code that asks for the default while it is being read gets
// null instead of starting the load again.
enum class VState { NotLoaded, Loading, Loaded };
VState _vstate = VState::NotLoaded;
const Versification* _vdefault = nullptr;
}  // namespace

const Versification* Ref::loadversification(const std::optional<std::string>& fname) {
    _vstate = VState::Loading;
    std::string path = fname ? *fname : (versificationdir() / "org.vrs").string();
    try {
        _vdefault = cached_versification(path);
    } catch (const std::exception& ex) {
        folvane::utils::logger("reference")->error("Cannot load versification {}: {}", path, ex.what());
        // A failure is logged and leaves no default, but the state still becomes Loaded. Later
        // calls of defaultVersification return null and do not try again.
        _vdefault = nullptr;
    }
    _vstate = VState::Loaded;
    return _vdefault;
}

const Versification* Ref::defaultVersification() {
    if (_vstate == VState::NotLoaded) loadversification();
    return _vstate == VState::Loaded ? _vdefault : nullptr;
}

bool Ref::defaultLoading() { return _vstate == VState::Loading; }

const Versification* Ref::activeVersification() const {
    return versification ? versification : defaultVersification();
}

// The table holds running totals, so a chapter's verse count is the difference of two neighbours:
// with 0, 25, 48 chapter 2 has 23 verses. Where no chapter is given or the book has no table, 200
// serves as the bound. A chapter past the last gives -1, one below 1 gives 0.
int Ref::_getmaxvrs(const std::optional<std::string>& bk, std::optional<int> chap) const {
    if (!chap) return 200;
    const Versification* v = activeVersification();
    if (!v || !bk) return 200;
    const std::vector<int>* counts = (*v)[*bk];
    if (!counts || counts->size() < 2) return 200;
    int n = static_cast<int>(counts->size()) - 1;
    // A chapter of -1 means the last one in the table.
    int c = *chap == -1 ? n : *chap;
    if (c > n) return -1;
    if (c < 1) return 0;
    return (*counts)[c] - (*counts)[c - 1];
}


// Fills only what is unset, so a reference that already names a verse keeps it. With verseonly the
// word and character stay as they are.
Ref Ref::start(bool verseonly) const {
    Ref r = *this;
    if (!r.chapter) r.chapter = 1;
    if (!r.verse) r.verse = 1;
    if (!verseonly) {
        if (!r.word) r.word = 1;
        if (!r.char_) r.char_ = 1;
    }
    return r;
}

Ref Ref::end(bool verseonly) const {
    Ref r = *this;
    if (!r.chapter) r.chapter = -1;
    if (!r.verse) r.verse = -1;
    if (!verseonly) {
        if (!r.word) r.word = -1;
        if (!r.char_) r.char_ = -1;
    }
    // The chapter has to be resolved before the verse, because the last verse depends on it. A
    // bare book thus ends at the last verse of its last chapter. Word and character keep their -1,
    // since the versification does not count them.
    if (*r.chapter == -1) {
        int n = lastchapter(activeVersification(), r.book);
        if (n > 0) r.chapter = n;
    }
    if (*r.verse == -1) r.verse = _getmaxvrs(r.book, r.chapter);
    return r;
}

RefRange Ref::expand(bool verseonly) const {
    Ref s = start(verseonly);
    return RefRange(s, endfrom(s, end(verseonly)));
}

// Needs a known book that the versification lists. A bare book is enough; chapter and verse are
// tested only against their upper limits, and the verse only when a chapter is given too.
bool Ref::isvalid() const {
    if (!book || bookindex(*book) < 0) return false;
    const Versification* v = activeVersification();
    if (!v || !(*v)[*book]) return false;
    int n = v->numchapters(*book);
    if (chapter && *chapter > n) return false;
    if (chapter && verse && *verse > _getmaxvrs(book, chapter)) return false;
    return true;
}

// When no verse is given, after decides where to go: true steps behind the whole chapter or book,
// false goes to its first verse. With thisbook the result stays in the book even past its last
// chapter.
std::optional<Ref> Ref::nextverse(bool after, bool thisbook) const {
    Ref r = *this;
    const Versification* v = activeVersification();
    int nchap = lastchapter(v, r.book);
    if (r.chapter && *r.chapter == -1 && nchap > 0) r.chapter = nchap;
    int mx = _getmaxvrs(r.book, r.chapter);
    if (!r.verse)
        r.verse = after ? mx + 1 : 1;
    else if (*r.verse == -1)
        r.verse = std::max(mx, 0) + 1;
    else
        r.verse = *r.verse + 1;
    // With 31 verses in GEN 1, GEN 1:31 becomes verse 32, which is over the limit and turns into
    // GEN 2:1.
    if (*r.verse > mx) {
        if (!r.chapter)
            r.chapter = after ? (nchap > 0 ? nchap : 200) + 1 : 1;
        else
            r.chapter = *r.chapter + 1;
        r.verse = 1;
        // With no known book there is nothing to count in, so the walk starts at the first verse
        // of Genesis, keeping this reference's versification.
        if (!r.book || bookindex(*r.book) < 0) {
            Ref g;
            g.book = "GEN";
            g.chapter = 1;
            g.verse = 1;
            g.versification = versification;
            return g;
        }
        if (!thisbook && (nchap < 0 || *r.chapter > nchap)) {
            auto nb = nextbook(*r.book);
            // Nothing follows the last book.
            if (!nb) return std::nullopt;
            r.book = *nb;
            r.chapter = 1;
            r.verse = 1;
        }
    } else if (!r.chapter) {
        r.chapter = 1;  // the first verse of a book is in its first chapter
    }
    return r;
}

std::vector<AnyRef> Ref::allchaps() const { return {*this}; }

// Packs book index, chapter and verse into one number with three digits each for chapter and
// verse: index 40, chapter 5, verse 3 gives 40005003. Subverse, word and the fields below are not
// part of it. A missing or unknown book throws.
int64_t Ref::bcv() const {
    if (!book || bookindex(*book) < 0)
        throw ValueError(fmt::format("No book number for {}", repr()));
    // Only an explicit -1 is resolved to a real number. An unset chapter or verse counts as 0
    // instead, and max() does the same for a -1 that could not be resolved.
    Ref r = (chapter == -1 || verse == -1) ? end() : *this;
    int64_t b = bookindex(*book);
    return (b * 1000 + std::max(0, r.chapter.value_or(0))) * 1000 + std::max(0, r.verse.value_or(0));
}

// The reverse of bcv(): 40005003 gives index 40, then 5003 / 1000 = 5 and the remainder 3. Zeros
// come back as chapter 0 or verse 0, not as unset fields. A negative number or an index past the
// book table gives nothing.
std::optional<Ref> Ref::fromBCV(int64_t n) {
    if (n < 0) return std::nullopt;
    int64_t b = n / 1000000;
    if (b >= static_cast<int64_t>(_fast.byindex.size())) return std::nullopt;
    Ref r;
    r.book = _fast.byindex[b];
    r.chapter = static_cast<int>((n - b * 1000000) / 1000);
    r.verse = static_cast<int>(n % 1000);
    return r;
}

// With marker steps present the innermost position lies in the last step, so reading and writing
// the word or character go there and leave the reference's own fields alone. In those own fields 0
// counts as missing and gives dflt.
int Ref::getword(int dflt) const {
    if (mrkrs && !mrkrs->empty()) return mrkrs->back().getword(dflt);
    return word.value_or(0) ? *word : dflt;
}
int Ref::getchar(int dflt) const {
    if (mrkrs && !mrkrs->empty()) return mrkrs->back().getchar(dflt);
    return char_.value_or(0) ? *char_ : dflt;
}
// Follows the same choice as getword, so a value set here is looked up in the same place. Without
// marker steps, an empty optional clears the field.
void Ref::setword(std::optional<int> v) {
    if (mrkrs && !mrkrs->empty())
        mrkrs->back().setword(v);
    else
        word = v;
}
void Ref::setchar(std::optional<int> v) {
    if (mrkrs && !mrkrs->empty())
        mrkrs->back().setchar(v);
    else
        char_ = v;
}

RefRange Ref::verses() const { return RefRange(*this, *this); }

std::ostream& operator<<(std::ostream& os, const Ref& r) { return os << r.str(); }
// The hook that GoogleTest looks for when it prints a value; it shows the full form, where the
// stream operator uses the default options of str().
void PrintTo(const Ref& r, std::ostream* os) { *os << r.repr(); }

}  // namespace tarnel
