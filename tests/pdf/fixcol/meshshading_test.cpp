// Mesh shading data rewritten colour by colour: the layouts of the four mesh types (flags,
// patches that continue the previous one, odd bit widths with byte-aligned vertices), the
// Decode ranges of the colours, a cut-off last vertex, and meshes that cannot be read.
#include "pdf/fixcol/meshshading.h"

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>

#include "errors.h"

using namespace folvane::pdf;

namespace {

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(char(v));
    return s;
}

std::string seq(int from, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(char(from + i));
    return s;
}

struct Case {
    const char* name;
    const char* dict;
    std::string in;
    int nin, nout;
    ColourMap convert;
    std::string out;
    const char* decode;
    int bits;
};

}  // namespace

TEST(MeshShading, ColoursAreRewrittenInEveryLayout) {
    auto same = [](const std::vector<double>& c) { return std::vector<double>{c[0]}; };
    auto pair = [](const std::vector<double>& c) { return std::vector<double>{c[0], 1 - c[0]}; };
    const std::vector<Case> cases{
        // 2-bit flag, 4-bit coordinates and colour: 14 bits a vertex, padded to 16; the
        // colour comes back with 8 bits (18 bits, padded to 24).
        {"free triangles, odd widths",
         "<< /ShadingType 4 /BitsPerFlag 2 /BitsPerCoordinate 4 /BitsPerComponent 4 /Decode [0 1 0 1 0 1] >>",
         bytes({0x69, 0x4C, 0x3C, 0x3C}), 1, 1, same, bytes({0x69, 0x4C, 0xC0, 0x3C, 0x3F, 0xC0}),
         "[ 0 1 0 1 0 1 ]", 8},
        // No flags; the first colour component spans -100..100.
        {"lattice, decoded ranges",
         "<< /ShadingType 5 /VerticesPerRow 2 /BitsPerCoordinate 8 /BitsPerComponent 8 "
         "/Decode [0 10 0 20 -100 100 0 1 0 1] >>",
         bytes({0x10, 0x20, 0x80, 0x00, 0x00, 0x11, 0x21, 0xFF, 0x40, 0x40}), 3, 1,
         [](const std::vector<double>& c) { return std::vector<double>{(c[0] + 100) / 200}; },
         bytes({0x10, 0x20, 0x80, 0x11, 0x21, 0xFF}), "[ 0 10 0 20 0 1 ]", 8},
        // A Coons patch (12 points, 4 colours), then one that continues it (8 points, 2).
        {"Coons patches",
         "<< /ShadingType 6 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] >>",
         bytes({0}) + seq(1, 24) + bytes({0x00, 0x40, 0x80, 0xFF}) + bytes({1}) + seq(30, 16) + bytes({0x10, 0xF0}), 1, 2,
         pair,
         bytes({0}) + seq(1, 24) + bytes({0x00, 0xFF, 0x40, 0xBF, 0x80, 0x7F, 0xFF, 0x00}) + bytes({1}) + seq(30, 16) +
             bytes({0x10, 0xEF, 0xF0, 0x0F}),
         "[ 0 1 0 1 0 1 0 1 ]", 8},
        // A tensor patch that continues another takes 12 points and 2 colours.
        {"tensor patch, flag 2",
         "<< /ShadingType 7 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] >>",
         bytes({2}) + seq(1, 24) + bytes({0x20, 0x30}), 1, 1, same, bytes({2}) + seq(1, 24) + bytes({0x20, 0x30}),
         "[ 0 1 0 1 0 1 ]", 8},
        // A last vertex cut short is dropped; 16-bit colours stay 16-bit.
        {"cut short, 16-bit colours",
         "<< /ShadingType 4 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 16 /Decode [0 1 0 1 0 1] >>",
         bytes({0, 5, 6, 0x12, 0x34, 0, 7, 8, 0xFF}), 1, 1, same, bytes({0, 5, 6, 0x12, 0x34}), "[ 0 1 0 1 0 1 ]", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QPDF q;
        q.emptyPDF();
        Obj sh = q.newStream(c.in);
        Obj d = Obj::parse(c.dict);
        for (auto& k : d.getKeys()) sh.getDict().replaceKey(k, d.getKey(k));
        convertmesh(sh, c.nin, c.nout, c.convert);
        EXPECT_EQ(decodeddata(sh), c.out);
        EXPECT_EQ(sh.getDict().getKey("/Decode").unparse(), c.decode);
        EXPECT_EQ(sh.getDict().getKey("/BitsPerComponent").getIntValue(), c.bits);
        EXPECT_TRUE(sh.getDict().getKey("/Filter").isNull());
    }
}

TEST(MeshShading, MalformedMeshesAreRefused) {
    const std::vector<std::pair<const char*, std::string>> cases{
        {"<< /ShadingType 4 /BitsPerFlag 3 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] >>", "BitsPerFlag"},
        {"<< /ShadingType 4 /BitsPerFlag 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] >>", "BitsPerCoordinate"},
        {"<< /ShadingType 4 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1] >>", "Decode"},
        {"<< /ShadingType 5 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] >>", "VerticesPerRow"},
        {"<< /ShadingType 6 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] >>", "flag 4"},
        {"<< /ShadingType 6 /BitsPerFlag 8 /BitsPerCoordinate 8 /BitsPerComponent 8 /Decode [0 1 0 1 0 1] "
         "/Filter /FlateDecode >>",
         "cannot be decoded"},
    };
    for (const auto& [dict, message] : cases) {
        SCOPED_TRACE(dict);
        QPDF q;
        q.emptyPDF();
        Obj sh = q.newStream(bytes({4}) + seq(1, 40));
        Obj d = Obj::parse(dict);
        for (auto& k : d.getKeys()) sh.getDict().replaceKey(k, d.getKey(k));
        try {
            convertmesh(sh, 1, 4, [](const std::vector<double>& c) { return c; });
            ADD_FAILURE() << "no error";
        } catch (const folvane::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}
