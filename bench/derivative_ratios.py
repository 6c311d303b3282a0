# Median cost per day of derivative_bench's rows against the plain year of the same run, for one or more builds side by side.
"""Runs each derivative_bench binary in turn, ROUNDS times (interleaved, so the builds share
the machine's load), each run with 3 repetitions of every row on one core; a row's ratio in a
run is its median CPU time over the plain year's of the same model in that run. Prints each
row's median ratio over the rounds and its range.

    /usr/bin/python3 bench/derivative_ratios.py [--rounds 5] [--core 3] BENCH [BENCH ...]
"""
import argparse
import collections
import json
import statistics
import subprocess


def one_run(binary, core):
    out = subprocess.run(["taskset", "-c", str(core), binary, "--benchmark_format=json",
                          "--benchmark_min_time=0.1", "--benchmark_repetitions=3"],
                         capture_output=True, text=True, check=True).stdout
    times = collections.defaultdict(list)
    for row in json.loads(out)["benchmarks"]:
        if row.get("run_type") == "iteration":
            times[row["run_name"]].append(row["cpu_time"])
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--core", type=int, default=3)
    parser.add_argument("binaries", nargs="+")
    args = parser.parse_args()
    ratios = {b: collections.defaultdict(list) for b in args.binaries}
    for _ in range(args.rounds):
        for b in args.binaries:
            median = one_run(b, args.core)
            for name, t in median.items():
                ratios[b][name].append(t / median[name.split("_")[0] + "_plain"])
    for b in args.binaries:
        print(b)
        for name, r in ratios[b].items():
            r.sort()
            print(f"  {name:28s} median {statistics.median(r):6.2f}  range {r[0]:.2f}-{r[-1]:.2f}")


if __name__ == "__main__":
    main()
