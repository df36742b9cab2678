#!/usr/bin/env bash
# `brovik connect` against the lab simulator with its real sshd jump host and
# sidecar, in a real terminal (tmux), in a private network namespace; vendor
# tools are instant stand-ins, so the vendor step is brovik's own work.
# Measures, per round:
#   enter -> status screen, enter -> "SSH tunnel" ✓ (includes the fixed
#   1-second delay), "SSH tunnel" ✓ -> "Vendor connection" ✓;
#   esc on a connected session -> no forwarded port listens any more;
#   key responsiveness while set-up and teardown run in the background
#   (esc during set-up, enter right after a teardown started) and while a
#   slow vendor tool runs (esc during a 3-second webOS app listing);
#   quit ("q") with three listed sessions on three platforms, one connected;
#   unattended: start -> ready file, and sidecar sshd back after a crash ->
#   ready file back (recovery).
# Needs root. Not part of ctest.
#   bench/connect.sh [rounds]   (default 5; prints each round and the medians)
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(pwd)/${BUILD_DIR:-build}"
[ -x "$build/brovik" ] && [ -x "$build/brovik-labsim" ] || cmake --build "$build" --target brovik brovik-labsim >/dev/null
if [ "${1:-}" != "--inside" ]; then
  exec unshare --net bash -c "ip link set lo up && exec '$0' --inside '${1:-5}'"
fi
rounds="$2"

work="$(mktemp -d /tmp/brovik-connect-bench-XXXXXX)"
export HOME="$work/home"
mkdir -p "$HOME/.brovik" "$HOME/.android" "$HOME/.ssh" "$work/bin"
printf 'bk-labsim-demo-key-0123456789abcdef' > "$HOME/.brovik/api_key.dev"
printf 'user key\n' > "$HOME/.android/adbkey"
for tool in adb sdb ares-setup-device; do
  printf '#!/bin/sh\ncase "$1" in connect) echo "connected to $2" ;; -s) echo device ;; esac\n' > "$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
# A slow device: listing its apps takes 3 s.
printf '#!/bin/sh\nsleep 3\necho "[Info] Set target device : brovik"\necho com.example.app\n' > "$work/bin/ares-install"
chmod +x "$work/bin/ares-install"
key='-----BEGIN RSA PRIVATE KEY-----\nYmVuY2g=\n-----END RSA PRIVATE KEY-----\n'
session() {  # id platform
  printf '{"id":"%s","device":{"name":"%s","platform":"%s","sidecar_ip":"127.0.0.2","device_ip":"127.0.0.3","connected_at":"2026-01-01T10:00:00Z","mode":"active","device_private_key":"%s","device_passphrase":"pass","private_key":""}}' \
    "$1" "$1" "$2" "$key"
}
printf '{"socket":{"sessions":[%s,%s,%s]}}' "$(session 1-android android_tv)" "$(session 2-tizen tizen)" \
  "$(session 3-webos web_os)" > "$work/scenario.json"

"$build/brovik-labsim" --ssh --ssh-key-out "$HOME/.brovik/id_rsa" --scenario "$work/scenario.json" \
  > "$work/labsim.out" 2> "$work/labsim.err" &
labsim=$!
# A tmux server per run of the program: a new session on a server that is
# still going away would fail.
runs_started=0
tmux_="tmux -L brovik-connect-bench-0 -f /dev/null"
next_tmux() {
  $tmux_ kill-server 2>/dev/null || true
  runs_started=$((runs_started + 1))
  tmux_="tmux -L brovik-connect-bench-$$-$runs_started -f /dev/null"
}
cleanup() { $tmux_ kill-server 2>/dev/null || true; kill "$labsim" 2>/dev/null || true; wait "$labsim" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 100); do grep -q 'listening' "$work/labsim.out" 2>/dev/null && break; sleep 0.1; done

now() { date +%s%N; }
# Waits until nothing listens on the forwarded port (127.0.0.1; the device's
# own services are on 127.0.0.3); prints the time it first did not.
until_closed() {
  local deadline=$(( $(now) + 30000000000 ))
  while ss -Hltn "src 127.0.0.1 and sport = :$1" | grep -q .; do
    [ "$(now)" -lt "$deadline" ] || { echo "port $1 still listens" >&2; exit 1; }
  done
  now
}
ms() { echo $(( ($2 - $1) / 1000000 )); }
screen() { $tmux_ capture-pane -p -t bench; }
# Waits until the screen shows the text; prints the time it first did.
until_shown() {
  local deadline=$(( $(now) + 30000000000 ))
  while :; do
    if screen | grep -qF -- "$1"; then now; return; fi
    [ "$(now)" -lt "$deadline" ] || { echo "timed out waiting for: $1" >&2; screen >&2; exit 1; }
  done
}
start() {
  next_tmux
  $tmux_ new-session -d -s bench -x 100 -y 40 \
    "cd '$work' && PATH='$work/bin:/usr/bin:/bin' HOME='$HOME' '$build/brovik' connect $*; echo exit=\$?; sleep 600"
}

# The same key-to-screen measurement against bash reading one key and
# printing a line: what tmux, the polling and the machine add by themselves.
baseline() {  # run in a subshell: the caller picks the tmux server
  $tmux_ new-session -d -s bench -x 100 -y 40 "bash -c 'read -n1 x; echo got-the-key; sleep 60'"
  sleep 0.3
  local t0; t0=$(now); $tmux_ send-keys -t bench a
  ms "$t0" "$(until_shown got-the-key)"
}

declare -a screen_ms ssh_ms vendor_ms closed_ms esc_ms enter_ms quit_ms slow_ms ready_ms base_ms back_ms
printf '%-6s %8s %12s %12s %14s %14s %14s %16s %9s %14s %12s %14s\n' round baseline enter→screen enter→ssh✓ \
  ssh✓→vendor✓ esc→ports-shut esc-in-setup enter-after-esc quit esc-slow-tool start→ready sidecar→ready
for round in $(seq "$rounds"); do
  next_tmux
  base_ms+=("$(baseline)")
  start
  until_shown "│ 1-android" >/dev/null
  t0=$(now); $tmux_ send-keys -t bench Enter
  t_screen=$(until_shown "Status for session")
  t_ssh=$(until_shown "SSH tunnel:        ✓")
  t_vendor=$(until_shown "Vendor connection: ✓")
  # esc on the connected session: the list, then every forwarded port shut.
  t_shut=$(now); $tmux_ send-keys -t bench Escape
  until_shown "Select session to connect to." >/dev/null
  t_closed=$(until_closed 5555)
  sleep 0.1  # (a key right after Escape would read as Alt and that key)
  $tmux_ send-keys -t bench Enter
  until_shown "Vendor connection: ✓" >/dev/null
  # esc right after a new set-up began (the 1-second delay, then the hops).
  $tmux_ send-keys -t bench r; sleep 1.05
  t1=$(now); $tmux_ send-keys -t bench Escape
  t_esc=$(until_shown "Select session to connect to.")
  # enter while that teardown still runs in the background.
  t2=$(now); $tmux_ send-keys -t bench Enter
  t_enter=$(until_shown "Status for session")
  until_shown "Vendor connection: ✓" >/dev/null
  t3=$(now); $tmux_ send-keys -t bench q
  t_quit=$(until_shown "exit=0")
  # A slow vendor tool: esc while the webOS app list reloads (3 s).
  start
  until_shown "│ 3-webos" >/dev/null
  $tmux_ send-keys -t bench j j Enter
  until_shown "Vendor connection: ✓" >/dev/null
  $tmux_ send-keys -t bench a; sleep 0.1
  t6=$(now); $tmux_ send-keys -t bench Escape
  t_slow=$(until_shown "Select session to connect to.")
  $tmux_ send-keys -t bench q
  until_shown "exit=0" >/dev/null
  # Unattended, without a terminal: start -> ready file.
  rm -f "$work/ready.json"
  t4=$(now)
  PATH="$work/bin:/usr/bin:/bin" "$build/brovik" connect --session 1-android --ready-file "$work/ready.json" \
    > "$work/unattended.out" 2>&1 &
  unattended=$!
  while [ ! -f "$work/ready.json" ]; do kill -0 "$unattended" 2>/dev/null || { cat "$work/unattended.out"; exit 1; }; done
  t_ready=$(now)
  # The sidecar's sshd crashes and comes back: time from its return to the
  # ready file's (the recovery pauses of 1, 2, 5 ... s are part of it).
  curl -s -X POST "localhost:4000/_labsim/ssh/stop?host=127.0.0.2" > /dev/null
  while [ -f "$work/ready.json" ]; do :; done
  t_down=$(now)
  sleep 1.5
  curl -s -X POST "localhost:4000/_labsim/ssh/start?host=127.0.0.2" > /dev/null
  t5=$(now)
  while [ ! -f "$work/ready.json" ]; do kill -0 "$unattended" 2>/dev/null || { cat "$work/unattended.out"; exit 1; }; done
  t_back=$(now)
  kill -TERM "$unattended"; wait "$unattended" || true

  screen_ms+=("$(ms "$t0" "$t_screen")"); ssh_ms+=("$(ms "$t0" "$t_ssh")"); vendor_ms+=("$(ms "$t_ssh" "$t_vendor")")
  closed_ms+=("$(ms "$t_shut" "$t_closed")")
  esc_ms+=("$(ms "$t1" "$t_esc")"); enter_ms+=("$(ms "$t2" "$t_enter")"); quit_ms+=("$(ms "$t3" "$t_quit")")
  slow_ms+=("$(ms "$t6" "$t_slow")"); ready_ms+=("$(ms "$t4" "$t_ready")"); back_ms+=("$(ms "$t5" "$t_back")")
  printf '%-6s %5s ms %10s ms %10s ms %12s ms %12s ms %12s ms %14s ms %6s ms %12s ms %9s ms %11s ms\n' "$round" \
    "${base_ms[-1]}" "${screen_ms[-1]}" "${ssh_ms[-1]}" "${vendor_ms[-1]}" "${closed_ms[-1]}" "${esc_ms[-1]}" \
    "${enter_ms[-1]}" "${quit_ms[-1]}" "${slow_ms[-1]}" "${ready_ms[-1]}" "${back_ms[-1]}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '%-6s %5s ms %10s ms %10s ms %12s ms %12s ms %12s ms %14s ms %6s ms %12s ms %9s ms %11s ms\n' median \
  "$(median "${base_ms[@]}")" "$(median "${screen_ms[@]}")" "$(median "${ssh_ms[@]}")" "$(median "${vendor_ms[@]}")" \
  "$(median "${closed_ms[@]}")" "$(median "${esc_ms[@]}")" "$(median "${enter_ms[@]}")" "$(median "${quit_ms[@]}")" \
  "$(median "${slow_ms[@]}")" "$(median "${ready_ms[@]}")" "$(median "${back_ms[@]}")"
echo "enter→ssh✓ includes the fixed 1000 ms delay before the set-up; ssh✓→vendor✓ the adb handler's fixed"
echo "1000 ms pause before 'adb connect'. Key times include what the baseline (bash answering a key) takes:"
echo "brovik's own share of a key's answer is the key time minus the baseline."
