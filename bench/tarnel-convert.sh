#!/usr/bin/env bash
# The tarnel converter on whole Bibles, end to end (reading, parsing, clean-up,
# canonicalising, converting, writing every file): eng-web-2013 (86 books, one process,
# output to a directory) USFM -> USX, USFM -> USJ and USX -> USFM, and the Hebrew Bible
# USFM -> USJ with its peak memory, and the peak memory of each conversion of one 200 MB
# book (eng-web's chapters one after another, as one book) as a multiple of its input.
# MB/s are of the input read.
# Usage: bench/tarnel-convert.sh BUILD_DIR
set -u
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
corpus="$here/../../shared/corpus/usfm"
web="$corpus/eng-web-2013"
hbo="$corpus/hbo-uhb"
if [ ! -d "$web" ]; then echo "tarnel-convert: $web is absent; skipping"; exit 0; fi
tarnel="$build/tarnel"
[ -f "$tarnel" ] || tarnel="$build/tarnel-convert"  # older build trees
if [ ! -x "$tarnel" ]; then echo "tarnel-convert: $tarnel is not built; skipping"; exit 0; fi
command -v hyperfine >/dev/null || { echo "tarnel-convert: hyperfine is missing"; exit 0; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/usx" "$out/usj" "$out/usfm" "$out/hbo"
"$tarnel" -q "$web"/*.usfm -o "$out/usx" -F usx  # the USX that the third run reads

usfmsize=$(cat "$web"/*.usfm | wc -c)
usxsize=$(cat "$out/usx"/*.xml | wc -c)
json="$out/times.json"
hyperfine --warmup 1 --runs 5 --export-json "$json" \
  -n "usfm->usx" "$tarnel -q $web/*.usfm -o $out/usx -F usx" \
  -n "usfm->usj" "$tarnel -q $web/*.usfm -o $out/usj -F usj" \
  -n "usx->usfm" "$tarnel -q $out/usx/*.xml -o $out/usfm -F usfm" >/dev/null
python3 - "$json" "$usfmsize" "$usxsize" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
sizes = {"usfm->usx": int(sys.argv[2]), "usfm->usj": int(sys.argv[2]), "usx->usfm": int(sys.argv[3])}
for r in res:
    n = r["command"]
    cpu = r["user"] + r["system"]
    # On a shared machine the processor time tells the program's own speed.
    print(f"tarnel {n}: {r['mean']:.3f} s wall, {cpu:.3f} s processor; "
          f"{sizes[n] / 1e6 / r['mean']:.1f} MB/s wall, {sizes[n] / 1e6 / cpu:.1f} MB/s processor")
PY

if [ -d "$hbo" ]; then
  hbosize=$(cat "$hbo"/*.usfm | wc -c)
  /usr/bin/time -f "%e %U %S %M" -o "$out/mem" "$tarnel" -q "$hbo"/*.usfm -o "$out/hbo" -F usj
  read -r secs user sys kb <"$out/mem"
  echo "tarnel hbo-uhb usfm->usj: $hbosize bytes in $secs s wall ($user s user, $sys s system), peak memory $((kb / 1024)) MiB"
fi

# One long book: the chapters of every eng-web book in turn, numbered on, to 200 MB.
big="$out/big"
mkdir -p "$big"
python3 - "$web" "$big/long.usfm" 200000000 <<'PY'
import glob, os, re, sys
src, dest, target = sys.argv[1], sys.argv[2], int(sys.argv[3])
bodies = []
for f in sorted(glob.glob(os.path.join(src, "*.usfm"))):
    t = open(f, encoding="utf-8").read()
    i = t.find("\\c ")
    if i >= 0:
        bodies.append(t[i:])
chapter = 0
def renumber(m):
    global chapter
    chapter += 1
    return "\\c %d" % chapter
with open(dest, "w", encoding="utf-8") as o:
    o.write("\\id GEN one long book\n\\usfm 3.1\n\\h Long\n\\mt Long\n")
    size = 0
    while size < target:
        for b in bodies:
            s = re.sub(r"\\c \d+", renumber, b)
            o.write(s)
            size += len(s.encode())
            if size >= target:
                break
PY
peak() {  # name input output
  /usr/bin/time -f "%M" -o "$out/mem" "$tarnel" -q "$2" -o "$3" >/dev/null 2>&1
  local kb size
  kb=$(cat "$out/mem")
  size=$(stat -c %s "$2")
  python3 -c "import sys; kb, n = int(sys.argv[1]), int(sys.argv[2]); print(f'tarnel 200 MB book {sys.argv[3]}: input {n / 1e6:.0f} MB, peak memory {kb / 1024:.0f} MiB, {kb * 1024 / n:.2f}x the input')" "$kb" "$size" "$1"
}
peak "usfm->usx" "$big/long.usfm" "$big/long.usx"
peak "usfm->usj" "$big/long.usfm" "$big/long.json"
peak "usx->usfm" "$big/long.usx" "$big/back.usfm"
peak "usj->usx" "$big/long.json" "$big/back.usx"
