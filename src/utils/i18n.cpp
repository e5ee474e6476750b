/*
 * Chooses the interface language, binds the gettext catalogues and produces translated or
 * filled-in text. setup_i18n() has to run first: it writes the one shared state record that _(),
 * lang() and getlang() read, and reset_i18n() clears it. f_() translates through _() and then
 * fills named placeholders itself. pluralstr() and multstr() stand apart from that state: the
 * caller supplies their patterns, which go through a common fmt-based formatter.
 */
#include "utils/i18n.h"

#include <clocale>
#include <cstdlib>

#include <libintl.h>

#include <fmt/args.h>
#include <fmt/format.h>

#include "errors.h"
#include "utils/environment.h"
#include "utils/logging.h"

namespace folvane::utils {

namespace {

auto log() { return logger("i18n"); }

// Process-wide language state: absent until setup_i18n().
struct I18nState {
    std::optional<std::string> lang;
    // The flag _() tests. setup_i18n() sets it last, once the catalogue is bound.
    bool bound = false;
};

I18nState& state() {
    static I18nState s;
    return s;
}

std::string envtext(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The language of the user's locale as the environment names it (LC_ALL, LC_MESSAGES,
// LANG), without its encoding and modifier; "en" for none or for the C/POSIX locale.
std::string userlanguage() {
    // The first non-empty variable decides, even if it names no language: LC_ALL=C ends the loop
    // and gives "en" although LANG may hold fr_FR.UTF-8. A value such as de_DE.UTF-8@euro is cut
    // to de_DE.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::string v = envtext(name);
        if (v.empty()) continue;
        v = v.substr(0, v.find_first_of(".@"));
        if (v.empty() || v == "C" || v == "POSIX") break;
        return v;
    }
    return "en";
}

// Bytes from 0x80 up count, so placeholder names may hold UTF-8 letters beyond ASCII. The cast is
// needed because char may be signed.
bool iswordbyte(char c) {
    auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || u >= 0x80;
}

// A pattern that asks for an argument not supplied, such as "{2}" with two items, makes fmt throw
// too, and callers see that as ValueError as well.
std::string formatwith(const std::string& pattern, const std::vector<std::string>& args) {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (const auto& a : args) store.push_back(a);
    try {
        return fmt::vformat(pattern, store);
    } catch (const fmt::format_error& e) {
        throw ValueError("bad format text '" + pattern + "': " + e.what());
    }
}

}  // namespace

std::string _(std::string_view message) {
    std::string msg(message);
    if (!state().bound || msg.empty()) return msg;  // "" would give the catalogue header
    // Without a translation dgettext returns the very pointer it was given, so the result must be
    // copied into the returned string before msg is destroyed.
    return dgettext(TextDomain, msg.c_str());
}

void setup_i18n(const std::optional<std::string>& language) {
    auto& s = state();
    const auto localedir = pycodedir({"mo"});
    std::string l;
    if (language && !language->empty()) {
        putenv("LANG", *language);
        l = *language;
    } else {
        l = userlanguage();
    }
    const std::string encoding = "UTF-8";
    log()->debug("Loading locale for {}.{} from {}", l, encoding, localedir.string());

    // LANGUAGE first: glibc re-reads it when textdomain() below invalidates its cache.
    putenv("LANGUAGE", l);
    const std::string wanted = l + "." + encoding;
    if (!std::setlocale(LC_ALL, wanted.c_str())) {
        // The locale is not installed: any UTF-8 locale other than plain "C" lets gettext
        // follow LANGUAGE, so translations still appear.
        if (!std::setlocale(LC_ALL, "C.UTF-8") && !std::setlocale(LC_ALL, "C.utf8"))
            std::setlocale(LC_ALL, "");
        log()->debug("Locale {} is not available; using {}", wanted, std::setlocale(LC_ALL, nullptr));
    }
    // Number text must not depend on the interface language (PDF and settings files).
    std::setlocale(LC_NUMERIC, "C");

    // The codeset call makes gettext deliver UTF-8 even when the locale chosen above uses another
    // encoding.
    bindtextdomain(TextDomain, localedir.string().c_str());
    bind_textdomain_codeset(TextDomain, encoding.c_str());
    textdomain(TextDomain);
    log()->debug("Langs are: {} {} {} {}", envtext("LANGUAGE"), envtext("LC_ALL"), envtext("LC_MESSAGES"),
                 envtext("LANG"));

    // Shortened only now, because LANGUAGE and the locale name above need the region. A name
    // without "_", such as zh-Hant, keeps its subtag and its case.
    if (auto u = l.find('_'); u != std::string::npos) {
        l.erase(u);
        for (auto& c : l)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    s.lang = l;
    s.bound = true;
}

// The process locale and the gettext bindings stay as setup_i18n() left them; the cleared flag
// alone stops translation.
void reset_i18n() {
    state().lang.reset();
    state().bound = false;
}

std::optional<std::string> lang() { return state().lang; }

std::vector<std::string> getlang() {
    std::vector<std::string> out;
    if (!state().lang) return out;
    std::string l = *state().lang;
    for (auto& c : l)
        if (c == '-') c = '_';
    size_t pos = 0;
    for (;;) {
        auto u = l.find('_', pos);
        out.push_back(l.substr(pos, u == std::string::npos ? std::string::npos : u - pos));
        if (u == std::string::npos) break;
        pos = u + 1;
    }
    return out;
}

std::string f_(std::string_view message, const std::map<std::string, std::string>& vars) {
    const std::string text = _(message);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            size_t j = i + 1;
            while (j < text.size() && iswordbyte(text[j])) ++j;
            // An empty "{}" is never a placeholder. When the name is unknown only the brace is
            // copied and scanning resumes right behind it, so "{{name}" still has its inner part
            // replaced.
            if (j < text.size() && text[j] == '}' && j > i + 1) {
                if (auto it = vars.find(text.substr(i + 1, j - i - 1)); it != vars.end()) {
                    out += it->second;
                    i = j + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

std::string pluralstr(const std::map<std::string, std::string>& patterns, std::vector<std::string> items) {
    if (items.empty()) return "";
    if (items.size() == 1) return items.front();
    // A pattern for the exact count takes precedence over "start", "middle" and "end".
    if (auto it = patterns.find(std::to_string(items.size())); it != patterns.end())
        return formatwith(it->second, items);

    auto find = [&](const char* key) -> const std::string* {
        auto it = patterns.find(key);
        return it == patterns.end() ? nullptr : &it->second;
    };
    const std::string* start = find("start");
    const std::string* middle = find("middle");
    const std::string* end = find("end");

    std::string phrase;
    if (end) {
        // At least two items remain here, so the subtraction cannot wrap. The phrase grows from
        // the back: A B C D first gives "C and D" and leaves A B.
        phrase = formatwith(*end, {items[items.size() - 2], items.back()});
        items.resize(items.size() - 2);
    } else {
        // Left to the implementer: with no "end" pattern the last item starts the phrase.
        phrase = items.back();
        items.pop_back();
    }
    if (middle) {
        // Stops with one item left, so that "start" can treat the first item differently. In the
        // example B is joined here, giving "B, C and D", and A is added below. The phrase goes in
        // as an argument, so braces inside items are not read as placeholders.
        while (items.size() > 1) {
            phrase = formatwith(*middle, {items.back(), phrase});
            items.pop_back();
        }
    }
    if (!items.empty()) {
        if (start) phrase = formatwith(*start, {items.front(), phrase});
        else if (middle) phrase = formatwith(*middle, {items.front(), phrase});
    }
    return phrase;
}

std::string multstr(const std::map<std::string, std::string>& templ, const std::string& /*language*/, int count,
                    const std::string& text, const std::string& addon) {
    std::string res;
    // The exact count is tried before "mult", so a template "2" overrides "mult" for two. A count
    // of 0 or 1 without its own template leaves the text empty.
    if (auto it = templ.find(std::to_string(count)); it != templ.end()) {
        res = formatwith(it->second, {text});
    } else if (auto m = templ.find("mult"); count > 1 && m != templ.end()) {
        res = formatwith(m->second, {text});
    }
    if (!addon.empty()) res += " " + addon;
    return res;
}

}  // namespace folvane::utils
