/*
 * Converts a USX tree to USJ text or structure and back. JsonOut walks the tree recursively and
 * appends JSON to the caller's string; the structure form comes from parsing that text again.
 * Reading has two routes, Builder for JSON text and fromjson for a parsed structure, and both
 * place keys through setkey and text through addtext. In the tree an element's own text precedes
 * its first child and a child's tail follows that child; the writer flattens both into the content
 * list.
 */
#include "tarnel/usjproc.h"

#include <array>
#include <vector>

#include <fmt/format.h>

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
    JsonOut(std::string& out, const USJWriteOptions& o) : out_(out), indent_(o.indent), ascii_(o.ascii) {}

    void node(const ParentElement* e, bool root) {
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
        // The default version is added when the attribute is absent; one that is present but empty
        // is kept as it is.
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
        // Looks ahead for anything the loop below would write. The two conditions must stay in
        // step: a case missed here would make a chapter or verse lose that content.
        bool any = !e->text.empty();
        if (!any)
            for (const ParentElement* c : e->children)
                if (!isEndMilestone(c) || keeptail(c->tail)) {
                    any = true;
                    break;
                }
        if (any || root || !dropsemptycontent(e)) {
            key("content");
            open('[');
            if (!e->text.empty()) item(e->text);
            for (const ParentElement* c : e->children) {
                // Skipping an end milestone leaves the text on its two sides as neighbouring
                // strings: "a", milestone, " b" becomes ["a", " b"]. On reading, addtext joins
                // them to "a b".
                if (!isEndMilestone(c)) {
                    sep();
                    node(c, false);
                }
                if (keeptail(c->tail)) item(c->tail);
            }
            close(']');
        }
        close('}');
    }

private:
    std::string& out_;
    int indent_;
    bool ascii_;
    int depth_ = 0;
    bool first_ = true;  // nothing written yet at this level

    void newline() {
        if (indent_ <= 0) return;
        out_ += '\n';
        // With indent 2, a key of the root stands at depth 1 after 2 spaces, and a node in its
        // content at depth 2 after 4.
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
        // One flag is enough for nested levels because the container just closed is itself an
        // entry of the level around it.
        first_ = false;
    }
    void str(std::string_view s) {
        // Plain text needs no escaping and is copied as it is.
        bool plain = true;
        for (char ch : s) {
            auto u = static_cast<unsigned char>(ch);
            if (u < 0x20 || ch == '"' || ch == '\\' || (ascii_ && u >= 0x80)) {
                plain = false;
                break;
            }
        }
        if (plain) {
            out_ += '"';
            out_.append(s);
            out_ += '"';
            return;
        }
        // dump adds the quotes itself. The replace handler turns invalid UTF-8 into U+FFFD here,
        // where the default one would throw.
        out_ += nlohmann::json(std::string(s)).dump(-1, ' ', ascii_, nlohmann::json::error_handler_t::replace);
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

// Sets one key of a USJ node on the element made for it.
void setkey(ParentElement* el, bool root, std::string_view k, std::string value) {
    if (k == "type") {
        if (root) return;  // the root is always usx
        std::string_view t = value;
        // Undoes the prefix added by node: "table:cell" becomes the tag "cell". t is a view into
        // value, so value must stay unmoved until the tag is assigned.
        if (t.substr(0, 6) == "table:") t.remove_prefix(6);
        el->tag.assign(t);
    } else if (k == "marker") {
        el->set("style", std::move(value));
    } else if (k == "content") {
        throw folvane::SyntaxError("USJ content is not a list");
    } else {
        // One "@" is taken off, so "@type" sets the attribute type rather than the tag. A key left
        // empty by this is ignored.
        if (!k.empty() && k[0] == '@') k.remove_prefix(1);
        if (k.empty()) return;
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
    // A frame stands for one open object. key is the last key read in it, and incontent is true
    // while its content list is open; a child pushes its own frame, so the parent's flag waits
    // unchanged beneath it.
    struct Frame {
        ParentElement* el;
        std::string key;
        bool incontent = false;
    };
    Document doc;
    std::vector<Frame> stack;
    std::string fail;

    // Keeps the first message, and the false result tells the JSON parser to stop.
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
    // A null under a key is skipped, so the attribute is not set. In content or at the top level
    // it is an error.
    bool null() override { return stack.empty() || stack.back().incontent ? failwith("unexpected null") : true; }
    bool boolean(bool b) override { return scalar(b ? "true" : "false"); }
    bool number_integer(number_integer_t i) override { return scalar(std::to_string(i)); }
    bool number_unsigned(number_unsigned_t i) override { return scalar(std::to_string(i)); }
    // Uses the number as written in the text: 3.10 stays "3.10", where fromjson, which has just
    // the parsed value, gives "3.1".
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
        // The tag stays empty until a type key arrives, because JSON keys may come in any order
        // and content can precede type.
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
        // This can be judged only once the whole object is read. The root passes without a type,
        // as it was created as usx.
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

void fromjson(ParentElement* el, bool root, const nlohmann::ordered_json& j) {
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
                    fromjson(c, false, item);
                }
            }
        } else if (v.is_string()) {
            setkey(el, root, k, v.get<std::string>());
        } else if (!v.is_null()) {
            // Numbers and booleans become attribute text in their JSON spelling, such as true to
            // "true".
            setkey(el, root, k, v.dump());
        }
    }
}

}  // namespace

void writeusj(std::string& out, const ParentElement* root, const USJWriteOptions& opts) {
    JsonOut(out, opts).node(root, true);
}

std::string writeusj(const ParentElement* root, const USJWriteOptions& opts) {
    std::string s;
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
        // An exception from setkey goes out as it is; others are recorded and thrown below as
        // SyntaxError.
        throw;
    } catch (const std::exception& e) {
        b.failwith(e.what());
    }
    if (!ok || !b.fail.empty()) throw folvane::SyntaxError(b.fail.empty() ? std::string("not USJ") : b.fail);
    if (!b.doc) throw folvane::SyntaxError("USJ is not an object");
    return std::move(b.doc);
}

}  // namespace tarnel
