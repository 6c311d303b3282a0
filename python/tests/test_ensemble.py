"""quillmoss.ensemble: each run's numbers those of quillmoss.run, whatever the threads."""

import os

import numpy as np
import pandas as pd
import pytest

import quillmoss
from conftest import FORCING_YEAR, example_inputs, same_bits

RUNS = pd.DataFrame({"lmwc_leaching_rate": np.linspace(0.0005, 0.003, 12),
                     "desorption_rate": np.linspace(0.3, 0.7, 12)})


def single(model, row, initial, forcing=FORCING_YEAR, **kwargs):
    return quillmoss.run(quillmoss.parameters(model, **row), initial, forcing, **kwargs)


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_every_run_equals_its_single_run(threads):
    initial = example_inputs("gen2")[1]
    ens = quillmoss.ensemble(RUNS, initial, FORCING_YEAR, years=2, series=True, threads=threads)
    assert ens.sizes["run"] == len(RUNS) and ens.maom.dims == ("run", "time")
    for r in (0, 5, 11):
        one = single("gen2", RUNS.iloc[r].to_dict(), initial, years=2)
        assert same_bits(ens.maom.isel(run=r), one.maom)
        assert same_bits(ens.end_state.isel(run=r), one.end_state)
        assert same_bits(ens.respired.isel(run=r), one.budget_respired)
        year2 = quillmoss.run(quillmoss.parameters("gen2", **RUNS.iloc[r].to_dict()), initial,
                              FORCING_YEAR, years=2, annual=True)
        assert same_bits(ens.mean_f_mb_atm.isel(run=r), year2.f_mb_atm[-1])
    assert same_bits(ens.lmwc_leaching_rate, RUNS.lmwc_leaching_rate.to_numpy())
    assert (ens.failure == "").all()


def test_runs_from_parameter_sets_with_own_starts_and_forcings():
    frame = pd.DataFrame({"temperature": [10.0] * 365, "moisture": [0.3] * 365,
                          "carbon_input": [1.0] * 365})
    forcings = [FORCING_YEAR, frame]
    sets = [quillmoss.parameters("gen1"), quillmoss.parameters("gen1", clay_fraction=0.4)]
    starts = [quillmoss.example_initial_state("gen1"),
              dict(quillmoss.example_initial_state("gen1"), mb=80.0)]
    ens = quillmoss.ensemble(sets, starts, forcings, years=3, annual=True, series=True,
                             repeat_forcing=True)
    for r in range(2):
        one = quillmoss.run(sets[r], starts[r], forcings[r], years=3, annual=True,
                            repeat_forcing=True)
        assert same_bits(ens.soilagg.isel(run=r), one.soilagg)


def test_parameters_with_one_value_per_run():
    p = quillmoss.parameters("gen2")
    p["pom_to_agg_rate"] = [0.001, 0.002, 0.004]
    ens = quillmoss.ensemble(p, quillmoss.example_initial_state(), FORCING_YEAR, days=400)
    assert ens.sizes["run"] == 3 and "pom_to_agg_rate" in ens
    with pytest.raises(ValueError, match="quillmoss.ensemble"):
        quillmoss.run(p, quillmoss.example_initial_state(), FORCING_YEAR)


@pytest.mark.parametrize("call,message", [
    (lambda: quillmoss.ensemble(RUNS, quillmoss.example_initial_state(), [FORCING_YEAR] * 2,
                                years=1), "2 forcings for 12 runs"),
    (lambda: quillmoss.ensemble(pd.DataFrame({"desorption": [0.1]}),
                                quillmoss.example_initial_state(), FORCING_YEAR, years=1),
     "desorption_rate"),
    (lambda: quillmoss.ensemble(RUNS, quillmoss.example_initial_state(),
                                pd.DataFrame({"temperature": [1.0], "moisture": [0.3]}), days=1),
     "'carbon_input' is missing"),
])
def test_bad_ensembles_are_refused(call, message):
    with pytest.raises((ValueError, KeyError), match=message):
        call()


def test_a_failing_run_is_reported_and_the_others_go_on():
    # An uptake rate this large overflows lmwc on day 2.
    runs = pd.DataFrame({"uptake_rate_prefactor": [1.7e7, 1.0e300]})
    with pytest.warns(UserWarning, match="1 of 2 runs failed"):
        ens = quillmoss.ensemble(runs, quillmoss.example_initial_state(), FORCING_YEAR, years=1)
    assert ens.failure.values[0] == ""
    assert ens.failure.values[1] == "lmwc is not finite on day 2 (+infinity)"
    assert np.isfinite(ens.end_state.isel(run=0)).all()


def test_runs_whose_moisture_passes_saturation():
    # gen2 refuses a run whose own saturation the forcing passes; gen1 warns and runs.
    runs = pd.DataFrame({"saturation_moisture": [0.5, 0.3]})
    with pytest.raises(ValueError, match="in run 1, above its saturation_moisture 0.3"):
        quillmoss.ensemble(runs, quillmoss.example_initial_state(), FORCING_YEAR, years=1)
    allowed = quillmoss.ensemble(runs, quillmoss.example_initial_state(), FORCING_YEAR, years=1,
                                 allow_oversaturation=True, series=True)
    assert np.isnan(allowed.scalar_wb.isel(run=1)).any()
    gen1 = pd.DataFrame({"saturated_water_content": [0.5, 0.3, 0.2]})
    with pytest.warns(UserWarning, match="in 2 of the 3 runs"):
        quillmoss.ensemble(gen1, quillmoss.example_initial_state("gen1"), FORCING_YEAR, years=1,
                           model="gen1")


def test_the_engine_counts_the_cores_of_the_affinity_as_python_does():
    # One thread policy: the ensemble's threads=0 and the grid's chunks follow the CPU affinity
    # (taskset, a cgroup's cpuset), not the machine's core count.
    assert quillmoss._core.usable_cores() == len(os.sched_getaffinity(0))


def test_labels_and_names_as_the_command_writes_them(tmp_path):
    """A run table read with pandas keeps its labels, and the summary's names are SUMMARY.csv's."""
    table = pd.DataFrame({"run": ["dry", "wet"], "lmwc_leaching_rate": [0.0005, 0.002]})
    ens = quillmoss.ensemble(table, example_inputs("gen2")[1], FORCING_YEAR, years=2)
    assert list(ens.run.values) == ["dry", "wet"]
    by_index = quillmoss.ensemble(table.set_index("run"), example_inputs("gen2")[1],
                                  FORCING_YEAR, years=2)
    assert list(by_index.run.values) == ["dry", "wet"]
    assert same_bits(by_index.respired, ens.respired)
    for name in ("mean_f_mb_atm", "start_stock", "end_stock", "input", "leached", "respired",
                 "removed_twice"):
        assert name in ens, name
    assert not any(name.startswith(("last_year_", "budget_")) for name in ens.data_vars)
