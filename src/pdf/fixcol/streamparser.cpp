#include "pdf/fixcol/streamparser.h"

#include <fmt/format.h>

#include "errors.h"
#include "pdf/pdfimage.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {
auto& log() {
    static auto l = utils::logger("streamparser");
    return l;
}

// The number pattern [+-]?(\d+(\.\d*)?|\.\d+) at the start of a token.
bool startsnumber(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
    return digit(i) || (i < t.size() && t[i] == '.' && digit(i + 1));
}

std::string pagename(Obj page, const PdfDocument& doc) {
    const auto& pages = doc.pages();
    for (size_t i = 0; i < pages.size(); ++i)
        if (pages[i].isSameObjectAs(page) || (page.isIndirect() && pages[i].getObjGen() == page.getObjGen()))
            return fmt::format("page {}", i + 1);
    return fmt::format("page object {}", page.isIndirect() ? page.getObjGen().unparse(' ') : "(direct)");
}
}  // namespace

PdfStreamParser::PdfStreamParser(std::shared_ptr<ImageCache> cache_)
    : imgcache(cache_ ? std::move(cache_) : std::make_shared<ImageCache>()) {}

PdfStreamParser::~PdfStreamParser() = default;

std::optional<Obj> PdfStreamParser::processImg(PDFImage& image) {
    if (!image.haspixels()) return std::nullopt;
    return image.asXobj();
}

void PdfStreamParser::images(Obj page, std::vector<Obj>& work) {
    Obj res = inherited(page, "/Resources");
    if (!res.isDictionary()) return;
    Obj xobjects = res.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (const auto& key : xobjects.getKeys()) {
        Obj x = xobjects.getKey(key);
        const bool indirect = x.isIndirect();
        if (indirect) {
            QPDFObjGen og = x.getObjGen();
            if (!cache.insert(og).second) {
                // Seen on an earlier page: show the same replacement here.
                if (auto it = replaced_.find(og); it != replaced_.end() && it->second)
                    xobjects.replaceKey(key, *it->second);
                continue;
            }
        }
        if (!x.isStream()) continue;
        std::string subtype = nametext(x.getDict().getKey("/Subtype"));
        if (subtype == "/Form") {
            work.push_back(x);
        } else if (subtype == "/Image") {
            std::shared_ptr<PDFImage> img;
            if (indirect) {
                auto& slot = (*imgcache)[x.getObjGen()];
                if (!slot) slot = std::make_shared<PDFImage>(x);
                img = slot;
            } else {
                img = std::make_shared<PDFImage>(x);
            }
            std::optional<Obj> out = processImg(*img);
            if (indirect) replaced_[x.getObjGen()] = out;
            if (out) xobjects.replaceKey(key, *out);
        }
    }
}

void PdfStreamParser::parsepage(Obj page, const PdfDocument& doc, const KwArgs& options) {
    std::vector<Obj> work;
    Obj contents = page.getKey("/Contents");
    if (contents.isArray()) {
        for (auto& s : contents.aitems()) work.push_back(s);
    } else if (!contents.isNull()) {
        work.push_back(contents);
    }
    images(page, work);
    for (auto& s : work) {
        if (!s.isStream()) continue;
        try {
            std::string data = s.getDict().hasKey("/Filter") ? decodeddata(s) : streamdata(s);
            setplaindata(s, parsestream(data, options));
        } catch (const std::exception& e) {
            throw ValueError(fmt::format("{}: content stream {}: {}", pagename(page, doc),
                                         s.getObjGen().unparse(' '), e.what()));
        }
    }
    log()->debug("rewrote {} streams of {}", work.size(), page.getObjGen().unparse(' '));
}

std::string PdfStreamParser::parsestream(std::string_view text, const KwArgs& options) {
    ContentTokenizer tok(text);
    std::vector<Operand> operands;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    bool firstline = true;
    auto newline = [&] {
        if (!firstline) out += "\r\n";
        firstline = false;
    };
    auto putoperands = [&] {
        for (auto& o : operands) {
            out += o.text;
            out += ' ';
        }
    };
    for (ContentToken t = tok.next(); t.kind != TokKind::End; t = tok.next()) {
        switch (t.kind) {
        case TokKind::ArrayOpen:
            operands.push_back({Operand::Kind::Array, tok.composite(t)});
            continue;
        case TokKind::DictOpen:
            operands.push_back({Operand::Kind::Dict, tok.composite(t)});
            continue;
        case TokKind::ArrayClose:
        case TokKind::DictClose:
            throw SyntaxError(fmt::format("unbalanced '{}' at offset {}", t.text, t.offset));
        case TokKind::Name:
            operands.push_back({Operand::Kind::Name, std::string(t.text)});
            continue;
        case TokKind::String:
        case TokKind::HexString:
            operands.push_back({Operand::Kind::String, std::string(t.text)});
            continue;
        case TokKind::Regular:
        case TokKind::End:
            break;
        }
        if (startsnumber(t.text)) {
            operands.push_back({Operand::Kind::Number, std::string(t.text)});
            continue;
        }
        if (t.text == "true" || t.text == "false" || t.text == "null") {
            operands.push_back({Operand::Kind::Keyword, std::string(t.text)});
            continue;
        }
        std::string op(t.text);
        newline();
        if (op == "BI") {
            // Inline image data go through untouched, dictionary and all.
            putoperands();
            out += tok.inlineimage(t);
            operands.clear();
            continue;
        }
        auto mapped = opmap.find(op);
        auto h = handlers.find(mapped == opmap.end() ? op : mapped->second);
        if (h == handlers.end()) {
            putoperands();
            out += op;
        } else {
            std::vector<std::string> tokens = h->second(op, operands, options);
            for (size_t i = 0; i < tokens.size(); ++i) {
                if (i) out += ' ';
                out += tokens[i];
            }
        }
        operands.clear();
    }
    return out;
}

}  // namespace folvane::pdf
