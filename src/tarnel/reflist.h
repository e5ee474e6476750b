// Reference lists `RefList`: an ordered list of references and ranges read from text
// such as "GEN 1:1-5; 3:2,4; EXO 2", sorted, simplified (what touches is merged, what
// crosses books is split) and written back in its shortest form; and the JSON form of
// references, ranges and lists as their plain text.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tarnel/refrange.h"

namespace tarnel {

// An ordered list of references and ranges.
class RefList {
public:
    std::vector<AnyRef> entries;
    bool strict = false;

    RefList() = default;
    explicit RefList(std::vector<AnyRef> content, bool strict_ = false)
        : entries(std::move(content)), strict(strict_) {}
    explicit RefList(const Ref& r) : entries{r} {}
    explicit RefList(const RefRange& r) : entries{r} {}
    explicit RefList(std::string_view text, const Ref* context = nullptr,
                     const ParseOptions& opts = {});

    // Appends the entries read from `text`; nothing is appended when reading fails.
    RefList& parse(std::string_view text, const Ref* context = nullptr,
                   const ParseOptions& opts = {});
    std::string str(const Ref* context = nullptr, const StrOptions& opts = {},
                    bool nosep = true) const;
    RefList& simplify(bool sort = true, bool bookranges = false);
    void sort();

    const Ref* first() const;
    const Ref* last() const;
    std::vector<Ref> allrefs() const;
    std::vector<AnyRef> allchaps() const;
    static std::vector<AnyRef> bookrange(const RefRange& r);
    FieldValue field(std::string_view name) const;

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    AnyRef& operator[](size_t i) { return entries[i]; }
    const AnyRef& operator[](size_t i) const { return entries[i]; }
    auto begin() { return entries.begin(); }
    auto end() { return entries.end(); }
    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
    void push_back(AnyRef e) { entries.push_back(std::move(e)); }
    void extend(const RefList& o) { entries.insert(entries.end(), o.begin(), o.end()); }
};

std::ostream& operator<<(std::ostream& os, const RefList& r);

// JSON: references, ranges and lists are written as their plain text.
void to_json(nlohmann::json& j, const Ref& r);
void to_json(nlohmann::json& j, const RefRange& r);
void to_json(nlohmann::json& j, const RefList& r);
void to_json(nlohmann::json& j, const AnyRef& r);

}  // namespace tarnel
