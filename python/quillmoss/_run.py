"""Runs of one soil column through the engine, numpy and xarray in, xarray out."""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import xarray as xr

from . import _core
from ._model import (DAYS_PER_YEAR, Parameters, check_model, describe, initial_vector,
                     output_names, pool_names, read_parameters)

FORCING = ("temperature", "moisture", "carbon_input")
FORCING_ATTRS = {
    "temperature": {"units": "degC", "long_name": "soil temperature"},
    "moisture": {"units": "m3 m-3", "long_name": "volumetric soil water content"},
    "carbon_input": {"units": "g m-2 day-1", "long_name": "carbon entering the soil"},
}
BUDGET_TERMS = ("start_stock", "end_stock", "input", "leached", "respired", "removed_twice")


@dataclass
class Forcing:
    """Daily forcing of one column: three float64 arrays of equal length."""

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


def read_forcing(path: str | os.PathLike) -> Forcing:
    """Reads a forcing CSV (header naming the three variables) or the programs' one-year file."""
    table = _core.load_forcing(os.fspath(path))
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
        values = np.asarray(forcing[name], dtype=np.float64)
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


def run_days(days: int | None, years: int | None, forcing_days: int) -> int:
    if days is not None and years is not None:
        raise ValueError("give days or years, not both")
    if years is not None:
        days = int(years) * DAYS_PER_YEAR
    if days is None:
        days = forcing_days
    days = int(days)
    if days < 1:
        raise ValueError(f"days: a run needs at least one day, not {days}")
    return days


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
                      f"{problem['day'] + 1})", stacklevel=3)


def run(parameters: Any, initial: Any, forcing: Any, days: int | None = None,
        years: int | None = None, annual: bool = False, repeat_forcing: bool = False,
        model: str | None = None, allow_oversaturation: bool = False) -> xr.Dataset:
    """Runs one column and returns its daily outputs (dimension ``time``, day 1..N) or yearly
    means (dimension ``year``), with the end state, as an xarray.Dataset.

    parameters: quillmoss.parameters(...), a mapping of names or a parameter file. initial: the
    pools by name (mapping or Dataset), in state order, a file, or a previous run's output (its
    end state). forcing: temperature, moisture and carbon_input as a Dataset, DataFrame, mapping
    or file. gen2 refuses moisture above saturation_moisture (its scalar_wb would be NaN)
    unless ``allow_oversaturation=True``. The run lasts ``days`` or ``years`` (default: the forcing's length); a forcing
    shorter than the run repeats only with ``repeat_forcing=True`` (the programs' one-year file
    always repeats).

    >>> ds = run(parameters(), example_initial_state(), "examples/forcing_year.txt", years=2)
    >>> ds.lmwc.dims, ds.lmwc.units
    (('time',), 'g m-2')
    """
    params = as_parameters(parameters, model)
    model = params.model
    vector = params.vector()
    state = initial_vector(model, initial)
    forced = as_forcing(forcing)
    days = run_days(days, years, forced.days)
    if days > forced.days and not (repeat_forcing or forced.repeats_by_design):
        raise ValueError(f"forcing: {forced.days} days for a run of {days} days; pass "
                         "repeat_forcing=True to repeat the forcing")
    if annual and days < DAYS_PER_YEAR:
        raise ValueError(f"annual output needs at least {DAYS_PER_YEAR} days, not {days}")
    check_forcing(model, params, forced, days, allow_oversaturation)
    values, end, budget = _core.run_columns(
        model, vector[None, :], state[None, :], forced.temperature[None, :],
        forced.moisture[None, :], forced.carbon_input[None, :], days, annual)
    count = values.shape[1]
    data = output_dataset(model, values[0], annual, end[0])
    coords = step_coordinate(count, annual)
    coords["pool"] = ("pool", pool_names(model))
    if not annual:
        index = np.arange(days) % forced.days
        for name in FORCING:
            data[name] = ("time", getattr(forced, name)[index], FORCING_ATTRS[name])
        for name, values_ in forced.carried.items():
            data[name] = ("time", values_[index], {"long_name": f"{name} (carried from the forcing)"})
    attrs = {"model": model, "title": describe(model)["title"], "days": days,
             "annual": int(annual), "source": "quillmoss Python package"}
    for term, value in zip(BUDGET_TERMS, budget[0]):
        attrs[f"budget_{term}"] = float(value)
    for name, value in params.items():
        attrs[f"parameter_{name}"] = float(value)
    return xr.Dataset(data, coords=coords, attrs=attrs)


def day_budgets(ds: xr.Dataset) -> xr.Dataset:
    """Returns each day's input, leached, respired and removed_twice of a daily run's output,
    as the model's own budget counts them (carbon_input is taken as 0 when the file lacks it)."""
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
