#!/usr/bin/env bash
# Times 1000-year daily quillmoss runs (CSV and NetCDF, both models) against cp of their output.
#
# Usage: bench/companion_run.sh [build-folder]   (default: build-bench; built beforehand)
# The outputs (about 180 MB of CSV for gen2) go to a scratch folder under ${TMPDIR:-/tmp},
# removed on exit. The companion formats CSV lines on the machine's cores while the model runs
# ahead, so the ratio to cp depends on the core count, printed first.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
[[ $build = /* ]] || build=$repo/$build
program=$build/cli/quillmoss
runs=${QUILLMOSS_BENCH_RUNS:-3}   # best of this many; more steadies a loaded machine

if [[ ! -x $program ]]; then
  echo "companion_run.sh: $program not found; build it first, e.g." >&2
  echo "  cmake -S $repo -B $build && cmake --build $build -j8 --target quillmoss" >&2
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmoss-companion-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

now_ns() { date +%s%N; }

# Prints the best of $runs wall-clock times of a command, in nanoseconds; OUTPUT is removed
# before each run, as cp makes a new file.
best_of() {
  local output=$1 best="" start end elapsed
  shift
  for ((i = 0; i < runs; ++i)); do
    rm -f "$output"
    start=$(now_ns)
    "$@" >/dev/null
    end=$(now_ns)
    elapsed=$((end - start))
    [[ -z $best || $elapsed -lt $best ]] && best=$elapsed
  done
  echo "$best"
}

# Runs one model to one format and prints its row of the table.
measure() {
  local model=$1 folder=$2 format=$3
  local output=$scratch/${model}.${format}
  local run_ns cp_ns bytes
  run_ns=$(best_of "$output" "$program" run --model "$model" \
    --parameters "$repo/examples/$folder/parameters.txt" \
    --initial "$repo/examples/$folder/initial_state.txt" \
    --forcing "$repo/examples/forcing_year.txt" --years 1000 --output "$output")
  bytes=$(stat -c %s "$output")
  cp_ns=$(best_of "$output.copy" cp "$output" "$output.copy")
  rm -f "$output.copy"
  awk -v name="$model $format" -v mb="$bytes" -v run="$run_ns" -v cp="$cp_ns" 'BEGIN {
    ratio = run / cp
    printf "%-12s %8.1f MB %9.3f s %9.3f s %7.2f  %s\n", name, mb / 1e6, run / 1e9, cp / 1e9,
      ratio, ratio <= 2 ? "ok" : "MISSED"
  }'
  rm -f "$output" "$output.json"
}

# Prints the time of the model alone: the same run with yearly means to /dev/null, the floor
# under any daily output since the days are stepped one after another.
measure_model() {
  local model=$1 folder=$2 run_ns
  run_ns=$(best_of "$scratch/none" "$program" run --model "$model" \
    --parameters "$repo/examples/$folder/parameters.txt" \
    --initial "$repo/examples/$folder/initial_state.txt" \
    --forcing "$repo/examples/forcing_year.txt" --years 1000 --annual --output -)
  awk -v name="$model model" -v run="$run_ns" 'BEGIN {
    printf "%-12s %11s %9.3f s   (yearly means only: the model alone)\n", name, "", run / 1e9 }'
}

echo "1000-year daily quillmoss runs (365000 days), best of $runs wall-clock, on $(nproc) cores"
printf '%-12s %11s %11s %11s %7s\n' run output run cp run/cp
measure_model gen2 quillmoss2
measure gen2 quillmoss2 csv
measure gen2 quillmoss2 nc
measure_model gen1 quillmoss1
measure gen1 quillmoss1 csv
measure gen1 quillmoss1 nc
echo "target: run/cp at most 2 on 4 or more cores; a NetCDF file is a third of the CSV's size, so"
echo "its run is bound by the model (the row above) rather than by formatting or writing"
