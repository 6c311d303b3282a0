"""Values the model cannot take and arguments out of range, refused by every Python call."""

import math

import dask
import numpy as np
import pytest
import xarray as xr

import quillmoss
from conftest import FORCING_YEAR

RATE = ("lmwc_leaching_rate = -5.0000000000000000e-01: the model takes no negative rate")
POOL = "pool mic = -1.0000000000000000e\\+00: the model takes no negative pool"


def negative_rate():
    p = quillmoss.parameters("gen2")
    return quillmoss.Parameters("gen2", {**dict(p.items()), "lmwc_leaching_rate": -0.5})


def year_grid(sites: int = 3) -> xr.Dataset:
    f = quillmoss.read_forcing(FORCING_YEAR)
    return xr.Dataset({k: (("time", "site"), np.repeat(getattr(f, k)[:, None], sites, axis=1))
                       for k in ("temperature", "moisture", "carbon_input")})


def test_negative_rates_and_pools_are_refused_alike():
    p, start = quillmoss.parameters("gen2"), dict(quillmoss.example_initial_state("gen2"))
    bad_start = {**start, "mic": -1.0}
    cases = [
        (lambda: quillmoss.run(negative_rate(), start, FORCING_YEAR), RATE),
        (lambda: quillmoss.run(p, bad_start, FORCING_YEAR), POOL),
        (lambda: quillmoss.spinup(negative_rate(), None, FORCING_YEAR), RATE),
        (lambda: quillmoss.ensemble([p, negative_rate()], start, FORCING_YEAR, days=365),
         "run 1: " + RATE),
        (lambda: quillmoss.ensemble([p, p], [start, bad_start], FORCING_YEAR, days=365),
         "run 1: " + POOL),
        (lambda: quillmoss.grid.run(year_grid(), negative_rate(), initial=start, years=1), RATE),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


def test_grid_names_a_negative_gridded_value_by_its_grid_column():
    p = dict(quillmoss.parameters("gen2").items())
    p["lmwc_leaching_rate"] = xr.DataArray([0.001, 0.001, 0.001, -0.5], dims="site")
    grid = year_grid(4)
    with dask.config.set(scheduler="synchronous"):
        with pytest.raises(ValueError, match="column site=3 of the grid: " + RATE):
            quillmoss.grid.run(grid, quillmoss.Parameters("gen2", p),
                               initial=quillmoss.example_initial_state("gen2"), years=1,
                               chunks={"site": 2}).compute()


@pytest.mark.parametrize("arguments,message", [
    ({"tolerance": -1}, "tolerance: expected a number between 0 and 1, found -1"),
    ({"tolerance": math.nan}, "tolerance: expected a number between 0 and 1, found nan"),
    ({"tolerance": 1.0}, "tolerance: expected a number between 0 and 1, found 1.0"),
    ({"max_year_maps": 0}, "max_year_maps: expected a positive number of one-year maps, found 0"),
    ({"max_year_maps": 2.5}, "max_year_maps: expected a positive number of one-year maps"),
    ({"method": "newton"}, "method: expected 'anderson' or 'brute', found 'newton'"),
])
def test_spinup_refuses_its_settings_as_the_command_does(arguments, message):
    with pytest.raises(ValueError, match=message.replace("(", "\\(")):
        quillmoss.spinup(quillmoss.parameters("gen2"), None, FORCING_YEAR, **arguments)


@pytest.mark.parametrize("arguments,message", [
    ({"years": 1.7}, "years: expected a positive number of years, found 1.7"),
    ({"years": 2 ** 63}, "years: expected a positive number of years, found 9223372036854775808"),
    ({"years": 0}, "years: expected a positive number of years, found 0"),
    ({"days": 2 ** 63}, "days: expected a positive number of days, found 9223372036854775808"),
    ({"days": "10"}, "days: expected a positive number of days, found '10'"),
    ({"days": True}, "days: expected a positive number of days, found True"),
])
def test_run_lengths_are_whole_numbers_in_range(arguments, message):
    p, start = quillmoss.parameters("gen2"), quillmoss.example_initial_state("gen2")
    calls = [lambda: quillmoss.run(p, start, FORCING_YEAR, **arguments),
             lambda: quillmoss.ensemble([p], start, FORCING_YEAR, **arguments),
             lambda: quillmoss.grid.run(year_grid(), p, initial=start, **arguments)]
    for call in calls:
        with pytest.raises(ValueError, match=message):
            call()


def test_a_whole_float_length_is_still_taken():
    p, start = quillmoss.parameters("gen2"), quillmoss.example_initial_state("gen2")
    assert quillmoss.run(p, start, FORCING_YEAR, years=2.0).sizes["time"] == 730


def test_dates_are_not_taken_as_temperatures():
    f = quillmoss.read_forcing(FORCING_YEAR)
    dates = np.arange("2001-01-01", "2002-01-01", dtype="datetime64[D]")
    forcing = {"temperature": dates, "moisture": f.moisture, "carbon_input": f.carbon_input}
    with pytest.raises(ValueError, match="forcing: variable 'temperature' holds datetime64"):
        quillmoss.run(quillmoss.parameters("gen2"), quillmoss.example_initial_state("gen2"),
                      forcing)


def test_ensemble_threads_are_refused_as_the_command_does():
    p, start = quillmoss.parameters("gen2"), quillmoss.example_initial_state("gen2")
    with pytest.raises(ValueError, match="threads: expected a number of threads"):
        quillmoss.ensemble([p], start, FORCING_YEAR, days=365, threads=-1)


def test_a_run_that_is_not_finite_warns_in_the_ensembles_words():
    p = quillmoss.parameters("gen2")
    start = {**dict(quillmoss.example_initial_state("gen2")), "mic": 1e308}
    with pytest.warns(UserWarning, match=r"^run: lmwc is not finite on day 1 \(\+infinity\)$"):
        out = quillmoss.run(p, start, FORCING_YEAR, days=3)
    assert np.isinf(float(out.lmwc[0]))   # the values are kept as they came
    with pytest.warns(UserWarning, match=r"run 0: lmwc is not finite on day 1 \(\+infinity\)"):
        quillmoss.ensemble([p], start, FORCING_YEAR, days=365)
