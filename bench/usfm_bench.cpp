// USFM to USX throughput: parsing to a cleaned tree, and writing the tree as USX, in MB
// of USFM per second (bytes_per_second). The WEB Bible's parse is also timed against
// pugixml's DOM parse of the same Bible as USX, in alternation, with the ratio of the
// medians. The Hebrew Bible run holds every book at once and reports the process's peak
// resident memory; the element-dense books report the heap a tree holds for each element.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "corpus.h"
#include "tarnel/usfmparser.h"
#include "tarnel/usxmodel.h"
#include "tarnel/xmlutils.h"

namespace fs = std::filesystem;
using namespace tarnel;

namespace {

// Times three kinds of work on Bible texts that are read once per process: parsing with cleanup,
// writing USX from trees prepared beforehand, and parsing with every tree of a round kept alive.
// Each rate is taken over the size of the USFM input, even where the timed work is writing, so the
// figures share one base. An absent corpus gives an empty list, and the benchmark then reports an
// error.
int64_t totalBytes(const std::vector<std::string>& t) {
    int64_t n = 0;
    for (auto& s : t) n += static_cast<int64_t>(s.size());
    return n;
}

const std::vector<std::string>& web() {
    // Read on the first call, which the benchmarks make before their timing loops, so file access
    // stays out of the figures.
    static auto t = loadBible("corpus/usfm/eng-web-2013");
    return t;
}

const std::vector<std::string>& uhb() {
    static auto t = loadBible("corpus/usfm/hbo-uhb");
    return t;
}

void BM_ParseCleanup_WEB(benchmark::State& state) {
    auto& texts = web();
    if (texts.empty()) {
        state.SkipWithError("corpus/usfm/eng-web-2013 is absent");
        return;
    }
    for (auto _ : state) {
        for (auto& t : texts) {
            USFMParser p(t);
            // Destroyed at the end of this pass, so one book's tree is held at a time and freeing
            // it counts in the time.
            Document d = p.parse();
            cleanup(d.root);
            benchmark::DoNotOptimize(d.root);
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(texts));
    state.counters["files"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_ParseCleanup_WEB)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One pass of ours (parse and clean-up of every book) and one of pugixml (DOM parse of
// every book's USX as we write it) per iteration, each timed on its own.
void BM_ParseAgainstPugixml_WEB(benchmark::State& state) {
    auto& texts = web();
    if (texts.empty()) {
        state.SkipWithError("corpus/usfm/eng-web-2013 is absent");
        return;
    }
    std::vector<std::string> usx;
    for (auto& t : texts) {
        USFMParser p(t);
        Document d = p.parse();
        cleanup(d.root);
        prettyxml(d.root);
        usx.push_back(writexml(d.root));
    }
    using clock = std::chrono::steady_clock;
    auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::vector<double> ours, pugi;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (auto& t : texts) {
            USFMParser p(t);
            Document d = p.parse();
            cleanup(d.root);
            benchmark::DoNotOptimize(d.root);
        }
        const auto t1 = clock::now();
        for (auto& x : usx) {
            pugi::xml_document doc;
            pugi::xml_parse_result r = doc.load_buffer(x.data(), x.size());
            benchmark::DoNotOptimize(r);
        }
        const auto t2 = clock::now();
        ours.push_back(ms(t1 - t0));
        pugi.push_back(ms(t2 - t1));
    }
    const double o = median(ours), x = median(pugi);
    state.counters["ours_ms"] = o;
    state.counters["pugixml_ms"] = x;
    state.counters["ratio"] = x > 0 ? o / x : 0;
}
BENCHMARK(BM_ParseAgainstPugixml_WEB)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_WriteUsx_WEB(benchmark::State& state) {
    auto& texts = web();
    if (texts.empty()) {
        state.SkipWithError("corpus/usfm/eng-web-2013 is absent");
        return;
    }
    // The trees are built once, outside the timed loop, which leaves writexml as the work
    // measured.
    std::vector<Document> docs;
    for (auto& t : texts) {
        USFMParser p(t);
        docs.push_back(p.parse());
        cleanup(docs.back().root);
        prettyxml(docs.back().root);
    }
    int64_t out = 0;
    for (auto _ : state) {
        // Reset in each round, so the counter gives the size of one complete writing, not the sum
        // over all rounds.
        out = 0;
        for (auto& d : docs) {
            std::string x = writexml(d.root);
            out += static_cast<int64_t>(x.size());
            benchmark::DoNotOptimize(x.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes(texts));
    state.counters["usx_MB"] = static_cast<double>(out) / 1e6;
}
BENCHMARK(BM_WriteUsx_WEB)->Unit(benchmark::kMillisecond);

void BM_ParseCleanupAllHeld_UHB(benchmark::State& state) {
    auto& texts = uhb();
    if (texts.empty()) {
        state.SkipWithError("corpus/usfm/hbo-uhb is absent");
        return;
    }
    size_t elements = 0;
    for (auto _ : state) {
        // Declared inside the loop so that one round's trees are freed before the next round
        // starts; otherwise the peak would grow with the number of iterations.
        std::vector<Document> docs;
        elements = 0;
        for (auto& t : texts) {
            USFMParser p(t);
            docs.push_back(p.parse());
            cleanup(docs.back().root);
            elements += docs.back().arena->count();
        }
        benchmark::DoNotOptimize(docs.data());
    }
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    state.SetBytesProcessed(state.iterations() * totalBytes(texts));
    state.counters["elements"] = static_cast<double>(elements);
    // Linux gives ru_maxrss in kilobytes, so 2,097,152 is reported as 2048. It is the high-water
    // mark of the whole process, so benchmarks run earlier can raise it.
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
    state.counters["input_MB"] = static_cast<double>(totalBytes(texts)) / 1e6;
}
BENCHMARK(BM_ParseCleanupAllHeld_UHB)->Unit(benchmark::kMillisecond);

// Element-dense books (one verse, or one paragraph, a line): the heap a parsed and
// cleaned tree holds, in bytes per element, measured as the allocator's bytes in use
// with the tree minus those without it. The parser's own input is not counted.
size_t heapinuse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void BM_BytesPerElement(benchmark::State& state, const char* line, int lines) {
    std::string text = "\\id GEN\n\\c 1\n\\p\n";
    for (int i = 0; i < lines; ++i) text += line;
    double perelement = 0;
    size_t elements = 0;
    for (auto _ : state) {
        const size_t before = heapinuse();
        Document d;
        {
            USFMParser p(text);
            d = p.parse();
        }
        cleanup(d.root);
        elements = d.arena->count();
        perelement = static_cast<double>(heapinuse() - before) / static_cast<double>(elements);
        benchmark::DoNotOptimize(d.root);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    state.counters["elements"] = static_cast<double>(elements);
    state.counters["bytes_per_element"] = perelement;
}
BENCHMARK_CAPTURE(BM_BytesPerElement, verse_lines, "\\v 1 a\n", 750000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_BytesPerElement, para_lines, "\\p a\n", 1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
