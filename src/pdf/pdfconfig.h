// Reads back the settings archive that the press driver embeds in a finished PDF: the
// catalogue's PieceInfo entry "folvane" holds it as its Private stream. A settings ZIP
// file itself is taken as it is, so callers can be given either.
#pragma once

#include <optional>
#include <string>

namespace folvane::pdf {

// The bytes of the settings archive: a path ending in ".zip" (any case) is read whole;
// a PDF gives its decoded Private stream, or nullopt when it carries no settings entry.
// Throws folvane::FileNotFoundError for a missing file, and folvane::ValueError naming the
// file when it is not a readable PDF or its settings stream cannot be decoded.
std::optional<std::string> getPDFconfig(const std::string& path);

}  // namespace folvane::pdf
