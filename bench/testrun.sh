#!/usr/bin/env bash
# A test run of many test cases: `brovik test` in a terminal (tmux) follows
# a simulated run that announces N test cases and moves each through started
# and passed. Reports brovik's CPU time per second of run while the events
# stream, and how long "q" takes to end the process. Runs in a private
# network namespace (needs root).
#   bench/testrun.sh [tests, default 5000] [ms between events, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_netns "$@"

count="${1:-5000}"
step="${2:-1}"

cat >"$work/scenario.json" <<JSON
{"socket": {"run": {"device_name": "Bench TV", "wait_ms": 200, "step_ms": $step, "generate": $count, "end": "none"}}}
JSON
bench_start_labsim --scenario "$work/scenario.json"
bench_home

tmux -L "$sock" -f /dev/null new-session -d -s b -x 120 -y 40 \
  "$build_dir/brovik test $work/main.lua; echo exit=\$?; sleep 600"
pid=""
for _ in $(seq 100); do
  pid=$(pgrep -n -P "$(tmux -L "$sock" display-message -p -t b '#{pane_pid}')" brovik || true)
  [ -n "$pid" ] && break
  sleep 0.05
done
[ -n "$pid" ] || { echo "brovik did not start" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
# The events stream for about 2 x count x step ms; measure the middle of it.
stream_ms=$((2 * count * step + 400))
sleep "$(echo "scale=3; $stream_ms / 4000" | bc)"
c0=$(cpu); t0=$(date +%s.%N)
sleep "$(echo "scale=3; $stream_ms / 2000" | bc)"
c1=$(cpu); t1=$(date +%s.%N)
streaming=$(echo "scale=3; ($c1 - $c0) / $ticks / ($t1 - $t0)" | bc)
# Until every test has passed (the simulator's pacing may lag its schedule).
for _ in $(seq 600); do
  tmux -L "$sock" capture-pane -p -t b | grep -q "$count / $count tests passing" && break
  sleep 0.05
done
# Idle, all tests listed.
c2=$(cpu); t2=$(date +%s.%N)
sleep 2
c3=$(cpu); t3=$(date +%s.%N)
idle=$(echo "scale=3; ($c3 - $c2) / $ticks / ($t3 - $t2)" | bc)
passing=$(tmux -L "$sock" capture-pane -p -t b | grep -o '[0-9]* / [0-9]* tests passing' || true)

start=$(date +%s%N)
tmux -L "$sock" send-keys -t b q
while kill -0 "$pid" 2>/dev/null; do sleep 0.001; done
quit_ms=$(( ($(date +%s%N) - start) / 1000000 ))

echo "tests:               $count, one event every ${step} ms"
echo "screen at the end:   ${passing:-no count shown}"
echo "CPU while streaming: ${streaming} CPU-s/s   (target < 0.5)"
echo "CPU afterwards:      ${idle} CPU-s/s"
echo "q to process exit:   ${quit_ms} ms   (target < 100 ms)"
