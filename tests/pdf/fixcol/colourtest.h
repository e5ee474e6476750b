// Small builders shared by the colour engine's tests.
#pragma once

#include <string>

#include <qpdf/QPDF.hh>

namespace colourtest {

// An image XObject of raw 8-bit samples in the colour space `cs`.
inline QPDFObjectHandle rawimage(QPDF& q, const std::string& cs, int w, int h, const std::string& samples) {
    auto s = q.newStream(samples);
    auto d = s.getDict();
    d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    d.replaceKey("/Width", QPDFObjectHandle::newInteger(w));
    d.replaceKey("/Height", QPDFObjectHandle::newInteger(h));
    d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(8));
    d.replaceKey("/ColorSpace", QPDFObjectHandle::newName(cs));
    return s;
}

}  // namespace colourtest
