// Verse and chapter milestones and reference annotation on a USX tree: start identifiers,
// end milestones and the verse identifiers of paragraphs that continue a verse
// (addesids); the reference in force at every element with the verse bridges (addorncv);
// look-up tables of anchors, keywords and chapters (addindexes).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnel/extension.h"
#include "tarnel/reference.h"
#include "tarnel/xmlutils.h"

namespace tarnel {

// Adds sids, end milestones and vids in place. Returns the root, or nothing when the root
// has no book child. Running it again on its own output adds nothing: end milestones
// already there count as placed (with force they are reused for the verses they follow).
ParentElement* addesids(ParentElement* root, bool force = false);

// An element position that also carries the reference in force there.
struct RefPos {
    int l = 0, c = 0;
    Pos::KwRef kw;
    AnyRef ref;
    RefPos() = default;
    RefPos(const Pos& p, AnyRef r) : l(p.valid() ? p.l : 0), c(p.valid() ? p.c : 0), kw(p.kw), ref(std::move(r)) {}
};

struct Annotation {
    // Each single verse inside a bridge (by its text, GEN 1:4) -> the bridge.
    std::map<std::string, RefRange> bridges;
    std::unordered_map<const ParentElement*, RefPos> refs;
    const RefPos* at(const ParentElement* e) const {
        auto it = refs.find(e);
        return it == refs.end() ? nullptr : &it->second;
    }
};

// The reference in force at every element, and the bridges.
Annotation addorncv(ParentElement* root, const Grammar* grammar = nullptr);

struct Indexes {
    std::vector<ParentElement*> chapters;  // by chapter number; entry 0 is empty
    std::map<std::string, ParentElement*> ids;  // "a.ANCHOR", "k.KEY"
};
Indexes addindexes(ParentElement* root);

}  // namespace tarnel
