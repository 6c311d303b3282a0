"""quillmoss.indices: the numbers of quillmoss sensitivity-indices, from files or DataFrames."""

import subprocess

import numpy as np
import pandas as pd
import pytest

import quillmoss
from conftest import EXAMPLES, FORCING_YEAR, program_path, same_bits


def _quillmoss(*arguments):
    done = subprocess.run([program_path("run"), *map(str, arguments)], capture_output=True,
                          text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    return done


@pytest.fixture(scope="module", params=["saltelli", "morris"])
def study(request, tmp_path_factory):
    folder = tmp_path_factory.mktemp(request.param)
    runs, summary, indices = folder / "runs.csv", folder / "summary.csv", folder / "indices.csv"
    _quillmoss("sample", "--ranges", EXAMPLES / "quillmoss2" / "sensitivity_ranges.toml",
               "-n", 16, "--method", request.param, "--output", runs)
    _quillmoss("ensemble", "--parameters", EXAMPLES / "quillmoss2" / "parameters.txt",
               "--initial", EXAMPLES / "quillmoss2" / "initial_state.txt",
               "--forcing", FORCING_YEAR, "--runs", runs, "--years", 2, "--output", summary)
    _quillmoss("sensitivity-indices", "--runs", runs, "--summary", summary, "--output", indices)
    return request.param, runs, summary, indices


def test_indices_are_the_commands_numbers_to_the_bit(study):
    design, runs, summary, indices = study
    ds = quillmoss.indices(runs, summary)
    assert ds.attrs["design"] == design
    assert ds.attrs["units"] == ds.attrs["units_used"] == 16
    table = pd.read_csv(indices, float_precision="round_trip")
    assert len(table) == ds.sizes["output"] * ds.sizes["parameter"] * (2 if design == "saltelli" else 3)
    for name in ("value", "low", "high"):
        suffix = "" if name == "value" else f"_{name}"
        got = [float(ds[f"{k}{suffix}"].sel(output=o, parameter=p))
               for o, p, k in zip(table["output"], table["parameter"], table["index"])]
        assert same_bits(got, table[name].to_numpy()), name
    # The file read back is the same Dataset, but for the bootstrap's settings.
    back = quillmoss.read_indices(indices)
    for k in back.data_vars:
        assert same_bits(back[k].values, ds[k].values), k
    assert list(back["output_units"].values) == list(ds["output_units"].values)


def test_dataframes_read_with_every_digit_give_the_same_indices(study):
    _, runs, summary, _ = study
    from_files = quillmoss.indices(runs, summary, bootstrap=200, seed=3)
    from_frames = quillmoss.indices(pd.read_csv(runs, float_precision="round_trip"),
                                    pd.read_csv(summary, float_precision="round_trip")
                                    .set_index("run"), bootstrap=200, seed=3)
    for k in from_files.data_vars:
        assert same_bits(from_files[k].values, from_frames[k].values), k
    assert from_files["samples"].values.tolist() == [16] * from_files.sizes["output"]


def test_a_summary_of_another_table_is_refused_with_its_line(study, tmp_path):
    _, runs, summary, _ = study
    other = pd.read_csv(summary, dtype=str)
    other.loc[2, "run"] = "elsewhere"
    path = tmp_path / "other.csv"
    other.to_csv(path, index=False)
    with pytest.raises(ValueError, match=rf"^{path}:4:1: run 'elsewhere' where the run table has"):
        quillmoss.indices(runs, path)
    with pytest.raises(ValueError, match="confidence"):
        quillmoss.indices(runs, summary, confidence=1.5)
    with pytest.raises(TypeError, match="expected a path or a pandas DataFrame"):
        quillmoss.indices(np.zeros(3), summary)
