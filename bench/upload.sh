#!/usr/bin/env bash
# Upload throughput: `brovik upload` with its progress bar on a terminal
# (tmux) and the diagnostic log on, against `curl -T` to the same storage in
# the same run, with brovik's peak resident memory and the lines its log got
# per upload. Two storages: the simulator's, and a plain HTTP server that is
# not the simulator (bench/put_storage.py; the simulator then only hands out
# its address; it also times each body from its headers to its last byte).
# Both clients run in a tmux pane and are timed from their start to their
# end (brovik's time is the whole command: socket, address, `file`,
# transfer): a pane is a session of its own, which the scheduler
# gives a share of its own (autogroup), so a client timed outside the pane
# would be measured under other conditions.
# Runs in a private network namespace (needs root) so the ports are free.
#   bench/upload.sh [size in MiB, default 512] [rounds, default 5] [labsim|http|both, default both]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_netns "$@"

size_mib="${1:-512}"
rounds="${2:-5}"
storages="${3:-both}"
[ "$storages" = both ] && storages="labsim http"

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/build.apk"
cat "$work/build.apk" >/dev/null  # into the page cache for both

put_port=4080
python3 bench/put_storage.py "$put_port" >"$work/put.out" 2>&1 &
put_pid=$!
trap 'kill "$put_pid" 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 50); do grep -q listening "$work/put.out" 2>/dev/null && break; sleep 0.1; done
cat >"$work/scenario.json" <<JSON
{"socket": {"replies": {"request_upload_url": {"response":
  {"url": "http://127.0.0.1:$put_port/builds/b-1?X-Amz-Signature=1", "build_id": "b-1"}}}}}
JSON

faster() { [ -z "$1" ] || (($(echo "$2 < $1" | bc))); }
mib_s() { echo "scale=1; $size_mib / $1" | bc; }

# Runs the command in a tmux pane until it ends and prints its time; its
# peak memory (KiB) is then the second field of $work/time. A failure is
# said on standard error.
in_pane() {
  rm -f "$work/status"
  tmux -L "$sock" -f /dev/null new-session -d -s u -x 120 -y 30 \
    "/usr/bin/time -f '%e %M' -o $work/time $*; echo \$? >$work/status"
  until [ -s "$work/status" ]; do sleep 0.01; done
  [ "$(cat "$work/status")" = 0 ] || echo "failed with status $(cat "$work/status"): $*" >&2
  tail -1 "$work/time" | cut -d' ' -f1
}

for storage in $storages; do
  if [ "$storage" = labsim ]; then
    bench_start_labsim
    curl_url="http://localhost:4000/storage/bench/curl?X-Amz-Signature=1"
  else
    bench_start_labsim --scenario "$work/scenario.json"
    curl_url="http://127.0.0.1:$put_port/builds/curl?X-Amz-Signature=1"
  fi
  bench_home
  rm -f "$HOME/.brovik/logs/brovik.log"
  best_curl=""
  best_brovik=""
  max_rss=0
  for _ in $(seq "$rounds"); do
    t=$(in_pane curl -sf -o /dev/null -T "$work/build.apk" "'$curl_url'")
    faster "$best_curl" "$t" && best_curl=$t
    t=$(in_pane "$build_dir/brovik" upload "$work/build.apk")
    faster "$best_brovik" "$t" && best_brovik=$t
    rss=$(tail -1 "$work/time" | cut -d' ' -f2)
    ((rss > max_rss)) && max_rss=$rss
  done
  progress_lines=$(grep -c 'UploadProgressUpdate' "$HOME/.brovik/logs/brovik.log" || true)
  complete=""
  [ "$storage" = labsim ] && complete="$(curl -s 'localhost:4000/_labsim/requests?side=storage' |
    grep -o '"complete":true' | wc -l) of $((2 * rounds)) complete"
  kill "$labsim_pid"
  wait "$labsim_pid" 2>/dev/null || true
  labsim_pid=""

  echo "storage:          $storage, $size_mib MiB, best of $rounds${complete:+ ($complete)}"
  echo "curl -T:          ${best_curl}s  $(mib_s "$best_curl") MiB/s"
  echo "brovik upload:    ${best_brovik}s  $(mib_s "$best_brovik") MiB/s"
  echo "ratio (speed):    $(echo "scale=3; $best_curl / $best_brovik" | bc)   (target >= 0.95)"
  if [ "$storage" = http ]; then
    # The transfer alone, as the storage saw it: without brovik's exchange
    # with the service (socket, address) and `file`, which curl has not.
    body_curl=$(awk '$2 == "/builds/curl" {print $3}' "$work/put.out" | sort -n | head -1)
    body_brovik=$(awk '$2 == "/builds/b-1" {print $3}' "$work/put.out" | sort -n | head -1)
    echo "body at storage:  curl ${body_curl}s, brovik ${body_brovik}s, ratio $(echo "scale=3; $body_curl / $body_brovik" | bc)"
  fi
  echo "brovik peak RSS:  $((max_rss / 1024)) MiB   (target < 40 MiB)"
  echo "progress lines:   $((progress_lines / rounds)) per upload in the log"
  echo
done
