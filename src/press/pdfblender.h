// The page blender: stacks a range of pages of one PDF on top of each other on a
// single blank page, or, mirrored, the odd and the even pages on one blank page each.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pdf/pdfobj.h"
#include "utils/progress.h"

namespace folvane {

// Blends pages start_page to end_page (counted from 1, end inclusive; nothing means the
// first and the last page) of the PDF into a new PDF of one page, or of two with
// mirrored. Without an output path the file is written beside the input as
// "<name>-blend<range>.pdf". Returns the path written. Nothing is printed on standard
// output. Raises FileNotFoundError for a
// missing input and ValueError for an empty document, a bad range or a damaged file;
// nothing is written then.
//
// A page whose content cannot be placed raises ValueError naming the file and the page.
struct BlendOptions {
    // The names the "PDF:" and "Wrote:" lines print instead of the paths read and
    // written, for a caller whose files are private stand-ins for the user's.
    std::optional<std::string> input, output;
    // Hears each page stacked; answering false stops the blend with RunCancelled.
    PageProgress progress;
    // Hears the warnings (annotations and the outline that are dropped, content that
    // cannot be decoded, what reading the file mended, a mirrored side left blank).
    // Without it they are printed on standard error, after a line that names the file
    // read ("PDF: …") and before one that names the file written ("Wrote: …").
    std::function<void(const std::string&)> warn;
    std::string password;  // opens an input that needs one
};
std::string blend_pdf(const std::string& pdf_path, std::optional<std::string> output_path = std::nullopt,
                      std::optional<int> start_page = std::nullopt,
                      std::optional<int> end_page = std::nullopt, bool mirrored = false,
                      const BlendOptions& options = {});

// Strips blanks and quotes from both ends, turns backslashes into slashes and
// collapses runs of slashes (keeping "//" after a colon, as in "http://").
std::string normalize_path(const std::string& path);

// "" without a start page, "-{start}ff" without an end page, else "-{start}-{end}" with
// the end page limited to the number of pages.
std::string build_range_suffix(std::optional<int> start_page, std::optional<int> end_page, int num_pages);

// A new empty indirect page of the size of the given one's trimmed page as a viewer shows
// it (turned, in points, its corner at the origin).
pdf::Obj make_blank_page_like(pdf::Obj page);

// Draws the pages, in order, on top of the base page, each by its trimmed page with its
// bottom-left corner at the origin, and returns it.
pdf::Obj overlay_pages_onto_blank(pdf::Obj base, const std::vector<pdf::Obj>& pages);

}  // namespace folvane
