"""python3 -m quillmoss plot|grid: files drawn and grids run from the shell, errors reported."""

import subprocess
import sys

import xarray as xr
import pytest

import quillmoss
from conftest import EXAMPLES, assert_real_png, run_program, same_bits, same_content, small_grid


@pytest.fixture(scope="module")
def grid_result():
    return quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(),
                              small_grid(6, 8), years=1).compute()


def shell(*args):
    """The command as a user runs it, in a process of its own."""
    return subprocess.run([sys.executable, "-m", "quillmoss", *map(str, args)],
                          capture_output=True, text=True, timeout=120, check=False)


def command(capsys, *args):
    """The command run in this process (no interpreter start): (status, stderr)."""
    from quillmoss.__main__ import main

    try:
        status = main([str(a) for a in args])
    except SystemExit as stop:  # argparse's usage errors
        status = stop.code
    return status, capsys.readouterr().err


# Each file kind the shell command is asked to draw, and the figure kind.
SHELL_PLOTS = [
    ("gen2", False, "pools"),
    ("gen2", False, "fluxes"),
    ("gen2", True, "budget"),
    ("gen1", False, "budget"),
]


@pytest.mark.parametrize("model,annual,kind", SHELL_PLOTS)
def test_plot_command_draws_program_files(tmp_path, capsys, model, annual, kind):
    source = run_program(model, tmp_path, 730, annual)
    figure = tmp_path / f"{kind}.png"
    status, errors = command(capsys, "plot", source, "-o", figure, "--kind", kind)
    assert status == 0, errors
    assert_real_png(figure)


def test_plot_command_draws_a_grid_map_as_svg(tmp_path, grid_result):
    path = tmp_path / "grid.nc"
    quillmoss.io.write_netcdf(grid_result, path)
    figure = tmp_path / "map.svg"
    done = shell("plot", path, "-o", figure)
    assert done.returncode == 0, done.stderr
    assert figure.read_text().lstrip().startswith("<?xml") and "<svg" in figure.read_text()


def test_plot_command_reports_bad_requests(tmp_path, capsys):
    source = run_program("gen1", tmp_path, 365, False)
    status, errors = command(capsys, "plot", source, "-o", tmp_path / "f.png", "--kind", "fluxes")
    assert status == 1 and "no flux" in errors
    status, errors = command(capsys, "plot", source, "-o", tmp_path / "f.jpg")
    assert status == 64 and ".png, .svg or .pdf" in errors
    status, errors = command(capsys, "plot", tmp_path / "absent.txt", "-o", tmp_path / "f.png")
    assert status == 1 and "absent.txt" in errors
    status, errors = command(capsys, "plot", source, "-o", tmp_path / "no_folder" / "f.png")
    assert status == 2 and "not saved" in errors


@pytest.fixture(scope="module")
def forcing_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("grid") / "forcing.nc"
    small_grid(3, 4).to_netcdf(path)
    return path


@pytest.mark.parametrize("where", [[], ["--workers", "2"]])
def test_grid_command_writes_the_api_result(tmp_path, capsys, monkeypatch, forcing_file, where):
    out = tmp_path / "out.nc"
    monkeypatch.setattr(sys.stderr, "isatty", lambda: True, raising=False)  # as on a terminal
    status, errors = command(capsys, "grid", forcing_file, "--parameters", EXAMPLES / "quillmoss2/parameters.txt",
                 "--initial", EXAMPLES / "quillmoss2/initial_state.txt", "--years", 2,
                 "--output", out, "--chunk", 1, *where)
    assert status == 0, errors
    assert "12 columns" in errors and "100%" in errors  # the progress bar ran
    expected = quillmoss.grid.run(quillmoss.parameters(),
                                  EXAMPLES / "quillmoss2/initial_state.txt",
                                  xr.open_dataset(forcing_file), years=2,
                                  repeat_forcing=True).compute()
    got = quillmoss.open_output(out)
    for name in expected.data_vars:
        assert same_bits(got[name], expected[name]), name


def test_grid_command_reports_bad_input(tmp_path, capsys):
    forcing = tmp_path / "forcing.nc"
    small_grid(2, 2).drop_vars("moisture").to_netcdf(forcing)
    status, errors = command(capsys, "grid", forcing, "--years", 1, "--initial",
                             EXAMPLES / "quillmoss2/initial_state.txt", "--output",
                             tmp_path / "out.nc")
    assert status == 1 and "'moisture' is missing" in errors
    assert not (tmp_path / "out.nc").exists()
    status, errors = command(capsys, "grid", forcing, "--output", tmp_path / "out.nc")
    assert status == 64 and "--years" in errors


def test_grid_command_on_a_running_scheduler(tmp_path, capsys, forcing_file):
    from dask.distributed import LocalCluster

    out = tmp_path / "out.nc"
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster:
        status, errors = command(capsys, "grid", forcing_file, "--years", 1, "--output", out,
                                 "--scheduler", cluster.scheduler_address)
    assert status == 0, errors
    assert cluster.scheduler_address in errors
    expected = quillmoss.grid.run(quillmoss.parameters(), "spinup",
                                  xr.open_dataset(forcing_file), years=1).compute()
    got = quillmoss.open_output(out)
    for name in expected.data_vars:
        assert same_content(got[name].values, expected[name].values), name


def test_usage_errors_and_version(tmp_path, capsys):
    """argparse's errors end with the companion's usage status; the version is the project's."""
    status, errors = command(capsys, "plot")
    assert status == 64 and "the following arguments are required" in errors
    status, errors = command(capsys, "grid", "f.nc", "--years", "x", "-o", tmp_path / "o.nc")
    assert status == 64 and "--years" in errors
    done = shell("--version")
    assert done.returncode == 0 and done.stdout == f"quillmoss {quillmoss.__version__}\n"
    import os
    import re
    project = (open(os.path.join(os.environ["QUILLMOSS_SOURCE_DIR"], "CMakeLists.txt"))
               .read())
    assert re.search(r"project\(quillmoss VERSION " + re.escape(quillmoss.__version__) + r" ",
                     project)


def test_grid_progress_only_on_a_terminal(tmp_path):
    """A log that is not a terminal gets the command's lines, not Dask's progress bar."""
    forcing = tmp_path / "forcing.nc"
    small_grid(2, 3).to_netcdf(forcing)
    done = shell("grid", forcing, "--years", "1", "--initial", "spinup", "-o", tmp_path / "o.nc")
    assert done.returncode == 0, done.stderr
    assert "Completed" not in done.stderr and "[#" not in done.stderr, done.stderr
    assert done.stderr.startswith("quillmoss grid: ")
