// A failed validating parse told in words a translator can act on: what was found at the
// furthest place the grammar got to, what may stand there, then the source line with a
// caret under the place.
#pragma once

#include <set>
#include <string>

#include "tarnel/validating/rngparser.h"

namespace tarnel::validating {

// `styles` are the marker names the grammar knows besides the standard ones (those a
// markers.ext added). The answer's line and column are those of the place it names; its
// message is "words\n  source line\n  caret".
NoParseError inwords(const std::string& text, const NoParseError& e, const std::set<std::string>& styles);

// A failure with the message `msg` at offset `at` of the text, told as inwords tells one.
NoParseError placed(const std::string& text, size_t at, const std::string& msg);

}  // namespace tarnel::validating
