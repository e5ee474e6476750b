// The one bound on how much a single compressed thing may inflate to, shared by every
// reader of the code base: a PDF stream, an archive member, a cache file, a settings
// stream. Data that would inflate further is refused, naming it, rather than held in
// memory.
#pragma once

#include <cstddef>

namespace folvane::utils {

// 512 MB: far beyond any real page, picture, resource or settings file, small enough to hold.
inline constexpr size_t max_decoded_bytes = size_t(512) << 20;

}  // namespace folvane::utils
