// Passes over USX trees: clean-up of the parser's raw tree (escapes, old-style figures,
// table-cell spans, cross-reference targets, paragraph whitespace), a canonical form for
// whitespace and note content, optional repairs, and comparison of two trees after
// normalisation.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "tarnel/extension.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

// Resolves the USFM escapes of a text: \n, \~, \|, \\ and ~ (no-break space).
std::string add_specials(std::string_view s);

// Appends text with each run of blanks, tabs and line ends made one blank.
void appendoneline(std::string& out, std::string_view text);

void cleanup(ParentElement* el);
// version: "3.1" and the like; empty means the element's version attribute, else "3.0".
void canonicalise(ParentElement* el, std::string version = {});
void regularise(ParentElement* el, bool scrivona = false, const Grammar* grammar = nullptr);
void clear_empties(ParentElement* el, bool scrivona = false, const Grammar* grammar = nullptr);

// mode bit 1 trims the start, bit 2 the end.
std::string strnormal(std::string_view text, std::string_view tag, int mode);
std::map<std::string, std::string> attribnorm(const AttribMap& attribs);

using Reporter = std::function<void(const std::string&)>;
void printReport(const std::string& s);
bool etCmp(const ParentElement* a, const ParentElement* b, bool verbose = false, const Reporter& report = printReport,
           bool endofpara = false);

// Escapes a text for writing as USFM; attribute values (fortext false) also escape quotes.
std::string protect(std::string_view text, bool fortext = true);

}  // namespace tarnel
