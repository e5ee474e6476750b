// Paragraph highlights: turns the typesetter's provisional highlight and background
// annotations (one per line box, tied together by a Ref) into finished PDF. A /Highlight
// passage becomes one highlight annotation with a quadrilateral per line, trimmed to the
// passage's exact start and end points read from the paragraph-locations file (.parlocs);
// a /Background passage becomes a filled outline drawn beneath the page content.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "pdf/pdfobj.h"

namespace folvane::pdf {

// A point of a passage in PDF points, on a 1-based page.
struct ParLoc {
    double x = 0;
    double y = 0;
    int page = 0;
};

struct Passage {
    std::optional<ParLoc> start;
    std::optional<ParLoc> end;
};

// Reads a paragraph-locations file: lines \startannot{ref}{x}{y}{page} and
// \endannot{ref}{x}{y}{page}, x and y in TeX scaled points. A start sets the start and the
// end of its passage; a later end replaces the end. An end with no start before it still
// gives the passage's end. Other lines are ignored; a missing or unreadable file gives no
// passages.
std::map<std::string, Passage> readparlocs(const std::optional<std::string>& path);

// Finishes the provisional annotations of every page of `doc` in place.
void fixhighlights(PdfDocument& doc, const std::optional<std::string>& parlocs = std::nullopt);

}  // namespace folvane::pdf
