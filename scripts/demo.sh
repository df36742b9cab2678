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
#   scripts/demo.sh connect [flags]        `brovik connect` against the simulated lab (below)
set -euo pipefail
cd "$(dirname "$0")/.."

# `brovik connect` in one step: the simulator with its SSH side (OpenSSH sshd
# as the jump host and the sidecar) and an Android TV whose adb daemon is a
# stand-in that checks the lab's key, in a private network namespace (no free
# port 22 needed, nothing of yours touched: the ports, users and sshd live
# there) and a throw-away home. Picking lab-android-tv runs your real adb
# through the two SSH hops. Everything stops when connect ends, however it
# ends. The namespace needs root: the script asks through sudo. Flags after
# "connect" go to brovik connect (--session lab-android-tv: unattended).
demo_connect() {
  local build_dir="${BUILD_DIR:-build}"
  if [ "${1:-}" != --inside ]; then
    # Installed and built as yourself; only the namespace needs root.
    if [ -f "$build_dir/CMakeCache.txt" ]; then
      cmake --build "$build_dir" --target brovik brovik-labsim
    else
      scripts/setup.sh
    fi
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
      if ! command -v sudo >/dev/null; then
        echo "demo: the simulated lab runs in a network namespace of its own, which needs root; sudo is not" >&2
        echo "demo: installed here: run scripts/demo.sh connect as root" >&2
        exit 1
      fi
      sudo="sudo"
    fi
    exec $sudo env BUILD_DIR="$build_dir" unshare --net -- "$0" connect --inside "$@"
  fi
  shift
  ip link set lo up

  local home labsim_pid=""
  home="$(mktemp -d /tmp/brovik-demo-connect.XXXXXX)"
  cleanup() {
    if [ -n "$labsim_pid" ]; then
      kill "$labsim_pid" 2>/dev/null || true
      wait "$labsim_pid" 2>/dev/null || true
    fi
    # An adb server would keep the namespace alive; connect's teardown has
    # stopped its own, this is for one a cut-short vendor step left.
    HOME="$home" adb kill-server >/dev/null 2>&1 || true
    rm -rf "$home"
  }
  trap cleanup EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM

  export HOME="$home"
  mkdir -p "$HOME/.brovik"
  mkfifo "$home/ready"
  "$build_dir/brovik-labsim" --ssh --ssh-adb-device --ssh-key-out "$HOME/.brovik/id_rsa" \
    >"$home/ready" 2>"$home/labsim.log" &
  labsim_pid=$!
  local line
  if ! read -r -t 30 line <"$home/ready" || [[ "$line" != "labsim listening"* ]]; then
    echo "demo: the lab simulator did not start:" >&2
    cat "$home/labsim.log" >&2
    exit 1
  fi
  echo bk-labsim-demo-key-0123456789abcdef | "$build_dir/brovik" auth - >/dev/null

  echo
  echo "demo: a simulated lab with four live sessions. lab-android-tv: your adb connects to the TV"
  echo "demo: through the jump host and the sidecar with the lab's key; lab-roku: the instructions;"
  echo "demo: lab-tizen and lab-webos stop at their vendor tools unless sdb and the ares tools are installed."
  # Entering the namespace needs root: the user who started the demo got
  # here through sudo (SUDO_USER) or is root already.
  local as_root=""
  [ -z "${SUDO_USER:-}" ] || as_root="sudo "
  echo "demo: from another terminal, while connected:"
  echo "demo:   ${as_root}nsenter --net=/proc/$$/ns/net env HOME=$home adb devices"
  echo
  local status=0
  "$build_dir/brovik" connect "$@" || status=$?
  echo
  echo "demo: brovik connect ended with exit status $status"
  exit "$status"
}

if [ "${1:-}" = connect ]; then
  shift
  demo_connect "$@"
fi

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
echo bk-labsim-demo-key-0123456789abcdef | "$build_dir/brovik" auth - >/dev/null
echo
status=0
"$build_dir/brovik" test "$script" --platform "$platforms" || status=$?
echo
echo "demo: brovik test ended with exit status $status"
exit "$status"
