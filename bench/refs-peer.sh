#!/usr/bin/env bash
# Reading and writing references: our reader and writer against the npm package
# bible-passage-reference-parser on the same 100,000 reference texts (written by
# reference_bench --write-texts), ours and the peer in alternation on one pinned core.
# Prints each side's time for a pass over the texts and the ratio of the medians.
# Usage: bench/refs-peer.sh BUILD_DIR. The package is installed into a temporary folder.
set -u
build=$(cd "${1:-build}" && pwd)
ours="$build/bench/reference_bench"
if [ ! -x "$ours" ]; then echo "refs-peer: $ours is not built; skipping"; exit 0; fi
command -v npm >/dev/null && command -v node >/dev/null || { echo "refs-peer: npm or node is missing; skipping"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/refs-peer.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
if ! (cd "$work" && npm init -y >/dev/null 2>&1 &&
      npm install --no-audit --no-fund bible-passage-reference-parser >/dev/null 2>&1); then
  echo "refs-peer: npm could not install bible-passage-reference-parser (no registry?); skipping"
  exit 0
fi
"$ours" --write-texts="$work/texts.txt" || { echo "refs-peer: cannot write the texts"; exit 0; }

# The peer: one pass of parse() alone, and one of parse() followed by osis() (its
# writer), over every text; prints the milliseconds of the fastest of a few passes.
cat > "$work/peer.mjs" <<'JS'
import fs from 'fs';
let bcv_parser, lang;
try {
  ({ bcv_parser } = await import('bible-passage-reference-parser/esm/bcv_parser.js'));
  lang = await import('bible-passage-reference-parser/esm/lang/en.js');
} catch (e) {  // before version 3 the package was one CommonJS file per language
  const { createRequire } = await import('module');
  const req = createRequire(process.cwd() + '/');
  ({ bcv_parser } = req('bible-passage-reference-parser/js/en_bcv_parser'));
}
const bcv = lang ? new bcv_parser(lang) : new bcv_parser();
const texts = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((t) => t);
function pass(write) {
  let sink = 0;
  const t0 = process.hrtime.bigint();
  for (const t of texts) {
    const p = bcv.parse(t);
    if (write) sink += p.osis().length;
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (sink < 0) console.log(sink);
  return ms;
}
pass(true);  // warm the JIT
const best = (w) => Math.min(pass(w), pass(w), pass(w));
console.log(`${best(false).toFixed(2)} ${best(true).toFixed(2)}`);
JS

pin=()
command -v taskset >/dev/null && pin=(taskset -c "${REFS_PEER_CPU:-1}")
rounds=${REFS_PEER_ROUNDS:-5}
oursparse=() ourswrite=() peerparse=() peerwrite=()
for ((i = 0; i < rounds; i++)); do
  read -r p w < <("${pin[@]}" "$ours" --benchmark_filter='BM_Parse(Write)?References$' \
                    --benchmark_format=json 2>/dev/null |
                  node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{
                    const b=JSON.parse(s).benchmarks, t=(n)=>b.find(x=>x.name===n).real_time;
                    console.log(t("BM_ParseReferences"), t("BM_ParseWriteReferences"));})')
  oursparse+=("$p"); ourswrite+=("$w")
  read -r p w < <(cd "$work" && "${pin[@]}" node peer.mjs texts.txt)
  peerparse+=("$p"); peerwrite+=("$w")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mop=$(median "${oursparse[@]}"); mow=$(median "${ourswrite[@]}")
mpp=$(median "${peerparse[@]}"); mpw=$(median "${peerwrite[@]}")
n=$(wc -l < "$work/texts.txt")
echo "refs-peer: $n reference texts, median of $rounds rounds, ms per pass"
awk -v a="$mop" -v b="$mpp" 'BEGIN {printf "  parse        ours %8.1f ms   bible-passage-reference-parser %8.1f ms   %.1fx faster\n", a, b, b / a}'
awk -v a="$mow" -v b="$mpw" 'BEGIN {printf "  parse+write  ours %8.1f ms   bible-passage-reference-parser %8.1f ms   %.1fx faster\n", a, b, b / a}'
