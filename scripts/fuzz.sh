#!/usr/bin/env bash
# Runs every fuzzing harness of a `fuzz` preset build for SECONDS each, as many
# at once as there are cores, and prints per harness: executions per second,
# coverage (libFuzzer's features and edges), and faults found (crash, leak,
# time-out and out-of-memory inputs written to the artifacts folder).
#   scripts/fuzz.sh [BUILD_DIR] [SECONDS]     (defaults: build/fuzz, 60)
# The growing corpus of each harness lives in BUILD_DIR/corpus/<name> (seeded
# from tests/data/fuzz/<name>); an input that found a fault belongs in
# tests/data/fuzz/<name>/ once the fault is fixed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/fuzz}
seconds=${2:-60}
jobs=$(nproc)
harnesses=$(find "$build/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if [ -z "$harnesses" ]; then
  echo "no harnesses in $build/tests/fuzz (cmake --preset fuzz && cmake --build --preset fuzz)" >&2
  exit 1
fi

run_one() {
  local exe=$1 name
  name=$(basename "$exe")
  name=${name#fuzz_}
  local corpus=$build/corpus/$name artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  "$exe" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "$root/tests/data/fuzz/$name" \
    >"$build/fuzz-$name.log" 2>&1
}

pids=()
for exe in $harnesses; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_one "$exe" &
  pids+=($!)
done
wait

printf '%-22s %10s %10s %8s %7s\n' harness 'execs/s' features edges faults
status=0
for exe in $harnesses; do
  name=$(basename "$exe")
  name=${name#fuzz_}
  log=$build/fuzz-$name.log
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' | tail -1)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*')
  faults=$(find "$build/artifacts/$name" -type f | wc -l)
  rate=-
  if [ -n "${execs:-}" ]; then rate=$(( execs / ( ${secs:-$seconds} > 0 ? ${secs:-$seconds} : 1 ) )); fi
  printf '%-22s %10s %10s %8s %7s\n' "$name" "$rate" "${ft:--}" "${cov:--}" "$faults"
  [ "$faults" -eq 0 ] || status=1
done
exit $status
