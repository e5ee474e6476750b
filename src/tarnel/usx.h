// The toolkit's document: one book as a USX tree with its grammar and the parser's
// problems, read from USFM, USX or USJ and written back in any of them; and the `tarnel`
// converter's command line built on it.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tarnel/extension.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usxiter.h"
#include "tarnel/usxmilestones.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

// The file type for a name's extension (compared in lower case): usx, usfm, usfm3.0, usj,
// or empty when the extension says nothing.
std::string filetype(const std::string& path);
inline bool isusfmtype(std::string_view t) { return t.substr(0, 4) == "usfm"; }

// The contents of a source: a string naming an existing file gives the file's bytes; a
// string with a line feed or longer than 127 characters is the data itself; anything else
// fails with folvane::FileNotFoundError. A leading byte-order mark is dropped.
std::string readsrc(const std::string& src);
std::string readsrc(std::istream& in);
// The source's name when it names an existing file, else empty.
std::string getSrcName(const std::string& src);

// A grammar with each marker-description file merged into the standard one.
std::shared_ptr<const Grammar> usfmGrammar(const std::vector<std::string>& markerfiles = {});

struct USFMReadOptions {
    bool strict = false;
    bool keepparser = false;
    std::string name;  // for messages, when the source is data
};

class USX {
public:
    Document xml;
    std::shared_ptr<const Grammar> grammar;
    std::optional<std::vector<ParseError>> errors;  // only for documents read from USFM
    std::shared_ptr<USFMParser> parser;             // when asked to keep it

    USX() = default;
    USX(Document d, std::shared_ptr<const Grammar> g = {});

    ParentElement* getroot() const { return xml.root; }
    // The code of the first book element anywhere in the tree.
    std::optional<std::string> book() const;
    void setbook(const std::string& code);
    // The root's version split at "." into whole numbers.
    std::optional<Version> version() const;
    void setversion(const Version& v);
    void setversion(const std::string& v);

    USX copy() const;

    // Without a path the output is returned; with one it is written through a temporary
    // file beside the target and renamed into place (true after writing).
    std::string outUsx();
    bool outUsx(const std::string& path);
    std::string outUsfm(const Grammar* g = nullptr) const;
    bool outUsfm(const std::string& path, const Grammar* g = nullptr) const;
    nlohmann::ordered_json outUsj() const;
    std::string outUsjText(bool ascii = false, int indent = 2) const;
    bool outUsj(const std::string& path, bool ascii = false) const;
    // Writes in the format given or told by the extension; false when neither says one.
    bool saveAs(const std::string& path, const std::string& format = {}, bool addesids = false,
                const Grammar* g = nullptr, bool ascii = false);
    // The output in a format, as text.
    std::string output(const std::string& format, bool addesids = false, const Grammar* g = nullptr,
                       bool ascii = false);

    void canonicalise(const std::string& version = {});
    void regularise(bool scrivona = false);

    // Walks the tree; with references each event carries the range its text covers.
    void iterusx(const IterOptions& opts, const IterFn& fn) const { tarnel::iterusx(xml.root, opts, fn); }
    void iterusxref(const RefIterOptions& opts, const RefIterFn& fn) const;

    ParentElement* addesids(bool force = false) { return tarnel::addesids(xml.root, force); }
    // Done once per document; the result is kept.
    const Annotation& addorncv();
    const Indexes& addindexes();
    std::optional<Annotation> addorned;
    std::optional<Indexes> indexes;
};

USX fromUsx(const std::string& source, std::shared_ptr<const Grammar> g = {});
std::optional<USX> fromUsxText(std::string_view xml, std::shared_ptr<const Grammar> g = {});
USX fromUsfm(const std::string& source, std::shared_ptr<const Grammar> g = {}, const USFMReadOptions& opts = {});
// Parses USFM text already in memory.
USX fromUsfmText(std::string text, std::shared_ptr<const Grammar> g = {}, const USFMReadOptions& opts = {});
USX fromUsj(const std::string& source, std::shared_ptr<const Grammar> g = {});

struct ReadFileOptions {
    std::string informat;
    std::shared_ptr<const Grammar> grammar;
    std::vector<std::string> markerfiles;
    bool strict = false;
    bool keepparser = false;
};
// Reads a file as the given format or the one its extension tells; nothing when neither
// says one. Without a grammar, markers.ext beside the file joins the marker files.
std::optional<USX> readFile(const std::string& path, const ReadFileOptions& opts = {});
// The same for data already read (from standard input); name is used in messages.
std::optional<USX> readData(std::string data, const std::string& name, const ReadFileOptions& opts);

// Writes data to path through a temporary file in the same folder, renamed into place.
void writeatomic(const std::string& path, std::string_view data);

// The `tarnel` command line; returns the exit status.
int tarnelmain(int argc, char** argv);

}  // namespace tarnel
