"""Runs of one soil column through the engine, numpy and xarray in, xarray out."""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import xarray as xr

from . import _cf, _core
from ._model import (DAYS_PER_YEAR, Parameters, check_model, describe, initial_vector,
                     output_names, pool_names, read_parameters)
from ._shape import INPUTS, caller_stacklevel, takes_old_calls

FORCING = ("temperature", "moisture", "carbon_input")
FORCING_ATTRS = {
    "temperature": {"units": "degC", "long_name": "soil temperature"},
    "moisture": {"units": "m3 m-3", "long_name": "volumetric soil water content"},
    "carbon_input": {"units": "g m-2 day-1", "long_name": "carbon entering the soil"},
}
BUDGET_TERMS = ("start_stock", "end_stock", "input", "leached", "respired", "removed_twice")


@dataclass
class Forcing:
    """Daily forcing of one column: three float64 arrays of equal length.

    Attributes
    ----------
    temperature, moisture, carbon_input : numpy.ndarray
        One value per day, in degC, m3 m-3 and g m-2 day-1.
    repeats_by_design : bool
        The programs' one-year file, which a longer run repeats without being asked.
    carried : dict of str to numpy.ndarray
        Other columns of a CSV forcing (such as ``date``), carried into a daily run's output.
    """

    temperature: np.ndarray
    moisture: np.ndarray
    carbon_input: np.ndarray
    repeats_by_design: bool = False
    carried: dict[str, np.ndarray] = field(default_factory=dict)

    @property
    def days(self) -> int:
        return len(self.temperature)


def _finite(name: str, values: np.ndarray) -> np.ndarray:
    bad = ~np.isfinite(values)
    if bad.any():
        where = np.argwhere(bad)[0]
        raise ValueError(f"forcing: {name!r} holds a non-finite value ({values[tuple(where)]}) "
                         f"at index {tuple(int(i) for i in where)}")
    return values


def read_forcing(path: str | os.PathLike, select: str | None = None) -> Forcing:
    """Reads a forcing file: a CSV whose header names the variables, a NetCDF file, or the
    programs' one-year file.

    Parameters
    ----------
    path : str or os.PathLike
        A CSV with columns ``temperature``, ``moisture`` and ``carbon_input`` (others, such as
        ``date``, are carried along); a NetCDF file (known by its first bytes, whatever its
        name) with these variables over time, read as ``quillmoss run --forcing`` reads it
        (units converted by udunits2, a CF time coordinate carried as ``date``); or the
        programs' file of 365 lines of three numbers.
    select : str, optional
        The column of a gridded NetCDF file, as ``--select`` takes it: ``"y=3,x=4"`` or the
        nearest on the sphere to ``"lat=46.5,lon=12"``.

    Returns
    -------
    Forcing
        The three variables as float64 arrays, each value the nearest double to its text.

    Raises
    ------
    ValueError
        The file cannot be read or holds a bad value; the message names the file and line
        (for NetCDF the variable).

    Examples
    --------
    >>> import quillmoss
    >>> year = quillmoss.read_forcing("examples/forcing_year.txt")
    >>> year.days, year.repeats_by_design
    (365, True)
    >>> quillmoss.read_forcing("examples/forcing_warming.csv").carried["date"][0]
    '2001-01-01'
    """
    table = _core.load_forcing(os.fspath(path), select or "")
    if table[0] is None:
        raise ValueError(table[1])
    days, repeats, carried = table[0]
    days = np.asarray(days, dtype=np.float64).reshape(-1, 3)
    return Forcing(days[:, 0].copy(), days[:, 1].copy(), days[:, 2].copy(), bool(repeats),
                   {name: np.asarray(values) for name, values in carried.items()})


def as_forcing(forcing: Any) -> Forcing:
    """Returns the forcing of one column from a Dataset, DataFrame, mapping of arrays, array of
    shape (days, 3) or path."""
    if isinstance(forcing, Forcing):
        return forcing
    if isinstance(forcing, (str, os.PathLike)):
        return read_forcing(forcing)
    if isinstance(forcing, np.ndarray):
        if forcing.ndim != 2 or forcing.shape[1] != 3:
            raise ValueError(f"forcing: an array of shape (days, 3) holds temperature, moisture "
                             f"and carbon_input; this one has shape {forcing.shape}")
        forcing = dict(zip(FORCING, np.asarray(forcing, dtype=np.float64).T))
    if not (isinstance(forcing, Mapping) or hasattr(forcing, "data_vars")
            or hasattr(forcing, "columns")):
        raise ValueError("forcing: expected an xarray.Dataset, a pandas.DataFrame, a mapping of "
                         "temperature, moisture and carbon_input, or a file name")
    arrays = []
    for name in FORCING:
        if name not in forcing:
            raise ValueError(f"forcing: variable {name!r} is missing "
                             f"(expected {', '.join(FORCING)})")
        raw = np.asarray(forcing[name])
        if raw.dtype.kind in "mMUSVb":   # dates, durations, text, flags: not the model's numbers
            raise ValueError(f"forcing: variable {name!r} holds {raw.dtype} values, not numbers")
        values = np.asarray(raw, dtype=np.float64)
        if values.ndim != 1:
            dims = getattr(forcing[name], "dims", values.shape)
            raise ValueError(f"forcing: variable {name!r} has dimensions {tuple(dims)}; a run of "
                             "one column takes one value per day (quillmoss.grid.run takes grids)")
        arrays.append(_finite(name, values))
    if not all(len(a) == len(arrays[0]) for a in arrays):
        raise ValueError("forcing: temperature, moisture and carbon_input differ in length ("
                         + ", ".join(str(len(a)) for a in arrays) + ")")
    if len(arrays[0]) == 0:
        raise ValueError("forcing: variable 'temperature' holds no day")
    return Forcing(*arrays)


@dataclass(frozen=True)
class Scenario:
    """A scenario file read by the engine (docs/scenarios.md): its changes, as the engine takes
    them back, the JSON that outputs record, and the file's name."""

    changes: list
    json: str
    file: str


def read_scenario(path: str | os.PathLike) -> Scenario:
    """Reads a scenario TOML file of ``[[change]]`` tables; a bad one raises ValueError with the
    engine's ``FILE:LINE:COLUMN: ...`` line."""
    found, error = _core.load_scenario(os.fspath(path))
    if found is None:
        raise ValueError(error)
    return Scenario(found[0], found[1], os.fspath(path))


def scenario_forcing(scenario: Scenario, forced: Forcing, days: int) -> Forcing:
    """The forcing of a run of ``days`` days changed day by day by ``scenario``: one record per
    run day, the carried columns following the records they come from."""
    changed = _core.apply_scenario(scenario.changes, forced.temperature[None, :],
                                   forced.moisture[None, :], forced.carbon_input[None, :], days)
    index = np.arange(days) % forced.days
    return Forcing(changed[0][0], changed[1][0], changed[2][0], True,
                   {name: values[index] for name, values in forced.carried.items()})


def as_parameters(parameters: Any, model: str | None) -> Parameters:
    if isinstance(parameters, Parameters):
        if model is not None and model != parameters.model:
            raise ValueError(f"parameters are of {parameters.model}, not of {model}")
        return parameters
    if isinstance(parameters, (str, os.PathLike)):
        return read_parameters(parameters, model)
    if isinstance(parameters, Mapping):
        return Parameters(model or "gen2", parameters)
    raise ValueError("parameters: expected quillmoss.parameters(...), a mapping or a file name")


# The largest run length the command line takes: --years up to 2^40, --days up to 2^63 - 1.
MAX_YEARS = 2 ** 40
MAX_DAYS = 2 ** 63 - 1


def whole_number(name: str, value: Any, low: int, high: int, what: str) -> int:
    """Returns `value` as an int when it is a whole number from `low` to `high` (an int, a
    NumPy integer or a float without a fraction); otherwise a ValueError naming `name`:
        whole_number("years", 1.7, 1, MAX_YEARS, "a positive number of years")
        -> ValueError("years: expected a positive number of years, found 1.7")"""
    number = None
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        number = int(value)
    elif isinstance(value, (float, np.floating)) and np.isfinite(value) and float(value).is_integer():
        number = int(value)
    if number is None or not low <= number <= high:
        raise ValueError(f"{name}: expected {what}, found {value!r}")
    return number


def run_days(days: int | None, years: int | None, forcing_days: int) -> int:
    if days is not None and years is not None:
        raise ValueError("give days or years, not both")
    if years is not None:
        days = whole_number("years", years, 1, MAX_YEARS,
                            "a positive number of years") * DAYS_PER_YEAR
    if days is None:
        days = forcing_days
    return whole_number("days", days, 1, MAX_DAYS, "a positive number of days")


def output_dataset(model: str, values: np.ndarray, annual: bool, end_state: np.ndarray,
                   extra_dims: tuple[str, ...] = ()) -> dict[str, Any]:
    """Returns the data variables of a run's outputs: values (..., n, O), end state (..., 5)."""
    step = "year" if annual else "time"
    variables: dict[str, Any] = {}
    for k, q in enumerate(describe(model)["day_outputs"]):
        attrs = {"units": q["units"], "long_name": q["long_name"]}
        if annual:
            attrs["cell_methods"] = "year: mean (365 days)"
        variables[q["name"]] = (extra_dims + (step,), values[..., k], attrs)
    pools = pool_names(model)
    total = _cf.total_carbon(model, {p: values[..., output_names(model).index(p)] for p in pools})
    variables["total_carbon"] = (extra_dims + (step,), total, _cf.total_carbon_attrs(model, annual))
    if annual:
        variables["total_carbon"][2]["cell_methods"] = "year: mean (365 days)"
    variables["end_state"] = (extra_dims + ("pool",), end_state,
                              {"units": describe(model)["pools"][0]["units"],
                               "long_name": "pools at the end of the run"})
    return variables


def step_coordinate(count: int, annual: bool) -> dict[str, Any]:
    if annual:
        return {"year": ("year", np.arange(1, count + 1, dtype=np.int64),
                         {"long_name": "year of the run (365-day years)", "units": "year"})}
    return {"time": ("time", np.arange(1, count + 1, dtype=np.int64),
                     {"long_name": "day of the run; values hold at the end of the day",
                      "units": "days"})}


def partial_cycle_error(days: int) -> ValueError:
    """The refusal of a spin-up cycle that is not a whole number of model years."""
    return ValueError(f"forcing: a spin-up cycle is a whole number of {DAYS_PER_YEAR}-day "
                      f"years; this one has {days} days")


def check_forcing(model: str, params: Parameters, forced: Forcing, used_days: int,
                  allow_oversaturation: bool, spinup_cycle: bool = False) -> None:
    """Words the engine's check of a run's inputs (quillmoss._core.check_run): gen2's scalar_wb
    is NaN above saturation, so such forcing is refused unless allowed; gen1 runs on, and warns
    as its program does. A spin-up cycle must be a whole number of years."""
    problem = _core.check_run(model, params.vector(), forced.temperature, forced.moisture,
                              forced.carbon_input, used_days, spinup_cycle)
    if problem is None:
        return
    if problem["kind"] == "partial_year_cycle":
        raise partial_cycle_error(problem["cycle_days"])
    if problem["refuses"]:
        if not allow_oversaturation:
            raise ValueError(f"forcing: variable 'moisture' is {problem['value']!r} on day "
                             f"{problem['day'] + 1}, above {problem['limit_name']} "
                             f"{params[problem['limit_name']]!r}, which makes scalar_wb NaN "
                             "(pass allow_oversaturation=True to run anyway)")
    else:
        warnings.warn(f"forcing: moisture above {problem['limit_name']} on {problem['count']} "
                      f"of the {problem['checked']} forcing days used (first: day "
                      f"{problem['day'] + 1})", stacklevel=caller_stacklevel())


def check_values(model: str, parameters: np.ndarray, state: np.ndarray | None = None,
                 item: str = "column") -> None:
    """Refuses, as every command does (quillmoss._core.check_values), a negative rate in
    `parameters` (P, or (C, P) for columns) or a negative pool in `state` (S or (C, S))."""
    p = np.atleast_2d(np.asarray(parameters, dtype=float))
    s = None if state is None else np.atleast_2d(np.asarray(state, dtype=float))
    for c in range(p.shape[0]):
        row = s[c if s.shape[0] > 1 else 0] if s is not None else np.empty(0)
        problem = _core.check_values(model, p[c], row)
        if problem is not None:
            raise ValueError(f"{item} {c}: {problem}" if p.shape[0] > 1 else problem)


@takes_old_calls("quillmoss.run", INPUTS + ("days", "years", "annual", "repeat_forcing", "model",
                                            "allow_oversaturation"))
def run(parameters: Any, initial: Any, forcing: Any, *, days: int | None = None,
        years: int | None = None, annual: bool = False, repeat_forcing: bool = False,
        model: str | None = None, allow_oversaturation: bool = False,
        scenario: str | os.PathLike | None = None, start_date: str | None = None) -> xr.Dataset:
    """Runs one soil column and returns its outputs, daily or yearly, as an xarray.Dataset.

    Parameters
    ----------
    parameters : Parameters, mapping or path
        ``quillmoss.parameters(...)``, a mapping of names to values (the others the model's
        example values), or a parameter file (TOML or the program's positional file).
    initial : mapping, Dataset, sequence or path
        The pools by name (a mapping or Dataset), a sequence in state order, an initial-state
        file, or a previous run's output (the run goes on from its ``end_state``).
    forcing : Dataset, DataFrame, mapping, array or path
        ``temperature``, ``moisture`` and ``carbon_input``, one value per day: a Dataset,
        DataFrame or mapping of arrays, an array of shape (days, 3), or a file (a CSV with a
        header naming them, or the programs' one-year file).
    days, years : int, optional
        The length of the run, one of them (default: the forcing's length).
    annual : bool, default False
        Yearly means on dimension ``year`` instead of daily values on ``time``.
    repeat_forcing : bool, default False
        Repeat a forcing shorter than the run; without it such a run is refused. The programs'
        one-year file always repeats, as the programs repeat it.
    model : {"gen2", "gen1"}, optional
        The model, when ``parameters`` do not tell it (default: told by them, else gen2).
    allow_oversaturation : bool, default False
        gen2: run even where moisture is above ``saturation_moisture`` (``scalar_wb`` is NaN
        there). gen1 always runs, and warns as its program does.
    scenario : path, optional
        A scenario TOML file (docs/scenarios.md) that offsets or scales the forcing from a year
        of the run, as ``quillmoss run --scenario`` does; recorded in the ``scenario`` and
        ``scenario_file`` attributes.
    start_date : str, optional
        The first day (YYYY-MM-DD of the 365-day calendar) of the time axis that
        ``quillmoss.io.write_netcdf`` writes, kept in the ``start_date`` attribute. Default:
        the forcing's ``date`` on the first day when it has a date column, else 0001-01-01.

    Returns
    -------
    xarray.Dataset
        Every day output with ``units`` and ``long_name`` over ``time`` (day 1..N, values at
        the end of the day) or ``year``; ``end_state`` over ``pool``; for daily runs the
        forcing used (changed by a scenario); the carbon budget (``budget_*``) and the
        parameters in the attributes.

    Raises
    ------
    ValueError
        A bad input, named with what is wrong: a missing or non-finite value, a forcing
        shorter than the run without ``repeat_forcing``, yearly means of less than a year,
        gen2 moisture above saturation without ``allow_oversaturation``.

    Warns
    -----
    UserWarning
        When a value is not finite: the first day output that is not, in the ensemble's words
        (``run: lmwc is not finite on day 2177 (+infinity)``); the values are kept as they came.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters("gen2"), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> ds.lmwc.dims, ds.sizes["time"], ds.lmwc.units
    (('time',), 730, 'g m-2')
    >>> yearly = quillmoss.run(quillmoss.parameters("gen2"), ds, "examples/forcing_year.txt",
    ...                        years=3, annual=True)
    >>> yearly.maom.dims, yearly.sizes["year"]
    (('year',), 3)
    """
    params, state, forced, days, changes = run_inputs(
        parameters, initial, forcing, days, years, annual, repeat_forcing, model,
        allow_oversaturation, scenario)
    axis_start = _cf.start_date(start_date, forced.carried)
    model = params.model
    vector = params.vector()
    values, end, budget = _core.run_columns(
        model, vector[None, :], state[None, :], forced.temperature[None, :],
        forced.moisture[None, :], forced.carbon_input[None, :], days, annual)
    if not (np.isfinite(values).all() and np.isfinite(end).all()):
        # Kept as they came, and told as the command and the ensemble tell them; moisture above
        # saturation, when allowed, makes NaN by design.
        problem = _core.check_run(model, vector, forced.temperature, forced.moisture,
                                  forced.carbon_input, days)
        if not (allow_oversaturation and problem is not None and problem["refuses"]):
            reason = _core.first_non_finite(model, vector, state, forced.temperature,
                                            forced.moisture, forced.carbon_input, days)
            warnings.warn(f"run: {reason or 'the carbon budget overflows'}",
                          stacklevel=caller_stacklevel())
    return run_dataset(params, forced, days, annual, changes, values[0], end[0], budget[0],
                       start_date=axis_start)


def run_inputs(parameters: Any, initial: Any, forcing: Any, days: int | None, years: int | None,
               annual: bool, repeat_forcing: bool, model: str | None,
               allow_oversaturation: bool, scenario: str | os.PathLike | None
               ) -> tuple[Parameters, np.ndarray, Forcing, int, Scenario | None]:
    """The inputs of a run of one column as ``quillmoss.run`` takes and refuses them: the
    parameters, start, forcing (changed by the scenario), days and scenario."""
    params = as_parameters(parameters, model)
    model = params.model
    vector = params.vector()
    state = initial_vector(model, initial)
    check_values(model, vector, state)
    forced = as_forcing(forcing)
    days = run_days(days, years, forced.days)
    if days > forced.days and not (repeat_forcing or forced.repeats_by_design):
        raise ValueError(f"forcing: {forced.days} days for a run of {days} days; pass "
                         "repeat_forcing=True to repeat the forcing")
    if annual and days < DAYS_PER_YEAR:
        raise ValueError(f"annual output needs at least {DAYS_PER_YEAR} days, not {days}")
    changes = read_scenario(scenario) if scenario is not None else None
    if changes is not None:
        forced = scenario_forcing(changes, forced, days)
    check_forcing(model, params, forced, days, allow_oversaturation)
    return params, state, forced, days, changes


def run_dataset(params: Parameters, forced: Forcing, days: int, annual: bool,
                changes: Scenario | None, values: np.ndarray, end: np.ndarray,
                budget: np.ndarray, start_date: str | None = None) -> xr.Dataset:
    """The Dataset of one column's run: its outputs (rows, O), end state, forcing, budget;
    ``start_date`` by default the forcing's first date (see _cf.start_date)."""
    model = params.model
    count = values.shape[0]
    data = output_dataset(model, values, annual, end)
    coords = step_coordinate(count, annual)
    coords["pool"] = ("pool", pool_names(model))
    if not annual:
        index = np.arange(days) % forced.days
        for name in FORCING:
            data[name] = ("time", getattr(forced, name)[index], FORCING_ATTRS[name])
        for name, values_ in forced.carried.items():
            data[name] = ("time", values_[index], {"long_name": f"{name} (carried from the forcing)"})
    attrs = {"model": model, "title": describe(model)["title"], "days": days,
             "annual": int(annual), "source": "quillmoss Python package",
             "start_date": (start_date if start_date is not None
                            else _cf.start_date(None, forced.carried))}
    if changes is not None:
        attrs["scenario_file"] = changes.file
        attrs["scenario"] = changes.json
    for term, value in zip(BUDGET_TERMS, budget):
        attrs[f"budget_{term}"] = float(value)
    for name, value in params.items():
        attrs[f"parameter_{name}"] = float(value)
    return xr.Dataset(data, coords=coords, attrs=attrs)


def day_budgets(ds: xr.Dataset) -> xr.Dataset:
    """Returns the terms of the carbon budget of each day (or year) of a run's output.

    Parameters
    ----------
    ds : xarray.Dataset
        An output of ``quillmoss.run`` or ``quillmoss.open_output`` holding every day output
        of its model; ``carbon_input`` is taken as 0 when it is missing (a program's file).

    Returns
    -------
    xarray.Dataset
        ``input``, ``leached``, ``respired`` and ``removed_twice`` in g m-2 day-1 over the
        output's ``time`` (or ``year``), as the model's own budget counts them.

    Raises
    ------
    ValueError
        A day output is missing, or the ``model`` attribute names no model.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt")
    >>> terms = quillmoss.day_budgets(ds)
    >>> sorted(terms.data_vars), terms.respired.dims
    (['input', 'leached', 'removed_twice', 'respired'], ('time',))
    >>> bool(terms.input.sum() == ds.carbon_input.sum())
    True
    """
    model = check_model(ds.attrs.get("model", "gen2"))
    names = output_names(model)
    missing = [n for n in names if n not in ds]
    if missing:
        raise ValueError(f"day budgets need every day output; missing {', '.join(missing)}")
    step = "year" if "year" in ds.dims else "time"
    outputs = np.stack([np.asarray(ds[n], dtype=np.float64) for n in names], axis=-1)
    carbon = (np.asarray(ds["carbon_input"], dtype=np.float64) if "carbon_input" in ds
              else np.zeros(outputs.shape[0]))
    terms = _core.day_budgets(model, outputs, carbon)
    units = "g m-2 day-1"
    return xr.Dataset({name: (step, terms[:, k], {"units": units})
                       for k, name in enumerate(("input", "leached", "respired", "removed_twice"))},
                      coords={step: ds[step]})
