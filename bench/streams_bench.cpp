// Content-stream rewriting on a 1200-page book: the parser alone (no handlers, MB of
// decompressed content per second), and open + rewrite + compress + write, which
// bench/streams-qpdf.sh sets beside qpdf --recompress-flate --compress-streams=y.
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "pdf/fixcol/colour.h"
#include "pdf/fixcol/streamparser.h"
#include "pdf/pdfobj.h"

namespace fs = std::filesystem;
using namespace folvane::pdf;

namespace {
fs::path book() { return fs::path(FOLVANE_SHARED_DIR) / "fixtures/pdf/book-1200.pdf"; }

// Every content stream of every page, decoded.
std::vector<Obj> contentstreams(PdfDocument& doc) {
    std::vector<Obj> out;
    for (auto& page : doc.pages()) {
        Obj c = page.getKey("/Contents");
        if (c.isStream()) out.push_back(c);
        if (c.isArray())
            for (auto& s : c.aitems()) out.push_back(s);
    }
    return out;
}
}  // namespace

static void BM_ParseNoHandlers(benchmark::State& state) {
    if (!fs::exists(book())) {
        state.SkipWithError("../shared/fixtures/pdf/book-1200.pdf is absent; skipping");
        return;
    }
    auto doc = PdfDocument::open(book().string());
    std::vector<std::string> texts;
    size_t bytes = 0;
    for (auto& s : contentstreams(doc)) {
        texts.push_back(decodeddata(s));
        bytes += texts.back().size();
    }
    PdfStreamParser parser;
    for (auto _ : state)
        for (auto& t : texts) benchmark::DoNotOptimize(parser.parsestream(t));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_ParseNoHandlers)->Unit(benchmark::kMillisecond);

static void BM_RewriteCompressWrite(benchmark::State& state) {
    if (!fs::exists(book())) {
        state.SkipWithError("../shared/fixtures/pdf/book-1200.pdf is absent; skipping");
        return;
    }
    fs::path out = fs::temp_directory_path() / "streams_bench_out.pdf";
    size_t bytes = 0;
    for (auto _ : state) {
        auto doc = PdfDocument::open(book().string());
        PdfStreamParser parser;
        bytes = 0;
        for (auto& s : contentstreams(doc)) {
            std::string text = decodeddata(s);
            bytes += text.size();
            setplaindata(s, parser.parsestream(text));
        }
        PdfWriter(out.string(), {.trailer = doc.trailer(), .compress = true, .compressor = compress}).write();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    std::error_code ec;
    fs::remove(out, ec);
}
// One iteration, so that the peer script times one open + rewrite + compress + write per run.
BENCHMARK(BM_RewriteCompressWrite)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
