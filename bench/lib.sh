# Sourced by the benchmarks that run the lab simulator: they run in a
# private network namespace (needs root) so that its port 4000 is free, with
# a work folder, a tmux server and the simulator that end with the script.
#   source bench/lib.sh; bench_netns "$@"; bench_start_labsim [simulator flags]

# Runs the calling script again in a network namespace of its own.
bench_netns() {
  if [ -z "${BROVIK_BENCH_NETNS:-}" ]; then
    exec env BROVIK_BENCH_NETNS=1 unshare -n "$0" "$@"
  fi
  ip link set lo up
}

build_dir="$(cd "${BUILD_DIR:-build}" && pwd)"
work="$(mktemp -d /tmp/brovik-bench.XXXXXX)"
sock="brovik-bench-$$"
labsim_pid=""
bench_cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null || true
  [ -n "$labsim_pid" ] && kill "$labsim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# Starts the simulator and waits (up to 5 s) for it to listen.
bench_start_labsim() {
  "$build_dir/brovik-labsim" "$@" >"$work/labsim.out" 2>/dev/null &
  labsim_pid=$!
  for _ in $(seq 50); do grep -q listening "$work/labsim.out" 2>/dev/null && break; sleep 0.1; done
}

# A home with the simulator's demo key stored, and a one-test script.
bench_home() {
  export HOME="$work/home"
  mkdir -p "$HOME"
  "$build_dir/brovik" auth bk-labsim-demo-key-0123456789abcdef >/dev/null
  printf 'it("x", function() end)\n' >"$work/main.lua"
}
