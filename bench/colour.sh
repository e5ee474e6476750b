#!/usr/bin/env bash
# Converts the 300-page book to CMYK and to grey with fixcol (the colour engine's developer
# tool) and with plisset-cli --format (the whole chain, when it is built), side by side with
# Ghostscript's pdfwrite doing the same job and with qpdf recompressing every stream (the
# floor: reading and writing the file), and pdfpreflight of the 1200-page book against the
# same floor on that file: the median time of each, all pinned to one core and run in
# turn; then the peak memory of each from /usr/bin/time -v, and its ratio to the floor's.
#
#   bench/colour.sh [build dir]        SKIP_GS=1 leaves Ghostscript out; CORE, RUNS
#
# Ghostscript takes about 90 s a conversion, so every command runs once when it is in.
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
fixspot="$build/fixcol $book $out/ours-spot.pdf spot -c 0.8 0.1 0.1 -r 0.05"
floor="qpdf --recompress-flate --compress-streams=y $book $out/qpdf.pdf"
gscmyk="gs -q -o $out/gs-cmyk.pdf -sDEVICE=pdfwrite -sColorConversionStrategy=CMYK -dProcessColorModel=/DeviceCMYK $book"
gsgray="gs -q -o $out/gs-gray.pdf -sDEVICE=pdfwrite -sColorConversionStrategy=Gray -dProcessColorModel=/DeviceGray $book"
names=(qpdf-floor fixcol-cmyk fixcol-gray fixcol-spot)
cmds=("$floor" "$fixcmyk" "$fixgray" "$fixspot")
if [ -x "$build/plisset-cli" ]; then
  clicmyk="$build/plisset-cli --format CMYK $book $out/cli-cmyk.pdf"
  cligray="$build/plisset-cli --format Gray $book $out/cli-gray.pdf"
  names+=(cli-cmyk cli-gray)
  cmds+=("$clicmyk" "$cligray")
fi
big=$shared/fixtures/pdf/book-1200.pdf
if [ -f "$big" ] && [ -x "$build/pdfpreflight" ]; then
  names+=(qpdf-floor-1200 preflight-1200)
  cmds+=("qpdf --recompress-flate --compress-streams=y $big $out/qpdf-1200.pdf" "$build/pdfpreflight --expect cmyk $big")
fi
if [ "$usegs" = 1 ]; then
  names+=(gs-cmyk gs-gray)
  cmds+=("$gscmyk" "$gsgray")
fi

# Every command pinned to one core (CORE, default 2), all of them in turn in each round,
# so that what the machine does meanwhile falls on each alike; RUNS rounds (default 7, one
# with Ghostscript), then the median of each, and each conversion against its floor.
core=${CORE:-2}
runs=${RUNS:-7}
[ "$usegs" = 1 ] && runs=${RUNS:-1}
: >"$out/times"
for ((r = 0; r < runs; r++)); do
  for i in "${!names[@]}"; do
    start=$(date +%s%N)
    status=0
    taskset -c "$core" ${cmds[$i]} >/dev/null 2>&1 || status=$?
    # pdfpreflight --expect answers 1 for colours outside the model; anything else is a failure.
    [ "$status" -le 1 ] || { echo "${names[$i]} failed (status $status): ${cmds[$i]}"; exit 1; }
    echo "${names[$i]} $((($(date +%s%N) - start) / 1000000))" >>"$out/times"
  done
done
sort -k1,1 -k2,2n "$out/times" | awk '
  { t[$1, ++n[$1]] = $2 }
  END {
    for (c in n) median[c] = t[c, int((n[c] + 1) / 2)]
    for (c in n) {
      if (c ~ /^qpdf-floor/) continue
      floor = c ~ /-1200$/ ? "qpdf-floor-1200" : "qpdf-floor"
      printf "%-15s %6d ms  %.2f x the qpdf floor (%d ms)%s\n", c, median[c], median[c] / median[floor], median[floor],
             (c ~ /^fixcol/ && median[c] > 1.5 * median[floor]) ? "  (over the 1.5 x budget)" : ""
    }
  }' | sort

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
