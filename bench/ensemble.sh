#!/usr/bin/env bash
# 10 000 gen2 members x 10 years, summary only: quillmoss ensemble on one thread and on every
# core, quillmoss2 launched once per member with xargs -P (a sample, scaled), and the numpy peer.
#
# Usage: bench/ensemble.sh [build-folder]   (default: build-bench; quillmoss and quillmoss2
# built beforehand). QUILLMOSS_BENCH_MEMBERS (10000) and QUILLMOSS_BENCH_PROCESS_SAMPLE (500)
# change the sizes. Scratch files go to ${TMPDIR:-/tmp} and are removed on exit.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
[[ $build = /* ]] || build=$repo/$build
members=${QUILLMOSS_BENCH_MEMBERS:-10000}
process_sample=${QUILLMOSS_BENCH_PROCESS_SAMPLE:-500}
years=10
days=$((years * 365))
cores=$(nproc)
quillmoss=$build/cli/quillmoss
quillmoss2=$build/gen2/quillmoss2
for program in "$quillmoss" "$quillmoss2"; do
  if [[ ! -x $program ]]; then
    echo "ensemble.sh: $program not found; build it first, e.g." >&2
    echo "  cmake -S $repo -B $build && cmake --build $build -j8 --target quillmoss quillmoss2" >&2
    exit 1
  fi
done
[[ -x /usr/bin/time ]] || { echo "ensemble.sh: needs GNU time (/usr/bin/time)" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmoss-ensemble-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cp -r "$repo/examples" "$scratch/examples"
cd "$scratch"

# Five parameters within +-20 % of the example, a Latin hypercube of the members.
cat >ranges.toml <<'EOF'
pom_to_agg_rate = [0.0016, 0.0024]
agg_breakdown_rate = [0.0032, 0.0048]
uptake_rate_prefactor = [1.36e7, 2.04e7]
mic_turnover_rate = [0.00008, 0.00012]
efficiency_at_ref_temp = [0.4, 0.6]
EOF
"$quillmoss" sample --ranges ranges.toml -n "$members" --method lhs --seed 1 --output runs.csv
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

now_ns() { date +%s%N; }
seconds_since() { awk -v a="$1" -v b="$(now_ns)" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'; }
rate() { awk -v m="$1" -v d="$days" -v s="$2" 'BEGIN { printf "%.0f", m * d / s }'; }
ratio() { awk -v a="$1" -v b="$2" -v c="${3:-1}" 'BEGIN { printf "%.2f", a / b / c }'; }

# ensemble THREADS YEARS: wall seconds and peak RSS (KiB) of one summary-only ensemble.
ensemble() {
  local start; start=$(now_ns)
  /usr/bin/time -f %M -o peak.txt "$quillmoss" ensemble --parameters examples/quillmoss2/parameters.txt \
    --initial examples/quillmoss2/initial_state.txt --forcing examples/forcing_year.txt \
    --runs runs.csv --years "$2" --threads "$1" --output summary.csv
  echo "$(seconds_since "$start") $(cat peak.txt)"
}

read -r one_s one_kb <<<"$(ensemble 1 $years)"
read -r all_s all_kb <<<"$(ensemble "$cores" $years)"
# On a machine that other work shares, the all-core figure is the machine's; a quarter of the
# cores shows the driver's own scaling.
quarter=$(( (cores + 3) / 4 ))
read -r quarter_s quarter_kb <<<"$(ensemble "$quarter" $years)"
read -r short_s short_kb <<<"$(ensemble "$cores" 1)"
read -r long_s long_kb <<<"$(ensemble "$cores" 40)"

# One quillmoss2 process per member, its parameters in a file of its own, yearly output (the
# nearest the program comes to a summary), all cores busy.
mkdir members
awk -F, -v sample="$process_sample" -v days="$days" '
  FNR == 1 && NR == 1 { for (c = 2; c <= NF; ++c) column[$c] = c; next }
  NR == FNR { if (FNR - 1 <= sample) row[FNR - 1] = $0; next }
  { base[FNR] = $0; label[FNR] = $1 }
  END {
    for (i = 1; i <= sample; ++i) {
      split(row[i], cell, ",")
      file = "members/p" i ".txt"
      for (k = 1; k in base; ++k) {
        line = base[k]
        if (label[k] in column) line = label[k] " " cell[column[label[k]]]
        print line > file
      }
      close(file)
      answers = "members/a" i ".txt"
      printf "%d\n%s\n1\n1\nmembers/out%d.txt\nexamples/quillmoss2/initial_state.txt\nexamples/forcing_year.txt\n", days, file, i > answers
      close(answers)
    }
  }' runs.csv examples/quillmoss2/parameters.txt
start=$(now_ns)
seq 1 "$process_sample" | xargs -P "$cores" -I{} sh -c "\"$quillmoss2\" <members/a{}.txt >/dev/null"
process_s=$(seconds_since "$start")
[[ $(wc -l <members/out1.txt) -eq $years ]] || { echo "ensemble.sh: quillmoss2 wrote no yearly file" >&2; exit 1; }

# The numpy peer, on one core (numpy's element-wise loops are single-threaded).
numpy_peer() {
  env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 "$repo/bench/ensemble_numpy_peer.py" \
    --members "$members" --years $years --forcing examples/forcing_year.txt "$@"
}
numpy_line=$(numpy_peer)
numpy_rate=$(sed -E 's/.*: ([0-9.e+]+) member-days\/s.*/\1/' <<<"$numpy_line" | awk '{ printf "%.0f", $1 }')
numpy_kb=$(sed -E 's/.*peak RSS ([0-9]+) MiB.*/\1/' <<<"$numpy_line" | awk '{ print $1 * 1024 }')
power_line=$(numpy_peer --general-power)
power_rate=$(sed -E 's/.*: ([0-9.e+]+) member-days\/s.*/\1/' <<<"$power_line" | awk '{ printf "%.0f", $1 }')

one_rate=$(rate "$members" "$one_s")
all_rate=$(rate "$members" "$all_s")
quarter_rate=$(rate "$members" "$quarter_s")
process_rate=$(rate "$process_sample" "$process_s")
echo "gen2, $members members x $years years ($days days), summary only; $cores cores"
printf '%-44s %14s %10s\n' "runner" "member-days/s" "peak RSS"
printf '%-44s %14s %7s MiB\n' "quillmoss ensemble --threads 1" "$one_rate" $((one_kb / 1024))
printf '%-44s %14s %7s MiB\n' "quillmoss ensemble --threads $quarter" "$quarter_rate" $((quarter_kb / 1024))
printf '%-44s %14s %7s MiB\n' "quillmoss ensemble --threads $cores" "$all_rate" $((all_kb / 1024))
printf '%-44s %14s %7s MiB\n' "quillmoss2 per member, xargs -P $cores ($process_sample)" "$process_rate" "-"
printf '%-44s %14s %7s MiB\n' "numpy peer (one process)" "$numpy_rate" $((numpy_kb / 1024))
printf '%-44s %14s %7s MiB\n' "numpy peer, general power function" "$power_rate" "-"
echo "all cores: $all_rate member-days/s  (target >= 1000000000)"
echo "all cores / numpy: $(ratio "$all_rate" "$numpy_rate")  (target >= 50)"
echo "one thread / numpy: $(ratio "$one_rate" "$numpy_rate")  (target >= 4)"
echo "against the numpy peer with the general power function: all cores $(ratio "$all_rate" "$power_rate"), one thread $(ratio "$one_rate" "$power_rate")"
echo "all cores / per-process: $(ratio "$all_rate" "$process_rate")"
echo "scaling efficiency 1 -> $cores threads: $(ratio "$all_rate" "$one_rate" "$cores"); 1 -> $quarter threads: $(ratio "$quarter_rate" "$one_rate" "$quarter")  (the engine's against the machine's own: bench/lockstep_bench)"
echo "load average before the runs: $load_before"
echo "peak RSS on $cores threads: 1 year $((short_kb / 1024)) MiB, $years years $((all_kb / 1024)) MiB, 40 years $((long_kb / 1024)) MiB (grows with members, not days)"
