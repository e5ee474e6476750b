// The block loops of the colour operations against the per-pixel formulas, one pixel at a
// time, on images whose pixel count is not a multiple of the block size.
#include "pdf/imagecolour.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

using namespace folvane::pdf;

namespace {

// The RGB reading of pixel i, as every colour operation takes it.
void rgbof(const Image& img, size_t i, float& r, float& g, float& b) {
    const float u = 1.0f / 255.0f;
    const uint8_t* p = img.data.data() + i * size_t(img.channels());
    switch (img.mode) {
    case Mode::RGB: r = p[0] * u, g = p[1] * u, b = p[2] * u; break;
    case Mode::CMYK: {
        const float k = 1.0f - p[3] * u;
        r = (1.0f - p[0] * u) * k, g = (1.0f - p[1] * u) * k, b = (1.0f - p[2] * u) * k;
        break;
    }
    default: r = g = b = p[0] * u;
    }
}

Image randomimage(Mode mode, int width, unsigned seed) {
    Image img(mode, width, 1);
    std::mt19937 rng(seed);
    for (auto& s : img.data) s = uint8_t(rng());
    return img;
}

}  // namespace

TEST(ImageColour, BlockLoopsAgreeWithThePixelFormulas) {
    const colourpx::Hsv spot{0.95f, 0.8f, 0.9f};
    for (Mode mode : {Mode::RGB, Mode::CMYK, Mode::L})
        for (int width : {1, 63, 64, 65, 201}) {
            const Image img = randomimage(mode, width, unsigned(width) * 7 + unsigned(mode));
            std::vector<float> black, tint;
            const HueStats split = duotonesplit(img, spot, 0.1f, black, tint);
            const HueStats st = huestats(img, spot.h, 0.1f);
            ASSERT_EQ(black.size(), img.pixels());
            HueStats want;
            for (size_t i = 0; i < img.pixels(); ++i) {
                float r, g, b;
                rgbof(img, i, r, g, b);
                const colourpx::Hsv h = colourpx::hsv(r, g, b);
                const bool match = std::fabs(h.h - spot.h) <= 0.1f;
                want.anymatch |= match;
                want.maxs = std::max(want.maxs, h.s);
                want.maxv = std::max(want.maxv, h.v);
                const float luma = 0.30f * r + 0.59f * g + 0.11f * b;
                EXPECT_FLOAT_EQ(black[i], colourpx::clamp01(match ? spot.v - h.v : 1.0f - luma)) << i;
                EXPECT_FLOAT_EQ(tint[i], colourpx::clamp01(match ? h.s / spot.s : 0.0f)) << i;
            }
            for (const HueStats& got : {st, split}) {
                EXPECT_EQ(got.anymatch, want.anymatch) << width;
                EXPECT_EQ(got.maxs, want.maxs) << width;
                EXPECT_EQ(got.maxv, want.maxv) << width;
            }
        }
}

TEST(ImageColour, PaddingOfTheLastBlockNeverMatchesAHue) {
    // The pixels past the end of the last block read as black, whose hue is 0: an image
    // with no red and no grey must still report no match for hue 0.
    for (int width : {1, 65, 130}) {
        Image green(Mode::RGB, width, 1);
        for (size_t i = 0; i < green.pixels(); ++i) green.data[3 * i + 1] = 255;
        EXPECT_FALSE(huestats(green, 0.0f, 0.05f).anymatch) << width;
        std::vector<float> black, tint;
        EXPECT_FALSE(duotonesplit(green, {0.0f, 1.0f, 1.0f}, 0.05f, black, tint).anymatch) << width;
        EXPECT_TRUE(huestats(green, 1.0f / 3.0f, 0.05f).anymatch) << width;
    }
}
