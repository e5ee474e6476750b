// Open + watermark + write of a 1200-page book, the way the window's Watermark action does
// it. Compare with: qpdf --underlay watermark.pdf --to=1 --repeat=1 -- book-1200.pdf out.pdf
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <benchmark/benchmark.h>

#include "pdf/pdfobj.h"

namespace fs = std::filesystem;
using namespace folvane::pdf;

// Each timed iteration opens both PDFs afresh, merges the first watermark page into every page of
// the book and writes the result to one temporary file, which is removed after the last round.
// Both fixtures must exist, otherwise the run ends with an error before anything is timed.
static void BM_WatermarkBook1200(benchmark::State& state) {
    fs::path shared = FOLVANE_SHARED_DIR;
    fs::path book = shared / "fixtures/pdf/book-1200.pdf", mark = shared / "fixtures/pdf/watermark.pdf";
    if (!fs::exists(book) || !fs::exists(mark)) {
        state.SkipWithError("../shared/fixtures/pdf/book-1200.pdf is absent; skipping");
        return;
    }
    fs::path out = fs::temp_directory_path() / "pdfobj_bench_watermark.pdf";
    for (auto _ : state) {
        // Reopened in each round because rendering changes the pages; a book kept from the round
        // before would already carry its watermark.
        auto in = PdfDocument::open(book.string());
        auto wm = PdfDocument::open(mark.string());
        Obj first = wm.pages().at(0);
        for (auto& page : in.pages()) {
            PageMerge m(page);
            m.add(first, true);
            m.render();
        }
        PdfWriter(out.string(), {.trailer = in.trailer()}).write();
    }
    state.counters["pages"] = 1200;
    // With an error_code, remove reports a failed deletion there instead of throwing.
    std::error_code ec;
    fs::remove(out, ec);
}
BENCHMARK(BM_WatermarkBook1200)->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
