"""quillmoss.calibrate.sample and predict against the command: the same draws, the same bands."""

import subprocess

import numpy as np
import xarray as xr

import quillmoss
from conftest import EXAMPLES, FORCING_YEAR, program_path
from quillmoss import posterior

TWIN = EXAMPLES / "calibration"
PARAMETERS = EXAMPLES / "quillmoss2" / "parameters.toml"
INPUTS = dict(observations=str(TWIN / "observations.csv"), ranges=str(TWIN / "ranges.toml"),
              years=20)


def command_posterior(tmp_path, *options):
    path = tmp_path / "post.nc"
    done = subprocess.run(
        [program_path("run"), "calibrate", "sample", "--model", "gen2", "--parameters",
         str(PARAMETERS), "--forcing", str(FORCING_YEAR), "--initial", "spinup",
         "--observations", INPUTS["observations"], "--ranges", INPUTS["ranges"], "--years", "20",
         "--output", str(path), *options], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return path


def test_python_draws_are_the_commands_bit_for_bit(tmp_path):
    path = command_posterior(tmp_path, "--chains", "4", "--ess", "0", "--max-draws", "8",
                             "--seed", "7")
    groups = quillmoss.calibrate.sample(str(PARAMETERS), "spinup", str(FORCING_YEAR), **INPUTS,
                                        chains=4, ess=0, max_draws=8, seed=7,
                                        output=tmp_path / "python.nc")
    written = posterior.open_posterior(path)
    for group in ("posterior", "warmup_posterior", "sample_stats", "log_likelihood"):
        for name, values in written[group].data_vars.items():
            assert np.array_equal(groups[group][name].values, values.values, equal_nan=True), \
                (group, name)
    assert list(groups["log_likelihood"]["observation"].values) == \
        list(written["log_likelihood"]["observation"].values)
    # Its own file reads back as the command's does, and draws a trace.
    again = posterior.open_posterior(tmp_path / "python.nc")
    assert dict(again["posterior"].sizes) == {"chain": 4, "draw": 4}
    assert len(posterior.trace(again["posterior"]).axes) == 16


def test_python_bands_are_the_commands(tmp_path):
    path = command_posterior(tmp_path, "--chains", "4", "--ess", "0", "--max-draws", "6")
    bands = tmp_path / "bands.nc"
    done = subprocess.run(
        [program_path("run"), "calibrate", "predict", "--posterior", str(path), "--model", "gen2",
         "--parameters", str(PARAMETERS), "--forcing", str(FORCING_YEAR), "--initial", "spinup",
         "--years", "3", "--annual", "--output", str(bands)], capture_output=True, text=True,
        timeout=120)
    assert done.returncode == 0, done.stderr
    mine = quillmoss.calibrate.predict(path, str(PARAMETERS), "spinup", str(FORCING_YEAR),
                                       years=3, annual=True)
    with xr.open_dataset(bands) as theirs:
        for name in ("total_carbon", "pom", "maom"):
            # numpy interpolates the quantiles in another order of operations.
            np.testing.assert_allclose(mine[name].values, theirs[name].values, rtol=1e-12)
        assert int(theirs.attrs["draws"]) == mine.attrs["draws"] == 12
    # The bands' time axis is the project's CF axis: each year in its own calendar year.
    with xr.open_dataset(bands, use_cftime=True) as cf:
        assert [t.year for t in cf["time"].values] == [1, 2, 3]
        assert list(cf["year"].values) == [1, 2, 3]
        assert cf["time"].encoding["calendar"] == "noleap"
        assert cf.attrs["Conventions"] == "CF-1.8"
