// PDFImage: one image XObject of a PDF decoded into pixels, the colour operations the
// page states run on it, and asXobj(), which encodes the current pixels as a new image
// XObject for the page to use instead of the old one.
//
// Decoding follows what a PDF reader would show, so that writing the pixels back changes
// nothing visible beyond JPEG's losses:
//  - every filter qpdf knows (Flate with PNG and TIFF predictors, LZW, RunLength, ASCII85,
//    ASCIIHex, and arrays of them) is decoded by qpdf within max_decoded_bytes, the stream
//    itself left as stored (a document holds no decoded copy of an image it may drop); DCT
//    and JPX data, alone or at the end of a filter array, go through our codecs after the
//    filters before them; CCITT fax, JBIG2 and unknown filters give no pixels;
//  - the header of DCT and JPX data is read first: a size that differs from /Width and
//    /Height, or samples that would take more than max_decoded_bytes, raise ValueError
//    before anything is decoded;
//  - samples of 1, 2, 4, 8 and 16 bits are widened to 8 bits; a /Decode array is applied
//    to the samples (so inverted Adobe CMYK JPEGs come out as true CMYK); sample data that
//    stop short are filled with 0xFF bytes, as viewers show them, with a warning;
//  - /Indexed images are looked up in their palette and take the base colour space;
//    /CalRGB and /CalGray images are converted to sRGB-encoded /DeviceRGB and /DeviceGray;
//    /ICCBased images take the mode of their profile's component count; /Lab images stay
//    Lab samples; a JPX image without /ColorSpace takes the device space of its codestream;
//  - /Separation, /DeviceN and unknown colour spaces, stencil masks and sample depths other
//    than the above give no pixels: the page keeps such an image as it is;
//  - a colour-key /Mask (ranges of raw samples) is read into a per-pixel mask;
//  - a JPX image's opacity channel is its soft mask under /SMaskInData 1 and 2 (with 2 its
//    colours were pre-blended with /Matte, black by default, and are unblended), and is
//    ignored otherwise or when the image has an /SMask.
// asXobj() keeps the image's soft mask (/SMask), a stencil /Mask stream and /Interpolate,
// writes a colour-key mask as the stencil mask of the pixels it masked, and a JPX image's
// opacity as an /SMask of raw grey samples. What came in
// lossless goes out lossless (raw samples, Flate-compressed by the writer); what came in
// as JPEG or JPEG 2000 goes out as JPEG, at the quality and chroma resolution of the source
// JPEG (lower where that would take more than half as many bytes again as the source, as a
// CMYK JPEG of an RGB photograph would), CMYK included; an image with a colour-key mask is
// never re-encoded lossily.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

#include "pdf/decodelimit.h"
#include "pdf/image.h"
#include "pdf/pdfobj.h"

namespace folvane::pdf {

// Colour space family to pixel mode.
std::optional<Mode> img_modes(const std::string& family);


// JPEG or JPEG 2000 data (bytes) to an image, in the mode the data holds.
Image DCTDecode(std::string_view data);

// Whether an image dictionary leaves its colour to its data: a JPX image without
// /ColorSpace (and not a stencil mask), whose codestream says grey, RGB or CMYK.
bool colourincodestream(QPDFObjectHandle dict);

// What the header of an image's DCT or JPX data says against its dictionary: a message
// (naming the image) when the sizes disagree or the data would decode past
// max_decoded_bytes, nothing when they agree or the image has no such data. For callers
// that keep an image as it is and only warn.
std::optional<std::string> imageheaderproblem(QPDFObjectHandle xobj);

struct ImageReadOptions {
    // Only a grey result is wanted: a YCbCr JPEG is decoded straight to its luma channel
    // (0.299 R + 0.587 G + 0.114 B), an L image labelled /DeviceGray.
    bool grey = false;
};

// Whether asXobj() makes the JPEG data of a large image (from 512 x 512 pixels) on a second
// thread, while the caller goes on to the next image (the writer waits for the data when it
// comes to the stream). On by default where the process may use more than one CPU; the
// data are the same either way.
void encodeinbackground(bool on);

class PDFImage {
public:
    // Decodes the image XObject `xobj` (an image stream of a qpdf document). Raises
    // TypeError when Width, Height or BitsPerComponent is missing or not a number, and
    // ValueError for absurd sizes, damaged compressed data or JPEG data, DCT or JPX data
    // whose header disagrees with the dictionary or decodes past max_decoded_bytes, and
    // unreadable ICC profiles. Each message names the object.
    explicit PDFImage(QPDFObjectHandle xobj, ImageReadOptions options = {});

    // The image's ColorSpace entry as found (a name, an array or a reference to one); a
    // null object when absent. Conversions replace it.
    QPDFObjectHandle colorspace;
    // The colour space family in text form ("/DeviceRGB", "/ICCBased"...), empty when absent.
    std::string cs;
    // The profile of an /ICCBased image.
    IccProfile icc;
    int width = 0;
    int height = 0;
    int bits = 0;
    // The filter's name ("/FlateDecode"), empty when there is none.
    std::string filt;
    // The pixels; nothing when the image could not be decoded (see above).
    std::optional<Image> img;
    // Black and spot-tint channels of a duotone result, one float (0..1) per pixel; spotb
    // alone is a greyscale result.
    std::vector<float> spotb;
    std::vector<float> spotc;
    // What decoding recovered from (short sample data), each naming the image; the caller
    // adds the page.
    std::vector<std::string> warnings;

    bool haspixels() const { return img.has_value(); }
    // The number of channels of the pixels (0 without pixels).
    int channels() const { return img ? img->channels() : 0; }

    // A new image XObject (an indirect stream of the same document) for the current pixels:
    // duotone results as black and tint bytes and Lab images as raw samples, marked Binary;
    // other pixels as JPEG when the source was JPEG or JPEG 2000 without a colour-key mask,
    // else as raw samples marked Binary. Raises ValueError when there are no pixels.
    QPDFObjectHandle asXobj() const;

    // ---- colour operations (images without pixels are left alone and answer false/nothing)

    // ICC-based RGB pixels through their profile, and Lab pixels, become sRGB samples
    // labelled /DeviceRGB; ICC-based grey and CMYK images are labelled /DeviceGray and
    // /DeviceCMYK with their samples kept. Answers whether the label changed.
    bool tosrgb();

    // An RGB image whose channels differ nowhere by more than 0.01 becomes a DeviceGray
    // image of its blue channel; answers whether it did.
    bool rgb_black();
    // The RGB (or grey) image becomes DeviceCMYK through rgb_vecto_cmyk with black 0.01.
    void rgb_cmyk(double maxsat = 0.0);
    // A CMYK image with c = m = y (within 0.01) and no black becomes DeviceGray with level
    // 1 − max(y, k); answers whether it did.
    bool cmyk_black();
    // Limits the total ink of every pixel of a CMYK image to maxsat.
    void cmyk_maxsat(double maxsat);
    // Largest saturation and value over the image, or nothing when no pixel's hue is within
    // hrange of hue.
    std::optional<std::pair<double, double>> analyse(double hue, double hrange) const;
    // Splits the image into black and spot tint (true) or into grey levels (false); the
    // colour space becomes spotcspace or blackcspace.
    bool duotone(bool hashue, std::array<double, 3> hsv, double hrange, QPDFObjectHandle spotcspace,
                 QPDFObjectHandle blackcspace);

private:
    QPDFObjectHandle source_;
    std::string label_;  // "image 12 0" for messages
    // The source was JPEG (quality_ its estimated quality, 0 unknown; subsampled_ its
    // chroma reduced) or JPEG 2000.
    bool lossy_ = false;
    size_t sourcebytes_ = 0;  // of the JPEG or JPEG 2000 data
    int sourcechannels_ = 0;
    int quality_ = 0;
    bool subsampled_ = false;
    // The colour-key mask, one byte per pixel, 1 where the image is not painted; empty
    // without one.
    Samples keymask_;
    // A JPEG 2000 image's own opacity, when /SMaskInData makes it the soft mask (colours
    // pre-blended with a matte are unblended on reading); empty otherwise.
    Image opacity_;
    void setcolorspace(QPDFObjectHandle space);
    void decodecoded(const std::string& data, QPDFObjectHandle dict, ImageReadOptions options);
    void decodesamples(std::string data, QPDFObjectHandle dict);
    void readkeymask(std::string_view samples, int ncomp, int depth, QPDFObjectHandle dict);
    QPDFObjectHandle keymaskstream(QPDF& owner) const;
};

}  // namespace folvane::pdf
