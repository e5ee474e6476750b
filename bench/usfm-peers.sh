#!/usr/bin/env bash
# Side-by-side conversion of the eng-web-2013 Bible (86 books) by tarnel-usfmparse and by
# the npm USFM parsers, each doing its own conversion of every file in one hyperfine run.
# Usage: bench/usfm-peers.sh BUILD_DIR. The npm packages are installed under BUILD_DIR/usfm-peers.
set -u
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bible="$here/../../shared/corpus/usfm/eng-web-2013"
if [ ! -d "$bible" ]; then echo "usfm-peers: $bible is absent; skipping"; exit 0; fi
ours="$build/tarnel-usfmparse"
if [ ! -x "$ours" ]; then echo "usfm-peers: $ours is not built; skipping"; exit 0; fi
command -v hyperfine >/dev/null || { echo "usfm-peers: hyperfine is missing"; exit 0; }

peers="$build/usfm-peers"
mkdir -p "$peers"
if command -v npm >/dev/null && [ ! -d "$peers/node_modules/usfm-js" ]; then
  (cd "$peers" && npm init -y >/dev/null 2>&1 && \
   npm install --no-audit --no-fund usfm-js proskomma-core usfm-grammar sj-usfm-grammar >/dev/null 2>&1) \
   || echo "usfm-peers: npm install failed; running ours only"
fi

# One node program per peer: converts every file given on its command line.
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
    const { USFMParser } = require('sj-usfm-grammar');
    if (USFMParser.init) await USFMParser.init();
    convert = async (t) => new USFMParser(t).toUSX();
  }
  for (const f of files) await convert(fs.readFileSync(f, 'utf8'));
}
main().catch((e) => { console.error(e.message); process.exit(1); });
JS

files=("$bible"/*.usfm)
cmds=("for f in ${files[*]}; do $ours \$f >/dev/null 2>&1; done")
names=(tarnel-usfmparse)
for p in usfm-js proskomma-core usfm-grammar sj-usfm-grammar; do
  if [ -d "$peers/node_modules/$p" ]; then
    cmds+=("node $peers/convert.js $p ${files[*]}")
    names+=("$p")
  fi
done
args=()
for i in "${!cmds[@]}"; do args+=(-n "${names[$i]}" "${cmds[$i]}"); done
size=$(cat "${files[@]}" | wc -c)
echo "usfm-peers: ${#files[@]} files, $size bytes; MB/s = $size / 1e6 / mean seconds"
hyperfine --warmup 1 --runs 3 --export-markdown "$build/usfm-peers.md" "${args[@]}"
