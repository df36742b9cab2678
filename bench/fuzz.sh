#!/usr/bin/env bash
# Fuzzing: builds the libFuzzer targets of tests/fuzz (one per decoder of
# outside bytes; clang with AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz and runs every target for SECONDS, as many at once as there
# are cores, each from its seeds, its dictionary, the kept findings and what
# earlier runs found (build-fuzz/corpus/<target>). Shows libFuzzer's own
# output per target, then a table: executions, executions per second,
# coverage (cov, ft), corpus and findings. Exits 1 when a target found
# something; the input is in build-fuzz/findings/<target>/.
#   bench/fuzz.sh [SECONDS] [RUNS]       RUNS: also stop a target after that many executions
#   FUZZ_TARGETS="frame keys" bench/fuzz.sh 600
#   FUZZ_JOBS=1 bench/fuzz.sh            targets at once (default: the number of cores)
#   FUZZ_BUILD=0 bench/fuzz.sh           run the targets as built, without installing or building
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
runs="${2:-}"
build=build-fuzz
jobs="${FUZZ_JOBS:-$(nproc)}"

# The project's packages with clang 16, its runtime (libFuzzer and the
# sanitizers) and llvm-symbolizer. Clang 14 cannot compile the project:
# libstdc++ 12's std::expected needs what clang 16 implements.
if [ "${FUZZ_BUILD:-1}" != 0 ]; then
  BROVIK_EXTRA_PACKAGES="clang-16 libclang-rt-16-dev llvm-16" scripts/setup.sh --packages-only
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBROVIK_FUZZ=ON >/dev/null
  cmake --build "$build" --target fuzz
fi

# Reports name functions, files and lines; leaks inside the libraries we
# use, not in brovik, are listed in tests/fuzz/lsan.supp.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-16}"
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

targets=(${FUZZ_TARGETS:-$(cd tests/fuzz/targets && ls -- *.cpp | sed 's/\.cpp$//')})
mkdir -p "$build/fuzz-logs"

run_target() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  local args=("$build/corpus/$t" "tests/fuzz/seeds/$t")
  [ -d "tests/fuzz/corpus/$t" ] && args+=("tests/fuzz/corpus/$t")
  args+=(-dict="tests/fuzz/dict/$t.dict" -max_total_time="$seconds" -timeout=10 -print_final_stats=1
         -artifact_prefix="$build/findings/$t/")
  [ -n "$runs" ] && args+=(-runs="$runs")
  local start=$SECONDS
  touch "$build/fuzz-logs/$t.start"
  "$build/tests/fuzz/fuzz_$t" "${args[@]}" >"$build/fuzz-logs/$t.log" 2>&1 || true
  echo "$((SECONDS - start))" >"$build/fuzz-logs/$t.seconds"
}

show_log() {
  local t=$1 log="$build/fuzz-logs/$t.log"
  echo "==== fuzz_$t ===="
  # libFuzzer's start lines and its last lines (the end of the run, a
  # finding's report, the closing "Done N runs" and the final stats); the
  # progress lines between them are in the log.
  local lines
  lines=$(wc -l <"$log")
  if ((lines > 60)); then
    grep -m 12 '^INFO' "$log" || true
    echo "... ($((lines - 40)) more lines in $log) ..."
    tail -n 28 "$log"
  else
    cat "$log"
  fi
  echo
}

# Every target for the given time, `jobs` at a time; then each one's log.
echo "fuzz: ${#targets[@]} targets, ${seconds} s each${runs:+ or $runs runs}, $jobs at a time"
running=0
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-logs/$t.log" "$build/fuzz-logs/$t.seconds"
  run_target "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true
for t in "${targets[@]}"; do show_log "$t"; done

# The table, from the logs and the folders.
status=0
printf '%-12s %12s %9s %8s %8s %7s %14s %9s\n' target executions exec/s cov ft seconds corpus findings
for t in "${targets[@]}"; do
  log="$build/fuzz-logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -n 1)
  [ -n "$execs" ] || execs=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$log" | tail -n 1)
  execs=${execs:-0}
  secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
  [ -n "$secs" ] || secs=$(cat "$build/fuzz-logs/$t.seconds" 2>/dev/null || echo 0)
  ((secs > 0)) || secs=1
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
  corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -n 1 | cut -d' ' -f2)
  # Crashes, broken invariants, leaks, time-outs and memory blow-ups; not
  # the slow-unit files (an input slower than the ones before it).
  findings=$(find "$build/findings/$t" -maxdepth 1 -type f -newer "$build/fuzz-logs/$t.start" \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  ((findings == 0)) || status=1
  printf '%-12s %12s %9s %8s %8s %7s %14s %9s\n' "$t" "$execs" "$((execs / secs))" "${cov:-?}" "${ft:-?}" "$secs" \
    "${corpus:-?}" "$findings"
done
if ((status)); then
  echo "fuzz: findings are in $build/findings/<target>/; fix them and keep each input in tests/fuzz/corpus/<target>/"
fi
exit $status
