// Two small operations on an opened document: making sure that every page has a content
// stream, and pulling out the pages that the typesetter marked as belonging to a named
// insertion (such as the cover) so that they can be written to files of their own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pdf/pdfobj.h"

namespace folvane::pdf {

// Category -> its pages in document order; categories in the order of their first page.
using InsertionMap = std::vector<std::pair<std::string, std::vector<Obj>>>;

// The insertion category of a page: the name under /PieceInfo /folvane /Private /Insertion,
// without its slash; nothing when any link of that chain is missing.
std::optional<std::string> insertioncategory(Obj page);

// Gives every page without /Contents an empty content stream; answers whether any lacked one.
bool ensure_contents(PdfDocument& doc);

// Removes the marked pages from the document's page list and from its page tree, and
// returns them by category.
InsertionMap split_pages(PdfDocument& doc);

// ensure_contents, then, when something changed or `forced` is set and there is an output
// path, writes the whole document there. Answers whether something changed.
bool sanitise(PdfDocument& doc, const std::optional<std::string>& outpath = std::nullopt, bool forced = true);
bool sanitise(const std::string& path, const std::optional<std::string>& outpath = std::nullopt, bool forced = true);

}  // namespace folvane::pdf
