#!/usr/bin/env bash
# Times 1000-year daily NetCDF runs of two builds side by side against cp of their files.
#
# Usage: bench/netcdf_write.sh BEFORE-BUILD AFTER-BUILD   (folders holding cli/quillmoss)
# One build alone: give the same folder twice. The files go to a scratch folder under
# ${TMPDIR:-/dev/shm} (tmpfs: cp then costs the bytes alone, not a disk), removed on exit.
# Each row alternates the two builds, best of ${QUILLMOSS_BENCH_RUNS:-5} wall-clock times each.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ $# -ne 2 ]]; then
  echo "usage: bench/netcdf_write.sh BEFORE-BUILD AFTER-BUILD" >&2
  exit 2
fi
before=$1/cli/quillmoss
after=$2/cli/quillmoss
runs=${QUILLMOSS_BENCH_RUNS:-5}
for program in "$before" "$after"; do
  [[ -x $program ]] || { echo "netcdf_write.sh: $program not found" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/dev/shm}/quillmoss-netcdf-write.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

now_ns() { date +%s%N; }

run() {   # run PROGRAM MODEL FOLDER OUTPUT [options]: a 1000-year run of the example
  local program=$1 model=$2 folder=$3 output=$4
  shift 4
  "$program" run --model "$model" --parameters "$repo/examples/$folder/parameters.txt" \
    --initial "$repo/examples/$folder/initial_state.txt" \
    --forcing "$repo/examples/forcing_year.txt" --years 1000 --output "$output" "$@" >/dev/null
}

# time_of FILE COMMAND...: one wall-clock time of COMMAND in ns, FILE removed first.
time_of() {
  local file=$1 start end
  shift
  rm -f "$file"
  start=$(now_ns)
  "$@"
  end=$(now_ns)
  echo $((end - start))
}

min() { [[ -z $1 || $2 -lt $1 ]] && echo "$2" || echo "$1"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) cores; best of $runs"
printf '%-6s %-10s %9s %9s %9s %9s %9s %7s %7s\n' model deflate "MB before" "MB after" \
  "before s" "after s" "cp s" before/cp after/cp
for pair in "gen2 quillmoss2" "gen1 quillmoss1"; do
  read -r model folder <<<"$pair"
  for level in 1 0; do
    b="" a="" c=""
    for ((i = 0; i < runs; ++i)); do
      b=$(min "$b" "$(time_of "$scratch/b.nc" run "$before" "$model" "$folder" "$scratch/b.nc" --deflate "$level")")
      a=$(min "$a" "$(time_of "$scratch/a.nc" run "$after" "$model" "$folder" "$scratch/a.nc" --deflate "$level")")
      c=$(min "$c" "$(time_of "$scratch/c.nc" cp "$scratch/a.nc" "$scratch/c.nc")")
    done
    awk -v m="$model" -v l="$level" -v bb="$(stat -c %s "$scratch/b.nc")" \
      -v ab="$(stat -c %s "$scratch/a.nc")" -v b="$b" -v a="$a" -v c="$c" 'BEGIN {
      printf "%-6s %-10s %9.1f %9.1f %9.3f %9.3f %9.3f %7.2f %7.2f\n", m, l, bb / 1e6, ab / 1e6,
        b / 1e9, a / 1e9, c / 1e9, b / c, a / c }'
  done
  m=""
  for ((i = 0; i < runs; ++i)); do
    m=$(min "$m" "$(time_of "$scratch/m.nc" run "$after" "$model" "$folder" "$scratch/m.nc" --annual)")
  done
  awk -v m="$model" -v t="$m" 'BEGIN { printf "%-6s %-10s %39.3f   (yearly means: the model alone, after)\n", m, "annual", t / 1e9 }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
