// The validating paths of the toolkit's document: a USX grammar document read from a
// file (our usx.rng by default) with marker-description files added to its style lists
// and compiled once; USFM read into a `USX` document by that grammar; and a `USX`
// document written as USFM by it. The converter's -V option uses these.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "tarnel/usx.h"
#include "tarnel/validating/attributes.h"
#include "tarnel/validating/usfmgrammar.h"

namespace tarnel::validating {

// Ten million seconds: in practice no limit.
inline constexpr double kNoTimeout = 10000000.0;

// usx.rng in the "grammar" folder of the resource directory.
std::filesystem::path defaultgrammarfile();

// A grammar document, extended by marker-description files, and its "Scripture"
// definition compiled into a USFM parser. One parse at a time may run on it.
class ValidatingGrammar {
public:
    // An empty path means defaultgrammarfile(). A grammar that cannot be read or
    // compiled raises folvane::FileNotFoundError, SyntaxError or IndexError naming it.
    explicit ValidatingGrammar(const std::string& path = {}, const std::vector<std::string>& markerfiles = {});

    std::string path;
    pugi::xml_document doc;
    CompiledGrammar compiled;
    std::set<std::string> styles;  // the marker names of its style lists
    AttributeTable attributes;     // with those of the marker files added
};

// The grammar for the validating paths: markerfiles that exist are applied.
std::shared_ptr<const ValidatingGrammar> usfmGrammar(const std::string& grammarfile,
                                                      const std::vector<std::string>& markerfiles = {});

struct ValidatingReadOptions {
    double timeout = kNoTimeout;
    std::string name;  // for messages
};

// Reads USFM text with the validating parser into a cleaned-up document. A book without
// a \usfm line is USFM 3.0, as the toolkit's own parser reads it. Invalid UTF-8 is
// replaced and reported first in the document's errors. Raises NoParseError (with line
// and column) or folvane::TimeoutError.
USX fromUsfm(std::string text, const ValidatingGrammar& g, const ValidatingReadOptions& opts = {});

// Reads a file as its format or the given one; USFM goes through the validating parser,
// USX and USJ are read as usual. Nothing when the format cannot be told.
std::optional<USX> readFile(const std::string& path, const ValidatingGrammar& g, const std::string& informat = {},
                            double timeout = kNoTimeout);
std::optional<USX> readData(std::string data, const std::string& name, const ValidatingGrammar& g,
                            const std::string& informat = {}, double timeout = kNoTimeout);

// The USFM version the writer writes for a document: the major and minor numbers of its
// version attribute ("3.0" without one). The grammar's `skip` tests compare with it.
std::string outversion(const USX& doc);
std::string outversion(const ParentElement* root);

// Writes the document as USFM by the grammar, checking it against the grammar on the
// way. A tree the grammar does not accept raises folvane::ValueError with the reason;
// a walk past the time-out raises folvane::TimeoutError.
std::string outUsfm(const USX& doc, const ValidatingGrammar& g, double timeout = kNoTimeout);
// The same, written to path through a temporary file (nothing is written on failure).
bool outUsfm(const USX& doc, const std::string& path, const ValidatingGrammar& g, double timeout = kNoTimeout);

// The converter's -V and -g paths (tarnel::ConverterPaths, declared with the command
// line in the library below this one).
// Each grammar file and set of marker files is read and compiled once per program.
tarnel::ConverterPaths converterpaths();

}  // namespace tarnel::validating
