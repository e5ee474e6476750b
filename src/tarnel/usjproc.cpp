#include "tarnel/usjproc.h"

#include <array>
#include <vector>

#include <fmt/format.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <rapidjson/error/en.h>

#include "errors.h"

namespace tarnel {

namespace {

// The node's own keys; an attribute of the same name is written with "@" before it.
bool ownkey(std::string_view k) { return k == "type" || k == "marker" || k == "content"; }

bool notcarried(std::string_view k) { return k == "style" || k == "vid" || k == "closed" || k == "status"; }

bool isEndMilestone(const ParentElement* e) {
    return (e->tag == "verse" || e->tag == "chapter") && e->has("eid");
}

// A tail of blanks and line breaks is layout and is dropped; blanks alone (between two
// character runs) are text.
bool keeptail(const std::string& s) {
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
    const std::string& t = e->tag;
    if (t == "chapter" || t == "verse" || t == "optbreak" || t == "ms") return true;
    const std::string* s = e->get("style");
    return s && (*s == "va" || *s == "ca" || *s == "b");
}

template <class W>
void str(W& w, std::string_view s) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

template <class W>
void key(W& w, std::string_view s) {
    w.Key(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

template <class W>
void node(W& w, const ParentElement* e, bool root) {
    w.StartObject();
    key(w, "type");
    if (root)
        str(w, "USJ");
    else if (e->tag == "row" || e->tag == "cell")
        str(w, "table:" + e->tag);
    else
        str(w, e->tag);
    if (const std::string* m = e->get("style"); m && !m->empty()) {
        key(w, "marker");
        str(w, *m);
    }
    bool version = false;
    for (auto& [k, v] : e->attrib) {
        std::string_view name = k.view();
        if (notcarried(name)) continue;
        if (ownkey(name))
            key(w, "@" + std::string(name));
        else
            key(w, name);
        str(w, v);
        version |= root && name == "version";
    }
    if (root && !version) {
        key(w, "version");
        str(w, "3.1");
    }
    bool any = !e->text.empty();
    if (!any)
        for (const ParentElement* c : e->children)
            if (!isEndMilestone(c) || keeptail(c->tail)) {
                any = true;
                break;
            }
    if (!any && !root && dropsemptycontent(e)) {
        w.EndObject();
        return;
    }
    key(w, "content");
    w.StartArray();
    if (!e->text.empty()) str(w, e->text);
    for (const ParentElement* c : e->children) {
        if (!isEndMilestone(c)) node(w, c, false);
        if (keeptail(c->tail)) str(w, c->tail);
    }
    w.EndArray();
    w.EndObject();
}

template <class W>
void writeall(W& w, rapidjson::StringBuffer& buf, std::string& out, const ParentElement* root) {
    node(w, root, true);
    out.append(buf.GetString(), buf.GetSize());
}

// Sets one key of a USJ node on the element made for it.
void setkey(ParentElement* el, bool root, std::string_view k, std::string value) {
    if (k == "type") {
        if (root) return;  // the root is always usx
        std::string_view t = value;
        if (t.substr(0, 6) == "table:") t.remove_prefix(6);
        el->tag.assign(t);
    } else if (k == "marker") {
        el->set("style", std::move(value));
    } else if (k == "content") {
        throw folvane::SyntaxError("USJ content is not a list");
    } else {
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

// Builds the tree from the JSON reader's events.
struct Builder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
    struct Frame {
        ParentElement* el;
        std::string key;
        bool incontent = false;
    };
    Document doc;
    std::vector<Frame> stack;
    std::string fail;

    bool scalar(std::string value) {
        if (stack.empty()) return failwith("USJ is not an object");
        Frame& f = stack.back();
        if (f.incontent) {
            addtext(f.el, value);
            return true;
        }
        setkey(f.el, stack.size() == 1, f.key, std::move(value));
        return true;
    }
    bool failwith(std::string m) {
        fail = std::move(m);
        return false;
    }

    bool Default() { return failwith("unexpected value in USJ content"); }
    bool Null() { return stack.empty() || stack.back().incontent ? Default() : true; }
    bool Bool(bool b) { return stack.empty() || stack.back().incontent ? Default() : scalar(b ? "true" : "false"); }
    bool Int(int i) { return stack.empty() || stack.back().incontent ? Default() : scalar(std::to_string(i)); }
    bool Uint(unsigned i) { return stack.empty() || stack.back().incontent ? Default() : scalar(std::to_string(i)); }
    bool Int64(int64_t i) { return stack.empty() || stack.back().incontent ? Default() : scalar(std::to_string(i)); }
    bool Uint64(uint64_t i) { return stack.empty() || stack.back().incontent ? Default() : scalar(std::to_string(i)); }
    bool Double(double d) { return stack.empty() || stack.back().incontent ? Default() : scalar(fmt::format("{}", d)); }
    bool String(const char* s, rapidjson::SizeType n, bool) { return scalar(std::string(s, n)); }
    bool StartObject() {
        if (stack.empty()) {
            if (doc) return failwith("more than one USJ root");
            doc = Document::create("usx");
            stack.push_back({doc.root, {}});
            return true;
        }
        Frame& f = stack.back();
        if (!f.incontent) return failwith("a USJ node where a value was expected");
        ParentElement* c = f.el->makeelement("");
        f.el->append(c);
        stack.push_back({c, {}});
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType n, bool) {
        stack.back().key.assign(s, n);
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        if (stack.back().el->tag.empty()) return failwith("USJ node without a type");
        stack.pop_back();
        return true;
    }
    bool StartArray() {
        if (stack.empty()) return failwith("USJ is not an object");
        Frame& f = stack.back();
        if (f.incontent || f.key != "content") return failwith("a list where a value was expected");
        f.incontent = true;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        stack.back().incontent = false;
        return true;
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
            setkey(el, root, k, v.dump());
        }
    }
}

}  // namespace

void writeusj(std::string& out, const ParentElement* root, const USJWriteOptions& opts) {
    using namespace rapidjson;
    StringBuffer buf;
    if (opts.indent > 0) {
        if (opts.ascii) {
            PrettyWriter<StringBuffer, UTF8<>, ASCII<>> w(buf);
            w.SetIndent(' ', static_cast<unsigned>(opts.indent));
            writeall(w, buf, out, root);
        } else {
            PrettyWriter<StringBuffer> w(buf);
            w.SetIndent(' ', static_cast<unsigned>(opts.indent));
            writeall(w, buf, out, root);
        }
    } else if (opts.ascii) {
        Writer<StringBuffer, UTF8<>, ASCII<>> w(buf);
        writeall(w, buf, out, root);
    } else {
        Writer<StringBuffer> w(buf);
        writeall(w, buf, out, root);
    }
}

std::string writeusj(const ParentElement* root, const USJWriteOptions& opts) {
    std::string s;
    writeusj(s, root, opts);
    return s;
}

nlohmann::ordered_json usxtousj(const ParentElement* root) { return nlohmann::ordered_json::parse(writeusj(root)); }

Document usjtousx(const nlohmann::ordered_json& usj) {
    Document d = Document::create("usx");
    fromjson(d.root, true, usj);
    return d;
}

Document parseusj(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    Builder b;
    rapidjson::Reader reader;
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::ParseResult ok = reader.Parse(ms, b);
    if (!ok) {
        std::string why = b.fail.empty() ? rapidjson::GetParseError_En(ok.Code()) : b.fail;
        throw folvane::SyntaxError(fmt::format("{} at offset {}", why, ok.Offset()));
    }
    if (!b.doc) throw folvane::SyntaxError("USJ is not an object");
    return std::move(b.doc);
}

}  // namespace tarnel
