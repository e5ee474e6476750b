// Colour strings and number formatting: conversions between the colour
// notations of the settings, the widgets and the typesetting macros, tolerant value
// parsers, and the number formatters other modules share.
//
// Colour notations: rgb(r,g,b) (scale set per function), #RRGGBB and xRRGGBB (0..255),
// "r g b" (0..1), and a bare integer red + 256·green + 65536·blue.
//
// Number text follows Python's rules, because the product's files and settings were
// written that way: parsing accepts what Python's float() accepts (surrounding white
// space, a sign, digits with single "_" separators, inf/nan) independently of the
// process locale; pyfloat() writes the shortest round-trip form with ".0" on whole
// numbers; f2s() rounds as printf does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace folvane::utils {

// rgb(...) to TeX hex "xRRGGBB": each of the first three values truncated to an integer,
// as two upper-case hex digits. Any value that is not a number gives "".
std::string coltotex(const std::string& text);

// A colour text to 0..1 floats: "(a,b,...)" values each ÷ 256.0 (as many as there are);
// else space-separated values as they are; else "#RRGGBB" pairs ÷ 256.0; anything else,
// or any value that is not a number, gives {0.8, 0.8, 0.8}.
std::vector<double> coltoonemax(const std::string& text);

// A colour text to "rgb(r,g,b)": absent → 0,0,0; "x"/"#" hex pairs as integers (any
// failure → 0,0,0); "r g b" each × 255 truncated; "rgb(...)" values as floats in their
// shortest form (rgb(255,128,0) → rgb(255.0,128.0,0.0)); otherwise a decimal integer
// (0 when not one) split into base-256 digits, red lowest.
// The cases are tried in this order, so "rgb(1, 2, 3)" (with spaces) is read as
// space-separated values. Throws folvane::ValueError when a space-separated or rgb(...)
// value is not a number or fewer than three values are given (there is no sensible
// fallback colour for them).
std::string textocol(const std::optional<std::string>& text);

// The value as a float (Python float() rules), or def when it is not one.
double asfloat(const std::string& value, double def);

// True when the lower-case text is "true", "1" or "t"; a bool is returned as it is.
bool strtobool(const std::string& value);
bool strtobool(bool value);

// x in fixed point with dp decimals (rounded as printf rounds), trailing zeros and a
// bare decimal point removed: 2.0 → "2", 1.23456 → "1.235", -0.0001 → "-0".
std::string f2s(double x, int dp = 3);

// Replaces every \uXXXX escape (exactly four hex digits) with its character, then every
// \UXXXX likewise. A surrogate pair written as two escapes becomes one character; a lone
// surrogate becomes U+FFFD (UTF-8 cannot hold it).
std::string ustr(const std::string& text);

// Replaces every escape "\<letter>" followed by exactly `digits` hex digits with its
// character. A surrogate pair written as two escapes becomes one character; a lone
// surrogate or a code point beyond U+10FFFF becomes U+FFFD.
std::string unescapecodepoints(std::string_view text, char letter, size_t digits);

// Shared number helpers.

// Python's repr of a float: shortest round-trip digits, exponent form below 1e-4 and
// from 1e16 (1e-05, 1e+16), ".0" on whole numbers in fixed form, "inf", "-inf", "nan".
std::string pyfloat(double x);

// Parses text as Python's float() does; nullopt when it is not a number.
std::optional<double> parsefloat(std::string_view text);

}  // namespace folvane::utils
