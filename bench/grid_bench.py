#!/usr/bin/python3
"""Gridded study on Dask: a 200 x 200 grid spun up and run 30 years, threads and a local cluster,
against the numpy peer of the ensemble benchmark on the same number of column-days.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/grid_bench.py [--rows 200 --columns 200]

Prints, for each scheduler, the wall time of the whole study (spin-up and run, the cluster's
start not counted), columns per second and column-days per second; checks that both schedulers
give the same bits; then runs bench/ensemble_numpy_peer.py for a year of as many members as the
grid has columns and prints its column-days per second and the speed-up.
"""

import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import quillmoss  # noqa: E402
from grid_forcing import grid_forcing  # noqa: E402


def study(forcing, args):
    return quillmoss.grid.run(forcing, quillmoss.read_parameters(
        ROOT / "examples/quillmoss2/parameters.txt"), initial=args.initial, years=args.years)


def column_days(result, args) -> float:
    """Days stepped by the whole study: the spin-up's one-year maps and the run, every column."""
    days = result.sizes["year"] * 365 * int(np.prod([result.sizes[d] for d in ("y", "x")]))
    if "spinup_year_maps" in result:
        days += 365 * float(result["spinup_year_maps"].sum())
        days += 365 * float(result["spinup_verification_years"].sum())
    return days


def report(name, seconds, result, args, cores):
    columns = args.rows * args.columns
    stepped = column_days(result, args)
    print(f"{name:<28} {seconds:8.2f} s  {columns / seconds:10.0f} columns/s  "
          f"{stepped / seconds:12.4g} column-days/s  ({cores} cores)")
    return stepped / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200)
    parser.add_argument("--columns", type=int, default=200)
    parser.add_argument("--years", type=int, default=30)
    parser.add_argument("--initial", default="spinup",
                        help="spinup, or an initial-state file (no spin-up)")
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--peer-years", type=int, default=1)
    args = parser.parse_args()
    cores = args.workers
    if args.initial != "spinup":
        args.initial = str(Path(args.initial).resolve())
    forcing = grid_forcing(args.rows, args.columns)
    print(f"grid of {args.rows} x {args.columns} = {args.rows * args.columns} columns, "
          f"{'spun up and ' if args.initial == 'spinup' else ''}run {args.years} years")

    started = time.perf_counter()
    threaded = study(forcing, args).compute(scheduler="threads", num_workers=cores)
    threads_rate = report("threaded scheduler", time.perf_counter() - started, threaded, args,
                          cores)

    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        client.wait_for_workers(cores)
        started = time.perf_counter()
        clustered = study(forcing, args).compute()
        cluster_rate = report(f"LocalCluster, {cores} workers", time.perf_counter() - started,
                              clustered, args, cores)
    same = all(np.array_equal(threaded[v].values.view(np.uint64),
                              clustered[v].values.view(np.uint64))
               for v in threaded.data_vars if threaded[v].dtype == np.float64)
    print(f"threads and cluster give the same bits: {same}")
    if "spinup_converged" in threaded:
        print(f"spin-up: {int(threaded.spinup_converged.sum())} of {threaded.spinup_converged.size} "
              f"columns converged, {float(threaded.spinup_year_maps.mean()):.1f} one-year maps "
              "each on average")

    peer = ROOT / "bench/ensemble_numpy_peer.py"
    done = subprocess.run([sys.executable, str(peer), "--members", str(args.rows * args.columns),
                           "--years", str(args.peer_years),
                           "--forcing", str(ROOT / "examples/forcing_year.txt")],
                          capture_output=True, text=True, check=True, cwd=ROOT)
    print(done.stdout.strip())
    peer_rate = float(re.search(r"([0-9.e+]+) member-days/s", done.stdout).group(1))
    print(f"numpy peer {peer_rate:.4g} column-days/s: threads {threads_rate / peer_rate:.1f}x, "
          f"cluster {cluster_rate / peer_rate:.1f}x")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
