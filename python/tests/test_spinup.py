"""quillmoss.spinup and spun-up grids: the engine's equilibrium, as quillmoss spinup finds it."""

import subprocess

import numpy as np
import pandas as pd
import pytest

import quillmoss
from conftest import EXAMPLES, FORCING_YEAR, PROGRAMS, program_path, same_bits, small_grid


@pytest.mark.parametrize("model", ["gen2", "gen1"])
def test_state_is_that_of_the_spinup_command(tmp_path, model):
    parameters = EXAMPLES / PROGRAMS[model] / "parameters.txt"
    state_file = tmp_path / "state.toml"
    done = subprocess.run([program_path("run"), "spinup", "--model", model, "--parameters",
                           str(parameters), "--forcing", str(FORCING_YEAR), "--output",
                           str(state_file)], capture_output=True, text=True, timeout=60,
                          check=False)
    assert done.returncode == 0, done.stderr
    state, report = quillmoss.spinup(quillmoss.read_parameters(parameters, model), None,
                                     FORCING_YEAR)
    expected = quillmoss.read_initial_state(state_file, model)
    assert list(state) == list(expected)
    for pool in state:
        assert same_bits(state[pool], expected[pool]), pool
    assert report["converged"] and report["verdict"] == "stable" and report["failure"] == ""
    assert report["spectral_radius"] < 1.0 and report["year_maps"] > 0


def test_a_year_from_the_equilibrium_changes_it_within_the_tolerance():
    state, report = quillmoss.spinup(quillmoss.parameters(), None, FORCING_YEAR)
    year = quillmoss.run(quillmoss.parameters(), state, FORCING_YEAR, years=1)
    for pool, value in state.items():
        change = abs(float(year.end_state.sel(pool=pool)) - value) / value
        assert change <= report["tolerance"], pool
        assert report["pools"][pool]["relative_estimated_error"] <= report["tolerance"]


def test_spinup_that_cannot_succeed_says_why():
    barren = pd.DataFrame({"temperature": [10.0] * 365, "moisture": [0.3] * 365,
                           "carbon_input": [0.0] * 365})
    with pytest.warns(UserWarning, match="no carbon"):
        _, report = quillmoss.spinup(quillmoss.parameters(), quillmoss.example_initial_state(),
                                     barren)
    assert not report["converged"] and "no carbon" in report["failure"]
    with pytest.raises(ValueError, match="whole number of 365-day years"):
        quillmoss.spinup(quillmoss.parameters(), None, barren.iloc[:200])


def test_spun_up_grid_equals_spinup_then_run_of_each_column():
    forcing = small_grid(2, 3)
    p = quillmoss.parameters("gen1")
    out = quillmoss.grid.run(p, "spinup", forcing, years=2, repeat_forcing=True,
                             chunks={"x": 2}).compute()
    assert out.spinup_converged.all() and out.initial == "spinup"
    for y, x in ((0, 0), (1, 2)):
        column = forcing.isel(y=y, x=x)
        state, report = quillmoss.spinup(p, None, column)
        single = quillmoss.run(p, state, column, years=2, annual=True, repeat_forcing=True)
        assert same_bits(out.mineral.isel(y=y, x=x), single.mineral)
        assert same_bits(out.end_state.isel(y=y, x=x), single.end_state)
        assert int(out.spinup_year_maps.isel(y=y, x=x)) == report["year_maps"]
        assert float(out.spinup_brute_force_years.isel(y=y, x=x)) == report["brute_force_years"]


def test_grid_command_spins_up_by_default(tmp_path):
    from quillmoss.__main__ import main

    forcing = tmp_path / "forcing.nc"
    small_grid(2, 2).to_netcdf(forcing)
    out = tmp_path / "out.nc"
    assert main(["grid", str(forcing), "--years", "1", "--output", str(out)]) == 0
    ds = quillmoss.open_output(out)
    assert ds.spinup_converged.values.all() and np.isfinite(ds.maom).all()
