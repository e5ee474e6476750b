#include "pdf/pdfimage.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#if defined(__linux__)
#include <sched.h>
#endif

#include <fmt/format.h>
#include <lcms2.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>

#include "errors.h"
#include "pdf/imagecolour.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {

auto& log() {
    static auto l = utils::logger("pdfimage");
    return l;
}

using Obj = QPDFObjectHandle;

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The family of a colour space: its first element when it is an array, else its name.
std::string family(Obj space) {
    if (space.isArray() && space.getArrayNItems() > 0) space = space.getArrayItem(0);
    return space.isName() ? space.getName() : std::string();
}

// Finds the sample layout of a colour space, or nullopt when there is none to use. ICC spaces go
// by the component count /N, others by the table in img_modes and then by a substring, so that a
// name like /MyRGB still reads as RGB. A palette gives nullopt, since its samples are indices and
// not colours.
std::optional<Mode> spacemode(Obj space) {
    const std::string fam = family(space);
    if (fam == "/ICCBased") {
        Obj prof = space.isArray() && space.getArrayNItems() > 1 ? space.getArrayItem(1) : Obj::newNull();
        Obj n = prof.isStream() ? prof.getDict().getKey("/N") : Obj::newNull();
        // A missing or non-integer /N counts as 0 and so ends in the default case.
        switch (n.isInteger() ? n.getIntValueAsInt() : 0) {
        case 1: return Mode::L;
        case 3: return Mode::RGB;
        case 4: return Mode::CMYK;
        default: return std::nullopt;
        }
    }
    if (auto m = img_modes(fam); m && *m != Mode::P) return m;
    const std::string low = lower(fam);
    if (low.find("rgb") != std::string::npos) return Mode::RGB;
    if (low.find("cmyk") != std::string::npos) return Mode::CMYK;
    return std::nullopt;  // Separation, DeviceN, Pattern, nested Indexed...
}

std::string bytes(const std::shared_ptr<Buffer>& b) {
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// All or nothing: a single entry that is not a number empties the result, so callers need only
// test the size before they fall back on defaults.
std::vector<double> numbers(Obj arr) {
    std::vector<double> out;
    if (!arr.isArray()) return out;
    for (auto& o : arr.getArrayAsVector()) {
        if (!o.isNumber()) return {};
        out.push_back(o.getNumericValue());
    }
    return out;
}

// Unpacks rows of `bits`-bit samples (rows padded to whole bytes) into one byte per sample.
// With scale, samples are stretched to 0..255; without, they are kept (palette indices).
Samples unpack(const std::string& data, int width, int height, int ncomp, int bits, bool scale) {
    const size_t perrow = size_t(width) * size_t(ncomp);
    // Each row starts on a byte boundary: 10 one-bit samples take (10 + 7) / 8 = 2 bytes, the last
    // 6 bits being padding.
    const size_t stride = (perrow * size_t(bits) + 7) / 8;
    // Tested once here so that the loops below can index without bounds checks. Surplus bytes
    // after the last row are ignored.
    if (data.size() < stride * size_t(height)) throw ValueError("not enough image data");
    const auto* src = reinterpret_cast<const uint8_t*>(data.data());
    Samples out(perrow * size_t(height));
    if (bits == 8) {
        for (int y = 0; y < height; ++y)
            std::copy_n(src + size_t(y) * stride, perrow, out.begin() + ptrdiff_t(size_t(y) * perrow));
        return out;
    }
    const int maxv = (1 << bits) - 1;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = src + size_t(y) * stride;
        uint8_t* d = out.data() + size_t(y) * perrow;
        for (size_t i = 0; i < perrow; ++i) {
            int v;
            if (bits == 16) {
                v = s[2 * i];  // the high byte
            } else {
                const size_t bit = i * size_t(bits);
                // Samples are packed from the high bit down. With 4 bits, sample 1 starts at bit
                // 4, so byte 0 is shifted by 8 − 4 − 4 = 0 and masked with 15. A value of 10 then
                // stretches to 10 * 255 / 15 = 170.
                v = (s[bit >> 3] >> (8 - bits - int(bit & 7))) & maxv;
                if (scale) v = v * 255 / maxv;
            }
            d[i] = uint8_t(v);
        }
    }
    return out;
}

// Applies a /Decode array to 8-bit samples: each channel maps v to Dmin + v/255 (Dmax − Dmin).
void applydecode(Image& img, const std::vector<double>& dec) {
    const int ch = img.channels();
    // An absent or malformed array arrives here empty and leaves the samples as they are.
    if (dec.size() < size_t(2 * ch)) return;
    std::vector<std::array<uint8_t, 256>> tables;
    tables.resize(size_t(ch));
    bool identity = true;
    for (int k = 0; k < ch; ++k) {
        const double lo = dec[size_t(2 * k)], hi = dec[size_t(2 * k + 1)];
        if (lo != 0.0 || hi != 1.0) identity = false;
        for (int v = 0; v < 256; ++v) {
            // The array [1 0] inverts: v = 51 gives 1 + 0.2 * (0 − 1) = 0.8, stored as 204. The
            // clamp keeps ranges outside 0..1 from overflowing the byte.
            const double x = std::clamp(lo + v / 255.0 * (hi - lo), 0.0, 1.0);
            tables[size_t(k)][size_t(v)] = uint8_t(std::lround(x * 255.0));
        }
    }
    if (identity) return;
    const size_t n = img.pixels();
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < ch; ++k) {
            uint8_t& v = img.data[i * size_t(ch) + size_t(k)];
            v = tables[size_t(k)][v];
        }
}

// ---- CIE-based calibrated spaces to sRGB

using Mat3 = std::array<double, 9>;  // row-major

// The product applies b first and a second, so chains of mul read from right to left.
Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[size_t(3 * i + j)] += a[size_t(3 * i + k)] * b[size_t(3 * k + j)];
    return r;
}

// Bradford chromatic adaptation from the white point w to D65.
Mat3 adapttod65(const std::array<double, 3>& w) {
    static const Mat3 brad{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    static const Mat3 bradinv{0.9869929, -0.1470543, 0.1599627, 0.4323053, 0.5183603, 0.0492912,
                              -0.0085287, 0.0400428, 0.9684867};
    const std::array<double, 3> d65{0.95047, 1.0, 1.08883};
    auto cone = [&](const std::array<double, 3>& x) {
        return std::array<double, 3>{brad[0] * x[0] + brad[1] * x[1] + brad[2] * x[2],
                                     brad[3] * x[0] + brad[4] * x[1] + brad[5] * x[2],
                                     brad[6] * x[0] + brad[7] * x[1] + brad[8] * x[2]};
    };
    const auto s = cone(w), d = cone(d65);
    Mat3 scale{};
    // Index 4 * i walks the diagonal (0, 4, 8). A cone response of zero keeps the factor 1 instead
    // of dividing by zero.
    for (int i = 0; i < 3; ++i) scale[size_t(4 * i)] = s[size_t(i)] != 0.0 ? d[size_t(i)] / s[size_t(i)] : 1.0;
    return mul(bradinv, mul(scale, brad));
}

// Linear light 0..1 to an sRGB-encoded sample.
uint8_t srgbencode(double v) {
    // Without the clamp, out-of-gamut values would wrap round in the cast to a byte. A linear 0.5
    // encodes to about 0.735 and is stored as 188.
    v = std::clamp(v, 0.0, 1.0);
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    return uint8_t(std::lround(v * 255.0));
}

// CalRGB samples to sRGB: gamma per component, the space's matrix to XYZ, adaptation of
// its white point to D65, then XYZ to linear sRGB and sRGB encoding.
void calrgbtosrgb(Image& img, Obj params) {
    const auto wp = numbers(params.getKey("/WhitePoint"));
    auto gamma = numbers(params.getKey("/Gamma"));
    auto matrix = numbers(params.getKey("/Matrix"));
    // Arrays of the wrong length are replaced by PDF's defaults: linear gamma and an identity
    // matrix.
    if (gamma.size() != 3) gamma = {1, 1, 1};
    if (matrix.size() != 9) matrix = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::array<double, 3> white =
        wp.size() == 3 ? std::array<double, 3>{wp[0], wp[1], wp[2]} : std::array<double, 3>{0.95047, 1.0, 1.08883};
    // PDF's Matrix lists the XYZ of A, then of B, then of C: transposed into a row-major map.
    const Mat3 toxyz{matrix[0], matrix[3], matrix[6], matrix[1], matrix[4], matrix[7], matrix[2], matrix[5], matrix[8]};
    static const Mat3 xyztosrgb{3.2404542, -1.5371385, -0.4985314, -0.969266, 1.8760108,
                                0.041556,  0.0556434,  -0.2040259, 1.0572252};
    // Three conversions are folded into one matrix, so a pixel costs three table lookups, one
    // matrix product and three more lookups.
    const Mat3 m = mul(xyztosrgb, mul(adapttod65(white), toxyz));
    std::array<std::array<double, 256>, 3> lin;
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v) lin[size_t(k)][size_t(v)] = std::pow(v / 255.0, gamma[size_t(k)]);
    // There are 4097 entries because both ends count: a linear 1.0 rounds to index 4096. The table
    // replaces a pow call per sample.
    std::vector<uint8_t> encode(4097);
    for (int i = 0; i <= 4096; ++i) encode[size_t(i)] = srgbencode(i / 4096.0);
    const size_t n = img.pixels();
    // Steps by three samples, so the image must already be in RGB mode; the constructor tests that
    // before calling.
    for (size_t i = 0; i < n; ++i) {
        uint8_t* p = &img.data[3 * i];
        const double a = lin[0][p[0]], b = lin[1][p[1]], c = lin[2][p[2]];
        for (int k = 0; k < 3; ++k) {
            const double v = std::clamp(m[size_t(3 * k)] * a + m[size_t(3 * k + 1)] * b + m[size_t(3 * k + 2)] * c, 0.0, 1.0);
            p[k] = encode[size_t(std::lround(v * 4096.0))];
        }
    }
}

// CalGray samples to sRGB-encoded grey: a neutral keeps its chromaticity through the
// adaptation, so only the gamma and the encoding remain.
void calgraytosrgb(Image& img, Obj params) {
    Obj g = params.getKey("/Gamma");
    const double gamma = g.isNumber() ? g.getNumericValue() : 1.0;
    std::array<uint8_t, 256> table;
    // Grey has one component, so 256 entries cover every input and the loop over the pixels is a
    // plain lookup.
    for (int v = 0; v < 256; ++v) table[size_t(v)] = srgbencode(std::pow(v / 255.0, gamma));
    for (auto& v : img.data) v = table[v];
}

// Colours stored pre-blended with a matte colour (black when none is given) by their
// opacity back to the colours themselves: c = m + (c' - m) / a. Fully transparent pixels
// keep what they hold.
void unblend(Image& img, const Image& opacity, const std::vector<double>& matte) {
    const int ch = img.channels();
    std::array<int, 4> m{};
    if (matte.size() >= size_t(ch))
        for (int k = 0; k < ch; ++k) m[size_t(k)] = int(std::lround(std::clamp(matte[size_t(k)], 0.0, 1.0) * 255.0));
    const size_t n = img.pixels();
    for (size_t i = 0; i < n; ++i) {
        const int a = opacity.data[i];
        if (a == 0 || a == 255) continue;
        uint8_t* p = &img.data[i * size_t(ch)];
        for (int k = 0; k < ch; ++k) {
            const int mk = m[size_t(k)];
            p[k] = uint8_t(std::clamp(mk + int(std::lround((p[k] - mk) * 255.0 / a)), 0, 255));
        }
    }
}

// The names of a stream's filters in order (a single name or an array of them).
std::vector<std::string> filternames(Obj dict) {
    std::vector<std::string> filters;
    Obj f = dict.getKey("/Filter");
    if (f.isName()) filters.push_back(f.getName());
    else if (f.isArray())
        for (auto& x : f.getArrayAsVector()) filters.push_back(x.isName() ? x.getName() : x.unparse());
    return filters;
}

bool isimagecodec(const std::string& filter) { return filter == "/DCTDecode" || filter == "/JPXDecode"; }

// The DCT or JPX data of an image whose last filter is one of them: the stored bytes,
// with any filters before it (ASCIIHex, Flate...) decoded by qpdf within the decode limit.
// Nothing when qpdf cannot apply those filters.
std::optional<std::string> codecdata(Obj xobj, const std::vector<std::string>& filters) {
    const std::string stored = bytes(xobj.getRawStreamData());
    if (filters.size() == 1) return stored;
    // The filters before the image codec, on a stream of their own in a scratch document,
    // so that the image's dictionary is left alone.
    Obj parms = xobj.getDict().getKey("/DecodeParms");
    Obj before = Obj::newArray(), beforeparms = Obj::newArray();
    for (size_t i = 0; i + 1 < filters.size(); ++i) {
        before.appendItem(Obj::newName(filters[i]));
        Obj p = parms.isArray() && int(i) < parms.getArrayNItems() ? parms.getArrayItem(int(i)) : Obj::newNull();
        beforeparms.appendItem(p.isDictionary() ? Obj::parse(p.unparseResolved()) : Obj::newNull());
    }
    QPDF scratch;
    scratch.emptyPDF();
    Obj s = scratch.newStream();
    s.replaceStreamData(stored, before, beforeparms);
    DecodeResult r = decodelimited(s, max_decoded_bytes);
    if (!r.attempted) return std::nullopt;
    if (!r.ok) throw ValueError(fmt::format("its {} data is damaged{}", before.unparse(), r.error.empty() ? "" : ": " + r.error));
    return std::move(r.data);
}

const char* codecname(ImageCodec c) { return c == ImageCodec::Jpx ? "JPEG 2000" : "JPEG"; }

// The header of DCT or JPX data against the image's size; a message without the label.
std::optional<std::string> headerproblem(const ImageHeader& hd, int width, int height) {
    if (hd.width != width || hd.height != height)
        return fmt::format("its {} data is {} x {} pixels, its dictionary says {} x {}", codecname(hd.codec), hd.width,
                           hd.height, width, height);
    if (hd.decodedbytes > max_decoded_bytes)
        return fmt::format("its {} data of {} x {} pixels decodes to more than {} MB", codecname(hd.codec), hd.width,
                           hd.height, max_decoded_bytes >> 20);
    return std::nullopt;
}

std::string imagelabel(Obj xobj) {
    const auto og = xobj.getObjGen();
    return og.isIndirect() ? fmt::format("image {} {}", og.getObj(), og.getGen()) : "image";
}

// Said once in a process, on standard error: a document full of fax images would
// otherwise repeat it for every one.
void noteccittfax() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) std::fputs("No CCITTFaxDecode support yet\n", stderr);
}

// Reads sample i (0-based, counting components) of a row of packed `bits`-bit samples.
inline unsigned rawsample(const uint8_t* row, size_t i, int bits) {
    switch (bits) {
    case 8: return row[i];
    case 16: return unsigned(row[2 * i]) << 8 | row[2 * i + 1];
    default: {
        const size_t bit = i * size_t(bits);
        return (unsigned(row[bit >> 3]) >> (8 - bits - int(bit & 7))) & ((1u << bits) - 1);
    }
    }
}

}  // namespace

std::optional<Mode> img_modes(const std::string& family) {
    // Keys keep their leading slash, the form in which getName returns a name.
    static const std::map<std::string, Mode> table{
        {"/DeviceRGB", Mode::RGB},   {"/DefaultRGB", Mode::RGB},   {"/CalRGB", Mode::RGB},
        {"/DeviceCMYK", Mode::CMYK}, {"/DefaultCMYK", Mode::CMYK}, {"/CalCMYK", Mode::CMYK},
        {"/DeviceGray", Mode::L},    {"/DefaultGray", Mode::L},    {"/CalGray", Mode::L},
        {"/LAB", Mode::LAB},         {"/Lab", Mode::LAB},          {"/Indexed", Mode::P},
    };
    auto it = table.find(family);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

Image DCTDecode(std::string_view data) { return decodeimage(data); }


// ---------------------------------------------------------------------------------------
// Decoding

bool colourincodestream(QPDFObjectHandle dict) {
    if (!dict.isDictionary() || !dict.getKey("/ColorSpace").isNull()) return false;
    Obj mask = dict.getKey("/ImageMask");
    if (mask.isBool() && mask.getBoolValue()) return false;
    const auto filters = filternames(dict);
    return !filters.empty() && filters.back() == "/JPXDecode";
}

std::optional<std::string> imageheaderproblem(QPDFObjectHandle xobj) {
    if (!xobj.isStream()) return std::nullopt;
    Obj dict = xobj.getDict();
    const auto filters = filternames(dict);
    if (filters.empty() || !isimagecodec(filters.back())) return std::nullopt;
    Obj w = dict.getKey("/Width"), h = dict.getKey("/Height");
    if (!w.isInteger() || !h.isInteger()) return std::nullopt;
    const std::string label = imagelabel(xobj);
    try {
        auto data = codecdata(xobj, filters);
        if (!data) return std::nullopt;
        auto problem = headerproblem(readimageheader(*data), w.getIntValueAsInt(), h.getIntValueAsInt());
        if (problem) return label + ": " + *problem;
    } catch (const std::exception& e) {
        return label + ": " + e.what();
    }
    return std::nullopt;
}

void PDFImage::setcolorspace(QPDFObjectHandle space) {
    // cs holds the family name that the branches in this class compare, so it has to change
    // whenever colorspace does.
    colorspace = space;
    cs = family(space);
}

PDFImage::PDFImage(QPDFObjectHandle xobj, ImageReadOptions options) : source_(xobj) {
    label_ = imagelabel(xobj);
    if (!xobj.isStream()) throw ValueError(label_ + ": not a stream");
    Obj dict = xobj.getDict();
    try {
        colorspace = dict.getKey("/ColorSpace");
        cs = family(colorspace);

        if (cs == "/ICCBased") {
            Obj prof = colorspace.isArray() && colorspace.getArrayNItems() > 1 ? colorspace.getArrayItem(1)
                                                                                : Obj::newNull();
            if (!prof.isStream()) throw ValueError("its /ICCBased colour space has no profile stream");
            std::string data;
            try {
                data = bytes(prof.getStreamData(qpdf_dl_generalized));
            } catch (const std::exception& e) {
                throw ValueError(fmt::format("cannot decompress its ICC profile: {}", e.what()));
            }
            icc = IccProfile::read(data);
            log()->debug("{}: ICC profile \"{}\", {} components, {} bytes", label_, icc.description(),
                         icc.components(), data.size());
        }

        auto integer = [&](const char* key, bool required) -> int {
            Obj v = dict.getKey(key);
            if (v.isInteger()) return v.getIntValueAsInt();
            if (v.isReal() && v.getNumericValue() == std::floor(v.getNumericValue()) &&
                std::fabs(v.getNumericValue()) < 2e9)
                return int(v.getNumericValue());
            if (required) throw TypeError(fmt::format("{}: missing or non-integer {}", label_, key));
            return 0;
        };
        const bool stencil = dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue();
        height = integer("/Height", true);
        width = integer("/Width", true);
        checkimagesize(width, height);

        const std::vector<std::string> filters = filternames(dict);
        Obj f = dict.getKey("/Filter");
        filt = filters.size() == 1 ? filters[0] : f.isNull() ? std::string() : f.unparse();
        const std::string last = filters.empty() ? std::string() : filters.back();

        bits = integer("/BitsPerComponent", !stencil && last != "/JPXDecode");
        if (stencil) {
            if (bits == 0) bits = 1;
            log()->debug("{}: stencil mask, samples not decoded", label_);
            return;
        }

        if (std::find(filters.begin(), filters.end(), "/CCITTFaxDecode") != filters.end()) {
            noteccittfax();
            return;
        }
        if (isimagecodec(last)) {
            auto data = codecdata(xobj, filters);
            if (!data) {
                log()->debug("{}: filter {} is not decoded; no pixels", label_, filt);
                return;
            }
            decodecoded(*data, dict, options);
        } else {
            DecodeResult dr = decodelimited(xobj, max_decoded_bytes);
            if (!filters.empty() && !dr.attempted) {
                log()->debug("{}: filter {} is not decoded; no pixels", label_, filt);
                return;
            }
            if (!dr.ok) throw ValueError(fmt::format("its {} data is damaged{}", filt, dr.error.empty() ? "" : ": " + dr.error));
            decodesamples(std::move(dr.data), dict);
        }

        if (img && cs == "/CalRGB" && img->mode == Mode::RGB && colorspace.isArray() &&
            colorspace.getArrayNItems() > 1) {
            calrgbtosrgb(*img, colorspace.getArrayItem(1));
            setcolorspace(Obj::newName("/DeviceRGB"));
        } else if (img && cs == "/CalGray" && (img->mode == Mode::L || img->mode == Mode::One) &&
                   colorspace.isArray() && colorspace.getArrayNItems() > 1) {
            img->mode = Mode::L;
            calgraytosrgb(*img, colorspace.getArrayItem(1));
            setcolorspace(Obj::newName("/DeviceGray"));
        }
        if (img)
            log()->debug("{}: {} x {} {} from {} ({})", label_, width, height, modename(img->mode),
                         filt.empty() ? "raw samples" : filt, cs.empty() ? "no colour space" : cs);
    } catch (const Error& e) {
        const std::string msg = e.what();
        if (msg.rfind(label_, 0) == 0) throw;
        if (dynamic_cast<const TypeError*>(&e)) throw TypeError(label_ + ": " + msg);
        throw ValueError(label_ + ": " + msg);
    } catch (const std::exception& e) {
        // qpdf's own errors (damaged objects and streams)
        throw ValueError(label_ + ": " + e.what());
    }
}

void PDFImage::decodecoded(const std::string& data, QPDFObjectHandle dict, ImageReadOptions options) {
    const ImageHeader hd = readimageheader(data);
    if (auto problem = headerproblem(hd, width, height)) throw ValueError(*problem);
    lossy_ = true;
    sourcebytes_ = data.size();
    sourcechannels_ = modechannels(hd.mode);
    const auto decode = numbers(dict.getKey("/Decode"));
    if (hd.codec == ImageCodec::Jpx) {
        // The data's opacity is the image's soft mask only when /SMaskInData asks for it,
        // and an /SMask of its own overrides it.
        Obj indata = dict.getKey("/SMaskInData");
        const int smaskindata = indata.isInteger() && !dict.hasKey("/SMask") ? indata.getIntValueAsInt() : 0;
        img = decodejpx(data, max_decoded_bytes, smaskindata == 1 || smaskindata == 2 ? &opacity_ : nullptr);
        // A JPX image may leave its colour to the codestream.
        if (colorspace.isNull())
            setcolorspace(Obj::newName(img->mode == Mode::CMYK ? "/DeviceCMYK"
                                       : img->mode == Mode::RGB ? "/DeviceRGB"
                                                                : "/DeviceGray"));
        if (smaskindata == 2 && !opacity_.empty()) unblend(*img, opacity_, numbers(dict.getKey("/Matte")));
    } else {
        quality_ = hd.quality;
        subsampled_ = hd.subsampled;
        // Straight to luma only where nothing else would act on the colour channels first.
        const bool grey = options.grey && hd.mode == Mode::RGB && decode.empty() &&
                          (cs.empty() || cs == "/DeviceRGB" || cs == "/DefaultRGB");
        // PDF takes JPEG samples as stored; /Decode says whether they are inverted.
        img = decodejpeg(data, {.adobeinvert = false, .grey = grey, .maxbytes = max_decoded_bytes});
        if (grey) setcolorspace(Obj::newName("/DeviceGray"));
    }
    if (bits == 0) bits = 8;
    if (img->mode == Mode::LAB || cs == "/Indexed") return;
    readkeymask(std::string_view(reinterpret_cast<const char*>(img->data.data()), img->data.size()), img->channels(),
                8, dict);
    applydecode(*img, decode);
}

void PDFImage::readkeymask(std::string_view samples, int ncomp, int depth, QPDFObjectHandle dict) {
    const auto ranges = numbers(dict.getKey("/Mask"));
    if (ranges.empty()) return;
    if (ranges.size() < size_t(2 * ncomp)) {
        log()->debug("{}: colour-key mask of {} numbers for {} components ignored", label_, ranges.size(), ncomp);
        return;
    }
    const size_t perrow = size_t(width) * size_t(ncomp);
    const size_t stride = (perrow * size_t(depth) + 7) / 8;
    const auto* src = reinterpret_cast<const uint8_t*>(samples.data());
    keymask_.assign(size_t(width) * size_t(height), 0);
    for (size_t y = 0; y < size_t(height); ++y) {
        const uint8_t* row = src + y * stride;
        for (size_t x = 0; x < size_t(width); ++x) {
            bool inside = true;
            for (int k = 0; k < ncomp && inside; ++k) {
                const double v = rawsample(row, x * size_t(ncomp) + size_t(k), depth);
                inside = ranges[size_t(2 * k)] <= v && v <= ranges[size_t(2 * k + 1)];
            }
            keymask_[y * size_t(width) + x] = inside;
        }
    }
}

void PDFImage::decodesamples(std::string data, QPDFObjectHandle dict) {
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) {
        log()->debug("{}: {} bits per component not decoded; no pixels", label_, bits);
        return;
    }
    const auto decode = numbers(dict.getKey("/Decode"));
    const bool indexed = cs == "/Indexed";
    const auto mode = indexed ? std::optional<Mode>(Mode::P) : spacemode(colorspace);
    if (!mode) {
        log()->debug("{}: colour space {} not decoded; no pixels", label_, cs.empty() ? "(none)" : cs);
        return;
    }
    const int ncomp = modechannels(*mode);
    const size_t need = (size_t(width) * size_t(ncomp) * size_t(bits) + 7) / 8 * size_t(height);
    // The samples, and the pixels made of them (a palette entry takes up to 4 bytes), count
    // against the limit of a decoded stream, however short the stream itself is.
    const size_t pixelbytes = size_t(width) * size_t(height) * size_t(indexed ? 4 : ncomp);
    if (std::max(need, pixelbytes) > max_decoded_bytes)
        throw ValueError(fmt::format("its {} x {} pixels would take more than {} MB", width, height,
                                     max_decoded_bytes >> 20));
    // Samples that stop short are filled as viewers fill them, with the bytes a stream
    // gives past its end (0xFF).
    if (data.size() < need) {
        warnings.push_back(fmt::format("{}: its sample data stop after {} of {} bytes; the rest is filled as viewers "
                                       "show it",
                                       label_, data.size(), need));
        data.resize(need, '\xFF');
    }
    readkeymask(data, ncomp, bits, dict);
    if (indexed) {
        if (!colorspace.isArray() || colorspace.getArrayNItems() < 4) throw ValueError("malformed /Indexed colour space");
        Obj base = colorspace.getArrayItem(1);
        Obj hiobj = colorspace.getArrayItem(2);
        Obj lookup = colorspace.getArrayItem(3);
        const auto bmode = spacemode(base);
        if (!bmode || *bmode == Mode::P || !hiobj.isInteger()) {
            log()->debug("{}: palette over {} not decoded; no pixels", label_, family(base));
            keymask_.clear();
            return;
        }
        const int hival = std::clamp(hiobj.getIntValueAsInt(), 0, 255);
        const int nb = modechannels(*bmode);
        std::string table;
        if (lookup.isString()) table = lookup.getStringValue();
        else if (lookup.isStream()) table = bytes(lookup.getStreamData(qpdf_dl_generalized));
        else throw ValueError("its palette is neither a string nor a stream");
        // A short palette reads as black beyond its end rather than past the buffer.
        std::vector<uint8_t> pal(size_t(hival + 1) * size_t(nb), 0);
        std::copy_n(table.begin(), std::min(table.size(), pal.size()), pal.begin());

        Samples idx = unpack(data, width, height, 1, bits, false);
        if (decode.size() >= 2 && !(decode[0] == 0 && decode[1] == (1 << bits) - 1)) {
            const int maxv = (1 << bits) - 1;
            for (auto& v : idx)
                v = uint8_t(std::clamp(std::lround(decode[0] + v * (decode[1] - decode[0]) / maxv), 0L, 255L));
        }
        Image out(*bmode, width, height);
        const size_t n = out.pixels();
        for (size_t i = 0; i < n; ++i) {
            const size_t e = size_t(std::min<int>(idx[i], hival)) * size_t(nb);
            for (int k = 0; k < nb; ++k) out.data[i * size_t(nb) + size_t(k)] = pal[e + size_t(k)];
        }
        img = std::move(out);
        setcolorspace(base);
        return;
    }
    if (*mode == Mode::L && bits == 1) {
        img = frombytes(Mode::One, width, height, data);
    } else {
        Image out;
        out.mode = *mode;
        out.width = width;
        out.height = height;
        out.data = unpack(data, width, height, modechannels(*mode), bits, true);
        img = std::move(out);
    }
    if (*mode != Mode::LAB) applydecode(*img, decode);
}

// ---------------------------------------------------------------------------------------
// Encoding

namespace {

// What re-encoding a JPEG or JPEG 2000 source as JPEG takes from it.
struct JpegSource {
    int quality = 0;  // estimated from its tables; 0 unknown
    bool subsampled = false;
    size_t bytes = 0;
    int channels = 0;
};

// The JPEG quality for re-encoding `pix`, made from `from`.
int jpegquality(const Image& pix, const JpegSource& from) {
    // The source's own quality: finer would only add bytes, coarser new losses. A JPEG 2000
    // source has no quality to read and gets a high one.
    const int source = from.quality ? from.quality : 90;
    // A CMYK picture of an RGB photograph carries two channels at full resolution where
    // its source had one, and at the source's quality takes about twice its bytes. Then the
    // quality is the highest that keeps it within half as much again as the source, judged
    // from every eighth band of its rows (aiming at 1.4 times, as the bands guess low).
    if (pix.channels() <= from.channels || from.bytes == 0) return source;
    constexpr int band = 16, every = 8;
    Image sample;
    if (pix.height < band * every) {
        sample = pix;
    } else {
        sample = Image(pix.mode, pix.width, pix.height / (band * every) * band);
        const size_t rowbytes = size_t(pix.width) * size_t(pix.channels());
        for (int y = 0; y < sample.height; ++y)
            std::memcpy(sample.row(y), pix.row(y / band * band * every + y % band), rowbytes);
    }
    const double budget = double(from.bytes) * 1.4 + 2048;
    auto fits = [&](int q) {
        const double bytes = double(encodejpeg(sample, {.quality = q, .subsample = from.subsampled}).size());
        return bytes * pix.height / sample.height <= budget;
    };
    if (fits(source)) return source;
    // The largest quality in 50..source that fits (50 when none does).
    int lo = 50, hi = source - 1;
    while (lo < hi) {
        const int mid = (lo + hi + 1) / 2;
        if (fits(mid)) lo = mid;
        else hi = mid - 1;
    }
    return lo;
}

// The number of CPUs this process may run on.
unsigned usablecpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

std::atomic<int> background{-1};  // -1: decided by the CPUs on first use

// One JPEG encoding of a converted image, made on a second thread while the colour pass
// goes on to the next image, as a pipe of a decoder and an encoder would overlap them. At
// most one runs at a time: a new one waits for the last, so that no more than two images'
// pixels are held at once. The bytes are the same as those of an encoding made in place.
class JpegJob {
public:
    // Waits for the last job: called before the pixels of the next are gathered.
    static void waitforlast() {
        std::lock_guard lock(m_);
        if (last_.valid()) last_.wait();
    }

    // A copy of the pixels to encode, in the buffer of the last job where it is large
    // enough: a fresh buffer of a large image costs a page fault for every 4 KiB of it.
    static Image copy(const Image& pixels) {
        Image out;
        {
            std::lock_guard lock(sparem_);
            out = std::move(spare_);
        }
        out = pixels;
        return out;
    }

    JpegJob(Image pixels, JpegSource from, std::string label)
        : label_(std::move(label)), pix_(std::move(pixels)), from_(from) {
        auto work = [this] {
            const int quality = jpegquality(pix_, from_);
            bytes_ = encodejpeg(std::move(pix_), {.quality = quality, .subsample = from_.subsampled});
            // Not held until the file is written, but kept for the next job.
            std::lock_guard lock(sparem_);
            spare_ = std::move(pix_);
            pix_ = Image();
        };
        int on = background.load();
        if (on < 0) {
            on = usablecpus() > 1 ? 1 : 0;
            background.store(on);
        }
        // A thread costs more than encoding a small picture.
        if (!on || pix_.pixels() < minpixels) {
            work();
            return;
        }
        std::lock_guard lock(m_);
        if (last_.valid()) last_.wait();
        try {
            done_ = std::async(std::launch::async, work).share();
        } catch (const std::system_error&) {
            work();  // no thread to be had: made here instead
            return;
        }
        last_ = done_;
    }
    JpegJob(const JpegJob&) = delete;
    JpegJob& operator=(const JpegJob&) = delete;
    ~JpegJob() {
        if (done_.valid()) done_.wait();
    }

    // The encoded bytes, once they are made; an encoding error is raised here.
    const std::string& bytes() {
        if (done_.valid()) {
            done_.get();
            if (!logged_) log()->debug("{}: new stream of {} bytes, JPEG", label_, bytes_.size());
            logged_ = true;
        }
        return bytes_;
    }

private:
    static constexpr size_t minpixels = size_t(1) << 18;
    static inline std::mutex m_;
    static inline std::shared_future<void> last_;
    static inline std::mutex sparem_;  // never held while waiting for a job
    static inline Image spare_;
    std::string label_;
    Image pix_;
    JpegSource from_;
    std::string bytes_;
    std::shared_future<void> done_;
    bool logged_ = false;
};

}  // namespace

void encodeinbackground(bool on) { background.store(on ? 1 : 0); }

namespace {

// A mask image of the picture's size, its samples raw (the writer compresses them).
Obj maskstream(QPDF& owner, const Image& mask) {
    Obj stream = Obj::newStream(&owner, tobytes(mask));
    Obj d = stream.getDict();
    d.replaceKey("/Type", Obj::newName("/XObject"));
    d.replaceKey("/Subtype", Obj::newName("/Image"));
    d.replaceKey("/Width", Obj::newInteger(mask.width));
    d.replaceKey("/Height", Obj::newInteger(mask.height));
    if (mask.mode == Mode::One) {
        d.replaceKey("/ImageMask", Obj::newBool(true));
        d.replaceKey("/BitsPerComponent", Obj::newInteger(1));
    } else {
        d.replaceKey("/ColorSpace", Obj::newName("/DeviceGray"));
        d.replaceKey("/BitsPerComponent", Obj::newInteger(8));
    }
    d.replaceKey("/Binary", Obj::newBool(true));
    return stream;
}

}  // namespace

QPDFObjectHandle PDFImage::keymaskstream(QPDF& owner) const {
    // A stencil mask of the pixels the colour key masked out: its 1 bits are not painted.
    Image mask(Mode::One, width, height);
    for (size_t i = 0; i < keymask_.size(); ++i) mask.data[i] = keymask_[i] ? 255 : 0;
    return maskstream(owner, mask);
}

QPDFObjectHandle PDFImage::asXobj() const {
    if (!img) throw ValueError(label_ + ": no pixels to encode");
    QPDF* owner = source_.getOwningQPDF();
    if (!owner) throw ValueError(label_ + ": does not belong to a document");

    Obj space = colorspace;
    if (space.isNull()) {
        const Mode m = img->mode;
        space = Obj::newName(m == Mode::CMYK ? "/DeviceCMYK" : m == Mode::RGB ? "/DeviceRGB" : "/DeviceGray");
    }
    Obj dict = Obj::newDictionary();
    dict.replaceKey("/Height", Obj::newInteger(height));
    dict.replaceKey("/Width", Obj::newInteger(width));
    dict.replaceKey("/Subtype", Obj::newName("/Image"));
    dict.replaceKey("/Type", Obj::newName("/XObject"));
    dict.replaceKey("/ColorSpace", space);
    // Transparency belongs to the picture, not to its colours: dropping it would paint
    // the masked-out area.
    Obj srcobj = source_;
    Obj src = srcobj.getDict();
    if (src.hasKey("/SMask")) dict.replaceKey("/SMask", src.getKey("/SMask"));
    else if (!opacity_.empty()) dict.replaceKey("/SMask", maskstream(*owner, opacity_));
    if (src.getKey("/Mask").isStream()) dict.replaceKey("/Mask", src.getKey("/Mask"));
    if (!keymask_.empty()) dict.replaceKey("/Mask", keymaskstream(*owner));
    if (src.getKey("/Interpolate").isBool()) dict.replaceKey("/Interpolate", src.getKey("/Interpolate"));

    std::string data;
    const char* kind;
    int depth = 8;
    std::shared_ptr<JpegJob> jpeg;
    const size_t n = size_t(width) * size_t(height);
    if (!spotc.empty()) {
        if (spotb.size() < n || spotc.size() < n) throw ValueError(label_ + ": duotone channels are short");
        data.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
            data[2 * i] = char(colourpx::to8(spotb[i]));
            data[2 * i + 1] = char(colourpx::to8(spotc[i]));
        }
        kind = "black and spot tint";
    } else {
        Image grey;
        const Image* pix = &*img;
        if (!spotb.empty()) {
            if (spotb.size() < n) throw ValueError(label_ + ": black channel is short");
            grey = Image(Mode::L, width, height);
            for (size_t i = 0; i < n; ++i) grey.data[i] = colourpx::to8(spotb[i]);
            pix = &grey;
        }
        // JPEG cannot hold Lab, nor the exact samples a colour key picks out; and what came
        // in lossless is not made lossy.
        if (lossy_ && keymask_.empty() && pix->mode != Mode::LAB) {
            if (pix->empty()) throw ValueError(label_ + ": no pixels to encode");
            // The last image's pixels are let go before these are copied.
            JpegJob::waitforlast();
            if (pix->mode == Mode::CMYK) {
                // Stored inverted with an Adobe marker, as Adobe's applications and most
                // producers write CMYK JPEG; the Decode array gives readers the true ink.
                dict.replaceKey("/Decode", Obj::parse("[1 0 1 0 1 0 1 0]"));
            }
            jpeg = std::make_shared<JpegJob>(pix == &grey ? std::move(grey) : JpegJob::copy(*pix),
                                             JpegSource{quality_, subsampled_, sourcebytes_, sourcechannels_}, label_);
            kind = "JPEG";
        } else {
            if (pix->mode == Mode::One) depth = 1;
            data = tobytes(*pix);
            kind = "raw samples";
        }
    }
    dict.replaceKey("/BitsPerComponent", Obj::newInteger(depth));
    Obj stream = Obj::newStream(owner);
    stream.replaceDict(dict);
    if (jpeg) {
        // The writer asks for the bytes when it comes to the stream, by when they are made.
        stream.replaceStreamData(
            [jpeg](Pipeline* p) {
                const std::string& d = jpeg->bytes();
                p->write(reinterpret_cast<const unsigned char*>(d.data()), d.size());
                p->finish();
            },
            Obj::newName("/DCTDecode"), Obj::newNull());
    } else {
        stream.replaceStreamData(data, Obj::newNull(), Obj::newNull());
        stream.getDict().replaceKey("/Binary", Obj::newBool(true));
        log()->debug("{}: new stream of {} bytes, {}", label_, data.size(), kind);
    }
    return stream;
}

// ---------------------------------------------------------------------------------------
// Colour operations

bool PDFImage::tosrgb() {
    if (!img) return false;
    // Only RGB pixels with a valid three-component profile are transformed. Grey and CMYK keep
    // their samples and just take the matching device name.
    if (cs == "/ICCBased") {
        if (img->mode == Mode::RGB && icc.valid() && icc.components() == 3) {
            cmsHPROFILE out = cmsCreate_sRGBProfile();
            cmsHTRANSFORM t = cmsCreateTransform(icc.handle(), TYPE_RGB_8, out, TYPE_RGB_8,
                                                 INTENT_RELATIVE_COLORIMETRIC, 0);
            cmsCloseProfile(out);
            if (t) {
                // Input and output have the same 8-bit layout, so the transform can run in place.
                cmsDoTransform(t, img->data.data(), img->data.data(), cmsUInt32Number(img->pixels()));
                cmsDeleteTransform(t);
            }
        }
        const Mode m = img->mode;
        if (m != Mode::RGB && m != Mode::CMYK && m != Mode::L && m != Mode::One) return false;
        setcolorspace(Obj::newName(m == Mode::RGB ? "/DeviceRGB" : m == Mode::CMYK ? "/DeviceCMYK" : "/DeviceGray"));
        return true;
    }
    if (img->mode == Mode::LAB) {
        Obj params = colorspace.isArray() && colorspace.getArrayNItems() > 1 ? colorspace.getArrayItem(1) : Obj::newNull();
        auto wp = numbers(params.isDictionary() ? params.getKey("/WhitePoint") : Obj::newNull());
        auto r = numbers(params.isDictionary() ? params.getKey("/Range") : Obj::newNull());
        if (r.size() != 4) r = {-100, 100, -100, 100};
        if (wp.size() != 3) wp = {0.9642, 1.0, 0.8249};
        const double sum = wp[0] + wp[1] + wp[2];
        // lcms wants the white point as chromaticities. The default white sums to 2.7891, giving x
        // = 0.3457 and y = 0.3585.
        cmsCIExyY white{wp[0] / sum, wp[1] / sum, 1.0};
        cmsHPROFILE lab = cmsCreateLab4Profile(&white), out = cmsCreate_sRGBProfile();
        cmsHTRANSFORM t = cmsCreateTransform(lab, TYPE_Lab_DBL, out, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0);
        cmsCloseProfile(lab);
        cmsCloseProfile(out);
        if (!t) return false;
        Image rgb(Mode::RGB, width, height);
        // Only one row is widened at a time, as doubles take 24 bytes a pixel.
        std::vector<double> row(3 * size_t(width));
        for (size_t y = 0; y < size_t(height); ++y) {
            const uint8_t* p = img->data.data() + y * size_t(width) * 3;
            for (size_t i = 0; i < size_t(width); ++i) {
                row[3 * i] = p[3 * i] / 255.0 * 100.0;
                // Bytes are spread over the space's range: 204 with −100..100 gives −100 + 0.8 *
                // 200 = 60.
                row[3 * i + 1] = r[0] + p[3 * i + 1] / 255.0 * (r[1] - r[0]);
                row[3 * i + 2] = r[2] + p[3 * i + 2] / 255.0 * (r[3] - r[2]);
            }
            cmsDoTransform(t, row.data(), rgb.data.data() + y * size_t(width) * 3, cmsUInt32Number(width));
        }
        cmsDeleteTransform(t);
        img = std::move(rgb);
        setcolorspace(Obj::newName("/DeviceRGB"));
        return true;
    }
    return false;
}

bool PDFImage::rgb_black() {
    // A filled spotb means duotone has already chosen the output planes and their space, which a
    // change here would contradict.
    if (!img || img->mode != Mode::RGB || !spotb.empty()) return false;
    if (!isneutralrgb(*img)) return false;
    // After the neutral test blue lies within 2 levels of red, so it can stand for the grey: (100,
    // 101, 99) becomes 99.
    img = channelimage(*img, 2);
    setcolorspace(Obj::newName("/DeviceGray"));
    return true;
}

void PDFImage::rgb_cmyk(double maxsat) {
    if (!img) return;
    if (img->mode != Mode::RGB && img->mode != Mode::L && img->mode != Mode::One) {
        log()->debug("{}: a {} image is not converted to CMYK", label_, modename(img->mode));
        return;
    }
    // The threshold 0.01 covers levels 0 to 2, so (2, 1, 0) gets black ink only. A maxsat of 1 or
    // less turns the ink limit off.
    img = rgbtocmyk(*img, 0.01f, float(maxsat));
    setcolorspace(Obj::newName("/DeviceCMYK"));
}

bool PDFImage::cmyk_black() {
    if (!img || img->mode != Mode::CMYK) return false;
    if (!isneutralcmyk(*img)) return false;
    // The test has shown K to be at most 2 and C, M and Y to be close, so Y and K suffice: (100,
    // 101, 100, 1) becomes 255 − 100 = 155.
    img = cmykgreylevel(*img);
    setcolorspace(Obj::newName("/DeviceGray"));
    return true;
}

void PDFImage::cmyk_maxsat(double maxsat) {
    // With maxsat 2.5, four full inks give the factor (2.5 − 1) / 3 = 0.5, so C, M and Y drop from
    // 255 to 127 and K stays.
    if (img && img->mode == Mode::CMYK) limitink(*img, float(maxsat));
}

std::optional<std::pair<double, double>> PDFImage::analyse(double hue, double hrange) const {
    // These two modes have no RGB reading, and huestats would throw on them.
    if (!img || img->mode == Mode::LAB || img->mode == Mode::P) return std::nullopt;
    const HueStats st = huestats(*img, float(hue), float(hrange));
    if (!st.anymatch) return std::nullopt;
    // Both maxima span the whole image and not just the pixels that matched the hue.
    return std::make_pair(double(st.maxs), double(st.maxv));
}

bool PDFImage::duotone(bool hashue, std::array<double, 3> hsv, double hrange, QPDFObjectHandle spotcspace,
                       QPDFObjectHandle blackcspace) {
    if (!img || img->mode == Mode::LAB || img->mode == Mode::P) return false;
    // The split is made in the same pass that tells whether the spot hue is present at
    // all; when it is not, the split is dropped for the plain value plane.
    if (hashue && hsv[1] != 0.0) {
        const HueStats st =
            duotonesplit(*img, {float(hsv[0]), float(hsv[1]), float(hsv[2])}, float(hrange), spotb, spotc);
        if (st.anymatch && st.maxs != 0.0f && st.maxv != 0.0f) {
            setcolorspace(spotcspace);
            return true;
        }
    }
    // A grey image is its own grey plane: its samples go out as they are.
    if (img->mode == Mode::L)
        spotb.clear();
    else
        lumaplane(*img, spotb);
    spotc.clear();
    setcolorspace(blackcspace);
    return false;
}

}  // namespace folvane::pdf
