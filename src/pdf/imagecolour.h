// Colour arithmetic on whole images for the colour engine: HSV, the plain CMYK-to-RGB and
// RGB-to-CMYK formulas, neutral-image tests, ink limits, hue statistics and the duotone
// split into a black and a spot-ink channel.
//
// Two forms of each formula: on FloatArray (components in 0..1, the form other modules and
// the tests reason in) and fused loops from 8-bit samples straight to 8-bit samples, which
// the image operations of PDFImage use so that a large image is not widened to floats. Both
// go through the same inline per-pixel functions below, so they agree to the bit.
//
// New 8-bit samples are made by multiplying by 255 and truncating (to8).
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "pdf/image.h"

namespace folvane::pdf {

// ---------------------------------------------------------------------------------------
// Per-pixel formulas

namespace colourpx {

using pdf::to8;

// std::clamp(v, 0, 1) on a value, NaN passing through as it does there. std::clamp works on
// references, which keeps the loops that use it from being vectorised.
inline float clamp01(float v) {
    v = v < 0.0f ? 0.0f : v;
    return 1.0f < v ? 1.0f : v;
}

struct Hsv {
    float h, s, v;
};

// Hue, saturation and value of the RGB colour cube, each 0..1. When r and g are both the
// largest component the green formula wins; a grey has hue and saturation 0.
inline Hsv hsv(float r, float g, float b) {
    const float mx = std::max(r, std::max(g, b));
    const float mn = std::min(r, std::min(g, b));
    const float d = mx - mn;
    float s = d / (mx + 0.0001f);
    const float inv = 1.0f / (d + 0.0001f);
    const float rc = (mx - r) * inv, gc = (mx - g) * inv, bc = (mx - b) * inv;
    float h = 4.0f + gc - rc;
    h = r == mx ? bc - gc : h;
    h = g == mx ? 2.0f + rc - bc : h;
    // h lies in −1..5, so taking it modulo 1 after the division needs one correction.
    h *= 1.0f / 6.0f;
    h = h < 0.0f ? h + 1.0f : h;
    h = h < 1.0f ? h : 0.0f;
    const bool grey = mx == mn;
    return {grey ? 0.0f : h, grey ? 0.0f : s, mx};
}

// RGB to CMYK with w = max(r, g, b) = 1 − K. With maxsat > 1 the total ink is limited to
// maxsat; where w <= black the pixel is pure black.
inline void cmyk(float r, float g, float b, float black, float maxsat, float out[4]) {
    const float w = std::max(r, std::max(g, b));
    const float inv = 1.0f / (w + 0.001f);
    float c = (w - r) * inv, m = (w - g) * inv, y = (w - b) * inv;
    if (maxsat > 1.0f) {
        const float sum = c + m + y;
        float f = sum > 0.0f ? (maxsat - 1.0f + w) / sum : 1.0f;
        f = clamp01(f);
        c *= f;
        m *= f;
        y *= f;
    }
    const bool isblack = w <= black;
    out[0] = isblack ? 0.0f : c;
    out[1] = isblack ? 0.0f : m;
    out[2] = isblack ? 0.0f : y;
    out[3] = 1.0f - w;
}

}  // namespace colourpx

// ---------------------------------------------------------------------------------------
// Array functions

// HSV array of an RGB array (a one-channel array counts as grey: its channel three times).
FloatArray rgb_vecto_hsv(const FloatArray& rgb);
// R = (1 − C)(1 − K), G = (1 − M)(1 − K), B = (1 − Y)(1 − K).
FloatArray cmyk_vecto_rgb(const FloatArray& cmyk);
FloatArray rgb_vecto_cmyk(const FloatArray& rgb, float black = 0.0f, float maxsat = 0.0f);

// ---------------------------------------------------------------------------------------
// Fused image operations (8-bit samples in, 8-bit samples out)

// Every pixel of an RGB image has |r − g| <= 0.01 and |r − b| <= 0.01.
bool isneutralrgb(const Image& rgb);
// Every pixel of a CMYK image has |c − m| <= 0.01, |c − y| <= 0.01 and k <= 0.01.
bool isneutralcmyk(const Image& cmyk);
// An L image from one channel of an image.
Image channelimage(const Image& img, int channel);
// The DeviceGray level 1 − max(y, k) of each CMYK pixel.
Image cmykgreylevel(const Image& cmyk);
// rgb_vecto_cmyk over an RGB, L or 1 image, giving a CMYK image.
Image rgbtocmyk(const Image& img, float black, float maxsat);
// Limits c + m + y of every pixel to maxsat − k by scaling c, m and y down; k is kept.
void limitink(Image& cmyk, float maxsat);

struct HueStats {
    bool anymatch = false;  // some pixel has |hue − target| <= hrange
    float maxs = 0.0f;      // largest saturation over the whole image
    float maxv = 0.0f;      // largest value over the whole image
};
// Hue statistics of an RGB, L, 1 or CMYK image (CMYK read through cmyk_vecto_rgb).
HueStats huestats(const Image& img, float hue, float hrange);

// The duotone split of an RGB, L, 1 or CMYK image for the spot colour `spot` (h, s, v).
// Pixels whose hue is within hrange of the spot hue get black = spot v − v and tint =
// s / spot s; the others get no tint and black = 1 − luma, the same reading of black as
// an amount of ink that keeps the pixel's lightness. Both are clipped to 0..1. Arrays are resized to the pixel count.
// Returns huestats(img, spot.h, hrange), gathered in the same pass.
HueStats duotonesplit(const Image& img, colourpx::Hsv spot, float hrange, std::vector<float>& black,
                      std::vector<float>& tint);
// The luma 0.30 R + 0.59 G + 0.11 B of every pixel (the greyscale result of a duotone
// pass): a grey that keeps the lightness of the colour, as grey colour operations do.
void lumaplane(const Image& img, std::vector<float>& value);

}  // namespace folvane::pdf
