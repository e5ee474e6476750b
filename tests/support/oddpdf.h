// Odd and hostile PDF files for the finishing tests, built with qpdf in code so that each
// shows one trait in a few hundred bytes: turned pages, inherited attributes, boxes with odd
// origins or swapped corners, UserUnit, links and named destinations, content that leaves
// strings or q/Q open, page trees that lie about themselves, zero pages, Flate bombs,
// content split across the streams of a /Contents array, boxes that disagree, huge pages,
// '#' in names, encryption, numbers too long to read and content that cannot be decoded.
//
// Most pages draw one black block over a quarter of the page as a viewer shows it (the
// quarter moves with the page number), so a file whose page is turned, shifted or scaled
// looks exactly like the plain file: every action must then give the same picture for both.
#pragma once

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace oddpdf {

namespace fs = std::filesystem;
using Obj = QPDFObjectHandle;

// How one page is stored: its boxes, turn and unit. The viewed page is always 200 × 300.
struct PageForm {
    std::string mediabox = "[0 0 200 300]";
    std::string cropbox;        // none when empty
    int rotate = 0;
    double userunit = 0;        // none when 0
    bool inherit = false;       // MediaBox, Rotate and Resources on the parent node instead
};

inline std::string num(double v) {
    if (std::fabs(v - std::round(v)) < 1e-9) return std::to_string(static_cast<long long>(std::llround(v)));
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

// Four numbers of a PDF rectangle text, corners in any order.
inline std::array<double, 4> box(const std::string& text) {
    std::array<double, 4> r{};
    std::sscanf(text.c_str(), "[%lf %lf %lf %lf]", &r[0], &r[1], &r[2], &r[3]);
    return {std::min(r[0], r[2]), std::min(r[1], r[3]), std::max(r[0], r[2]), std::max(r[1], r[3])};
}

// Content that draws the block of page `index` in viewed coordinates (the viewed page is
// the visible box turned by Rotate), mapped back into the page's own space.
inline std::string blockcontent(const PageForm& f, int index) {
    // What a viewer shows: the CropBox clipped to the MediaBox.
    auto b = box(f.mediabox);
    if (!f.cropbox.empty()) {
        const auto c = box(f.cropbox);
        b = {std::max(b[0], c[0]), std::max(b[1], c[1]), std::min(b[2], c[2]), std::min(b[3], c[3])};
    }
    const double w = b[2] - b[0], h = b[3] - b[1];
    // view -> page: the inverse of the page -> view turn.
    std::array<double, 6> m;
    switch (((f.rotate % 360) + 360) % 360) {
    case 90: m = {0, 1, -1, 0, b[2], b[1]}; break;
    case 180: m = {-1, 0, 0, -1, b[2], b[3]}; break;
    case 270: m = {0, -1, 1, 0, b[0], b[3]}; break;
    default: m = {1, 0, 0, 1, b[0], b[1]};
    }
    const bool turned = f.rotate % 180 != 0;
    const double vw = turned ? h : w, vh = turned ? w : h;
    const double qx = (index % 2) * vw / 2, qy = (index / 2 % 2 == 0) ? vh / 2 : 0;
    std::string s = "q ";
    for (double v : m) s += num(v) + " ";
    s += "cm 0 g " + num(qx) + " " + num(qy) + " " + num(vw / 2) + " " + num(vh / 2) + " re f Q\n";
    return s;
}

// Flate-encodes `data` followed by `padding` bytes of blanks, without holding the blanks.
inline std::string deflate(const std::string& data, size_t padding = 0) {
    Pl_Buffer buf("oddpdf");
    Pl_Flate flate("oddpdf", &buf, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    const std::string blanks(1 << 20, ' ');
    for (size_t left = padding; left > 0;) {
        const size_t n = std::min(left, blanks.size());
        flate.write(reinterpret_cast<const unsigned char*>(blanks.data()), n);
        left -= n;
    }
    flate.finish();
    auto b = buf.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// A stream holding already encoded data.
inline Obj flatestream(QPDF& q, const std::string& encoded) {
    Obj s = q.newStream();
    s.replaceStreamData(encoded, Obj::newName("/FlateDecode"), Obj::newNull());
    return s;
}

// A document being built: pages appended in order under one Pages node (or nodes of
// their own for inherited attributes), written with its streams exactly as given.
class Builder {
public:
    Builder() {
        q.emptyPDF();
        root = q.getRoot().getKey("/Pages");
        root.replaceKey("/Kids", Obj::newArray());
        root.replaceKey("/Count", Obj::newInteger(0));
    }

    // Appends a page with the given form and content stream(s); returns it.
    Obj page(const PageForm& f, const std::vector<Obj>& contents) {
        Obj p = Obj::parse("<< /Type /Page >>");
        Obj parent = root;
        Obj& holder = f.inherit ? parent : p;
        if (f.inherit) {
            parent = q.makeIndirectObject(Obj::parse("<< /Type /Pages /Kids [] /Count 0 >>"));
            parent.replaceKey("/Parent", root);
            root.getKey("/Kids").appendItem(parent);
        }
        holder.replaceKey("/MediaBox", Obj::parse(f.mediabox));
        holder.replaceKey("/Resources", Obj::parse("<< >>"));
        if (f.rotate) holder.replaceKey("/Rotate", Obj::newInteger(f.rotate));
        if (!f.cropbox.empty()) p.replaceKey("/CropBox", Obj::parse(f.cropbox));
        if (f.userunit > 0) p.replaceKey("/UserUnit", Obj::newReal(num(f.userunit)));
        if (contents.size() == 1)
            p.replaceKey("/Contents", contents[0]);
        else {
            Obj arr = Obj::newArray();
            for (auto& c : contents) arr.appendItem(c);
            p.replaceKey("/Contents", arr);
        }
        p = q.makeIndirectObject(p);
        p.replaceKey("/Parent", parent);
        parent.getKey("/Kids").appendItem(p);
        for (Obj node = parent; node.isDictionary(); node = node.getKey("/Parent"))
            node.replaceKey("/Count", Obj::newInteger(node.getKey("/Count").getIntValue() + 1));
        return p;
    }

    // A page drawing its block, in one compressed stream.
    Obj blockpage(const PageForm& f, int index) { return page(f, {flatestream(q, deflate(blockcontent(f, index)))}); }

    void write(const fs::path& path) {
        const std::string name = path.string();  // the writer keeps the pointer
        QPDFWriter w(q, name.c_str());
        w.setDeterministicID(true);
        w.setStreamDataMode(qpdf_s_preserve);
        w.setDecodeLevel(qpdf_dl_none);
        w.write();
    }

    QPDF q;
    Obj root;
};

// The reference: two plain pages of 200 × 300 with their blocks.
inline void plain(const fs::path& path, int pages = 2) {
    Builder b;
    for (int i = 0; i < pages; ++i) b.blockpage({}, i);
    b.write(path);
}

// Two pages stored in the given form, viewed exactly like `plain`.
inline void formed(const fs::path& path, const PageForm& f) {
    Builder b;
    for (int i = 0; i < 2; ++i) b.blockpage(f, i);
    b.write(path);
}

// The forms that a viewer shows exactly like the plain page.
struct FormCase {
    const char* name;
    PageForm form;
};
inline const std::vector<FormCase>& viewedlikeplain() {
    static const std::vector<FormCase> cases = {
        {"rotate90", {.mediabox = "[0 0 300 200]", .rotate = 90}},
        {"rotate180", {.rotate = 180}},
        {"rotate270inherited", {.mediabox = "[0 0 300 200]", .rotate = 270, .inherit = true}},
        {"rotateminus90", {.mediabox = "[0 0 300 200]", .rotate = -90}},
        {"inheritedbox", {.inherit = true}},
        {"oddorigin", {.mediabox = "[-500 1000 -300 1300]"}},
        {"swappedcorners", {.mediabox = "[200 300 0 0]"}},
        {"cropbox", {.mediabox = "[0 0 400 500]", .cropbox = "[50 60 250 360]"}},
        {"cropboxturned", {.mediabox = "[-10 -10 400 400]", .cropbox = "[40 20 340 220]", .rotate = 270}},
        {"cropbeyondmedia", {.cropbox = "[-50 -50 300 400]"}},
        {"cropoverlapsmedia", {.mediabox = "[-20 -30 200 300]", .cropbox = "[0 0 210 310]"}},
    };
    return cases;
}

// Two pages of 100 × 150 units of 2/72 inch: viewed like `plain`.
inline void userunit(const fs::path& path) {
    formed(path, {.mediabox = "[0 0 100 150]", .userunit = 2});
}

// A link on page 1 to page 2, a note, and a named destination in the catalogue's /Dests.
inline void links(const fs::path& path) {
    Builder b;
    Obj p1 = b.blockpage({}, 0);
    Obj p2 = b.blockpage({}, 1);
    Obj dest = Obj::newArray();
    dest.appendItem(p2);
    for (auto* t : {"/XYZ", "10", "290", "0"}) dest.appendItem(Obj::parse(t));
    Obj link = b.q.makeIndirectObject(Obj::parse("<< /Type /Annot /Subtype /Link /Rect [10 10 60 40] /Border [0 0 0] >>"));
    link.replaceKey("/Dest", dest);
    Obj note = b.q.makeIndirectObject(Obj::parse("<< /Type /Annot /Subtype /Text /Rect [150 250 170 270] /Contents (note) >>"));
    Obj annots = Obj::newArray();
    annots.appendItem(link);
    annots.appendItem(note);
    p1.replaceKey("/Annots", annots);
    Obj dests = Obj::newDictionary();
    dests.replaceKey("/chap2", dest.shallowCopy());
    b.q.getRoot().replaceKey("/Dests", b.q.makeIndirectObject(dests));
    b.write(path);
}

// Content that leaves a string, an array, a dictionary or q open at its end.
inline const std::vector<std::string>& unbalancedtails() {
    static const std::vector<std::string> tails = {"q q q 0.5 g", "(unclosed string", "[1 2 3", "<< /A 1"};
    return tails;
}
inline void unbalanced(const fs::path& path, const std::string& tail) {
    Builder b;
    for (int i = 0; i < 2; ++i)
        b.page({}, {flatestream(b.q, deflate(blockcontent({}, i) + tail + "\n"))});
    b.write(path);
}

// The block's operands in one stream and its operator in the next.
inline void splitcontents(const fs::path& path) {
    Builder b;
    for (int i = 0; i < 2; ++i) {
        const std::string c = blockcontent({}, i);
        const size_t cut = c.find(" re f");
        b.page({}, {flatestream(b.q, deflate(c.substr(0, cut))), flatestream(b.q, deflate(c.substr(cut)))});
    }
    b.write(path);
}

// One page whose content inflates to `size` bytes (a block, then blanks); with `split`
// the blanks come in a second stream of a /Contents array.
inline void bomb(const fs::path& path, size_t size, bool split = false) {
    Builder b;
    const std::string c = blockcontent({}, 0);
    if (split)
        b.page({}, {flatestream(b.q, deflate(c)), flatestream(b.q, deflate("", size))});
    else
        b.page({}, {flatestream(b.q, deflate(c, size))});
    b.write(path);
}

// Page trees that lie: a Count far above the truth, a kid that is null, a kid that is
// the tree's own root (a cycle).
inline void lyingcount(const fs::path& path) {
    Builder b;
    b.blockpage({}, 0);
    b.blockpage({}, 1);
    b.root.replaceKey("/Count", Obj::newInteger(1000000));
    b.write(path);
}
inline void nullkid(const fs::path& path) {
    Builder b;
    b.blockpage({}, 0);
    b.root.getKey("/Kids").appendItem(Obj::newNull());
    b.blockpage({}, 1);
    b.write(path);
}
inline void cyclickids(const fs::path& path) {
    Builder b;
    b.blockpage({}, 0);
    b.blockpage({}, 1);
    b.root.getKey("/Kids").appendItem(b.root);
    b.write(path);
}

inline void zeropages(const fs::path& path) {
    Builder b;
    b.write(path);
}

// Pages with bleed around a TrimBox of 200 × 300: placed by their trimmed page (imposition,
// overlay) they look like `plain`.
inline void trimmed(const fs::path& path) {
    Builder b;
    for (int i = 0; i < 2; ++i) {
        Obj p = b.page({.mediabox = "[0 0 260 360]"},
                       {flatestream(b.q, deflate("q 1 0 0 1 30 30 cm " + blockcontent({}, i) + "Q 0.5 g 0 0 260 20 re f\n"))});
        p.replaceKey("/TrimBox", Obj::parse("[30 30 230 330]"));
    }
    b.write(path);
}

// Pages of 14,400 × 14,400 points, the largest a PDF allows.
inline void hugepages(const fs::path& path) { formed(path, {.mediabox = "[0 0 14400 14400]"}); }

// The blocks drawn by a form XObject and filled in a colour space whose names hold a '#'
// (written #23, as browsers' stamp annotations have them). The qpdf this is built with
// writes a '#' of a name as it is, so the names are given here as they are to be written.
inline std::string written(const std::string& name) {
    if (Obj::newName("/a#b").unparse() != "/a#b") return name;  // a qpdf that escapes '#' itself
    std::string out;
    for (char c : name) out += c == '#' ? std::string("#23") : std::string(1, c);
    return out;
}
inline void hashnames(const fs::path& path) {
    Builder b;
    for (int i = 0; i < 2; ++i) {
        Obj form = flatestream(b.q, deflate("q /C#23s cs 0 sc " + blockcontent({}, i).substr(2)));
        form.getDict().replaceKey("/Type", Obj::newName("/XObject"));
        form.getDict().replaceKey("/Subtype", Obj::newName("/Form"));
        form.getDict().replaceKey("/BBox", Obj::parse("[0 0 200 300]"));
        Obj colourspaces = Obj::newDictionary();
        colourspaces.replaceKey(written("/C#s"), Obj::newName("/DeviceGray"));
        Obj resources = Obj::newDictionary();
        resources.replaceKey("/ColorSpace", colourspaces);
        form.getDict().replaceKey("/Resources", resources);
        Obj p = b.page({}, {flatestream(b.q, deflate("/Fm#23A Do\n"))});
        Obj xobjects = Obj::newDictionary();
        xobjects.replaceKey(written("/Fm#A"), form);
        p.getKey("/Resources").replaceKey("/XObject", xobjects);
    }
    b.write(path);
}

// `plain`, encrypted with an empty user password (it opens without one) and an owner
// password, printing allowed: what office suites write when a file is "protected".
inline void encrypted(const fs::path& path, const std::string& userpassword = "") {
    Builder b;
    for (int i = 0; i < 2; ++i) b.blockpage({}, i);
    const std::string name = path.string();
    QPDFWriter w(b.q, name.c_str());
    w.setStaticID(true);  // the same bytes each time; a deterministic ID cannot be encrypted
    w.setR6EncryptionParameters(userpassword.c_str(), "owner", true, false, true, true, true, false,
                                qpdf_r3p_full, true);
    w.write();
}

// Page 1's /Rotate is a number of 10,000 digits, which a viewer takes as no turn at all.
inline void hugerotate(const fs::path& path) {
    Builder b;
    Obj p = b.blockpage({}, 0);
    b.blockpage({}, 1);
    const std::string stand(10000, 'R');
    p.replaceKey("/Rotate", Obj::newName("/" + stand.substr(1)));
    b.write(path);
    // The same number of bytes, so that the cross-reference table stays right.
    std::string data;
    {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        std::fclose(f);
    }
    const size_t at = data.find("/" + stand.substr(1));
    data.replace(at, stand.size(), std::string(stand.size(), '9'));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Page 1's content is Flate data cut short (the block, then a tail that never ends).
inline void undecodable(const fs::path& path) {
    Builder b;
    const std::string good = deflate(blockcontent({}, 0), 4096);
    b.page({}, {flatestream(b.q, good.substr(0, good.size() / 2))});
    b.blockpage({}, 1);
    b.write(path);
}

// A page whose MediaBox is not a rectangle.
inline void badbox(const fs::path& path) { formed(path, {.mediabox = "[0 0 200]"}); }

// The first 40 % of a real file: no cross-reference table, no trailer.
inline void truncated(const fs::path& path) {
    const fs::path whole = path.string() + ".whole";
    plain(whole);
    std::string data;
    {
        std::FILE* f = std::fopen(whole.c_str(), "rb");
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) data.append(buf, n);
        std::fclose(f);
    }
    fs::remove(whole);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size() * 2 / 5, f);
    std::fclose(f);
}

// What plisset-cli said on standard error, without the closing line that says what it
// wrote (or that it wrote nothing, there being no differences).
inline std::string messages(const std::string& err) {
    std::string kept;
    for (size_t at = 0; at < err.size();) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(at, end - at);
        if (!line.starts_with("plisset-cli: wrote ") && !line.starts_with("plisset-cli: No differences"))
            kept += line;
        at = end;
    }
    return kept;
}

}  // namespace oddpdf
