// Renumbering the whole WEB Bible from the English versification to the original one:
// the books are parsed once, and each round renumbers fresh copies of them.
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus.h"
#include "tarnel/usx.h"
#include "tarnel/usxlinkage.h"
#include "tarnel/versification.h"

namespace {

const std::vector<tarnel::USX>& bible() {
    static const std::vector<tarnel::USX> books = [] {
        std::vector<tarnel::USX> res;
        for (std::string& t : loadBible("corpus/usfm/eng-web-2013")) res.push_back(tarnel::fromUsfmText(std::move(t)));
        return res;
    }();
    return books;
}

// eng.vrs and org.vrs of the corpus, or nothing when it is absent.
struct Schemes {
    tarnel::Versification eng, org;
    bool ok = false;
    Schemes() {
        namespace fs = std::filesystem;
        fs::path dir = fs::path(FOLVANE_SHARED_DIR) / "corpus/vrs";
        std::error_code ec;
        if (!fs::exists(dir / "eng.vrs", ec) || !fs::exists(dir / "org.vrs", ec)) return;
        eng.readFile(dir / "eng.vrs");
        org.readFile(dir / "org.vrs");
        ok = true;
    }
};

void BM_ReversifyBible(benchmark::State& state) {
    static Schemes s;
    if (!s.ok || bible().empty()) {
        state.SkipWithError("corpus/usfm/eng-web-2013 or corpus/vrs is absent");
        return;
    }
    size_t verses = 0;
    for (const auto& b : bible())
        for (const tarnel::ParentElement* e : b.getroot()->iter()) verses += e->tag == "verse";
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<tarnel::USX> copies;
        for (const auto& b : bible()) copies.push_back(b.copy());
        state.ResumeTiming();
        for (auto& c : copies) tarnel::reversify(c.getroot(), &s.eng, &s.org, {.keep = state.range(0) != 0});
        benchmark::DoNotOptimize(copies);
    }
    state.counters["verses/s"] =
        benchmark::Counter(static_cast<double>(verses * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReversifyBible)->Arg(0)->Arg(1)->ArgName("keep")->Unit(benchmark::kMillisecond);

// The whole run as tarnel-versify does it for one book after another: parse, renumber,
// write USFM.
void BM_ParseReversifyWrite(benchmark::State& state) {
    static Schemes s;
    static const std::vector<std::string> texts = loadBible("corpus/usfm/eng-web-2013");
    if (!s.ok || texts.empty()) {
        state.SkipWithError("corpus/usfm/eng-web-2013 or corpus/vrs is absent");
        return;
    }
    for (auto _ : state)
        for (const std::string& t : texts) {
            tarnel::USX d = tarnel::fromUsfmText(t);
            d.reversify(&s.eng, &s.org);
            benchmark::DoNotOptimize(d.outUsfm());
        }
}
BENCHMARK(BM_ParseReversifyWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
