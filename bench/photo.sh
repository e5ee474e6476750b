#!/usr/bin/env bash
# A photo book: 100 A5 pages, each one full-page JPEG photograph (ImageMagick plasma,
# 1800 x 2500, quality 85). Converts it to CMYK and to grey with fixcol (the colour engine's
# developer tool), in alternation with what a user would otherwise do to the same 100 JPEGs:
#   CMYK: ImageMagick's convert -colorspace CMYK at quality 85, one thread (MAGICK_THREAD_LIMIT=1);
#   grey: djpeg -grayscale | cjpeg -quality 85.
# Prints the ratios of the medians (ours / anchor) of wall and CPU time, the output sizes
# against the input, and the peak memory of each from /usr/bin/time -v.
#
#   [RUNS=5] [CORES=2,3] [ONLY=CMYK|grey] bench/photo.sh [build dir]
#
# The pictures and the book are made once and kept in <build dir>/photo-book.
set -eu
build=$(cd "${1:-build}" && pwd)
[ -x "$build/fixcol" ] || { echo "$build/fixcol is missing: build the fixcol target first"; exit 1; }
# /usr/bin/convert is ImageMagick itself, whatever else is first on PATH.
magick=/usr/bin/convert
for tool in "$magick" djpeg cjpeg python3; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/install-deps); skipping"; exit 0; }
done

pages=100
dir=$build/photo-book
book=$dir/book.pdf
mkdir -p "$dir/jpeg"
if [ ! -f "$book" ]; then
  echo "making $pages plasma pictures (once)"
  seq 1 $pages | xargs -P "$(nproc)" -I{} sh -c \
    "[ -f '$dir/jpeg/{}.jpg' ] || MAGICK_THREAD_LIMIT=1 $magick -seed {} -size 1800x2500 plasma: -quality 85 '$dir/jpeg/{}.jpg'"
  # One page per picture, the JPEG data stored as it is (/DCTDecode), drawn over the A5 page.
  python3 - "$dir/jpeg" "$pages" "$book" <<'EOF'
import sys
src, pages, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
kids = []
for i in range(1, pages + 1):
    jpeg = open(f"{src}/{i}.jpg", "rb").read()
    n = len(objs)
    content = b"q 420 0 0 595 0 0 cm /Im0 Do Q"
    objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Resources << /XObject << /Im0 %d 0 R >> >> /Contents %d 0 R >>" % (n + 2, n + 3))
    objs.append(b"<< /Type /XObject /Subtype /Image /Width 1800 /Height 2500 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length %d >>\nstream\n" % len(jpeg) + jpeg + b"\nendstream")
    objs.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    kids.append(n + 1)
objs[1] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d >>" % pages
data = bytearray(b"%PDF-1.7\n")
offsets = []
for k, o in enumerate(objs, 1):
    offsets.append(len(data))
    data += b"%d 0 obj\n" % k + o + b"\nendobj\n"
xref = len(data)
data += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
data += b"".join(b"%010d 00000 n \n" % o for o in offsets)
data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(out, "wb").write(data)
EOF
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/magick" "$out/djpeg"

ourcmyk="$build/fixcol $book $out/ours-cmyk.pdf cmyk"
ourgray="$build/fixcol $book $out/ours-gray.pdf gray"
anchorcmyk="for f in $dir/jpeg/*.jpg; do MAGICK_THREAD_LIMIT=1 $magick \$f -colorspace CMYK -quality 85 $out/magick/\${f##*/}; done"
anchorgray="for f in $dir/jpeg/*.jpg; do djpeg -grayscale \$f | cjpeg -quality 85 > $out/djpeg/\${f##*/}; done"

# Each of ours and its anchor run in alternation, all four pinned to the same two cores
# (CORES, 2,3 by default; a pipe's two processes and our second thread both have one), so
# that the load of a shared machine falls on both alike; the ratios are of the medians.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "${CORES:-2,3}")
python3 - "${RUNS:-5}" "${ONLY:-}" "${pin[@]}" -- "$ourcmyk" "$anchorcmyk" "$ourgray" "$anchorgray" <<'EOF'
import os, statistics, subprocess, sys, time
runs, only = int(sys.argv[1]), sys.argv[2]
rest = sys.argv[3:]
cut = rest.index("--")
pin, (ourcmyk, anchorcmyk, ourgray, anchorgray) = rest[:cut], rest[cut + 1:]
pairs = {"CMYK": (ourcmyk, anchorcmyk, "convert -colorspace CMYK", 1.0),
         "grey": (ourgray, anchorgray, "djpeg -grayscale | cjpeg", 1.1)}
for name, (ours, anchor, what, goal) in pairs.items():
    if only and only != name:
        continue
    wall = {"ours": [], "anchor": []}
    cpu = {"ours": [], "anchor": []}
    for i in range(runs + 1):
        for key, cmd in (("ours", ours), ("anchor", anchor)):
            start = time.perf_counter()
            before = os.times()
            subprocess.run(pin + ["sh", "-c", cmd], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            after = os.times()
            if i > 0:  # the first round warms the caches
                wall[key].append(time.perf_counter() - start)
                cpu[key].append(after.children_user + after.children_system
                                - before.children_user - before.children_system)
    o, a = statistics.median(wall["ours"]), statistics.median(wall["anchor"])
    oc, ac = statistics.median(cpu["ours"]), statistics.median(cpu["anchor"])
    print(f"{name}: ours {o:.2f} s, {what} {a:.2f} s: {o / a:.2f}x wall (goal <= {goal}); "
          f"CPU {oc:.2f} s against {ac:.2f} s: {oc / ac:.2f}x", flush=True)
EOF

size() { stat -c %s "$1"; }
insize=$(size "$book")
for f in ours-cmyk ours-gray; do
  [ -f "$out/$f.pdf" ] || continue
  awk -v a="$(size "$out/$f.pdf")" -v b="$insize" -v n="$f" \
    'BEGIN { printf "%s: %.1f MB, %.2fx the input (%.1f MB; CMYK goal <= 1.5)\n", n, a / 1e6, a / b, b / 1e6 }'
done
du -sb "$out/magick" "$out/djpeg" | awk '$1 > 0 { printf "%s: %.1f MB\n", $2, $1 / 1e6 }'

peak() {  # name, command: prints the peak resident set size
  local kb
  kb=$(/usr/bin/time -v sh -c "$2" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
  echo "$1 peak memory: $((kb / 1024)) MB"
}
if [ "${ONLY:-CMYK}" = CMYK ]; then
  peak ours-cmyk "$ourcmyk"
  peak magick-cmyk "MAGICK_THREAD_LIMIT=1 $magick $dir/jpeg/1.jpg -colorspace CMYK -quality 85 $out/one.jpg"
fi
if [ "${ONLY:-grey}" = grey ]; then peak ours-gray "$ourgray"; fi
