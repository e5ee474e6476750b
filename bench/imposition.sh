#!/usr/bin/env bash
# Whole-program timings of imposition and blending against qpdf doing comparable work.
#   bench/imposition.sh BUILD_DIR
# Imposition: book-1200.pdf four pages a side on A3 with crop marks, against qpdf
# recompressing the same file (the floor: reading and writing every stream) and, when
# pdfjam is installed, against pdfjam --nup 2x2.
# Saddle stitching: book-300 and book-1200 two pages a side on A4, against qpdf picking the
# same pages in the same order (n, 1, 2, n-1, n-2, 3, 4, n-3, ...) into a new file, the
# floor of any imposition; the two run in alternation and the script prints our median
# over qpdf's for each book.
# Blending: all pages of book-300.pdf stacked on one page, against qpdf overlaying
# pages 2 onwards onto page 1.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../../shared/fixtures/pdf"
for f in book-1200.pdf book-300.pdf; do
  if [ ! -f "$fixtures/$f" ]; then
    echo "imposition.sh: $fixtures/$f is absent; skipping"
    exit 0
  fi
done
command -v hyperfine >/dev/null || { echo "imposition.sh: hyperfine is not installed; skipping"; exit 0; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

big="$fixtures/book-1200.pdf"
small="$fixtures/book-300.pdf"

peers=(-n "qpdf --recompress-flate" "qpdf --recompress-flate --compress-streams=y '$big' '$tmp/qpdf.pdf'")
if command -v pdfjam >/dev/null; then
  peers+=(-n "pdfjam --nup 2x2" "pdfjam --nup 2x2 --a3paper --quiet --outfile '$tmp/jam.pdf' '$big'")
else
  echo "(pdfjam is not installed: the pdfjam comparison is skipped)"
fi
hyperfine --warmup 1 --min-runs 3 --export-markdown "$tmp/impose.md" \
  -n "pdfsig 4 a side, A3, crop marks" "'$build/pdfsig' '$big' -o '$tmp/sig.pdf' -n 4 -s a3 -c" \
  "${peers[@]}"
echo "pages: book-1200 $(qpdf --show-npages "$big") -> $(qpdf --show-npages "$tmp/sig.pdf") sheet sides;" \
  "sizes: $(stat -c %s "$big") -> $(stat -c %s "$tmp/sig.pdf") bytes (qpdf: $(stat -c %s "$tmp/qpdf.pdf"))"

# The saddle-stitch order of n pages (n a multiple of 4).
saddle() {
  local n=$1 lo=1 hi=$1 order=""
  while [ "$lo" -lt "$hi" ]; do
    order="$order,$hi,$lo,$((lo + 1)),$((hi - 1))"
    lo=$((lo + 2)); hi=$((hi - 2))
  done
  echo "${order#,}"
}
# Ours and the anchor run in alternation (pinned to one core when taskset is there), so that
# the load of the machine falls on both alike; the ratio is of the medians.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) - 1 ))")
for book in "$small" "$big"; do
  n=$(qpdf --show-npages "$book")
  name=$(basename "$book" .pdf)
  python3 - "$name" 15 "${pin[@]}" -- "$build/pdfsig" "$book" -o "$tmp/saddle.pdf" -n 2 -s a4 \
    -- qpdf "$book" --pages "$book" "$(saddle "$n")" -- "$tmp/pages.pdf" <<'EOF'
import statistics, subprocess, sys, time
name, runs = sys.argv[1], int(sys.argv[2])
rest = sys.argv[3:]
cut = rest.index("--")
pin, rest = rest[:cut], rest[cut + 1:]
cut = rest.index("--")
ours, anchor = pin + rest[:cut], pin + rest[cut + 1:]
times = {"ours": [], "anchor": []}
for i in range(runs + 1):
    for key, cmd in (("ours", ours), ("anchor", anchor)):
        start = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if i > 0:  # the first round warms the caches
            times[key].append(time.perf_counter() - start)
o, a = statistics.median(times["ours"]), statistics.median(times["anchor"])
print(f"saddle stitching {name}: pdfsig {o * 1000:.0f} ms, qpdf --pages {a * 1000:.0f} ms: "
      f"{o / a:.2f}x qpdf --pages in the same order (goal <= 1.0)")
EOF
done

hyperfine --warmup 1 --min-runs 3 --export-markdown "$tmp/blend.md" \
  -n "pdfblender all pages" "'$build/pdfblender' '$small' -o '$tmp/blend.pdf'" \
  -n "qpdf --overlay" "qpdf '$small' --overlay '$small' --from=2-z -- '$tmp/overlay.pdf'"
cat "$tmp/impose.md" "$tmp/blend.md"
