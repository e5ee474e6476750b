// Builds small PDF files for the PDF tests: one page per content string, written by qpdf
// with its default Flate compression, so that each test shows its point in a few bytes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace mkpdf {

inline QPDFObjectHandle page(QPDF& q, const std::string& content, const std::string& box = "[0 0 200 300]") {
    auto p = QPDFObjectHandle::parse("<< /Type /Page /MediaBox " + box + " /Resources << >> >>");
    p.replaceKey("/Contents", q.newStream(content));
    return q.makeIndirectObject(p);
}

// Writes a document with one page per content string and returns its path.
inline std::filesystem::path write(const std::filesystem::path& path, const std::vector<std::string>& contents) {
    QPDF q;
    q.emptyPDF();
    QPDFPageDocumentHelper pages(q);
    for (auto& c : contents) pages.addPage(QPDFPageObjectHelper(page(q, c)), false);
    const std::string name = path.string();  // the writer keeps the pointer
    QPDFWriter w(q, name.c_str());
    w.setDeterministicID(true);
    w.write();
    return path;
}

}  // namespace mkpdf
