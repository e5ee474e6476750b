#include "utils/xdv.h"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "errors.h"
#include "support/testsupport.h"

using namespace folvane::utils;
using testsupport::ScratchDir;

namespace {

// Builds a small XDV file: preamble, pages (bop with \count0, eop), postamble with the
// given font definitions, post_post and the 223 filler.
class XdvBuilder {
public:
    XdvBuilder() {
        byte(247), byte(7), quad(25400000), quad(473628672), quad(1000), byte(0);  // pre, id 7, no comment
    }
    void page(int32_t count0) {
        const size_t here = data_.size();
        byte(139);
        quad(uint32_t(count0));
        for (int i = 0; i < 9; ++i) quad(0);
        quad(uint32_t(lastbop_));
        byte(140);  // eop
        lastbop_ = int32_t(here);
    }
    // A native definition; extras are the optional fields' bytes as the flags ask for them.
    void nativefont(const std::string& path, uint16_t flags, const std::string& extras = "") {
        std::string d;
        d += char(252);
        append(d, 1, 4), append(d, 10 << 16, 4), append(d, flags, 2);
        d += char(path.size());
        d += path;
        append(d, 0, 4);  // face index
        defs_ += d + extras;
    }
    void rawdef(const std::string& bytes) { defs_ += bytes; }
    void classicfont(int k, const std::string& name) {
        std::string d;
        d += char(242 + k);
        append(d, 5, k), append(d, 0x12345678, 4), append(d, 10 << 16, 4), append(d, 10 << 16, 4);
        d += char(0);
        d += char(name.size());
        d += name;
        defs_ += d;
    }
    std::string build() const {
        std::string out = data_;
        const uint32_t q = uint32_t(out.size());
        out += char(248);
        append(out, uint32_t(lastbop_), 4);
        for (int i = 0; i < 5; ++i) append(out, 0, 4);  // num, den, mag, l, u
        append(out, 1, 4);                               // s and t: stack depth, page count
        out += defs_;
        out += char(249);
        append(out, q, 4);
        out += char(7);
        out.append(4 + (4 - (out.size() % 4)) % 4, char(223));
        return out;
    }
    static void append(std::string& s, uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) s += char((v >> (8 * i)) & 0xFF);
    }

private:
    void byte(int b) { data_ += char(b); }
    void quad(uint32_t v) { append(data_, v, 4); }
    std::string data_, defs_;
    int32_t lastbop_ = -1;
};

std::string quads(std::initializer_list<uint32_t> values) {
    std::string s;
    for (uint32_t v : values) XdvBuilder::append(s, v, 4);
    return s;
}

// Every font definition kind: plain, coloured, two variation axes, extend+slant+embolden,
// and a classic TeX font between them.
std::string sample() {
    XdvBuilder b;
    b.page(1), b.page(2), b.page(-3);
    b.nativefont("/fonts/Plain.ttf", 0);
    b.classicfont(1, "cmr10");
    b.nativefont("/fonts/Colour.otf", 0x0200, quads({0xFF0000FF}));
    b.nativefont("/fonts/Variable.ttf", 0x0800, std::string("\x00\x02", 2) + quads({1, 2}));
    b.classicfont(4, "cmbx12");
    b.nativefont("/fonts/Fake Bold.ttf", 0x1000 | 0x2000 | 0x4000, quads({65536, 0, 3}));
    return b.build();
}

}  // namespace

TEST(Xdv, ReadsPagesAndEveryKindOfFontDefinition) {
    const std::string data = sample();
    // A roman last page (\count0 -3) reads as unsigned.
    EXPECT_EQ(xdvidatapages(data), 4294967293u);
    EXPECT_EQ(xdvidatafonts(data), (std::set<std::string>{"/fonts/Plain.ttf", "/fonts/Colour.otf",
                                                           "/fonts/Variable.ttf", "/fonts/Fake Bold.ttf"}));
    ScratchDir dir;
    testsupport::writefile(dir / "s.xdv", data);
    EXPECT_EQ(xdvigetpages(dir / "s.xdv"), 4294967293u);
    EXPECT_EQ(xdvigetfonts(dir / "s.xdv").size(), 4u);
}

TEST(Xdv, DamagedFilesGiveTheEmptyAnswer) {
    const std::string good = sample();
    std::string badpointer = good;
    badpointer[good.rfind('\x07') - 4] = '\x7F';  // q far beyond the end
    struct Case {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"shorter than a tail", std::string(11, char(223))},
        {"only filler", std::string(40, char(223))},
        {"tail without pointer", std::string("\xF9\x07\xDF\xDF\xDF\xDF", 6)},
        {"pointer beyond the end", badpointer},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xdvidatapages(c.data), 0u) << c.what;
        EXPECT_TRUE(xdvidatafonts(c.data).empty()) << c.what;
    }
    // Cut anywhere before the filler, the file has lost its tail: nothing is read, nothing crashes.
    for (size_t n = 0; n <= good.rfind('\x07'); ++n) {
        const std::string_view cut(good.data(), n);
        EXPECT_EQ(xdvidatapages(cut), 0u) << n;
        EXPECT_TRUE(xdvidatafonts(cut).empty()) << n;
    }
    // Damage inside the definitions keeps the fonts read before it.
    XdvBuilder unknown, overrun;
    unknown.page(1), overrun.page(1);
    unknown.nativefont("/a.ttf", 0), overrun.nativefont("/a.ttf", 0);
    unknown.rawdef("\x01");
    unknown.nativefont("/b.ttf", 0);
    overrun.nativefont("/b.ttf", 0x0800, std::string("\xFF\xFF", 2));  // 65535 axes, none there
    EXPECT_EQ(xdvidatafonts(unknown.build()), std::set<std::string>{"/a.ttf"});
    EXPECT_EQ(xdvidatafonts(overrun.build()), std::set<std::string>{"/a.ttf"});
    EXPECT_EQ(xdvidatapages(overrun.build()), 1u);
}

TEST(Xdv, NameBytesThatAreNotUtf8AreDropped) {
    XdvBuilder b;
    b.page(1);
    b.nativefont("/f/caf\xE9.ttf", 0);
    EXPECT_EQ(xdvidatafonts(b.build()), std::set<std::string>{"/f/caf.ttf"});
}

TEST(Xdv, MissingFile) {
    EXPECT_THROW(xdvigetpages("/nonexistent/book.xdv"), folvane::FileNotFoundError);
    EXPECT_TRUE(xdvigetfonts("/nonexistent/book.xdv").empty());
}

TEST(Xdv, TheBooksOfTheFixtures) {
    REQUIRE_SHARED(dir, "fixtures/xdv");
    // file → (last \count0, distinct font files); mixed-fonts also holds five classic definitions.
    const std::map<std::string, std::pair<uint32_t, size_t>> expected = {
        {"book-16-changed.xdv", {16, 5}}, {"book-16.xdv", {16, 5}}, {"book-8.xdv", {8, 5}},
        {"book-9.xdv", {9, 5}},           {"mixed-fonts.xdv", {1, 2}}, {"native-flags.xdv", {1, 3}},
    };
    for (const auto& [name, want] : expected) {
        EXPECT_EQ(xdvigetpages(dir / name), want.first) << name;
        const auto fonts = xdvigetfonts(dir / name);
        EXPECT_EQ(fonts.size(), want.second) << name;
        for (const auto& f : fonts) EXPECT_EQ(f.find('\0'), std::string::npos) << name;
    }
    // All the books use the same fonts.
    EXPECT_EQ(xdvigetfonts(dir / "book-8.xdv"), xdvigetfonts(dir / "book-16.xdv"));
    const std::string gentium = "/usr/share/fonts/truetype/gentiumplus/GentiumPlus-";
    EXPECT_EQ(xdvigetfonts(dir / "mixed-fonts.xdv"),
              (std::set<std::string>{gentium + "Italic.ttf", gentium + "Regular.ttf"}));
    EXPECT_EQ(xdvigetfonts(dir / "native-flags.xdv"),
              (std::set<std::string>{"/usr/share/fonts/opentype/linux-libertine/LinLibertine_R.otf",
                                     gentium + "Italic.ttf", gentium + "Regular.ttf"}));
}

TEST(Xdv, TheThreeHundredPageBook) {
    REQUIRE_SHARED(xz, "fixtures/xdv/book-300.xdv.xz");
    ScratchDir dir;
    const auto out = dir / "book-300.xdv";
    const std::string cmd = "xz -dc '" + xz.string() + "' > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "xz is not installed";
    EXPECT_EQ(xdvigetpages(out), 300u);
    EXPECT_EQ(xdvigetfonts(out).size(), 5u);
}
