/*
 * Chooses the source by the path's ending alone, not by content: a match is returned byte for
 * byte, anything else is opened as a PDF and walked from the catalogue down to the stream, where
 * absence gives nullopt but failed decoding throws.
 */
#include "pdf/pdfconfig.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "pdf/pdfobj.h"
#include "utils/archives.h"

namespace folvane::pdf {

namespace {

bool endswithzip(const std::string& path) {
    // Without this, the subtraction below would wrap for a short path and substr would throw.
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return ext == ".zip";
}

}  // namespace

std::optional<std::string> getPDFconfig(const std::string& path) {
    if (endswithzip(path)) {
        std::ifstream in(path, std::ios::binary);
        std::error_code ec;
        // A directory can open as a stream on some platforms, hence the second test; passing ec
        // keeps it from throwing a filesystem error.
        if (!in || !std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError("No such settings file: " + path);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    PdfDocument doc = PdfDocument::open(path);
    Obj pieceinfo = doc.Root().getKey("/PieceInfo");
    // An absent key reads as a null object, so this type test covers both missing and malformed
    // entries.
    if (!pieceinfo.isDictionary()) return std::nullopt;
    Obj entry = pieceinfo.getKey("/folvane");
    if (!entry.isDictionary()) return std::nullopt;
    Obj data = entry.getKey("/Private");
    if (!data.isStream()) return std::nullopt;
    const std::string where = "Cannot read the settings stream in " + path + ": ";
    DecodeResult r;
    try {
        r = decodelimited(data, folvane::utils::max_decoded_bytes);
    } catch (const ValueError& e) {
        throw ValueError(where + e.what());
    }
    // A stream that qpdf could not inflate is damaged, whatever its filter claims.
    if (!r.error.empty()) throw ValueError(where + "damaged data (" + r.error + ")");
    if (!r.ok) throw ValueError(where + "damaged data");
    if (!r.attempted) throw ValueError(where + "its filter cannot be decoded");
    return std::move(r.data);
}

}  // namespace folvane::pdf
