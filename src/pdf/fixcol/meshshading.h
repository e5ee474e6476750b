// Mesh shadings (free-form and lattice triangle meshes, Coons and tensor-product patch
// meshes) without a /Function carry their colours in the stream data, one colour per
// vertex or patch corner. Moving such a shading into another colour space means reading
// every vertex or patch, mapping each colour and writing the data back with new /Decode
// ranges for the colours; coordinates and flags keep their bits.
#pragma once

#include <functional>
#include <vector>

#include "pdf/pdfobj.h"

namespace folvane::pdf {

using ColourMap = std::function<std::vector<double>(const std::vector<double>&)>;

// Rewrites the data of the mesh shading stream `sh` (ShadingType 4 to 7, no /Function)
// whose colours have `nin` components, replacing each colour by the `nout` components in
// 0..1 that `convert` returns. Colours are written with 8 bits (16 when they had more),
// and /Decode gets 0..1 for each of them; the stream is left unfiltered. A vertex or patch
// cut short at the end of the data is dropped, as a reader would ignore it. Raises
// ValueError naming the problem for a malformed mesh (bad bit widths, a short /Decode, a
// patch flag above 3, data that cannot be decoded).
void convertmesh(Obj sh, int nin, int nout, const ColourMap& convert);
// Hands each colour of the mesh shading `sh` to `seen`, in the order of the data, changing
// nothing; raises as convertmesh does.
void readmesh(Obj sh, int nin, const std::function<void(const std::vector<double>&)>& seen);

}  // namespace folvane::pdf
