"""quillmoss.calibrate.fit: the command's numbers, DataFrames and mappings as inputs, located refusals."""

import json
import subprocess

import pandas as pd
import pytest

import quillmoss
from conftest import EXAMPLES, FORCING_YEAR, program_path

RANGES = {"mic_turnover_rate": {"low": 3e-5, "high": 3e-4, "prior": "log-uniform"},
          "efficiency_at_ref_temp": [0.3, 0.7]}
OBSERVATIONS = EXAMPLES / "calibration" / "observations.csv"


def fit(**changes):
    options = dict(observations=OBSERVATIONS, ranges=RANGES, years=20, starts=2, threads=2)
    options.update(changes)
    return quillmoss.calibrate.fit(EXAMPLES / "quillmoss2" / "parameters.toml", "spinup",
                                   FORCING_YEAR, **options)


def test_fit_gives_the_commands_numbers(tmp_path):
    ranges = tmp_path / "ranges.toml"
    ranges.write_text('mic_turnover_rate = { low = 3e-5, high = 3e-4, prior = "log-uniform" }\n'
                      "efficiency_at_ref_temp = [0.3, 0.7]\n")
    done = subprocess.run(
        [program_path("run"), "calibrate", "fit", "--parameters",
         str(EXAMPLES / "quillmoss2" / "parameters.toml"), "--forcing", str(FORCING_YEAR),
         "--initial", "spinup", "--observations", str(OBSERVATIONS), "--ranges", str(ranges),
         "--years", "20", "--starts", "2", "--threads", "2", "--output", str(tmp_path / "best.toml"),
         "--report", str(tmp_path / "report.json")],
        capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    report = json.loads((tmp_path / "report.json").read_text())
    ds = fit()
    assert dict(zip(ds.input.values, ds.value.values.tolist())) == report["parameters"]
    assert dict(zip(ds.input.values, ds.standard_error.values.tolist())) == report["standard_errors"]
    assert ds.attrs["cost"] == report["cost"]
    assert ds.residual.values.tolist() == [o["residual"] for o in report["observations"]]
    assert list(ds.words.values) == [d["words"] for d in report["identifiability"]]


def test_a_dataframe_and_a_path_give_the_same_fit():
    # pandas rounds some decimal texts to a neighbouring double unless asked not to.
    frame = pd.read_csv(OBSERVATIONS, float_precision="round_trip")
    by_path, by_frame = fit(), fit(observations=frame)
    assert by_frame.value.values.tolist() == by_path.value.values.tolist()
    assert by_frame.sizes["observation"] == len(frame)


@pytest.mark.parametrize("rows, message", [
    ("variable,year,value,sigma\ntotal_carbon,21,1,1\n",
     "observations.csv:2:14: year 21 is outside the run of 20 complete years"),
    ("variable,year,value,sigma\nmean:pom,1,1,-1\n",
     "observations.csv:2:14: expected a finite number above 0 for sigma, found '-1'"),
])
def test_bad_observations_are_refused_with_their_place(tmp_path, rows, message):
    path = tmp_path / "observations.csv"
    path.write_text(rows)
    with pytest.raises(ValueError) as refused:
        fit(observations=path)
    assert str(refused.value) == f"{path.parent}/{message}"
