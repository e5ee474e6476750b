// The visual diff: renders two PDFs page by page and writes a PDF of images that shows,
// for each page that changed, a washed-out picture of the new page with the differences
// painted in two colours: `color` for what only the base (older) file has, `oldcolor` for
// what only the new file has.
//
// Pages are rendered by Poppler (GLib interface) into cairo ARGB32 surfaces, not in this
// process but in a helper program, pdfdiff-render, one per file. Each helper runs under
// resource limits (address space, CPU seconds per page, pixels per page), so a page that
// would make the renderer run away becomes an error naming the file instead of a hung or
// swamped caller. The two helpers render the new and the base file at the same time and
// hand pages over through shared memory; the caller compares one pair at a time, so only
// the current pair stays in memory; result pages are written as they are made. A page
// pair that is equal by value (the same content, resources and everything else that
// reaches the rendering) is not rendered at all.
//
// Offers:
//  - createDiff: the whole comparison, with its result codes;
//  - pdfimages: the page images of one file, one at a time;
//  - pdfdiff_render_main: the main function of the rendering helper, defined in render.cpp,
//    a library of its own that only the helper links, so that no other program loads Poppler.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "errors.h"
#include "pdf/image.h"
#include "utils/progress.h"

namespace folvane::pdf {

// Bounds for rendering one file. A page that breaches one is an error for that file.
struct RenderLimits {
    // Pixels of one rendered page (width × height at the rendering scale). A1 at the
    // default scale is about 36 million.
    int64_t maxpixels = 40'000'000;
    // Address space of a rendering helper, in bytes. Not applied in a build with
    // AddressSanitizer or ThreadSanitizer (see `address_limit_applies`).
    int64_t memory = int64_t(3) << 29;
    // CPU seconds to render one page; the wall-clock wait is ten times longer, at least a
    // minute, for a helper that stalls without using the processor.
    int seconds = 20;
    // The helper program; empty means pdfdiff-render beside the running program.
    std::string renderer;
};

// Whether the helper limits its address space. AddressSanitizer and ThreadSanitizer
// reserve terabytes of address space for their shadow memory when a program starts, so
// under them no address-space limit can work; there the pixel and processor-time limits
// bound the helper.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool address_limit_applies = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool address_limit_applies = false;
#else
inline constexpr bool address_limit_applies = true;
#endif
#else
inline constexpr bool address_limit_applies = true;
#endif

// The page images of one PDF, rendered at `dpi` ÷ 72 pixels per point (3 when dpi is 0),
// in page order. A page Poppler cannot fetch is skipped. A file that cannot be opened
// (missing, not a PDF, damaged, password-protected) or a page that breaches the limits
// raises ValueError (FileNotFoundError for a missing file) naming the file.
class pdfimages {
public:
    explicit pdfimages(const std::string& path, double dpi = 0, const RenderLimits& limits = {});
    ~pdfimages();
    pdfimages(const pdfimages&) = delete;
    pdfimages& operator=(const pdfimages&) = delete;

    // Pages in the file.
    int pages() const;
    // The next page as an RGB image, or nothing after the last page.
    std::optional<Image> next();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct DiffOptions {
    std::optional<Rgb8> color;     // what only the base file has; (240, 0, 0) when absent
    bool onlydiffs = true;         // leave out pages that did not change
    bool maxdiff = false;          // every changed pixel fully opaque
    std::optional<Rgb8> oldcolor;  // what only the new file has; (0, 0, 240) when absent
    int limit = 0;                 // stop after this many result pages; 0 = no limit
    double dpi = 0;                // 0 = 216 dots per inch (3 pixels per point)
    RenderLimits limits = {};
    std::string password;      // opens a new file that needs one
    std::string basepassword;  // opens a base file that needs one
    // Hears the pages compared out of the pairs there are; answering false stops the
    // comparison with RunCancelled, its helpers ended and nothing written.
    PageProgress progress;
};

inline constexpr Rgb8 default_diff_color{240, 0, 0};
inline constexpr Rgb8 default_diff_oldcolor{0, 0, 240};

// Result codes of createDiff when no difference PDF was written.
enum DiffCode : int {
    DiffNone = 0,          // no page differed; an older output file was deleted
    DiffNoRenderer = 1,    // the rendering helper is not available
    DiffNoBase = 2,        // the base file does not exist
    DiffPageSizes = 3,     // compared pages differ in size; reported through doError
    DiffOutputLocked = 4,  // no page differed, but an older output file could not be deleted
};

// The output path when a difference PDF was written, else one of DiffCode.
using DiffResult = std::variant<std::string, int>;

// Compares `infile` (the new file) with `basefile` page by page, pairing pages in order
// until either file runs out, and writes the changed pages to `outfile` through a
// temporary file beside it. Relative paths are taken from the current directory.
// Failures to read either file raise (see pdfimages); nothing is written then.
DiffResult createDiff(const std::string& infile, const std::string& basefile, const std::string& outfile,
                      const ErrorReporter& doError, const DiffOptions& options = {});

// The rendering helper that createDiff starts; not meant to be run by hand.
int pdfdiff_render_main(int argc, char** argv);

}  // namespace folvane::pdf
