#!/usr/bin/env bash
# Builds the Debian package and checks it as a user's system would meet it: none of its
# files is one that poppler-utils, qpdf or ghostscript own, every program has a manual
# page, lintian finds no error, and, unpacked into a fresh root, every program starts
# from there (the command-line programs answer --help and --version, the window programs
# come up under X and keep running until we close them, and folvane-pdfdiff finds its
# page renderer in libexec).
set -uo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
say_fail() { echo "FAIL: $*"; fail=1; }

command -v dpkg-shlibdeps >/dev/null || { echo "FAIL: dpkg-shlibdeps missing (dpkg-dev)"; exit 1; }
(cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; echo "FAIL: cpack -G DEB"; exit 1; }
deb=$(ls "$work"/deb/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: cpack made no .deb"; exit 1; }
echo "package: $(basename "$deb"), $(du -k "$deb" | cut -f1) kB"

# Its dependencies come from the libraries the programs link.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libqpdf libgtk-3 libpoppler-glib liblcms2 libturbojpeg libpcre2-8; do
  [[ $depends == *"$lib"* ]] || say_fail "package does not depend on $lib: $depends"
done
[[ $(dpkg-deb -f "$deb" Maintainer) == *@*.* && $(dpkg-deb -f "$deb" Maintainer) != *localhost* ]] ||
  say_fail "maintainer address: $(dpkg-deb -f "$deb" Maintainer)"

# Files (directories aside) as absolute paths.
dpkg-deb -c "$deb" | awk '{ p = $6; sub(/^\./, "", p); if (p !~ /\/$/) print p }' | sort -u >"$work/files"
dpkg -L poppler-utils qpdf ghostscript 2>/dev/null | sort -u >"$work/theirs"
[ -s "$work/theirs" ] || say_fail "poppler-utils, qpdf or ghostscript is not installed (scripts/install-deps)"
clash=$(comm -12 "$work/files" "$work/theirs")
[ -z "$clash" ] || say_fail "files that other packages own: $clash"
for f in /usr/share/folvane/plisset.glade /usr/share/doc/folvane/copyright \
         /usr/share/doc/folvane/changelog.Debian.gz /usr/share/metainfo/plisset.metainfo.xml \
         /usr/share/applications/plisset.desktop; do
  grep -qx "$f" "$work/files" || say_fail "package lacks $f"
done
while read -r kind app path; do
  [ -n "$app" ] || continue
  grep -qx "/usr/$path" "$work/files" || say_fail "package lacks /usr/$path"
  if [ "$kind" != internal ]; then
    name=${path##*/}
    grep -qx "/usr/share/man/man1/$name.1.gz" "$work/files" || say_fail "no manual page for $name"
    grep -qx "/usr/share/bash-completion/completions/$name" "$work/files" || say_fail "no completion for $name"
  fi
done <"$build/programs.txt"
grep -q '^MimeType=.*application/pdf' "$build/../resources/desktop/plisset.desktop" 2>/dev/null &&
  say_fail "plisset.desktop claims PDF files"

# Unpacked into a fresh root, run from an unrelated folder so that nothing is found through
# the current directory, and without the override that points programs at the source tree.
root=$work/root
dpkg-deb -x "$deb" "$root" || say_fail "dpkg-deb -x"
cd "$work"
unset FOLVANE_RESOURCES
[ -n "${DISPLAY:-}" ] || say_fail "no X display (run the tests under xvfb-run)"
while read -r kind app path; do
  [ -n "$app" ] || continue
  exe=$root/usr/$path
  name=${path##*/}
  [ -x "$exe" ] || { say_fail "$name not installed"; continue; }
  file -L "$exe" | grep -q 'not stripped' && say_fail "$name is not stripped"
  case $kind in
    cli)
      if ! "$exe" --help >"$work/out" 2>&1 </dev/null; then
        say_fail "$name --help exited $?: $(head -3 "$work/out")"
      elif ! grep -q "$name" "$work/out"; then
        say_fail "$name --help does not name the program: $(head -3 "$work/out")"
      fi
      "$exe" --version >"$work/out" 2>&1 </dev/null && grep -q "^$name " "$work/out" ||
        say_fail "$name --version: $(head -3 "$work/out")" ;;
    gui)
      # A window program either does its job and stays up until it is closed, or ends at
      # once with status 0 when it has nothing to do (glimmet without a UI file). With
      # --help it shows its help, in a window (plisset, installed) or on standard output.
      # A program with a UI file of its own name among the resources must stay up with it.
      ui=$root/usr/share/folvane/$app.ui
      for args in "" "--help" "$ui"; do
        [[ $args == "$ui" && ! -f $ui ]] && continue
        "$exe" $args >"$work/out" 2>&1 </dev/null &
        pid=$!
        sleep 2
        if kill -0 "$pid" 2>/dev/null; then
          kill "$pid"; wait "$pid" 2>/dev/null
        else
          wait "$pid"; rc=$?
          [[ $rc -eq 0 && $args != "$ui" ]] ||
            say_fail "$name $args ended at once (status $rc): $(head -3 "$work/out")"
        fi
      done ;;
    internal)
      "$exe" --version >"$work/out" 2>&1 </dev/null && grep -q "^$name " "$work/out" ||
        say_fail "$name --version: $(head -3 "$work/out")" ;;
    *) say_fail "unknown program kind '$kind' for $name" ;;
  esac
  echo "ok: $kind $name"
done <"$build/programs.txt"

# The installed diff renders through the helper in libexec: two one-page files that differ
# give a difference file, and a file compared with itself gives "No differences".
mkpdf() {
  cat >"$work/raw.pdf" <<PDF
%PDF-1.4
1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj
2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj
3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >> endobj
4 0 obj << >> stream
$2
endstream endobj
trailer << /Root 1 0 R >>
%%EOF
PDF
  qpdf "$work/raw.pdf" "$1" 2>/dev/null
  [ -s "$1" ] || say_fail "could not make $1"
}
mkpdf "$work/a.pdf" "0 0 1 rg 20 20 60 60 re f"
mkpdf "$work/b.pdf" "0 0 1 rg 120 120 60 60 re f"
diffprog=$root/usr/bin/folvane-pdfdiff
if "$diffprog" "$work/a.pdf" "$work/b.pdf" "$work/d.pdf" >"$work/out" 2>&1 && [ -s "$work/d.pdf" ]; then
  echo "ok: folvane-pdfdiff renders through libexec/folvane/pdfdiff-render"
else
  say_fail "folvane-pdfdiff installed: $(head -3 "$work/out")"
fi
"$diffprog" "$work/a.pdf" "$work/a.pdf" "$work/same.pdf" >"$work/out" 2>&1 && grep -q "No differences" "$work/out" ||
  say_fail "folvane-pdfdiff on identical files: $(head -3 "$work/out")"

# Completion offers the options the program's --help lists.
completion=$(PATH=$root/usr/bin:$PATH bash -c '
  source "$1/usr/share/bash-completion/completions/folvane-pdfsig"
  COMP_WORDS=(folvane-pdfsig --out); COMP_CWORD=1
  _folvane_complete folvane-pdfsig --out folvane-pdfsig
  echo "${COMPREPLY[*]}"' _ "$root")
[[ $completion == *--outfile* && $completion == *--outwidth* ]] || say_fail "completion of folvane-pdfsig --out: $completion"

# lintian: no errors; the warnings are listed for the reader.
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
  grep -E '^[WIPX]:' "$work/lintian" | sed 's/^/lintian: /'
  grep '^E:' "$work/lintian" | while read -r line; do echo "FAIL: lintian $line"; done
  grep -q '^E:' "$work/lintian" && fail=1
else
  say_fail "lintian missing (scripts/install-deps)"
fi
exit $fail
