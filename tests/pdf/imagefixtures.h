// Small image fixtures for the image tests: JPEG 2000 encoding with OpenJPEG, the PDF
// filters that qpdf decodes but does not write, one-page documents that show one image
// at one pixel per point, and renderings of them by Poppler (pdftoppm) and Ghostscript.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <openjpeg.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include "pdf/image.h"
#include "support/testsupport.h"

namespace imagefixtures {

using folvane::pdf::Image;
using folvane::pdf::Mode;
namespace fs = std::filesystem;

// Encodes an image losslessly as a JPEG 2000 codestream (or JP2 file) with OpenJPEG. An
// `opacity` image (L, the same size) becomes a last channel that a JP2 file defines as
// opacity.
inline std::string encodej2k(const Image& img, bool jp2, const Image* opacity = nullptr) {
    const int colour = img.channels(), nc = colour + (opacity ? 1 : 0);
    std::vector<opj_image_cmptparm_t> parms;
    parms.resize(size_t(nc));
    for (auto& p : parms) {
        std::memset(&p, 0, sizeof p);
        p.dx = p.dy = 1;
        p.w = OPJ_UINT32(img.width);
        p.h = OPJ_UINT32(img.height);
        p.prec = 8;
    }
    opj_image_t* j =
        opj_image_create(OPJ_UINT32(nc), parms.data(), colour == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    j->x1 = OPJ_UINT32(img.width);
    j->y1 = OPJ_UINT32(img.height);
    for (int k = 0; k < colour; ++k)
        for (size_t i = 0; i < img.pixels(); ++i) j->comps[k].data[i] = img.data[i * size_t(colour) + size_t(k)];
    if (opacity) {
        j->comps[colour].alpha = 1;
        for (size_t i = 0; i < img.pixels(); ++i) j->comps[colour].data[i] = opacity->data[i];
    }
    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.tcp_rates[0] = 0;  // lossless
    cp.cp_disto_alloc = 1;
    cp.numresolution = 2;  // tiny images allow few wavelet levels
    opj_codec_t* codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &cp, j);
    // JP2 writing seeks back to patch a box length, so writes land at a position.
    struct Sink {
        std::string out;
        size_t pos = 0;
    } sink;
    opj_stream_t* s = opj_stream_default_create(OPJ_FALSE);
    opj_stream_set_user_data(s, &sink, nullptr);
    opj_stream_set_write_function(s, [](void* buf, OPJ_SIZE_T n, void* u) -> OPJ_SIZE_T {
        auto* k = static_cast<Sink*>(u);
        if (k->out.size() < k->pos + n) k->out.resize(k->pos + n);
        k->out.replace(k->pos, n, static_cast<char*>(buf), n);
        k->pos += n;
        return n;
    });
    opj_stream_set_skip_function(s, [](OPJ_OFF_T n, void* u) -> OPJ_OFF_T {
        auto* k = static_cast<Sink*>(u);
        k->pos = size_t(OPJ_OFF_T(k->pos) + n);
        if (k->out.size() < k->pos) k->out.resize(k->pos);
        return n;
    });
    opj_stream_set_seek_function(s, [](OPJ_OFF_T n, void* u) -> OPJ_BOOL {
        auto* k = static_cast<Sink*>(u);
        k->pos = size_t(n);
        if (k->out.size() < k->pos) k->out.resize(k->pos);
        return OPJ_TRUE;
    });
    bool ok = opj_start_compress(codec, j, s) && opj_encode(codec, s) && opj_end_compress(codec, s);
    opj_stream_destroy(s);
    opj_destroy_codec(codec);
    opj_image_destroy(j);
    if (!ok) return {};
    return sink.out;
}

// ---- encoders of the PDF filters qpdf only decodes, and Flate

inline std::string deflate(const std::string& data) {
    uLongf n = compressBound(uLong(data.size()));
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()));
    out.resize(n);
    return out;
}


inline std::string asciihex(const std::string& data) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out + ">";
}

inline std::string ascii85(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 4) {
        const size_t n = std::min<size_t>(4, data.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? uint8_t(data[i + k]) : 0);
        if (n == 4 && v == 0) {
            out += 'z';
            continue;
        }
        char five[5];
        for (int k = 4; k >= 0; --k) {
            five[k] = char('!' + v % 85);
            v /= 85;
        }
        out.append(five, n + 1);
    }
    return out + "~>";
}

// Literal runs only: what matters is that the data must be decoded.
inline std::string runlength(const std::string& data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 128) {
        const size_t n = std::min<size_t>(128, data.size() - i);
        out += char(n - 1);
        out += data.substr(i, n);
    }
    return out + char(128);
}

// LZW codes of 9 bits, one per byte, with a clear code often enough that the table never
// grows to 10-bit codes.
inline std::string lzw(const std::string& data) {
    std::string out;
    uint32_t acc = 0;
    int nbits = 0;
    auto put = [&](unsigned code) {
        acc = acc << 9 | code;
        nbits += 9;
        while (nbits >= 8) {
            out += char((acc >> (nbits - 8)) & 0xFF);
            nbits -= 8;
        }
    };
    for (size_t i = 0; i < data.size(); ++i) {
        if (i % 200 == 0) put(256);
        put(uint8_t(data[i]));
    }
    put(257);
    if (nbits) out += char((acc << (8 - nbits)) & 0xFF);
    return out;
}

// ---- one-page documents and their renderings

// Writes a page of width × height points that paints the image XObject `make` returns at
// one pixel per point over a background fill of `background` (an "r g b rg" operation,
// empty for none); the image is resolved in the document being written.
inline void writeimagepage(const fs::path& path, int width, int height,
                           const std::function<QPDFObjectHandle(QPDF&)>& make, const std::string& background = "") {
    QPDF q;
    q.emptyPDF();
    auto page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + std::to_string(width) + " " +
                                        std::to_string(height) + "] /Resources << /XObject << >> >> >>");
    page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", make(q));
    std::string content = background.empty() ? "" : background + " 0 0 " + std::to_string(width) + " " +
                                                         std::to_string(height) + " re f ";
    content += "q " + std::to_string(width) + " 0 0 " + std::to_string(height) + " 0 0 cm /Im0 Do Q";
    page.replaceKey("/Contents", q.newStream(content));
    QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(q.makeIndirectObject(page)), false);
    const std::string name = path.string();
    QPDFWriter w(q, name.c_str());
    w.setDeterministicID(true);
    w.write();
}

// A binary PPM (P6) file as an RGB image; comment lines (Ghostscript writes one) skipped.
inline Image readppm(const fs::path& path) {
    const std::string d = testsupport::readfile(path);
    int fields[3] = {0, 0, 0};
    size_t at = 2;
    if (d.compare(0, 2, "P6") != 0) return {};
    for (int& f : fields) {
        while (at < d.size() && (std::isspace(static_cast<unsigned char>(d[at])) || d[at] == '#'))
            if (d[at] == '#') at = d.find('\n', at);
            else ++at;
        if (at >= d.size()) return {};
        f = std::atoi(d.c_str() + at);
        while (at < d.size() && std::isdigit(static_cast<unsigned char>(d[at]))) ++at;
    }
    if (fields[2] != 255 || at >= d.size()) return {};
    return folvane::pdf::frombytes(Mode::RGB, fields[0], fields[1], std::string_view(d).substr(at + 1));
}

enum class Renderer { Poppler, Ghostscript };

inline const char* renderername(Renderer r) { return r == Renderer::Poppler ? "Poppler" : "Ghostscript"; }

inline bool haverenderer(Renderer r) {
    return std::system(r == Renderer::Poppler ? "command -v pdftoppm >/dev/null 2>&1"
                                              : "command -v gs >/dev/null 2>&1") == 0;
}

// The first page at 72 pixels to the inch, without anti-aliasing of vector edges; empty
// when the renderer failed.
inline Image render(const fs::path& pdf, Renderer r) {
    const fs::path dir = pdf.parent_path();
    const std::string stem = pdf.stem().string() + (r == Renderer::Poppler ? ".poppler" : ".gs");
    testsupport::Outcome o =
        r == Renderer::Poppler
            ? testsupport::runprogram("pdftoppm", dir,
                                      {"-r", "72", "-singlefile", "-aa", "no", "-aaVector", "no",
                                       pdf.filename().string(), stem})
            : testsupport::runprogram("gs", dir,
                                      {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=ppmraw", "-r72",
                                       "-dTextAlphaBits=1", "-dGraphicsAlphaBits=1", "-sOutputFile=" + stem + ".ppm",
                                       pdf.filename().string()});
    if (o.status != 0) return {};
    return readppm(dir / (stem + ".ppm"));
}

// Mean absolute difference per sample of two images of the same mode and size (255 when
// they are not comparable).
inline double meandiff(const Image& a, const Image& b) {
    if (a.mode != b.mode || a.width != b.width || a.height != b.height || a.data.empty()) return 255;
    double sum = 0;
    for (size_t i = 0; i < a.data.size(); ++i) sum += std::abs(int(a.data[i]) - int(b.data[i]));
    return sum / double(a.data.size());
}

}  // namespace imagefixtures
