// The changes engine over the whole World English Bible (86 books) with a house changes
// file of 200 changes (bench/changes/web-200.txt): MB of USFM per second for running the
// changes, for reading the file once and binding it to every book, and for the whole work
// of tarnel-changes (the file read once, then for each book its changes bound and run).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "changes/changes.h"
#include "changes/runner.h"
#include "corpus.h"
#include "tarnel/extension.h"

using namespace folvane::changes;

namespace {

const std::string changesFile = std::string(FOLVANE_BENCH_DIR) + "/changes/web-200.txt";

struct Book {
    std::string code;
    std::string text;
};

const std::vector<Book>& web() {
    static const std::vector<Book> books = [] {
        static const Regex id(R"(^\s*\\id\s+(\S+))", Regex::Multiline);
        std::vector<Book> out;
        for (auto& t : loadBible("corpus/usfm/eng-web-2013")) {
            auto m = id.search(t);
            out.push_back({m ? std::string(m->group(1)->substr(0, 3)) : std::string(), std::move(t)});
        }
        return out;
    }();
    return books;
}

int64_t totalBytes() {
    int64_t n = 0;
    for (auto& b : web()) n += static_cast<int64_t>(b.text.size());
    return n;
}

ReadOptions options(std::vector<std::string>& errors) {
    ReadOptions o;
    o.grammar = &tarnel::Grammar::standard();
    o.doError = [&](const std::string& m) { errors.push_back(m); };
    o.warn = o.doError;
    return o;
}

// Skips the benchmark when the corpus is absent or the changes file does not read cleanly.
bool ready(benchmark::State& state, const std::vector<std::string>& errors, size_t records) {
    if (web().empty()) {
        state.SkipWithError("corpus/usfm/eng-web-2013 is absent");
        return false;
    }
    if (!errors.empty()) {
        state.SkipWithError(errors.front().c_str());
        return false;
    }
    if (records == 0) {
        state.SkipWithError(fmt::format("{} holds no changes", changesFile).c_str());
        return false;
    }
    state.counters["records"] = static_cast<double>(records);
    return true;
}

// The change list read once, run over every book.
void BM_RunChanges_WEB(benchmark::State& state) {
    std::vector<std::string> errors;
    ChangeList list = readChanges(changesFile, "GEN", options(errors))["default"];
    if (!ready(state, errors, list.size())) return;
    size_t out = 0;
    for (auto _ : state) {
        out = 0;
        for (const Book& b : web()) {
            auto r = runChanges(list, b.code, b.text, [&](const std::string& m) { errors.push_back(m); });
            out += r->size();
            benchmark::DoNotOptimize(r->data());
        }
    }
    if (!errors.empty()) state.SkipWithError(errors.front().c_str());
    state.SetBytesProcessed(state.iterations() * totalBytes());
    state.counters["books"] = static_cast<double>(web().size());
    state.counters["out_MB"] = static_cast<double>(out) / 1e6;
}
BENCHMARK(BM_RunChanges_WEB)->Unit(benchmark::kMillisecond);

// Reading the file once, as tarnel-changes does, and binding its changes to every book
// (the changes that can touch it, its verse scopes bound to its bridges).
void BM_ReadChanges_OnceForEveryBook(benchmark::State& state) {
    std::vector<std::string> errors;
    auto probe = readChanges(changesFile, "", options(errors))["default"];
    if (!ready(state, errors, probe.size())) return;
    size_t kept = 0;
    for (auto _ : state) {
        ChangeList list = readChanges(changesFile, "", options(errors))["default"];
        kept = 0;
        for (const Book& b : web()) {
            ChangeList bound = forbook(list, b.code, b.text);
            kept += bound.size();
            benchmark::DoNotOptimize(bound.data());
        }
    }
    state.counters["records"] = static_cast<double>(probe.size());
    state.counters["kept_per_book"] = static_cast<double>(kept) / static_cast<double>(web().size());
}
BENCHMARK(BM_ReadChanges_OnceForEveryBook)->Unit(benchmark::kMillisecond);

// The whole work of tarnel-changes in one process, files aside: the changes read once,
// then for each book bound to it and run.
void BM_TarnelChanges_WEB(benchmark::State& state) {
    std::vector<std::string> errors;
    auto probe = readChanges(changesFile, "", options(errors))["default"];
    if (!ready(state, errors, probe.size())) return;
    for (auto _ : state) {
        ChangeList list = readChanges(changesFile, "", options(errors))["default"];
        for (const Book& b : web()) {
            auto r = runChanges(forbook(list, b.code, b.text), b.code, b.text);
            benchmark::DoNotOptimize(r->data());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_TarnelChanges_WEB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
