// Extraction by reference: the plain text of 10,000 random verses of Psalms (WEB), in
// references per second (items_per_second). One gettext call over the whole list finds
// the chapters and verses through one index; a call per reference builds it each time.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus.h"
#include "tarnel/usx.h"
#include "tarnel/usxcursor.h"

using namespace tarnel;

namespace {

constexpr size_t kRefs = 10000;

struct Psalms {
    std::optional<USX> doc;
    RefList refs;
};

const Psalms& psalms() {
    static Psalms p = [] {
        Psalms r;
        for (const std::string& text : loadBible("corpus/usfm/eng-web-2013"))
            if (text.compare(0, 7, "\\id PSA") == 0) r.doc = fromUsfmText(text);
        if (!r.doc) return r;
        // Every verse of the book, then a fixed random draw of them.
        std::vector<Ref> all;
        CursorIndex index(r.doc->getroot());
        for (const auto& ch : index.chapters)
            for (const auto& v : ch.verses)
                if (ch.number)
                    all.push_back(Ref::make({.book = "PSA", .chapter = ch.number, .verse = vint(v.el->get("number", ""))}));
        std::mt19937 rng(18);
        std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
        for (size_t i = 0; i < kRefs; ++i) r.refs.push_back(all[pick(rng)]);
        return r;
    }();
    return p;
}

void BM_GettextOneCall(benchmark::State& state) {
    const Psalms& p = psalms();
    if (!p.doc) return state.SkipWithError("../shared/corpus/usfm/eng-web-2013 is absent");
    size_t bytes = 0;
    for (auto _ : state) {
        std::string t = p.doc->gettext(p.refs);
        bytes += t.size();
        benchmark::DoNotOptimize(t);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRefs));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GettextOneCall)->Unit(benchmark::kMillisecond);

void BM_GettextEachReference(benchmark::State& state) {
    const Psalms& p = psalms();
    if (!p.doc) return state.SkipWithError("../shared/corpus/usfm/eng-web-2013 is absent");
    const size_t n = 1000;
    for (auto _ : state)
        for (size_t i = 0; i < n; ++i) {
            std::string t = p.doc->gettext(RefList(std::vector<AnyRef>{p.refs[i]}));
            benchmark::DoNotOptimize(t);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_GettextEachReference)->Unit(benchmark::kMillisecond);

void BM_GetRefs(benchmark::State& state) {
    const Psalms& p = psalms();
    if (!p.doc) return state.SkipWithError("../shared/corpus/usfm/eng-web-2013 is absent");
    for (auto _ : state) {
        USX part = p.doc->getrefs(p.refs);
        benchmark::DoNotOptimize(part.getroot());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRefs));
}
BENCHMARK(BM_GetRefs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
