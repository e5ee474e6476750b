// PdfStreamParser: the walk over one page that the page states build on. It rewrites the
// page's content (the streams of a /Contents array read as one stream) operation by
// operation: an operator with a handler is replaced by what the handler returns, every
// other one is copied. Output is one operation per line, lines joined by CR LF.
//
// With an output model set (`model`), the walk also reaches everything else that draws:
// Form XObjects (each once, nested to any depth, with their own resources), tiling
// patterns, shadings and shading patterns, Type 3 glyph procedures, soft-mask groups,
// annotation appearance streams and default-appearance strings, transparency groups' /CS
// and inline images. The walk keeps a list of streams still to do rather than recursing,
// and each indirect stream is done once, so nesting and cycles cost nothing. Names are
// looked up in the stream's resources and then in those of what draws it, up to the
// page's, as viewers do. Colours set through colour spaces (cs/CS with sc/scn/SC/SCN) are
// turned into device colours and handed to the state's handlers for g, rg and k (or
// converted into the model here when the state has none). For CMYK and RGB output,
// Separation and DeviceN spaces keep their colorants and get an alternate inside the
// model, but images of several inks take the output's device pixels, each from the tint
// transform itself; for greyscale and spot output they become grey (images too), as the
// one or two plates demand. Indexed spaces get a palette inside the model. Colour operands are
// clipped to their range.
//
// Damaged content is met as viewers meet it: a colour operation whose operands are too few
// or not numbers is left out, and a content stream whose filters cannot be decoded is
// copied through unchanged; each page gives one warning for each such kind, naming the
// page. Content that cannot be tokenised is an error naming the page.
//
// The page states derive from it and fill `opmap` and `handlers` in their constructors and
// may override processImg.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pdf/decodelimit.h"
#include "pdf/fixcol/colourspace.h"
#include "pdf/pdfobj.h"

namespace folvane::pdf {

class PDFImage;

// One operand collected before an operator, with its text as it will be written.
struct Operand {
    enum class Kind { Number, Name, String, Array, Dict, Keyword };
    Kind kind;
    std::string text;
};

// Keyword options passed through to every handler.
using KwArgs = std::map<std::string, std::any>;

// A handler gets the operator, the operands collected since the previous operator and the
// options, and returns the tokens that replace the whole operation.
using Handler = std::function<std::vector<std::string>(const std::string& op, std::vector<Operand>& operands,
                                                       const KwArgs& options)>;

using ImageCache = ObjMap<std::shared_ptr<PDFImage>>;

// A content stream's decoded data, refused with ValueError once it passes `limit` bytes
// (checked while decoding, so a stream that inflates without end stops there) and when
// its filters cannot be decoded. `what` names the stream in the message.
std::string decodedlimited(Obj stream, size_t limit = max_decoded_bytes, const char* what = "a content stream",
                           size_t already = 0);

// The dictionary of an inline image (the bytes from BI to EI) with its abbreviations
// written out (/W as /Width, /RGB as /DeviceRGB...); `datastart` receives the offset of its
// data (0 when there is no ID).
Obj inlineimagedict(std::string_view bi, size_t* datastart = nullptr);

class PdfStreamParser {
public:
    // Without an image cache a new empty one is made; passing one shares decoded images
    // between parsers.
    explicit PdfStreamParser(std::shared_ptr<ImageCache> imgcache = nullptr);
    virtual ~PdfStreamParser();

    // Indirect XObjects (and other streams) this parser has visited; each is handled once.
    std::unordered_set<QPDFObjGen, ObjGenHash> cache;
    std::shared_ptr<ImageCache> imgcache;
    // Further operator names mapped onto handler names ("RG" -> "rg").
    std::unordered_map<std::string, std::string> opmap;
    std::unordered_map<std::string, Handler> handlers;

    // The output model; without one only the state's handlers act, on page content and
    // on the forms of the page's resources.
    std::optional<Model> model;
    // The spot colorant of the spot output (its Separation counts as inside the model).
    std::string spotname;
    // Total-ink limit for colours this parser converts to CMYK itself.
    double modelmaxsat = 0.0;
    // Walks and converts as with the model but changes nothing: the spot output's reading
    // pass sees every colour the writing pass will convert. It keeps no decoded image.
    bool readonly = false;
    // Hears the warnings, each naming the page; without it they go to standard error.
    std::function<void(const std::string&)> warn;
    // Named colour spaces that rewritten streams may refer to (/CS1 of the spot output,
    // /CSn of the RGB output): a stream that uses one gets it in its resources.
    std::vector<std::pair<std::string, Obj>> namedspaces;

    // Rewrites one page of `doc` in place. A content stream that cannot be tokenised, or
    // that decodes to more than 512 MB, raises ValueError naming the page.
    void parsepage(Obj page, const PdfDocument& doc, const KwArgs& options = {});
    // The rewritten text of one content stream. Raises SyntaxError on malformed input.
    // `resources` is where colour space names are looked up.
    std::string parsestream(std::string_view text, const KwArgs& options = {}, Obj resources = Obj::newNull());
    // The same over several streams joined into `text`, starting at the offsets `starts`:
    // one output per stream, each operation written to the stream where it starts.
    std::vector<std::string> parsestreams(std::string_view text, const std::vector<size_t>& starts,
                                          const KwArgs& options = {}, Obj resources = Obj::newNull());

    // The image hook: a new image XObject to replace the page's entry, or nothing to keep
    // it. This one re-encodes every image that could be decoded.
    virtual std::optional<Obj> processImg(PDFImage& image);

    // A colour space object whose colours lie inside the model: the space itself when they
    // do; for CMYK and RGB output Separation and DeviceN with a sampled alternate; Indexed
    // with a converted palette (these keep their components); an uncoloured pattern space
    // with its underlying space fixed; any other space the model's device space. Each
    // indirect space is converted once.
    Obj fixspace(Obj space, const ResourceScope& scope = {});

    // A default-appearance string (/DA of a form field or free-text annotation) with its
    // g, rg and k colours in the model's device space, or for the spot output with
    // `spotinda` as the page content has them (the spot ink in the DeviceN space the pages
    // know, or grey). The reading pass measures them and answers the string unchanged.
    std::string convertda(const std::string& da);
    // Spot output: default appearances may name the spot ink's space, which the caller
    // then puts in the interactive form's resources; and whether one has.
    bool spotinda = false;
    bool daspotused = false;

    // The colour a device colour becomes: components of the model's device space, or for
    // the spot output black and tint of the spot ink (`spot` set). This one answers what
    // modelcolour does.
    struct OutColour {
        bool spot = false;
        std::vector<double> v;
    };
    virtual OutColour outcolour(const DeviceColour& c);
    // The spot output's DeviceN space of black and the spot ink; a null object elsewhere.
    virtual Obj spotdevicen() const { return Obj::newNull(); }

protected:
    // Whether an image's colour space is already inside the model (always false without one).
    bool imageinmodel(const PDFImage& image) const;

private:
    struct Job {
        Obj stream;
        ResourceScope scope;
    };
    void images(Obj page, std::vector<Obj>& work);
    void walkresources(Obj res, const ResourceScope& scope, const KwArgs& options);
    void push(Obj stream, const ResourceScope& scope);
    void rewrite(Obj stream, const ResourceScope& scope, const KwArgs& options);
    std::optional<std::string> contentof(Obj stream, size_t already = 0);
    void note(const std::string& kind, const std::string& example);
    void flushnotes();
    bool samecomponents(const ColourSpace& cs) const;
    bool exactpixels(const ColourSpace& cs) const;
    void fixshading(Obj sh, const ResourceScope& scope);
    void measureshading(Obj sh, const ResourceScope& scope, const KwArgs& options);
    void fixgroup(Obj dict);
    void fixcolourarrays(Obj annot);
    void addnamedspaces(const std::string& text, Obj resources);
    Obj indexedspace(const std::vector<DeviceColour>& entries);
    std::optional<Obj> separationimage(Obj x, const ColourSpace& cs, bool inlined);
    std::optional<Obj> image(Obj x);
    std::string inlineimage(std::string_view bi, const ResourceScope& scope);
    std::vector<std::string> devicecolour(bool fill, const DeviceColour& c, const KwArgs& options);
    std::vector<std::string> dispatch(const std::string& op, std::vector<Operand>& operands, const KwArgs& options);
    std::vector<std::string> parsewith(std::string_view text, const std::vector<size_t>& starts, const KwArgs& options,
                                       const ResourceScope& scope);
    std::vector<Job> jobs_;
    std::unordered_set<QPDFObjGen, ObjGenHash> walked_;
    std::string pagelabel_ = "content stream";
    bool inpage_ = false;
    // Per page: the kinds of damage met, how often, and the first place.
    std::map<std::string, std::pair<int, std::string>> notes_;
    // What processImg answered for each indirect image, so later pages get the same.
    ObjMap<std::optional<Obj>> replaced_;
    ObjMap<Obj> fixedspaces_;
    // The uncoloured pattern spaces and the Separation and DeviceN spaces fixspace made,
    // with the spaces they replace.
    ObjMap<std::shared_ptr<const ColourSpace>> sources_;
    // The original of the space under `name` when fixspace replaced it (the colours a `cs`
    // of a pattern space sets, the samples of an inline image), else `space` itself.
    std::shared_ptr<const ColourSpace> sourcespace(Obj name, const ResourceScope& scope,
                                                   std::shared_ptr<const ColourSpace> space) const;
    QPDF* qpdf_ = nullptr;
    Obj pageres_ = Obj::newNull();
};

}  // namespace folvane::pdf
