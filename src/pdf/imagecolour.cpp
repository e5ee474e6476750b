// The per-pixel loops below are written to vectorise. -O2 alone leaves them scalar, and
// if-conversion of the float selects needs comparisons that are not treated as trapping.
#pragma GCC optimize("O3", "no-trapping-math", "no-math-errno")

#include "pdf/imagecolour.h"

#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "errors.h"

namespace folvane::pdf {

using colourpx::Hsv;

namespace {

constexpr float inv255 = 1.0f / 255.0f;

void requiremode(const Image& img, std::initializer_list<Mode> modes, const char* what) {
    for (Mode m : modes)
        if (img.mode == m) return;
    throw ValueError(fmt::format("{}: cannot work on a {} image", what, modename(img.mode)));
}

// Calls fn(i, r, g, b) with the RGB reading (0..1) of every pixel: RGB as it is, grey
// copied into all three, CMYK through the plain formula. The mode switch sits outside the
// pixel loop so that each loop is a plain one over contiguous samples.
template <class F>
void forrgb(const Image& img, F&& fn) {
    const size_t n = img.pixels();
    const uint8_t* s = img.data.data();
    switch (img.mode) {
    case Mode::RGB:
        for (size_t i = 0; i < n; ++i)
            fn(i, s[3 * i] * inv255, s[3 * i + 1] * inv255, s[3 * i + 2] * inv255);
        break;
    case Mode::L:
    case Mode::One:
        for (size_t i = 0; i < n; ++i) {
            const float v = s[i] * inv255;
            fn(i, v, v, v);
        }
        break;
    case Mode::CMYK:
        for (size_t i = 0; i < n; ++i) {
            const float k = 1.0f - s[4 * i + 3] * inv255;
            fn(i, (1.0f - s[4 * i] * inv255) * k, (1.0f - s[4 * i + 1] * inv255) * k,
               (1.0f - s[4 * i + 2] * inv255) * k);
        }
        break;
    default:
        throw ValueError(fmt::format("cannot read a {} image as RGB", modename(img.mode)));
    }
}

// Pixels go through the arithmetic in blocks of this many, as planar float arrays: the
// loops over a block have a fixed trip count and contiguous operands, so they vectorise.
constexpr size_t B = 64;

// Calls fn(start, count, r, g, b) for each block of pixels, with their RGB reading (as in
// forrgb) in planar arrays of B floats; entries past count are 0.
template <class F>
void forrgbblocks(const Image& img, F&& fn) {
    alignas(32) float r[B], g[B], b[B];
    const size_t n = img.pixels();
    const uint8_t* s = img.data.data();
    if (img.mode != Mode::RGB && img.mode != Mode::L && img.mode != Mode::One && img.mode != Mode::CMYK)
        throw ValueError(fmt::format("cannot read a {} image as RGB", modename(img.mode)));
    for (size_t start = 0; start < n; start += B) {
        const size_t cnt = std::min(B, n - start);
        switch (img.mode) {
        case Mode::RGB: {
            const uint8_t* p = s + 3 * start;
            for (size_t j = 0; j < cnt; ++j) {
                r[j] = p[3 * j] * inv255;
                g[j] = p[3 * j + 1] * inv255;
                b[j] = p[3 * j + 2] * inv255;
            }
            break;
        }
        case Mode::CMYK: {
            const uint8_t* p = s + 4 * start;
            for (size_t j = 0; j < cnt; ++j) {
                const float k = 1.0f - p[4 * j + 3] * inv255;
                r[j] = (1.0f - p[4 * j] * inv255) * k;
                g[j] = (1.0f - p[4 * j + 1] * inv255) * k;
                b[j] = (1.0f - p[4 * j + 2] * inv255) * k;
            }
            break;
        }
        default: {
            const uint8_t* p = s + start;
            for (size_t j = 0; j < cnt; ++j) r[j] = g[j] = b[j] = p[j] * inv255;
            break;
        }
        }
        for (size_t j = cnt; j < B; ++j) r[j] = g[j] = b[j] = 0.0f;
        fn(start, cnt, r, g, b);
    }
}

}  // namespace

namespace {

// A new image whose samples the caller is about to write (they start at 0).
Image newimage(Mode mode, int width, int height) {
    checkimagesize(width, height);
    Image img;
    img.mode = mode;
    img.width = width;
    img.height = height;
    freshbuffer(img.data, img.pixels() * size_t(img.channels()));
    return img;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Array functions

namespace {

// fn(r, g, b, out) for every pixel of an RGB array (or a grey one, its channel three times).
template <class F>
FloatArray fromrgbarray(const FloatArray& rgb, int outchannels, const char* what, F fn) {
    if (rgb.channels != 3 && rgb.channels != 1)
        throw ValueError(fmt::format("{}: {} channels is not RGB", what, rgb.channels));
    FloatArray out(rgb.width, rgb.height, outchannels);
    const size_t n = rgb.pixels();
    const size_t g = rgb.channels == 3 ? 1 : 0, b = 2 * g;
    for (size_t i = 0; i < n; ++i) {
        const float* p = rgb.px(i);
        fn(p[0], p[g], p[b], out.px(i));
    }
    return out;
}

}  // namespace

FloatArray rgb_vecto_hsv(const FloatArray& rgb) {
    return fromrgbarray(rgb, 3, "rgb_vecto_hsv", [](float r, float g, float b, float* d) {
        const Hsv h = colourpx::hsv(r, g, b);
        d[0] = h.h;
        d[1] = h.s;
        d[2] = h.v;
    });
}

FloatArray cmyk_vecto_rgb(const FloatArray& cmyk) {
    if (cmyk.channels != 4)
        throw ValueError(fmt::format("cmyk_vecto_rgb: {} channels is not CMYK", cmyk.channels));
    FloatArray out(cmyk.width, cmyk.height, 3);
    const size_t n = cmyk.pixels();
    for (size_t i = 0; i < n; ++i) {
        const float* p = cmyk.px(i);
        float* d = out.px(i);
        const float k = 1.0f - p[3];
        d[0] = (1.0f - p[0]) * k;
        d[1] = (1.0f - p[1]) * k;
        d[2] = (1.0f - p[2]) * k;
    }
    return out;
}

FloatArray rgb_vecto_cmyk(const FloatArray& rgb, float black, float maxsat) {
    return fromrgbarray(rgb, 4, "rgb_vecto_cmyk", [=](float r, float g, float b, float* d) {
        colourpx::cmyk(r, g, b, black, maxsat, d);
    });
}

// ---------------------------------------------------------------------------------------
// Fused image operations

namespace {

// True when bad(i) is false for every pixel. Blocks are checked whole (no early exit inside
// a block) so that the inner loop stays branch-free.
template <class Bad>
bool nopixel(size_t n, Bad bad) {
    constexpr size_t block = 4096;
    for (size_t start = 0; start < n; start += block) {
        const size_t end = std::min(n, start + block);
        int any = 0;
        for (size_t i = start; i < end; ++i) any |= int(bad(i));
        if (any) return false;
    }
    return true;
}

}  // namespace

// |a − b| / 255 <= 0.01 holds exactly for differences of 0, 1 and 2 levels.
bool isneutralrgb(const Image& img) {
    requiremode(img, {Mode::RGB}, "isneutralrgb");
    const uint8_t* s = img.data.data();
    return nopixel(img.pixels(), [s](size_t i) {
        const int r = s[3 * i], g = s[3 * i + 1], b = s[3 * i + 2];
        return (std::abs(r - g) > 2) | (std::abs(r - b) > 2);
    });
}

bool isneutralcmyk(const Image& img) {
    requiremode(img, {Mode::CMYK}, "isneutralcmyk");
    const uint8_t* s = img.data.data();
    return nopixel(img.pixels(), [s](size_t i) {
        const int c = s[4 * i], m = s[4 * i + 1], y = s[4 * i + 2], k = s[4 * i + 3];
        return (std::abs(c - m) > 2) | (std::abs(c - y) > 2) | (k > 2);
    });
}

Image channelimage(const Image& img, int channel) {
    const int ch = img.channels();
    if (channel < 0 || channel >= ch) throw ValueError("channelimage: no such channel");
    Image out = newimage(Mode::L, img.width, img.height);
    const size_t n = img.pixels();
    const uint8_t* s = img.data.data() + channel;
    uint8_t* d = out.data.data();
    for (size_t i = 0; i < n; ++i) d[i] = s[i * size_t(ch)];
    return out;
}

Image cmykgreylevel(const Image& img) {
    requiremode(img, {Mode::CMYK}, "cmykgreylevel");
    Image out = newimage(Mode::L, img.width, img.height);
    const size_t n = img.pixels();
    const uint8_t* s = img.data.data();
    uint8_t* d = out.data.data();
    // (1 − max(y, k)) × 255 is exactly 255 − max(Y, K) on whole levels.
    for (size_t i = 0; i < n; ++i) d[i] = uint8_t(255 - std::max(s[4 * i + 2], s[4 * i + 3]));
    return out;
}

Image rgbtocmyk(const Image& img, float black, float maxsat) {
    requiremode(img, {Mode::RGB, Mode::L, Mode::One}, "rgbtocmyk");
    Image out = newimage(Mode::CMYK, img.width, img.height);
    uint8_t* d = out.data.data();
    forrgbblocks(img, [&](size_t start, size_t cnt, const float* r, const float* g, const float* b) {
        alignas(32) uint8_t q[4][B];
        for (size_t j = 0; j < B; ++j) {
            float c[4];
            colourpx::cmyk(r[j], g[j], b[j], black, maxsat, c);
            q[0][j] = to8(c[0]);
            q[1][j] = to8(c[1]);
            q[2][j] = to8(c[2]);
            q[3][j] = to8(c[3]);
        }
        uint8_t* o = d + 4 * start;
        for (size_t j = 0; j < cnt; ++j) {
            o[4 * j] = q[0][j];
            o[4 * j + 1] = q[1][j];
            o[4 * j + 2] = q[2][j];
            o[4 * j + 3] = q[3][j];
        }
    });
    return out;
}

void limitink(Image& img, float maxsat) {
    requiremode(img, {Mode::CMYK}, "limitink");
    const size_t n = img.pixels();
    uint8_t* s = img.data.data();
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = s + 4 * i;
        const float c = p[0] * inv255, m = p[1] * inv255, y = p[2] * inv255, k = p[3] * inv255;
        const float sum = c + m + y;
        // An inkless pixel has nothing to scale; without this 0/0 would poison it.
        float f = sum > 0.0f ? (maxsat - k) / sum : 1.0f;
        f = colourpx::clamp01(f);
        // A pixel under the limit keeps its samples exactly.
        if (f < 1.0f) {
            p[0] = colourpx::to8(c * f);
            p[1] = colourpx::to8(m * f);
            p[2] = colourpx::to8(y * f);
        }
    }
}

namespace {
// Hue statistics gathered block by block: one running maximum and match flag per position
// in the block, folded together at the end. Elementwise updates vectorise where a running
// scalar would not. Saturation and value are never NaN nor −0, so the order of the maxima
// does not change them.
struct HueBlocks {
    alignas(32) float maxs[B] = {};
    alignas(32) float maxv[B] = {};
    alignas(32) int any[B] = {};

    // Padding pixels (j >= live) are black: they raise no maximum but could match hue 0.
    static void add(float* ms, float* mv, int* an, size_t j, const Hsv& h, bool match, int live) {
        const float s0 = ms[j], v0 = mv[j];
        ms[j] = s0 < h.s ? h.s : s0;
        mv[j] = v0 < h.v ? h.v : v0;
        an[j] |= int(match) & int(int(j) < live);
    }

    HueStats fold() const {
        HueStats st;
        for (size_t j = 0; j < B; ++j) {
            st.anymatch |= any[j] != 0;
            st.maxs = std::max(st.maxs, maxs[j]);
            st.maxv = std::max(st.maxv, maxv[j]);
        }
        return st;
    }
};
}  // namespace

HueStats huestats(const Image& img, float hue, float hrange) {
    HueBlocks acc;
    float* ms = acc.maxs;
    float* mv = acc.maxv;
    int* an = acc.any;
    forrgbblocks(img, [=](size_t, size_t cnt, const float* r, const float* g, const float* b) {
        const float target = hue, range = hrange;
        // Compared as int: a comparison of 64-bit indices beside float lanes does not vectorise.
        const int live = int(cnt);
        for (size_t j = 0; j < B; ++j) {
            const Hsv h = colourpx::hsv(r[j], g[j], b[j]);
            HueBlocks::add(ms, mv, an, j, h, std::fabs(h.h - target) <= range, live);
        }
    });
    return acc.fold();
}

HueStats duotonesplit(const Image& img, Hsv spot, float hrange, std::vector<float>& black,
                      std::vector<float>& tint) {
    freshbuffer(black, img.pixels());
    freshbuffer(tint, img.pixels());
    float* kb = black.data();
    float* kt = tint.data();
    const float invs = spot.s > 0.0f ? 1.0f / spot.s : 0.0f;
    HueBlocks acc;
    float* ms = acc.maxs;
    float* mv = acc.maxv;
    int* an = acc.any;
    // The spot colour is copied into locals: read from the closure under `match ? :` it would
    // be a conditional load, which keeps the loop from vectorising.
    forrgbblocks(img, [=](size_t start, size_t cnt, const float* r, const float* g, const float* b) {
        const float sh = spot.h, sv = spot.v, range = hrange, scale = invs;
        const int live = int(cnt);
        alignas(32) float bk[B], tn[B];
        for (size_t j = 0; j < B; ++j) {
            const Hsv h = colourpx::hsv(r[j], g[j], b[j]);
            const bool match = std::fabs(h.h - sh) <= range;
            bk[j] = colourpx::clamp01(match ? sv - h.v : 1.0f - (0.30f * r[j] + 0.59f * g[j] + 0.11f * b[j]));
            tn[j] = colourpx::clamp01(match ? h.s * scale : 0.0f);
            HueBlocks::add(ms, mv, an, j, h, match, live);
        }
        std::copy_n(bk, cnt, kb + start);
        std::copy_n(tn, cnt, kt + start);
    });
    return acc.fold();
}

void lumaplane(const Image& img, std::vector<float>& value) {
    freshbuffer(value, img.pixels());
    float* d = value.data();
    forrgb(img, [&](size_t i, float r, float g, float b) { d[i] = 0.30f * r + 0.59f * g + 0.11f * b; });
}

}  // namespace folvane::pdf
