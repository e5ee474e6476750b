#include "tarnel/usjproc.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <ostream>
#include <bit>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "errors.h"

namespace tarnel {

namespace {

// The node's own keys; an attribute of the same name is written with "@" before it.
bool ownkey(std::string_view k) { return k == "type" || k == "marker" || k == "content"; }

// The style is left out of the attribute loop because node writes it as marker. The other three
// names have no counterpart in the output, so a round trip loses them.
bool notcarried(std::string_view k) { return k == "style" || k == "vid" || k == "closed" || k == "status"; }

// An end milestone gets no node of its own in USJ. Its tail can still hold real text, so node
// looks at the tail separately.
bool isEndMilestone(const ParentElement* e) {
    return (e->tag == "verse" || e->tag == "chapter") && e->has("eid");
}

// A tail of blanks and line breaks is layout and is dropped; blanks alone (between two
// character runs) are text.
bool keeptail(const std::string& s) {
    // Example: "\n  " gives false, "  " gives true, and "\n a" gives true as soon as the letter is
    // met.
    bool lf = false;
    for (char c : s) {
        if (c == '\n' || c == '\r')
            lf = true;
        else if (c != ' ' && c != '\t')
            return true;
    }
    return !s.empty() && !lf;
}

// What USJ carries of the tail of child c of e. In running text a line break after a
// child parts it from what follows as a blank does, so it is written as one blank rather
// than dropped as layout; only after the last child of a paragraph or cell, where the
// running text ends, is it layout.
std::optional<std::string_view> tailtext(const ParentElement* e, const ParentElement* c) {
    static constexpr std::string_view blocks[] = {"para", "cell"}, inlines[] = {"char", "note", "figure", "ref"};
    auto among = [&](const auto& tags) { return std::find(std::begin(tags), std::end(tags), e->tag) != std::end(tags); };
    if (keeptail(c->tail)) return c->tail;
    if (!c->tail.empty() && (among(inlines) || (among(blocks) && c != e->children.back()))) return " ";
    return std::nullopt;
}

// Nodes whose empty content is left out.
bool dropsemptycontent(const ParentElement* e) {
    // This concerns the content key alone: an empty verse is still written as a node, while an
    // empty para with style "p" gets "content": [].
    const std::string& t = e->tag;
    if (t == "chapter" || t == "verse" || t == "optbreak" || t == "ms") return true;
    const std::string* s = e->get("style");
    return s && (*s == "va" || *s == "ca" || *s == "b");
}

// Writes JSON text straight from the tree: the structure is written here, and every
// string goes through the JSON library's own escaping.
class JsonOut {
public:
    JsonOut(std::string& out, const USJWriteOptions& o, std::ostream* sink = nullptr)
        : out_(out), indent_(o.indent), ascii_(o.ascii), sink_(sink) {}

    void node(const ParentElement* e, bool root) {
        if (sink_ && out_.size() >= (size_t(1) << 20)) {
            sink_->write(out_.data(), static_cast<std::streamsize>(out_.size()));
            out_.clear();
        }
        open('{');
        key("type");
        if (root)
            str("USJ");
        else if (e->tag == "row" || e->tag == "cell")
            str("table:" + e->tag);
        else
            str(e->tag);
        if (const std::string* m = e->get("style"); m && !m->empty()) {
            key("marker");
            str(*m);
        }
        bool version = false;
        for (auto& [k, v] : e->attrib) {
            std::string_view name = k.view();
            if (notcarried(name)) continue;
            key(ownkey(name) ? "@" + std::string(name) : std::string(name));
            str(v);
            version |= root && name == "version";
        }
        if (root && !version) {
            key("version");
            str("3.1");
        }
        bool any = !e->text.empty();
        if (!any)
            for (const ParentElement* c : e->children)
                if (!isEndMilestone(c) || tailtext(e, c)) {
                    any = true;
                    break;
                }
        if (any || root || !dropsemptycontent(e)) {
            key("content");
            open('[');
            if (!e->text.empty()) item(e->text);
            for (const ParentElement* c : e->children) {
                if (!isEndMilestone(c)) {
                    sep();
                    node(c, false);
                }
                if (auto t = tailtext(e, c)) item(*t);
            }
            close(']');
        }
        close('}');
    }

private:
    std::string& out_;
    int indent_;
    bool ascii_;
    std::ostream* sink_;  // where out_ goes, a megabyte at a time, when streaming
    int depth_ = 0;
    bool first_ = true;  // nothing written yet at this level

    void newline() {
        if (indent_ <= 0) return;
        out_ += '\n';
        out_.append(static_cast<size_t>(depth_ * indent_), ' ');
    }
    void sep() {
        if (!first_) out_ += ',';
        first_ = false;
        newline();
    }
    void open(char c) {
        out_ += c;
        ++depth_;
        first_ = true;
    }
    void close(char c) {
        --depth_;
        if (!first_) newline();
        out_ += c;
        first_ = false;
    }
    // The first byte at or after i that may need escaping: a control character, DEL, a
    // quote, a backslash or a byte of a multi-byte character. Sixteen bytes are tested at
    // a time where SSE2 is there.
    static size_t plainrun(std::string_view s, size_t i) {
        const size_t n = s.size();
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            // Signed, bytes from 0x80 up are below 0x20 too.
            __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
            if (const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(m)))
                return i + static_cast<size_t>(std::countr_zero(bits));
        }
#endif
        for (; i < n; ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) return i;
        }
        return n;
    }
    // A JSON string as the JSON library writes one: quotes, backslashes and control
    // characters escaped (\uXXXX for the ones without a short form), and with ascii DEL
    // and every character past it as \uXXXX too (a surrogate pair above U+FFFF). What is
    // not UTF-8 is written as U+FFFD. Runs that need nothing are copied as they are.
    void str(std::string_view s) {
        static constexpr char hex[] = "0123456789abcdef";
        auto u4 = [&](unsigned v) {
            const char e[6] = {'\\', 'u', hex[(v >> 12) & 15], hex[(v >> 8) & 15], hex[(v >> 4) & 15], hex[v & 15]};
            out_.append(e, 6);
        };
        out_ += '"';
        size_t run = 0, i = 0;
        while ((i = plainrun(s, i)) < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == 0x7F && !ascii_) {
                ++i;
                continue;
            }
            size_t len = 1, bad = 1;
            char32_t cp = c;
            if (c >= 0x80) {
                len = utf8length(s, i, cp, bad);
                if (len && !ascii_) {
                    i += len;
                    continue;
                }
            }
            out_.append(s.substr(run, i - run));
            if (c >= 0x80) {
                if (!len) {
                    if (ascii_) u4(0xFFFD);
                    else out_ += "\xEF\xBF\xBD";
                    len = bad;
                } else if (cp > 0xFFFF) {
                    u4(0xD800 + ((cp - 0x10000) >> 10));
                    u4(0xDC00 + ((cp - 0x10000) & 0x3FF));
                } else {
                    u4(cp);
                }
            } else if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else {
                static constexpr std::string_view shortform = "\b\t\n\f\r";
                static constexpr std::string_view letters = "btnfr";
                const size_t k = shortform.find(static_cast<char>(c));
                if (k != std::string_view::npos) {
                    out_ += '\\';
                    out_ += letters[k];
                } else {
                    u4(c);
                }
            }
            i += len;
            run = i;
        }
        out_.append(s.substr(run));
        out_ += '"';
    }
    // The length of the UTF-8 character at i, its code point in cp; or, when it is not
    // valid, 0 with `bad` the length of the longest start of a valid one found there (at
    // least 1), which is replaced as one character.
    static size_t utf8length(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
        const auto c = static_cast<unsigned char>(s[i]);
        const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < n; ++k) {
            const unsigned d = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
            // The second byte's range also rules out overlong forms, surrogates and code
            // points past U+10FFFF.
            const unsigned lo = k > 1 ? 0x80 : c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
            const unsigned hi = k > 1 ? 0xBF : c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
            if (d < lo || d > hi) {
                bad = k;
                return 0;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        bad = 1;
        return n;
    }
    void key(std::string_view k) {
        sep();
        str(k);
        out_ += indent_ > 0 ? ": " : ":";
    }
    void item(std::string_view s) {
        sep();
        str(s);
    }
};

// Whether a type or key can be written as an XML name: a letter, "_" or ":" first, then
// also digits, "-" and "."; bytes past ASCII are taken as letters.
bool xmlname(std::string_view k) {
    auto namechar = [](unsigned char c, bool first) {
        return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80 || (!first && (std::isdigit(c) || c == '-' || c == '.'));
    };
    if (k.empty()) return false;
    for (size_t i = 0; i < k.size(); ++i)
        if (!namechar(static_cast<unsigned char>(k[i]), i == 0)) return false;
    return true;
}

// Sets one key of a USJ node on the element made for it.
void setkey(ParentElement* el, bool root, std::string_view k, std::string value) {
    if (k == "type") {
        if (root) return;  // the root is always usx
        std::string_view t = value;
        if (t.substr(0, 6) == "table:") t.remove_prefix(6);
        if (!xmlname(t)) throw folvane::SyntaxError(fmt::format("USJ type '{}' cannot be a USX element", t));
        el->tag.assign(t);
    } else if (k == "marker") {
        el->set("style", std::move(value));
    } else if (k == "content") {
        throw folvane::SyntaxError("USJ content is not a list");
    } else {
        if (!k.empty() && k[0] == '@') k.remove_prefix(1);
        if (k.empty()) return;
        if (!xmlname(k)) throw folvane::SyntaxError(fmt::format("USJ key '{}' cannot be a USX attribute", k));
        el->set(k, std::move(value));
    }
}

void addtext(ParentElement* el, std::string_view s) {
    if (el->children.empty())
        el->text.append(s);
    else
        el->children.back()->tail.append(s);
}

// Builds the tree from the JSON parser's events.
struct Builder : nlohmann::json::json_sax_t {
    struct Frame {
        ParentElement* el;
        std::string key;
        bool incontent = false;
    };
    Document doc;
    std::vector<Frame> stack;
    std::string fail;
    bool toodeep = false;

    bool failwith(std::string m) {
        if (fail.empty()) fail = std::move(m);
        return false;
    }
    bool scalar(std::string value) {
        if (stack.empty()) return failwith("USJ is not an object");
        Frame& f = stack.back();
        if (f.incontent) return failwith("unexpected value in USJ content");
        setkey(f.el, stack.size() == 1, f.key, std::move(value));
        return true;
    }
    bool null() override { return stack.empty() || stack.back().incontent ? failwith("unexpected null") : true; }
    bool boolean(bool b) override { return scalar(b ? "true" : "false"); }
    bool number_integer(number_integer_t i) override { return scalar(std::to_string(i)); }
    bool number_unsigned(number_unsigned_t i) override { return scalar(std::to_string(i)); }
    bool number_float(number_float_t, const string_t& s) override { return scalar(s); }
    bool binary(binary_t&) override { return failwith("unexpected binary value"); }
    bool string(string_t& s) override {
        if (!stack.empty() && stack.back().incontent) {
            addtext(stack.back().el, s);
            return true;
        }
        return scalar(std::move(s));
    }
    bool start_object(std::size_t) override {
        if (stack.empty()) {
            if (doc) return failwith("more than one USJ root");
            doc = Document::create("usx");
            stack.push_back({doc.root, {}});
            return true;
        }
        Frame& f = stack.back();
        if (!f.incontent) return failwith("a USJ node where a value was expected");
        if (stack.size() > kMaxDepth) {
            toodeep = true;
            return false;
        }
        ParentElement* c = f.el->makeelement("");
        f.el->append(c);
        stack.push_back({c, {}});
        return true;
    }
    bool key(string_t& k) override {
        stack.back().key = std::move(k);
        return true;
    }
    bool end_object() override {
        if (stack.back().el->tag.empty()) return failwith("USJ node without a type");
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        if (stack.empty()) return failwith("USJ is not an object");
        Frame& f = stack.back();
        if (f.incontent || f.key != "content") return failwith("a list where a value was expected");
        f.incontent = true;
        return true;
    }
    bool end_array() override {
        stack.back().incontent = false;
        return true;
    }
    bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& e) override {
        return failwith(fmt::format("{} (at byte {})", e.what(), pos));
    }
};

std::string toodeepmessage(std::string_view line) {
    return fmt::format("{}nodes nested deeper than {} levels", line, kMaxDepth);
}

// The line of the first object that lies depth objects deep in JSON text.
size_t lineofobject(std::string_view text, size_t depth) {
    size_t line = 1, d = 0;
    bool instring = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') ++line;
        if (instring) {
            if (c == '\\') ++i;
            else if (c == '"') instring = false;
        } else if (c == '"') {
            instring = true;
        } else if (c == '{') {
            if (++d == depth) return line;
        } else if (c == '}') {
            --d;
        }
    }
    return line;
}

void fromjson(ParentElement* el, bool root, const nlohmann::ordered_json& j, size_t depth = 0) {
    if (depth > kMaxDepth) throw folvane::SyntaxError(toodeepmessage(""));
    if (!j.is_object()) throw folvane::SyntaxError("USJ node is not an object");
    if (!root && !j.contains("type")) throw folvane::SyntaxError("USJ node without a type");
    for (auto& [k, v] : j.items()) {
        if (k == "content") {
            if (!v.is_array()) throw folvane::SyntaxError("USJ content is not a list");
            for (auto& item : v) {
                if (item.is_string()) {
                    addtext(el, item.get_ref<const std::string&>());
                } else {
                    ParentElement* c = el->makeelement("");
                    el->append(c);
                    fromjson(c, false, item, depth + 1);
                }
            }
        } else if (v.is_string()) {
            setkey(el, root, k, v.get<std::string>());
        } else if (!v.is_null()) {
            setkey(el, root, k, v.dump());
        }
    }
}

}  // namespace

void writeusj(std::string& out, const ParentElement* root, const USJWriteOptions& opts) {
    JsonOut(out, opts).node(root, true);
}

void writeusj(std::ostream& out, const ParentElement* root, const USJWriteOptions& opts) {
    std::string buf;
    JsonOut(buf, opts, &out).node(root, true);
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

std::string writeusj(const ParentElement* root, const USJWriteOptions& opts) {
    std::string s;
    // Markup of a node: its keys, and with indentation a line for each.
    s.reserve(sizehint(root, opts.indent > 0 ? 96 + 12 * static_cast<size_t>(opts.indent) : 64));
    writeusj(s, root, opts);
    return s;
}

// Going through the text keeps a single set of writing rules for both forms.
nlohmann::ordered_json usxtousj(const ParentElement* root) { return nlohmann::ordered_json::parse(writeusj(root)); }

Document usjtousx(const nlohmann::ordered_json& usj) {
    Document d = Document::create("usx");
    fromjson(d.root, true, usj);
    return d;
}

Document parseusj(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Builder b;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
    } catch (const folvane::SyntaxError&) {
        throw;
    } catch (const std::exception& e) {
        b.failwith(e.what());
    }
    if (b.toodeep)
        throw folvane::SyntaxError(
            toodeepmessage(fmt::format("line {}: ", lineofobject(text, kMaxDepth + 2))));
    if (!ok || !b.fail.empty()) throw folvane::SyntaxError(b.fail.empty() ? std::string("not USJ") : b.fail);
    if (!b.doc) throw folvane::SyntaxError("USJ is not an object");
    return std::move(b.doc);
}

}  // namespace tarnel
