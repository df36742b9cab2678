#!/usr/bin/env bash
# Start-up cost: `brovik --version` against `curl --version` (a program with
# similar shared libraries) in one hyperfine run; prints the ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${BROVIK:-build/brovik}"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home"
json="$home/startup.json"
hyperfine --warmup 20 --runs "${RUNS:-300}" -N --export-json "$json" \
  "$bin --version" "curl --version" >&2
python3 - "$json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
b, c = r[0]["mean"], r[1]["mean"]
print(f"brovik --version: {b*1e3:.2f} ms   curl --version: {c*1e3:.2f} ms   ratio: {b/c:.2f}")
PY
