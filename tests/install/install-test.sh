#!/usr/bin/env bash
# Installs the build into a fresh prefix and starts every program from there: the
# command-line programs print their help, the window programs come up under X and keep
# running until we close them, and internal helpers sit beside the programs that start
# them. Then builds the Debian package and checks that it depends on the libraries we link.
set -uo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail=0
say_fail() { echo "FAIL: $*"; fail=1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
[ -f "$prefix/share/folvane/plisset.glade" ] || say_fail "resources not installed in share/folvane"

# Run from an unrelated folder so nothing is found through the current directory, and
# without the override that points programs at the source tree.
cd "$work"
unset FOLVANE_RESOURCES
[ -n "${DISPLAY:-}" ] || say_fail "no X display (run the tests under xvfb-run)"

while read -r kind prog; do
  [ -n "$prog" ] || continue
  exe=$prefix/bin/$prog
  [ -x "$exe" ] || { say_fail "$prog not installed"; continue; }
  case $kind in
    cli)
      if ! "$exe" --help >"$work/out" 2>&1 </dev/null; then
        say_fail "$prog --help exited $?: $(head -3 "$work/out")"
      elif [ ! -s "$work/out" ]; then
        say_fail "$prog --help printed nothing"
      fi ;;
    gui)
      # A window program either does its job and stays up until it is closed, or ends at
      # once with status 0 when it has nothing to do (glimmet without a UI file). With
      # --help it shows its help, in a window (plisset, installed) or on standard output.
      # A program with a UI file of its own name among the resources must stay up with it.
      ui=$prefix/share/folvane/$prog.ui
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
            say_fail "$prog $args ended at once (status $rc): $(head -3 "$work/out")"
        fi
      done ;;
    internal) ;;
    *) say_fail "unknown program kind '$kind' for $prog" ;;
  esac
  echo "ok: $kind $prog"
done <"$build/programs.txt"

# The Debian package: its dependencies come from the libraries the programs link.
if command -v dpkg-shlibdeps >/dev/null; then
  (cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"; say_fail "cpack -G DEB"; }
  deb=$(ls "$work"/deb/*.deb 2>/dev/null | head -1)
  if [ -n "$deb" ]; then
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libqpdf libgtk-3 libpoppler-glib liblcms2 libturbojpeg libpcre2-8; do
      [[ $depends == *"$lib"* ]] || say_fail "package does not depend on $lib: $depends"
    done
    contents=$(dpkg-deb -c "$deb")
    while read -r kind prog; do
      [[ $contents == *"/usr/bin/$prog"* ]] || say_fail "package lacks /usr/bin/$prog"
    done <"$build/programs.txt"
    [[ $contents == *"/usr/share/folvane/plisset.glade"* ]] || say_fail "package lacks the resources"
    echo "ok: $(basename "$deb") depends on: $depends"
  else
    say_fail "cpack made no .deb"
  fi
else
  say_fail "dpkg-shlibdeps missing (dpkg-dev)"
fi
exit $fail
