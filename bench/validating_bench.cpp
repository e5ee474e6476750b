// The grammar-driven validating USFM reader: throughput over the World English Bible
// with the test grammar (tests/tarnel/validating/webgrammar.rng: paragraphs, verses,
// character runs and notes), in MB of USFM per second, with and without building the
// USX tree; the cost of one failed alternative in a choice, when the next byte rules
// the alternative out and when it fails after matching part of the text; the whole WEB
// Bible read with the shipped usx.rng (BM_UsxGrammar_WEB, the figure that should stay at
// 10 MB/s or more); and how far past its limit a timed-out read ends.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corpus.h"
#include "tarnel/validating/usfmgrammar.h"
#include "tarnel/validating/usxdocument.h"
#include "errors.h"
#include <chrono>
#include <ctime>

namespace fs = std::filesystem;
using namespace tarnel::validating;

namespace {

const std::vector<std::string>& web() {
    static auto t = loadBible("corpus/usfm/eng-web-2013");
    return t;
}

const CompiledGrammar& grammar() {
    static pugi::xml_document doc;
    static CompiledGrammar g = [] {
        fs::path p = fs::path(__FILE__).parent_path() / "../tests/tarnel/validating/webgrammar.rng";
        if (!doc.load_file(p.c_str())) return CompiledGrammar{};
        return compilegrammar(doc);
    }();
    return g;
}

void webrun(benchmark::State& state, bool totree) {
    auto& texts = web();
    const CompiledGrammar& g = grammar();
    if (texts.empty() || !g.root) {
        state.SkipWithError("../shared/corpus/usfm/eng-web-2013 or the test grammar is absent");
        return;
    }
    int64_t bytes = 0;
    for (auto& t : texts) bytes += static_cast<int64_t>(t.size());
    for (auto _ : state) {
        for (auto& t : texts) {
            Value v = parseusfm(t, *g.root);
            if (totree) {
                tarnel::Document d = v.element()->asEt();
                benchmark::DoNotOptimize(d.root);
            }
            benchmark::DoNotOptimize(v);
        }
    }
    state.SetBytesProcessed(bytes * state.iterations());
}

void BM_Validating_WEB_Parse(benchmark::State& state) { webrun(state, false); }
BENCHMARK(BM_Validating_WEB_Parse)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Validating_WEB_ParseToUsx(benchmark::State& state) { webrun(state, true); }
BENCHMARK(BM_Validating_WEB_ParseToUsx)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A repetition of a choice of 20 alternatives over a run of "z": the first 19 fail, the
// last matches one "z". Reports the time of one failed alternative (inverted rate).
void failedalternatives(benchmark::State& state, bool partial) {
    ParserPool pool;
    auto* choice = pool.make<Group>(std::vector<Parser*>{}, "c", "|");
    constexpr int kFailing = 19;
    for (int i = 0; i < kFailing; ++i) {
        auto* alt = pool.make<Group>(std::vector<Parser*>{}, "a", "&");
        if (partial) {
            // Matches the "z", then fails on a digit inside a nested group.
            alt->append(pool.make<String>("z", false));
            alt->append(pool.make<Group>(std::vector<Parser*>{pool.make<String>(std::to_string(i % 10))}, "d", "&"));
        } else {
            std::string re = "q";
            re += std::to_string(i);
            alt->append(pool.make<String>(re));
        }
        choice->append(alt);
    }
    choice->append(pool.make<Group>(std::vector<Parser*>{pool.make<String>("z")}, "ok", "&"));
    auto* star = pool.make<Group>(std::vector<Parser*>{choice}, "s", "*");
    const std::string text(100000, 'z');
    for (auto _ : state) {
        Value v = parseusfm(text, *star);
        benchmark::DoNotOptimize(v);
    }
    state.counters["per_failed_alternative"] = benchmark::Counter(
        static_cast<double>(text.size()) * kFailing * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Validating_FailedAlternative_NextByte(benchmark::State& state) { failedalternatives(state, false); }
BENCHMARK(BM_Validating_FailedAlternative_NextByte)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Validating_FailedAlternative_Partial(benchmark::State& state) { failedalternatives(state, true); }
BENCHMARK(BM_Validating_FailedAlternative_Partial)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_UsxGrammar_Compile(benchmark::State& state) {
    pugi::xml_document doc;
    if (!doc.load_file(defaultgrammarfile().c_str())) {
        state.SkipWithError("usx.rng not found");
        return;
    }
    for (auto _ : state) {
        CompiledGrammar g = compilegrammar(doc);
        benchmark::DoNotOptimize(g.root);
    }
}
BENCHMARK(BM_UsxGrammar_Compile)->Unit(benchmark::kMillisecond);

// Processor time of this process (a parse runs on a thread of its own): the machine may
// be shared, and a book's share of wall time then says more about the other programs
// than about the book.
double cpuseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every WEB book read with usx.rng into a cleaned-up USX document.
void BM_UsxGrammar_WEB(benchmark::State& state) {
    auto& texts = web();
    if (texts.empty()) {
        state.SkipWithError("../shared/corpus/usfm/eng-web-2013 is absent");
        return;
    }
    static const ValidatingGrammar g;
    std::vector<double> secs(texts.size());
    int64_t bytes = 0;
    size_t accepted = 0;
    for (auto _ : state) {
        bytes = 0;
        accepted = 0;
        for (size_t i = 0; i < texts.size(); ++i) {
            double a = cpuseconds();
            try {
                tarnel::USX d = fromUsfm(texts[i], g);
                benchmark::DoNotOptimize(d.getroot());
                bytes += static_cast<int64_t>(texts[i].size());
                ++accepted;
            } catch (const NoParseError&) {
                continue;
            }
            secs[i] += cpuseconds() - a;
        }
    }
    state.SetBytesProcessed(bytes * state.iterations());
    std::vector<double> perMB;
    size_t slowest = 0;
    double worst = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (secs[i] == 0) continue;
        double v = secs[i] / static_cast<double>(state.iterations()) / (static_cast<double>(texts[i].size()) / 1e6);
        perMB.push_back(v);
        if (v > worst) worst = v, slowest = i;
    }
    if (perMB.empty()) return;
    std::sort(perMB.begin(), perMB.end());
    double median = perMB[perMB.size() / 2];
    state.counters["books_accepted"] = static_cast<double>(accepted);
    state.counters["slowest_book_index"] = static_cast<double>(slowest);
    state.counters["slowest_s_per_MB"] = worst;
    state.counters["median_s_per_MB"] = median;
    state.counters["slowest_over_median"] = worst / median;
    // The slowest book by its code (\id GEN ...).
    const std::string& t = texts[slowest];
    size_t id = t.find("\\id ");
    state.SetLabel("slowest " + (id == std::string::npos ? std::to_string(slowest) : t.substr(id + 4, 3)));
}
BENCHMARK(BM_UsxGrammar_WEB)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime();

// A read given a limit (the argument, in milliseconds) on a 150 MB book that takes far
// longer: how far past its limit it ends, in wall time (the time-out is checked while the
// grammar runs and between the steps after).
void BM_UsxGrammar_TimeoutOverrun(benchmark::State& state) {
    static const ValidatingGrammar g;
    static const std::string book = [] {
        std::string b = "\\id GEN x\n\\c 1\n\\p\n";
        while (b.size() < (size_t(150) << 20))
            b += "\\v 1 In the \\w beginning|lemma=\"b\" strong=\"H1\"\\w* God \\bd created\\bd* the heavens\n";
        return b;
    }();
    const double limit = static_cast<double>(state.range(0)) / 1000;
    double worst = 0;
    bool timedout = true;
    for (auto _ : state) {
        // The program reads its file into a text it hands over; so does this.
        state.PauseTiming();
        std::string text = book;
        state.ResumeTiming();
        auto a = std::chrono::steady_clock::now();
        try {
            fromUsfm(std::move(text), g, {.timeout = limit});
            timedout = false;
        } catch (const folvane::TimeoutError&) {
        }
        worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    if (!timedout) state.SkipWithError("the book was read within the limit");
    state.counters["limit_s"] = limit;
    state.counters["worst_s"] = worst;
    state.counters["overrun_percent"] = (worst - limit) / limit * 100;
}
BENCHMARK(BM_UsxGrammar_TimeoutOverrun)->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(500)->Arg(2000)->Arg(5000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
