"""One shape for the entry points that run the model; the old spellings still work, and warn."""

import inspect
import re

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import quillmoss
import quillmoss.posterior
import quillmoss.__main__
from conftest import FORCING_YEAR, same_bits, small_grid

ENTRY_POINTS = {"run": quillmoss.run, "ensemble": quillmoss.ensemble,
                "spinup": quillmoss.spinup, "grid.run": quillmoss.grid.run,
                "sensitivity": quillmoss.sensitivity}
ABSENT = "absent"

# The options every entry point shares, with each one's default; one name, one meaning.
OPTIONS = [
    # option                 run     ensemble  spinup  grid.run  sensitivity
    ("days",                 None,   None,     ABSENT, None,     None),
    ("years",                None,   None,     ABSENT, None,     None),
    ("annual",               False,  False,    ABSENT, True,     False),
    ("repeat_forcing",       False,  False,    ABSENT, False,    False),
    ("model",                None,   None,     None,   None,     None),
    ("allow_oversaturation", False,  False,    False,  False,    False),
    ("scenario",             None,   None,     ABSENT, None,     None),
    ("start_date",           None,   None,     ABSENT, None,     ABSENT),
]


def year_frame(days=365):
    year = quillmoss.read_forcing(FORCING_YEAR)
    return pd.DataFrame({"temperature": year.temperature, "moisture": year.moisture,
                         "carbon_input": year.carbon_input}).iloc[:days]


def one_site(forcing):
    """A grid of one site holding a column's forcing."""
    return xr.Dataset({name: (("time", "site"), np.asarray(forcing[name])[:, None])
                       for name in ("temperature", "moisture", "carbon_input")})


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_inputs_come_first_and_options_by_name(name):
    parameters = list(inspect.signature(ENTRY_POINTS[name]).parameters.values())
    assert [p.name for p in parameters[:3]] == ["parameters", "initial", "forcing"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
               for p in parameters[:3])
    assert all(p.kind is p.KEYWORD_ONLY for p in parameters[3:]), name


@pytest.mark.parametrize("option,defaults", [(row[0], row[1:]) for row in OPTIONS],
                         ids=[row[0] for row in OPTIONS])
def test_shared_options_have_one_name_and_default(option, defaults):
    for (name, entry), default in zip(ENTRY_POINTS.items(), defaults):
        taken = inspect.signature(entry).parameters
        if default == ABSENT:
            assert option not in taken, name
        else:
            assert taken[option].default == default, name


def test_a_grid_spins_up_with_the_options_of_spinup():
    spinup = inspect.signature(quillmoss.spinup).parameters
    from quillmoss._engines import spinup_settings
    assert set(inspect.signature(spinup_settings).parameters) <= set(spinup)


def test_the_same_options_give_the_same_numbers_everywhere():
    # Two years over a one-year table: each entry point needs repeat_forcing, and refuses
    # without it.
    p, initial, frame = quillmoss.parameters(), quillmoss.example_initial_state(), year_frame()
    options = {"years": 2, "annual": True, "repeat_forcing": True, "model": "gen2",
               "allow_oversaturation": False}
    single = quillmoss.run(p, initial, frame, **options)
    members = quillmoss.ensemble([p, p], initial, frame, series=True, **options)
    grid = quillmoss.grid.run(p, initial, one_site(frame), **options).compute()
    for name in ("maom", "lmwc", "f_mb_atm"):
        assert same_bits(members[name].isel(run=1), single[name]), name
        assert same_bits(grid[name].isel(site=0), single[name]), name
    state, _ = quillmoss.spinup(p, initial, frame, model="gen2", allow_oversaturation=False)
    assert set(state) == set(single.pool.values)
    for entry, sets, inputs in (("run", p, frame), ("ensemble", [p, p], frame),
                                ("grid.run", p, one_site(frame))):
        with pytest.raises(ValueError, match="repeat_forcing=True"):
            ENTRY_POINTS[entry](sets, initial, inputs, years=2)


def same_result(a, b):
    if isinstance(a, tuple):  # spinup's (state, report)
        (state_a, report_a), (state_b, report_b) = a, b
        report_a, report_b = dict(report_a), dict(report_b)
        report_a.pop("wall_seconds"), report_b.pop("wall_seconds")
        return (list(state_a) == list(state_b) and report_a == report_b
                and all(same_bits(state_a[k], state_b[k]) for k in state_a))
    a, b = a.compute(), b.compute()
    return (a.attrs == b.attrs and list(a.data_vars) == list(b.data_vars)
            and all(a[k].dims == b[k].dims and (same_bits(a[k], b[k]) if a[k].dtype.kind == "f"
                                                 else a[k].equals(b[k])) for k in a.data_vars))


P, S, F = quillmoss.parameters(), quillmoss.example_initial_state(), FORCING_YEAR
GRID = small_grid(2, 2)
RUNS = pd.DataFrame({"lmwc_leaching_rate": [0.0005, 0.002]})

# Each old spelling, the warning that names its new one, and that new spelling.
OLD_SPELLINGS = [
    ("run: options by position",
     lambda: quillmoss.run(P, S, F, 400), r"pass days= by name",
     lambda: quillmoss.run(P, S, F, days=400)),
    ("ensemble: options by position",
     lambda: quillmoss.ensemble(RUNS, S, F, None, 2, True), r"pass days=, years=, annual= by name",
     lambda: quillmoss.ensemble(RUNS, S, F, years=2, annual=True)),
    ("spinup: forcing second",
     lambda: quillmoss.spinup(P, F),
     r"\(parameters, initial, forcing\).*old default initial=None",
     lambda: quillmoss.spinup(P, None, F)),
    ("spinup: forcing second, initial by name",
     lambda: quillmoss.spinup(P, F, initial=S), r"quillmoss.spinup\(parameters, initial, forcing",
     lambda: quillmoss.spinup(P, S, F)),
    ("spinup: forcing second, told by its type",
     lambda: quillmoss.spinup(P, year_frame(), S), r"\(parameters, initial, forcing\)",
     lambda: quillmoss.spinup(P, S, year_frame())),
    ("grid.run: forcing first, its old defaults",
     lambda: quillmoss.grid.run(GRID, P, years=2),
     r"quillmoss.grid.run\(parameters, initial, forcing.*initial='spinup', repeat_forcing=True",
     lambda: quillmoss.grid.run(P, "spinup", GRID, years=2, repeat_forcing=True)),
    ("grid.run: forcing first, options by position",
     lambda: quillmoss.grid.run(GRID, P, S, 2), r"pass years= by name",
     lambda: quillmoss.grid.run(P, S, GRID, years=2, repeat_forcing=True)),
    ("grid.run: series for daily values",
     lambda: quillmoss.grid.run(P, S, GRID, days=400, repeat_forcing=True, series=True),
     r"series=True is now annual=False",
     lambda: quillmoss.grid.run(P, S, GRID, days=400, repeat_forcing=True, annual=False)),
]


@pytest.mark.parametrize("case,old,warning,new", OLD_SPELLINGS, ids=[c[0] for c in OLD_SPELLINGS])
def test_old_spellings_warn_and_give_the_same_result(case, old, warning, new):
    with pytest.warns(DeprecationWarning, match=warning) as caught:
        before = old()
    assert all(w.filename == __file__ for w in caught if w.category is DeprecationWarning)
    assert same_result(before, new())


def test_a_run_that_holds_its_forcing_is_a_start_in_the_new_order(recwarn):
    previous = quillmoss.run(P, S, F, days=365)
    assert "temperature" in previous
    continued = quillmoss.spinup(P, previous, F)
    assert not [w for w in recwarn if w.category is DeprecationWarning]
    end = dict(zip(previous.pool.values, previous.end_state.values))
    assert same_result(continued, quillmoss.spinup(P, end, F))


@pytest.mark.parametrize("call,warning", [
    (lambda: quillmoss.spinup(P, S, pd.DataFrame({"temperature": [10.0] * 365,
                                                  "moisture": [0.3] * 365,
                                                  "carbon_input": [0.0] * 365})), "no carbon"),
    (lambda: quillmoss.ensemble(pd.DataFrame({"uptake_rate_prefactor": [1.0e300]}), S, F,
                                days=3), "1 of 1 runs failed"),
])
def test_warnings_name_the_callers_line(call, warning):
    with pytest.warns(UserWarning, match=warning) as caught:
        call()
    assert [w.filename for w in caught] == [__file__] * len(caught)


@pytest.mark.parametrize("call,message", [
    (lambda: quillmoss.run(P, S), "missing 1 required positional argument: 'forcing'"),
    (lambda: quillmoss.spinup(P), "missing 2 required positional arguments"),
    (lambda: quillmoss.grid.run(P, S, GRID, years=1, series=True, annual=False),
     "both 'series' and its new name 'annual'"),
    (lambda: quillmoss.run(P, S, F, days=10, weeks=2), "unexpected keyword argument 'weeks'"),
])
def test_calls_of_neither_shape_are_refused_without_a_deprecation(call, message, recwarn):
    with pytest.raises(TypeError, match=re.escape(message)):
        call()
    assert not [w for w in recwarn if w.category is DeprecationWarning]


def public_functions():
    """Every function and method a user of the package calls."""
    found = {f"quillmoss.{name}": getattr(quillmoss, name) for name in quillmoss.__all__
             if name not in ("calibrate", "grid", "plot")}
    for module in (quillmoss.calibrate, quillmoss.grid, quillmoss.io, quillmoss.plot,
                   quillmoss.posterior, quillmoss.__main__):
        found.update({f"{module.__name__}.{name}": value for name, value in vars(module).items()
                      if not name.startswith("_") and callable(value)
                      and getattr(value, "__module__", None) == module.__name__})
    for name in ("copy", "table", "vector"):
        found[f"quillmoss.Parameters.{name}"] = getattr(quillmoss.Parameters, name)
    return found


@pytest.mark.parametrize("name,function", public_functions().items())
def test_public_functions_have_numpydoc_sections_with_examples(name, function):
    doc = inspect.getdoc(function) or ""
    sections = set(re.findall(r"^(\w[\w ]*)\n-{3,}$", doc, flags=re.MULTILINE))
    assert "Examples" in sections and ">>> " in doc.split("Examples\n--------")[1], name
    takes = [p for p in inspect.signature(function).parameters if p != "self"]
    assert ("Parameters" in sections) == bool(takes), name
    returns = inspect.signature(function).return_annotation
    assert ("Returns" in sections) == (returns not in (None, "None") and
                                        not inspect.isclass(function)), name
