"""open_output on every kind of file the project writes: names, units, the same numbers."""

import pytest

import quillmoss
from conftest import (EXAMPLES, FORCING_YEAR, example_inputs, run_companion, run_program,
                      same_bits, small_grid)


def example_run(model, forcing=FORCING_YEAR, **kwargs):
    parameters, initial, _ = example_inputs(model)
    return quillmoss.run(quillmoss.read_parameters(parameters, model), initial, forcing, **kwargs)


# Each console file: its model, its mode, the columns it names.
PROGRAM_FILES = [
    ("gen2", False, 22 - 1),
    ("gen2", True, 23 - 2),   # column 11 of the annual file holds no quantity
    ("gen1", False, 5),
    ("gen1", True, 5),
]


@pytest.mark.parametrize("model,annual,variables", PROGRAM_FILES)
def test_console_files_are_named_and_told_apart(tmp_path, model, annual, variables):
    path = run_program(model, tmp_path, 730, annual)
    # gen2 files tell their model and mode by their columns; gen1's yearly file must be named so.
    ds = quillmoss.open_output(path, annual=True if (annual and model == "gen1") else None)
    assert ds.attrs["model"] == model
    assert len(ds.data_vars) == variables
    step = "year" if annual else "time"
    assert ds.sizes[step] == (2 if annual else 730)
    assert list(ds[step].values[:2]) == [1, 2]
    for name, variable in ds.data_vars.items():
        assert variable.dims == (step,)
        assert variable.attrs["units"] and variable.attrs["long_name"], name
    names = list(ds.data_vars)
    assert names[:5] == [p["name"] for p in quillmoss.describe(model)["pools"]]


def test_gen2_annual_file_drops_the_zero_column_and_keeps_the_rest(tmp_path):
    ds = quillmoss.open_output(run_program("gen2", tmp_path, 730, True))
    assert "vmax_pl" in ds and list(ds.data_vars)[8:10] == ["param_qmax", "vmax_pl"]
    assert same_bits(ds.vmax_pl, example_run("gen2", days=730, annual=True).vmax_pl)


def test_program_file_errors_name_the_line(tmp_path):
    bad = tmp_path / "cut.txt"
    bad.write_text(" 1 1 2 3 4 5\n 2 1 2 3 4\n")
    with pytest.raises(ValueError, match="cut.txt:2"):
        quillmoss.open_output(bad)
    odd = tmp_path / "odd.txt"
    odd.write_text(" 1 1 2 3\n")
    with pytest.raises(ValueError, match="4 columns"):
        quillmoss.open_output(odd)
    skipped = tmp_path / "skipped.txt"
    skipped.write_text(" 1 1 2 3 4 5\n 3 1 2 3 4 5\n")
    with pytest.raises(ValueError, match="skipped.txt:2: day number 3, expected 2"):
        quillmoss.open_output(skipped)


def test_netcdf_of_a_grid_reads_back_bit_for_bit(tmp_path):
    out = quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(),
                             small_grid(2, 3), years=1).compute()
    path = tmp_path / "grid.nc"
    quillmoss.io.write_netcdf(out, path)
    back = quillmoss.open_output(path)
    assert back.attrs["model"] == "gen2"
    for name in out.data_vars:
        assert same_bits(back[name], out[name]), name
        assert back[name].attrs["units"] == out[name].attrs["units"]


# Files of quillmoss run: CSV and NetCDF, daily (with the CSV's carried date) and annual.
COMPANION_FILES = [
    ("gen2", "daily.csv", EXAMPLES / "forcing_warming.csv", ["--years", "2"], False),
    ("gen1", "daily.nc", EXAMPLES / "forcing_warming.csv", ["--years", "2"], False),
    ("gen2", "annual.nc", FORCING_YEAR, ["--years", "3", "--annual"], True),
    ("gen1", "annual.csv", FORCING_YEAR, ["--years", "3", "--annual"], True),
]


@pytest.mark.parametrize("model,name,forcing,options,annual", COMPANION_FILES)
def test_companion_files_read_back_as_the_python_run(tmp_path, model, name, forcing, options,
                                                     annual):
    path = run_companion(model, tmp_path, name, forcing, *options)
    ds = quillmoss.open_output(path)
    assert ds.attrs["model"] == model
    years = int(options[1])
    expected = example_run(model, forcing=forcing, years=years, annual=annual)
    step = "year" if annual else "time"
    assert list(ds[step].values) == list(expected[step].values)
    for q in quillmoss.describe(model)["day_outputs"]:
        assert same_bits(ds[q["name"]], expected[q["name"]]), q["name"]
        assert ds[q["name"]].attrs["units"] == q["units"]
    if not annual:
        assert ds.date.values[0] == "2001-01-01"


def test_ensemble_files_read_back_as_the_python_ensemble(tmp_path):
    import subprocess

    import pandas as pd
    from conftest import program_path

    table = tmp_path / "runs.csv"
    table.write_text("run,lmwc_leaching_rate,desorption_rate\nwet,0.002,0.4\ndry,0.0005,0.6\n")
    summary, series = tmp_path / "summary.csv", tmp_path / "series.nc"
    done = subprocess.run(
        [program_path("run"), "ensemble", "--parameters", str(EXAMPLES / "quillmoss2/parameters.txt"),
         "--runs", str(table), "--years", "2", "--initial",
         str(EXAMPLES / "quillmoss2/initial_state.txt"), "--forcing", str(FORCING_YEAR),
         "--output", str(summary), "--series", str(series)],
        capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    runs = pd.DataFrame({"lmwc_leaching_rate": [0.002, 0.0005], "desorption_rate": [0.4, 0.6]})
    expected = quillmoss.ensemble(runs, EXAMPLES / "quillmoss2/initial_state.txt", FORCING_YEAR,
                                  years=2, series=True)
    got = quillmoss.open_output(summary)
    assert list(got.run.values) == ["wet", "dry"] and list(got.status.values) == ["ok", "ok"]
    assert got.end_maom.attrs["units"] == "g m-2"
    assert same_bits(got.end_maom, expected.end_state.sel(pool="maom"))
    assert same_bits(got.mean_f_mb_atm, expected.mean_f_mb_atm)
    assert same_bits(got.respired, expected.respired)
    lines = quillmoss.open_output(series)
    assert same_bits(lines.lmwc, expected.lmwc)
    # Each file stands alone: the labels are the run coordinate, the inputs are beside the
    # outputs, and a sidecar tells what made the summary.
    assert list(lines.run.values) == ["wet", "dry"] and list(lines.run_label.values) == ["wet", "dry"]
    assert same_bits(lines.sel(run="dry").lmwc, expected.lmwc.isel(run=1))
    for ds in (got, lines):
        assert same_bits(ds.lmwc_leaching_rate, runs.lmwc_leaching_rate.to_numpy())
        assert same_bits(ds.desorption_rate, runs.desorption_rate.to_numpy())
        assert ds.desorption_rate.attrs["units"] == "day-1"
    import json
    sidecar = json.loads((tmp_path / "summary.csv.json").read_text())
    assert sidecar["command"] == "ensemble" and sidecar["members"] == 2
    assert sidecar["members_failed"] == 0 and sidecar["series"]["saved"] is True
    assert set(sidecar["inputs"]) == {"runs", "parameters", "initial_state", "forcing"}
