#!/usr/bin/python3
"""Gridded study on Dask: a 200 x 200 grid spun up and run 30 years, threads and a local cluster,
against the numpy peer of the ensemble benchmark.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/grid_bench.py [--rows 200 --columns 200]

The forcing is examples/grid_forcing.py's region on the finer grid, written to a NetCDF file
and read in chunks. First the numpy peer (bench/ensemble_numpy_peer.py) steps as many members as the grid has
columns through one year, for its column-days per second. Then the study on the threaded
scheduler and on a LocalCluster of one single-threaded worker process per core (its start not
counted): the wall time of spin-up and run, columns per second and column-days per second (the
spin-up's one-year maps, its verification years and the run). Both schedulers must give the same
bits. Last, two speed-ups over the peer: per column-day, and for the whole study, for which the
peer, having no accelerated spin-up, runs the plain years that the engine's report says a
brute-force spin-up needs for the same accuracy. Before the studies, the spin-up's share of a
study on one thread: the first 1000 columns spun up, then run, one call each.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

import xarray as xr  # noqa: E402

import quillmoss  # noqa: E402
from grid_forcing import grid_forcing  # noqa: E402


def study(forcing, years):
    parameters = quillmoss.read_parameters(ROOT / "examples/quillmoss2/parameters.txt")
    return quillmoss.grid.run(parameters, "spinup", forcing, years=years, repeat_forcing=True)


def store_study(forcing, years, store):
    """The same study written by its tasks into a Zarr store, one task per chunk of columns."""
    parameters = quillmoss.read_parameters(ROOT / "examples/quillmoss2/parameters.txt")
    quillmoss.grid.write(parameters, "spinup", forcing, store, years=years, repeat_forcing=True)
    return xr.open_zarr(store).load()


def column_days(result) -> float:
    """Days the engine stepped in the whole study, every column."""
    columns = result["spinup_year_maps"].size
    years = result.sizes["year"] * columns
    years += float(result["spinup_year_maps"].sum()) + float(result["spinup_verification_years"].sum())
    return 365.0 * years


def same_values(a, b) -> bool:
    """The same bits; texts (object arrays, whose bytes are pointers) the same characters."""
    if a.dtype == object or b.dtype == object:
        return a.shape == b.shape and a.tolist() == b.tolist()
    return a.dtype == b.dtype and a.tobytes() == b.tobytes()


def report(name, seconds, result, cores):
    columns = result["spinup_year_maps"].size
    rate = column_days(result) / seconds
    print(f"{name:<30} {seconds:8.2f} s {columns / seconds:9.0f} columns/s "
          f"{rate:11.4g} column-days/s  ({cores} cores)")
    return rate


def spinup_share(forcing, years, columns=1000):
    """Seconds of the spin-up and of the run of the first `columns` columns on one thread."""
    import numpy as np

    from quillmoss import _core, _engines

    parameters = quillmoss.read_parameters(ROOT / "examples/quillmoss2/parameters.txt")
    values = np.array([float(parameters[n]) for n in quillmoss._model.parameter_names("gen2")])
    first = [np.ascontiguousarray(forcing[name].values.reshape(forcing.sizes["time"], -1)
                                  [:, :columns].T)
             for name in ("temperature", "moisture", "carbon_input")]
    table = np.tile(values, (first[0].shape[0], 1))
    started = time.perf_counter()
    found = _engines.spinup_columns("gen2", table, None, first, _engines.spinup_settings())
    spun = time.perf_counter() - started
    started = time.perf_counter()
    _core.run_columns("gen2", table, np.ascontiguousarray(found["state"]), *first,
                      365 * years, True)
    ran = time.perf_counter() - started
    print(f"one thread, {first[0].shape[0]} columns: spin-up {spun:.3f} s "
          f"({float(np.mean(found['year_maps'])):.1f} maps and "
          f"{float(np.mean(found['verification_years'])):.1f} verification years a column), "
          f"run of {years} years {ran:.3f} s: the spin-up takes {spun / (spun + ran):.0%}")


def numpy_peer(members: int, years: int) -> float:
    peer = ROOT / "bench/ensemble_numpy_peer.py"
    done = subprocess.run([sys.executable, str(peer), "--members", str(members),
                           "--years", str(years),
                           "--forcing", str(ROOT / "examples/forcing_year.txt")],
                          capture_output=True, text=True, check=True, cwd=ROOT)
    print(done.stdout.strip())
    return float(re.search(r"([0-9.e+]+) member-days/s", done.stdout).group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=200)
    parser.add_argument("--columns", type=int, default=200)
    parser.add_argument("--years", type=int, default=30)
    parser.add_argument("--workers", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--peer-years", type=int, default=1)
    args = parser.parse_args()
    cores = args.workers
    columns = args.rows * args.columns
    # The forcing is read from a NetCDF file in chunks, by the workers themselves on a cluster,
    # as a study of a real grid would.
    folder = tempfile.mkdtemp(prefix="grid_bench.")
    path = os.path.join(folder, "forcing.nc")
    grid_forcing(args.rows, args.columns, sea=False).to_netcdf(path)
    chunks = quillmoss.grid.default_chunks({"y": args.rows, "x": args.columns}, ("y", "x"))
    forcing = xr.open_dataset(path, chunks={**chunks, "time": -1})
    print(f"grid of {args.rows} x {args.columns} = {columns} columns, spun up and run "
          f"{args.years} years; {os.cpu_count()} cores on the machine, {cores} used")

    peer_rate = numpy_peer(columns, args.peer_years)
    with xr.open_dataset(path) as whole:
        spinup_share(whole.isel(y=slice(0, max(1, 1000 // args.columns))).load(), args.years)

    started = time.perf_counter()
    threaded = study(forcing, args.years).compute(scheduler="threads", num_workers=cores)
    threads_seconds = time.perf_counter() - started
    threads_rate = report("threaded scheduler", threads_seconds, threaded, cores)

    # The store's tasks read the forcing from the file themselves: it is opened unchunked.
    in_file = xr.open_dataset(path)
    import dask

    with dask.config.set(scheduler="threads", num_workers=cores):
        started = time.perf_counter()
        stored = store_study(in_file, args.years, os.path.join(folder, "threads.zarr"))
        store_threads_seconds = time.perf_counter() - started
    store_threads_rate = report("store, threaded scheduler", store_threads_seconds, stored, cores)

    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=cores, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address="127.0.0.1:0") as cluster, Client(cluster) as client:
        client.wait_for_workers(cores)
        started = time.perf_counter()
        clustered = study(forcing, args.years).compute()
        cluster_seconds = time.perf_counter() - started
        cluster_rate = report(f"LocalCluster, {cores} workers", cluster_seconds, clustered, cores)
        started = time.perf_counter()
        stored_on_cluster = store_study(in_file, args.years, os.path.join(folder, "cluster.zarr"))
        store_cluster_seconds = time.perf_counter() - started
        store_cluster_rate = report(f"store, LocalCluster, {cores} workers",
                                    store_cluster_seconds, stored_on_cluster, cores)

    same = all(same_values(threaded[v].values, other[v].values)
               for other in (clustered, stored, stored_on_cluster) for v in threaded.data_vars)
    print(f"threads, cluster and both stores give the same bits: {same}")
    print(f"grid.run: LocalCluster {threads_rate / cluster_rate:.2f}x slower per column-day "
          "than threads")
    print(f"store: LocalCluster {store_threads_rate / store_cluster_rate:.2f}x slower per "
          f"column-day than threads; store on threads {store_threads_rate / threads_rate:.2f}x, "
          f"on the cluster {store_cluster_rate / threads_rate:.2f}x the threaded grid.run; "
          f"load average {os.getloadavg()[0]:.1f}")
    maps = threaded.spinup_year_maps
    brute = threaded.spinup_brute_force_years
    print(f"spin-up: {int(threaded.spinup_converged.sum())} of {columns} columns converged; "
          f"{float(maps.mean()):.1f} one-year maps a column on average, where a brute-force "
          f"spin-up needs {float(brute.mean()):.0f} plain years (median {float(brute.median()):.0f})")

    peer_days = 365.0 * (float(brute.sum()) + columns * args.years)
    peer_seconds = peer_days / peer_rate
    best = min(threads_seconds, cluster_seconds, store_threads_seconds, store_cluster_seconds)
    print(f"per column-day: threads {threads_rate / peer_rate:.1f}x, cluster "
          f"{cluster_rate / peer_rate:.1f}x the numpy peer")
    print(f"whole study: the numpy peer would take {peer_seconds:.0f} s ({peer_days:.3g} "
          f"column-days with a brute-force spin-up): {peer_seconds / best:.0f}x the best time")
    forcing.close()
    in_file.close()
    shutil.rmtree(folder)
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
