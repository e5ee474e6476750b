// Reading and writing reference text, and simplifying long lists of verses.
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

// A list of N verses in order, every fifth one missing, so the result has many ranges.
void BM_Simplify(benchmark::State& state) {
    const auto* vrs = tarnel::Ref::defaultVersification();
    std::vector<tarnel::AnyRef> verses;
    tarnel::Ref r("GEN 1:1");
    r.versification = vrs;
    for (int64_t i = 0; static_cast<int64_t>(verses.size()) < state.range(0); ++i) {
        if (i % 5 != 4) verses.push_back(r);
        auto nx = r.nextverse();
        r = nx ? *nx : tarnel::Ref("GEN 1:1");
    }
    for (auto _ : state) {
        state.PauseTiming();
        tarnel::RefList l(verses);
        state.ResumeTiming();
        l.simplify();
        benchmark::DoNotOptimize(l);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Simplify)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
