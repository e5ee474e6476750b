/*
 * Fetches the settings bytes by one of two routes: a path with a ZIP suffix is read straight from
 * disk, and anything else is opened as a PDF and followed from the catalogue down to one stream. A
 * missing link on the way down gives nullopt, while a stream that fails to decode throws.
 */
#include "pdf/pdfconfig.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors.h"
#include "pdf/pdfobj.h"

namespace folvane::pdf {

namespace {

bool endswithzip(const std::string& path) {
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
        // A directory can open as a stream on some platforms, so the file type is tested too.
        if (!in || !std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError("No such settings file: " + path);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    PdfDocument doc = PdfDocument::open(path);
    Obj pieceinfo = doc.Root().getKey("/PieceInfo");
    if (!pieceinfo.isDictionary()) return std::nullopt;
    Obj entry = pieceinfo.getKey("/folvane");
    if (!entry.isDictionary()) return std::nullopt;
    Obj data = entry.getKey("/Private");
    if (!data.isStream()) return std::nullopt;
    try {
        return decodeddata(data);
    } catch (const ValueError& e) {
        throw ValueError("Cannot read the settings stream in " + path + ": " + e.what());
    }
}

}  // namespace folvane::pdf
