#include "pdf/pdfobj.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDFTokenizer.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFWriter.hh>

#include "errors.h"
#include "utils/logging.h"

namespace fs = std::filesystem;

namespace folvane::pdf {

namespace {
auto& log() {
    static auto l = utils::logger("pdfobj");
    return l;
}
}  // namespace

// What every document opened on the same file shares: the parsed file, the working
// attributes of its objects and the Form XObjects made from its pages. A registry maps each
// open QPDF to its state so that an object handle alone can find its attributes.
namespace detail {
struct DocState {
    std::shared_ptr<QPDF> qpdf;
    std::string path;
    ObjMap<WorkAttrs> attrs;
    ObjMap<Obj> forms[2];                            // source page -> its Form XObject, by PageFrame
    std::vector<std::shared_ptr<DocState>> foreign;  // documents whose objects were copied in
    std::optional<bool> hashnames;                   // the file may hold names with '#' (once looked)
    ~DocState();
};

// Holds weak pointers, so being listed here does not keep a document open. The state lives as long
// as some PdfDocument, or the foreign list of another state, still owns it.
std::unordered_map<QPDF*, std::weak_ptr<DocState>>& registry() {
    static std::unordered_map<QPDF*, std::weak_ptr<DocState>> r;
    return r;
}

// Runs before the members are destroyed, so qpdf.get() is still the key used at registration.
// Erasing matters because a later QPDF may be allocated at the same address and must not find a
// dead entry. For a state that open() gave up on before registering, the erase finds nothing and
// does no harm.
DocState::~DocState() {
    registry().erase(qpdf.get());
}

// The state of an open document's QPDF, or nothing for a QPDF made elsewhere.
std::shared_ptr<DocState> stateof(QPDF* q) {
    auto it = registry().find(q);
    return it == registry().end() ? nullptr : it->second.lock();
}
}  // namespace detail

using detail::DocState;

// ---------------------------------------------------------------------------------------
// Documents

namespace {

// The text of one indirect object as stored in the file at `offset`, up to its endobj (or
// its stream data), at most 1 MB of it.
std::string rawobject(const std::string& path, long long offset) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    if (offset >= 0 && std::fseek(f, long(offset), SEEK_SET) == 0) {
        text.resize(size_t(1) << 20);
        text.resize(std::fread(text.data(), 1, text.size(), f));
    }
    std::fclose(f);
    return text;
}

// qpdf reads an object that holds a number too long to convert (a /Rotate of 10,000
// digits) as null altogether, so such a page would vanish. This reads the object again,
// token by token, with every overlong number left out (as null), as viewers read it.
// Returns the object and what was left out ("/Rotate 99999999999…, 10000 characters"), or
// nothing when the object cannot be read that way either.
std::optional<std::pair<Obj, std::string>> rereadobject(QPDF& q, const std::string& path, QPDFObjGen og) {
    const auto xref = q.getXRefTable();
    const auto at = xref.find(og);
    if (at == xref.end() || at->second.getType() != 1) return std::nullopt;
    auto input = std::make_shared<BufferInputSource>(path, rawobject(path, at->second.getOffset()));
    QPDFTokenizer tokenizer;
    std::string text, dropped, lastname;
    for (int i = 0;; ++i) {
        auto t = tokenizer.readToken(input, path, true, 0);
        const auto type = t.getType();
        if (type == QPDFTokenizer::tt_bad || type == QPDFTokenizer::tt_eof) return std::nullopt;
        if (i < 3) {  // "N G obj"
            if (i == 2 && !(type == QPDFTokenizer::tt_word && t.getValue() == "obj")) return std::nullopt;
            continue;
        }
        if (type == QPDFTokenizer::tt_word && (t.getValue() == "endobj" || t.getValue() == "stream")) break;
        std::string raw = t.getRawValue();
        if ((type == QPDFTokenizer::tt_integer || type == QPDFTokenizer::tt_real) && raw.size() > 20) {
            if (dropped.empty())
                dropped = fmt::format("{}{}{}…, {} characters", lastname, lastname.empty() ? "" : " ",
                                      raw.substr(0, 12), raw.size());
            raw = "null";
        }
        if (type == QPDFTokenizer::tt_name) lastname = raw;
        text += raw;
        text += ' ';
    }
    if (dropped.empty()) return std::nullopt;
    try {
        Obj o = Obj::parse(&q, text, path);
        if (!o.isDictionary()) return std::nullopt;
        return std::make_pair(o, dropped);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void defaultwarn(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

}  // namespace

PdfDocument PdfDocument::open(const std::string& path, const OpenOptions& options) {
    std::error_code ec;
    if (!fs::exists(path, ec)) throw FileNotFoundError(fmt::format("PDF file not found: {}", path));
    if (fs::is_directory(path, ec)) throw ValueError(fmt::format("{}: is a directory, not a PDF file", path));
    auto state = std::make_shared<DocState>();
    state->qpdf = std::make_shared<QPDF>();
    state->path = path;
    auto& q = *state->qpdf;
    q.setSuppressWarnings(true);
    const std::function<void(const std::string&)> warn = options.warn ? options.warn : defaultwarn;
    PdfDocument doc;
    try {
        q.processFile(path.c_str(), options.password.empty() ? nullptr : options.password.c_str());
        doc.trailer_ = q.getTrailer();
        if (!doc.Root().isDictionary()) throw ValueError(fmt::format("{}: the PDF file has no catalogue", path));
        if (!doc.Root().getKey("/Pages").isDictionary())
            throw ValueError(fmt::format("{}: the PDF file has no pages tree (its catalogue is {})", path,
                                         shorttext(doc.Root())));
        doc.pages_ = q.getAllPages();
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password)
            throw ValueError(path + (options.password.empty() ? ": the PDF file is password-protected"
                                                              : ": the password given does not open the PDF file"));
        throw ValueError(fmt::format("{}: not a readable PDF file ({})", path, e.getMessageDetail()));
    } catch (const folvane::Error&) {
        throw;
    } catch (const std::exception& e) {
        throw ValueError(fmt::format("{}: not a readable PDF file ({})", path, e.what()));
    }
    if (q.isEncrypted())
        warn(fmt::format("{}: the file is encrypted; what is made of it is written without encryption", path));
    bool mended = false;
    for (size_t i = 0; i < doc.pages_.size(); ++i) {
        Obj& page = doc.pages_[i];
        if (page.isDictionary() || !page.isIndirect() || q.isEncrypted()) continue;
        if (auto again = rereadobject(q, path, page.getObjGen())) {
            q.replaceObject(page.getObjGen(), again->first);
            mended = true;
            warn(fmt::format("{}: page {}: an unreadable number ({}) is left out, as viewers do", path, i + 1,
                             again->second));
        }
    }
    if (mended) {
        q.updateAllPagesCache();
        doc.pages_ = q.getAllPages();
    }
    // A viewer shows a page whose /Rotate is not a whole number of quarter turns unturned;
    // so does what is made of it, which says so only once.
    for (size_t i = 0; i < doc.pages_.size(); ++i) {
        Obj r = inherited(doc.pages_[i], "/Rotate");
        if (r.isNull() || (r.isInteger() && r.getIntValue() % 90 == 0)) continue;
        warn(fmt::format("{}: page {}: its /Rotate ({}) is not a whole number of quarter turns; the page is "
                         "not turned, as viewers do",
                         path, i + 1, shorttext(r)));
        if (doc.pages_[i].isDictionary()) doc.pages_[i].replaceKey("/Rotate", Obj::newInteger(0));
    }
    for (auto& w : q.getWarnings()) log()->debug("{}: {}", path, w.what());
    detail::registry()[state->qpdf.get()] = state;
    doc.state_ = std::move(state);
    log()->debug("opened {} with {} pages", path, doc.pages_.size());
    return doc;
}

// A second view of the same parsed file. The trailer is copied and the catalogue becomes a new
// indirect object, so replacing a top-level key in one view does not show in the other. The copies
// are shallow: page objects, the page tree and the working attributes are still shared, and
// changing those changes both views.
PdfDocument PdfDocument::second() const {
    PdfDocument d;
    d.state_ = state_;
    d.trailer_ = Obj(trailer_).shallowCopy();
    d.trailer_.replaceKey("/Root", state_->qpdf->makeIndirectObject(Root().shallowCopy()));
    d.pages_ = pages_;
    return d;
}

QPDF& PdfDocument::qpdf() const { return *state_->qpdf; }
const std::string& PdfDocument::path() const { return state_->path; }

// Creates an empty entry on first use. The lookup goes by object number alone, so obj must belong
// to this document; workattrs() finds the right document from the handle itself.
WorkAttrs& PdfDocument::attrs(Obj obj) const {
    if (!obj.isIndirect()) throw ValueError("working attributes need an indirect object");
    return state_->attrs[obj.getObjGen()];
}

WorkAttrs& workattrs(Obj obj) {
    auto state = obj.isIndirect() ? detail::stateof(obj.getOwningQPDF()) : nullptr;
    if (!state) throw ValueError("working attributes need an indirect object of an open document");
    return state->attrs[obj.getObjGen()];
}

namespace {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif
}  // namespace

void keepuntilexit(PdfDocument&& doc) {
    if constexpr (sanitized) {
        PdfDocument freed(std::move(doc));
    } else {
        // Never freed: the process ends next, and the memory goes with it.
        static auto* kept = new std::vector<PdfDocument>;
        kept->push_back(std::move(doc));
    }
}

void hugepageheap(size_t bytes) {
#if defined(__linux__) && defined(__GLIBC__) && defined(MADV_HUGEPAGE)
    if constexpr (sanitized) return;
    constexpr size_t huge = size_t(2) << 20;
    // About what a document takes in memory for its size on disk, within reason.
    const size_t want = std::clamp(bytes * 16, size_t(32) << 20, size_t(1) << 30);
    // From now on the heap grows by that much each time it grows, which it is made to do
    // here by small blocks (larger ones would be mapped apart from it).
    mallopt(M_TOP_PAD, int(want));
    char* const start = static_cast<char*>(sbrk(0));
    std::vector<void*> blocks;
    while (static_cast<char*>(sbrk(0)) - start < ptrdiff_t(want / 2) && blocks.size() < 64)
        if (void* b = std::malloc(64 << 10)) blocks.push_back(b);
        else break;
    for (void* b : blocks) std::free(b);
    char* const end = static_cast<char*>(sbrk(0));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(start) + huge - 1) & ~(huge - 1);
    const uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(huge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)bytes;
#endif
}

// Looks for the key on the page and then up the /Parent chain, taking the nearest value. A null
// value counts as absent. The limit of 256 steps ends the walk when damaged /Parent links form a
// loop; the result is then null, as it is when no ancestor has the key.
Obj inherited(Obj page, const std::string& key) {
    for (int depth = 0; depth < 256 && page.isDictionary(); ++depth) {
        Obj v = page.getKey(key);
        if (!v.isNull()) return v;
        page = page.getKey("/Parent");
    }
    return Obj::newNull();
}

// ---------------------------------------------------------------------------------------
// Values

std::string numtext(double v) {
    // Fixed notation is needed because PDF numbers have no exponent form: 1e-7 must come out as
    // 0.0000001. The shortest digits that read back to the same double are written, and 400
    // characters hold even the smallest or largest finite double with its sign.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

Obj number(double v) { return Obj::newReal(numtext(v)); }

double numvalue(Obj o) {
    if (o.isInteger()) return double(o.getIntValue());
    if (o.isReal()) return std::strtod(o.getRealValue().c_str(), nullptr);
    throw ValueError(fmt::format("expected a number, got {}", objtext(o)));
}

std::string objtext(Obj o) {
    if (!o.isInitialized()) return "null";
    return o.unparse();
}

std::string shorttext(Obj o) {
    std::string t = objtext(o);
    if (t.size() <= 40) return t;
    // Cut on a character boundary of UTF-8 text.
    size_t cut = 32;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}…, {} characters", t.substr(0, cut), t.size());
}

std::string nametext(Obj o) { return o.isName() ? o.getName() : std::string(); }

std::array<double, 4> rect(Obj box) {
    std::array<double, 4> r{};
    if (!box.isArray() || box.getArrayNItems() != 4)
        throw ValueError(fmt::format("expected a rectangle, got {}", shorttext(box)));
    for (int i = 0; i < 4; ++i) r[i] = numvalue(box.getArrayItem(i));
    return r;
}

Obj rectobj(const std::array<double, 4>& r) {
    Obj a = Obj::newArray();
    for (double v : r) a.appendItem(number(v));
    return a;
}

// ---------------------------------------------------------------------------------------
// Page geometry

Matrix6 compose(const Matrix6& m, const Matrix6& n) {
    // Points are row vectors, so the result applies m first and n second. Scaling by 2 and then
    // moving by 10, {2,0,0,2,0,0} with {1,0,0,1,10,0}, gives {2,0,0,2,10,0}, which sends (1,1) to
    // (12,2). Swapping the arguments would double the move as well.
    return {m[0] * n[0] + m[1] * n[2],        m[0] * n[1] + m[1] * n[3],
            m[2] * n[0] + m[3] * n[2],        m[2] * n[1] + m[3] * n[3],
            m[4] * n[0] + m[5] * n[2] + n[4], m[4] * n[1] + m[5] * n[3] + n[5]};
}

Matrix6 invert(const Matrix6& m) {
    const double det = m[0] * m[3] - m[1] * m[2];
    if (det == 0) throw ValueError("a placement that flattens the page cannot be undone");
    // Inverts the 2x2 part, then sends the old translation through it with its sign turned. For
    // {2,0,0,2,10,20} det is 4, a and d become 0.5 and the translation becomes (-5,-10), so
    // (10,20) goes back to the origin.
    const double a = m[3] / det, b = -m[1] / det, c = -m[2] / det, d = m[0] / det;
    return {a, b, c, d, -(m[4] * a + m[5] * c), -(m[4] * b + m[5] * d)};
}

// Maps all four corners and takes their extremes, since after a rotation or skew the images of two
// opposite corners need not bound the result. The returned box has its smaller coordinates first
// whatever the order in r.
std::array<double, 4> transformrect(const Matrix6& m, const std::array<double, 4>& r) {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (double x : {r[0], r[2]})
        for (double y : {r[1], r[3]}) {
            const double tx = m[0] * x + m[2] * y + m[4], ty = m[1] * x + m[3] * y + m[5];
            x0 = std::min(x0, tx), y0 = std::min(y0, ty), x1 = std::max(x1, tx), y1 = std::max(y1, ty);
        }
    return {x0, y0, x1, y1};
}

namespace {
// A page box as four numbers, corners in order; ValueError naming the box otherwise.
std::optional<std::array<double, 4>> pagerect(Obj page, const char* key) {
    Obj box = inherited(page, key);
    if (box.isNull()) return std::nullopt;
    std::array<double, 4> r;
    try {
        r = rect(box);
    } catch (const ValueError&) {
        throw ValueError(fmt::format("its {} is not a rectangle ({})", key + 1, shorttext(box)));
    }
    return std::array<double, 4>{std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]),
                                 std::max(r[1], r[3])};
}

// The overlap of two rectangles, or nothing when they have no area in common.
std::optional<std::array<double, 4>> clipped(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    const std::array<double, 4> r{std::max(a[0], b[0]), std::max(a[1], b[1]), std::min(a[2], b[2]),
                                  std::min(a[3], b[3])};
    if (!(r[2] > r[0]) || !(r[3] > r[1])) return std::nullopt;
    return r;
}
}  // namespace

std::array<double, 4> visiblebox(Obj page) {
    const auto media = pagerect(page, "/MediaBox");
    std::optional<std::array<double, 4>> crop;
    try {
        crop = pagerect(page, "/CropBox");
    } catch (const ValueError&) {
        if (!media) throw;  // a viewer falls back on the MediaBox, so do we when there is one
    }
    if (crop && media) {
        if (auto both = clipped(*crop, *media)) return *both;
        return *media;
    }
    if (crop) return *crop;
    if (media) return *media;
    return {0, 0, 612, 792};
}

std::array<double, 4> framebox(Obj page, PageFrame frame) {
    const auto visible = visiblebox(page);
    if (frame == PageFrame::Visible) return visible;
    Obj trim = page.getKey("/TrimBox");  // a TrimBox is never inherited
    if (!trim.isArray()) return visible;
    try {
        const auto r = rect(trim);
        const std::array<double, 4> box{std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]),
                                        std::max(r[1], r[3])};
        if (auto both = clipped(box, visible)) return *both;
    } catch (const ValueError&) {
    }
    return visible;  // a TrimBox that a viewer cannot use either
}

int pagerotation(Obj page) {
    Obj r = inherited(page, "/Rotate");
    if (!r.isInteger()) return 0;
    const long long v = r.getIntValue() % 360;
    // The remainder of a negative number is negative in C++, hence the added 360: -90 gives 270
    // and 450 gives 90. Angles that are not a multiple of 90, such as 45, count as no rotation.
    const int turn = int((v + 360) % 360);
    return turn % 90 == 0 ? turn : 0;
}

namespace {
// The view matrix of a page whose frame is the box `b`.
Matrix6 viewof(Obj page, const std::array<double, 4>& b) {
    Matrix6 m;
    switch (pagerotation(page)) {
    case 90: m = {0, -1, 1, 0, -b[1], b[2]}; break;
    case 180: m = {-1, 0, 0, -1, b[2], b[3]}; break;
    case 270: m = {0, 1, -1, 0, b[3], -b[0]}; break;
    default: m = {1, 0, 0, 1, -b[0], -b[1]};
    }
    Obj unit = page.getKey("/UserUnit");
    const double u = unit.isNumber() ? unit.getNumericValue() : 1;
    for (double& v : m) v = v * (u > 0 && std::isfinite(u) ? u : 1) + 0.0;  // no negative zeros
    return m;
}

std::array<double, 2> extent(const Matrix6& view, const std::array<double, 4>& b) {
    const auto r = transformrect(view, b);
    return {r[2] - r[0], r[3] - r[1]};
}
}  // namespace

PageView pageview(Obj page, PageFrame frame) {
    PageView v;
    v.box = framebox(page, frame);
    v.view = viewof(page, v.box);
    v.size = extent(v.view, v.box);
    return v;
}

Matrix6 viewmatrix(Obj page, PageFrame frame) { return pageview(page, frame).view; }

std::array<double, 2> viewsize(Obj page, PageFrame frame) { return pageview(page, frame).size; }

// ---------------------------------------------------------------------------------------
// Streams

namespace {
std::string bufstring(const std::shared_ptr<Buffer>& b) {
    return b ? std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize()) : std::string();
}

std::string streamname(Obj s) {
    return s.isIndirect() ? s.unparse() : std::string("direct stream");
}
}  // namespace

// The bytes as stored, still encoded by the stream's filters; decodeddata() gives the decoded
// ones.
std::string streamdata(Obj stream) {
    return bufstring(stream.getRawStreamData());
}

void setstreamdata(Obj stream, const std::string& data) {
    // Uninitialized handles tell qpdf to leave /Filter and /DecodeParms as they are, so data must
    // already be encoded the way the dictionary says.
    stream.replaceStreamData(data, Obj(), Obj());
}

void setplaindata(Obj stream, const std::string& data) {
    // Null handles, unlike uninitialized ones, make qpdf remove /Filter and /DecodeParms, so data
    // is taken as plain bytes.
    stream.replaceStreamData(data, Obj::newNull(), Obj::newNull());
}

namespace {
// Collects decoded bytes, refusing more than a limit (with `already` bytes counted
// against it). qpdf may catch what a pipeline throws and report the stream as
// undecodable, so the overflow is also remembered.
class Pl_Bounded : public Pipeline {
public:
    Pl_Bounded(std::string& out, size_t limit, size_t already, const char* subject)
        : Pipeline("bounded stream", nullptr), out_(out), limit_(limit), already_(already), subject_(subject) {}
    void write(unsigned char const* buf, size_t len) override {
        if (limit_ && already_ + out_.size() + len > limit_) {
            overflowed = true;
            throw overflow();
        }
        out_.append(reinterpret_cast<const char*>(buf), len);
    }
    void finish() override {}
    ValueError overflow() const {
        return ValueError(fmt::format("{} decodes to more than {} MB", subject_, limit_ >> 20));
    }
    bool overflowed = false;

private:
    std::string& out_;
    size_t limit_, already_;
    const char* subject_;  // what the message says decodes too far
};

DecodeResult decodeat(Obj stream, qpdf_stream_decode_level_e level, size_t limit, size_t already,
                      const char* subject) {
    DecodeResult r;
    Pl_Bounded pl(r.data, limit, already, subject);
    QPDF* owner = stream.getOwningQPDF();
    const size_t warned = owner ? owner->numWarnings() : 0;
    struct Noted {
        QPDF* owner;
        size_t warned;
        bool& damaged;
        ~Noted() { damaged = owner && owner->numWarnings() > warned; }
    } noted{owner, warned, r.damaged};
    try {
        r.ok = stream.pipeStreamData(&pl, &r.attempted, 0, level, true, false);
    } catch (const std::exception& e) {
        if (pl.overflowed) throw pl.overflow();
        r.ok = false;
        r.error = e.what();
    }
    if (pl.overflowed) throw pl.overflow();
    return r;
}

// The stream's data decoded up to `level`; damaged data or a filter that cannot be decoded
// at that level raise ValueError instead of giving short or empty data.
std::string decodeto(Obj stream, qpdf_stream_decode_level_e level, size_t limit = 0, size_t already = 0) {
    DecodeResult r = decodeat(stream, level, limit, already, "its content");
    if (!r.error.empty()) throw ValueError(fmt::format("cannot decode stream {}: {}", streamname(stream), r.error));
    if (!r.attempted)
        throw ValueError(fmt::format("cannot decode stream {}: unsupported filter {}", streamname(stream),
                                     objtext(stream.getDict().getKey("/Filter"))));
    if (!r.ok) throw ValueError(fmt::format("cannot decode stream {}: damaged data", streamname(stream)));
    return std::move(r.data);
}
}  // namespace

DecodeResult decodelimited(Obj stream, size_t limit, size_t already) {
    return decodeat(stream, qpdf_dl_specialized, limit, already, "it");
}

std::string decodeddata(Obj stream, size_t limit, size_t already) {
    return decodeto(stream, qpdf_dl_specialized, limit, already);
}

Obj newstream(QPDF& qpdf, const std::string& data) { return qpdf.newStream(data); }

bool isbinary(Obj stream) {
    Obj b = stream.getDict().getKey("/Binary");
    return b.isBool() && b.getBoolValue();
}

void setbinary(Obj stream, bool on) {
    if (on)
        stream.getDict().replaceKey("/Binary", Obj::newBool(true));
    else
        stream.getDict().removeKey("/Binary");
}

// Calls fn once for each stream reachable from objects, walking with an explicit stack rather than
// recursion so that deep structures do not exhaust the call stack. Indirect objects are remembered
// by number, which ends cycles such as a page's /Parent leading back to its /Kids. The starting
// objects are stacked in reverse so that the first is taken first.
void visitstreams(const std::vector<Obj>& objects, const std::function<void(Obj&)>& fn) {
    std::unordered_set<QPDFObjGen, ObjGenHash> seen;
    std::vector<Obj> todo(objects.rbegin(), objects.rend());
    while (!todo.empty()) {
        Obj o = std::move(todo.back());
        todo.pop_back();
        if (!o.isInitialized()) continue;
        if (o.isIndirect() && !seen.insert(o.getObjGen()).second) continue;
        if (o.isStream()) {
            fn(o);
            // The dictionary is fetched after fn has run, so the walk follows the entries as fn
            // left them.
            o = o.getDict();
        }
        if (o.isDictionary()) {
            // Numbers, names and other direct scalars cannot lead to a stream and are not stacked.
            for (auto& [k, v] : o.ditems())
                if (v.isIndirect() || v.isDictionary() || v.isArray()) todo.push_back(v);
        } else if (o.isArray()) {
            for (auto& v : o.aitems())
                if (v.isIndirect() || v.isDictionary() || v.isArray()) todo.push_back(v);
        }
    }
}

namespace {
bool onlyflate(Obj filter) {
    if (filter.isName()) return filter.getName() == "/FlateDecode";
    if (filter.isArray() && filter.getArrayNItems() == 1) {
        Obj f = filter.getArrayItem(0);
        return f.isName() && f.getName() == "/FlateDecode";
    }
    return false;
}
}  // namespace

// Unpacks streams whose sole filter is Flate, predictors included, and stores them without a
// filter. Streams with other filters or a chain of several are left as they are. With raw set,
// each unpacked stream is also marked /Binary. Damaged Flate data raises ValueError, by which time
// streams visited earlier have already been changed.
void decompress(const std::vector<Obj>& objects, bool raw) {
    visitstreams(objects, [raw](Obj& s) {
        if (!onlyflate(s.getDict().getKey("/Filter"))) return;
        setplaindata(s, decodeto(s, qpdf_dl_generalized));
        if (raw) setbinary(s);
    });
}

// ---------------------------------------------------------------------------------------
// Content-stream tokens

namespace {
inline bool iswhite(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0';
}
inline bool isdelim(unsigned char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
           c == '}' || c == '/' || c == '%';
}
inline bool ishex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
[[noreturn]] void syntaxerror(const std::string& what, size_t offset) {
    throw SyntaxError(fmt::format("{} at offset {}", what, offset));
}
}  // namespace

void ContentTokenizer::skipspace() {
    const size_t n = d_.size();
    while (p_ < n) {
        unsigned char c = d_[p_];
        if (iswhite(c)) {
            ++p_;
        } else if (c == '%') {
            while (p_ < n && d_[p_] != '\n' && d_[p_] != '\r') ++p_;
        } else {
            break;
        }
    }
}

// Returns the next token as a view into the content, so the content must outlive its tokens. Once
// only white space and comments remain, every further call gives End. Strings and names are
// returned as written, with delimiters and escapes left in.
ContentToken ContentTokenizer::next() {
    skipspace();
    const size_t n = d_.size();
    size_t s = p_;
    if (s >= n) return {TokKind::End, {}, s};
    unsigned char c = d_[s];
    auto tok = [&](TokKind k, size_t end) {
        p_ = end;
        return ContentToken{k, d_.substr(s, end - s), s};
    };
    switch (c) {
    case '(': {
        int depth = 0;
        for (size_t i = s; i < n; ++i) {
            char ch = d_[i];
            // Steps over the escaped character, so in (a\)b) the middle parenthesis does not close
            // the string. Unescaped parentheses nest and are counted by depth.
            if (ch == '\\') {
                ++i;
            } else if (ch == '(') {
                ++depth;
            } else if (ch == ')') {
                if (--depth == 0) return tok(TokKind::String, i + 1);
            }
        }
        syntaxerror("unterminated string", s);
    }
    case '<':
        if (s + 1 < n && d_[s + 1] == '<') return tok(TokKind::DictOpen, s + 2);
        for (size_t i = s + 1; i < n; ++i) {
            unsigned char ch = d_[i];
            if (ch == '>') return tok(TokKind::HexString, i + 1);
            if (!ishex(ch) && !iswhite(ch)) syntaxerror("bad character in hexadecimal string", i);
        }
        syntaxerror("unterminated hexadecimal string", s);
    case '>':
        if (s + 1 < n && d_[s + 1] == '>') return tok(TokKind::DictClose, s + 2);
        syntaxerror("unexpected '>'", s);
    case ')':
        syntaxerror("unexpected ')'", s);
    case '[':
        return tok(TokKind::ArrayOpen, s + 1);
    case ']':
        return tok(TokKind::ArrayClose, s + 1);
    case '{':
    case '}':
        return tok(TokKind::Regular, s + 1);
    case '/': {
        size_t i = s + 1;
        while (i < n && !iswhite(d_[i]) && !isdelim(d_[i])) ++i;
        return tok(TokKind::Name, i);
    }
    default: {
        // White space, comments and delimiters have all been dealt with before this case, so the
        // token has at least one character and the tokenizer moves forward.
        size_t i = s;
        while (i < n && !iswhite(d_[i]) && !isdelim(d_[i])) ++i;
        return tok(TokKind::Regular, i);
    }
    }
}

// Appends an array or dictionary whose opening token has already been read, calling itself for
// nested ones. The text is normalised: one space between items and none inside the brackets, so "[
// /I   /RGB 1 <00> ]" becomes "[/I /RGB 1 <00>]". inlineimage() relies on this spacing when it
// compares colour space prefixes.
void ContentTokenizer::compositeinto(std::string& out, TokKind open, size_t start) {
    const TokKind close = open == TokKind::ArrayOpen ? TokKind::ArrayClose : TokKind::DictClose;
    out += open == TokKind::ArrayOpen ? "[" : "<<";
    bool first = true;
    for (;;) {
        ContentToken t = next();
        if (t.kind == TokKind::End)
            syntaxerror(open == TokKind::ArrayOpen ? "unterminated array" : "unterminated dictionary", start);
        if (t.kind == close) break;
        if (t.kind == TokKind::ArrayClose || t.kind == TokKind::DictClose)
            syntaxerror(fmt::format("unbalanced '{}'", t.text), t.offset);
        if (!first) out += ' ';
        first = false;
        if (t.kind == TokKind::ArrayOpen || t.kind == TokKind::DictOpen)
            compositeinto(out, t.kind, t.offset);
        else
            out += t.text;
    }
    out += open == TokKind::ArrayOpen ? "]" : ">>";
}

std::string ContentTokenizer::composite(const ContentToken& open) {
    std::string out;
    compositeinto(out, open.kind, open.offset);
    return out;
}

// Returns the offset just after EI, or npos when none is found. An expected size of 0 or more is
// tried first, as image bytes may happen to contain "EI"; if no EI stands where it predicts, the
// size is disregarded and the data is scanned.
size_t ContentTokenizer::findei(size_t datastart, long long expect) const {
    const size_t n = d_.size();
    auto endsat = [&](size_t i) {  // "EI" at i, followed by white space, a delimiter or the end
        return i + 1 < n && d_[i] == 'E' && d_[i + 1] == 'I' &&
               (i + 2 == n || iswhite(d_[i + 2]) || isdelim(d_[i + 2]));
    };
    if (expect >= 0 && datastart + size_t(expect) <= n) {
        size_t i = datastart + size_t(expect);
        while (i < n && iswhite(d_[i])) ++i;
        if (endsat(i)) return i + 2;
    }
    // Filtered or unknown size: the first EI after white space that is followed by text
    // that looks like content (no control or high bytes) ends the image.
    for (size_t i = datastart; i + 1 < n; ++i) {
        if (!endsat(i) || (i > datastart && !iswhite(d_[i - 1]))) continue;
        bool plausible = true;
        // Looks at up to 32 bytes after the EI. Binary image data is unlikely to stay printable
        // that long, whereas operators following the image do.
        for (size_t j = i + 2; j < std::min(n, i + 34); ++j) {
            unsigned char ch = d_[j];
            if (!iswhite(ch) && (ch < 0x20 || ch > 0x7e)) {
                plausible = false;
                break;
            }
        }
        if (plausible) return i + 2;
    }
    return std::string_view::npos;
}

// Takes the already read BI token and returns the whole image, from BI through EI, as a view into
// the content. The tokenizer is left just after EI, so the binary data is not read as tokens.
std::string_view ContentTokenizer::inlineimage(const ContentToken& bi) {
    // Read the image dictionary up to ID, noting what tells the size of unfiltered data.
    std::map<std::string, std::string> dict;
    std::string key;
    for (;;) {
        ContentToken t = next();
        if (t.kind == TokKind::End) syntaxerror("inline image without ID", bi.offset);
        if (t.kind == TokKind::Regular && t.text == "ID") break;
        std::string value = (t.kind == TokKind::ArrayOpen || t.kind == TokKind::DictOpen)
                                ? composite(t)
                                : std::string(t.text);
        // A name with no key pending becomes the key and the next token or composite its value, so
        // a name can be a value too, as in /CS /RGB. Other tokens found where a key should be are
        // dropped, and a repeated key keeps its last value.
        if (key.empty() && t.kind == TokKind::Name) {
            key = value;
        } else if (!key.empty()) {
            dict[key] = value;
            key.clear();
        }
    }
    size_t datastart = p_ + 1;  // one white-space byte follows ID
    long long expect = -1;
    auto get = [&](std::initializer_list<const char*> names) -> std::string {
        for (auto nm : names)
            if (auto it = dict.find(nm); it != dict.end()) return it->second;
        return {};
    };
    // Only unfiltered data has a length that follows from the dictionary; with a filter, expect
    // stays -1 and findei() scans.
    if (get({"/F", "/Filter"}).empty()) {
        long long w = std::atoll(get({"/W", "/Width"}).c_str());
        long long h = std::atoll(get({"/H", "/Height"}).c_str());
        long long bpc = std::atoll(get({"/BPC", "/BitsPerComponent"}).c_str());
        std::string cs = get({"/CS", "/ColorSpace"});
        int ncomp = 0;
        if (get({"/IM", "/ImageMask"}) == "true") {
            ncomp = 1;
            bpc = 1;
        } else if (cs == "/G" || cs == "/DeviceGray" || cs == "/CalGray") {
            ncomp = 1;
        } else if (cs == "/RGB" || cs == "/DeviceRGB" || cs == "/CalRGB") {
            ncomp = 3;
        } else if (cs == "/CMYK" || cs == "/DeviceCMYK") {
            ncomp = 4;
        } else if (cs == "/I" || cs == "/Indexed" || cs.starts_with("[/I ") || cs.starts_with("[/Indexed ")) {
            ncomp = 1;
        }
        // Each row is padded to whole bytes: 10 pixels of one 1-bit component need (10 + 7) / 8 =
        // 2 bytes, so 3 rows give 6. A missing entry reads as 0, and an unknown colour space
        // leaves ncomp at 0; both keep expect at -1.
        if (w > 0 && h > 0 && bpc > 0 && ncomp > 0) expect = h * ((w * ncomp * bpc + 7) / 8);
    }
    size_t end = findei(datastart, expect);
    if (end == std::string_view::npos) syntaxerror("inline image without EI", bi.offset);
    p_ = end;
    return d_.substr(bi.offset, end - bi.offset);
}

// ---------------------------------------------------------------------------------------
// Page merge

PageMerge::PageMerge(Obj page) : target_(page.getOwningQPDF()), page_(page) {
    if (!target_) throw ValueError("a page merge needs a page of a document");
}

// Without a page, render() builds a new one in target instead of drawing on an existing page.
PageMerge::PageMerge(QPDF& target) : target_(&target) {}

namespace {
bool isidentity(const std::array<double, 6>& m) {
    return m == std::array<double, 6>{1, 0, 0, 1, 0, 0};
}

// The counter carries on between calls, so names tried before are not tried again. If /Fm0 is
// taken and the counter is 0, the result is /Fm1 and the counter is left at 2.
std::string uniquename(Obj& dict, const std::string& stem, int& counter) {
    std::string name;
    do {
        name = fmt::format("/{}{}", stem, counter++);
    } while (dict.hasKey(name));
    return name;
}
}  // namespace

Obj PageMerge::formfor(Obj page, PageFrame frame, const std::array<double, 4>& box, const Matrix6& view) {
    QPDF* source = page.getOwningQPDF();
    if (!source) throw ValueError("only pages of a document can be placed");
    auto state = detail::stateof(source);
    auto placed = [&](Obj form) {
        if (source == target_) return form;
        // The copy reads its stream data from the source file when it is written: keep the
        // source document alive for as long as the target's.
        if (auto t = detail::stateof(target_); t && state &&
                std::find(t->foreign.begin(), t->foreign.end(), state) == t->foreign.end())
            t->foreign.push_back(state);
        return target_->copyForeignObject(form);
    };
    if (state) {
        auto& forms = state->forms[int(frame)];
        auto cached = forms.find(page.getObjGen());
        if (cached != forms.end()) return placed(cached->second);
    }
    Obj contents = page.getKey("/Contents");
    std::vector<Obj> streams;
    if (contents.isStream()) streams.push_back(contents);
    if (contents.isArray())
        for (auto& s : contents.aitems())
            if (s.isStream()) streams.push_back(s);
    Obj form;
    if (streams.size() == 1) {
        // Placing a page never needs its content decoded: the form is a copy of the stream,
        // whose stored bytes qpdf reads from the file only as it writes them.
        form = streams[0].copyStream();
        Obj copied = form.getDict();
        for (const auto& key : copied.getKeys())
            if (key != "/Filter" && key != "/DecodeParms") copied.removeKey(key);
    } else {
        // The streams of an array are one content stream cut in pieces (an operator may
        // follow its operands in the next piece), so a form needs them joined.
        std::string data;
        for (auto& s : streams) {
            data += decodeddata(s, maxjoined, data.size());
            data += '\n';
        }
        form = source->newStream();
        form.replaceStreamData(data, Obj::newNull(), Obj::newNull());
    }
    Obj dict = form.getDict();
    dict.replaceKey("/Type", Obj::newName("/XObject"));
    dict.replaceKey("/Subtype", Obj::newName("/Form"));
    dict.replaceKey("/FormType", Obj::newInteger(1));
    dict.replaceKey("/BBox", rectobj(box));
    if (!isidentity(view)) {
        Obj m = Obj::newArray();
        for (double v : view) m.appendItem(number(v));
        dict.replaceKey("/Matrix", m);
    }
    Obj res = inherited(page, "/Resources");
    dict.replaceKey("/Resources", res.isDictionary() ? res : Obj::newDictionary());
    if (state) state->forms[int(frame)][page.getObjGen()] = form;
    return placed(form);
}

PageMerge::Placement& PageMerge::add(Obj page, bool prepend, PageFrame frame) {
    return add(page, prepend, frame, pageview(page, frame));
}

PageMerge::Placement& PageMerge::add(Obj page, bool prepend, PageFrame frame, const PageView& view) {
    Placement p;
    p.xobj = formfor(page, frame, view.box, view.view);
    p.bbox = {0, 0, view.size[0], view.size[1]};
    if (prepend) {
        placements_.push_front(std::move(p));
        ++prepended_;
        return placements_.front();
    }
    placements_.push_back(std::move(p));
    return placements_.back();
}

// Wraps each placement in q and Q so that its matrix does not affect the next one. The text in
// after runs before the Q, hence in the coordinates of the placed page.
std::string PageMerge::drawops(const std::vector<std::pair<std::string, const Placement*>>& items) const {
    std::string out;
    for (auto& [name, p] : items) {
        out += "q ";
        if (!isidentity(p->Matrix)) {
            for (double v : p->Matrix) {
                out += numtext(v);
                out += ' ';
            }
            out += "cm ";
        }
        out += name;
        out += " Do";
        if (!p->after.empty()) {
            out += '\n';
            out += p->after;
        }
        out += " Q\n";
    }
    return out;
}

// Without a target page, returns a new indirect page that is not yet in any page tree. With one,
// changes that page in place, so a second call would draw the placements again on top of the first
// result.
Obj PageMerge::render() {
    int counter = 0;
    if (!page_) {
        Obj xobjects = Obj::newDictionary();
        std::vector<std::pair<std::string, const Placement*>> items;
        for (auto& p : placements_) {
            std::string name = uniquename(xobjects, "P", counter);
            xobjects.replaceKey(name, p.xobj);
            items.emplace_back(name, &p);
        }
        Obj res = Obj::newDictionary();
        res.replaceKey("/XObject", xobjects);
        Obj page = Obj::newDictionary();
        page.replaceKey("/Type", Obj::newName("/Page"));
        std::array<double, 4> box = mediabox ? *mediabox
                                    : placements_.empty() ? std::array<double, 4>{0, 0, 612, 792}
                                                          : placements_.front().bbox;
        page.replaceKey("/MediaBox", rectobj(box));
        page.replaceKey("/Resources", res);
        page.replaceKey("/Contents", target_->newStream(drawops(items)));
        return target_->makeIndirectObject(page);
    }

    Obj page = *page_;
    Obj oldres = inherited(page, "/Resources");
    // Resources may be inherited or shared with other pages, so the dictionary and its /XObject
    // entry are copied before names are added. Writing into the originals would change those pages
    // too.
    Obj res = oldres.isDictionary() ? oldres.shallowCopy() : Obj::newDictionary();
    Obj oldxo = res.getKey("/XObject");
    Obj xobjects = oldxo.isDictionary() ? oldxo.shallowCopy() : Obj::newDictionary();
    std::vector<std::pair<std::string, const Placement*>> below, above;
    size_t i = 0;
    for (auto& p : placements_) {
        std::string name = uniquename(xobjects, "Fm", counter);
        xobjects.replaceKey(name, p.xobj);
        (i++ < prepended_ ? below : above).emplace_back(name, &p);
    }
    res.replaceKey("/XObject", xobjects);
    page.replaceKey("/Resources", res);

    Obj contents = Obj::newArray();
    std::string pre = drawops(below);
    if (!above.empty()) pre += "q\n";  // the page's own state must not leak onto what follows
    if (!pre.empty()) contents.appendItem(target_->newStream(pre));
    Obj old = page.getKey("/Contents");
    if (old.isArray()) {
        for (auto& s : old.aitems()) contents.appendItem(s);
    } else if (old.isStream()) {
        contents.appendItem(old);
    }
    // Closes the q opened ahead of the page's own content. The leading line break separates it
    // from whatever token that content ends with.
    if (!above.empty()) contents.appendItem(target_->newStream("\nQ\n" + drawops(above)));
    page.replaceKey("/Contents", contents);
    if (mediabox) page.replaceKey("/MediaBox", rectobj(*mediabox));
    return page;
}

// ---------------------------------------------------------------------------------------
// Writer

PdfWriter::PdfWriter(std::optional<std::string> fname_, WriterOptions options)
    : fname(std::move(fname_)),
      trailer(std::move(options.trailer)),
      version(std::move(options.version)),
      compress(options.compress),
      compressor(std::move(options.compressor)),
      namesasread(options.namesasread) {}

void PdfWriter::addpage(Obj page) { pages_.push_back(std::move(page)); }

void PdfWriter::addpages(const std::vector<Obj>& pages) {
    pages_.insert(pages_.end(), pages.begin(), pages.end());
}

namespace {
// Puts the keys of `with` into the QPDF's own trailer for the time of a write, and puts the
// old keys back afterwards.
class TrailerSwap {
public:
    // QPDFWriter writes from the document's own trailer, so the wanted keys must stand there
    // during the write. When both handles are the same object nothing is swapped: fill() clears
    // the target first and would empty its own source.
    TrailerSwap(QPDF& q, Obj with) : q_(q), real_(q.getTrailer()) {
        if (real_.isSameObjectAs(with)) return;
        saved_ = real_.shallowCopy();
        fill(with);
        // qpdf writes its own /Size, but only in place of an existing one.
        if (!real_.hasKey("/Size")) real_.replaceKey("/Size", Obj::newInteger(0));
        // The page list qpdf holds was built from the previous catalogue and has to follow the new
        // /Root.
        q_.updateAllPagesCache();
    }
    ~TrailerSwap() {
        // An uninitialized saved_ means that the constructor swapped nothing.
        if (!saved_.isInitialized()) return;
        fill(saved_);
        try {
            q_.updateAllPagesCache();
        } catch (...) {
        }
    }

private:
    void fill(Obj from) {
        for (auto& k : real_.getKeys()) real_.removeKey(k);
        for (auto& [k, v] : from.ditems()) real_.replaceKey(k, v);
    }
    QPDF& q_;
    Obj real_;
    Obj saved_;
};
// qpdf (up to 11.3 at least) writes a '#' inside a name as it is, so /Im#23A would come
// out as /Im#A, which readers take for a broken escape (Poppler stops drawing the page).
// For the time of a write every such name, as a value or as a dictionary key, holds "#23"
// in place of '#' (which qpdf writes out unchanged); the names are put back afterwards.
// Every object of the file is looked at, written or not: a flat pass over them, each
// descending only into its direct parts, costs less than following references from the
// trailer with a set of the objects seen.
class HashNames {
public:
    HashNames(QPDF& q, Obj trailer) {
        static const bool needed = Obj::newName("/a#b").unparse() == "/a#b";
        if (!needed) return;
        q_ = &q;
        todo_.push_back(trailer);
        while (!todo_.empty()) {
            Obj o = std::move(todo_.back());
            todo_.pop_back();
            if (o.isName()) {
                // A name that is an object of its own is replaced as one.
                if (tobeescaped(o.getName())) {
                    objects_.push_back({o.getObjGen(), Obj::newName(o.getName())});
                    q.replaceObject(o.getObjGen(), escaped(o));
                }
            } else {
                visit(o);
            }
        }
    }
    ~HashNames() {
        for (auto& [og, old] : objects_) q_->replaceObject(og, old);
        // Values first, under their keys as they stand now; then the keys.
        for (auto v = values_.rbegin(); v != values_.rend(); ++v) {
            if (v->index >= 0)
                v->holder.setArrayItem(v->index, v->old);
            else
                v->holder.replaceKey(v->key.find('#') != std::string::npos ? escape(v->key) : v->key, v->old);
        }
        for (auto k = keys_.rbegin(); k != keys_.rend(); ++k) {
            Obj value = k->dict.getKey(escape(k->key));
            k->dict.removeKey(escape(k->key));
            k->dict.replaceKey(k->key, value);
        }
    }
    HashNames(const HashNames&) = delete;
    HashNames& operator=(const HashNames&) = delete;

private:
    // Whether a direct value needs a look inside (a dictionary or an array), and whether
    // it is a name to escape. Indirect values are visited in their own right.
    enum class Kind { Skip, Inside, Escape };
    Kind kind(Obj& v) {
        if (v.isIndirect()) {
            if (seen_.insert(v.getObjGen()).second) todo_.push_back(v);
            return Kind::Skip;
        }
        switch (v.getTypeCode()) {
        case ::ot_dictionary:
        case ::ot_array:
            return Kind::Inside;
        case ::ot_name:
            return tobeescaped(v.getName()) ? Kind::Escape : Kind::Skip;
        default:
            return Kind::Skip;
        }
    }
    void visit(Obj o) {
        switch (o.getTypeCode()) {
        case ::ot_stream:
            visit(o.getDict());
            break;
        case ::ot_dictionary:
            for (auto& [key, v] : o.getDictAsMap()) {
                switch (kind(v)) {
                case Kind::Inside: visit(v); break;
                case Kind::Escape:
                    values_.push_back({o, key, -1, v});
                    o.replaceKey(key, escaped(v));
                    break;
                case Kind::Skip: break;
                }
                if (tobeescaped(key)) {
                    keys_.push_back({o, key});
                    Obj value = o.getKey(key);
                    o.removeKey(key);
                    made_.insert(escape(key));
                    o.replaceKey(escape(key), value);
                }
            }
            break;
        case ::ot_array: {
            auto items = o.getArrayAsVector();
            for (size_t i = 0; i < items.size(); ++i) {
                switch (kind(items[i])) {
                case Kind::Inside: visit(items[i]); break;
                case Kind::Escape:
                    values_.push_back({o, {}, int(i), items[i]});
                    o.setArrayItem(int(i), escaped(items[i]));
                    break;
                case Kind::Skip: break;
                }
            }
            break;
        }
        default:
            break;
        }
    }
    struct Value {
        Obj holder;
        std::string key;
        int index;
        Obj old;
    };
    struct Key {
        Obj dict;
        std::string key;
    };
    static std::string escape(const std::string& name) {
        std::string out;
        for (char c : name) out += c == '#' ? std::string("#23") : std::string(1, c);
        return out;
    }
    Obj escaped(Obj name) {
        std::string e = escape(name.getName());
        made_.insert(e);
        return Obj::newName(e);
    }
    // A name to escape, and not one escaped already (a direct object reached twice).
    bool tobeescaped(const std::string& name) const {
        return name.find('#') != std::string::npos && !made_.contains(name);
    }
    std::unordered_set<std::string> made_;
    std::vector<Value> values_;
    std::vector<Key> keys_;
    std::vector<std::pair<QPDFObjGen, Obj>> objects_;
    std::vector<Obj> todo_;
    std::unordered_set<QPDFObjGen, ObjGenHash> seen_;
    QPDF* q_ = nullptr;
};

// Looks through bytes, given piece by piece, for a name holding the escape "#23", which
// qpdf reads as a name holding '#'. Anything that may be one counts: a '#' whose name start
// lies further back than a name can reasonably reach, or in a piece already dropped.
class HashScan : public Pipeline {
public:
    HashScan() : Pipeline("names holding '#'", nullptr) {}
    void write(unsigned char const* data, size_t len) override {
        if (found) return;
        buf_.append(reinterpret_cast<const char*>(data), len);
        size_t p = from_;
        while ((p = buf_.find('#', p)) != std::string::npos && p + 2 < buf_.size()) {
            if (buf_[p + 1] == '2' && buf_[p + 2] == '3' && inname(p)) {
                found = true;
                buf_.clear();
                return;
            }
            ++p;
        }
        // What the next piece may still need: the start of a name, and a '#' at the end.
        from_ = buf_.size() < 2 ? 0 : buf_.size() - 2;
        if (buf_.size() > keep) {
            const size_t cut = buf_.size() - keep;
            buf_.erase(0, cut);
            from_ -= cut;
        }
    }
    void finish() override {}
    bool found = false;

private:
    static constexpr size_t reach = 256, keep = reach + 8;
    bool inname(size_t p) const {
        for (size_t q = p; q > 0 && p - q < reach; --q) {
            const unsigned char c = buf_[q - 1];
            if (c == '/') return true;
            if (iswhite(c) || isdelim(c)) return false;
        }
        return true;
    }
    std::string buf_;
    size_t from_ = 0;
};

bool scanhashnames(QPDF& q, const std::string& path) {
    HashScan scan;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::vector<unsigned char> piece(size_t(1) << 20);
        for (size_t n; !scan.found && (n = std::fread(piece.data(), 1, piece.size(), f)) > 0;)
            scan.write(piece.data(), n);
        const bool failed = std::ferror(f);
        std::fclose(f);
        if (failed) return true;
    } else {
        return true;
    }
    // Objects kept in object streams are compressed there: their streams are read decoded.
    std::set<int> objstreams;
    for (const auto& [og, entry] : q.getXRefTable())
        if (entry.getType() == 2) objstreams.insert(entry.getObjStreamNumber());
    for (int number : objstreams) {
        if (scan.found) break;
        HashScan one;
        try {
            Obj s = q.getObjectByID(number, 0);
            if (!s.isStream() || !s.pipeStreamData(&one, 0, qpdf_dl_generalized, true, false)) return true;
        } catch (const std::exception&) {
            return true;
        }
        scan.found = one.found;
    }
    return scan.found;
}

// Whether names holding '#' may be among the objects of q: those of its file and of the
// files whose objects were copied into it. Unknown for a QPDF made elsewhere.
bool mayholdhashnames(QPDF& q) {
    auto state = detail::stateof(&q);
    if (!state) return true;
    auto one = [](DocState& d) {
        if (!d.hashnames) d.hashnames = scanhashnames(*d.qpdf, d.path);
        return *d.hashnames;
    };
    if (one(*state)) return true;
    return std::any_of(state->foreign.begin(), state->foreign.end(), [&](auto& f) { return one(*f); });
}

// The object streams (and the new streams qpdf compresses itself) are deflated at zlib's
// fastest level for the time of a write: on a book that takes a tenth of the write off for
// a file under 1% larger. Streams already compressed are copied as they are, whatever the
// level.
class QuickDeflate {
public:
    QuickDeflate() { Pl_Flate::setCompressionLevel(1); }
    ~QuickDeflate() { Pl_Flate::setCompressionLevel(-1); }  // zlib's default
    QuickDeflate(const QuickDeflate&) = delete;
    QuickDeflate& operator=(const QuickDeflate&) = delete;
};

}  // namespace

bool PdfDocument::hashnames() const { return mayholdhashnames(*state_->qpdf); }

void PdfWriter::write(std::optional<std::string> path) {
    std::string out = path ? *path : fname.value_or("");
    if (out.empty()) throw ValueError("PDF writer: no output file given");

    Obj t;
    QPDF* q = nullptr;
    bool copied = false;  // pages of another file came in, with names that are not this file's
    if (trailer) {
        t = *trailer;
        q = t.getKey("/Root").getOwningQPDF();
        if (!q) throw ValueError(fmt::format("{}: the trailer has no indirect catalogue", out));
    } else {
        if (pages_.empty()) throw ValueError(fmt::format("{}: nothing to write (no pages)", out));
        q = pages_.front().getOwningQPDF();
        if (!q) throw ValueError(fmt::format("{}: pages to write must belong to a document", out));
        Obj kids = Obj::newArray();
        Obj node = q->makeIndirectObject(Obj::newDictionary());
        for (auto& p : pages_) {
            copied = copied || p.getOwningQPDF() != q;
            Obj page = p.getOwningQPDF() == q ? p : q->copyForeignObject(p);
            if (!page.isIndirect()) page = q->makeIndirectObject(page);
            page.replaceKey("/Parent", node);
            kids.appendItem(page);
        }
        node.replaceKey("/Type", Obj::newName("/Pages"));
        node.replaceKey("/Kids", kids);
        node.replaceKey("/Count", Obj::newInteger(long(pages_.size())));
        Obj cat = Obj::newDictionary();
        cat.replaceKey("/Type", Obj::newName("/Catalog"));
        cat.replaceKey("/Pages", node);
        t = Obj::newDictionary();
        t.replaceKey("/Root", q->makeIndirectObject(cat));
    }
    // A catalogue written directly into the trailer (as some producers do) and a trailer
    // without /Size would both come out in a file that readers must repair.
    if (Obj root = t.getKey("/Root"); !root.isIndirect()) t.replaceKey("/Root", q->makeIndirectObject(root));
    if (!t.hasKey("/Size")) t.replaceKey("/Size", Obj::newInteger(0));  // qpdf writes the real count
    if (compress && compressor) compressor({t});

    fs::path target(out);
    fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) throw ValueError(fmt::format("{}: cannot create a file there ({})", out, std::strerror(errno)));
    fchmod(fd, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        std::remove(tmpl.c_str());
        throw ValueError(fmt::format("{}: cannot write ({})", out, std::strerror(errno)));
    }
    try {
        TrailerSwap swap(*q, t);
        std::optional<HashNames> names;
        if (!namesasread || copied || mayholdhashnames(*q)) names.emplace(*q, t);
        QuickDeflate quick;
        QPDFWriter w(*q);
        w.setPreserveEncryption(false);  // printers refuse encrypted files
        w.setOutputFile(tmpl.c_str(), f, true);
        f = nullptr;
        if (!version.empty()) {
            w.forcePDFVersion(version);
            if (version < "1.5") w.setObjectStreamMode(qpdf_o_disable);
        }
        if (compress && !compressor) {
            // Streams without a filter are compressed; filtered ones are written as they
            // are stored, so that damaged data the reader passed over cannot stop the write.
            w.setCompressStreams(true);
            w.setDecodeLevel(qpdf_dl_none);
        } else {
            w.setStreamDataMode(qpdf_s_preserve);
            w.setDecodeLevel(qpdf_dl_none);
        }
        w.write();
    } catch (const std::exception& e) {
        if (f) fclose(f);
        std::remove(tmpl.c_str());
        throw ValueError(fmt::format("{}: cannot write the PDF file ({})", out, e.what()));
    }
    std::error_code ec;
    fs::rename(tmpl, target, ec);
    if (ec) {
        std::remove(tmpl.c_str());
        throw ValueError(fmt::format("{}: cannot write the PDF file ({})", out, ec.message()));
    }
    log()->debug("wrote {}", out);
}

}  // namespace folvane::pdf
