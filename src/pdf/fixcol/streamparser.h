// PdfStreamParser: the walk over one page that the page states build on. It hands every
// image XObject of the page to the image hook, queues the page's Form XObjects, and rewrites
// the page's content streams and the queued forms operation by operation: an operator with
// a handler is replaced by what the handler returns, every other one is copied. Output is
// one operation per line, lines joined by CR LF.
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

class PdfStreamParser {
public:
    // Without an image cache a new empty one is made; passing one shares decoded images
    // between parsers (a reading pass and a writing pass over the same document).
    explicit PdfStreamParser(std::shared_ptr<ImageCache> imgcache = nullptr);
    virtual ~PdfStreamParser();

    // Indirect XObjects this parser has visited; each is handled once per parser.
    std::unordered_set<QPDFObjGen, ObjGenHash> cache;
    std::shared_ptr<ImageCache> imgcache;
    // Further operator names mapped onto handler names ("RG" -> "rg").
    std::unordered_map<std::string, std::string> opmap;
    std::unordered_map<std::string, Handler> handlers;

    // Rewrites one page of `doc` in place. A content stream that cannot be decoded or
    // tokenised raises ValueError naming the page.
    void parsepage(Obj page, const PdfDocument& doc, const KwArgs& options = {});
    // The rewritten text of one content stream. Raises SyntaxError on malformed input.
    std::string parsestream(std::string_view text, const KwArgs& options = {});

    // The image hook: a new image XObject to replace the page's entry, or nothing to keep
    // it. This one re-encodes every image that could be decoded.
    virtual std::optional<Obj> processImg(PDFImage& image);

private:
    void images(Obj page, std::vector<Obj>& work);
    // What processImg answered for each indirect image, so later pages get the same.
    ObjMap<std::optional<Obj>> replaced_;
};

}  // namespace folvane::pdf
