#include "pdf/pdfsanitise.h"

#include <algorithm>

#include "utils/logging.h"

namespace folvane::pdf {

namespace {
auto& log() {
    static auto l = utils::logger("pdfsanitise");
    return l;
}

// Position of `obj` in the array, or -1.
int indexin(Obj array, Obj obj) {
    if (!array.isArray()) return -1;
    int n = array.getArrayNItems();
    for (int i = 0; i < n; ++i) {
        Obj k = array.getArrayItem(i);
        if (k.isSameObjectAs(obj) || (obj.isIndirect() && k.isIndirect() && k.getObjGen() == obj.getObjGen()))
            return i;
    }
    return -1;
}

// Takes the page out of the page tree: it leaves its parent's Kids, and each node that
// became empty leaves its own parent's Kids in turn, up to the first node that still has
// kids. Every node above the page that held it has its Count lowered by one.
void unhook(Obj page) {
    bool removing = true;
    Obj node = page;
    for (int depth = 0; depth < 256; ++depth) {
        Obj parent = node.getKey("/Parent");
        if (!parent.isDictionary()) break;
        Obj kids = parent.getKey("/Kids");
        int at = indexin(kids, node);
        if (at >= 0) {
            if (removing) {
                kids.eraseItem(at);
                if (kids.getArrayNItems() > 0) removing = false;
            }
            Obj count = parent.getKey("/Count");
            long long n = count.isInteger() ? count.getIntValue() : count.isReal() ? (long long)numvalue(count) : 0;
            parent.replaceKey("/Count", Obj::newInteger(n - 1));
        }
        node = parent;
    }
}
}  // namespace

std::optional<std::string> insertioncategory(Obj page) {
    Obj v = page;
    for (const char* key : {"/PieceInfo", "/folvane", "/Private"}) {
        v = v.isDictionary() ? v.getKey(key) : Obj::newNull();
        if (!v.isDictionary()) return std::nullopt;
    }
    Obj ins = v.getKey("/Insertion");
    if (!ins.isName()) return std::nullopt;
    return ins.getName().substr(1);
}

bool ensure_contents(PdfDocument& doc) {
    bool changed = false;
    for (auto& page : doc.pages()) {
        if (page.hasKey("/Contents")) continue;
        page.replaceKey("/Contents", newstream(doc.qpdf(), ""));
        changed = true;
    }
    return changed;
}

InsertionMap split_pages(PdfDocument& doc) {
    InsertionMap out;
    std::vector<Obj> keep;
    for (auto& page : std::vector<Obj>(doc.pages())) {
        auto cat = insertioncategory(page);
        if (!cat) {
            keep.push_back(page);
            continue;
        }
        auto it = std::find_if(out.begin(), out.end(), [&](auto& e) { return e.first == *cat; });
        if (it == out.end()) it = out.insert(out.end(), {*cat, {}});
        it->second.push_back(page);
        unhook(page);
        log()->debug("page {} goes to {}", page.getObjGen().unparse(' '), *cat);
    }
    doc.pages() = std::move(keep);
    return out;
}

bool sanitise(PdfDocument& doc, const std::optional<std::string>& outpath, bool forced) {
    bool changed = ensure_contents(doc);
    if ((changed || forced) && outpath) PdfWriter(*outpath, {.trailer = doc.trailer()}).write();
    return changed;
}

bool sanitise(const std::string& path, const std::optional<std::string>& outpath, bool forced) {
    PdfDocument doc = PdfDocument::open(path);
    return sanitise(doc, outpath, forced);
}

}  // namespace folvane::pdf
