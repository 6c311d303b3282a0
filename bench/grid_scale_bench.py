#!/usr/bin/python3
"""A 0.5 degree land grid on a scheduler-file cluster: wall time, client and worker memory,
scaling against the machine's own ceiling, and the store's size with and without compression.

    PYTHONPATH=build-bench/python /usr/bin/python3 bench/grid_scale_bench.py [--years 100 --scaling-years 20 --workers 4,15]

The grid has 360 x 720 cells, of which about 67 000 are land (a fixed pattern of continents),
the others ocean: masked by the forcing's `mask` variable and NaN in its forcing. The forcing
year follows examples/grid_forcing.py's rules with latitude (temperature, moisture, input),
stored as 32-bit floats in a NetCDF file chunked by row. For each worker count a cluster is
started as on a shared machine (dask-scheduler --scheduler-file, dask-worker --scheduler-file
--nworkers K --nthreads 1, every port on 127.0.0.1) and `python3 -m quillmoss grid FORCING
--scheduler-file FILE -o OUT.zarr` runs in a process of its own: its wall time, its peak
resident memory (the client's), and each worker process's peak (VmHWM). The first worker count
runs --years, the scaling rows --scaling-years; a busy loop run by as many processes in the
same run gives the machine's ceiling.
"""

import argparse
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
ROWS, COLUMNS, DAYS = 360, 720, 365


def land_mask(land: int) -> np.ndarray:
    """`land` cells as land, in smooth blobs, none beyond 80 degrees south."""
    lat = np.linspace(-89.75, 89.75, ROWS)[:, None]
    lon = np.linspace(-179.75, 179.75, COLUMNS)[None, :]
    field = (np.sin(np.radians(lon) * 2.0 + 0.7) * np.cos(np.radians(lat) * 3.0)
             + 0.6 * np.sin(np.radians(lon) * 5.0 - np.radians(lat) * 4.0)
             + 0.4 * np.cos(np.radians(lat) * 7.0 + 1.3))
    field[lat[:, 0] < -80.0, :] = -10.0
    threshold = np.sort(field.ravel())[-land]
    return (field >= threshold).astype(np.int8)


def write_forcing(path: str, land: int) -> int:
    """Writes the forcing year row by row; returns the land cells."""
    import netCDF4

    mask = land_mask(land)
    lat = np.linspace(-89.75, 89.75, ROWS)
    day = np.arange(1, DAYS + 1, dtype=np.float64)[:, None]
    with netCDF4.Dataset(path, "w") as nc:
        nc.createDimension("time", DAYS)
        nc.createDimension("lat", ROWS)
        nc.createDimension("lon", COLUMNS)
        nc.createVariable("lat", "f8", ("lat",))[:] = lat
        nc.createVariable("lon", "f8", ("lon",))[:] = np.linspace(-179.75, 179.75, COLUMNS)
        nc["lat"].units, nc["lon"].units = "degrees_north", "degrees_east"
        nc.createVariable("mask", "i1", ("lat", "lon"))[:] = mask
        variables = {name: nc.createVariable(name, "f4", ("time", "lat", "lon"),
                                             chunksizes=(DAYS, 1, COLUMNS), fill_value=np.nan)
                     for name in ("temperature", "moisture", "carbon_input")}
        for row in range(ROWS):
            north = abs(lat[row])
            season = np.sign(lat[row] or 1.0) * np.sin(2.0 * np.pi * (day - 110.0) / 365.0)
            season_input = np.sign(lat[row] or 1.0) * np.sin(2.0 * np.pi * (day - 80.0) / 365.0)
            wave = 1.0 + 0.05 * np.sin(np.radians(np.linspace(-179.75, 179.75, COLUMNS)))[None, :]
            mean_temperature = 27.0 - 0.45 * north
            temperature = (mean_temperature + (2.0 + 0.15 * north) * season) * wave
            moisture = (0.22 + 0.002 * north - 0.05 * season) * np.ones((1, COLUMNS))
            growth = np.clip(0.4 + 0.06 * mean_temperature, 0.2, 1.6)
            carbon_input = 1.2 * (1.0 + season_input / 1.2) * growth * wave
            ocean = mask[row] == 0
            for name, values in (("temperature", temperature), ("moisture", moisture),
                                 ("carbon_input", carbon_input)):
                values = np.array(np.broadcast_to(values, (DAYS, COLUMNS)), dtype=np.float32)
                values[:, ocean] = np.nan
                variables[name][:, row, :] = values
    return int(mask.sum())


def _peak_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


@contextlib.contextmanager
def cluster(folder: Path, workers: int):
    """A scheduler and `workers` single-threaded worker processes meeting through a file."""
    path = folder / f"scheduler-{workers}.json"
    loopback = ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"]
    started = []
    try:
        started.append(subprocess.Popen(
            ["dask-scheduler", "--scheduler-file", str(path), "--port", "0", *loopback],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
        while not path.exists():
            time.sleep(0.1)
        started.append(subprocess.Popen(
            ["dask-worker", "--scheduler-file", str(path), "--nworkers", str(workers),
             "--nthreads", "1", "--memory-limit", "2GiB", "--local-directory", str(folder),
             *loopback], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True))
        from dask.distributed import Client

        with Client(scheduler_file=str(path), timeout="60s") as client:
            client.wait_for_workers(workers, timeout=120)
            pids = list(client.run(os.getpid).values())
        yield path, pids
    finally:
        for process in reversed(started):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
        for process in reversed(started):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def grid_run(forcing: str, scheduler: Path, store: Path, years: int, extra=()) -> tuple:
    """The command in a process of its own: (seconds, its peak resident KiB, its stderr)."""
    started = time.perf_counter()
    process = subprocess.Popen(
        [sys.executable, "-m", "quillmoss", "grid", forcing, "--parameters",
         str(ROOT / "examples/quillmoss2/parameters.txt"), "--years", str(years),
         "--scheduler-file", str(scheduler), "-o", str(store), *extra],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    errors = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - started
    if status != 0:
        sys.exit(f"grid run failed ({status}):\n{errors}")
    return seconds, usage.ru_maxrss, errors


def _spin(iterations: int) -> None:
    x = 0
    for i in range(iterations):
        x += i * i
    os._exit(0)


def busy_loop_rate(processes: int, iterations: int = 20_000_000) -> float:
    """Loops per second of `processes` processes spinning at once (no memory traffic)."""
    started = time.perf_counter()
    children = []
    for _ in range(processes):
        pid = os.fork()
        if pid == 0:
            _spin(iterations)
        children.append(pid)
    for pid in children:
        os.waitpid(pid, 0)
    return processes * iterations / (time.perf_counter() - started)


def store_sizes(store: Path) -> tuple[int, int]:
    """(bytes on disk, bytes the same chunks take uncompressed) of the result variables."""
    import zarr

    root = zarr.open_group(str(store), mode="r")
    stored = raw = 0
    for _, array in root.arrays(recurse=True):
        chunk = int(np.prod(array.chunks)) * array.dtype.itemsize
        stored += array.nbytes_stored
        raw += array.nchunks_initialized * chunk
    return stored, raw


def column_years(store: Path, years: int) -> float:
    import xarray as xr

    ds = xr.open_zarr(str(store))
    run = ds.column_skipped.values == 0
    spun = float(ds.spinup_year_maps.values[run].sum() + ds.spinup_verification_years.values[run].sum())
    return spun + years * float(run.sum())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--years", type=int, default=100)
    parser.add_argument("--land", type=int, default=67_000, help="land cells of the grid")
    parser.add_argument("--scaling-years", type=int, default=20)
    parser.add_argument("--workers", default=f"{len(os.sched_getaffinity(0))},4",
                        help="worker counts, the first for the full run")
    args = parser.parse_args()
    counts = [int(k) for k in args.workers.split(",")]
    folder = Path(tempfile.mkdtemp(prefix="grid_scale_bench."))
    try:
        forcing = str(folder / "forcing.nc")
        started = time.perf_counter()
        land = write_forcing(forcing, args.land)
        print(f"0.5 degree grid: {land} land columns of {ROWS * COLUMNS}; forcing written in "
              f"{time.perf_counter() - started:.0f} s; load average {os.getloadavg()[0]:.1f}")
        rates = {}
        for k, workers in enumerate(counts):
            years = args.years if k == 0 else args.scaling_years
            runs = [(years, f"run-{workers}.zarr")]
            if k == 0 and args.scaling_years != args.years:
                runs.append((args.scaling_years, f"scaling-{workers}.zarr"))
            with cluster(folder, workers) as (scheduler, pids):
                for years, name in runs:
                    store = folder / name
                    seconds, client_kib, errors = grid_run(forcing, scheduler, store, years)
                    peaks = [_peak_kib(pid) for pid in pids]
                    done = column_years(store, years) * 365.0
                    print(f"{workers:3d} workers, {years:3d} years: {seconds:7.1f} s, "
                          f"{done / seconds:.3g} column-days/s; client peak "
                          f"{client_kib / 1024:.0f} MiB, worker peak max "
                          f"{max(peaks) / 1024:.0f} MiB; load average {os.getloadavg()[0]:.1f}")
                    print("   ", errors.strip().splitlines()[-1])
                    if years == args.scaling_years:
                        rates[workers] = done / seconds
                    if k == 0 and years == args.years:
                        stored, raw = store_sizes(store)
                        print(f"    store: {stored / 2**20:.0f} MiB compressed (Blosc LZ4, "
                              f"shuffle), {raw / 2**20:.0f} MiB uncompressed "
                              f"({raw / stored:.1f}x)")
                    shutil.rmtree(store)
        if len(rates) >= 2:
            low, high = sorted(rates)[:1][0], sorted(rates)[-1]
            one = busy_loop_rate(1)
            ceiling = {n: busy_loop_rate(n) / (n * one) for n in (low, high)}
            grid = (rates[high] / rates[low]) / (high / low)
            machine = ceiling[high] / ceiling[low]
            print(f"busy loop efficiency: {ceiling[low]:.2f} at {low}, {ceiling[high]:.2f} at "
                  f"{high} processes; grid {low} -> {high} workers: {grid:.2f} of linear, the "
                  f"machine's ceiling {machine:.2f}: {grid / machine:.2f} of the ceiling; load "
                  f"average {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
