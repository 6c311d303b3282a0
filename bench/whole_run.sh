#!/usr/bin/env bash
# Times 1000-year daily runs of both programs against cp of their output, with peak memory.
#
# Usage: bench/whole_run.sh [build-folder]   (default: build-bench; built beforehand)
# The output files (about 200 MB for quillmoss2, 50 MB for quillmoss1) go to a scratch folder
# under ${TMPDIR:-/tmp}, removed on exit.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
[[ $build = /* ]] || build=$repo/$build
day_count=365000
runs=${QUILLMOSS_BENCH_RUNS:-3}   # best of this many; more steadies a loaded machine

for program in "$build/gen2/quillmoss2" "$build/gen1/quillmoss1"; do
  if [[ ! -x $program ]]; then
    echo "whole_run.sh: $program not found; build it first, e.g." >&2
    echo "  cmake -S $repo -B $build && cmake --build $build -j8 --target quillmoss2 quillmoss1" >&2
    exit 1
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmoss-whole-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The answers name the inputs as examples/...; a copy keeps those names valid in the scratch.
cp -r "$repo/examples" "$scratch/examples"
cd "$scratch"

now_ns() { date +%s%N; }

# run_measured PEAK_FILE INPUT OUTPUT COMMAND...: runs the command with its standard input and
# output on the two files and writes its peak resident memory in KiB to PEAK_FILE. GNU time
# when present; otherwise getrusage through python3; otherwise the high-water mark in /proc,
# polled until the process ends (the peak is the day series, held to the end, so the last
# reading is the peak; the polling may add up to 10 ms to the time).
if [[ -x /usr/bin/time ]] && /usr/bin/time -f %M -o /dev/null true 2>/dev/null; then
  peak_method="GNU time %M"
  run_measured() { /usr/bin/time -f %M -o "$1" "${@:4}" <"$2" >"$3"; }
elif command -v python3 >/dev/null; then
  peak_method="getrusage (python3)"
  run_measured() {
    python3 -c '
import resource, subprocess, sys
status = subprocess.call(sys.argv[2:])
open(sys.argv[1], "w").write("%d\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(status)' "$1" "${@:4}" <"$2" >"$3"
  }
else
  peak_method="/proc VmHWM, polled"
  run_measured() {
    # The input is named here: a background command would otherwise read /dev/null.
    "${@:4}" <"$2" >"$3" &
    local pid=$! hwm=0 line
    while kill -0 "$pid" 2>/dev/null; do
      line=$(grep VmHWM "/proc/$pid/status" 2>/dev/null) || true
      [[ $line =~ ([0-9]+) ]] && hwm=${BASH_REMATCH[1]}
      sleep 0.01
    done
    local status=0; wait "$pid" || status=$?
    echo "$hwm" >"$1"
    return "$status"
  }
fi

# Prints "seconds peak_kib" for the best of $runs runs of one program.
time_program() {
  local program=$1 answers=$2 output=$3 best="" peak=0 start end elapsed kib
  for ((i = 0; i < runs; ++i)); do
    # A new file each time, as cp makes: emptying the last run's 200 MB would be timed too.
    rm -f "$output"
    start=$(now_ns)
    if ! run_measured peak.txt "$answers" console.txt "$program"; then
      echo "whole_run.sh: $program failed; its console output:" >&2
      tail -5 console.txt >&2
      exit 1
    fi
    end=$(now_ns)
    elapsed=$((end - start))
    [[ -z $best || $elapsed -lt $best ]] && best=$elapsed
    kib=$(tail -1 peak.txt)
    ((kib > peak)) && peak=$kib
  done
  echo "$best $peak"
}

# Prints the best of $runs wall-clock times of copying the file, in nanoseconds.
time_cp() {
  local file=$1 best="" start end elapsed
  for ((i = 0; i < runs; ++i)); do
    rm -f "$file.copy"
    start=$(now_ns)
    cp "$file" "$file.copy"
    end=$(now_ns)
    elapsed=$((end - start))
    [[ -z $best || $elapsed -lt $best ]] && best=$elapsed
  done
  rm -f "$file.copy"
  echo "$best"
}

# Runs one program and prints its row of the table.
measure() {
  local name=$1 program=$2 series_count=$3
  local output=${name}_daily.txt answers=${name}_answers.txt
  printf '%s\n' "$day_count" "examples/$name/parameters.txt" 1 0 "$output" \
    "examples/$name/initial_state.txt" examples/forcing_year.txt >"$answers"
  local run_ns peak_kib cp_ns
  read -r run_ns peak_kib < <(time_program "$program" "$answers" "$output")
  local lines bytes
  lines=$(wc -l <"$output")
  bytes=$(stat -c %s "$output")
  if ((lines != day_count)); then
    echo "whole_run.sh: $output has $lines lines, not $day_count" >&2
    exit 1
  fi
  cp_ns=$(time_cp "$output")
  # The day series are the one large allocation: series_count x day_count doubles.
  local series_kib=$((series_count * day_count * 8 / 1024))
  awk -v name="$name" -v mb="$bytes" -v run="$run_ns" -v cp="$cp_ns" -v peak="$peak_kib" \
      -v series="$series_kib" -v n="$series_count" 'BEGIN {
    ratio = run / cp; extra = (peak - series) / 1024
    printf "%-10s %8.1f MB %9.3f s %9.3f s %7.2f %9.1f MiB %9.1f MiB (%d series)", \
      name, mb / 1e6, run / 1e9, cp / 1e9, ratio, peak / 1024, series / 1024, n
    printf " %+7.1f MiB  %s, %s\n", extra,
      ratio <= 10 ? "time ok" : "time MISSED", extra <= 8 ? "memory ok" : "memory MISSED"
  }'
  rm -f "$output"
}

echo "1000-year daily runs ($day_count days), best of $runs wall-clock; peak memory by $peak_method"
printf '%-10s %11s %11s %11s %7s %13s %25s %11s\n' program output run cp run/cp \
  "peak RSS" "day series" "peak-series"
measure quillmoss2 "$build/gen2/quillmoss2" 24
measure quillmoss1 "$build/gen1/quillmoss1" 19
echo "targets: run/cp at most 10; peak RSS at most the day series plus 8 MiB"
