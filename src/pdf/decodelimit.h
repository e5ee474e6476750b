// The one limit on how much a single stream of a PDF may decode to, shared by the image
// codecs and the colour pass: a stream that inflates further is refused, naming it, rather
// than held in memory.
#pragma once

#include <cstddef>

#include "utils/decodelimit.h"

namespace folvane::pdf {

inline constexpr size_t max_decoded_bytes = utils::max_decoded_bytes;

}  // namespace folvane::pdf
