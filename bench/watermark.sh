#!/usr/bin/env bash
# Watermarks the 1200-page book with plisset-cli, side by side with qpdf's own
# underlay doing the same job (page 1 of the mark under every page: --from=1 maps it onto
# page 1 and --repeat=1 onto every page after), in one hyperfine run.
set -eu
build=$(cd "${1:-build}" && pwd)
shared=$(cd "$(dirname "$0")/../../shared" 2>/dev/null && pwd) || { echo "../shared is absent; skipping"; exit 0; }
book=$shared/fixtures/pdf/book-1200.pdf
mark=$shared/fixtures/pdf/watermark.pdf
[ -f "$book" ] || { echo "$book is absent; skipping"; exit 0; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
hyperfine --warmup 1 --runs 5 \
  -n plisset-cli "$build/plisset-cli --watermark $mark $book $out/ours.pdf" \
  -n qpdf-underlay "qpdf --underlay $mark --from=1 --repeat=1 -- $book $out/qpdf.pdf"
