#!/usr/bin/env bash
# The main job, end to end on this machine: installs and builds (as
# scripts/setup.sh does), starts the lab simulator with a demo scenario,
# signs in with the simulator's demo key in a throw-away home directory (your
# own ~/.brovik is never touched), and runs `brovik test examples/smoke.lua`:
# a live run of a few test cases on a simulated Tizen TV. The simulator is
# stopped when the run ends, however it ends.
#   scripts/demo.sh                        the example script
#   scripts/demo.sh path/to/test.lua       your own (describe/it names are used)
#   scripts/demo.sh --matrix [test.lua]    the same on a Tizen, a webOS and an
#                                          Android TV at once
set -euo pipefail
cd "$(dirname "$0")/.."

platforms=tizen
if [ "${1:-}" = "--matrix" ]; then
  platforms=tizen,web_os,android_tv
  shift
fi
script="${1:-examples/smoke.lua}"
scenario="${BROVIK_DEMO_SCENARIO:-examples/demo-scenario.json}"
build_dir="${BUILD_DIR:-build}"

scripts/setup.sh

if (exec 3<>/dev/tcp/127.0.0.1/4000) 2>/dev/null; then
  echo "demo: port 4000 is taken; the development build talks to the simulator there. Stop what uses it and retry." >&2
  exit 1
fi

demo_home="$(mktemp -d "${TMPDIR:-/tmp}/brovik-demo.XXXXXX")"
labsim_pid=""
cleanup() {
  if [ -n "$labsim_pid" ]; then
    kill "$labsim_pid" 2>/dev/null || true
    wait "$labsim_pid" 2>/dev/null || true
  fi
  rm -rf "$demo_home"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator in the background; its ready line says it listens.
mkfifo "$demo_home/ready"
"$build_dir/brovik-labsim" --scenario "$scenario" >"$demo_home/ready" 2>"$demo_home/labsim.log" &
labsim_pid=$!
if ! read -r -t 10 line <"$demo_home/ready" || [[ "$line" != "labsim listening"* ]]; then
  echo "demo: the lab simulator did not start:" >&2
  cat "$demo_home/labsim.log" >&2
  exit 1
fi

export HOME="$demo_home"
"$build_dir/brovik" auth bk-labsim-demo-key-0123456789abcdef >/dev/null
echo
status=0
"$build_dir/brovik" test "$script" --platform "$platforms" || status=$?
echo
echo "demo: brovik test ended with exit status $status"
exit "$status"
