#!/usr/bin/env bash
# Rewriting and recompressing every content stream of book-1200.pdf: our parser + compress +
# writer against qpdf recompressing every Flate stream. Usage: bench/streams-qpdf.sh BUILD_DIR
set -eu
build=${1:-build}
book=$(cd "$(dirname "$0")/../.." && pwd)/shared/fixtures/pdf/book-1200.pdf
if [ ! -f "$book" ]; then echo "../shared/fixtures/pdf/book-1200.pdf is absent; skipping"; exit 0; fi
command -v hyperfine >/dev/null || { echo "hyperfine is not installed (scripts/install-deps)"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
hyperfine --warmup 1 --runs 5 \
  -n qpdf "qpdf --recompress-flate --compress-streams=y '$book' '$out/qpdf.pdf'" \
  -n folvane "'$build/bench/streams_bench' --benchmark_filter=BM_RewriteCompressWrite"
