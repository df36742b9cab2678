#!/usr/bin/env bash
# Service socket: push-to-reply round trip and pushes per second against the
# lab simulator, brovik's client and the Phoenix framework's JavaScript
# client side by side on the same endpoint in one run; prints both and the
# ratios.
#   bench/socket.sh [round trips] [pushes] [window]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
rounds="${1:-2000}" pushes="${2:-20000}" window="${3:-100}"
[ -d tests/js/node_modules/phoenix ] || (cd tests/js && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
[ -x "$build/tests/websocket/websocket_socket_bench" ] || cmake --build "$build" --target websocket_socket_bench brovik-labsim >/dev/null

log=$(mktemp)
"$build/brovik-labsim" --port 0 2>"$log" >"$log.out" &
labsim=$!
trap 'kill $labsim 2>/dev/null; rm -f "$log" "$log.out"' EXIT
for _ in $(seq 100); do grep -q "listening on port" "$log.out" && break; sleep 0.05; done
port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$log.out")
endpoint="ws://localhost:$port/cli"

ours=$("$build/tests/websocket/websocket_socket_bench" "$endpoint" "$rounds" "$pushes" "$window" 2>/dev/null)
theirs=$(node tests/js/phoenix_client.js "$endpoint" bench "$rounds" "$pushes" "$window")
python3 - "$ours" "$theirs" <<'PY'
import json, sys
b, j = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"{'client':<12}{'p50 µs':>10}{'p99 µs':>10}{'mean µs':>10}{'pushes/s':>12}")
for r in (b, j):
    print(f"{r['client']:<12}{r['latency_us_p50']:>10.1f}{r['latency_us_p99']:>10.1f}{r['latency_us_mean']:>10.1f}{r['pushes_per_s']:>12.0f}")
print(f"latency (mean) brovik/phoenix.js: {b['latency_us_mean']/j['latency_us_mean']:.2f}   "
      f"throughput brovik/phoenix.js: {b['pushes_per_s']/j['pushes_per_s']:.2f}")
PY
