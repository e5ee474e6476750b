/*
 * Turns book codes and chapter and verse numbers into text, and book names back into codes.
 * addBookName fills two tables, names by code for writing and lower-case name starts for reading;
 * localbook and parsebook look there first and fall back on the plain code forms. Copies made by
 * the names environment share both tables through shared pointers, so a name added to one is seen
 * by the other.
 */
#include "tarnel/refenvironment.h"

#include <glib.h>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "errors.h"
#include "tarnel/refbooks.h"
#include "tarnel/refgrammar.h"

namespace tarnel {

using namespace detail;
using folvane::SyntaxError;
using folvane::TypeError;
using folvane::ValueError;

// ---------------------------------------------------------------------------------
// Environments

std::string Environment::localbook(const std::string& code, int) const {
    return titlecase ? pytitle(code) : code;
}
std::string Environment::localchapter(int n) const { return n == -1 ? end : std::to_string(n); }
// Numbers from 200 up are written as "end" too, because Ref::_getmaxvrs gives 200 for a chapter
// whose verses it cannot count.
std::string Environment::localverse(int n) const {
    return n < 0 || n >= 200 ? end : std::to_string(n);
}
std::string Environment::parsebook(std::string_view name) const {
    if (isValidBookCode(name)) return std::string(name);
    throw SyntaxError(fmt::format("Illegal book name: {}", name));
}
void Environment::copyFieldsTo(Environment& e) const {
    e.booksep = booksep;
    e.chapsep = chapsep;
    e.versesep = versesep;
    e.cvsep = cvsep;
    e.bookspace = bookspace;
    e.rangemk = rangemk;
    e.sep = sep;
    e.verseid = verseid;
    e.end = end;
    e.nobook = nobook;
    e.nochap = nochap;
}
std::shared_ptr<Environment> Environment::copy(const std::function<void(Environment&)>& changes) const {
    auto e = std::make_shared<Environment>();
    copyFieldsTo(*e);
    // Runs after the copying, so a field the caller sets replaces the copied value; an empty
    // function is skipped, as calling one throws.
    if (changes) changes(*e);
    return e;
}

namespace {
std::string lower(std::string_view s) {
    // The length is passed because a view need not end in NUL; GLib allocates the result, which
    // g_free must release.
    gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(l);
    g_free(l);
    return out;
}
}  // namespace

BookNamesEnvironment::BookNamesEnvironment(const std::string& path) { readBookNames(path); }

void BookNamesEnvironment::readBookNames(const std::string& path) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_file(path.c_str());
    if (!res) {
        if (res.status == pugi::status_file_not_found)
            throw folvane::FileNotFoundError(fmt::format("{}: book names file not found", path));
        throw ValueError(fmt::format("{}: {} at offset {}", path, res.description(), res.offset));
    }
    auto opt = [](const pugi::xml_node& n, const char* a) -> std::optional<std::string> {
        auto at = n.attribute(a);
        // An absent attribute stays apart from an empty one: localbook falls back for the first
        // and writes the second as it is.
        if (!at) return std::nullopt;
        return std::string(at.value());
    };
    for (const auto& x : doc.select_nodes("//book")) {
        pugi::xml_node n = x.node();
        auto code = opt(n, "code");
        if (!code) continue;
        addBookName(*code, opt(n, "abbr"), opt(n, "short"), opt(n, "long"));
    }
}

void BookNamesEnvironment::addBookName(const std::string& code,
                                       const std::optional<std::string>& abbr,
                                       const std::optional<std::string>& shortname,
                                       const std::optional<std::string>& longname) {
    (*booknames)[code] = Names{abbr, shortname, longname};
    (*bookstrings)[lower(code)] = code;
    for (const auto* name : {&abbr, &shortname, &longname}) {
        // g_utf8_next_char trusts the lead byte and could step past the end of malformed text.
        if (!*name || !g_utf8_validate((*name)->data(), (*name)->size(), nullptr)) continue;
        const std::string& n = **name;
        for (const char* p = n.data(); p < n.data() + n.size();) {
            // Whole characters are added one at a time: "Gen" is filed as g, ge and gen, and a
            // start shared by two books goes to the one added last.
            p = g_utf8_next_char(p);
            size_t len = static_cast<size_t>(p - n.data());
            if (n[len - 1] == ' ') continue;
            (*bookstrings)[lower(std::string_view(n).substr(0, len))] = code;
        }
    }
}

std::string BookNamesEnvironment::localbook(const std::string& code, int lvl) const {
    // A name missing at the chosen level gives the code, not the name of another level.
    if (lvl == -1) lvl = level;
    auto it = booknames->find(code);
    if (it != booknames->end()) {
        const std::optional<std::string>* n = lvl == 0   ? &it->second.abbr
                                              : lvl == 1 ? &it->second.short_
                                              : lvl == 2 ? &it->second.long_
                                                         : nullptr;
        if (n && *n) return **n;
    }
    return Environment::localbook(code, lvl);
}

std::string BookNamesEnvironment::parsebook(std::string_view name) const {
    auto it = bookstrings->find(lower(name));
    if (it != bookstrings->end()) return it->second;
    return Environment::parsebook(name);
}

std::shared_ptr<Environment> BookNamesEnvironment::copy(
    const std::function<void(Environment&)>& changes) const {
    auto e = std::make_shared<BookNamesEnvironment>();
    copyFieldsTo(*e);
    e->booknames = booknames;
    e->bookstrings = bookstrings;
    e->level = level;
    if (changes) changes(*e);
    return e;
}

}  // namespace tarnel
