"""quillmoss.sensitivity and spinup(sensitivity=...): the numbers of the commands, to the bit."""

import json
import subprocess

import numpy as np
import pytest
import xarray as xr

import quillmoss
from conftest import EXAMPLES, FORCING_YEAR, program_path, run_companion, same_bits

CASES = [("gen2", False, 400), ("gen2", True, 730), ("gen1", False, 400), ("gen1", True, 730)]


def _example(model):
    folder = EXAMPLES / ("quillmoss2" if model == "gen2" else "quillmoss1")
    return quillmoss.read_parameters(folder / "parameters.txt", model), folder / "initial_state.txt"


@pytest.mark.parametrize("model, annual, days", CASES)
def test_dataset_is_the_commands_file_to_the_bit(tmp_path, model, annual, days):
    options = ["--days", str(days), "--sensitivity", "all"] + (["--annual"] if annual else [])
    path = run_companion(model, tmp_path, "out.nc", FORCING_YEAR, *options)
    parameters, initial = _example(model)
    ds = quillmoss.sensitivity(parameters, initial, FORCING_YEAR, names="all", days=days,
                               annual=annual)
    # Read back in the package's form: days on time, or model years on year, as ds has them.
    with quillmoss.open_output(path) as written:
        assert list(ds.parameter.values) == list(written.parameter.values)
        assert list(ds.parameter_units.values) == list(written.parameter_units.values)
        checked = [v for v in written.data_vars if written[v].dtype.kind == "f"]
        # Each output, its sensitivity and elasticity, and total_carbon.
        assert len(checked) == 3 * len(quillmoss.describe(model)["day_outputs"]) + 1
        for name in checked:
            assert same_bits(ds[name].values, written[name].values), name
            assert ds[name].dims == written[name].dims, name
        assert ds.attrs["branch_switches"] == int(written.attrs["branch_switches"])
        assert json.loads(ds.attrs["branch_switches_by_site"]) == json.loads(
            written.attrs["branch_switches_by_site"])
    sidecar = json.loads((tmp_path / "out.nc.json").read_text())
    for i, pool in enumerate(quillmoss.describe(model)["pools"]):
        for k, name in enumerate(ds.parameter.values):
            assert sidecar["sensitivity"][pool["name"]][name] == float(
                ds.sensitivity_end_state.values[i, k])


@pytest.mark.parametrize("model", ["gen2", "gen1"])
def test_values_are_the_runs_to_the_bit(model):
    parameters, initial = _example(model)
    plain = quillmoss.run(parameters, initial, FORCING_YEAR, years=2)
    ds = quillmoss.sensitivity(parameters, initial, FORCING_YEAR, names=["mic", "pom"]
                               if model == "gen2" else ["mb", "pom"], years=2)
    for name in plain.data_vars:
        assert same_bits(ds[name].values, plain[name].values), name
    assert {k: v for k, v in ds.attrs.items() if k in plain.attrs} == plain.attrs


def test_names_are_refused_with_the_valid_ones():
    parameters, initial = _example("gen2")
    with pytest.raises(ValueError, match=r"^sensitivity: kmic is neither a parameter nor a pool "
                                         r"of gen2; expected all or some of: input_to_pom_fraction"):
        quillmoss.sensitivity(parameters, initial, FORCING_YEAR, names="kmic")
    with pytest.raises(TypeError):
        quillmoss.sensitivity(parameters, initial, FORCING_YEAR)


def test_the_indices_keep_their_names_and_import_path():
    from quillmoss.sensitivity import indices, read_indices
    assert indices is quillmoss.indices and read_indices is quillmoss.read_indices
    assert quillmoss.sensitivity.indices is quillmoss.indices
    assert callable(quillmoss.sensitivity)


def test_spinup_reports_the_commands_equilibrium_sensitivities(tmp_path):
    parameters, _ = _example("gen2")
    report_file = tmp_path / "report.json"
    done = subprocess.run(
        [program_path("run"), "spinup", "--parameters", str(EXAMPLES / "quillmoss2" / "parameters.txt"),
         "--forcing", str(FORCING_YEAR), "--sensitivity", "all", "--report", str(report_file)],
        capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    expected = json.loads(report_file.read_text())["sensitivity"]
    _, report = quillmoss.spinup(parameters, None, FORCING_YEAR, sensitivity="all")
    assert report["sensitivity"] == expected
    _, without = quillmoss.spinup(parameters, None, FORCING_YEAR)
    assert "sensitivity" not in without
