#!/usr/bin/env bash
# Upload throughput: `brovik upload` (in a terminal, with its progress bar)
# against `curl -T` to the same simulator storage, in one run, with brovik's
# peak resident memory. Runs in a private network namespace (needs root) so
# the simulator's port 4000 is free.
#   bench/upload.sh [size in MiB, default 512] [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
bench_netns "$@"

size_mib="${1:-512}"
rounds="${2:-3}"
bench_start_labsim

head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/build.apk"
cat "$work/build.apk" >/dev/null  # into the page cache for both
export HOME="$work/home"
mkdir -p "$HOME"
"$build_dir/brovik" auth bk-labsim-demo-key-0123456789abcdef >/dev/null

now() { date +%s.%N; }
best_curl=""
best_brovik=""
max_rss=0
for round in $(seq "$rounds"); do
  start=$(now)
  curl -s -o /dev/null -T "$work/build.apk" "http://localhost:4000/storage/bench/curl-$round?X-Amz-Signature=1"
  t=$(echo "$(now) - $start" | bc)
  [ -z "$best_curl" ] || (($(echo "$t < $best_curl" | bc))) && best_curl=$t

  # A terminal for brovik (script gives it a pty), so the progress bar draws.
  start=$(now)
  script -qec "/usr/bin/time -f %M -o $work/rss $build_dir/brovik upload $work/build.apk" /dev/null >/dev/null
  t=$(echo "$(now) - $start" | bc)
  [ -z "$best_brovik" ] || (($(echo "$t < $best_brovik" | bc))) && best_brovik=$t
  rss=$(tail -1 "$work/rss")
  ((rss > max_rss)) && max_rss=$rss
done

mib_s() { echo "scale=1; $size_mib / $1" | bc; }
echo "file:             $size_mib MiB, best of $rounds"
echo "curl -T:          ${best_curl}s  $(mib_s "$best_curl") MiB/s"
echo "brovik upload:    ${best_brovik}s  $(mib_s "$best_brovik") MiB/s"
echo "ratio (speed):    $(echo "scale=3; $best_curl / $best_brovik" | bc)   (target >= 0.9)"
echo "brovik peak RSS:  $((max_rss / 1024)) MiB   (target < 40 MiB)"
ok=$(curl -s 'localhost:4000/_labsim/requests?side=storage' | grep -o '"complete":true' | wc -l)
echo "complete uploads: $ok of $((2 * rounds))"
