// The one limit on how much a single stream of a PDF may decode to, shared by the image
// codecs and the colour pass: a stream that inflates further is refused, naming it, rather
// than held in memory.
#pragma once

#include <cstddef>

namespace folvane::pdf {

// 512 MB: far beyond any real page's content or picture, small enough to hold.
inline constexpr size_t max_decoded_bytes = size_t(512) << 20;

}  // namespace folvane::pdf
