#include "press/procpdf.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <regex>

#include <fmt/format.h>

#include "pdf/fixcol/colour.h"
#include "pdf/fixcol/fixpdf.h"
#include "pdf/pdfsanitise.h"
#include "press/pdfsig.h"
#include "utils/colours.h"
#include "utils/i18n.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace fs = std::filesystem;

namespace {

auto log() { return utils::logger("procpdf"); }

// Points per unit of the sheet-size texts: TeX points, used directly as PDF lengths.
const std::map<std::string, double> _unitpts = {{"mm", 2.845275591}, {"in", 72.27}, {"pt", 1.0}};

// Format id → colour pass; nothing for no pass at all.
std::optional<std::string> colourpass(const std::string& ispdfxa) {
    // Screen is a key with an empty value, which differs from a missing key: it returns at once
    // with no pass, while a missing name goes on to the lower-casing, so "Foo" asks for the pass
    // "foo".
    static const std::map<std::string, std::optional<std::string>> table = {
        {"Screen", std::nullopt}, {"Digital", "rgbx4"}, {"CMYK", "cmyk"},
        {"Transparency", "cmyk"}, {"Spot", "spot"},      {"Gray", "gray"},
    };
    if (auto it = table.find(ispdfxa); it != table.end()) return it->second;
    std::string lower = ispdfxa;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

// The search resumes after the inserted text, so a replacement that contains the searched text
// does not loop: ".pdf" to "_cover.pdf" turns "book.pdf" into "book_cover.pdf" and stops. The
// searched text must not be empty, as it would match again without end.
std::string replaceall(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

double roundto(double x, int places) {
    const double f = std::pow(10.0, places);
    return std::nearbyint(x * f) / f;
}

PdfWriter writerfor(PdfDocument& doc) {
    return PdfWriter(std::nullopt, {.trailer = doc.trailer(), .compress = true, .compressor = compress});
}

// The settings entry: a page-piece dictionary whose Private stream holds the archive.
Obj settingsentry(QPDF& qpdf, const std::string& zip, const std::string& date) {
    Obj data = make_stream(qpdf, zip);
    setbinary(data);
    Obj entry = Obj::newDictionary();
    // PDF date strings begin with "D:", so the caller passes the date without that prefix.
    entry.replaceKey("/LastModified", Obj::newString("D:" + date));
    entry.replaceKey("/Private", data);
    return entry;
}

void addsettings(PdfDocument& doc, const Obj& entry) {
    Obj root = doc.Root();
    Obj pieceinfo = root.getKey("/PieceInfo");
    // A missing key reads as a null object and also ends up here. An existing dictionary is kept
    // with its other entries, and only the folvane entry is replaced.
    if (!pieceinfo.isDictionary()) {
        pieceinfo = Obj::newDictionary();
        root.replaceKey("/PieceInfo", pieceinfo);
    }
    pieceinfo.replaceKey("/folvane", entry);
}

// Scales one page onto a W × H sheet, centred, as a viewer shows it (turned, in its
// UserUnit). The page's content goes into a Form XObject drawn on the sheet, so that
// patterns and everything else the content refers to move with it; its other boxes and its
// annotations move the same way.
void fitpage(PdfDocument& doc, Obj page, double W, double H) {
    const auto [w, h] = viewsize(page);
    // Written as negated comparisons so that a NaN size is turned away as well as zero and
    // negative ones.
    if (!(w > 0) || !(h > 0)) return;
    // The smaller ratio lets both sides fit. A 300 × 400 view on a 600 × 600 sheet gets min(2,
    // 1.5) = 1.5, becomes 450 × 600 and is shifted right by 75.
    const double scale = std::min(W / w, H / h);
    if (std::fabs(scale - 1) < 0.0001) return;
    const double tx = (W - w * scale) / 2, ty = (H - h * scale) / 2;
    const Matrix6 place{roundto(scale, 6), 0, 0, roundto(scale, 6), roundto(tx, 6), roundto(ty, 6)};
    // Boxes and annotations are in the page's own coordinates, so they need the view matrix as
    // well as the placement. It has to be taken here, before MediaBox, UserUnit and Rotate are
    // changed below.
    const Matrix6 moved = compose(viewmatrix(page), place);

    PageMerge sheet(doc.qpdf());
    sheet.add(page).Matrix = place;
    sheet.mediabox = {0, 0, roundto(W, 4), roundto(H, 4)};
    Obj drawn = sheet.render();
    page.replaceKey("/Contents", drawn.getKey("/Contents"));
    page.replaceKey("/Resources", drawn.getKey("/Resources"));
    page.replaceKey("/MediaBox", drawn.getKey("/MediaBox"));
    for (const char* key : {"/TrimBox", "/BleedBox", "/ArtBox"}) {
        Obj box = page.getKey(key);
        if (!box.isArray()) continue;
        // A box that cannot be read or transformed is dropped instead of failing the whole page.
        try {
            page.replaceKey(key, rectobj(transformrect(moved, rect(box))));
        } catch (const ValueError&) {
            page.removeKey(key);
        }
    }
    // The sheet is upright and in points; what the page tree above would lend must not
    // turn or crop it again.
    page.removeKey("/CropBox");
    // The page's own entry is already gone, so a value found here is inherited; a CropBox equal to
    // the new MediaBox overrides it.
    if (!inherited(page, "/CropBox").isNull()) page.replaceKey("/CropBox", drawn.getKey("/MediaBox"));
    page.removeKey("/UserUnit");
    if (pagerotation(page) != 0) page.replaceKey("/Rotate", Obj::newInteger(0));
    else page.removeKey("/Rotate");
    Obj annots = page.getKey("/Annots");
    if (annots.isArray())
        for (auto& annot : annots.aitems())
            if (annot.isDictionary()) moveannotation(annot, moved);
}

// Stops the driver when the listener to its progress cancels.
void report(const PageProgress& progress, int done, int total) {
    if (progress && !progress(done, total)) throw RunCancelled();
}

void scaletofit(PdfDocument& doc, double W, double H, const PageProgress& progress) {
    const int total = static_cast<int>(doc.pages().size());
    int index = 0;
    for (Obj& page : doc.pages()) {
        report(progress, index, total);
        ++index;
        try {
            fitpage(doc, page, W, H);
        } catch (const ValueError& e) {
            throw ValueError(fmt::format("page {}: {}", index, e.what()));
        }
    }
}

}  // namespace

Obj make_stream(QPDF& qpdf, const std::string& text) { return newstream(qpdf, text); }

void safeRename(const std::string& from, const std::string& to) {
    // The error_code forms keep the filesystem calls from throwing; a failed rename is logged at
    // debug level and the caller goes on.
    std::error_code ec;
    if (fs::exists(to, ec)) fs::remove(to, ec);
    fs::rename(from, to, ec);
    if (ec) log()->debug("rename {} to {} skipped: {}", from, to, ec.message());
}

void stripInfo(PdfDocument& doc) {
    Obj info = doc.Info();
    Obj trailer = doc.trailer();
    // PDF requires ModDate in the information dictionary when the catalogue has PieceInfo, so that
    // one date survives. This is why settings must be added before this call.
    if (doc.Root().hasKey("/PieceInfo") && info.isDictionary() && info.hasKey("/ModDate")) {
        Obj kept = Obj::newDictionary();
        kept.replaceKey("/ModDate", info.getKey("/ModDate"));
        // The trailer's Info entry has to be an indirect reference, hence the new indirect object.
        trailer.replaceKey("/Info", doc.qpdf().makeIndirectObject(kept));
    } else {
        trailer.removeKey("/Info");
    }
}

std::pair<double, double> _get_sheet_dims(const std::string& sheetsize) {
    static const std::regex part(R"(^\s*([0-9.]+)\s*(mm|in|pt))");
    std::vector<double> values;
    size_t start = 0;
    for (;;) {
        const size_t comma = sheetsize.find(',', start);
        const std::string piece = sheetsize.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::smatch m;
        double v = 0;
        // The pattern is not anchored at its end, so " 297mm (A4)" still gives 297 × 2.845275591,
        // about 845.05. Digits and dots can also match text that is no number; v then stays 0.
        if (std::regex_search(piece, m, part))
            if (auto n = utils::parsefloat(m[1].str())) v = *n * _unitpts.at(m[2].str());
        values.push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Guarantees two values without cutting longer lists: "8.5in" alone gives 614.295 and 0, and a
    // third part is ignored.
    values.resize(std::max<size_t>(values.size(), 2), 0.0);
    return {values[0], values[1]};
}

std::map<std::string, std::string> procpdf(const std::string& outfname, const std::string& pdffile,
                                           const std::string& ispdfxa, const ErrorReporter& doError,
                                           const SettingsZipWriter& createSettingsZip, bool stripinfo,
                                           const ProcOptions& options) {
    std::map<std::string, std::string> results;
    std::string suffix;
    std::optional<PdfDocument> doc;
    std::optional<PdfWriter> writer;
    std::optional<PdfDocument> doc2;
    std::optional<PdfWriter> writer2;
    auto document = [&]() -> PdfDocument& {
        if (!doc) doc = PdfDocument::open(pdffile, {.password = options.password, .warn = options.warn});
        return *doc;
    };
    auto ensurewriter = [&] {
        if (!writer) writer = writerfor(document());
    };
    // Progress counts the input's pages, also once imposition has made sheets of them.
    std::optional<int> inputpages;
    auto pagecount = [&] {
        if (!inputpages) inputpages = static_cast<int>(document().pages().size());
        return *inputpages;
    };

    if (options.progress) report(options.progress, 0, pagecount());

    // Marked insertions go to files of their own; the document keeps the rest.
    if (options.burst || options.cover) {
        InsertionMap insertions = split_pages(document());
        for (auto& [category, pages] : insertions) {
            if (category == "cover" ? !options.cover : !options.burst) continue;
            const std::string name = replaceall(pdffile, ".pdf", "_" + category + ".pdf");
            PdfDocument part = doc->second();
            part.Root().replaceKey("/Pages", buildPagesTree(part.qpdf(), pages));
            part.Root().removeKey("/Names");
            part.Root().removeKey("/Outlines");
            part.pages() = pages;
            if (stripinfo) stripInfo(part);
            if (ispdfxa == "Screen")
                outpdf(part, name);
            else
                fixpdffile(part, name, "cmyk", {.copy = true, .warn = options.warn});
            results[category] = name;
        }
        writer = writerfor(*doc);
    }

    // Colour.
    if (auto colour = colourpass(ispdfxa)) {
        suffix = "_" + *colour;
        FixOptions fix{.parlocs = replaceall(outfname, ".tex", ".parlocs"), .range = options.spottolerance / 100,
                       .warn = options.warn};
        auto rgb = utils::coltoonemax(options.spotcolor);
        rgb.resize(3, 0.0);
        fix.color = std::array<double, 3>{rgb[0], rgb[1], rgb[2]};
        // A colour that cannot be converted is the caller's to report: stopping quietly
        // here would leave the caller without a file and without a reason.
        writer = fixpdffile(document(), std::nullopt, *colour, fix);
    }

    const auto [W, H] = _get_sheet_dims(options.sheetsize);
    const int n = options.pgsperspread;
    if (n > 1) {
        suffix += fmt::format("_{}up", n);
        SignatureOptions sig{.sigsheets = options.sheetsinsigntr,
                             .foldmargin = std::trunc(options.foldcutmargin) * 2.845275591,
                             .crops = options.cropmarks,
                             .rtl = lowercase(options.ifrtl) == "true",
                             .foldfirst = options.foldfirst,
                             .progress = options.progress};
        pagecount();
        try {
            writer = make_signatures(document(), W, H, n, sig);
        } catch (const OverflowError& e) {
            // Said once: through the reporter when there is one, else on standard error
            // (standard output belongs to whoever called us).
            if (doError)
                doError(utils::_("Try adjusting the output paper size to account for the number of pages you want"),
                        {.secondary = e.what(), .title = utils::_("Paper Size Error")});
            else
                fmt::print(stderr, "{}\n", e.what());
            return {};
        }
    } else if (options.scaletofit) {
        ensurewriter();
        scaletofit(*doc, W, H, options.progress);
    }

    if (options.inclsettings && createSettingsZip) {
        std::string zip;
        createSettingsZip(zip);
        if (!zip.empty()) {
            ensurewriter();
            addsettings(*doc, settingsentry(doc->qpdf(), zip, options.pdfdate_));
            std::error_code ec;
            if (n > 1 && !options.output_filepath && fs::exists(pdffile, ec)) {
                // The un-imposed file carries the settings too.
                doc2 = PdfDocument::open(pdffile, {.password = options.password, .warn = [](const std::string&) {}});
                addsettings(*doc2, settingsentry(doc2->qpdf(), zip, options.pdfdate_));
                writer2 = writerfor(*doc2);
                writer2->fname = pdffile;
            }
        }
    }

    if (stripinfo) {
        ensurewriter();
        stripInfo(*doc);
        if (doc2) stripInfo(*doc2);
    }

    // Given an output file of its own, the driver writes there even when nothing changed
    // (a plain copy through the writer), and the input stays where it is.
    if (!writer && options.output_filepath) ensurewriter();

    if (writer) {
        std::string outname;
        if (options.output_filepath) {
            if (!suffix.empty()) results[ResultFinished] = replaceall(pdffile, ".pdf", suffix + ".pdf");
        } else if (!suffix.empty()) {
            outname = replaceall(pdffile, ".pdf", suffix + ".pdf");
            results[ResultFinished] = outname;
        } else {
            const std::string original =
                replaceall(fs::path(pdffile).lexically_normal().string(), ".pdf", ".prepress.pdf");
            safeRename(pdffile, original);
            results[ResultOriginal] = original;
            outname = pdffile;
        }
        if (options.output_filepath) outname = *options.output_filepath;
        // The writer holds the document's own trailer: write the page tree as the pages are.
        if (doc) {
            report(options.progress, pagecount(), pagecount());
            rebuildpagetree(*doc);
        }
        writer->compress = true;
        writer->compressor = compress;
        writer->write(outname);
    }
    if (writer2) {
        writer2->compress = true;
        writer2->compressor = compress;
        writer2->write();
    }
    return results;
}

}  // namespace folvane::pdf
