"""The CF time axis of every NetCDF file, read back by xarray with cftime, cdo and ncdump."""

import json
import subprocess

import numpy as np
import pytest
import xarray as xr

import quillmoss
import quillmoss.io
from conftest import EXAMPLES, FORCING_YEAR, program_path, run_companion, same_bits, small_grid

WARMING = EXAMPLES / "forcing_warming.csv"   # dates from 2001-01-01
YEARS = 3


def tool(*args: str) -> str:
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    return done.stdout


def companion(tmp_path, name, *options):
    done = subprocess.run([program_path("run"), *map(str, options)], capture_output=True,
                          text=True, timeout=60, check=False, cwd=tmp_path)
    return done


def python_files(tmp_path, model, forcing):
    """The daily and yearly files of quillmoss.io.write_netcdf of a run."""
    inputs = (quillmoss.parameters(model), quillmoss.example_initial_state(model), forcing)
    daily = quillmoss.run(*inputs, years=YEARS, repeat_forcing=True)
    yearly = quillmoss.run(*inputs, years=YEARS, repeat_forcing=True, annual=True)
    quillmoss.io.write_netcdf(daily, tmp_path / "daily.nc")
    quillmoss.io.write_netcdf(yearly, tmp_path / "yearly.nc")
    return tmp_path / "daily.nc", tmp_path / "yearly.nc"


def command_files(tmp_path, model, forcing):
    """The daily and yearly files of quillmoss run."""
    options = ("--years", str(YEARS), "--repeat-forcing")
    return (run_companion(model, tmp_path, "daily.nc", forcing, *options),
            run_companion(model, tmp_path, "yearly.nc", forcing, *options, "--annual"))


# Every writer, both models, a forcing with dates and one without.
CASES = [(writer, model, forcing, first_year)
         for writer in (command_files, python_files)
         for model in ("gen2", "gen1")
         for forcing, first_year in ((WARMING, 2001), (FORCING_YEAR, 1))]


@pytest.mark.parametrize("writer,model,forcing,first_year", CASES,
                         ids=[f"{c[0].__name__}-{c[1]}-{c[2].name}" for c in CASES])
def test_every_year_has_365_days_and_its_mean_is_the_yearly_file(tmp_path, writer, model,
                                                                  forcing, first_year):
    daily_path, yearly_path = writer(tmp_path, model, forcing)
    daily = xr.open_dataset(daily_path, use_cftime=True)
    yearly = xr.open_dataset(yearly_path, use_cftime=True)
    years = list(range(first_year, first_year + YEARS))
    assert daily.time.dt.calendar == "noleap"
    assert {int(y): len(d) for y, d in daily.groupby("time.year").groups.items()} == \
        {y: 365 for y in years}
    assert list(yearly.time.dt.year.values) == years
    assert list(yearly.year.values) == [1, 2, 3]
    # Each step lies inside its bounds, which tile the run.
    bounds = xr.open_dataset(daily_path, decode_times=False).time_bnds.values
    assert bounds[0, 0] == 0 and bounds[-1, 1] == 365 * YEARS
    assert np.array_equal(bounds[1:, 0], bounds[:-1, 1])
    means = daily.groupby("time.year").mean()
    names = [q["name"] for q in quillmoss.describe(model)["day_outputs"]] + ["total_carbon"]
    for name in names:
        np.testing.assert_allclose(means[name].values, yearly[name].values, rtol=1e-12,
                                   atol=0, err_msg=name)
    # cdo reads the same years and the same yearly means.
    assert tool("cdo", "-s", "showyear", str(daily_path)).split() == [str(y) for y in years]
    tool("cdo", "-s", "yearmean", str(daily_path), str(tmp_path / "cdo.nc"))
    by_cdo = xr.open_dataset(tmp_path / "cdo.nc", use_cftime=True)
    assert list(by_cdo.time.dt.year.values) == years
    for name in names:
        np.testing.assert_allclose(by_cdo[name].values.ravel(), yearly[name].values, rtol=1e-12,
                                   atol=0, err_msg=name)


@pytest.mark.parametrize("writer", [command_files, python_files])
def test_ncdump_shows_the_axis_methods_and_missing_values(tmp_path, writer):
    daily_path, yearly_path = writer(tmp_path, "gen2", WARMING)
    daily = tool("ncdump", "-h", str(daily_path))
    yearly = tool("ncdump", "-h", str(yearly_path))
    for header in (daily, yearly):
        assert 'time:units = "days since 2001-01-01 00:00:00"' in header
        assert 'time:calendar = "noleap"' in header
        assert 'time:bounds = "time_bnds"' in header
        assert "double time_bnds(time, nv)" in header
        assert ':Conventions = "CF-1.8"' in header
        assert ":history = " in header
        assert 'f_mb_atm:standard_name = "heterotrophic_respiration_carbon_flux"' in header
        assert 'total_carbon:standard_name = "soil_mass_content_of_carbon"' in header
        assert "lmwc:_FillValue = NaN" in header
    assert 'f_mb_atm:cell_methods = "time: mean"' in daily
    assert "lmwc:cell_methods" not in daily and "lmwc:comment" in daily
    assert 'lmwc:cell_methods = "time: mean"' in yearly
    assert "int64 year(time)" in yearly


def test_total_carbon_is_the_budget_s_stock_at_the_end(tmp_path):
    path = run_companion("gen2", tmp_path, "daily.nc", FORCING_YEAR, "--days", "400")
    sidecar = json.loads((tmp_path / "daily.nc.json").read_text())
    total = xr.open_dataset(path).total_carbon.values
    assert same_bits(total[-1], sidecar["carbon_budget"]["end_stock"])
    ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), FORCING_YEAR,
                       days=400)
    assert same_bits(ds.total_carbon.values, total)


def test_values_keep_their_bits_and_open_output_gives_the_run_back(tmp_path):
    daily_path, yearly_path = python_files(tmp_path, "gen2", WARMING)
    for path, annual in ((daily_path, False), (yearly_path, True)):
        ran = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), WARMING,
                            years=YEARS, repeat_forcing=True, annual=annual)
        back = quillmoss.open_output(path)
        step = "year" if annual else "time"
        assert list(back[step].values) == list(ran[step].values)
        for name in ran.data_vars:
            if ran[name].dtype.kind == "f":
                assert same_bits(back[name].values, ran[name].values), name


# Where the axis starts, and the dates it refuses, with the command's messages.
START_CASES = [
    # forcing, options, units or the refusal
    (WARMING, (), "days since 2001-01-01 00:00:00"),
    (WARMING, ("--start-date", "1850-03-01"), "days since 1850-03-01 00:00:00"),
    (FORCING_YEAR, (), "days since 0001-01-01 00:00:00"),
    (FORCING_YEAR, ("--start-date", "2004-02-29"),
     "quillmoss run: --start-date: '2004-02-29': 29 February is no day of the 365-day calendar\n"),
    (FORCING_YEAR, ("--start-date", "1/3/2001"),
     "quillmoss run: --start-date: '1/3/2001': expected a date YYYY-MM-DD\n"),
    ("leap.csv", (),
     "leap.csv:2: date '2004-02-29': 29 February is no day of the 365-day "
     "calendar (give --start-date)\n"),
    ("leap.csv", ("--start-date", "2004-03-01"), "days since 2004-03-01 00:00:00"),
    ("cf.nc", (), "days since 1979-01-02 00:00:00"),
]


@pytest.mark.parametrize("forcing,options,expected", START_CASES)
def test_the_axis_starts_on_the_forcing_s_first_date_or_the_given_one(tmp_path, forcing, options,
                                                                     expected):
    (tmp_path / "leap.csv").write_text("date,temperature,moisture,carbon_input\n"
                                       "2004-02-29,5.0,0.3,0.2\n2004-03-01,5.5,0.3,0.2\n")
    # A NetCDF forcing whose CF time starts on its second day since the origin.
    xr.Dataset({name: ("time", [value, value], {"units": units}) for name, value, units in (
        ("temperature", 5.0, "degC"), ("moisture", 0.3, "m3 m-3"),
        ("carbon_input", 0.2, "g m-2 day-1"))},
        coords={"time": ("time", [1.0, 2.0], {"units": "days since 1979-01-01",
                                              "calendar": "noleap"})}).to_netcdf(tmp_path / "cf.nc")
    done = companion(tmp_path, "out.nc", "run", "--parameters",
                     EXAMPLES / "quillmoss2" / "parameters.txt", "--initial",
                     EXAMPLES / "quillmoss2" / "initial_state.txt", "--forcing", forcing,
                     "--days", "2", "--output", "out.nc", *options)
    if expected.startswith("days since"):
        assert done.returncode == 0, done.stderr
        assert xr.open_dataset(tmp_path / "out.nc", decode_times=False).time.units == expected
    else:
        assert (done.returncode, done.stderr) == (1, expected)
        assert not (tmp_path / "out.nc").exists()


def test_python_start_date_follows_the_same_rules():
    inputs = (quillmoss.parameters(), quillmoss.example_initial_state())
    assert quillmoss.run(*inputs, WARMING, days=3).attrs["start_date"] == "2001-01-01"
    assert quillmoss.run(*inputs, WARMING, days=3, start_date="1990-07-01").attrs[
        "start_date"] == "1990-07-01"
    with pytest.raises(ValueError, match="start_date: '2004-02-29': 29 February is no day"):
        quillmoss.run(*inputs, FORCING_YEAR, days=3, start_date="2004-02-29")


def test_an_ensemble_series_has_the_axis_of_a_run(tmp_path):
    (tmp_path / "runs.csv").write_text("run,lmwc_leaching_rate\na,0.001\nb,0.002\n")
    for annual in (False, True):
        done = companion(tmp_path, "s.nc", "ensemble", "--parameters",
                         EXAMPLES / "quillmoss2" / "parameters.txt", "--initial",
                         EXAMPLES / "quillmoss2" / "initial_state.txt", "--forcing", WARMING,
                         "--runs", "runs.csv", "--years", "2", "--repeat-forcing", "--output",
                         "s.csv", "--series", "s.nc", *(["--annual"] if annual else []))
        assert done.returncode == 0, done.stderr
        series = xr.open_dataset(tmp_path / "s.nc", use_cftime=True)
        assert series.maom.dims == ("run", "time")
        if annual:
            assert list(series.time.dt.year.values) == [2001, 2002]
        else:
            assert {int(y): len(d) for y, d in series.groupby("time.year").groups.items()} == \
                {2001: 365, 2002: 365}
            assert same_bits(series.total_carbon.values[:, -1], [
                float(line.split(",")[header.index("end_stock")])
                for header in [(tmp_path / "s.csv").read_text().splitlines()[0].split(",")]
                for line in (tmp_path / "s.csv").read_text().splitlines()[1:]])


def test_a_grid_file_keeps_its_gridded_inputs_and_coordinates(tmp_path):
    forcing = small_grid()
    forcing = forcing.assign_coords(lat=("y", np.linspace(40.0, 43.0, forcing.sizes["y"]),
                                         {"units": "degrees_north", "long_name": "latitude"}))
    rate = xr.DataArray(np.linspace(0.001, 0.002, forcing.sizes["x"]), dims=("x",))
    params = quillmoss.parameters()
    params["lmwc_leaching_rate"] = rate
    out = quillmoss.grid.run(params, quillmoss.example_initial_state(), forcing, years=2,
                             repeat_forcing=True, start_date="1990-01-01")
    quillmoss.io.write_netcdf(out.compute(), tmp_path / "grid.nc")
    back = xr.open_dataset(tmp_path / "grid.nc", use_cftime=True)
    assert list(back.time.dt.year.values) == [1990, 1991]
    assert same_bits(back.parameter_lmwc_leaching_rate.values, rate.values)
    assert back.lat.attrs["units"] == "degrees_north"
    assert back.attrs["Conventions"] == "CF-1.8"
    assert tool("cdo", "-s", "showyear", str(tmp_path / "grid.nc")).split() == ["1990", "1991"]


# A grid's axis starts where the forcing's CF time does, unless told otherwise.
GRID_START_CASES = [
    ({"units": "days since 1979-01-01 00:00:00", "calendar": "noleap"}, 0.5, None, "1979-01-01"),
    ({"units": "hours since 2000-03-01", "calendar": "365_day"}, 36.0, None, "2000-03-02"),
    ({"units": "days since 1979-01-01", "calendar": "noleap"}, 0.0, "1850-01-01", "1850-01-01"),
    ({"units": "days", "long_name": "day of the forcing year"}, 1.0, None, "0001-01-01"),
]


@pytest.mark.parametrize("attrs,first,given,expected", GRID_START_CASES)
def test_a_grid_starts_on_its_forcing_s_first_day(attrs, first, given, expected):
    forcing = small_grid(2, 2)
    step = 24.0 if attrs["units"].startswith("hours") else 1.0
    times = first + step * np.arange(forcing.sizes["time"])
    forcing = forcing.assign_coords(time=("time", times, attrs))
    out = quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(), forcing,
                             years=1, start_date=given)
    assert out.attrs["start_date"] == expected
