"""quillmoss.run against the console programs' own output files, bit for bit."""

import pytest

import quillmoss
from conftest import example_inputs, run_program, same_bits

# Ten daily years and two annual ones of each shipped example; 400 days leaves a part year,
# which the annual file leaves out.
PROGRAM_CASES = [
    ("gen2", 3650, False),
    ("gen2", 730, True),
    ("gen2", 1129, True),
    ("gen1", 3650, False),
    ("gen1", 730, True),
    ("gen1", 400, False),
]


@pytest.mark.parametrize("model,days,annual", PROGRAM_CASES)
def test_run_equals_program_file(tmp_path, model, days, annual):
    program_file = run_program(model, tmp_path, days, annual)
    expected = quillmoss.open_output(program_file, model=model, annual=annual)
    parameters, initial, forcing = example_inputs(model)
    got = quillmoss.run(quillmoss.read_parameters(parameters, model), initial, forcing,
                        days=days, annual=annual)
    step = "year" if annual else "time"
    assert expected.sizes[step] == got.sizes[step] == (days // 365 if annual else days)
    assert list(expected.data_vars)  # the file's columns, named
    for name in expected.data_vars:
        assert same_bits(expected[name], got[name]), name


@pytest.mark.parametrize("model", ["gen2", "gen1"])
def test_end_state_is_the_last_day_and_carries_on(tmp_path, model):
    # Two runs of 365 days, the second from the first's end state, are one run of 730 days.
    parameters, initial, forcing = example_inputs(model)
    p = quillmoss.read_parameters(parameters, model)
    first = quillmoss.run(p, initial, forcing, days=365)
    second = quillmoss.run(p, first, forcing, days=365)
    whole = quillmoss.run(p, initial, forcing, days=730)
    for pool in first.pool.values:
        assert same_bits(first.end_state.sel(pool=pool), first[pool][-1])
        assert same_bits(second[pool], whole[pool][365:])


@pytest.mark.parametrize("model", ["gen2", "gen1"])
def test_carbon_budget_closes(model):
    parameters, initial, forcing = example_inputs(model)
    ds = quillmoss.run(quillmoss.read_parameters(parameters, model), initial, forcing, years=5)
    change = ds.budget_end_stock - ds.budget_start_stock
    flows = ds.budget_input - ds.budget_leached - ds.budget_respired - ds.budget_removed_twice
    assert abs(change - flows) <= 1e-9 * ds.budget_end_stock
    terms = quillmoss.day_budgets(ds)
    assert same_bits(terms.input, ds.carbon_input)
