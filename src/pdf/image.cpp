/*
 * Holds pictures as 8-bit samples and moves them between raw bytes, JPEG, JPEG 2000, float arrays
 * and PDF pages. A decoder reads the header first, checks the size it announces against the pixel
 * and byte limits, and then allocates and fills the samples. The per-pixel operations build a new
 * image from their inputs, except paste, which writes into its target. Bilevel images keep one
 * byte per pixel, 0 or 255, in memory and are packed to bits when written out raw. Failures
 * surface as ValueError, and codec handles are owned by small wrappers so that a throw releases
 * them.
 */
#include "pdf/image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <lcms2.h>
#include <openjpeg.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <turbojpeg.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <unistd.h>

#include "errors.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {

auto& log() {
    static auto l = utils::logger("image");
    // The logger is looked up on the first call and kept, so later calls cost no lookup.
    return l;
}

// Exact rounding of t / 255 for 0 <= t <= 255 * 255, without a division.
inline uint32_t div255(uint32_t t) {
    // Adding t / 256 back in makes up for dividing by 256 rather than 255. For t = 32640 (128 *
    // 255), t becomes 32768, and (32768 + 128) >> 8 gives 128.
    t += 128;
    return (t + (t >> 8)) >> 8;
}

// Saturates instead of wrapping: a plain cast would turn 256 into 0 and -1 into 255.
inline uint8_t clip8(long v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

inline uint8_t luma(uint32_t r, uint32_t g, uint32_t b) {
    // The three weights add up to 65536, so white stays exactly 255 and the result needs no clamp.
    // The 32768 is half a unit and rounds to nearest before the shift.
    return uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

}  // namespace

std::string_view modename(Mode mode) {
    switch (mode) {
    case Mode::One: return "1";
    case Mode::L: return "L";
    case Mode::P: return "P";
    case Mode::RGB: return "RGB";
    case Mode::CMYK: return "CMYK";
    case Mode::LAB: return "LAB";
    }
    // Reached by a value outside the enumerators above, which a cast can produce; the name then
    // still works in an error message.
    return "?";
}

// Samples per pixel in memory. A palette image counts one, its index, and a bilevel image also
// takes a whole byte per pixel.
int modechannels(Mode mode) {
    switch (mode) {
    case Mode::RGB:
    case Mode::LAB: return 3;
    case Mode::CMYK: return 4;
    default: return 1;
    }
}

void checkimagesize(int64_t width, int64_t height) {
    // This test has to come first: it keeps a zero width out of the division below.
    if (width <= 0 || height <= 0)
        throw ValueError(fmt::format("image size {} x {} is not positive", width, height));
    // Dividing the limit by the width instead of multiplying the sides keeps the test free of
    // overflow. Once it has passed, the pixel count is known to be within the limit.
    if (width > max_image_pixels || height > max_image_pixels / width)
        throw ValueError(fmt::format("image size {} x {} is too large (more than {} pixels)",
                                     width, height, max_image_pixels));
}

// ---------------------------------------------------------------------------------------
// Output buffers

void advisehugepages(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Smaller buffers come from the heap and gain little from huge pages.
    constexpr uintptr_t page = 4096, least = uintptr_t(8) << 20;
    if (bytes < least) return;
    // The start is rounded up and the end down to page boundaries, since madvise wants an aligned
    // start and the memory around the buffer belongs to others. A buffer at 0x1010 is advised from
    // 0x2000 on.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    // Only advice: where the kernel refuses it, the pages are ordinary ones.
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

Image::Image(Mode mode, int width, int height, uint8_t fill) : mode(mode), width(width), height(height) {
    // The size is checked before the sample count is computed, so an absurd width or height is
    // refused instead of reaching the allocation.
    checkimagesize(width, height);
    data.assign(pixels() * size_t(modechannels(mode)), fill);
}

// ---------------------------------------------------------------------------------------
// Raw samples and arrays

Image frombytes(Mode mode, int width, int height, std::string_view bytes) {
    checkimagesize(width, height);
    const auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
    if (mode == Mode::One) {
        // Bilevel input is packed eight pixels to a byte, with each row starting on a new byte: a
        // row of 10 pixels takes 2 bytes.
        size_t stride = (size_t(width) + 7) / 8;
        if (bytes.size() < stride * size_t(height)) throw ValueError("not enough image data");
        Image img(mode, width, height);
        for (int y = 0; y < height; ++y) {
            const uint8_t* s = src + size_t(y) * stride;
            uint8_t* d = img.row(y);
            // The highest bit is the leftmost pixel. Pixel 10 is in byte 1 and is shifted down by
            // 7 - 2 = 5. A set bit becomes 255, so that bilevel samples can be used like grey
            // ones.
            for (int x = 0; x < width; ++x) d[x] = (s[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        }
        return img;
    }
    size_t need = size_t(width) * size_t(height) * size_t(modechannels(mode));
    // Too little data is an error, while bytes beyond the needed count are ignored.
    if (bytes.size() < need) throw ValueError("not enough image data");
    // The fields are set one by one rather than through the sizing constructor, so the samples are
    // written once from the source instead of being filled first.
    Image img;
    img.mode = mode;
    img.width = width;
    img.height = height;
    img.data.assign(src, src + need);
    return img;
}

// The counterpart of frombytes: bilevel images are packed to bits and other modes are copied as
// they lie in memory.
std::string tobytes(const Image& img) {
    if (img.mode == Mode::One) {
        size_t stride = (size_t(img.width) + 7) / 8;
        // Starting from zero bytes lets the loop set just the white pixels, and it leaves the
        // padding bits at the end of a row 0.
        std::string out(stride * size_t(img.height), '\0');
        for (int y = 0; y < img.height; ++y) {
            const uint8_t* s = img.row(y);
            auto* d = reinterpret_cast<uint8_t*>(out.data()) + size_t(y) * stride;
            for (int x = 0; x < img.width; ++x)
                if (s[x] >= 128) d[x >> 3] |= uint8_t(0x80 >> (x & 7));
        }
        return out;
    }
    return std::string(reinterpret_cast<const char*>(img.data.data()), img.data.size());
}

// Drops the fourth byte of each pixel without blending it. `stride` is in bytes and may be larger
// than 4 * width; the buffer must hold `height` such rows, which cannot be checked here.
Image fromrgba(int width, int height, const uint8_t* buffer, size_t stride, PixelOrder order) {
    Image img(Mode::RGB, width, height);
    // Green is at offset 1 in both orders, and red and blue swap between 0 and 2, so the blue
    // offset follows from the red one.
    const int ri = order == PixelOrder::RGBA ? 0 : 2, bi = 2 - ri;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = buffer + size_t(y) * stride;
        uint8_t* d = img.row(y);
        for (int x = 0; x < width; ++x) {
            d[3 * x] = s[4 * x + ri];
            d[3 * x + 1] = s[4 * x + 1];
            d[3 * x + 2] = s[4 * x + bi];
        }
    }
    return img;
}

FloatArray toarray(const Image& img) {
    FloatArray arr(img.width, img.height, img.channels());
    const uint8_t* s = img.data.data();
    float* d = arr.data.data();
    const size_t n = img.data.size();
    if (img.mode == Mode::P) {
        // Palette indices are labels and not intensities, so they keep their whole-number value,
        // while samples of the other modes are scaled to 0..1 (51 becomes 0.2).
        for (size_t i = 0; i < n; ++i) d[i] = float(s[i]);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = float(s[i]) * (1.0f / 255.0f);
    }
    return arr;
}

Image fromarray(const FloatArray& arr, Mode mode) {
    // The loop below reads as many floats as the new image has samples, so the channel count must
    // agree with the mode.
    if (arr.channels != modechannels(mode))
        throw ValueError(fmt::format("an array of {} channels cannot make a {} image",
                                     arr.channels, modename(mode)));
    Image img(mode, arr.width, arr.height);
    const float* s = arr.data.data();
    uint8_t* d = img.data.data();
    const size_t n = img.data.size();
    for (size_t i = 0; i < n; ++i) d[i] = to8(s[i]);
    // Grey levels in between are pushed to one end, because bilevel samples are kept as 0 or 255.
    if (mode == Mode::One)
        for (auto& v : img.data) v = v >= 128 ? 255 : 0;
    return img;
}

// ---------------------------------------------------------------------------------------
// JPEG

namespace {

// Owns one codec handle for the length of a scope, so a throw between start and finish still
// destroys it. It cannot be copied, as two owners would destroy the same handle twice.
struct TjHandle {
    tjhandle h;
    explicit TjHandle(tjhandle h) : h(h) {
        // There is no handle to ask for its error yet, so the library's general error text is
        // used.
        if (!h) throw ValueError(fmt::format("cannot start the JPEG codec: {}", tjGetErrorStr2(nullptr)));
    }
    ~TjHandle() { tjDestroy(h); }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

// Calls fn(marker, segment) for each marker segment of JPEG data (which starts at its
// start-of-image marker) up to the first scan; fn answers false to stop.
template <class F>
void jpegsegments(std::string_view d, F fn) {
    auto* p = reinterpret_cast<const uint8_t*>(d.data());
    // Skips the two bytes of the start-of-image marker. The data must therefore begin exactly
    // there, which callers arrange with jpegstart.
    size_t n = d.size(), i = 2;
    while (i + 4 <= n) {
        // Something other than a marker here means that the segment chain is broken, and the
        // lengths after it could not be relied on.
        if (p[i] != 0xFF) return;
        uint8_t m = p[i + 1];
        // Extra 0xFF bytes may pad the space before a marker. Moving one byte on makes the last of
        // them the start of the marker.
        if (m == 0xFF) { ++i; continue; }
        // After a start of scan comes entropy-coded data that has no segment lengths to follow,
        // and after an end of image there is nothing more.
        if (m == 0xDA || m == 0xD9) return;
        // These markers stand alone with no length field; reading one would take the next marker's
        // bytes for a length.
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) { i += 2; continue; }
        // The stored length counts its own two bytes. A segment with one 8-bit quantisation table
        // says 67 and holds 65 bytes of content, and the next marker lies 69 bytes on.
        size_t len = (size_t(p[i + 2]) << 8) | p[i + 3];
        if (len < 2) return;
        // The segment is cut at the end of the data, so a truncated file hands over a short one.
        // Each callback has to check the size before it reads.
        if (!fn(m, d.substr(i + 4, std::min(len - 2, n - (i + 4))))) return;
        i += 2 + len;
    }
}

// Whether the JPEG data carries an APP14 "Adobe" marker before its first scan.
bool hasadobemarker(std::string_view d) {
    bool found = false;
    jpegsegments(d, [&](uint8_t m, std::string_view seg) {
        // Each segment overwrites `found`, which works because the walk stops at the first match.
        found = m == 0xEE && seg.size() >= 5 && seg.substr(0, 5) == "Adobe";
        return !found;
    });
    return found;
}

// The IJG quality whose scaling of the standard luminance table comes closest, in the sum
// of its entries, to the data's first quantisation table; 0 without one. Encoders that
// use other tables get the quality of about the same coarseness.
int jpegquality(std::string_view d) {
    // The entries are listed row by row while a file stores its table in zigzag order. That makes
    // no difference here, as the two are compared by their sums.
    static const int stdluma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19,  26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29,  51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64,  81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
    // The value -1 marks that no table has been found yet; a real sum cannot be negative.
    long sum = -1;
    jpegsegments(d, [&](uint8_t m, std::string_view seg) {
        if (m != 0xDB || seg.empty()) return true;
        // Several tables may share one segment: the one with id 0 is the luminance table.
        size_t at = 0;
        while (at < seg.size()) {
            // One byte carries both facts: the high half is nonzero for 16-bit entries, which
            // double the table to 128 bytes, and the low half is the table's id.
            const int pq = uint8_t(seg[at]) >> 4, id = uint8_t(seg[at]) & 15;
            const size_t size = pq ? 128 : 64;
            // A table that runs past its segment ends the search with no sum, so the answer is 0
            // rather than a guess from half a table.
            if (at + 1 + size > seg.size()) return false;
            if (id == 0) {
                sum = 0;
                for (size_t k = 0; k < 64; ++k)
                    sum += pq ? (uint8_t(seg[at + 1 + 2 * k]) << 8) | uint8_t(seg[at + 2 + 2 * k])
                              : uint8_t(seg[at + 1 + k]);
                return false;
            }
            at += 1 + size;
        }
        return true;
    });
    if (sum < 0) return 0;
    int best = 0;
    long bestdiff = std::numeric_limits<long>::max();
    // Tries each quality and rebuilds the sum its table would have. At 75 the scale is 50, so an
    // entry of 16 becomes (800 + 50) / 100 = 8. The strict comparison below keeps the lower
    // quality when two are equally close.
    for (int q = 1; q <= 100; ++q) {
        const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
        long total = 0;
        for (int v : stdluma) total += std::clamp((v * scale + 50) / 100, 1L, 255L);
        if (std::abs(total - sum) < bestdiff) {
            bestdiff = std::abs(total - sum);
            best = q;
        }
    }
    return best;
}

// Fills the header without decoding any samples. `data` must begin at the start-of-image marker,
// both for the codec and for the segment walk that jpegquality makes.
ImageHeader jpegheader(tjhandle tj, std::string_view data) {
    int w = 0, h = 0, subsamp = 0, cspace = 0;
    // The codec takes an unsigned long, which has 32 bits on some platforms; a larger size would
    // be cut down by the cast.
    if (data.size() > std::numeric_limits<unsigned long>::max() ||
        tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()), (unsigned long)data.size(), &w,
                            &h, &subsamp, &cspace) != 0)
        throw ValueError(fmt::format("cannot read JPEG data: {}", tjGetErrorStr2(tj)));
    if (w <= 0 || h <= 0) throw ValueError("cannot read JPEG data: no frame header");
    checkimagesize(w, h);
    ImageHeader hd;
    hd.width = w;
    hd.height = h;
    // The mode is the one the picture will be decoded to. YCCK is a coded form of CMYK, and colour
    // data such as YCbCr comes out of the codec as RGB.
    switch (cspace) {
    case TJCS_GRAY: hd.mode = Mode::L; break;
    case TJCS_CMYK:
    case TJCS_YCCK: hd.mode = Mode::CMYK; break;
    default: hd.mode = Mode::RGB; break;
    }
    hd.components = modechannels(hd.mode);
    hd.decodedbytes = size_t(w) * size_t(h) * size_t(hd.components);
    // True when chroma is stored at a lower resolution than luma. Grey data has no chroma, so it
    // does not count.
    hd.subsampled = subsamp != TJSAMP_444 && subsamp != TJSAMP_GRAY;
    hd.quality = jpegquality(data);
    return hd;
}

void checkdecodedsize(const ImageHeader& hd, size_t maxbytes, const char* what) {
    // A limit of 0 means no limit.
    if (maxbytes && hd.decodedbytes > maxbytes)
        throw ValueError(fmt::format("its {} data of {} x {} pixels decodes to more than {} MB", what, hd.width,
                                     hd.height, maxbytes >> 20));
}

}  // namespace

// Finds the first start-of-image marker followed by the 0xFF of another marker, which lets data
// with stray bytes in front be read. When there is none the answer is 0, the same as for data that
// starts properly, so a caller that needs to know must look at the bytes itself.
size_t jpegstart(std::string_view d) {
    for (size_t i = d.find('\xFF'); i != std::string_view::npos && i + 2 < d.size(); i = d.find('\xFF', i + 1))
        if (uint8_t(d[i + 1]) == 0xD8 && uint8_t(d[i + 2]) == 0xFF) return i;
    return 0;
}

void decodejpeg(std::string_view data, Image& into, JpegReadOptions options) {
    TjHandle tj(tjInitDecompress());
    // Both the codec and the marker walk below work from the first byte, so the leading bytes have
    // to go before `buf` is taken.
    data.remove_prefix(jpegstart(data));
    auto* buf = reinterpret_cast<const unsigned char*>(data.data());
    // Whatever goes wrong below, `into` must not keep a size that its samples do not match.
    into.width = into.height = 0;
    into.data.clear();
    ImageHeader hd = jpegheader(tj.h, data);
    Mode mode = hd.mode;
    // Colour can be decoded straight to grey, which takes one byte per pixel instead of three. The
    // size is corrected before the limit is checked: 1000 x 1000 pixels count as 1,000,000 bytes,
    // not 3,000,000. CMYK data is not affected by the option.
    if (options.grey && mode == Mode::RGB) {
        mode = Mode::L;
        hd.decodedbytes /= 3;
    }
    // Must come before the buffer is sized, or data announcing a huge picture would take the
    // memory first.
    checkdecodedsize(hd, options.maxbytes, "JPEG");
    const int w = hd.width, h = hd.height;
    const int pf = mode == Mode::L ? TJPF_GRAY : mode == Mode::CMYK ? TJPF_CMYK : TJPF_RGB;
    // libjpeg writes every row, even of data cut short (the missing part comes out grey), so
    // the buffer needs no clearing first.
    freshbuffer(into.data, size_t(w) * size_t(h) * size_t(modechannels(mode)));
    // The scan limit makes the codec give up on progressive data with an excessive number of
    // scans, which could take very long to decode for its size.
    if (tjDecompress2(tj.h, buf, (unsigned long)data.size(), into.data.data(), w, 0, h, pf,
                      TJFLAG_LIMITSCANS) != 0) {
        // A warning means that the codec carried on and the picture is usable, so it is kept. On a
        // real error the samples are dropped, to match the zero size set above.
        if (tjGetErrorCode(tj.h) != TJERR_WARNING) {
            into.data.clear();
            throw ValueError(fmt::format("cannot read JPEG data: {}", tjGetErrorStr2(tj.h)));
        }
        log()->debug("JPEG data decoded with a warning: {}", tjGetErrorStr2(tj.h));
    }
    // CMYK data with the Adobe marker is commonly stored inverted, with 0 as full ink. Turning it
    // round is left to the caller's option, since a PDF may already say the same through its own
    // entries.
    if (mode == Mode::CMYK && options.adobeinvert && hasadobemarker(data))
        for (auto& v : into.data) v = uint8_t(255 - v);
    // The mode and size are set last, once the samples they describe are in place. The palette is
    // cleared because `into` may have held a palette image before.
    into.mode = mode;
    into.width = w;
    into.height = h;
    into.palette.clear();
}

Image decodejpeg(std::string_view data, JpegReadOptions options) {
    Image img;
    decodejpeg(data, img, options);
    return img;
}

namespace {

// `scratch`, when given, is src itself, whose samples may be overwritten.
std::string encodejpeg(const Image& src, Image* scratch, JpegWriteOptions options) {
    const Image* img = &src;
    Image tmp;
    int pf, subsamp;
    switch (src.mode) {
    case Mode::One:
    // Bilevel samples are already 0 or 255 in bytes of their own, so they go to the codec as
    // ordinary grey.
    case Mode::L: pf = TJPF_GRAY; subsamp = TJSAMP_GRAY; break;
    case Mode::RGB: pf = TJPF_RGB; subsamp = options.subsample ? TJSAMP_420 : TJSAMP_444; break;
    case Mode::CMYK:
        // Adobe applications store CMYK inverted; we write the same way (with their marker).
        pf = TJPF_CMYK;
        subsamp = options.subsample ? TJSAMP_420 : TJSAMP_444;
        // Without permission to overwrite the source, the inverted samples need a buffer of their
        // own, about the size of the picture. With it, the transform runs in place, reading and
        // writing the same position.
        if (!scratch) {
            tmp.mode = src.mode;
            tmp.width = src.width;
            tmp.height = src.height;
            freshbuffer(tmp.data, src.data.size());
            scratch = &tmp;
        }
        std::transform(src.data.begin(), src.data.end(), scratch->data.begin(),
                       [](uint8_t v) { return uint8_t(255 - v); });
        img = scratch;
        break;
    default:
        throw ValueError(fmt::format("cannot write a {} image as JPEG", modename(src.mode)));
    }
    if (img->empty()) throw ValueError("cannot write an empty image as JPEG");
    TjHandle tj(tjInitCompress());
    // The worst-case size up front: left to grow the buffer itself, the codec starts at 4 KiB
    // and copies it at every doubling, which on a 24-megapixel picture costs over a tenth of
    // the encode. Only the pages that the JPEG data reaches are ever touched.
    unsigned long outsize = tjBufSize(img->width, img->height, subsamp);
    if (outsize == static_cast<unsigned long>(-1))
        throw ValueError(fmt::format("cannot write JPEG data: {}", tjGetErrorStr2(nullptr)));
    // Left uninitialised: with TJFLAG_NOREALLOC the codec writes into it and never frees it.
    std::unique_ptr<unsigned char[]> buf(new unsigned char[outsize]);
    // The codec takes the address of the pointer as well as of the size. `outsize` goes in as the
    // capacity and comes back as the number of bytes written, which is the length returned below.
    unsigned char* out = buf.get();
    if (tjCompress2(tj.h, img->data.data(), img->width, 0, img->height, pf, &out, &outsize,
                    subsamp, std::clamp(options.quality, 1, 100), TJFLAG_NOREALLOC) != 0)
        throw ValueError(fmt::format("cannot write JPEG data: {}", tjGetErrorStr2(tj.h)));
    return std::string(reinterpret_cast<char*>(out), outsize);
}

}  // namespace

// Leaves the image untouched; for CMYK that costs a temporary copy of the samples.
std::string encodejpeg(const Image& img, JpegWriteOptions options) { return encodejpeg(img, nullptr, options); }

// For an image the caller gives up: a CMYK one is inverted in its own buffer, so its samples must
// not be used as a picture afterwards.
std::string encodejpeg(Image&& img, JpegWriteOptions options) { return encodejpeg(img, &img, options); }

// ---------------------------------------------------------------------------------------
// JPEG 2000

namespace {

// A read position over bytes owned by someone else; those bytes must outlive the codec stream that
// reads through it.
struct MemStream {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
};

OPJ_SIZE_T memread(void* buf, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<MemStream*>(user);
    // The value -1 is how an OpenJPEG read function reports the end of the stream. Before that, a
    // read may return fewer bytes than were asked for.
    if (m->pos >= m->size) return OPJ_SIZE_T(-1);
    size_t k = std::min<size_t>(n, m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return k;
}

// Moves by as much as the data allows and returns the distance really moved. With 100 bytes and
// the position at 90, a skip of 20 moves 10; a negative skip stops at the start.
OPJ_OFF_T memskip(OPJ_OFF_T n, void* user) {
    auto* m = static_cast<MemStream*>(user);
    if (n < 0) {
        size_t back = std::min<size_t>(size_t(-n), m->pos);
        m->pos -= back;
        return -OPJ_OFF_T(back);
    }
    size_t k = std::min<size_t>(size_t(n), m->size - std::min(m->pos, m->size));
    m->pos += k;
    return OPJ_OFF_T(k);
}

OPJ_BOOL memseek(OPJ_OFF_T n, void* user) {
    auto* m = static_cast<MemStream*>(user);
    // A seek to the very end is allowed, and the next read then reports the end of the stream.
    // Beyond that the position is left unchanged.
    if (n < 0 || size_t(n) > m->size) return OPJ_FALSE;
    m->pos = size_t(n);
    return OPJ_TRUE;
}

void opjerror(const char* msg, void* user) {
    auto* s = static_cast<std::string*>(user);
    // Keeps the first message, which is closest to the cause, and ignores those that follow from
    // it.
    if (s->empty()) {
        *s = msg;
        while (!s->empty() && (s->back() == '\n' || s->back() == ' ')) s->pop_back();
    }
}
void opjquiet(const char*, void*) {}

// Samples of one component scaled to 8 bits.
inline uint8_t opjsample(const opj_image_comp_t& c, int x, int y) {
    // A component may be stored at a lower resolution: with dx = 2, pixel 5 takes sample 2. The
    // clamp repeats the last sample where the division would run past the component's edge.
    int cx = std::min<int>(x / int(std::max<OPJ_UINT32>(c.dx, 1)), int(c.w) - 1);
    int cy = std::min<int>(y / int(std::max<OPJ_UINT32>(c.dy, 1)), int(c.h) - 1);
    int64_t v = c.data[size_t(cy) * c.w + size_t(cx)];
    int prec = int(c.prec);
    // Signed samples are moved up to start at 0, so that -128 at 8 bits becomes 0.
    if (c.sgnd) v += int64_t(1) << (prec - 1);
    // Deeper samples lose their low bits (4095 at 12 bits becomes 255). Shallower ones are
    // stretched so that their maximum reaches 255: at 4 bits, 7 becomes 7 * 255 / 15 = 119.
    if (prec > 8) v >>= (prec - 8);
    else if (prec < 8) v = v * 255 / ((int64_t(1) << prec) - 1);
    return clip8(long(v));
}

// What a JP2 file's header box says of its channels that the codestream does not: which
// of them are opacity (its channel definitions) and how many a palette makes of one. The
// codec reads these only while decoding, but the colour model must be known before.
struct Jp2Channels {
    std::vector<bool> opacity;  // by channel number, as far as the definitions go
    unsigned palettechannels = 0;  // 0 without a palette
};

Jp2Channels jp2channels(std::string_view d) {
    Jp2Channels out;
    // Big-endian reads without a bounds check; each use below first makes sure that the bytes are
    // there.
    auto u16 = [&](size_t at) { return unsigned(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]); };
    auto u32 = [&](size_t at) { return uint64_t(u16(at)) << 16 | u16(at + 2); };
    // Calls fn(type, content start, content end) for each box in [at, end).
    auto boxes = [&](size_t at, size_t end, auto fn) {
        while (at + 8 <= end) {
            uint64_t len = u32(at);
            size_t head = 8;
            // A length of 1 says that the real length follows as 64 bits, which makes the box
            // header 16 bytes long. A length of 0 means that the box runs to the end of what
            // encloses it.
            if (len == 1) {
                if (at + 16 > end) return;
                len = u32(at + 8) << 32 | u32(at + 12);
                head = 16;
            } else if (len == 0) {
                len = end - at;
            }
            // A length shorter than the header could keep the loop from moving forward, and a
            // longer one than the space left would read outside. Either ends the walk with what
            // has been found so far.
            if (len < head || len > end - at) return;
            if (!fn(d.substr(at + 4, 4), at + head, at + size_t(len))) return;
            at += size_t(len);
        }
    };
    boxes(0, d.size(), [&](std::string_view type, size_t from, size_t to) {
        if (type == "jp2c") return false;  // the header box comes before the codestream
        if (type != "jp2h") return true;
        boxes(from, to, [&](std::string_view sub, size_t at, size_t end) {
            if (sub == "pclr" && end - at >= 3) {
                // The number of palette columns follows the two-byte count of entries. Each column
                // becomes one channel.
                out.palettechannels = uint8_t(d[at + 2]);
            } else if (sub == "cdef" && end - at >= 2) {
                // The announced count is cut to what the box really holds, at six bytes per
                // definition: 14 bytes of content have room for two.
                const size_t n = std::min<size_t>(u16(at), (end - at - 2) / 6);
                for (size_t i = 0; i < n; ++i) {
                    const unsigned channel = u16(at + 2 + 6 * i), type = u16(at + 4 + 6 * i);
                    // JPEG 2000 has at most 16384 components, so a higher number describes
                    // nothing, and skipping it bounds the vector.
                    if (channel >= 16384) continue;
                    if (out.opacity.size() <= channel) out.opacity.resize(channel + 1, false);
                    // Type 1 is opacity and type 2 is opacity with which the colour has already
                    // been multiplied; neither is a colour channel.
                    out.opacity[channel] = type == 1 || type == 2;
                }
            }
            return true;
        });
        return false;
    });
    return out;
}

// The colour model of `n` colour channels.
Mode jpxmode(size_t n) { return n < 3 ? Mode::L : n == 3 ? Mode::RGB : Mode::CMYK; }

// An open JPEG 2000 stream whose header has been read.
class JpxReader {
public:
    explicit JpxReader(std::string_view data)
        : mem_{reinterpret_cast<const uint8_t*>(data.data()), data.size()},
          stream_(opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE), opj_stream_destroy),
          codec_(nullptr, opj_destroy_codec),
          image_(nullptr, opj_image_destroy) {
        // The signature decides which decoder is created: a JP2 file wraps the codestream in
        // boxes, while a bare codestream starts with its own markers.
        static const uint8_t jp2sig[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
        OPJ_CODEC_FORMAT format;
        if (data.size() >= 12 && std::memcmp(data.data(), jp2sig, 12) == 0)
            format = OPJ_CODEC_JP2;
        else if (data.size() >= 4 && std::memcmp(data.data(), "\xFF\x4F\xFF\x51", 4) == 0)
            format = OPJ_CODEC_J2K;
        else
            throw ValueError("cannot read JPEG 2000 data: no JP2 or codestream signature");
        codec_.reset(opj_create_decompress(format));
        if (!stream_ || !codec_) throw ValueError("cannot start the JPEG 2000 codec");
        // The stream gets pointers to `mem_`, and the error handler below to `err_`. No free
        // function is passed, because the reader owns both.
        opj_stream_set_user_data(stream_.get(), &mem_, nullptr);
        opj_stream_set_user_data_length(stream_.get(), mem_.size);
        opj_stream_set_read_function(stream_.get(), memread);
        opj_stream_set_skip_function(stream_.get(), memskip);
        opj_stream_set_seek_function(stream_.get(), memseek);
        opj_set_error_handler(codec_.get(), opjerror, &err_);
        opj_set_warning_handler(codec_.get(), opjquiet, nullptr);
        opj_set_info_handler(codec_.get(), opjquiet, nullptr);
        opj_dparameters_t params;
        opj_set_default_decoder_parameters(&params);
        if (!opj_setup_decoder(codec_.get(), &params)) throw ValueError("cannot start the JPEG 2000 codec");
        opj_image_t* raw = nullptr;
        if (!opj_read_header(stream_.get(), codec_.get(), &raw)) {
            // A failed header read may still have created an image, and nothing owns it at this
            // point.
            if (raw) opj_image_destroy(raw);
            throw fail("bad header");
        }
        image_.reset(raw);
        const opj_image_t* jp = image_.get();
        // The corners are unsigned, so a reversed pair would wrap to a huge width. In 64 bits it
        // comes out negative and is refused.
        checkimagesize(int64_t(jp->x1) - int64_t(jp->x0), int64_t(jp->y1) - int64_t(jp->y0));
        if (jp->numcomps == 0) throw fail("no components");
        // An opacity channel (JP2's transparency) is not colour.
        const Jp2Channels chans = format == OPJ_CODEC_JP2 ? jp2channels(data) : Jp2Channels{};
        // With a palette, the codestream's components are indices and not colours. A single
        // component with a three-column palette is thus announced as RGB, which is what decoding
        // will produce.
        const unsigned channels = chans.palettechannels ? chans.palettechannels : jp->numcomps;
        size_t nc = 0;
        for (unsigned i = 0; i < channels; ++i)
            if (i >= chans.opacity.size() || !chans.opacity[i]) ++nc;
            else header_.opacity = true;
        if (nc == 0) throw fail("no colour components");
        header_.codec = ImageCodec::Jpx;
        header_.width = int(jp->x1 - jp->x0);
        header_.height = int(jp->y1 - jp->y0);
        // Any number of colour channels is mapped to a mode: two count as grey and five or more as
        // CMYK, with the surplus left out when decoding.
        header_.mode = jpxmode(nc);
        header_.components = modechannels(header_.mode);
        // The codec decodes every component, each sample an int32, at the component's own
        // resolution.
        size_t bytes = 0;
        for (unsigned i = 0; i < jp->numcomps; ++i) {
            const auto& c = jp->comps[i];
            const uint64_t dx = std::max<OPJ_UINT32>(c.dx, 1), dy = std::max<OPJ_UINT32>(c.dy, 1);
            // Each side is divided rounding up, so 101 pixels at dx = 2 need 51 samples, and each
            // sample takes 4 bytes. This estimates the codec's own memory, which can be several
            // times that of the finished 8-bit image.
            bytes += size_t((uint64_t(header_.width) + dx - 1) / dx * ((uint64_t(header_.height) + dy - 1) / dy) * 4);
        }
        header_.decodedbytes = bytes;
    }

    const ImageHeader& header() const { return header_; }

    // Decodes the picture whose header the constructor read. It consumes the stream, so call it
    // once per reader. `opacity` may be null; otherwise it receives a grey image of the same size,
    // or an empty one when there is no opacity channel.
    Image decode(Image* opacity) {
        opj_image_t* jp = image_.get();
        if (!opj_decode(codec_.get(), stream_.get(), jp) || !opj_end_decompress(codec_.get(), stream_.get()))
            throw fail("damaged data");
        // Decoding has applied the palette and the channel definitions, which may reorder
        // the components: colour in order, and the opacity flagged.
        std::vector<unsigned> colour;
        // The first opacity channel is kept and further ones are ignored.
        std::optional<unsigned> alpha;
        for (unsigned i = 0; i < jp->numcomps; ++i) {
            if (!jp->comps[i].alpha) colour.push_back(i);
            else if (!alpha) alpha = i;
        }
        // The caller has already acted on the header's mode, so a picture that decodes to another
        // one is refused rather than returned in a different shape.
        if (jpxmode(colour.size()) != header_.mode) throw fail("its channels are not those its header announces");
        colour.resize(size_t(modechannels(header_.mode)));
        // The opacity channel is appended so that the check below covers it too. The colour loop
        // reads just the first `ch` entries and does not reach it.
        if (alpha) colour.push_back(*alpha);
        for (unsigned i : colour) {
            const auto& c = jp->comps[i];
            // opjsample divides, shifts and indexes by these fields without looking at them, so
            // missing data, empty sides and unusable depths must be stopped here.
            if (!c.data || c.w == 0 || c.h == 0 || c.prec == 0 || c.prec > 31) throw fail("bad component");
        }
        const Mode mode = header_.mode;
        const int w = header_.width, h = header_.height;
        Image img(mode, w, h);
        const int ch = img.channels();
        for (int y = 0; y < h; ++y) {
            uint8_t* d = img.row(y);
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < ch; ++k) d[x * ch + k] = opjsample(jp->comps[colour[size_t(k)]], x, y);
        }
        if (opacity) {
            *opacity = Image();
            if (alpha) {
                *opacity = Image(Mode::L, w, h);
                for (int y = 0; y < h; ++y) {
                    uint8_t* d = opacity->row(y);
                    for (int x = 0; x < w; ++x) d[x] = opjsample(jp->comps[*alpha], x, y);
                }
            }
        }
        // The codec hands sYCC over unconverted. The conversion works on the finished 8-bit
        // pixels, where the chroma has already been spread to full resolution: Y = 100 with cr 50
        // above the middle gives red 100 + 70.1, rounded to 170.
        if (mode == Mode::RGB && jp->color_space == OPJ_CLRSPC_SYCC) {
            for (size_t i = 0; i < img.pixels(); ++i) {
                uint8_t* p = &img.data[3 * i];
                // The three values are read before the first write, since the results replace them
                // in place.
                float Y = p[0], cb = p[1] - 128.0f, cr = p[2] - 128.0f;
                p[0] = clip8(lround(Y + 1.402f * cr));
                p[1] = clip8(lround(Y - 0.344136f * cb - 0.714136f * cr));
                p[2] = clip8(lround(Y + 1.772f * cb));
            }
        }
        return img;
    }

private:
    ValueError fail(const char* what) const {
        // The codec's own message says more than ours, so ours is used when the codec gave none.
        return ValueError(fmt::format("cannot read JPEG 2000 data: {}", err_.empty() ? what : err_));
    }

    // The codec stream and the error handler keep the addresses of the next two members, so a
    // reader must stay where it was built. Both are declared before the codec objects and are
    // therefore destroyed after them.
    MemStream mem_;
    std::string err_;
    std::unique_ptr<opj_stream_t, decltype(&opj_stream_destroy)> stream_;
    std::unique_ptr<opj_codec_t, decltype(&opj_destroy_codec)> codec_;
    std::unique_ptr<opj_image_t, decltype(&opj_image_destroy)> image_;
    ImageHeader header_;
};

bool isjpx(std::string_view data) {
    // A quick look at the leading bytes. JpxReader tests the full 12-byte signature, so a file
    // damaged in its last four bytes fails there as JPEG 2000 and is not tried as JPEG.
    return (data.size() >= 8 && std::memcmp(data.data(), "\0\0\0\x0CjP  ", 8) == 0) ||
           (data.size() >= 4 && std::memcmp(data.data(), "\xFF\x4F\xFF\x51", 4) == 0);
}

}  // namespace

Image decodejpx(std::string_view data, size_t maxbytes, Image* opacity) {
    JpxReader reader(data);
    // Sits between reading the header and decoding, so an oversized picture is refused before the
    // codec allocates its samples.
    checkdecodedsize(reader.header(), maxbytes, "JPEG 2000");
    return reader.decode(opacity);
}

ImageHeader readimageheader(std::string_view data) {
    // JPEG 2000 is tried first because jpegstart searches the whole data, and a JP2 file could
    // hold a JPEG start somewhere inside one of its boxes.
    if (isjpx(data)) return JpxReader(data).header();
    data.remove_prefix(jpegstart(data));
    // jpegstart answers 0 when it finds nothing, so the marker itself still has to be checked.
    if (data.size() < 2 || uint8_t(data[0]) != 0xFF || uint8_t(data[1]) != 0xD8)
        throw ValueError("cannot identify image data (neither JPEG nor JPEG 2000)");
    TjHandle tj(tjInitDecompress());
    return jpegheader(tj.h, data);
}

Image decodeimage(std::string_view data) {
    if (isjpx(data)) return decodejpx(data);
    const size_t start = jpegstart(data);
    // The test is written with `start` added to 2, so it also holds for data too short to contain
    // a marker. decodejpeg finds the start again by itself.
    if (data.size() >= start + 2 && uint8_t(data[start]) == 0xFF && uint8_t(data[start + 1]) == 0xD8)
        return decodejpeg(data);
    throw ValueError("cannot identify image data (neither JPEG nor JPEG 2000)");
}

// ---------------------------------------------------------------------------------------
// ICC profiles

IccProfile IccProfile::read(std::string_view bytes) {
    // LittleCMS takes the length as 32 bits; a larger one would be cut down by the cast and
    // describe a shorter profile.
    if (bytes.size() > std::numeric_limits<cmsUInt32Number>::max())
        throw ValueError("cannot read ICC profile: too large");
    // LittleCMS reports through a context error handler; we only need to know it failed.
    cmsHPROFILE h = cmsOpenProfileFromMem(bytes.data(), cmsUInt32Number(bytes.size()));
    if (!h) throw ValueError(fmt::format("cannot read ICC profile ({} bytes)", bytes.size()));
    IccProfile p;
    // Copies of an IccProfile share the one handle, which is closed when the last of them goes.
    p.h_ = std::shared_ptr<void>(h, [](void* q) { cmsCloseProfile(q); });
    return p;
}

std::string IccProfile::description() const {
    if (!h_) return {};
    char buf[256] = {};
    // The call returns 0 when there is no such text. A description longer than the buffer is cut
    // short.
    cmsUInt32Number n = cmsGetProfileInfoASCII(h_.get(), cmsInfoDescription, "en", "US", buf, sizeof buf);
    return n ? std::string(buf) : std::string();
}

int IccProfile::components() const {
    // The number of channels of the colour space the profile describes, such as 4 for CMYK; 0 when
    // no profile has been read.
    return h_ ? int(cmsChannelsOf(cmsGetColorSpace(h_.get()))) : 0;
}

// ---------------------------------------------------------------------------------------
// Mode conversion

namespace {

Image torgb(const Image& img) {
    Image out(Mode::RGB, img.width, img.height);
    const size_t n = img.pixels();
    const uint8_t* s = img.data.data();
    uint8_t* d = out.data.data();
    switch (img.mode) {
    case Mode::RGB: return img;
    case Mode::One:
    case Mode::L:
        for (size_t i = 0; i < n; ++i) d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i];
        break;
    case Mode::P:
        for (size_t i = 0; i < n; ++i) {
            size_t e = size_t(s[i]) * 3;
            // The palette holds three bytes per entry, so index 10 starts at byte 30. An index
            // past the end of a short palette gives black instead of reading outside it.
            for (int k = 0; k < 3; ++k) d[3 * i + k] = e + 2 < img.palette.size() ? img.palette[e + k] : 0;
        }
        break;
    case Mode::CMYK:
        for (size_t i = 0; i < n; ++i) {
            // Each ink and the black reduce the light in turn: cyan 51 and black 55 leave 204 *
            // 200 / 255 = 160 for red. No ICC profile is involved.
            uint32_t k = 255u - s[4 * i + 3];
            d[3 * i] = uint8_t(div255((255u - s[4 * i]) * k));
            d[3 * i + 1] = uint8_t(div255((255u - s[4 * i + 1]) * k));
            d[3 * i + 2] = uint8_t(div255((255u - s[4 * i + 2]) * k));
        }
        break;
    default:
        throw ValueError(fmt::format("cannot convert a {} image to RGB", modename(img.mode)));
    }
    return out;
}

}  // namespace

Image convert(const Image& img, Mode to) {
    if (img.mode == to) return img;
    // Palette and Lab images cannot be made here. A palette image can still be a source, since
    // torgb looks its colours up.
    if (img.mode == Mode::LAB || to == Mode::LAB || to == Mode::P)
        throw ValueError(fmt::format("cannot convert a {} image to {}", modename(img.mode), modename(to)));
    switch (to) {
    case Mode::RGB: return torgb(img);
    case Mode::L:
    case Mode::One: {
        Image out(to, img.width, img.height);
        const size_t n = img.pixels();
        if (img.mode == Mode::L || img.mode == Mode::One) {
            out.data = img.data;
        } else {
            // An RGB source is read directly and the local copy stays empty; otherwise `rgb` must
            // live as long as `s` points into it.
            const Image rgb = img.mode == Mode::RGB ? Image() : torgb(img);
            const uint8_t* s = img.mode == Mode::RGB ? img.data.data() : rgb.data.data();
            uint8_t* d = out.data.data();
            for (size_t i = 0; i < n; ++i) d[i] = luma(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
        }
        if (to == Mode::One)
            for (auto& v : out.data) v = v >= 128 ? 255 : 0;
        return out;
    }
    case Mode::CMYK: {
        // Each ink is the complement of its colour, so pure red becomes no cyan with full magenta
        // and yellow. The loop leaves the black channel at the fill value of the new image.
        const Image rgb = torgb(img);
        Image out(Mode::CMYK, img.width, img.height);
        const size_t n = img.pixels();
        for (size_t i = 0; i < n; ++i)
            for (int k = 0; k < 3; ++k) out.data[4 * i + k] = uint8_t(255 - rgb.data[3 * i + k]);
        return out;
    }
    default: break;
    }
    throw ValueError(fmt::format("cannot convert a {} image to {}", modename(img.mode), modename(to)));
}

// ---------------------------------------------------------------------------------------
// Per-pixel operations

namespace {

template <class F>
Image combine(const Image& a, const Image& b, F f, const char* what) {
    if (a.mode != b.mode)
        throw ValueError(fmt::format("{}: images of modes {} and {} do not match", what,
                                     modename(a.mode), modename(b.mode)));
    // The images are matched at their top left corners and the result covers the area they share:
    // 100 x 80 with 90 x 100 gives 90 x 80.
    const int w = std::min(a.width, b.width), h = std::min(a.height, b.height);
    if (w <= 0 || h <= 0) throw ValueError(fmt::format("{}: an image is empty", what));
    Image out(a.mode, w, h);
    const size_t rowbytes = size_t(w) * size_t(a.channels());
    for (int y = 0; y < h; ++y) {
        const uint8_t* pa = a.row(y);
        const uint8_t* pb = b.row(y);
        uint8_t* d = out.row(y);
        for (size_t i = 0; i < rowbytes; ++i) d[i] = f(pa[i], pb[i]);
    }
    return out;
}

// One table serves all channels alike, as the samples are taken byte by byte.
Image throughtable(const Image& img, const std::array<uint8_t, 256>& table) {
    Image out = img;
    for (auto& v : out.data) v = table[v];
    return out;
}

}  // namespace

Image difference(const Image& a, const Image& b) {
    // Subtracting the smaller from the larger gives the distance without wrapping below 0.
    return combine(a, b, [](uint8_t x, uint8_t y) { return uint8_t(x > y ? x - y : y - x); }, "difference");
}

Image subtract(const Image& a, const Image& b, double scale, double offset) {
    if (scale == 0.0) throw ValueError("subtract: scale must not be 0");
    // (a - b) takes 511 values: a table keeps the division out of the pixel loop.
    std::array<uint8_t, 511> table;
    for (int d = -255; d <= 255; ++d) {
        // Truncates towards zero and then clamps before the cast. With scale 2 and offset 128, a
        // difference of -41 gives 107.5, stored as 107.
        double v = std::trunc(d / scale + offset);
        table[size_t(d + 255)] = uint8_t(std::clamp(v, 0.0, 255.0));
    }
    return combine(a, b, [&](uint8_t x, uint8_t y) { return table[size_t(int(x) - int(y) + 255)]; },
                   "subtract");
}

std::vector<uint64_t> histogram(const Image& img) {
    const int ch = img.channels();
    // The channels' counts follow one another, 256 each, so green value 5 of an RGB image is
    // counted at 256 + 5 = 261.
    std::vector<uint64_t> h(256 * size_t(ch), 0);
    const size_t n = img.pixels();
    const uint8_t* s = img.data.data();
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < ch; ++k) ++h[256 * size_t(k) + s[i * size_t(ch) + size_t(k)]];
    return h;
}

// The box around the pixels with at least one nonzero sample, or nothing when the image is
// entirely zero. Right and bottom are exclusive, so right minus left is the width.
std::optional<BBox> getbbox(const Image& img) {
    const size_t rowbytes = size_t(img.width) * size_t(img.channels());
    const int ch = img.channels();
    int left = img.width, right = -1, top = -1, bottom = -1;
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* r = img.row(y);
        size_t first = 0;
        while (first < rowbytes && r[first] == 0) ++first;
        if (first == rowbytes) continue;
        // The search from the right needs no bounds check: the row is known to hold a nonzero
        // byte, so it stops there at the latest.
        size_t last = rowbytes - 1;
        while (r[last] == 0) --last;
        // Byte positions are turned into pixels: in an RGB row, byte 7 belongs to pixel 2.
        left = std::min(left, int(first / size_t(ch)));
        right = std::max(right, int(last / size_t(ch)));
        if (top < 0) top = y;
        bottom = y;
    }
    if (top < 0) return std::nullopt;
    return BBox{left, top, right + 1, bottom + 1};
}

Image point(const Image& img, const std::function<uint8_t(uint8_t)>& fn) {
    std::array<uint8_t, 256> table;
    // `fn` is called once for each of the 256 values and not once per pixel, so it must depend on
    // the value alone.
    for (int v = 0; v < 256; ++v) table[size_t(v)] = fn(uint8_t(v));
    return throughtable(img, table);
}

Image colorize(const Image& grey, Rgb8 black, Rgb8 white, Rgb8 mid) {
    const Image l = grey.mode == Mode::L ? Image() : convert(grey, Mode::L);
    const Image& src = grey.mode == Mode::L ? grey : l;
    std::array<std::array<uint8_t, 3>, 256> table;
    for (int v = 0; v < 256; ++v)
        for (int k = 0; k < 3; ++k) {
            double lo, hi, t;
            // Two straight ramps meet at 127, which gives exactly `mid`; 0 gives `black` and 255
            // gives `white`. With mid 100 and white 200, level 191 lies halfway up the second ramp
            // and becomes 150.
            if (v <= 127) { lo = black[size_t(k)]; hi = mid[size_t(k)]; t = v / 127.0; }
            else { lo = mid[size_t(k)]; hi = white[size_t(k)]; t = (v - 127) / 128.0; }
            table[size_t(v)][size_t(k)] = clip8(lround(lo + (hi - lo) * t));
        }
    Image out(Mode::RGB, src.width, src.height);
    const size_t n = src.pixels();
    for (size_t i = 0; i < n; ++i) {
        const auto& c = table[src.data[i]];
        out.data[3 * i] = c[0];
        out.data[3 * i + 1] = c[1];
        out.data[3 * i + 2] = c[2];
    }
    return out;
}

Image enhance_contrast(const Image& img, double factor) {
    const Image l = img.mode == Mode::L ? Image() : convert(img, Mode::L);
    const Image& grey = img.mode == Mode::L ? img : l;
    uint64_t sum = 0;
    for (uint8_t v : grey.data) sum += v;
    // The pivot is the rounded mean grey level, taken as 0 for an empty image to avoid dividing by
    // zero.
    const double mean = grey.data.empty() ? 0.0 : std::round(double(sum) / double(grey.data.size()));
    std::array<uint8_t, 256> table;
    // Spreads values away from the mean: with mean 100 and factor 2, 120 becomes 140 and 30 is
    // clamped to 0. Factor 1 changes nothing and factor 0 makes the picture flat.
    for (int v = 0; v < 256; ++v) table[size_t(v)] = clip8(lround(mean + factor * (v - mean)));
    // The grey copy serves just to find the mean; the table is applied to each channel of the
    // original.
    return throughtable(img, table);
}

Image enhance_brightness(const Image& img, double factor) {
    std::array<uint8_t, 256> table;
    // Values that pass the top are held there: at factor 1.5, 200 would be 300 and becomes 255.
    for (int v = 0; v < 256; ++v) table[size_t(v)] = clip8(lround(factor * v));
    return throughtable(img, table);
}

// Blends `src` over `dst` in place, aligned at the top left and limited to the area the three
// images share. Mask 255 takes the source, 0 keeps the target and values between mix them.
void paste(Image& dst, const Image& src, const Image& mask) {
    if (mask.mode != Mode::L && mask.mode != Mode::One)
        throw ValueError(fmt::format("paste: the mask must be an L image, not {}", modename(mask.mode)));
    // The source is brought to the target's mode first, so that both have the same channels;
    // convert throws when it cannot make that mode.
    const Image conv = src.mode == dst.mode ? Image() : convert(src, dst.mode);
    const Image& s = src.mode == dst.mode ? src : conv;
    const int w = std::min({dst.width, s.width, mask.width});
    const int h = std::min({dst.height, s.height, mask.height});
    const int ch = dst.channels();
    for (int y = 0; y < h; ++y) {
        uint8_t* d = dst.row(y);
        const uint8_t* p = s.row(y);
        const uint8_t* m = mask.row(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t a = m[x];
            for (int k = 0; k < ch; ++k) {
                const size_t i = size_t(x) * size_t(ch) + size_t(k);
                // The two weights add up to 255, which keeps the sum inside the range div255
                // needs. With mask 64, 200 over 100 gives 31900 / 255, rounded to 125.
                d[i] = uint8_t(div255(p[i] * a + d[i] * (255u - a)));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// PDF output

namespace {

QPDFObjectHandle imagexobject(QPDF& pdf, const Image& src) {
    Image conv;
    const Image* img = &src;
    // Palette indices would be meaningless under the device colour spaces named below, so they are
    // first turned into the colours they stand for.
    if (src.mode == Mode::P || src.mode == Mode::LAB) {
        conv = convert(src, Mode::RGB);
        img = &conv;
    }
    auto dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(img->width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(img->height));
    std::string data, filter, cspace;
    int bits = 8;
    switch (img->mode) {
    case Mode::One:
        // Packed to one bit per pixel with rows padded to whole bytes, the layout PDF expects for
        // /BitsPerComponent 1.
        data = tobytes(*img);
        cspace = "/DeviceGray";
        bits = 1;
        break;
    case Mode::CMYK:
        // Stored as plain samples, without loss and without the inversion that encodejpeg applies,
        // so the dictionary needs no /Decode entry.
        data = tobytes(*img);
        cspace = "/DeviceCMYK";
        break;
    default:
        // A pixel picture of a page: keep full chroma so thin coloured marks stay sharp.
        data = encodejpeg(*img, {.quality = 90, .subsample = false});
        filter = "/DCTDecode";
        cspace = img->mode == Mode::L ? "/DeviceGray" : "/DeviceRGB";
        break;
    }
    dict.replaceKey("/ColorSpace", QPDFObjectHandle::newName(cspace));
    dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
    auto stream = QPDFObjectHandle::newStream(&pdf);
    stream.replaceDict(dict);
    // Without a filter the bytes go in raw, and the writer compresses them when the file is saved.
    // JPEG data must be labelled with its filter, or a reader would take it for samples.
    if (filter.empty())
        stream.replaceStreamData(data, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    else
        stream.replaceStreamData(data, QPDFObjectHandle::newName(filter), QPDFObjectHandle::newNull());
    return stream;
}

}  // namespace

namespace {

// The process's file-creation mask, read without changing it (umask() would).
mode_t currentumask() {
    FILE* f = std::fopen("/proc/self/status", "r");
    // The usual default, which stays in force where this file does not exist or has no such line.
    mode_t mask = 022;
    if (!f) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Umask:", 6) == 0) mask = mode_t(std::strtol(line + 6, nullptr, 8));
    std::fclose(f);
    return mask;
}

}  // namespace

// Writes a PDF with one page per image, asking `image` for each in turn. The document is built in
// a temporary file and then renamed over `path`, so a failure leaves an existing file there as it
// was.
void writeimagepages(size_t count, const std::function<QPDFObjectHandle(QPDF& pdf, size_t i)>& image,
                     const std::string& path) {
    if (count == 0) throw ValueError(fmt::format("{}: no images to write", path));
    namespace fs = std::filesystem;
    const fs::path target(path);
    // The temporary file must be in the target's own directory, because a rename does not work
    // across file systems. A bare file name has no parent, hence the current directory.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp replaces the X characters in `tmpl` itself, which from here on holds the real name.
    int fd = mkstemp(tmpl.data());
    if (fd < 0) throw ValueError(fmt::format("{}: cannot create a file there: {}", path, std::strerror(errno)));
    // mkstemp makes the file private; the result is an ordinary document.
    fchmod(fd, 0666 & ~currentumask());
    ::close(fd);
    // Failures from the callback, the document or the rename end in the handler below, which
    // removes the temporary file and adds the path to the message.
    try {
        QPDF pdf;
        pdf.emptyPDF();
        QPDFPageDocumentHelper pages(pdf);
        for (size_t i = 0; i < count; ++i) {
            auto xobj = image(pdf, i);
            // The page takes its size from the image's own dictionary, one point per pixel: 600 x
            // 800 pixels make a page of 600 x 800 points. The callback must return a stream that
            // carries both entries.
            const long long width = xobj.getDict().getKey("/Width").getIntValue();
            const long long height = xobj.getDict().getKey("/Height").getIntValue();
            auto resources = QPDFObjectHandle::parse("<< /XObject << >> >>");
            resources.getKey("/XObject").replaceKey("/Im0", xobj);
            auto page = QPDFObjectHandle::parse(fmt::format("<< /Type /Page /MediaBox [0 0 {} {}] >>", width, height));
            page.replaceKey("/Resources", resources);
            // PDF draws an image into a square of side 1, so the matrix stretches it to the whole
            // page.
            page.replaceKey("/Contents",
                            QPDFObjectHandle::newStream(&pdf, fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", width, height)));
            // The `false` appends the page at the end, which keeps the pages in the order of the
            // images.
            pages.addPage(QPDFPageObjectHelper(pdf.makeIndirectObject(page)), false);
        }
        QPDFWriter w(pdf, tmpl.c_str());
        // Streams stored without a filter, such as the raw bilevel and CMYK samples, are
        // compressed on writing.
        w.setStreamDataMode(qpdf_s_compress);
        w.write();
        fs::rename(tmpl, target);
    } catch (const std::exception& e) {
        std::error_code ec;
        // The form with an error code does not throw, so a failed removal cannot hide the original
        // error.
        fs::remove(tmpl, ec);
        throw ValueError(fmt::format("{}: cannot write the PDF: {}", path, e.what()));
    }
}

void writepdf(const std::vector<Image>& images, const std::string& path) {
    writeimagepages(
        images.size(),
        [&](QPDF& pdf, size_t i) {
            // Thrown from inside the page loop, so it reaches the caller with the path in front
            // and the temporary file gone.
            if (images[i].empty()) throw ValueError("an image to write is empty");
            return imagexobject(pdf, images[i]);
        },
        path);
}

}  // namespace folvane::pdf
