#!/usr/bin/env bash
# Side-by-side conversion of the eng-web-2013 Bible (86 books) by tarnel and by the npm
# USFM parsers, each doing its own conversion of every file: first the conversion calls
# alone, then whole commands, ours and each peer's in alternation on one core, with the
# ratio of their medians.
# Usage: bench/usfm-peers.sh BUILD_DIR [RUNS] [CORE]. The npm packages are installed under
# BUILD_DIR/usfm-peers.
set -u
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bible="$here/../../shared/corpus/usfm/eng-web-2013"
if [ ! -d "$bible" ]; then echo "usfm-peers: $bible is absent; skipping"; exit 0; fi
runs=${2:-7}
core=${3:-2}
ours="$build/tarnel"
if [ ! -x "$ours" ]; then echo "usfm-peers: $ours is not built; skipping"; exit 0; fi
command -v perf >/dev/null || { echo "usfm-peers: perf is missing"; exit 0; }

peers="$build/usfm-peers"
mkdir -p "$peers"
if command -v npm >/dev/null && [ ! -d "$peers/node_modules/usfm-js" ]; then
  (cd "$peers" && npm init -y >/dev/null 2>&1 && \
   npm install --no-audit --no-fund usfm-js proskomma-core usfm-grammar sj-usfm-grammar >/dev/null 2>&1) \
   || echo "usfm-peers: npm install failed; running ours only"
fi

# One node program per peer: converts every file given on its command line, timing the
# conversion calls alone, and reports on standard error the MB/s of those calls and the
# files the peer refused.
cat > "$peers/convert.js" <<'JS'
const fs = require('fs');
const [peer, ...files] = process.argv.slice(2);
async function main() {
  let convert;
  if (peer === 'usfm-js') {
    const usfm = require('usfm-js');
    convert = async (t) => usfm.toJSON(t);
  } else if (peer === 'proskomma-core') {
    const { Proskomma } = require('proskomma-core');
    convert = async (t) => { const pk = new Proskomma(); pk.importDocument({ lang: 'eng', abbr: 'web' }, 'usfm', t); };
  } else if (peer === 'usfm-grammar') {
    const grammar = require('usfm-grammar');
    convert = async (t) => new grammar.USFMParser(t).toJSON();
  } else if (peer === 'sj-usfm-grammar') {
    const USFMParser = (await import('sj-usfm-grammar')).default;  // an ES module
    if (USFMParser.init) await USFMParser.init();
    const parser = new USFMParser();
    convert = async (t) => parser.usfmToUsj(t);
  }
  let bytes = 0, ns = 0n, failed = 0;
  for (const f of files) {
    const text = fs.readFileSync(f, 'utf8');
    bytes += Buffer.byteLength(text);
    const t0 = process.hrtime.bigint();
    try { await convert(text); } catch (e) { failed++; }
    ns += process.hrtime.bigint() - t0;
  }
  const s = Number(ns) / 1e9;
  console.error(`${peer}: conversion calls ${s.toFixed(2)} s, ${(bytes / 1e6 / s).toFixed(2)} MB/s, ${failed} of ${files.length} files refused`);
}
main().catch((e) => { console.error(e.message); process.exit(1); });
JS

files=("$bible"/*.usfm)
size=$(cat "${files[@]}" | wc -c)
echo "usfm-peers: ${#files[@]} files, $size bytes"

# 1. Conversion calls alone, one pass each: ours in process through the benchmark
#    program, each peer through convert.js.
if [ -x "$build/bench/usfm_bench" ]; then
  "$build/bench/usfm_bench" --benchmark_filter='_WEB$' --benchmark_min_time=1 2>&1 | grep -E "^BM_|^Benchmark"
fi
available=()
for p in usfm-js proskomma-core usfm-grammar sj-usfm-grammar; do
  if [ -d "$peers/node_modules/$p" ]; then
    available+=("$p")
    node "$peers/convert.js" "$p" "${files[@]}" || true
  fi
done

# 2. Whole commands, start-up included: tarnel converting every book to USX and to USJ
#    in one process, against the peers fast enough to run repeatedly (the grammar-based
#    ones take minutes a pass and are measured above only). Each round runs every command
#    once, in turn, pinned to the same core.
outdir=$(mktemp -d)
trap 'rm -rf "$outdir"' EXIT
names=("tarnel usfm->usx" "tarnel usfm->usj")
cmds=("$ours -q ${files[*]} -o $outdir -F usx" "$ours -q ${files[*]} -o $outdir -F usj")
for p in "${available[@]}"; do
  case "$p" in usfm-js|proskomma-core)
    names+=("$p")
    cmds+=("node $peers/convert.js $p ${files[*]}");;
  esac
done
declare -A times
for ((r = 0; r < runs; ++r)); do
  for i in "${!cmds[@]}"; do
    # Processor time (the task clock of the command and its children), which other work
    # on the machine changes less than the time on the clock.
    perf stat -x, -e task-clock -o "$outdir/.stat" taskset -c "$core" bash -c "${cmds[$i]}" >/dev/null 2>&1
    us=$(awk -F, '$3 == "task-clock" {printf "%d", $1 * 1000}' "$outdir/.stat")
    times[$i]+="$us "
  done
done
median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "usfm-peers: whole commands, processor time, median of $runs alternated runs on core $core"
for i in "${!cmds[@]}"; do
  med[$i]=$(echo "${times[$i]}" | median)
  printf '  %-18s %8.1f ms  %6.2f MB/s\n' "${names[$i]}" "$(echo "${med[$i]} / 1000" | bc -l)" \
    "$(echo "$size / ${med[$i]}" | bc -l)"
done
for i in "${!cmds[@]}"; do
  [ "$i" -lt 2 ] && continue
  for o in 0 1; do
    printf '  %s is %.1fx faster than %s\n' "${names[$o]}" "$(echo "${med[$i]} / ${med[$o]}" | bc -l)" "${names[$i]}"
  done
done
