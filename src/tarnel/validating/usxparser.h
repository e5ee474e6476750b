// The opposite direction of the grammar compiler: `RelaxValidator` walks a USX element
// tree against a RELAX NG grammar with backtracking, and `USXConverter`, built on it,
// writes USFM while it walks, from the usfm:match, usfm:matchpair and usfm:text
// annotations that the walk passes. Failures are answered as values, never thrown
// (except the time-out, folvane::TimeoutError).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "tarnel/validating/deepstack.h"
#include "tarnel/validating/xmlns.h"
#include "tarnel/xmlutils.h"

namespace tarnel::validating {

// True, or false with a message.
struct Answer {
    bool ok = true;
    std::string msg;
    static Answer fail(std::string m) { return Answer{false, std::move(m)}; }
    explicit operator bool() const { return ok; }
};

// A place in the mixed content of one element (or in one attribute value).
struct Cursor {
    const ParentElement* parent = nullptr;   // whose content is walked; none for an attribute value
    const ParentElement* element = nullptr;  // whose attributes attribute patterns look at
    size_t index = 0;  // 0 the parent's text, 2k+1 child k, 2k+2 the tail after child k
    const std::string* text = nullptr;  // the current text, when at a text
    const ParentElement* el = nullptr;        // the current element, when at one
    bool atend = false;
    std::vector<std::string> attributes;  // names already used
    std::string key;                      // an attribute-value cursor's attribute name
    std::string value;                    // and its value
    std::vector<std::string> results;     // written text
    std::vector<size_t> path;             // the indexes of the parent and its ancestors

    struct Saved {
        size_t index;
        bool atend;
        std::vector<std::string> attributes;
        size_t results;
        size_t ext;
    };
    std::vector<Saved> stack;

    bool hascurrent() const { return text || el; }
    // Moves to the position, stepping over text that is only white space.
    void settle(size_t at);
    void advance();
    std::string str() const;  // "current at index in tag"
};

class RelaxValidator {
public:
    // `grammar` is the grammar's document element (or any node under which its start and
    // defines are found). `timeout` in seconds bounds a walk.
    explicit RelaxValidator(const pugi::xml_node& grammar, double timeout = 10000000.0);
    virtual ~RelaxValidator() = default;

    // Why the last parse failed, in words, naming the element by its path from the root
    // (usx/para[3]/char[2]: a char of style "xq" cannot stand here).
    const std::string& told() const { return told_; }

    // Validates `root` against the start pattern; answers the final cursor in `final`.
    // The walk runs on a thread with a deep stack; elements nested more than kMaxNesting
    // deep are refused, naming the element by its path.
    Answer parse(const ParentElement* root);
    Cursor final;

protected:
    virtual Answer handle(const pugi::xml_node& pat, Cursor& c);
    Answer validate(const pugi::xml_node& parent, Cursor& c);
    void push(Cursor& c);
    void pop(Cursor& c);
    void drop(Cursor& c);
    // Extra state saved with every push (the writer's match list).
    virtual size_t extsave() const { return 0; }
    virtual void extrestore(size_t) {}
    // Called when the cursor steps over white space that follows an element of parent.
    virtual void between(const ParentElement& parent, const std::string& space, Cursor& c) {
        (void)parent, (void)space, (void)c;
    }

    bool nametest(const pugi::xml_node& pat, const std::string& name);
    bool nameclass(const pugi::xml_node& cls, const std::string& name);
    const pugi::xml_node* define(const std::string& name) const;

    XmlNames names_;
    pugi::xml_node grammar_, start_;
    std::map<std::string, pugi::xml_node, std::less<>> defines_;

private:
    Answer h_element(const pugi::xml_node& pat, Cursor& c);
    Answer h_attribute(const pugi::xml_node& pat, Cursor& c);
    Answer h_repeat(const pugi::xml_node& pat, Cursor& c, int min, bool once);
    Answer h_interleave(const pugi::xml_node& pat, Cursor& c);
    Answer h_data(const pugi::xml_node& pat, Cursor& c);
    Answer h_value(const pugi::xml_node& pat, Cursor& c);
    Answer walk(const ParentElement* root);
    // The failure at a place, in words and with the element's path.
    // Where the walk failed furthest (kept cheap: the words are made once, at the end).
    struct Place {
        const ParentElement* parent = nullptr;
        const ParentElement* el = nullptr;
        const std::string* text = nullptr;
        std::string raw;
    };
    Place place_;
    std::string inwords(const Place& p) const;
    std::chrono::steady_clock::time_point deadline_;
    unsigned ticks_ = 0;
    int nesting_ = 0;
    StackGuard guard_;
    std::string lastfail_;  // why the last repetition stopped
    // The failure that got furthest into the document: the place a failed walk reports.
    std::vector<size_t> furthestat_;
    std::string furthest_;
    std::string told_;
};

struct USXConverterOptions {
    std::string outversion;  // the USFM version being written; none by default
};

class USXConverter : public RelaxValidator {
public:
    explicit USXConverter(const pugi::xml_node& grammar, USXConverterOptions options = {}, double timeout = 10000000.0);

    USXConverterOptions options;
    std::map<std::string, AliasDef> aliases;
    std::vector<std::pair<std::string, std::string>> matchids;

    // The written USFM after a successful parse.
    std::string text() const;

protected:
    Answer handle(const pugi::xml_node& pat, Cursor& c) override;
    size_t extsave() const override { return matchids.size(); }
    void between(const ParentElement& parent, const std::string& space, Cursor& c) override;
    void extrestore(size_t n) override { matchids.resize(n); }

private:
    Answer usfm_match(const pugi::xml_node& pat, Cursor& c);
    Answer usfm_matchpair(const pugi::xml_node& pat, Cursor& c);
    Answer usfm_text(Cursor& c);
    AliasCopies copies_;
};

// The element's path from the root, each step its tag and, below the root, its place
// among the siblings of that tag: usx/para[3]/char[2].
std::string elementpath(const ParentElement* el);

// Escaping for USFM: text as the toolkit's lexer reads it back (backslash, "|", "~" and
// runs of slashes, with a no-break space written "~"), and attribute values (backslash,
// double quote and "~").
std::string usfmescape(std::string_view text);
std::string usfmattrescape(std::string_view value);

struct UsfmOutput {
    bool ok = false;
    std::string text;   // the USFM, when ok
    std::string error;  // the failure, when not
};

// Writes the USX tree as USFM by the annotated grammar.
UsfmOutput usxtousfm(const ParentElement* usx, const pugi::xml_document& grammar, USXConverterOptions options = {},
                     double timeout = 10000000.0);

}  // namespace tarnel::validating
