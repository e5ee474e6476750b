// Throughput of the image colour operations and the JPEG codec on a 24-megapixel picture
// (6000 × 4000), in megapixels per second of CPU time: the machines these run on are shared,
// and wall time there measures the neighbours as much as the code.
//
// The JPEG figures can be set beside libjpeg-turbo's own tjbench on the same picture: the
// benchmark writes it as /tmp/folvane-image-bench.ppm, and
//     tjbench /tmp/folvane-image-bench.ppm 75 -subsamp 420 -benchtime 5
// reports that library's compression and decompression rates for the settings used here
// (quality 75, 4:2:0, accurate DCT).
#include <cstdio>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>
#include <qpdf/QPDF.hh>

#include "pdf/image.h"
#include "pdf/imagecolour.h"
#include "pdf/pdfimage.h"

using namespace folvane::pdf;

namespace {

constexpr int W = 6000, H = 4000;

// A photograph-like picture: smooth colour gradients with a little noise, so that JPEG has
// real work to do and the hue tests see every kind of pixel.
const Image& picture() {
    static const Image img = [] {
        Image p(Mode::RGB, W, H);
        std::mt19937 rng(7);
        for (int y = 0; y < H; ++y) {
            uint8_t* r = p.row(y);
            for (int x = 0; x < W; ++x) {
                const int noise = int(rng() % 9) - 4;
                r[3 * x] = uint8_t(std::clamp(x * 255 / W + noise, 0, 255));
                r[3 * x + 1] = uint8_t(std::clamp(y * 255 / H + noise, 0, 255));
                r[3 * x + 2] = uint8_t(std::clamp(((x + y) / 40) % 256 + noise, 0, 255));
            }
        }
        std::ofstream ppm("/tmp/folvane-image-bench.ppm", std::ios::binary);
        ppm << "P6\n" << W << " " << H << "\n255\n";
        ppm.write(reinterpret_cast<const char*>(p.data.data()), std::streamsize(p.data.size()));
        return p;
    }();
    return img;
}

// A neutral picture: the worst case of rgb_black, which must look at every pixel and then
// builds the grey image.
Image neutral() {
    Image p = picture();
    for (size_t i = 0; i < p.pixels(); ++i) p.data[3 * i] = p.data[3 * i + 2] = p.data[3 * i + 1];
    return p;
}

// A PDFImage over the picture, decoded once from a raw DeviceRGB stream of a document.
struct Decoded {
    QPDF pdf;
    std::optional<PDFImage> img;
    explicit Decoded(const Image& pix) {
        pdf.emptyPDF();
        auto s = QPDFObjectHandle::newStream(&pdf, tobytes(pix));
        s.replaceDict(QPDFObjectHandle::parse(
            "<< /Type /XObject /Subtype /Image /Width 6000 /Height 4000 /ColorSpace /DeviceRGB /BitsPerComponent 8 >>"));
        s.replaceStreamData(tobytes(pix), QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
        img.emplace(s);
    }
};

void rate(benchmark::State& state) {
    state.counters["Mpx/s"] = benchmark::Counter(double(W) * H / 1e6 * double(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}

// Runs op on a fresh copy of the decoded image each time; the copy is not timed.
template <class Op>
void onimage(benchmark::State& state, const Image& pix, Op op) {
    static std::map<const Image*, std::unique_ptr<Decoded>> cache;
    auto& d = cache[&pix];
    if (!d) d = std::make_unique<Decoded>(pix);
    for (auto _ : state) {
        state.PauseTiming();
        PDFImage work = *d->img;
        state.ResumeTiming();
        benchmark::DoNotOptimize(op(work));
    }
    rate(state);
}

void BM_rgb_cmyk(benchmark::State& state) {
    const double maxsat = double(state.range(0)) / 10.0;
    onimage(state, picture(), [&](PDFImage& p) {
        p.rgb_cmyk(maxsat);
        return p.img->data.data();
    });
}
BENCHMARK(BM_rgb_cmyk)->Arg(0)->Arg(28)->Unit(benchmark::kMillisecond);

void BM_rgb_black_neutral(benchmark::State& state) {
    static const Image img = neutral();
    onimage(state, img, [](PDFImage& p) { return p.rgb_black(); });
}
BENCHMARK(BM_rgb_black_neutral)->Unit(benchmark::kMillisecond);

void BM_rgb_black_colour(benchmark::State& state) {
    onimage(state, picture(), [](PDFImage& p) { return p.rgb_black(); });
}
BENCHMARK(BM_rgb_black_colour)->Unit(benchmark::kMillisecond);

void BM_duotone(benchmark::State& state) {
    const auto spot = QPDFObjectHandle::newName("/DeviceN");
    const auto grey = QPDFObjectHandle::newName("/DeviceGray");
    const bool hashue = state.range(0) != 0;
    onimage(state, picture(), [&](PDFImage& p) { return p.duotone(hashue, {0.0, 0.9, 1.0}, 0.05, spot, grey); });
}
BENCHMARK(BM_duotone)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The picture in CMYK, as the colour engine converts it.
const Image& cmykpicture() {
    static const Image cmyk = rgbtocmyk(picture(), 0.01f, 0.0f);
    return cmyk;
}

void BM_cmyk_black_and_maxsat(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        Image work = cmykpicture();
        state.ResumeTiming();
        benchmark::DoNotOptimize(isneutralcmyk(work));
        limitink(work, 2.8f);
        benchmark::DoNotOptimize(work.data.data());
    }
    rate(state);
}
BENCHMARK(BM_cmyk_black_and_maxsat)->Unit(benchmark::kMillisecond);

// Argument 0 encodes the RGB picture (4:2:0), 1 the CMYK one (YCCK 4:2:0, written inverted).
void BM_jpeg_encode(benchmark::State& state) {
    const Image& pix = state.range(0) ? cmykpicture() : picture();
    for (auto _ : state) benchmark::DoNotOptimize(encodejpeg(pix));
    rate(state);
}
BENCHMARK(BM_jpeg_encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Argument 1 decodes straight to luma, as the grey output reads a colour photograph.
void BM_jpeg_decode(benchmark::State& state) {
    static const std::string jpeg = encodejpeg(picture());
    for (auto _ : state) benchmark::DoNotOptimize(decodejpeg(jpeg, {.grey = state.range(0) == 1}));
    rate(state);
}
BENCHMARK(BM_jpeg_decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Decoding into one image again and again, the way tjbench decodes into one buffer: the
// difference from BM_jpeg_decode is what fresh memory costs (the system zeroes each page).
void BM_jpeg_decode_reused(benchmark::State& state) {
    static const std::string jpeg = encodejpeg(picture());
    Image img;
    for (auto _ : state) {
        decodejpeg(jpeg, img);
        benchmark::DoNotOptimize(img.data.data());
    }
    rate(state);
}
BENCHMARK(BM_jpeg_decode_reused)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
