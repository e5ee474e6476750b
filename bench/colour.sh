#!/usr/bin/env bash
# Converts the 300-page book to CMYK and to grey with fixcol (the colour engine's developer
# tool) and with plisset-cli --format (the whole chain, when it is built), side by side with
# Ghostscript's pdfwrite doing the same job and with qpdf recompressing every stream (the
# floor: reading and writing the file), in one hyperfine run; then pdfpreflight of the
# 1200-page book against the same floor on that file; then the peak memory of each from
# /usr/bin/time -v, and its ratio to the floor's.
#
#   bench/colour.sh [build dir]        SKIP_GS=1 leaves Ghostscript out
#
# Ghostscript takes about 90 s a conversion, so every command runs once (--runs 1) when it
# is in; without it each runs five times.
set -eu
build=$(cd "${1:-build}" && pwd)
shared=$(cd "$(dirname "$0")/../../shared" 2>/dev/null && pwd) || { echo "../shared is absent; skipping"; exit 0; }
book=$shared/fixtures/pdf/book-300.pdf
[ -f "$book" ] || { echo "$book is absent; skipping"; exit 0; }
[ -x "$build/fixcol" ] || { echo "$build/fixcol is missing: build the fixcol target first"; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

usegs=0
if [ -z "${SKIP_GS:-}" ]; then
  if ! command -v gs >/dev/null; then
    echo "installing ghostscript for the comparison"
    if [ "$(id -u)" = 0 ]; then apt-get install -y ghostscript >/dev/null || true
    else sudo apt-get install -y ghostscript >/dev/null || true; fi
  fi
  command -v gs >/dev/null && usegs=1 || echo "ghostscript is not available; comparing with qpdf only"
fi

fixcmyk="$build/fixcol $book $out/ours-cmyk.pdf cmyk"
fixgray="$build/fixcol $book $out/ours-gray.pdf gray"
floor="qpdf --recompress-flate --compress-streams=y $book $out/qpdf.pdf"
gscmyk="gs -q -o $out/gs-cmyk.pdf -sDEVICE=pdfwrite -sColorConversionStrategy=CMYK -dProcessColorModel=/DeviceCMYK $book"
gsgray="gs -q -o $out/gs-gray.pdf -sDEVICE=pdfwrite -sColorConversionStrategy=Gray -dProcessColorModel=/DeviceGray $book"

chain=()
if [ -x "$build/plisset-cli" ]; then
  clicmyk="$build/plisset-cli --format CMYK $book $out/cli-cmyk.pdf"
  cligray="$build/plisset-cli --format Gray $book $out/cli-gray.pdf"
  chain=(-n cli-cmyk "$clicmyk" -n cli-gray "$cligray")
fi

if [ "$usegs" = 1 ]; then
  hyperfine --export-csv "$out/times.csv" --runs 1 -n fixcol-cmyk "$fixcmyk" -n fixcol-gray "$fixgray" "${chain[@]}" \
    -n qpdf-floor "$floor" -n gs-cmyk "$gscmyk" -n gs-gray "$gsgray"
else
  hyperfine --export-csv "$out/times.csv" --warmup 1 --runs 5 -n fixcol-cmyk "$fixcmyk" -n fixcol-gray "$fixgray" \
    "${chain[@]}" -n qpdf-floor "$floor"
fi
# Each conversion against the floor of reading and writing the file; the budget is 1.5 times.
awk -F, 'NR > 1 { mean[$1] = $2 } END {
  for (c in mean) if (c != "qpdf-floor")
    printf "%-12s %.2f x the qpdf floor%s\n", c, mean[c] / mean["qpdf-floor"],
           (c ~ /^fixcol/ && mean[c] > 1.5 * mean["qpdf-floor"]) ? "  (over the 1.5 x budget)" : ""
}' "$out/times.csv"

big=$shared/fixtures/pdf/book-1200.pdf
if [ -f "$big" ] && [ -x "$build/pdfpreflight" ]; then
  hyperfine --warmup 1 --runs 3 -i -n preflight-1200 "$build/pdfpreflight --expect cmyk $big" \
    -n qpdf-floor-1200 "qpdf --recompress-flate --compress-streams=y $big $out/qpdf-1200.pdf"
fi

peaks=()
peak() {  # name, command: prints the peak resident set size and keeps it for the ratios
  local kb
  kb=$(/usr/bin/time -v $2 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
  printf '%-12s peak RSS %8d KiB\n' "$1" "$kb"
  peaks+=("$1 $kb")
}
peak qpdf-floor "$floor"
peak fixcol-cmyk "$fixcmyk"
peak fixcol-gray "$fixgray"
if [ -x "$build/plisset-cli" ]; then
  peak cli-cmyk "$clicmyk"
  peak cli-gray "$cligray"
fi
# Each conversion's peak memory against the floor's; the budget is 1.5 times too.
printf '%s\n' "${peaks[@]}" | awk '$1 == "qpdf-floor" { floor = $2; next }
  { printf "%-12s %.2f x the qpdf floor'"'"'s peak RSS%s\n", $1, $2 / floor, ($2 > 1.5 * floor) ? "  (over the 1.5 x budget)" : "" }'
