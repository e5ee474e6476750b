// The toolkit's document: one book as a USX tree with its grammar and the parser's
// problems, read from USFM, USX or USJ and written back in any of them; and the `tarnel`
// converter's command line built on it.
#pragma once

#include <functional>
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
#include "tarnel/versification.h"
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

// What getrefs copies besides the ranges themselves.
struct GetRefsOptions {
    bool addintro = false;  // the book's material before chapter 1, before the first range
    bool titles = true;     // its header paragraphs, before the first range
    WordBreakTest nobreak;
    bool headers = true;    // section heads before a paragraph a range starts
    bool chapters = true;   // and the chapter element before them
    std::vector<AnyRef>* skipped = nullptr;  // receives the ranges that name another book
};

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
    void outUsfm(std::ostream& out, const Grammar* g = nullptr) const;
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
    // The same written to a stream as it is made; false when the format is none of the three.
    bool output(std::ostream& out, const std::string& format, bool addesids = false, const Grammar* g = nullptr,
                bool ascii = false);

    void canonicalise(const std::string& version = {});
    void regularise(bool scrivona = false);

    // Walks the tree; with references each event carries the range its text covers.
    void iterusx(const IterOptions& opts, const IterFn& fn) const { tarnel::iterusx(xml.root, opts, fn); }
    void iterusxref(const RefIterOptions& opts, const RefIterFn& fn) const;

    // A new document holding the book element and the paragraphs of each range of this
    // book (ranges of other books are skipped). A reference outside the book raises
    // folvane::ValueError naming it.
    USX getrefs(const RefList& refs, const GetRefsOptions& opts = {}) const;
    // The plain text of each range, one a line, with whitespace runs made single spaces.
    std::string gettext(const RefList& refs, const WordBreakTest& nobreak = {}, bool notes = false) const;

    ParentElement* addesids(bool force = false) { return tarnel::addesids(xml.root, force); }
    // Renumbers the book from the source versification to the target; without a source,
    // from the target's numbering back out of org. keep and chapnums as for tarnel::reversify.
    void reversify(const Versification* source, const Versification* target, bool keep = false,
                   bool chapnums = false);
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

// Writes a result where the user asked for it (see utils/outputfile.h: "-", links, FIFOs,
// kept permissions, nothing half-written).
void writeatomic(const std::string& path, std::string_view data);

// The validating reader and writer for the command line's -V: they live in a library
// above this one, so the program hands them in. Both take a grammar file (empty: the
// shipped one) and the marker-description files to extend it with.
struct ConverterPaths {
    // Reads and compiles the grammar once, so that a bad grammar file is told before any
    // input; raises an error that names the file.
    std::function<void(const std::string& grammarfile, const std::vector<std::string>& markerfiles)> load;
    // Reads path (or *data, when given, named path) as informat or by its extension; a
    // failed parse raises folvane::SyntaxError "line L, column C: message", a parse past
    // the time-out folvane::TimeoutError.
    std::function<std::optional<USX>(const std::string& path, const std::string* data, const std::string& informat,
                                     const std::string& grammarfile, const std::vector<std::string>& markerfiles,
                                     double timeout)>
        read;
    // The document as USFM; folvane::ValueError when the grammar does not accept it.
    std::function<std::string(const USX& doc, const std::string& grammarfile,
                              const std::vector<std::string>& markerfiles, double timeout)>
        write;
};

// The `tarnel` command line; returns the exit status. Without validating paths, -V is
// refused as not available.
int tarnelmain(int argc, char** argv, const ConverterPaths* validating = nullptr);

}  // namespace tarnel
