#include "utils/xdv.h"

#include <fstream>
#include <optional>

#include "errors.h"
#include "utils/encodings.h"

namespace folvane::utils {

namespace {

// DVI/XDV opcodes read here.
constexpr unsigned char OpBop = 139, OpNop = 138, OpFntDef1 = 243, OpFntDef4 = 246, OpPost = 248,
                        OpPostPost = 249, OpNativeFontDef = 252, TrailerByte = 223;
constexpr size_t PostambleLength = 29;  // post, p, num, den, mag, l, u, s, t
constexpr size_t NativeFixedLength = 12;  // opcode, font number, size, flags, name length

// Native font definition flags that add fields after the face index.
constexpr unsigned FlagColoured = 0x0200, FlagVariations = 0x0800, FlagExtend = 0x1000, FlagSlant = 0x2000,
                   FlagEmbolden = 0x4000;

uint32_t be(const std::string& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

// Random access to the bytes of a file; a read past the end or a failed read is a short read.
class FileBytes {
public:
    explicit FileBytes(const std::filesystem::path& path) : in_(path, std::ios::binary) {
        if (in_) {
            in_.seekg(0, std::ios::end);
            const auto end = in_.tellg();
            size_ = end < 0 ? 0 : uint64_t(end);
        }
    }
    bool ok() const { return bool(in_); }
    uint64_t size() const { return size_; }
    bool read(uint64_t pos, size_t n, std::string& out) {
        out.assign(n, '\0');
        if (pos > size_ || n > size_ - pos) return false;
        in_.clear();
        in_.seekg(std::streamoff(pos));
        in_.read(out.data(), std::streamsize(n));
        return in_.gcount() == std::streamsize(n);
    }

private:
    std::ifstream in_;
    uint64_t size_ = 0;
};

class MemoryBytes {
public:
    explicit MemoryBytes(std::string_view data) : data_(data) {}
    uint64_t size() const { return data_.size(); }
    bool read(uint64_t pos, size_t n, std::string& out) {
        if (pos > data_.size() || n > data_.size() - pos) return false;
        out.assign(data_.substr(size_t(pos), n));
        return true;
    }

private:
    std::string_view data_;
};

// Where the postamble starts (q) and where post_post stands, found from the file's tail:
// post_post, q[4], the identification byte, then the 223 filler bytes.
struct Tail {
    uint64_t q;
    uint64_t postpost;
};

template <class Bytes>
std::optional<Tail> readtail(Bytes& bytes) {
    const uint64_t size = bytes.size();
    const uint64_t start = size < 12 ? 0 : size - 12;
    std::string tail;
    if (!bytes.read(start, size_t(size - start), tail)) return std::nullopt;
    size_t kept = tail.size();
    while (kept > 0 && uint8_t(tail[kept - 1]) == TrailerByte) --kept;
    if (kept < 5) return std::nullopt;
    Tail t{be(tail, kept - 5, 4), 0};
    if (start + kept < 6) return std::nullopt;
    t.postpost = start + kept - 6;
    std::string post;
    // The pointer must lead to a post command that lies wholly before post_post.
    if (t.q > t.postpost || t.postpost - t.q < PostambleLength || !bytes.read(t.q, 1, post) ||
        uint8_t(post[0]) != OpPost)
        return std::nullopt;
    if (!bytes.read(t.postpost, 1, post) || uint8_t(post[0]) != OpPostPost) return std::nullopt;
    return t;
}

template <class Bytes>
uint32_t lastpage(Bytes& bytes) {
    auto tail = readtail(bytes);
    if (!tail) return 0;
    std::string b;
    if (!bytes.read(tail->q, 5, b)) return 0;
    const uint32_t p = be(b, 1, 4);
    if (!bytes.read(p, 5, b) || uint8_t(b[0]) != OpBop) return 0;
    return be(b, 1, 4);
}

template <class Bytes>
std::set<std::string> fonts(Bytes& bytes) {
    std::set<std::string> out;
    auto tail = readtail(bytes);
    if (!tail) return out;
    uint64_t pos = tail->q + PostambleLength;
    const uint64_t end = tail->postpost;
    std::string b;
    while (pos < end) {
        if (!bytes.read(pos, 1, b)) break;
        const uint8_t op = uint8_t(b[0]);
        if (op == OpNop) {
            pos += 1;
            continue;
        }
        if (op >= OpFntDef1 && op <= OpFntDef4) {
            // A classic TeX font (a TFM name, not a file path): step over
            // k[1..4] checksum[4] size[4] design size[4] area length[1] name length[1] names.
            const size_t k = op - OpFntDef1 + 1;
            if (!bytes.read(pos + 1 + k + 12, 2, b)) break;
            pos += 1 + k + 14 + uint8_t(b[0]) + uint8_t(b[1]);
            continue;
        }
        if (op != OpNativeFontDef || end - pos < NativeFixedLength || !bytes.read(pos, NativeFixedLength, b)) break;
        const unsigned flags = be(b, 9, 2);
        const size_t namelen = uint8_t(b[11]);
        pos += NativeFixedLength;
        std::string name;
        if (!bytes.read(pos, namelen, name)) break;
        pos += namelen + 4;  // the name and the face index
        if (flags & FlagColoured) pos += 4;
        if (flags & FlagVariations) {
            if (!bytes.read(pos, 2, b)) break;
            pos += 2 + 4 * uint64_t(be(b, 0, 2));
        }
        for (unsigned f : {FlagExtend, FlagSlant, FlagEmbolden})
            if (flags & f) pos += 4;
        // A definition running past post_post is damaged; its name is not trusted.
        if (pos > end) break;
        out.insert(dropinvalidutf8(name));  // font paths are UTF-8
    }
    return out;
}

}  // namespace

uint32_t xdvigetpages(const std::filesystem::path& path) {
    FileBytes bytes(path);
    if (!bytes.ok()) throw FileNotFoundError("Cannot open the XDV file " + path.string());
    return lastpage(bytes);
}

std::set<std::string> xdvigetfonts(const std::filesystem::path& path) {
    FileBytes bytes(path);
    if (!bytes.ok()) return {};
    return fonts(bytes);
}

uint32_t xdvidatapages(std::string_view data) {
    MemoryBytes bytes(data);
    return lastpage(bytes);
}

std::set<std::string> xdvidatafonts(std::string_view data) {
    MemoryBytes bytes(data);
    return fonts(bytes);
}

}  // namespace folvane::utils
