#!/usr/bin/env bash
# Sets up (packages and build), then runs the whole test suite.
#   scripts/test.sh                  everything
#   scripts/test.sh -L unit          only one label (unit, integration, tui, ssh)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build_dir="${BUILD_DIR:-build}"
cd "$build_dir"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
