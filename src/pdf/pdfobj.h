// Our PDF object layer on qpdf. Objects are qpdf's own QPDFObjectHandle; this module adds
// what the press pipeline needs around them:
//  - PdfDocument: an opened file with its trailer, catalogue and a mutable page list, and
//    second documents that share the parsed objects but have their own catalogue and pages;
//  - working attributes kept beside the objects (never written);
//  - stream helpers: byte data, the Binary mark, Flate decompression of object lists,
//    visiting every reachable stream once;
//  - a content-stream tokeniser;
//  - PageMerge: pages placed as Form XObjects, rendered in place or as a new page;
//  - PdfWriter: writes a trailer (or a list of pages) through a temporary file.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace folvane::pdf {

using Obj = QPDFObjectHandle;

struct ObjGenHash {
    size_t operator()(const QPDFObjGen& og) const noexcept {
        return std::hash<uint64_t>()((uint64_t(uint32_t(og.getObj())) << 32) | uint32_t(og.getGen()));
    }
};

// A map keyed by indirect objects (their object and generation numbers).
template <class T>
using ObjMap = std::unordered_map<QPDFObjGen, T, ObjGenHash>;

// Working attributes of one object: named values of any type, never written to a file.
using WorkAttrs = std::unordered_map<std::string, std::any>;

namespace detail {
struct DocState;
}

// ---------------------------------------------------------------------------------------
// Documents

struct OpenOptions {
    // The password of an encrypted file that needs one to open (either its user or its
    // owner password); files that open without one ignore it.
    std::string password;
    // Hears, once each, what reading the file mended or what every output of it will
    // differ in: an encrypted file (outputs are written without encryption), a page whose
    // dictionary held an unreadable number. Each message names the file. Without a
    // listener they go to standard error.
    std::function<void(const std::string&)> warn;
};

class PdfDocument {
public:
    // Reads a PDF file. A missing file raises FileNotFoundError; a file that is not a PDF,
    // is damaged beyond repair, has no pages tree or needs a password that was not given
    // raises ValueError naming the file.
    static PdfDocument open(const std::string& path, const OpenOptions& options = {});

    // A second document on this one's parsed objects: its trailer is a shallow copy whose
    // Root is a new indirect shallow copy of the catalogue, and its page list is a copy of
    // this one's. Changing its catalogue or page list leaves this document alone; the
    // objects themselves (pages, resources, streams) are shared.
    PdfDocument second() const;

    // The trailer dictionary. For the first document this is the file's own trailer.
    Obj trailer() const { return trailer_; }
    Obj Root() const { return Obj(trailer_).getKey("/Root"); }
    Obj Info() const { return Obj(trailer_).getKey("/Info"); }

    // The page dictionaries in reading order; callers may change the list freely.
    std::vector<Obj>& pages() { return pages_; }
    const std::vector<Obj>& pages() const { return pages_; }

    QPDF& qpdf() const;
    const std::string& path() const;

    // Working attributes of an object of this document.
    WorkAttrs& attrs(Obj obj) const;

    // Whether the file may hold a name with '#' in it (written "#23" there), which the
    // writer has to take care of. Looked for once, in the file's bytes and in its object
    // streams; true when an object stream cannot be read.
    bool hashnames() const;

private:
    PdfDocument() = default;
    std::shared_ptr<detail::DocState> state_;
    Obj trailer_;
    std::vector<Obj> pages_;
    friend class PageMerge;
};

// For a program's main, once its output is written and in place: the document's objects
// are left to the operating system at exit instead of being freed one by one, which for a
// book of a thousand pages is a tenth of the run. Under AddressSanitizer or ThreadSanitizer
// the document is freed here as usual, so that their leak checks keep their meaning.
void keepuntilexit(PdfDocument&& doc);

// For a program's main, before it reads a document of about `bytes` on disk: the heap is
// grown at once by what such a document takes in memory and that range is offered to the
// system for huge pages (Linux's transparent huge pages, where they are given on request),
// so that a book's objects cost a few hundred page faults instead of tens of thousands.
// Elsewhere, and under the sanitizers, it does nothing.
void hugepageheap(size_t bytes);

// The value of `key` on the page or, when absent there, on the nearest page-tree node above
// it (MediaBox, CropBox, Resources, Rotate). A null object when none has it.
Obj inherited(Obj page, const std::string& key);

// Working attributes of an indirect object that belongs to a document opened with
// PdfDocument::open (raises ValueError otherwise).
WorkAttrs& workattrs(Obj obj);

template <class T>
T* workattr(Obj obj, const std::string& name) {
    auto& a = workattrs(obj);
    auto it = a.find(name);
    return it == a.end() ? nullptr : std::any_cast<T>(&it->second);
}

// ---------------------------------------------------------------------------------------
// Values

// A real number in the shortest decimal form that reads back to the same double, never in
// exponent notation ("0.5", "612", "0.000001").
std::string numtext(double v);
Obj number(double v);
// The numeric value of an integer or real object (ValueError for other objects).
double numvalue(Obj o);
// Text form of an object for diagnostics and content output: PDF syntax, indirect
// objects as references.
std::string objtext(Obj o);
// The same for a message: at most about 40 characters, a longer text cut with "…" and its
// length given ("999999999999…, 10000 characters").
std::string shorttext(Obj o);
// The name text of a name object, with its leading slash ("" for other objects).
std::string nametext(Obj o);
// A rectangle as four numbers (ValueError unless it is an array of four numbers).
std::array<double, 4> rect(Obj box);
Obj rectobj(const std::array<double, 4>& r);

// ---------------------------------------------------------------------------------------
// Page geometry

// A placement matrix as the `cm` operator takes it: (a, b, c, d, e, f).
using Matrix6 = std::array<double, 6>;
// First `first`, then `then`.
Matrix6 compose(const Matrix6& first, const Matrix6& then);
Matrix6 invert(const Matrix6& m);
// The smallest rectangle (left, bottom, right, top) holding the rectangle's four corners
// after the matrix.
std::array<double, 4> transformrect(const Matrix6& m, const std::array<double, 4>& r);

// The part of the page a viewer shows, in the page's own space: its CropBox clipped to its
// MediaBox (either may be inherited), corners put in order; the MediaBox alone when there
// is no CropBox or the two do not overlap. A page without either gets US Letter; a box
// that is not a rectangle raises ValueError naming the box.
std::array<double, 4> visiblebox(Obj page);
// Which part of a page is placed when it goes onto a sheet or a stack: all a viewer shows,
// or the trimmed page (its TrimBox clipped to the visible box, where it has a usable one).
enum class PageFrame { Visible, Trim };
std::array<double, 4> framebox(Obj page, PageFrame frame);
// The page's /Rotate (own or inherited) as 0, 90, 180 or 270; anything else is 0.
int pagerotation(Obj page);
// Maps the page's own space to the page as a viewer shows it: the frame's box turned by
// /Rotate, scaled by /UserUnit, with its bottom-left corner at the origin.
Matrix6 viewmatrix(Obj page, PageFrame frame = PageFrame::Visible);
// Width and height of the frame's box as a viewer shows it, in points.
std::array<double, 2> viewsize(Obj page, PageFrame frame = PageFrame::Visible);
// All three at once, for a caller that places many pages: the frame's box, the view matrix
// and the viewed size.
struct PageView {
    std::array<double, 4> box{};
    Matrix6 view{1, 0, 0, 1, 0, 0};
    std::array<double, 2> size{};
};
PageView pageview(Obj page, PageFrame frame = PageFrame::Visible);

// ---------------------------------------------------------------------------------------
// Streams

// The stream's data as stored (still encoded when it has a /Filter).
std::string streamdata(Obj stream);
// Replaces the stored data; /Filter and /DecodeParms are kept as they are.
void setstreamdata(Obj stream, const std::string& data);
// Replaces the data with plain (unfiltered) bytes and drops /Filter and /DecodeParms.
void setplaindata(Obj stream, const std::string& data);
// The data with every standard filter except the lossy image ones decoded. With a limit,
// data that decodes to more bytes raises ValueError as soon as it passes the limit;
// `already` bytes (the earlier pieces of a content stream being joined) count against it.
std::string decodeddata(Obj stream, size_t limit = 0, size_t already = 0);

struct DecodeResult {
    std::string data;
    bool attempted = false;  // qpdf could apply the stream's filters
    bool ok = false;         // and they decoded cleanly
    std::string error;       // qpdf's message when they did not
    bool damaged = false;    // qpdf warned while decoding: the data may be cut short
};
// The same decoding, reporting a filter that cannot be applied or damaged data instead
// of raising; passing the limit still raises ValueError at once, while decoding.
DecodeResult decodelimited(Obj stream, size_t limit, size_t already = 0);
// A new indirect stream holding `data` unfiltered.
Obj newstream(QPDF& qpdf, const std::string& data);

// The Binary mark: the stream holds raw bytes rather than text. The compressor removes it.
bool isbinary(Obj stream);
void setbinary(Obj stream, bool on = true);

// Calls fn once for every stream reachable from the objects (through dictionaries, arrays
// and stream dictionaries), each indirect object visited once.
void visitstreams(const std::vector<Obj>& objects, const std::function<void(Obj&)>& fn);

// Flate-decodes in place every reachable stream whose only filter is FlateDecode (PNG and
// TIFF predictors included) and drops its /Filter and /DecodeParms; other filters are left
// alone. With raw the decoded streams are marked Binary, so that their bytes (ICC
// profiles, samples) are compressed as they are and never treated as text.
void decompress(const std::vector<Obj>& objects, bool raw = false);

// ---------------------------------------------------------------------------------------
// Content-stream tokens

enum class TokKind {
    Regular,     // numbers, operators, true/false/null
    Name,        // /Name
    String,      // (literal)
    HexString,   // <hex>
    ArrayOpen,   // [
    DictOpen,    // <<
    ArrayClose,  // ]
    DictClose,   // >>
    End,
};

struct ContentToken {
    TokKind kind;
    std::string_view text;  // exact bytes of the token
    size_t offset;          // where it starts in the data
};

// Walks a content stream token by token; comments and white space are skipped. Malformed
// input (an unterminated string, an unbalanced bracket, a stray delimiter) raises
// SyntaxError with the offset; the caller adds which page it was.
class ContentTokenizer {
public:
    explicit ContentTokenizer(std::string_view data) : d_(data) {}

    ContentToken next();
    // After an ArrayOpen or DictOpen token: reads the rest of the composite and returns it
    // in PDF syntax, its elements as written and separated by single blanks ("[(A) -250
    // (B)]", "<</MCID 3>>").
    std::string composite(const ContentToken& open);
    // After a "BI" token: the exact bytes from BI up to and including the closing EI.
    std::string_view inlineimage(const ContentToken& bi);

    size_t offset() const { return p_; }
    std::string_view data() const { return d_; }

private:
    void skipspace();
    void compositeinto(std::string& out, TokKind open, size_t start);
    size_t findei(size_t datastart, long long expect) const;
    std::string_view d_;
    size_t p_ = 0;
};

// ---------------------------------------------------------------------------------------
// Page merge

class PageMerge {
public:
    // A placed page is its own content in a Form XObject whose /Matrix turns the page as
    // a viewer shows it (see viewmatrix), so `Matrix` places the viewed page, whose
    // bottom-left corner is the origin. The form clips to the visible box, and content
    // that leaves strings or q open cannot reach past its form.
    struct Placement {
        Obj xobj;                                     // the Form XObject of the placed page
        std::array<double, 6> Matrix{1, 0, 0, 1, 0, 0};  // where it is drawn (cm operands)
        std::array<double, 4> bbox{};                 // the viewed page: 0, 0, width, height
        std::string after;                            // drawn after the page, in the same space
    };

    // A merge that renders back into an existing page.
    explicit PageMerge(Obj page);
    // A fresh merge that renders a new page in the given document's file.
    explicit PageMerge(QPDF& target);

    // Wraps the page's content and resources into a Form XObject (made once per source page
    // and target file, and shared by every merge that places it) and adds it behind the
    // existing placements, or in front of them with prepend (drawn first, so beneath). The
    // content is not decoded when it is one stream; the streams of a /Contents array are
    // joined, and more than `maxjoined` bytes of them raise ValueError. The frame says which
    // of the page's boxes is placed and clipped to.
    Placement& add(Obj page, bool prepend = false, PageFrame frame = PageFrame::Visible);
    // The same with the page's view in that frame already worked out (see pageview).
    Placement& add(Obj page, bool prepend, PageFrame frame, const PageView& view);

    std::list<Placement>& placements() { return placements_; }
    std::optional<std::array<double, 4>> mediabox;
    static constexpr size_t maxjoined = size_t(256) << 20;
    // Running indices of the pages placed, for callers that track where pages went.
    std::vector<int> indices;

    // On an existing page: rewrites it in place (prepended placements beneath its own
    // content, the others above) and returns it. Fresh: returns a new indirect page that
    // draws each placement in order, one XObject resource per placement.
    Obj render();

private:
    Obj formfor(Obj page, PageFrame frame, const std::array<double, 4>& box, const Matrix6& view);
    std::string drawops(const std::vector<std::pair<std::string, const Placement*>>& items) const;
    QPDF* target_;
    std::optional<Obj> page_;
    std::list<Placement> placements_;
    size_t prepended_ = 0;
};

// ---------------------------------------------------------------------------------------
// Writer

struct WriterOptions {
    std::optional<Obj> trailer;      // write this whole trailer; without one the pages make the document
    std::string version;             // PDF version to write ("1.4"); empty keeps the file's own
    bool compress = false;           // compress streams on writing
    // Called on [trailer] before writing when compress is on. The writer then stores every
    // stream exactly as it stands: no filter is added, removed or redone behind its back.
    std::function<void(const std::vector<Obj>&)> compressor;
    // The caller's promise that every name in the document was read from its file (see
    // PdfDocument::hashnames) or holds no '#': the writer then looks for names holding '#'
    // only when the file has any, instead of in every object.
    bool namesasread = false;
};

class PdfWriter {
public:
    explicit PdfWriter(std::optional<std::string> fname = std::nullopt, WriterOptions options = {});

    std::optional<std::string> fname;
    std::optional<Obj> trailer;
    std::string version;
    bool compress;
    std::function<void(const std::vector<Obj>&)> compressor;
    bool namesasread;

    void addpage(Obj page);
    void addpages(const std::vector<Obj>& pages);
    std::vector<Obj>& pages() { return pages_; }

    // Writes through a temporary file beside the target, renamed into place at the end; a
    // failure leaves no file behind and raises ValueError. The output is never encrypted,
    // whatever the file it was read from.
    void write(std::optional<std::string> path = std::nullopt);

private:
    std::vector<Obj> pages_;
};

}  // namespace folvane::pdf
