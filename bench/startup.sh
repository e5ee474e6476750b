#!/usr/bin/env bash
# Start-up of plisset to its first drawn window, under a virtual X server.
set -eu
build=$(cd "${1:-build}" && pwd)
command -v xvfb-run >/dev/null || { echo "xvfb-run is absent; skipping"; exit 0; }
xvfb-run -a env NO_AT_BRIDGE=1 GDK_BACKEND=x11 PLISSET_QUIT_WHEN_SHOWN=1 \
  hyperfine --warmup 2 --runs 10 -n plisset-startup "$build/plisset"
