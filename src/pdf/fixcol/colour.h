// Colour arithmetic and number tokens of the colour engine: the short number form written
// into rewritten content streams, raw tokens for operands read from a stream, the
// RGB-to-CMYK formula with its optional total-ink limit, and `compress`, the stream
// compressor handed to the PDF writer for every document the engine writes.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/pdfobj.h"

namespace folvane::pdf {

// `value` in fixed-point notation with `dp` decimals (rounded as printf rounds), without
// trailing zeros and without a trailing decimal point: 0.5, 1, 100, 0.123, 0, -0.
std::string simplefloat(double value, int dp = 3);

// At most a few dozen characters of `text` for a message: longer text is cut and its
// length given, and control bytes show as '?', so that a 10 KB operand does not fill the
// message.
std::string excerpt(std::string_view text, size_t max = 40);

// A token read as text becomes a raw token object, written back exactly as given; any
// other object (array, dictionary, name, string) is returned as it is.
Obj parsestrtok(const std::string& token);
Obj parsestrtok(Obj token);

// [c, m, y, k], unrounded. With `maxsat` above 1.0 (a total coverage, 1.0 = 100 %) c, m
// and y are scaled down together so that c + m + y + k does not exceed it; k never changes.
std::array<double, 4> rgb_to_cmyk(double r, double g, double b, double maxsat = 0.0);

// The writer's compressor: for every stream reachable from `objects`, in place:
//  - an empty /Filter array is removed and the stream is stored as it is, uncompressed;
//  - any other /Filter leaves the stream untouched;
//  - otherwise the data (bytes, whether marked Binary or not; the mark is removed) is
//    zlib-compressed and taken when it is shorter than the old data plus 30 bytes, with
//    /Filter /FlateDecode and no /DecodeParms.
void compress(const std::vector<Obj>& objects);

}  // namespace folvane::pdf
