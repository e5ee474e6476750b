// Versifications: how many verses each chapter of each book has in one numbering
// scheme, and how its verses correspond to those of the shared "org" numbering. Read
// from .vrs files (verse-count lines, mapping lines "GEN 31:55 = GEN 32:1", exclusions
// "-GEN 31:51" and segment lines "*EXO 28:29,-,a"), cached per process by name, and
// used to remap references from one scheme to another.
//
// Mappings are held compactly and as ranges: a line that maps a run of verses, however
// long ("GEN 1:1-9999999 = GEN 2:1-9999999"), is one record, so that a versification takes
// memory in proportion to its file.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnel/reference.h"
#include "utils/strmap.h"

namespace tarnel {

class Versification {
public:
    std::optional<std::string> name;
    // book → cumulative verse counts [0, verses in 1, in 1..2, ...].
    folvane::StrMap<std::vector<int>> vnums;
    std::set<std::string> exclusions;
    std::map<std::string, std::vector<std::string>> segments;

    Versification() = default;
    // Reads `source` (a path, or the file's text itself).
    explicit Versification(std::string_view source);
    Versification(const Versification&) = delete;
    Versification& operator=(const Versification&) = delete;

    // The source is the path of a file, or the content itself when it holds a line break
    // or is longer than 127 characters; anything else that names no file fails with a
    // FileNotFoundError. A bad line fails with an error naming the file and the line.
    void readFile(std::string_view source);
    void readFile(const std::filesystem::path& path);
    void readFile(std::istream& in, const std::string& label = "<stream>");

    // The cumulative counts of a book, or nullptr when the file does not count it.
    const std::vector<int>* operator[](std::string_view code) const;
    // Number of chapters of a book, or -1 when unknown.
    int numchapters(std::string_view code) const;
    // Whether the book, chapter and verse of a reference are counted here.
    bool counts(const Ref& r) const;

    // What the mapping lines make of a reference (a verse, or a range as written on a
    // line): toorgof in org for a reference here, fromorgof here for a reference in org;
    // nothing when no line maps it.
    std::optional<AnyRef> toorgof(const AnyRef& ref) const;
    std::optional<AnyRef> fromorgof(const AnyRef& ref) const;

    // The reference (or range) in `other` (or org, without other) that `ref` names here.
    AnyRef remap(const AnyRef& ref, const Versification* other = nullptr,
                 bool reverse = false) const;
    bool issame_map(const Versification& other) const;

    // One direction of the mappings.
    class Mappings {
    public:
        Mappings();
        ~Mappings();
        Mappings(Mappings&&) noexcept;
        Mappings& operator=(Mappings&&) noexcept;
        bool operator==(const Mappings& other) const;
        struct Data;
        std::unique_ptr<Data> d;
    };

private:
    void readText(std::string_view text, const std::string& label);
    void readLine(std::string line);
    void mapPair(const AnyRef& left, const AnyRef& right);
    void addMapping(bool many, const AnyRef& left, const AnyRef& right);
    std::optional<AnyRef> lookup(const Mappings& m, const AnyRef& ref) const;

    Mappings toorg_, fromorg_;  // here → org, org → here
};

// The process-wide cache: the versification named by a path, or by a file
// "<name>.vrs" in the toolkit's versification directory; nullptr when neither exists.
const Versification* cached_versification(const std::optional<std::string>& name);

// The toolkit's versification directory.
std::filesystem::path versificationdir();

}  // namespace tarnel
