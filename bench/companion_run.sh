#!/usr/bin/env bash
# Times 1000-year daily quillmoss runs (CSV and NetCDF, both models) against cp of their output.
#
# Usage: bench/companion_run.sh [build-folder]   (default: build-bench; built beforehand)
# The outputs (about 180 MB of CSV for gen2) go to a scratch folder under ${TMPDIR:-/tmp},
# removed on exit. The companion formats CSV lines on the cores it may use while the model
# runs ahead, so the figures depend on the core count, printed first.
#
# Two kinds of row, each with its fair reference:
# - "stdout": the CSV on standard output redirected to a file, as the shell leaves it: against
#   plain cp of that file. This is the cost of the run and its formatting.
# - "--output": a file replaced whole, which is flushed to the disk before it is renamed into
#   place: against cp followed by sync of the copy, the same bytes made as durable.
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

# best_of FILE COMMAND...: the best of $runs wall-clock times of COMMAND, in nanoseconds; FILE
# is removed before each run, so that each makes a new file as cp does.
best_of() {
  local file=$1 best="" start end elapsed
  shift
  for ((i = 0; i < runs; ++i)); do
    rm -f "$file"
    start=$(now_ns)
    "$@" >/dev/null
    end=$(now_ns)
    elapsed=$((end - start))
    [[ -z $best || $elapsed -lt $best ]] && best=$elapsed
  done
  echo "$best"
}

copy() { cp "$1" "$2"; }
copy_and_sync() { cp "$1" "$2" && sync "$2"; }
run_model() {   # run_model MODEL FOLDER OUTPUT [more options]: OUTPUT "-" is standard output
  local model=$1 folder=$2 output=$3
  shift 3
  "$program" run --model "$model" --parameters "$repo/examples/$folder/parameters.txt" \
    --initial "$repo/examples/$folder/initial_state.txt" \
    --forcing "$repo/examples/forcing_year.txt" --years 1000 --output "$output" "$@"
}
run_to_stdout() { run_model "$1" "$2" - >"$3"; }

# row NAME RUN_NS REFERENCE_NS BYTES REFERENCE_NAME
row() {
  awk -v name="$1" -v run="$2" -v ref="$3" -v mb="$4" -v refname="$5" 'BEGIN {
    ratio = run / ref
    printf "%-18s %8.1f MB %8.3f s %8.3f s %-8s %6.2f  %s\n", name, mb / 1e6, run / 1e9,
      ref / 1e9, refname, ratio, ratio <= 2 ? "ok" : "over 2"
  }'
}

measure() {
  local model=$1 folder=$2 file=$scratch/$1 ns ref bytes
  ns=$(best_of "$scratch/none" run_model "$model" "$folder" - --annual)
  awk -v name="$model model" -v run="$ns" 'BEGIN {
    printf "%-18s %11s %8.3f s   (yearly means only: the model alone)\n", name, "", run / 1e9 }'

  ns=$(best_of "$file.csv" run_to_stdout "$model" "$folder" "$file.csv")
  bytes=$(stat -c %s "$file.csv")
  ref=$(best_of "$file.copy" copy "$file.csv" "$file.copy")
  row "$model csv stdout" "$ns" "$ref" "$bytes" cp

  ns=$(best_of "$file.csv" run_model "$model" "$folder" "$file.csv")
  ref=$(best_of "$file.copy" copy_and_sync "$file.csv" "$file.copy")
  row "$model csv --output" "$ns" "$ref" "$bytes" cp+sync

  ns=$(best_of "$file.nc" run_model "$model" "$folder" "$file.nc")
  bytes=$(stat -c %s "$file.nc")
  ref=$(best_of "$file.copy" copy_and_sync "$file.nc" "$file.copy")
  row "$model nc --output" "$ns" "$ref" "$bytes" cp+sync

  ns=$(best_of "$file.nc" run_model "$model" "$folder" "$file.nc" --deflate 0)
  bytes=$(stat -c %s "$file.nc")
  ref=$(best_of "$file.copy" copy_and_sync "$file.nc" "$file.copy")
  row "$model nc deflate 0" "$ns" "$ref" "$bytes" cp+sync
  rm -f "$file".*
}

echo "1000-year daily quillmoss runs (365000 days), best of $runs wall-clock, on $(nproc) cores"
printf '%-18s %11s %10s %10s %-8s %6s\n' run output run reference "" ratio
measure gen2 quillmoss2
measure gen1 quillmoss1
echo "target: the CSV run at most 2 times cp on 4 or more cores. A NetCDF file is a third of"
echo "the CSV's size: its run is bound by the model (the 'model' rows), not by writing."
