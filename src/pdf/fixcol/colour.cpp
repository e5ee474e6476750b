#include "pdf/fixcol/colour.h"

#include <algorithm>
#include <cstdio>

#include <memory>

#include <fmt/format.h>
#include <libdeflate.h>

#include "errors.h"

namespace folvane::pdf {

std::string simplefloat(double value, int dp) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, "%.*f", dp, value);
    // snprintf returns the length the full text would need, which can exceed the buffer, so the
    // count is capped at what was stored.
    std::string s(buf, n > 0 ? size_t(std::min<int>(n, sizeof buf - 1)) : 0);
    // Zeros are stripped only behind a decimal point, so "100" written with no decimals keeps its
    // zeros. "1.500" becomes "1.5", and "2.000" becomes "2." and then "2".
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

std::string excerpt(std::string_view text, size_t max) {
    const size_t keep = text.size() <= max ? text.size() : max * 3 / 4;
    std::string out(text.substr(0, keep));
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (keep < text.size()) out += fmt::format("... ({} characters)", text.size());
    return out;
}

Obj parsestrtok(const std::string& token) { return Obj::newOperator(token); }

Obj parsestrtok(Obj token) { return token; }

std::array<double, 4> rgb_to_cmyk(double r, double g, double b, double maxsat) {
    double k = 1.0 - std::max({r, g, b});
    // Pure black returns here because the divisions below would divide by zero.
    if (k >= 1.0) return {0.0, 0.0, 0.0, k};
    double c = (1.0 - r - k) / (1.0 - k);
    double m = (1.0 - g - k) / (1.0 - k);
    double y = (1.0 - b - k) / (1.0 - k);
    if (maxsat > 1.0) {
        // `x` is the ink left after black. For (0.5, 0, 0) and maxsat 2.0, k is 0.5 and m and y
        // are 1, so s = 2, x = 1.5 and f = 0.75; m and y become 0.75 and the total is 2.0.
        double s = c + m + y, x = maxsat - k;
        if (s > x) {
            double f = x / s;
            c *= f;
            m *= f;
            y *= f;
        }
    }
    return {c, m, y, k};
}

namespace {
// The zlib format at zlib's default level, through libdeflate, which compresses whole
// buffers two to three times faster. A compressor is costly to set up: one per thread.
std::string zlibcompress(const std::string& data) {
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    thread_local std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(6));
    if (!compressor) throw ValueError("cannot set up the stream compressor");
    std::string out(libdeflate_zlib_compress_bound(compressor.get(), data.size()), '\0');
    const size_t size = libdeflate_zlib_compress(compressor.get(), data.data(), data.size(), out.data(), out.size());
    if (size == 0) throw ValueError("could not compress a stream");
    out.resize(size);
    return out;
}
}  // namespace

void compress(const std::vector<Obj>& objects) {
    visitstreams(objects, [](Obj& s) {
        Obj dict = s.getDict();
        Obj filter = dict.getKey("/Filter");
        if (!filter.isNull()) {
            // An empty filter array asks for the stream to be stored as it stands.
            if (filter.isArray() && filter.getArrayNItems() == 0) dict.removeKey("/Filter");
            return;
        }
        // Marked or not, the data are bytes here; the mark has done its work.
        dict.removeKey("/Binary");
        std::string data = streamdata(s);
        std::string packed = zlibcompress(data);
        if (packed.size() < data.size() + 30)
            s.replaceStreamData(packed, Obj::newName("/FlateDecode"), Obj::newNull());
    });
}

}  // namespace folvane::pdf
