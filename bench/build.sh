#!/usr/bin/env bash
# Build times, as a new user and CI see them: on a fresh clone of this
# checkout's HEAD in a temporary folder (packages already installed), the
# time of scripts/setup.sh (brovik and the simulator), of the rest of
# scripts/test.sh's build (tests and benchmarks), and of rebuilding brovik
# after touching one file of the service socket, of the UI runtime and the
# heaviest single file.
#   bench/build.sh [cold|warm|all]
# cold: no ccache. warm: ccache with a cache that already holds this tree
# (a private cache in the temporary folder, filled by a first build that is
# not counted). all (default): both.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"
case "$mode" in cold | warm | all) ;; *) echo "usage: bench/build.sh [cold|warm|all]" >&2; exit 2 ;; esac

work="$(mktemp -d /tmp/brovik-build-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
git clone -q "$(pwd)" "$work/clone"
export CCACHE_DIR="$work/ccache"

seconds() { # runs "$@" quietly, prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/last.log" 2>&1 || { cat "$work/last.log" >&2; exit 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

touched() { # touches a file and rebuilds brovik
  touch "$work/clone/$1"
  seconds cmake --build "$work/clone/build" --target brovik
}

measure() { # one pass from an empty build folder; prints a table row per step
  local label="$1"
  rm -rf "$work/clone/build"
  local setup rest socket tea heavy
  setup=$(seconds "$work/clone/scripts/setup.sh")
  rest=$(seconds cmake --build "$work/clone/build")
  socket=$(touched src/websocket/socket.cpp)
  tea=$(touched src/tea/program.cpp)
  heavy=$(touched src/websocket/transport_tls.cpp)
  printf '%-6s %14.0f %16.0f %16.0f %14.1f %12.1f %18.1f\n' "$label" "$setup" "$rest" \
    "$(awk -v a="$setup" -v b="$rest" 'BEGIN { print a + b }')" "$socket" "$tea" "$heavy"
}

printf '%-6s %14s %16s %16s %14s %12s %18s\n' "" "setup.sh s" "rest of test s" "whole build s" \
  "socket.cpp s" "program.cpp s" "transport_tls.cpp s"
if [ "$mode" != warm ]; then
  CCACHE_DISABLE=1 measure cold
fi
if [ "$mode" != cold ] && command -v ccache >/dev/null; then
  rm -rf "$work/clone/build"
  "$work/clone/scripts/setup.sh" >/dev/null 2>&1 && cmake --build "$work/clone/build" >/dev/null 2>&1  # fills the cache
  measure warm
fi
echo "($(nproc) cores; ccache: $(command -v ccache >/dev/null && echo installed || echo missing))"
