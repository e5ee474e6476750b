#!/usr/bin/env bash
# The visual diff against the rendering floor: pdfdiff on the 16-page book and its changed
# copy, on the 300-page book and a copy with two pages of the changed book spliced in, and
# on the 300-page book and an identical copy (written anew by qpdf, so its objects are
# numbered differently), side by side with pdftoppm rendering both files of each pair at the
# same resolution (216 dpi, raw PPM to /dev/null, one file after the other), in one
# hyperfine run. Prints each diff's median over its floor's.
# Then the peak memory of the 300-page diff: GNU time's figure (the largest single process)
# and the sum over pdfdiff and its two rendering helpers, sampled every 50 ms.
set -eu
build=$(cd "${1:-build}" && pwd)
shared=$(cd "$(dirname "$0")/../../shared" 2>/dev/null && pwd) || { echo "../shared is absent; skipping"; exit 0; }
pdfs=$shared/fixtures/pdf
for f in book-16.pdf book-16-changed.pdf book-300.pdf; do
  [ -f "$pdfs/$f" ] || { echo "$pdfs/$f is absent; skipping"; exit 0; }
done
for p in pdfdiff pdfdiff-render; do
  [ -x "$build/$p" ] || { echo "$build/$p is not built; skipping"; exit 0; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

qpdf "$pdfs/book-300.pdf" --pages "$pdfs/book-300.pdf" 1-9 "$pdfs/book-16-changed.pdf" 3 \
  "$pdfs/book-300.pdf" 11-149 "$pdfs/book-16-changed.pdf" 11 "$pdfs/book-300.pdf" 151-300 \
  -- "$out/book-300-changed.pdf"
qpdf --object-streams=generate "$pdfs/book-300.pdf" "$out/book-300-copy.pdf"

hyperfine --warmup 1 --runs 3 --export-json "$out/times.json" \
  -n pdfdiff-16 "$build/pdfdiff $pdfs/book-16-changed.pdf $pdfs/book-16.pdf $out/diff16.pdf" \
  -n pdftoppm-16 "pdftoppm -r 216 $pdfs/book-16-changed.pdf >/dev/null; pdftoppm -r 216 $pdfs/book-16.pdf >/dev/null" \
  -n pdfdiff-300 "$build/pdfdiff $out/book-300-changed.pdf $pdfs/book-300.pdf $out/diff300.pdf" \
  -n pdftoppm-300 "pdftoppm -r 216 $out/book-300-changed.pdf >/dev/null; pdftoppm -r 216 $pdfs/book-300.pdf >/dev/null" \
  -n pdfdiff-300-identical "$build/pdfdiff $out/book-300-copy.pdf $pdfs/book-300.pdf $out/diffsame.pdf"

python3 - "$out/times.json" <<'EOF'
import json, sys
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
for diff, floor, goal in (("pdfdiff-16", "pdftoppm-16", None), ("pdfdiff-300", "pdftoppm-300", 0.25),
                          ("pdfdiff-300-identical", "pdftoppm-300", 0.05)):
    print(f"{diff}: {t[diff] / t[floor]:.3f}x the render floor" + (f" (goal <= {goal})" if goal else ""))
EOF

echo "pages written for book-300: $(pdfinfo "$out/diff300.pdf" | awk '/^Pages:/ {print $2}')"

# Resident memory of a process and all its descendants, in kB.
treerss() {
  local total=0 pid rss
  for pid in "$1" $(pgrep -P "$1" 2>/dev/null); do
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${rss:-0}))
  done
  echo "$total"
}
/usr/bin/time -f "largest single process: %M kB (GNU time), %e s, %U s user + %S s system with helpers" \
  "$build/pdfdiff" "$out/book-300-changed.pdf" "$pdfs/book-300.pdf" "$out/diff300.pdf" &
timepid=$!
peak=0
while kill -0 "$timepid" 2>/dev/null; do
  diffpid=$(pgrep -P "$timepid" -x pdfdiff || true)
  if [ -n "$diffpid" ]; then
    now=$(treerss "$diffpid")
    [ "$now" -gt "$peak" ] && peak=$now
  fi
  sleep 0.05
done
wait "$timepid"
echo "pdfdiff with its helpers, sampled peak: $peak kB"
