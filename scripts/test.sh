#!/usr/bin/env bash
# Sets up (packages and build), then runs the whole test suite.
#   scripts/test.sh                  everything
#   scripts/test.sh -L unit          only one label (unit, integration, tui, ssh)
set -euo pipefail
cd "$(dirname "$0")/.."
# The shells, groff and man that the completion and manual page tests run.
BROVIK_EXTRA_PACKAGES="bash-completion fish groff-base man-db" scripts/setup.sh

# The Phoenix framework's JavaScript client: the reference peer of the socket
# tests and benchmark.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
if [ ! -d tests/js/node_modules/phoenix ] || [ ! -d tests/js/node_modules/ws ]; then
  (cd tests/js && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

build_dir="${BUILD_DIR:-build}"
cmake --build "$build_dir"   # the tests and benchmarks on top of what setup built
cd "$build_dir"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
