#!/usr/bin/env bash
# The changes engine against Perl on the whole eng-web-2013 Bible (86 books), with the
# 200-change house file bench/changes/web-200.txt. changes2perl.pl writes the same
# substitutions as a Perl program for `perl -CSD -0777 -p` (one s///g per change, compiled
# once when Perl reads the program; book, verse and `in` scopes as nested s///ge).
#   1. The substitutions alone, in process: changes_bench against the program's own timer.
#   2. Both outputs compared book by book (they must be identical).
#   3. Whole commands under hyperfine: tarnel-changes over all books into a folder, Perl
#      once per book (perl -0777 -p BOOK > OUT), and Perl once over all books (-pi).
#   4. The ratio that counts: Perl over all books in one process against tarnel-changes,
#      run in alternation (CHANGES_PERL_RUNS times each, 9 by default), medians.
# Usage: bench/changes-perl.sh BUILD_DIR [CORES]. Work files go to BUILD_DIR/changes-perl.
# With CORES (a taskset list such as 0 or 0,1) every timed command runs on those cores
# only, as on a user's or CI's small machine; tarnel-changes then uses as many threads.
set -u
build=$(cd "${1:-build}" && pwd)
pin=""
if [ -n "${2:-}" ]; then
  command -v taskset >/dev/null || { echo "changes-perl: taskset is missing; cannot pin to $2"; exit 1; }
  pin="taskset -c $2 "
  echo "changes-perl: pinned to cores $2"
fi
here=$(cd "$(dirname "$0")" && pwd)
bible="$here/../../shared/corpus/usfm/eng-web-2013"
if [ ! -d "$bible" ]; then echo "changes-perl: $bible is absent; skipping"; exit 0; fi
ours="$build/tarnel-changes"
if [ ! -x "$ours" ]; then echo "changes-perl: $ours is not built; skipping"; exit 0; fi
command -v perl >/dev/null || { echo "changes-perl: perl is missing; skipping"; exit 0; }

work="$build/changes-perl"
rm -rf "$work"
mkdir -p "$work/ours" "$work/perl" "$work/perl-all"
changes="$here/changes/web-200.txt"
prog="$work/web-200.pl"
subset="$work/web-200-subset.txt"
perl "$here/changes/changes2perl.pl" "$changes" "$subset" > "$prog" || { echo "changes-perl: translation failed"; exit 1; }
# Both sides run the changes that translated (all of web-200.txt; any left out are listed above).
files=("$bible"/*.usfm)
size=$(cat "${files[@]}" | wc -c)
echo "changes-perl: ${#files[@]} books, $size bytes, $(grep -c . "$subset") changes"

# 1. The substitutions alone.
if [ -x "$build/bench/changes_bench" ]; then
  "$build/bench/changes_bench" --benchmark_filter='BM_RunChanges_WEB' 2>&1 | grep -E "^BM_|ERROR"
fi
cp "${files[@]}" "$work/perl-all/"
CHANGES_PERL_TIMES=1 perl -CSD -0777 -pi "$prog" "$work/perl-all"/*.usfm

# 2. The same result from both.
"$ours" "$subset" "${files[@]}" -o "$work/ours" || echo "changes-perl: tarnel-changes reported errors"
same=0
for f in "${files[@]}"; do
  b=$(basename "$f")
  if cmp -s "$work/ours/$b" "$work/perl-all/$b"; then same=$((same + 1)); else echo "changes-perl: $b differs"; fi
done
echo "changes-perl: $same of ${#files[@]} books identical"

# 3. Whole commands, start-up and file writing included.
command -v hyperfine >/dev/null || { echo "changes-perl: hyperfine is missing; whole commands not timed"; exit 0; }
# The last command edits copies in place; the copies are made afresh before every run
# (of any command, untimed).
hyperfine --warmup 1 --runs 5 --export-json "$work/hyperfine.json" --export-markdown "$build/changes-perl.md" \
  --prepare "cp ${files[*]} $work/perl-all/" \
  -n "tarnel-changes, all books" "$pin$ours $subset ${files[*]} -o $work/ours" \
  -n "perl -0777 -p, one process per book" \
     "for f in ${files[*]}; do $pin perl -CSD -0777 -p $prog \$f > $work/perl/\$(basename \$f); done" \
  -n "perl -0777 -pi, all books" "${pin}perl -CSD -0777 -pi $prog $work/perl-all/*.usfm"
perl -MJSON::PP -e '
  my ($json, $size) = @ARGV;
  open my $f, "<", $json or exit;
  local $/;
  my $r = decode_json(<$f>)->{results};
  printf "changes-perl: %-40s %7.3f s  %6.2f MB/s\n", $_->{command}, $_->{median}, $size / 1e6 / $_->{median} for @$r;
  printf "changes-perl: perl per book / tarnel-changes = %.1f\n", $r->[1]{median} / $r->[0]{median};
' "$work/hyperfine.json" "$size"

# 4. The ratio that counts, side by side: tarnel-changes and Perl over all books in one
# process, in alternation (so that a machine busy with other work weighs on both alike),
# and the ratio of their medians. Each Perl run edits fresh copies, made untimed.
runs=${CHANGES_PERL_RUNS:-9}
ourtimes=() perltimes=()
micros() { local s e; s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N); echo $(( (e - s) / 1000 )); }
# What the one before wrote is put on disk first (untimed), so that neither waits for it.
for ((i = 0; i < runs; ++i)); do
  sync
  ourtimes+=("$(micros $pin "$ours" "$subset" "${files[@]}" -o "$work/ours")")
  cp "${files[@]}" "$work/perl-all/"
  sync
  perltimes+=("$(micros $pin perl -CSD -0777 -pi "$prog" "$work/perl-all"/*.usfm)")
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
o=$(median "${ourtimes[@]}") p=$(median "${perltimes[@]}")
awk -v o="$o" -v p="$p" -v n="$runs" 'BEGIN {
  printf "changes-perl: in alternation, %d runs each: tarnel-changes %.3f s, perl all books %.3f s (medians)\n", n, o / 1e6, p / 1e6
  printf "changes-perl: perl all books in one process / tarnel-changes = %.1f (goal at least 10)\n", p / o }'
