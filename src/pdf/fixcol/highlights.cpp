/*
 * Gathers the provisional annotations of a page by their Ref, one group per passage, and turns
 * each group into either a finished annotation or a filled path. The text of a Ref is the key that
 * joins the annotations to the passages read from the locations file, so both sides must spell it
 * alike. The boxes of a group keep the order of the annotations, and the trimming and the outline
 * both depend on that order. Once the groups are done, the page's /Contents and /Annots are
 * rebuilt from the results.
 */
#include "pdf/fixcol/highlights.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "pdf/fixcol/colour.h"
#include "utils/logging.h"

namespace folvane::pdf {

namespace {
auto& log() {
    static auto l = utils::logger("fixcol");
    return l;
}

// The reference of an annotation as the locations file writes it: a string's text, a
// name's or number's text, anything else in PDF syntax.
std::string reftext(Obj ref) {
    if (ref.isString()) return ref.getUTF8Value();
    if (ref.isName()) return ref.getName();
    if (ref.isNumber()) return numtext(ref.getNumericValue());
    return objtext(ref);
}

// A missing or non-numeric entry takes the default, so one bad number in a rectangle or colour
// does not stop the conversion.
double numor(Obj o, double def) { return o.isNumber() ? o.getNumericValue() : def; }

// One passage on one page. Groups are built afresh for each page, so a passage that crosses a page
// break has a group on both pages with the same ref.
struct Group {
    // Later annotations with the same ref add only their boxes; the kind, /Margin and /C come from
    // this one.
    Obj rep;                                  // the first annotation of the passage
    bool background = false;
    std::string ref;
    // Corners as /Rect gives them, not yet ordered. The first box can be trimmed by the passage's
    // start, the last by its end.
    std::vector<std::array<double, 4>> boxes;
};

struct Pt {
    double x, y;
};

// The outline of a background passage with its vertical runs merged and its horizontal
// steps squared.
std::vector<Pt> outline(const std::vector<Pt>& right, const std::vector<Pt>& left) {
    // Goes down the right side and back up the left, which makes one closed loop when the boxes
    // run from top to bottom.
    std::vector<Pt> pts(right);
    pts.insert(pts.end(), left.rbegin(), left.rend());
    std::vector<Pt> out;
    for (Pt p : pts) {
        // The third point in a row with the same x replaces the second: y values 28, 38, 40 at x 0
        // leave only 28 and 40.
        if (out.size() >= 2 && p.x == out[out.size() - 1].x && p.x == out[out.size() - 2].x) {
            out.back() = p;
            continue;
        }
        // A change of x keeps the previous y, which closes the gap between lines: (100,40)
        // followed by (90,38) becomes (100,40), (90,40).
        if (!out.empty() && p.x != out.back().x) p.y = out.back().y;
        out.push_back(p);
    }
    return out;
}
}  // namespace

namespace {
// One location line, \startannot{ref}{x}{y}{page} or \endannot{...}: its kind and its four
// fields, or nothing for any other line. The first three fields end at the first "}{"
// after them (a field may hold braces otherwise), the last at the line's last "}"; text
// after it is ignored. A carriage return ends the line. Linear in the line's length.
struct LocLine {
    bool start = false;
    // Views into the caller's line, valid only while that string is unchanged; readparlocs copies
    // what it needs before it reads the next line.
    std::array<std::string_view, 4> fields;
};

std::optional<LocLine> splitlocline(std::string_view line) {
    line = line.substr(0, line.find('\r'));
    LocLine out;
    for (auto [head, start] : {std::pair<std::string_view, bool>{"\\startannot{", true}, {"\\endannot{", false}})
        if (line.substr(0, head.size()) == head) {
            out.start = start;
            line.remove_prefix(head.size());
            // For \startannot{a}{65536}{131072}{3} the loop takes a, 65536 and 131072, and leaves
            // "3}" for the last field.
            for (size_t i = 0; i < 3; ++i) {
                const size_t end = line.find("}{");
                if (end == std::string_view::npos) return std::nullopt;
                out.fields[i] = line.substr(0, end);
                line.remove_prefix(end + 2);
            }
            const size_t last = line.rfind('}');
            if (last == std::string_view::npos) return std::nullopt;
            out.fields[3] = line.substr(0, last);
            return out;
        }
    return std::nullopt;
}
}  // namespace

std::map<std::string, Passage> readparlocs(const std::optional<std::string>& path) {
    std::map<std::string, Passage> out;
    if (!path || path->empty()) return out;
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        log()->debug("no paragraph locations in {}", *path);
        return out;
    }
    std::string text;
    int lineno = 0;
    while (std::getline(in, text)) {
        ++lineno;
        auto m = splitlocline(text);
        if (!m) continue;
        ParLoc loc;
        try {
            size_t used = 0;
            // 65536 scaled points make one point, so a field of 6553600 becomes 100.
            loc.x = std::stod(std::string(m->fields[1]), &used) / 65536.0;
            loc.y = std::stod(std::string(m->fields[2]), &used) / 65536.0;
            loc.page = std::stoi(std::string(m->fields[3]), &used);
        } catch (const std::exception&) {
            log()->debug("{}:{}: location is not a number, ignored", *path, lineno);
            continue;
        }
        // The entry is created only after all three numbers have parsed, so a rejected line leaves
        // no empty passage behind.
        Passage& p = out[std::string(m->fields[0])];
        if (m->start) {
            p.start = loc;
            p.end = loc;
        } else {
            p.end = loc;
        }
    }
    return out;
}

// Works on each page in three steps: sort the annotations into groups and others, finish each
// group, then rebuild the page's entries. A page without provisional annotations is left as it
// was.
void fixhighlights(PdfDocument& doc, const std::optional<std::string>& parlocs) {
    std::optional<std::map<std::string, Passage>> locs;  // read when a page needs them
    int pnum = 0;
    for (Obj& page : doc.pages()) {
        ++pnum;
        Obj annots = page.getKey("/Annots");
        if (!annots.isArray()) continue;

        // Groups in order of first appearance; index -1 stands for the other annotations.
        std::vector<Group> groups;
        // The -1 is added once, at the first other annotation, and all the others are written at
        // that place. Other A, passage 0, other B gives {-1, 0} and so the order A, B, passage 0.
        std::vector<int> order;
        std::map<std::string, size_t> byref;
        std::vector<Obj> others;
        bool anyprovisional = false;
        for (Obj a : annots.aitems()) {
            if (!a.isDictionary()) {
                if (others.empty()) order.push_back(-1);
                others.push_back(a);
                continue;
            }
            std::string sub = nametext(a.getKey("/Subtype"));
            // /QuadPoints marks a highlight as already finished, so it is kept unchanged among the
            // others.
            if ((sub != "/Highlight" && sub != "/Background") || a.hasKey("/QuadPoints")) {
                if (others.empty()) order.push_back(-1);
                others.push_back(a);
                continue;
            }
            // Set before the Ref test, so a page whose only provisional annotation lacks a Ref
            // still has its /Annots rebuilt without it.
            anyprovisional = true;
            Obj ref = a.getKey("/Ref");
            if (ref.isNull()) continue;  // a provisional annotation without a passage
            std::string key = reftext(ref);
            // The index stored for a new key is the one the push_back below will fill; for a known
            // key the existing index stays.
            auto [it, fresh] = byref.try_emplace(key, groups.size());
            if (fresh) {
                groups.push_back({a, sub == "/Background", key, {}});
                order.push_back(int(groups.size() - 1));
            }
            Obj r = a.getKey("/Rect");
            if (r.isArray() && r.getArrayNItems() == 4) {
                std::array<double, 4> box{};
                for (int i = 0; i < 4; ++i) box[i] = numor(r.getArrayItem(i), 0.0);
                groups[it->second].boxes.push_back(box);
            }
        }
        if (!anyprovisional) continue;
        if (!locs) locs = readparlocs(parlocs);

        std::vector<std::string> drawings;
        for (Group& g : groups) {
            const Passage* loc = nullptr;
            if (auto it = locs->find(g.ref); it != locs->end()) loc = &it->second;
            std::vector<double> quads;
            std::vector<Pt> left, right;
            std::array<double, 4> bbox{};
            const double margin = numor(g.rep.getKey("/Margin"), 0.0);
            for (size_t i = 0; i < g.boxes.size(); ++i) {
                auto [x1, y1, x2, y2] = g.boxes[i];
                double ymin = std::min(y1, y2), ymax = std::max(y1, y2);
                double xmin = std::min(x1, x2), xmax = std::max(x1, x2);
                // The start trims only when it lies on this page and within the height of the
                // first box. With a box from x 72 to 300 and y 500 to 512, a start at (120, 505)
                // moves the left edge to 120.
                if (i == 0 && loc && loc->start && loc->start->page == pnum && ymin <= loc->start->y &&
                    loc->start->y <= ymax)
                    xmin = loc->start->x;
                if (i + 1 == g.boxes.size() && loc && loc->end && loc->end->page == pnum && ymin <= loc->end->y &&
                    loc->end->y <= ymax)
                    xmax = loc->end->x;
                quads.insert(quads.end(), {xmin, ymin, xmax, ymin, xmin, ymax, xmax, ymax});
                // Top before bottom on both sides, as outline needs. The margin widens only the
                // drawn background, not the quadrilaterals or the bounding box.
                left.push_back({xmin - margin, ymax});
                left.push_back({xmin - margin, ymin});
                right.push_back({xmax + margin, ymax});
                right.push_back({xmax + margin, ymin});
                if (i == 0)
                    bbox = {xmin, ymin, xmax, ymax};
                else
                    bbox = {std::min(bbox[0], xmin), std::min(bbox[1], ymin), std::max(bbox[2], xmax),
                            std::max(bbox[3], ymax)};
            }
            // The first annotation is rewritten in place to cover the whole passage; the rest of
            // its group never enter `order` and so drop out of /Annots.
            if (!g.background) {
                Obj q = Obj::newArray();
                for (double v : quads) q.appendItem(number(v));
                g.rep.replaceKey("/QuadPoints", q);
                if (!g.boxes.empty()) g.rep.replaceKey("/Rect", rectobj(bbox));
                g.rep.removeKey("/Ref");
                continue;
            }
            auto pts = outline(right, left);
            if (pts.empty()) continue;
            std::vector<std::string> lines;
            Obj c = g.rep.getKey("/C");
            std::string col;
            // The rg operator takes three components; without a /C array they are all 0, which is
            // black.
            for (int i = 0; i < 3; ++i)
                col += simplefloat(c.isArray() ? numor(c.getArrayItem(i), 0.0) : 0.0) + " ";
            lines.push_back(col + "rg");
            for (size_t i = 0; i < pts.size(); ++i)
                lines.push_back(fmt::format("{} {} {}", simplefloat(pts[i].x), simplefloat(pts[i].y), i ? "l" : "m"));
            lines.push_back("h f");
            drawings.push_back(fmt::format("{}", fmt::join(lines, "\n")));
        }

        if (!drawings.empty()) {
            // The q and Q pair keeps the fill colours from carrying over into the page content
            // that follows.
            std::string text = "q\n" + fmt::format("{}", fmt::join(drawings, "\n")) + "\nQ";
            Obj under = newstream(doc.qpdf(), text);
            Obj contents = page.getKey("/Contents");
            // Content streams paint in array order, so the new stream goes first and the page's
            // own streams follow in their old order.
            Obj arr = Obj::newArray();
            arr.appendItem(under);
            if (contents.isArray()) {
                for (auto& s : contents.aitems()) arr.appendItem(s);
            } else if (!contents.isNull()) {
                arr.appendItem(contents);
            }
            page.replaceKey("/Contents", arr);
        }

        Obj kept = Obj::newArray();
        // Background groups are skipped here, since they no longer exist as annotations.
        for (int idx : order) {
            if (idx < 0) {
                for (auto& a : others) kept.appendItem(a);
            } else if (!groups[idx].background) {
                kept.appendItem(groups[idx].rep);
            }
        }
        if (kept.getArrayNItems() == 0)
            page.removeKey("/Annots");
        else
            page.replaceKey("/Annots", kept);
        log()->debug("page {}: {} passages, {} backgrounds", pnum, groups.size(), drawings.size());
    }
}

}  // namespace folvane::pdf
