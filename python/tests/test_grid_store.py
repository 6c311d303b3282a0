"""Gridded runs written by their tasks into Zarr stores: the bits of grid.run, killed and resumed
runs, a cluster started from a scheduler file, and climate tools reading a masked result."""

import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr
import zarr

import quillmoss
from conftest import EXAMPLES, same_content, small_grid
from test_grid import MASKED_STATUS, masked_grid

sys.path.insert(0, str(EXAMPLES))
from grid_forcing import grid_forcing  # noqa: E402


def assert_same_variables(got, expected):
    assert set(got.data_vars) == set(expected.data_vars)
    for name in expected.data_vars:
        assert got[name].dtype == expected[name].dtype, name
        assert same_content(got[name].values, expected[name].values), name


@pytest.fixture(scope="module")
def masked_file(tmp_path_factory):
    forcing, _ = masked_grid()
    forcing["coast"] = (("y", "x"), np.ones((4, 5)))
    forcing["coast"][:, 0] = 0.0
    path = tmp_path_factory.mktemp("masked") / "forcing.nc"
    forcing.to_netcdf(path)
    return path


STORE_RUNS = [
    ("spin-up, whole run in one segment", "spinup", None, {"y": 2}),
    ("spin-up, a checkpoint every year", "spinup", 1, {"y": 1}),
    ("given start, checkpoints over two years", "given", 2, {"y": 3, "x": 2}),
]


@pytest.mark.parametrize("label,initial,checkpoint_years,chunks", STORE_RUNS)
def test_a_store_holds_the_bits_of_grid_run(tmp_path, masked_file, label, initial,
                                            checkpoint_years, chunks):
    forcing = xr.open_dataset(masked_file)
    _, p = masked_grid()
    start = "spinup" if initial == "spinup" else quillmoss.example_initial_state()
    expected = quillmoss.grid.run(p, start, forcing, years=5, repeat_forcing=True,
                                  mask="land").compute()
    counts = quillmoss.grid.write(p, start, forcing, tmp_path / "out.zarr", years=5,
                                  repeat_forcing=True, mask="land", chunks=chunks,
                                  checkpoint_years=checkpoint_years)
    got = xr.open_zarr(tmp_path / "out.zarr").load()
    assert_same_variables(got, expected)
    assert got.column_skipped.values.tolist() == MASKED_STATUS
    assert counts["columns_run"] == 12 and got.attrs["columns_skipped"] == 8


def test_a_daily_store_in_segments_holds_the_bits_of_grid_run(tmp_path):
    forcing = small_grid(2, 3)
    p = quillmoss.parameters("gen1")
    start = quillmoss.example_initial_state("gen1")
    expected = quillmoss.grid.run(p, start, forcing, days=800, annual=False,
                                  repeat_forcing=True).compute()
    quillmoss.grid.write(p, start, forcing, tmp_path / "daily.zarr", days=800, annual=False,
                         repeat_forcing=True, checkpoint_years=1)
    assert_same_variables(xr.open_zarr(tmp_path / "daily.zarr").load(), expected)


def _command(*args, env=None):
    return [sys.executable, "-m", "quillmoss", "grid", *map(str, args)]


def test_a_killed_run_resumes_to_the_bits_of_an_uninterrupted_one(tmp_path):
    """The command is killed (SIGKILL, as a job's time limit ends it) once some chunk has
    written a checkpoint and before every chunk is done; --resume finishes it."""
    forcing_path = tmp_path / "forcing.nc"
    grid_forcing(12, 20).to_netcdf(forcing_path)
    options = ["--years", 20, "--chunk", 1, "--checkpoint-years", 5]
    reference = tmp_path / "whole.zarr"
    done = subprocess.run(_command(forcing_path, *options, "-o", reference),
                          capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    store = tmp_path / "killed.zarr"
    # Two threads, so that the run lasts long enough to be caught halfway.
    slow = dict(os.environ, DASK_NUM_WORKERS="2")
    killed = subprocess.Popen(_command(forcing_path, *options, "-o", store), env=slow,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    caught = None
    try:
        deadline = time.monotonic() + 90
        while time.monotonic() < deadline and killed.poll() is None:
            with contextlib.suppress(Exception):
                done_segments = zarr.open_group(str(store), mode="r")["checkpoint/segments_done"][:]
                if (done_segments >= 1).any():
                    killed.send_signal(signal.SIGKILL)
                    caught = done_segments
                    break
            time.sleep(0.01)
    finally:
        if killed.poll() is None:
            killed.kill()
        killed.wait(timeout=30)
    assert caught is not None, "the run ended before it could be killed"
    assert killed.returncode == -signal.SIGKILL
    assert (caught < 4).any(), caught  # four segments of five years: some chunk unfinished
    resumed = subprocess.run(_command(forcing_path, *options, "-o", store, "--resume"),
                             capture_output=True, text=True, timeout=100)
    assert resumed.returncode == 0, resumed.stderr
    assert_same_variables(xr.open_zarr(store).load(), xr.open_zarr(reference).load())


REFUSED_RESUMES = [
    ("other years", ["--years", 3, "--checkpoint-years", 1], "days differ"),
    ("other checkpoints", ["--years", 2, "--checkpoint-years", 2], "segment_steps differ"),
    ("another mask", ["--years", 2, "--checkpoint-years", 1, "--mask", "coast"], "mask differ"),
]


@pytest.mark.parametrize("label,options,message", REFUSED_RESUMES)
def test_a_store_is_resumed_only_with_its_own_inputs(tmp_path, masked_file, label, options,
                                                     message):
    store = tmp_path / "out.zarr"
    first = subprocess.run(_command(masked_file, "--years", 2, "--checkpoint-years", 1,
                                    "--mask", "land",
                                    "--initial", EXAMPLES / "quillmoss2/initial_state.txt",
                                    "-o", store), capture_output=True, text=True, timeout=100)
    assert first.returncode == 0, first.stderr
    options = options if "--mask" in options else options + ["--mask", "land"]
    again = subprocess.run(_command(masked_file, *options, "--initial",
                                    EXAMPLES / "quillmoss2/initial_state.txt", "-o", store,
                                    "--resume"), capture_output=True, text=True, timeout=100)
    assert again.returncode == 1
    assert message in again.stderr and str(store) in again.stderr, again.stderr


def test_stores_are_refused_where_they_would_lose_data(tmp_path, masked_file):
    precious = tmp_path / "results.zarr"
    precious.mkdir()
    (precious / "notes.txt").write_text("kept\n")
    for extra, message in (([], "is no store of a gridded run; it was not written over"),
                           (["--resume"], "no store to resume")):
        done = subprocess.run(_command(masked_file, "--years", 1, "-o", precious, *extra),
                              capture_output=True, text=True, timeout=100)
        assert done.returncode == 1 and message in done.stderr, done.stderr
    assert (precious / "notes.txt").read_text() == "kept\n"
    done = subprocess.run(_command(masked_file, "--years", 1, "-o", tmp_path / "o.nc",
                                   "--checkpoint-years", 1), capture_output=True, text=True,
                          timeout=100)
    assert done.returncode == 1 and "expected an output store (OUT.zarr)" in done.stderr


@pytest.fixture(scope="module")
def scheduler_file(tmp_path_factory):
    """A cluster as a shared machine starts one: dask-scheduler and two dask-worker processes
    meeting through a scheduler file, every port on 127.0.0.1; stopped even when a test fails."""
    folder = tmp_path_factory.mktemp("cluster")
    path = folder / "scheduler.json"
    loopback = ["--host", "127.0.0.1", "--dashboard-address", "127.0.0.1:0"]
    processes = []
    try:
        processes.append(subprocess.Popen(
            ["dask-scheduler", "--scheduler-file", str(path), "--port", "0", *loopback],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder,
            start_new_session=True))
        deadline = time.monotonic() + 60
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        for k in range(2):
            processes.append(subprocess.Popen(
                ["dask-worker", "--scheduler-file", str(path), "--nthreads", "1",
                 "--nanny-port", "0", "--worker-port", "0", "--local-directory", str(folder),
                 "--name", f"worker-{k}", *loopback],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=folder,
                start_new_session=True))
        from dask.distributed import Client

        with Client(scheduler_file=str(path), timeout="60s") as client:
            client.wait_for_workers(2, timeout=60)
            assert json.loads(path.read_text())["address"].startswith("tcp://127.0.0.1:")
        yield path
    finally:
        for process in reversed(processes):
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
        for process in reversed(processes):
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=10)


def test_a_scheduler_file_cluster_writes_the_store(tmp_path, masked_file, scheduler_file):
    store = tmp_path / "out.zarr"
    done = subprocess.run(_command(masked_file, "--years", 3, "--chunk", 1,
                                   "--checkpoint-years", 2, "--scheduler-file", scheduler_file,
                                   "--mask", "land",
                                   "-o", store), capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    assert "20 columns on tcp://127.0.0.1:" in done.stderr
    # The file holds no parameter: (2, 4) runs here.
    assert "7 skipped (5 not land, 1 without forcing, 1 with partial forcing gaps)" \
        in done.stderr, done.stderr
    expected = quillmoss.grid.run(quillmoss.parameters(), "spinup", xr.open_dataset(masked_file),
                                  years=3, repeat_forcing=True, mask="land").compute()
    assert_same_variables(xr.open_zarr(store).load(), expected)


def test_grid_run_under_a_client_of_the_scheduler_file(scheduler_file, masked_file):
    from dask.distributed import Client

    _, p = masked_grid()
    lazy = quillmoss.grid.run(p, "spinup", xr.open_dataset(masked_file, chunks={"y": 2}),
                              years=2, repeat_forcing=True, mask="land")
    threaded = lazy.compute(scheduler="threads")
    with Client(scheduler_file=str(scheduler_file)) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        on_cluster = lazy.compute()
    assert_same_variables(on_cluster, threaded)


class _Workers:
    """A cluster's client as _check_workers sees it: what each worker reports."""

    def __init__(self, found):
        self.found = found

    def run(self, function):
        return self.found


@pytest.mark.parametrize("found, message", [
    ({"tcp://127.0.0.1:2": "cannot import quillmoss (ModuleNotFoundError: No module named "
                           "'quillmoss')"},
     "worker tcp://127.0.0.1:2 of the cluster: cannot import quillmoss (ModuleNotFoundError: "
     "No module named 'quillmoss'), expected quillmoss {v} as here"),
    ({"tcp://127.0.0.1:2": "{v}", "tcp://127.0.0.1:3": "0.0.0-old"},
     "worker tcp://127.0.0.1:3 of the cluster: quillmoss 0.0.0-old, expected quillmoss {v} as here"),
], ids=["package_missing", "other_version"])
def test_a_cluster_whose_workers_cannot_run_the_package_is_refused(found, message):
    from quillmoss.__main__ import _check_workers

    v = quillmoss.__version__
    found = {worker: text.format(v=v) for worker, text in found.items()}
    with pytest.raises(ValueError, match="^" + re.escape(message.format(v=v))):
        _check_workers(_Workers(found))
    _check_workers(_Workers({"tcp://127.0.0.1:2": v}))   # its own version: taken


def test_a_scheduler_file_cluster_without_the_package_ends_with_one_line(tmp_path, masked_file,
                                                                         scheduler_file):
    # The package is on this cluster's workers: the check lets the run go ahead (above), and
    # the same check's refusal is one line and status 1 through the command.
    import quillmoss.__main__ as command

    real = command._package_on_worker
    try:
        command._package_on_worker = lambda: "cannot import quillmoss (ModuleNotFoundError)"
        status = command.main(["grid", str(masked_file), "--years", "1", "--mask", "land",
                               "--scheduler-file", str(scheduler_file),
                               "-o", str(tmp_path / "out.zarr")])
    finally:
        command._package_on_worker = real
    assert status == 1
    assert not (tmp_path / "out.zarr").exists()


@pytest.mark.skipif(shutil.which("cdo") is None, reason="cdo is not installed")
def test_cdo_field_means_skip_the_missing_columns(tmp_path, masked_file):
    out = tmp_path / "out.nc"
    done = subprocess.run(_command(masked_file, "--years", 2, "--mask", "land", "-o", out),
                          capture_output=True, text=True, timeout=100)
    assert done.returncode == 0, done.stderr
    assert xr.open_dataset(out).attrs["columns_skipped"] == 7
    means = tmp_path / "means.nc"
    cdo = subprocess.run(["cdo", "-s", "-f", "nc", "fldmean", "-selname,maom,f_mb_atm", str(out),
                          str(means)], capture_output=True, text=True, timeout=60)
    assert cdo.returncode == 0, cdo.stderr
    result = xr.open_dataset(out)
    land = result.column_skipped.values == 0
    for name in ("maom", "f_mb_atm"):
        # The grid has no cell bounds: cdo weighs the cells alike.
        expected = result[name].values[:, land].mean(axis=1)
        got = xr.open_dataset(means)[name].values.reshape(-1)
        assert np.allclose(got, expected, rtol=1e-12, atol=0), name
