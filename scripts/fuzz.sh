#!/usr/bin/env bash
# Runs every libFuzzer harness of a fuzzing build for a bounded time, one after the other.
#   scripts/fuzz.sh BUILD_DIR SECONDS [HARNESS...]
# Each harness starts from its seed corpus tests/fuzz/corpus/<name>/ (read only) plus the inputs
# it found in earlier runs, kept in BUILD_DIR/corpus/<name>/. A failing input lands in
# BUILD_DIR/artifacts/. Exits non-zero when any harness finds something; all of them still run.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?build directory}
seconds=${2:?seconds per harness}
shift 2
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for exe in "$build"/tests/fuzz/fuzz_*; do
    [ -x "$exe" ] && names+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzzing harness in $build/tests/fuzz" >&2
  exit 1
fi

# Leaks count as findings; a sanitizer report stops the harness with the report on stderr.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for name in "${names[@]}"; do
  exe="$build/tests/fuzz/fuzz_$name"
  seeds="tests/fuzz/corpus/$name"
  work="$build/corpus/$name"
  log="$build/fuzz_$name.log"
  mkdir -p "$work" "$build/artifacts"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
           -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-")
  [ -f "tests/fuzz/$name.dict" ] && options+=(-dict="tests/fuzz/$name.dict")
  echo "fuzz $name: ${seconds}s"
  if "$exe" "${options[@]}" "$work" "$seeds" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $name: ok, $runs inputs, $rate per second, corpus $(ls "$work" | wc -l) files"
  else
    echo "fuzz $name: FAILED (log $log)"
    tail -n 60 "$log"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}"
  exit 1
fi
