// Reading and writing reference text, and simplifying long lists of verses.
// `reference_bench --write-texts=FILE` writes the reference texts it reads, one a line,
// so that a peer can be timed on the same references (bench/refs-peer.sh).
#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarnel/reference.h"

namespace {

// 100,000 varied reference texts: single verses, ranges within and across chapters,
// lists with short forms that depend on the entry before, and marker paths.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = [] {
        const char* bk[] = {"GEN", "EXO", "PSA", "ISA", "MAT", "JHN", "ROM", "REV", "JUD", "1SA"};
        std::mt19937 rng(42);
        auto n = [&](int m) { return std::to_string(1 + rng() % m); };
        std::vector<std::string> out;
        for (int i = 0; i < 100000; ++i) {
            std::string b = bk[rng() % 10];
            switch (i % 5) {
                case 0: out.push_back(b + " " + n(20) + ":" + n(30)); break;
                case 1: out.push_back(b + " " + n(9) + ":" + n(9) + "-" + std::to_string(10 + rng() % 10) + ":" + n(30)); break;
                case 2: out.push_back(b + " " + n(9) + ":" + n(9) + ", " + n(9) + "; " + n(20) + ":" + n(9) + "a"); break;
                case 3: out.push_back(b + " " + n(20) + ":" + n(30) + "!p[2]!" + n(9) + "+" + n(9)); break;
                case 4: out.push_back("kjv+" + b + " " + n(20) + "; " + n(20) + ":1-" + n(9)); break;
            }
        }
        return out;
    }();
    return t;
}

// The number of references in the texts above (ranges count both ends).
size_t countrefs() {
    size_t n = 0;
    for (const auto& t : texts()) {
        tarnel::RefList l(t);
        for (const auto& e : l) n += std::holds_alternative<tarnel::RefRange>(e) ? 2 : 1;
    }
    return n;
}

void BM_ParseReferences(benchmark::State& state) {
    static const size_t refs = countrefs();
    for (auto _ : state)
        for (const auto& t : texts()) {
            tarnel::RefList l(t);
            benchmark::DoNotOptimize(l);
        }
    state.counters["refs/s"] = benchmark::Counter(static_cast<double>(refs * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseReferences)->Unit(benchmark::kMillisecond);

void BM_WriteReferences(benchmark::State& state) {
    static const size_t refs = countrefs();
    std::vector<tarnel::RefList> lists;
    for (const auto& t : texts()) lists.emplace_back(t);
    tarnel::StrOptions f;
    f.force = 1;
    for (auto _ : state)
        for (const auto& l : lists) benchmark::DoNotOptimize(l.str(nullptr, f));
    state.counters["refs/s"] = benchmark::Counter(static_cast<double>(refs * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteReferences)->Unit(benchmark::kMillisecond);

// Reading each text and writing it back, as a program that normalises references does.
void BM_ParseWriteReferences(benchmark::State& state) {
    static const size_t refs = countrefs();
    tarnel::StrOptions f;
    f.force = 1;
    for (auto _ : state)
        for (const auto& t : texts()) benchmark::DoNotOptimize(tarnel::RefList(t).str(nullptr, f));
    state.counters["refs/s"] = benchmark::Counter(static_cast<double>(refs * state.iterations()),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseWriteReferences)->Unit(benchmark::kMillisecond);

// A list of N verse hits, as a word search over the whole Bible gives them: every verse
// but each fifth, several hits per verse once N outgrows the Bible, so the result has
// many ranges. In Bible order (range 1 = 0) the list needs no sorting and simplify is a
// single pass; shuffled (range 1 = 1) it is sorted first.
std::vector<tarnel::AnyRef> verseHits(size_t n, bool shuffled) {
    const auto* vrs = tarnel::Ref::defaultVersification();
    std::vector<tarnel::Ref> bible;
    tarnel::Ref r("GEN 1:1");
    r.versification = vrs;
    for (int64_t i = 0;; ++i) {
        if (i % 5 != 4) bible.push_back(r);
        auto nx = r.nextverse();
        if (!nx) break;
        r = *nx;
    }
    const size_t per = n / bible.size() + 1;
    std::vector<tarnel::AnyRef> hits;
    hits.reserve(n);
    for (const auto& v : bible)
        for (size_t k = 0; k < per && hits.size() < n; ++k) hits.emplace_back(v);
    if (shuffled) std::shuffle(hits.begin(), hits.end(), std::mt19937(7));
    return hits;
}

void BM_Simplify(benchmark::State& state) {
    const auto hits = verseHits(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        tarnel::RefList l(hits);
        state.ResumeTiming();
        l.simplify();
        benchmark::DoNotOptimize(l);
        state.PauseTiming();  // freeing the list is not part of simplifying it
        l = tarnel::RefList();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Simplify)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->ArgNames({"verses", "shuffled"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const char* opt = "--write-texts=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], opt, std::strlen(opt)) == 0) {
            std::ofstream out(argv[i] + std::strlen(opt));
            for (const auto& t : texts()) out << t << '\n';
            return out ? 0 : 1;
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
