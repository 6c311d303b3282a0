"""quillmoss.io.write_netcdf whole or not at all, and the grid command's refusals of its options."""

import os
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest
import xarray as xr

import quillmoss
from quillmoss.io import write_netcdf

# A child that writes a Dataset whose chunks take 50 ms each to compute, so that a signal
# arrives while the file is being written.
SLOW_WRITER = """
import sys, time
import dask, dask.array as da, xarray as xr
from quillmoss.io import write_netcdf

def slow(block):
    time.sleep(0.05)
    return block

data = da.zeros((400, 1000), chunks=(1, 1000)).map_blocks(slow, dtype=float)
with dask.config.set(scheduler="synchronous"):
    write_netcdf(xr.Dataset({"v": (("y", "x"), data)}), sys.argv[1])
"""


def unfinished(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


def small_dataset(value=1.0):
    return xr.Dataset({"v": ("x", np.full(4, value))})


def test_sigterm_during_a_write_leaves_the_old_file_and_no_temporary(tmp_path):
    target = tmp_path / "big.nc"
    write_netcdf(small_dataset(7.0), target)
    old_bytes = target.read_bytes()
    # The temporary's old predictable name, planted as a link: it must not be followed.
    victim = tmp_path / "victim.txt"
    victim.write_text("precious")
    child = subprocess.Popen([sys.executable, "-c", SLOW_WRITER, str(target)],
                             env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    os.symlink(victim, tmp_path / f".big.nc.{child.pid}.tmp")
    deadline = time.monotonic() + 60
    while not [n for n in unfinished(tmp_path) if not n.endswith(f".{child.pid}.tmp")]:
        assert child.poll() is None, "the writer ended before it began the file"
        assert time.monotonic() < deadline, "no temporary file appeared"
        time.sleep(0.02)
    time.sleep(0.3)
    child.send_signal(signal.SIGTERM)
    assert child.wait(timeout=60) == -signal.SIGTERM
    assert unfinished(tmp_path) == [f".big.nc.{child.pid}.tmp"]   # only the planted link
    assert target.read_bytes() == old_bytes
    assert victim.read_text() == "precious"


def test_a_write_replaces_whole_through_links_keeping_the_mode_and_the_handlers(tmp_path):
    handlers = [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)]
    real = tmp_path / "real.nc"
    write_netcdf(small_dataset(1.0), real)
    os.chmod(real, 0o640)
    link = tmp_path / "link.nc"
    os.symlink(real, link)
    write_netcdf(small_dataset(2.0), link)
    assert os.path.islink(link)
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    with xr.open_dataset(real) as ds:
        assert float(ds.v[0]) == 2.0
    # A failed write: the old file stays, nothing is left beside it.
    with pytest.raises(Exception):
        write_netcdf(xr.Dataset({"v": ("x", np.array([object(), object()]))}), real)
    with xr.open_dataset(real) as ds:
        assert float(ds.v[0]) == 2.0
    assert unfinished(tmp_path) == []
    assert [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)] == handlers


@pytest.mark.parametrize("option,value,message", [
    ("--workers", "-1", "--workers: expected a number of worker processes, found -1"),
    ("--chunk", "0", "--chunk: expected a positive chunk size, found 0"),
    ("--chunk", "-3", "--chunk: expected a positive chunk size, found -3"),
])
def test_grid_refuses_options_that_cannot_shape_the_work(tmp_path, option, value, message):
    # Before: --workers -1 waited forever for workers, --chunk 0 ended in ZeroDivisionError.
    forcing = tmp_path / "forcing.nc"
    forcing.write_bytes(b"")   # refused before anything is read
    done = subprocess.run([sys.executable, "-m", "quillmoss", "grid", str(forcing), "--years", "1",
                           "--output", str(tmp_path / "out.nc"), option, value],
                          capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 1
    assert done.stderr == f"python3 -m quillmoss grid: {message}\n"
    assert not (tmp_path / "out.nc").exists()


def test_deep_toml_is_refused_by_the_python_readers(tmp_path):
    deep = tmp_path / "deep.toml"
    deep.write_text("[" + ".".join(["a"] * 50000) + "]\n")
    with pytest.raises(ValueError, match=r"deep.toml:1:258: nested deeper than 128 levels"):
        quillmoss.read_parameters(deep, "gen2")
    with pytest.raises(ValueError, match=r"deep.toml:1:258: nested deeper than 128 levels"):
        quillmoss.read_initial_state(deep, "gen2")
