// The press driver: turns a finished typeset PDF into the file for press or screen in
// one call. It can pull marked insertions (the cover, ...) into files of their own,
// convert every colour for the chosen output, impose the pages onto sheets or scale
// them to fit one, embed the settings archive, strip the information dictionary, and
// write the result under a name that says what was done. One document passes from step
// to step in memory; only the last writer writes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "errors.h"
#include "pdf/pdfobj.h"
#include "utils/progress.h"

namespace folvane::pdf {

struct ProcOptions {
    bool burst = false;                          // every insertion but the cover to a file of its own
    bool cover = false;                          // the cover pages to a file of their own
    std::string spotcolor = "rgb(0, 0, 0)";      // spot colour as a colour string
    double spottolerance = 1;                    // spot hue tolerance in percent
    std::string sheetsize = "210mm, 297mm (A4)"; // two comma-separated dimensions
    int pgsperspread = 1;                        // pages per sheet side; above 1 imposes
    int sheetsinsigntr = 0;                      // sheets per signature (0: one signature)
    double foldcutmargin = 0;                    // fold and cut margin in millimetres
    bool cropmarks = false;
    std::string ifrtl = "false";                 // "true" in any letter case: right to left
    bool foldfirst = false;
    bool scaletofit = false;                     // without imposition: scale pages onto the sheet
    bool inclsettings = false;                   // embed the settings archive
    std::string pdfdate_;                        // date text of the settings entry
    std::optional<std::string> output_filepath;  // write the main output here; the input is then never moved
    std::string password;                        // opens an input that needs one
    // Hears what reading the input mended or changes (encryption dropped, ...); without it
    // such warnings go to standard error.
    std::function<void(const std::string&)> warn;
    // Hears the pages done; answering false stops the driver with RunCancelled before it
    // writes anything.
    PageProgress progress;
};

// Fills the buffer with a ZIP archive of the product's settings.
using SettingsZipWriter = std::function<void(std::string& buffer)>;

// Result keys besides the insertion categories.
inline const std::string ResultFinished = " Finished";
inline const std::string ResultOriginal = " Original";

// Runs the steps on `pdffile` for the output format `ispdfxa` ("Screen", "Digital",
// "CMYK", "Transparency", "Spot", "Gray", or any other text, whose lower-case form is
// the colour pass). `outfname` (the typesetter's .tex name) only locates the paragraph
// locations file. Returns category or result key → path, or an empty map when it
// stopped early (margins too small for the sheet, reported through doError, or nothing
// to do). Failures of the colour pass pass to the caller. With `output_filepath` the main output is always written
// there, a plain copy when nothing changed, and the input is never moved or renamed.
std::map<std::string, std::string> procpdf(const std::string& outfname, const std::string& pdffile,
                                           const std::string& ispdfxa, const ErrorReporter& doError,
                                           const SettingsZipWriter& createSettingsZip = {},
                                           bool stripinfo = false, const ProcOptions& options = {});

// A new indirect stream holding the text.
Obj make_stream(QPDF& qpdf, const std::string& text);

// Removes `to` if it exists and renames `from` to it; a missing file or a refused
// access is ignored.
void safeRename(const std::string& from, const std::string& to);

// Keeps only ModDate in the information dictionary when the catalogue has PieceInfo and
// the dictionary has a ModDate; otherwise removes the information dictionary.
void stripInfo(PdfDocument& doc);

// Sheet size text to width and height in PDF lengths: each comma-separated part that
// starts with a number and mm, in or pt counts in TeX points per unit; any other part
// gives 0.
std::pair<double, double> _get_sheet_dims(const std::string& sheetsize);

}  // namespace folvane::pdf
