#!/usr/bin/env bash
# Several runs at once: one `brovik test --platform p1,...,pN` against N
# separate `brovik test --platform pI` processes doing the same, each run
# announcing T tests and moving each through started and passed with one
# event every S ms (the simulator's pace), in a terminal (tmux, 120x40).
# Reports CPU seconds per second of wall time and peak memory (the N
# processes added up), the redraws per second of the one view, and, in plain
# output, the time from the last run's end line to the process's exit.
# Runs in a private network namespace (needs root).
#   bench/matrix.sh [runs, default 8] [tests per run, default 500] [ms between events, default 1]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_netns "$@"

runs="${1:-8}"
count="${2:-500}"
step="${3:-1}"

all_platforms=(tizen web_os android_tv roku fire_tv google_tv apple_tv chromecast xbox playstation)
platforms=("${all_platforms[@]:0:runs}")
list="$(IFS=,; echo "${platforms[*]}")"

cat >"$work/scenario.json" <<JSON
{"socket": {"run": {"device_name": "Bench TV", "wait_ms": 300, "step_ms": $step, "generate": $count}}}
JSON
bench_start_labsim --scenario "$work/scenario.json"
bench_home

# Runs the command in a tmux window of its own under GNU time (elapsed,
# user and system CPU, peak resident memory) and `script`, which keeps every
# byte written to the terminal.
window() {  # name, brovik arguments...
  local name="$1"
  shift
  local cmd="/usr/bin/time -f '%e %U %S %M' -o $work/$name.time script -qfc '$build_dir/brovik $*' $work/$name.tty >/dev/null; touch $work/$name.done; sleep 600"
  if tmux -L "$sock" has-session -t b 2>/dev/null; then
    tmux -L "$sock" new-window -t b -n "$name" "$cmd"
  else
    tmux -L "$sock" -f /dev/null new-session -d -s b -n "$name" -x 120 -y 40 "$cmd"
  fi
}
wait_done() {  # names...
  for name in "$@"; do
    for _ in $(seq 1200); do [ -f "$work/$name.done" ] && break; sleep 0.05; done
    [ -f "$work/$name.done" ] || { echo "bench: $name did not end" >&2; exit 1; }
  done
}

# One process for all runs.
window one test "$work/main.lua" --platform "$list"
wait_done one
read -r one_e one_u one_s one_m <"$work/one.time"
frames=$(grep -ao $'\r\e\[[0-9]*A' "$work/one.tty" | wc -l)

# One process per run, all started at once.
names=()
for p in "${platforms[@]}"; do
  window "sep-$p" test "$work/main.lua" --platform "$p"
  names+=("sep-$p")
done
wait_done "${names[@]}"
sep_cpu=0
sep_mem=0
sep_e=0
for name in "${names[@]}"; do
  read -r e u s m <"$work/$name.time"
  sep_cpu=$(echo "$sep_cpu + $u + $s" | bc)
  sep_mem=$((sep_mem + m))
  sep_e=$(echo "if ($e > $sep_e) $e else $sep_e" | bc)
done

# Plain output: from the last run's end line to the end of the output,
# which closes when the process exits.
"$build_dir/brovik" test "$work/main.lua" --platform "$list" | python3 -u -c '
import sys, time
last = None
for line in sys.stdin:
    if "tests passing" in line:
        last = time.monotonic()
end = time.monotonic()
print("%.1f" % ((end - last) * 1000) if last else "n/a")
' >"$work/exit.ms"

one_cpu=$(echo "$one_u + $one_s" | bc)
echo "runs:                 $runs x $count tests, one event every ${step} ms"
printf 'CPU, one process:     %s CPU-s in %s s = %.3f CPU-s/s\n' "$one_cpu" "$one_e" "$(echo "$one_cpu / $one_e" | bc -l)"
printf 'CPU, %d processes:     %s CPU-s in %s s (the longest) = %.3f CPU-s/s\n' "$runs" "$sep_cpu" "$sep_e" "$(echo "$sep_cpu / $sep_e" | bc -l)"
echo "peak memory, one:     $((one_m / 1024)) MiB"
echo "peak memory, $runs:      $((sep_mem / 1024)) MiB (added up)"
printf 'redraws, one view:    %d in %s s = %.1f a second (cap 60)\n' "$frames" "$one_e" "$(echo "$frames / $one_e" | bc -l)"
echo "last end line to exit (plain output): $(cat "$work/exit.ms") ms"
