// Localisation: the translation function `_` that every user-visible
// message goes through, the language set-up that binds the message catalogues, the
// current language, translation with named placeholders, and two formatters for
// language-dependent lists and counts.
//
// Catalogues are GNU gettext catalogues of the text domain "folvane" in the resource
// directory's "mo" folder (pycodedir("mo")): mo/<lang>/LC_MESSAGES/folvane.mo.
// Until setup_i18n() runs, `_` returns every message unchanged.
//
// The current language is process-wide state (one GUI thread; not locked).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::utils {

inline constexpr const char* TextDomain = "folvane";

// The message's translation in the text domain "folvane", or the message itself.
std::string _(std::string_view message);

// Chooses the interface language and binds the catalogues. With a language (fr, pt_BR,
// zh-Hant...) LANG is set to it; without one the language of the user's locale is used
// ("en" when it has none). Sets LANGUAGE to the language and the process locale to
// <language>.UTF-8, falling back to C.UTF-8 when that locale is not installed, so
// translation still works through LANGUAGE. LC_NUMERIC stays "C" so that number text
// written or read by C functions never takes a decimal comma. Afterwards lang() holds the
// language, cut before the first "_" and lower-cased when it has a region (pt_BR → pt).
void setup_i18n(const std::optional<std::string>& language);

// Forgets the set-up: `_` returns messages unchanged again and lang() is absent. The
// environment variables are left as they are. Meant for tests.
void reset_i18n();

// The current interface language, absent before setup_i18n().
std::optional<std::string> lang();

// lang() with "-" turned into "_", split at "_": zh-Hant gives {zh, Hant}. Empty before set-up.
std::vector<std::string> getlang();

// The translated message with each "{name}" whose name is a key of vars replaced by its
// value. Other braces are left as they are; nothing inside them is evaluated, and the
// filled-in values are not scanned again.
std::string f_(std::string_view message, const std::map<std::string, std::string>& vars);

// A list of items joined into one phrase. Patterns are format texts with "{0}" and "{1}"
// (fmt/Python positional placeholders) under the keys "start", "middle", "end", or a count
// such as "2" whose pattern takes that many items. With "middle" and "end" of "{0}, {1}" and
// "{0} and {1}", A B C D give "A, B, C and D". Without an "end" pattern the last item starts
// the phrase. Throws folvane::ValueError when a pattern is not a valid format text.
std::string pluralstr(const std::map<std::string, std::string>& patterns, std::vector<std::string> items);

// The template under the count as text, or (count above 1) under "mult", filled with text
// ("{0}"); "" when neither applies. A non-empty addon is appended after one space. The
// language is not used.
std::string multstr(const std::map<std::string, std::string>& templ, const std::string& language, int count,
                    const std::string& text, const std::string& addon = "");

}  // namespace folvane::utils
