// Our small image type and what the colour engine and the visual diff do with it:
//  - Image: mode, width, height and interleaved 8-bit samples (one byte per channel);
//  - FloatArray: the same pixels as floats in 0..1 for colour arithmetic;
//  - codecs: JPEG (libjpeg-turbo) both ways, JPEG 2000 decoding (OpenJPEG), raw samples in
//    and raw bytes out, ICC profiles read with LittleCMS;
//  - per-pixel operations: mode conversion, difference, subtraction, histogram, bounding
//    box, point maps, three-anchor colourise, contrast and brightness, paste through a mask;
//  - writing a list of images as a PDF, one image per page.
//
// Formulas chosen here:
//  - grey luma (any mode to L): ITU-R BT.601, L = 0.299 R + 0.587 G + 0.114 B, computed in
//    16-bit fixed point and rounded to the nearest level. CMYK goes through the plain RGB
//    conversion first; mode 1 and P go through their grey or palette values.
//  - contrast with factor f: out = m + f · (in − m), where m is the mean grey level of the
//    whole image (luma above) rounded to an integer; the result is rounded and clipped.
//  - brightness with factor f: out = f · in, rounded and clipped (a black image blended
//    towards the original).
//  - colourise: level 0 gives `black`, level 127 gives `mid`, level 255 gives `white`,
//    linear in between and rounded per channel.
//  - CMYK JPEG files are written the way Adobe applications write them (inverted samples
//    with an Adobe marker), and files with an Adobe marker are inverted back on reading, so
//    CMYK pixels always hold true ink amounts (0 = no ink).
//  - JPEG encoding defaults: quality 75, 4:2:0 chroma subsampling, the accurate DCT.
//  - PDF pages: 72 pixels to the inch, so one pixel is one point.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace folvane::pdf {

enum class Mode { One, L, P, RGB, CMYK, LAB };

// "1", "L", "P", "RGB", "CMYK", "LAB".
std::string_view modename(Mode mode);
// Samples per pixel: 1 for One, L and P, 3 for RGB and LAB, 4 for CMYK.
int modechannels(Mode mode);

// The largest image we agree to hold: 2^30 pixels. Larger sizes are refused before any
// memory is allocated.
inline constexpr int64_t max_image_pixels = int64_t(1) << 30;
// Raises ValueError unless 0 < width, 0 < height and width × height ≤ max_image_pixels.
void checkimagesize(int64_t width, int64_t height);

// ---------------------------------------------------------------------------------------
// Output buffers

// Asks the kernel to back the pages of [p, p + bytes) with huge pages where it offers them
// on request (Linux transparent huge pages in "madvise" mode); elsewhere, and for buffers
// under a few megabytes, it does nothing. Call it before the memory is first touched.
void advisehugepages(void* p, size_t bytes);

// An allocator that leaves new elements default-initialised: for bytes that is no
// initialisation at all, so a buffer that a decoder or a colour loop is about to fill is
// not zeroed first (for a 24-megapixel image the zero fill alone is a sizeable part of a
// JPEG decode). Copies and explicit fills behave as with the standard allocator.
template <class T>
struct UninitAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(const UninitAllocator<U>&) noexcept {}
    // Only construction without arguments is changed; the others go to std::construct_at.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
};

// Image samples: bytes that new sizes leave uninitialised. Copies are one memcpy: the
// element-by-element copy that the standard library makes for a vector with its own
// allocator is several times slower when not fully optimised.
class Samples : public std::vector<uint8_t, UninitAllocator<uint8_t>> {
    using Base = std::vector<uint8_t, UninitAllocator<uint8_t>>;

public:
    using Base::Base;
    Samples() = default;
    Samples(const Samples& other) : Base() { *this = other; }
    Samples(Samples&&) noexcept = default;
    Samples& operator=(const Samples& other) {
        if (this != &other) {
            clear();
            resize(other.size());
            if (!other.empty()) std::memcpy(data(), other.data(), other.size());
        }
        return *this;
    }
    Samples& operator=(Samples&&) noexcept = default;
    ~Samples() = default;
};

// Makes v hold n elements for a caller that is about to write all of them: value-initialised
// for an ordinary vector, left as they are for Samples. A buffer of a large image is new
// memory, and on first touch every 4 KiB page of it faults: for a 24-megapixel image that
// is tens of thousands of faults, which cost several times the colour arithmetic that fills
// the buffer. Advised before first touch, the same memory comes in a few hundred faults.
template <class T, class A>
void freshbuffer(std::vector<T, A>& v, size_t n) {
    if (v.capacity() < n) {
        std::vector<T, A>().swap(v);
        v.reserve(n);
        advisehugepages(v.data(), n * sizeof(T));
    }
    v.clear();
    v.resize(n);
}

struct Image {
    Mode mode = Mode::L;
    int width = 0;
    int height = 0;
    // Interleaved samples in row order, modechannels(mode) bytes per pixel, no row padding.
    // Mode One holds one byte per pixel, 0 or 255.
    Samples data;
    // Mode P only: the palette, three bytes (R, G, B) per entry.
    std::vector<uint8_t> palette;

    Image() = default;
    // A new image of the given size; every sample starts at `fill`.
    Image(Mode mode, int width, int height, uint8_t fill = 0);

    int channels() const { return modechannels(mode); }
    size_t pixels() const { return size_t(width) * size_t(height); }
    bool empty() const { return data.empty(); }
    uint8_t* row(int y) { return data.data() + size_t(y) * size_t(width) * size_t(channels()); }
    const uint8_t* row(int y) const {
        return data.data() + size_t(y) * size_t(width) * size_t(channels());
    }
};

// Per-pixel colour arithmetic: `channels` floats per pixel, interleaved, usually in 0..1.
// A one-channel array is a two-dimensional (grey) array.
struct FloatArray {
    int width = 0;
    int height = 0;
    int channels = 1;
    std::vector<float> data;

    FloatArray() = default;
    FloatArray(int width, int height, int channels)
        : width(width), height(height), channels(channels),
          data(size_t(width) * size_t(height) * size_t(channels)) {}
    size_t pixels() const { return size_t(width) * size_t(height); }
    float* px(size_t i) { return data.data() + i * size_t(channels); }
    const float* px(size_t i) const { return data.data() + i * size_t(channels); }
};

// A float in 0..1 to a sample: × 255, truncated, clipped to 0..255 (NaN gives 0). A bias
// of 1/1000 of a level keeps whole levels (k / 255 · 255) on their level despite float
// rounding.
inline uint8_t to8(float v) {
    v = v * 255.0f + 1.0e-3f;
    v = v >= 0.0f ? v : 0.0f;
    v = v <= 255.0f ? v : 255.0f;
    return uint8_t(v);
}

// ---------------------------------------------------------------------------------------
// Raw samples and arrays

// An image from raw interleaved samples in row order. Mode One takes rows of packed bits
// (most significant bit first, each row padded to whole bytes); the other modes take
// channels × width × height bytes. Short data raises ValueError ("not enough image data");
// bytes beyond what the image needs are ignored.
Image frombytes(Mode mode, int width, int height, std::string_view data);
// The raw interleaved bytes of an image, in the layout frombytes() reads.
std::string tobytes(const Image& img);

enum class PixelOrder { RGBA, BGRA };
// An RGB image from a four-byte-per-pixel buffer (alpha ignored), rows `stride` bytes apart.
// BGRA is cairo's ARGB32 layout on little-endian machines.
Image fromrgba(int width, int height, const uint8_t* buffer, size_t stride,
               PixelOrder order = PixelOrder::RGBA);

// Samples divided by 255 (mode One gives 0 or 1; P gives its indices).
FloatArray toarray(const Image& img);
// Values through to8(). The array's channel count must match the
// mode (ValueError otherwise).
Image fromarray(const FloatArray& arr, Mode mode);

// ---------------------------------------------------------------------------------------
// Codecs

// Where JPEG data really starts: the offset of its start-of-image marker. Some producers
// put stray bytes before it, which viewers skip; data without the marker gives 0.
size_t jpegstart(std::string_view data);

enum class ImageCodec { Jpeg, Jpx };

// What the header of JPEG or JPEG 2000 data says, read without decoding any sample: the
// size to hold against the dictionary that carries the data and the memory a decode takes.
struct ImageHeader {
    ImageCodec codec = ImageCodec::Jpeg;
    int width = 0;
    int height = 0;
    int components = 0;  // colour components (a JPEG 2000 opacity channel not counted)
    Mode mode = Mode::L;  // what decoding gives: L, RGB or CMYK
    bool opacity = false;  // JPEG 2000 only: the data carry an opacity channel
    // The bytes the codec holds for the decoded samples (JPEG 2000 keeps 4 per sample).
    size_t decodedbytes = 0;
    // JPEG only: chroma stored at reduced resolution, and the quality (1..100) that the
    // standard tables scaled to its luminance table come closest to; 0 when unknown.
    bool subsampled = false;
    int quality = 0;
};
// JPEG (after any stray leading bytes) or JPEG 2000 (codestream or JP2 file), told apart by
// their signatures. Raises ValueError for data that is neither or whose header is damaged.
ImageHeader readimageheader(std::string_view data);

// JPEG or JPEG 2000 data (codestream or JP2 file), told apart by their signatures. The
// image keeps the colour model stored in the file: grey gives L, colour gives RGB, CMYK and
// YCCK give CMYK. Data that the codec cannot read raises ValueError with the codec's reason.
Image decodeimage(std::string_view data);

struct JpegReadOptions {
    // Invert CMYK samples when the file carries an Adobe marker (the Adobe convention).
    // PDF readers take the samples as stored and leave inversion to the /Decode array.
    bool adobeinvert = true;
    // A colour (YCbCr) picture decoded straight to its luma channel, an L image: the
    // codec then skips the chroma altogether. Luma is 0.299 R + 0.587 G + 0.114 B.
    bool grey = false;
    // Data whose decoded samples would take more bytes raise ValueError before any sample
    // is decoded; 0 for no limit beyond max_image_pixels.
    size_t maxbytes = 0;
};
Image decodejpeg(std::string_view data, JpegReadOptions options = {});
// The same, into `into`, reusing its sample buffer where it is large enough: a loop that
// decodes picture after picture then takes fresh memory from the system (which zeroes every
// page of it) only when a picture outgrows the last. On error `into` is left empty.
void decodejpeg(std::string_view data, Image& into, JpegReadOptions options = {});
// maxbytes as for JPEG, counted against what the codec holds (ImageHeader::decodedbytes).
// The image holds the colour channels only; `opacity`, when given, receives the data's
// opacity channel as an L image (255 opaque), or an empty image when they carry none.
Image decodejpx(std::string_view data, size_t maxbytes = 0, Image* opacity = nullptr);

struct JpegWriteOptions {
    int quality = 75;
    // 4:2:0 chroma for RGB; for CMYK (written as YCCK) the same reduction of its two
    // chroma channels, black kept whole. false keeps full chroma (4:4:4).
    bool subsample = true;
};
// Modes L, One (as L), RGB and CMYK; others raise ValueError.
std::string encodejpeg(const Image& img, JpegWriteOptions options = {});
// The same, for an image no longer needed: CMYK samples are inverted in its own buffer
// rather than in a copy, and are left so.
std::string encodejpeg(Image&& img, JpegWriteOptions options = {});

// A parsed ICC profile. Reading bytes that LittleCMS cannot parse raises ValueError.
class IccProfile {
public:
    IccProfile() = default;
    static IccProfile read(std::string_view bytes);
    bool valid() const { return bool(h_); }
    // The profile's English description, empty when it has none.
    std::string description() const;
    // Colour components of the profile's data colour space (3 for RGB, 4 for CMYK...).
    int components() const;
    void* handle() const { return h_.get(); }

private:
    std::shared_ptr<void> h_;
};

// ---------------------------------------------------------------------------------------
// Per-pixel operations

// Mode conversion. CMYK to RGB is the plain one, R = (1 − C)(1 − K) and likewise G and B;
// anything to L uses the luma above; L, One and P widen to RGB; RGB to CMYK is the naive
// complement with no black. Unsupported pairs (anything to or from LAB) raise ValueError.
Image convert(const Image& img, Mode to);

// |a − b| per pixel and channel. Images must have the same mode; the result covers the
// overlap of the two sizes.
Image difference(const Image& a, const Image& b);
// (a − b) / scale + offset per pixel and channel, rounded towards zero and clipped to 0..255.
Image subtract(const Image& a, const Image& b, double scale = 1.0, double offset = 0.0);
// 256 counts per channel, channel after channel.
std::vector<uint64_t> histogram(const Image& img);

struct BBox {
    int left, top, right, bottom;  // right and bottom exclusive
    bool operator==(const BBox&) const = default;
};
// The smallest box holding every pixel with a non-zero sample; nothing for an all-zero image.
std::optional<BBox> getbbox(const Image& img);

// Each sample through `fn`. The function is called once per level to build a table, never
// per pixel.
Image point(const Image& img, const std::function<uint8_t(uint8_t)>& fn);

using Rgb8 = std::array<uint8_t, 3>;
// An RGB image from an L image through the three anchors.
Image colorize(const Image& grey, Rgb8 black, Rgb8 white, Rgb8 mid);

Image enhance_contrast(const Image& img, double factor);
Image enhance_brightness(const Image& img, double factor);

// Pastes `src` onto `dst` with its top-left corner at (0, 0), each pixel blended by the
// level of `mask` (an L image of src's size): out = (src·m + dst·(255 − m)) / 255, rounded.
// src is converted to dst's mode first.
void paste(Image& dst, const Image& src, const Image& mask);

// Writes the images as one PDF, one image per page in order, one pixel to the point
// (72 pixels to the inch). Written through a temporary file beside `path` and renamed into
// place; raises ValueError (naming the file) when it cannot be written or the list is empty.
void writepdf(const std::vector<Image>& images, const std::string& path);

// The page layout of writepdf for images made by the caller: `image(pdf, i)` returns page
// i's image XObject (with /Width and /Height) in `pdf`. Same temporary file and errors.
void writeimagepages(size_t count, const std::function<QPDFObjectHandle(QPDF& pdf, size_t i)>& image,
                     const std::string& path);

}  // namespace folvane::pdf
