// The changes engine over the whole World English Bible (86 books) with a house changes
// file of 200 changes (bench/changes/web-200.txt): MB of USFM per second for running the
// changes, for reading the file, and for the whole work of tarnel-changes (the file read
// for every book through one pattern cache, each book parsed for its verse bridges, the
// changes run).
//
// Reading the file for every book must compile each pattern once per file, not once per
// book: BM_ReadChanges_EveryBook counts the PCRE2 compilations (this program stands in
// for pcre2_compile) and fails when reading for any book after the first compiles again.
#include <dlfcn.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "changes/changes.h"
#include "changes/runner.h"
#include "corpus.h"
#include "tarnel/extension.h"
#include "tarnel/usx.h"

using namespace folvane::changes;

namespace {

size_t compiles = 0;

}  // namespace

// Counts every compilation and hands it on to the library.
extern "C" pcre2_code_8* pcre2_compile_8(PCRE2_SPTR8 pattern, PCRE2_SIZE length, uint32_t options,
                                         int* errorcode, PCRE2_SIZE* erroroffset,
                                         pcre2_compile_context_8* ccontext) {
    using Fn = pcre2_code_8* (*)(PCRE2_SPTR8, PCRE2_SIZE, uint32_t, int*, PCRE2_SIZE*, pcre2_compile_context_8*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pcre2_compile_8"));
    ++compiles;
    return real(pattern, length, options, errorcode, erroroffset, ccontext);
}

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

// Reading the file for every book through one cache, as tarnel-changes does: the first
// book compiles the patterns, the other 85 reuse them.
void BM_ReadChanges_EveryBook(benchmark::State& state) {
    std::vector<std::string> errors;
    auto probe = readChanges(changesFile, "GEN", options(errors))["default"];
    if (!ready(state, errors, probe.size())) return;
    size_t first = 0, later = 0;
    for (auto _ : state) {
        ReadOptions o = options(errors);
        o.cache = std::make_shared<PatternCache>();
        size_t before = compiles;
        for (size_t i = 0; i < web().size(); ++i) {
            PassMap p = readChanges(changesFile, web()[i].code, o);
            benchmark::DoNotOptimize(p);
            if (i == 0) first = compiles - before;
        }
        later = compiles - before - first;
    }
    if (later != 0) {
        state.SkipWithError(fmt::format("{} patterns compiled again for the books after the first", later).c_str());
        return;
    }
    state.counters["compiled_first_book"] = static_cast<double>(first);
    state.counters["compiled_other_books"] = static_cast<double>(later);
    state.counters["reads"] = static_cast<double>(web().size());
}
BENCHMARK(BM_ReadChanges_EveryBook)->Unit(benchmark::kMillisecond);

// The whole work of tarnel-changes in one process, files aside: per book, the changes
// read through the shared cache with the book's document for verse bridges, then run.
void BM_TarnelChanges_WEB(benchmark::State& state) {
    std::vector<std::string> errors;
    auto probe = readChanges(changesFile, "GEN", options(errors))["default"];
    if (!ready(state, errors, probe.size())) return;
    for (auto _ : state) {
        ReadOptions o = options(errors);
        o.cache = std::make_shared<PatternCache>();
        for (const Book& b : web()) {
            o.get_usfm = [&](const std::string&) { return std::make_shared<tarnel::USX>(tarnel::fromUsfmText(b.text)); };
            PassMap p = readChanges(changesFile, b.code, o);
            auto r = runChanges(p["default"], b.code, b.text);
            benchmark::DoNotOptimize(r->data());
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_TarnelChanges_WEB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
