#!/usr/bin/env bash
# Tunnel throughput, concurrency, time to ready and memory: brovik against
# the OpenSSH client over the same two hops (the lab's real sshd jump host and
# sidecar), in a private network namespace. Needs root. Not part of ctest.
#   bench/tunnel.sh [rounds] [all|up|down|many]   (default 3 all; prints medians and ratios)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
[ -x "$build/brovik-tunnel-bench" ] || cmake --build "$build" --target brovik-tunnel-bench brovik >/dev/null
exec unshare --net sh -c "ip link set lo up && exec '$build/brovik-tunnel-bench' '$build/brovik' '${1:-3}' '${2:-all}'"
