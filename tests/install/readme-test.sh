#!/usr/bin/env bash
# The README's synopsis of every program names exactly the options that the program's
# --help lists: each option (by any of its names) is in the synopsis, and the synopsis
# names no option the program lacks. --help and --version, which every program has, may
# be left out. A synopsis is a line of a fenced code block of the README that starts with
# the program's name, with the indented lines after it.
set -uo pipefail
build=$(cd "$1" && pwd)
readme=$2
fail=0

synopsis() {
  awk -v p="$1" '
    /^```/ { inblock = !inblock; taking = 0; next }
    !inblock { next }
    index($0, p " ") == 1 || $0 == p { taking = 1; print; next }
    taking && /^[ \t]/ { print; next }
    { taking = 0 }' "$readme"
}

while read -r kind app path; do
  [ "$kind" = internal ] || [ -z "$app" ] && continue
  syn=$(synopsis "$app")
  if [ -z "$syn" ]; then
    echo "FAIL: README has no synopsis of $app"; fail=1; continue
  fi
  if ! help=$(NO_AT_BRIDGE=1 "$build/$app" --help 2>&1 </dev/null); then
    echo "FAIL: $app --help failed: $(echo "$help" | head -2)"; fail=1; continue
  fi
  named=$(echo "$syn" | grep -oE '(^|[][ |(])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[][ |(]*//' | sort -u)
  # Each option line of the help: "  -o,--output TEXT  ...", its names before the first blank.
  groups=$(echo "$help" | grep -E '^ +-' | awk '{ print $1 }' | grep -vxE -- '-h,--help|--version')
  known=$(echo "$groups" | tr ',' '\n' | sort -u)
  for group in $groups; do
    found=0
    for n in ${group//,/ }; do grep -qx -- "$n" <<<"$named" && found=1; done
    [ $found = 1 ] || { echo "FAIL: README's synopsis of $app lacks $group"; fail=1; }
  done
  for n in $named; do
    [[ $n == --help || $n == -h || $n == --version ]] && continue
    grep -qx -- "$n" <<<"$known" || { echo "FAIL: README's synopsis of $app names $n, which $app --help lacks"; fail=1; }
  done
  echo "checked: $app"
done <"$build/programs.txt"
exit $fail
