"""Fixtures of the quillmoss Python tests: the shipped examples, the built programs, small grids."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest
import xarray as xr

SOURCE_DIR = Path(os.environ.get("QUILLMOSS_SOURCE_DIR", Path(__file__).resolve().parents[2]))
EXAMPLES = SOURCE_DIR / "examples"
FORCING_YEAR = EXAMPLES / "forcing_year.txt"
PROGRAMS = {"gen2": "quillmoss2", "gen1": "quillmoss1"}


def program_path(model: str) -> str:
    """The built program, passed in by CTest (QUILLMOSS2, QUILLMOSS1; QUILLMOSS for "run")."""
    variable = PROGRAMS.get(model, "quillmoss").upper()
    path = os.environ.get(variable)
    if not path:
        pytest.fail(f"{variable} names no program: run the tests through ctest")
    return path


def run_program(model: str, folder: Path, days: int, annual: bool) -> Path:
    """Runs a console program on its shipped example through its dialogue; returns its file."""
    program = PROGRAMS[model]
    output = folder / f"{program}_{'annual' if annual else 'daily'}_{days}.txt"
    answers = "\n".join([str(days), str(EXAMPLES / program / "parameters.txt"), "1",
                         "1" if annual else "0", str(output),
                         str(EXAMPLES / program / "initial_state.txt"), str(FORCING_YEAR)]) + "\n"
    done = subprocess.run([program_path(model)], input=answers, capture_output=True, text=True,
                          timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    return output


def run_companion(model: str, folder: Path, output: str, forcing: Path, *options: str) -> Path:
    """Runs `quillmoss run` on a model's shipped example; returns its output file."""
    program = PROGRAMS[model]
    path = folder / output
    done = subprocess.run(
        [program_path("run"), "run", "--model", model,
         "--parameters", str(EXAMPLES / program / "parameters.txt"),
         "--initial", str(EXAMPLES / program / "initial_state.txt"),
         "--forcing", str(forcing), "--output", str(path), *options],
        capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    return path


def example_inputs(model: str):
    program = PROGRAMS[model]
    return (EXAMPLES / program / "parameters.txt", EXAMPLES / program / "initial_state.txt",
            FORCING_YEAR)


def same_bits(a, b) -> bool:
    a = np.ascontiguousarray(a, dtype=np.float64)
    b = np.ascontiguousarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def same_content(a, b) -> bool:
    """Numbers by their bytes, texts (object arrays, such as a grid's spinup_status) by their
    characters."""
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype == object or b.dtype == object:
        return a.shape == b.shape and bool((a == b).all())
    return a.tobytes() == b.tobytes()


def small_grid(ny: int = 4, nx: int = 5) -> xr.Dataset:
    """A ny x nx grid of the example year, warmer to the south and wetter to the west."""
    import quillmoss

    year = quillmoss.read_forcing(FORCING_YEAR)
    warming = np.linspace(3.0, -3.0, ny)[None, :, None]
    drying = np.linspace(0.04, -0.04, nx)[None, None, :]
    shape = (len(year.temperature), ny, nx)
    dims = ("time", "y", "x")
    return xr.Dataset(
        {"temperature": (dims, np.broadcast_to(year.temperature[:, None, None] + warming, shape)),
         "moisture": (dims, np.broadcast_to(year.moisture[:, None, None] + drying, shape)),
         "carbon_input": (dims, np.broadcast_to(year.carbon_input[:, None, None], shape).copy())},
        coords={"y": np.arange(ny) * 10.0, "x": np.arange(nx) * 10.0})


def assert_real_png(path):
    """A PNG of a real figure: large, many colours, not blank."""
    from matplotlib.image import imread

    assert path.stat().st_size > 5000
    pixels = imread(path)
    assert pixels.shape[0] >= 300 and pixels.shape[1] >= 600
    rgb = pixels[..., :3].reshape(-1, 3)
    # Not blank: many colours, and a good share of the canvas is not background white.
    assert len(np.unique((rgb * 255).astype(np.uint8), axis=0)) > 20
    assert (rgb.min(axis=1) < 0.9).mean() > 0.01


@pytest.fixture(scope="session")
def grid_forcing() -> xr.Dataset:
    return small_grid()
