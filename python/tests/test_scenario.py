"""Scenarios from Python: run, ensemble and grid.run against the forcing changed by hand."""

import numpy as np
import pytest
import xarray as xr

import quillmoss
from conftest import FORCING_YEAR, same_bits, small_grid

YEARS = 5
# Two changes of temperature in file order, and a ramp of carbon input over three years.
CHANGES = [("temperature", "offset", 1.5, 2, 0), ("temperature", "scale", 1.05, 1, 4),
           ("carbon_input", "scale", 0.8, 2, 3)]


def write_scenario(path, changes):
    text = ""
    for variable, kind, amount, from_year, ramp_years in changes:
        text += (f'[[change]]\nvariable = "{variable}"\n{kind} = {amount!r}\n'
                 f"from_year = {from_year}\nramp_years = {ramp_years}\n")
    path.write_text(text)
    return path


def by_hand(forcing, changes, years):
    """The one-year forcing over `years` years changed by the formula of docs/scenarios.md."""
    days = {name: np.tile(getattr(forcing, name), years)
            for name in ("temperature", "moisture", "carbon_input")}
    year_of_day = np.repeat(np.arange(1, years + 1), 365)
    for variable, kind, amount, from_year, ramp_years in changes:
        v = days[variable]
        for d in range(len(v)):
            y = int(year_of_day[d])
            if y < from_year:
                continue
            f = 1.0 if ramp_years == 0 else min(1.0, (y - from_year + 1) / ramp_years)
            if f == 1.0:
                v[d] = v[d] + amount if kind == "offset" else v[d] * amount
            else:
                v[d] = v[d] + amount * f if kind == "offset" else v[d] * (1.0 + (amount - 1.0) * f)
    return days


@pytest.fixture(scope="module")
def scenario_file(tmp_path_factory):
    return write_scenario(tmp_path_factory.mktemp("scenario") / "s.toml", CHANGES)


@pytest.mark.parametrize("model", ["gen2", "gen1"])
def test_run_equals_the_hand_changed_forcing_bit_for_bit(scenario_file, model):
    params = quillmoss.parameters(model)
    start = quillmoss.example_initial_state(model)
    year = quillmoss.read_forcing(FORCING_YEAR)
    changed = quillmoss.run(params, start, FORCING_YEAR, years=YEARS, scenario=scenario_file)
    hand = quillmoss.run(params, start, by_hand(year, CHANGES, YEARS), years=YEARS)
    for name in list(quillmoss.describe(model)["day_outputs"]):
        assert same_bits(changed[name["name"]], hand[name["name"]]), name["name"]
    assert same_bits(changed.temperature, hand.temperature)
    assert changed.attrs["scenario_file"] == str(scenario_file)
    assert changed.attrs["scenario"].startswith('[{"variable": "temperature", "offset": '
                                                '1.5000000000000000e+00, "from_year": 2')


def test_ensemble_takes_a_scenario_per_run(scenario_file):
    params = quillmoss.parameters("gen2")
    start = quillmoss.example_initial_state()
    ens = quillmoss.ensemble([params, params, params], start, FORCING_YEAR, years=YEARS,
                             scenario=[scenario_file, None, scenario_file])
    changed = quillmoss.run(params, start, FORCING_YEAR, years=YEARS, scenario=scenario_file)
    plain = quillmoss.run(params, start, FORCING_YEAR, years=YEARS)
    assert same_bits(ens.end_state.isel(run=0), changed.end_state)
    assert same_bits(ens.end_state.isel(run=1), plain.end_state)
    assert same_bits(ens.end_state.isel(run=2), changed.end_state)
    assert list(ens.scenario.values) == [str(scenario_file), "", str(scenario_file)]


def test_grid_spins_up_on_the_unchanged_forcing(scenario_file):
    forcing = small_grid(2, 2)
    params = quillmoss.parameters("gen2")
    out = quillmoss.grid.run(params, "spinup", forcing, years=3, repeat_forcing=True,
                             scenario=scenario_file).compute()
    column = forcing.isel(y=1, x=0)
    state, _ = quillmoss.spinup(params, None, column)
    one = quillmoss.run(params, state, column, years=3, repeat_forcing=True, annual=True,
                        scenario=scenario_file)
    assert same_bits(out.maom.isel(y=1, x=0), one.maom)
    assert out.attrs["scenario"] == one.attrs["scenario"]


def test_a_bad_scenario_raises_the_engines_line(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text('[[change]]\nvariable = "temperature"\noffset = 1\nscale = 2\n')
    with pytest.raises(ValueError, match=r"^" + str(bad) + r":4:1: change 1 has both offset "
                                         r"and scale"):
        quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), FORCING_YEAR,
                      scenario=bad)
    with pytest.raises(ValueError, match="bad.toml:4:1"):
        quillmoss.grid.run(quillmoss.parameters(), "spinup", small_grid(1, 1), years=1,
                           repeat_forcing=True, scenario=bad)
