/*
 * Walks the packed vertices or patches of a mesh shading and hands each colour to a callback,
 * either just to look at the colours or to write the mesh again in another colour space. Both uses
 * share walkmesh, so they accept and refuse the same data; a null writer makes the walk read-only.
 * Flags and coordinates are copied as raw bits, and only the colours are decoded and packed anew.
 * The stream and its dictionary are changed after the whole walk has succeeded, so an error during
 * it leaves the shading as it was.
 */
#include "pdf/fixcol/meshshading.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "errors.h"
#include "pdf/fixcol/colour.h"
#include "pdf/fixcol/streamparser.h"

namespace folvane::pdf {

namespace {

// Reads big-endian bit fields, most significant bit first.
class BitReader {
public:
    explicit BitReader(const std::string& data)
        : p_(reinterpret_cast<const unsigned char*>(data.data())), nbits_(data.size() * 8) {}
    // When fewer than `bits` remain it returns false and moves nothing. Otherwise bit position 10,
    // for example, is byte 1 shifted right by 5.
    bool read(int bits, uint64_t& v) {
        if (pos_ + size_t(bits) > nbits_) return false;
        v = 0;
        for (int i = 0; i < bits; ++i, ++pos_) v = (v << 1) | ((p_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
        return true;
    }
    // Vertices (and patches) start on a byte boundary.
    void align() { pos_ = (pos_ + 7) & ~size_t(7); }
    bool atend() const { return pos_ >= nbits_; }

private:
    const unsigned char* p_;
    size_t nbits_;
    size_t pos_ = 0;
};

class BitWriter {
public:
    // Starts a new zero byte whenever the last one is full, then sets only the 1 bits: the value 5
    // in 3 bits gives the byte 0xA0.
    void put(uint64_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used_ == 0) out.push_back('\0');
            if ((v >> i) & 1u) out.back() = char(static_cast<unsigned char>(out.back()) | (0x80u >> used_));
            used_ = (used_ + 1) % 8;
        }
    }
    // The next put starts a new byte; the unused bits of the current one stay zero.
    void align() { used_ = 0; }
    std::string out;

private:
    int used_ = 0;
};

// A missing or non-integer entry counts as 0, which none of the callers' lists contain, so it
// raises the same ValueError as a width that is not allowed.
int bitsof(Obj dict, const char* key, std::initializer_list<int> allowed) {
    Obj o = dict.getKey(key);
    const int b = o.isInteger() ? o.getIntValueAsInt() : 0;
    if (std::find(allowed.begin(), allowed.end(), b) == allowed.end())
        throw ValueError(fmt::format("a mesh shading with {} {}", key, o.isNull() ? "missing" : excerpt(objtext(o))));
    return b;
}

// Reads every vertex or patch of the mesh shading `sh`, handing each colour (of `nin`
// components) to `convert`; with `out`, writes the mesh again with the `nout` components
// it returns in place of each colour, 8 bits each (16 when the colours had more). The
// answer is the mesh's /Decode numbers and the bit width of the colours written.
struct MeshLayout {
    std::vector<double> decode;
    int obpc = 8;
};
MeshLayout walkmesh(Obj sh, int nin, int nout, const ColourMap& convert, BitWriter* out) {
    if (!sh.isStream()) throw ValueError("a mesh shading that is not a stream");
    Obj dict = sh.getDict();
    Obj t = dict.getKey("/ShadingType");
    const int type = t.isInteger() ? t.getIntValueAsInt() : 0;
    if (type < 4 || type > 7) throw ValueError(fmt::format("shading type {} is not a mesh", excerpt(objtext(t))));
    // A lattice has no edge flags; its width of 0 skips both the reading and the writing of the
    // flag.
    const int bpf = type == 5 ? 0 : bitsof(dict, "/BitsPerFlag", {2, 4, 8});
    const int bpcoord = bitsof(dict, "/BitsPerCoordinate", {1, 2, 4, 8, 12, 16, 24, 32});
    const int bpc = bitsof(dict, "/BitsPerComponent", {1, 2, 4, 8, 12, 16});
    if (type == 5) {
        Obj vpr = dict.getKey("/VerticesPerRow");
        if (!vpr.isInteger() || vpr.getIntValue() < 2) throw ValueError("a lattice mesh shading without VerticesPerRow of 2 or more");
    }
    std::vector<double> decode;
    Obj d = dict.getKey("/Decode");
    if (d.isArray())
        for (auto& o : d.getArrayAsVector()) decode.push_back(o.isNumber() ? o.getNumericValue() : 0.0);
    if (nin < 1 || decode.size() < size_t(4 + 2 * nin))
        throw ValueError(fmt::format("a mesh shading whose Decode has {} numbers for {} colour components", decode.size(), nin));

    const std::string data = decodedlimited(sh, max_decoded_bytes, "the mesh data");
    const int obpc = bpc > 8 ? 16 : 8;
    const double inmax = std::ldexp(1.0, bpc) - 1, outmax = std::ldexp(1.0, obpc) - 1;
    BitReader in(data);
    std::vector<uint64_t> coords;
    std::vector<double> colour(size_t(nin), 0.0);
    std::vector<std::vector<double>> colours;
    while (!in.atend()) {
        uint64_t flag = 0;
        if (bpf && !in.read(bpf, flag)) break;
        // A patch that continues the previous one (flag 1 to 3) takes its first edge and
        // two corner colours from it.
        if (type >= 6 && flag > 3) throw ValueError(fmt::format("a patch mesh shading with the flag {}", flag));
        // A vertex has one point and one colour. A full patch has 12 points (16 in type 7) and 4
        // colours; a continued one omits the 4 points and 2 colours of the shared edge.
        int points = 1, corners = 1;
        if (type == 6) points = flag ? 8 : 12;
        if (type == 7) points = flag ? 12 : 16;
        if (type >= 6) corners = flag ? 2 : 4;
        coords.assign(size_t(2 * points), 0);
        // Once a read fails, the remaining reads are skipped and the incomplete record at the end
        // is dropped, while the records before it stand.
        bool whole = true;
        for (auto& c : coords) whole = whole && in.read(bpcoord, c);
        colours.clear();
        for (int k = 0; whole && k < corners; ++k) {
            for (int i = 0; whole && i < nin; ++i) {
                uint64_t raw = 0;
                whole = in.read(bpc, raw);
                const double lo = decode[size_t(4 + 2 * i)], hi = decode[size_t(5 + 2 * i)];
                // Maps the raw value linearly onto its Decode range: 51 in 8 bits with the range 0
                // to 1 gives 51 / 255 = 0.2.
                colour[size_t(i)] = lo + double(raw) * (hi - lo) / inmax;
            }
            colours.push_back(convert(colour));
        }
        if (!whole) break;
        in.align();
        if (!out) continue;
        if (bpf) out->put(flag, bpf);
        for (auto c : coords) out->put(c, bpcoord);
        for (auto& c : colours)
            for (int j = 0; j < nout; ++j) {
                // A component that is absent or not finite is written as 0. The others are clamped
                // to 0..1, so 0.5 in 8 bits becomes 127.5 and rounds to 128.
                const double v = size_t(j) < c.size() && std::isfinite(c[size_t(j)]) ? c[size_t(j)] : 0.0;
                out->put(uint64_t(std::lround(std::clamp(v, 0.0, 1.0) * outmax)), obpc);
            }
        out->align();
    }
    return {decode, obpc};
}

}  // namespace

void readmesh(Obj sh, int nin, const std::function<void(const std::vector<double>&)>& seen) {
    // The empty vector returned here is never written, because there is no writer.
    walkmesh(sh, nin, 0, [&](const std::vector<double>& c) { seen(c); return std::vector<double>(); }, nullptr);
}

void convertmesh(Obj sh, int nin, int nout, const ColourMap& convert) {
    BitWriter out;
    const auto [decode, obpc] = walkmesh(sh, nin, nout, convert, &out);
    Obj dict = sh.getDict();

    Obj nd = Obj::newArray();
    // The coordinate ranges stay valid because the coordinates were copied unscaled. walkmesh has
    // already refused a /Decode too short to hold these four numbers.
    for (int i = 0; i < 4; ++i) nd.appendItem(number(decode[size_t(i)]));
    // The new colours were scaled from 0..1 to the full bit width, so each component gets the
    // range 0 1.
    for (int j = 0; j < nout; ++j) {
        nd.appendItem(Obj::newInteger(0));
        nd.appendItem(Obj::newInteger(1));
    }
    dict.replaceKey("/Decode", nd);
    dict.replaceKey("/BitsPerComponent", Obj::newInteger(obpc));
    setplaindata(sh, out.out);
}

}  // namespace folvane::pdf
