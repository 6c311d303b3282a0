"""The single-column API: parameters, inputs in every accepted form, and inputs refused."""

import numpy as np
import pandas as pd
import pytest

import quillmoss
from conftest import EXAMPLES, FORCING_YEAR, example_inputs, same_bits


def year_frame() -> pd.DataFrame:
    f = quillmoss.read_forcing(FORCING_YEAR)
    return pd.DataFrame({"temperature": f.temperature, "moisture": f.moisture,
                         "carbon_input": f.carbon_input})


def test_parameters_carry_names_units_and_meanings():
    p = quillmoss.parameters("gen2", lmwc_leaching_rate=0.002)
    assert p.model == "gen2"
    assert list(p)[:2] == ["input_to_pom_fraction", "breakdown_to_pom_fraction"]
    assert p["lmwc_leaching_rate"] == 0.002
    assert p.units["pom_decay_activation_energy"] == "J mol-1"
    assert "leaching" in p.meanings["lmwc_leaching_rate"]
    table = p.table()
    assert table.loc["lmwc_leaching_rate", "value"] == 0.002
    gen1 = quillmoss.parameters("gen1")
    assert len(gen1) == 25 and not gen1.table().loc["unused_2", "has_effect"]


def test_parameters_read_from_the_positional_file_equal_the_example_values():
    # The shipped files hold the example values of the description.
    for model in ("gen2", "gen1"):
        read = quillmoss.read_parameters(example_inputs(model)[0], model)
        assert dict(read) == dict(quillmoss.parameters(model))


@pytest.mark.parametrize("call,message", [
    (lambda: quillmoss.parameters("gen2", lmwc_leach_rate=0.1), "lmwc_leaching_rate"),
    (lambda: quillmoss.parameters("gen3"), "gen3"),
    (lambda: quillmoss.parameters("gen1").__setitem__("clay", 0.1), "clay_fraction"),
])
def test_unknown_names_are_refused_with_the_nearest_name(call, message):
    with pytest.raises((ValueError, KeyError), match=message):
        call()


def test_forcing_in_every_form_gives_the_same_run():
    p, initial = quillmoss.parameters(), quillmoss.example_initial_state()
    frame = year_frame()
    runs = [quillmoss.run(p, initial, forcing, days=365)
            for forcing in (FORCING_YEAR, frame, frame.to_xarray(),
                            {k: frame[k].to_numpy() for k in frame.columns}, frame.to_numpy())]
    for other in runs[1:]:
        assert same_bits(runs[0].maom, other.maom)


def test_a_netcdf_forcing_is_read_at_its_column_with_the_same_bits(tmp_path):
    # A grid written by xarray: a column read by path equals the Dataset's own column, in
    # Kelvin converted as udunits2 does, and a grid without select names the choice to make.
    import sys
    sys.path.insert(0, str(EXAMPLES))
    from grid_forcing import grid_forcing
    grid = grid_forcing(4, 5)
    path = tmp_path / "grid.bin"   # known by its first bytes, not its name
    grid.to_netcdf(path)
    column = grid.isel(y=2, x=3)
    read = quillmoss.read_forcing(path, select="y=2,x=3")
    for name in ("temperature", "moisture", "carbon_input"):
        assert same_bits(getattr(read, name), column[name].to_numpy())
    p, initial = quillmoss.parameters(), quillmoss.example_initial_state()
    assert same_bits(quillmoss.run(p, initial, read, days=365).maom,
                     quillmoss.run(p, initial, column, days=365).maom)
    with pytest.raises(ValueError, match=r"choose it with --select y=INDEX,x=INDEX"):
        quillmoss.read_forcing(path)
    with pytest.raises(ValueError, match=r"^select: expected an index"):
        quillmoss.read_forcing(path, select="y=-2")
    kelvin = grid.assign(temperature=grid.temperature + 273.15)
    kelvin.temperature.attrs["units"] = "K"
    kelvin.to_netcdf(tmp_path / "kelvin.nc")
    warm = quillmoss.read_forcing(tmp_path / "kelvin.nc", select="y=2,x=3").temperature
    assert np.array_equal(warm, kelvin.temperature.isel(y=2, x=3).to_numpy() - 273.15)


def test_a_run_longer_than_its_forcing_needs_repeat_forcing():
    p, initial = quillmoss.parameters(), quillmoss.example_initial_state()
    frame = year_frame()
    with pytest.raises(ValueError, match="repeat_forcing"):
        quillmoss.run(p, initial, frame, years=2)
    repeated = quillmoss.run(p, initial, frame, years=2, repeat_forcing=True)
    from_file = quillmoss.run(p, initial, FORCING_YEAR, years=2)  # the year file always repeats
    assert same_bits(repeated.pom, from_file.pom)


def test_days_or_years_and_annual_means():
    p, initial = quillmoss.parameters("gen1"), quillmoss.example_initial_state("gen1")
    assert quillmoss.run(p, initial, FORCING_YEAR).sizes["time"] == 365
    ds = quillmoss.run(p, initial, FORCING_YEAR, years=3, annual=True)
    assert ds.sizes["year"] == 3 and ds.mb.dims == ("year",)
    with pytest.raises(ValueError, match="not both"):
        quillmoss.run(p, initial, FORCING_YEAR, days=10, years=1)
    with pytest.raises(ValueError, match="at least 365"):
        quillmoss.run(p, initial, FORCING_YEAR, days=100, annual=True)


def test_every_variable_has_units_and_long_name():
    ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), FORCING_YEAR)
    for name, variable in ds.variables.items():
        if name != "pool":
            assert variable.attrs.get("units") and variable.attrs.get("long_name"), name


def _forcing_without(name):
    frame = year_frame()
    return frame.drop(columns=[name])


def _forcing_2d(name):
    ds = year_frame().to_xarray().rename(index="time")
    ds[name] = ds[name].expand_dims(site=2)
    return ds


def _forcing_with(name, value):
    frame = year_frame()
    frame.loc[100, name] = value
    return frame


BAD_FORCING = [
    ("missing", "moisture", lambda: _forcing_without("moisture")),
    ("missing", "carbon_input", lambda: _forcing_without("carbon_input")),
    ("dimensions", "temperature", lambda: _forcing_2d("temperature")),
    ("non-finite", "moisture", lambda: _forcing_with("moisture", np.nan)),
    ("non-finite", "carbon_input", lambda: _forcing_with("carbon_input", np.inf)),
]


@pytest.mark.parametrize("fault,variable,make", BAD_FORCING)
def test_bad_forcing_names_the_variable(fault, variable, make):
    with pytest.raises(ValueError, match=f"'{variable}'.*({fault})"):
        quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), make())


BAD_STATE_OR_PARAMETERS = [
    ({"lmwc": 1.0, "pom": 2.0, "mic": 3.0, "maom": 4.0}, None, "'agg' is missing"),
    ({"lmwc": 1.0, "pom": 2.0, "mic": np.nan, "maom": 4.0, "agg": 5.0}, None,
     "'mic' is nan"),
    ([1.0, 2.0, 3.0], None, "expected 5 pools"),
    (None, {"desorption_rate": np.inf}, "'desorption_rate' is inf"),
]


@pytest.mark.parametrize("initial,overrides,message", BAD_STATE_OR_PARAMETERS)
def test_bad_state_or_parameters_name_the_value(initial, overrides, message):
    p = quillmoss.parameters("gen2", **(overrides or {}))
    initial = initial if initial is not None else quillmoss.example_initial_state()
    with pytest.raises(ValueError, match=message):
        quillmoss.run(p, initial, FORCING_YEAR)


def test_file_errors_name_the_file_and_line(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text("lmwc_leaching_rate = 0.1\npom_decay_rate = 3\n")
    with pytest.raises(ValueError, match=r"bad.toml:2"):
        quillmoss.read_parameters(bad)
    csv = tmp_path / "forcing.csv"
    csv.write_text("temperature,moisture\n1,0.3\n")
    with pytest.raises(ValueError, match="forcing.csv"):
        quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), csv)


def test_csv_forcing_carries_its_date_column(tmp_path):
    frame = year_frame().iloc[:10]
    frame.insert(0, "date", [f"2001-01-{d + 1:02d}" for d in range(10)])
    path = tmp_path / "forcing.csv"
    frame.to_csv(path, index=False, float_format="%.17g")
    ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), path)
    assert ds.date.values[3] == "2001-01-04"
    assert same_bits(ds.temperature, frame.temperature.to_numpy())


def test_moisture_above_saturation():
    # gen2's scalar_wb is NaN there: refused unless allowed. gen1 runs and warns, as its program.
    wet = _forcing_with("moisture", 0.55)
    p, initial = quillmoss.parameters(), quillmoss.example_initial_state()
    with pytest.raises(ValueError, match="'moisture' is 0.55 on day 101.*saturation_moisture"):
        quillmoss.run(p, initial, wet)
    allowed = quillmoss.run(p, initial, wet, allow_oversaturation=True)
    assert np.isnan(allowed.scalar_wb.values[100]) and not np.isnan(allowed.scalar_wb.values[99])
    with pytest.warns(UserWarning, match="on 1 of the 365"):
        quillmoss.run(quillmoss.parameters("gen1"), quillmoss.example_initial_state("gen1"), wet)


@pytest.mark.parametrize("path,model", [
    ("quillmoss2/parameters.txt", "gen2"), ("quillmoss1/parameters.txt", "gen1"),
    ("quillmoss2/parameters.toml", "gen2"), ("quillmoss1/parameters.toml", "gen1"),
])
def test_parameter_files_tell_their_model(path, model):
    # A gen1 file has 25 records; read as gen2 it would give its first 24 as gen2's values.
    p = quillmoss.read_parameters(EXAMPLES / path)
    assert p.model == model and dict(p) == dict(quillmoss.parameters(model))


def test_initial_state_files_tell_their_model_by_name_only():
    assert quillmoss.read_initial_state(EXAMPLES / "quillmoss1/initial_state.toml") == \
        quillmoss.read_initial_state(EXAMPLES / "quillmoss1/initial_state.txt", "gen1")
    with pytest.raises(ValueError, match="pass model="):
        quillmoss.read_initial_state(EXAMPLES / "quillmoss1/initial_state.txt")


@pytest.mark.parametrize("read, kind, suffix", [
    (lambda path: quillmoss.read_parameters(path, model="gen2"), "a parameters file", ".toml"),
    (lambda path: quillmoss.read_initial_state(path, model="gen2"), "an initial-state file", ".toml"),
    (quillmoss.read_forcing, "a forcing file", ".csv"),
])
def test_readers_refuse_an_input_past_its_limit_naming_the_file(tmp_path, read, kind, suffix):
    # Before: the whole file was read first, so /dev/zero grew without bound.
    with pytest.raises(ValueError, match=f"^/dev/zero: larger than .* MiB, the most {kind} may hold$"):
        read("/dev/zero")
    oversized = tmp_path / ("big" + suffix)
    oversized.write_bytes(b"#" * (64 * 1024 * 1024 + 1))
    with pytest.raises(ValueError, match=f"big{suffix}: larger than .* MiB, the most {kind} may hold$"):
        read(oversized)
