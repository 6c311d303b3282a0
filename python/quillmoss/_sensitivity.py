"""Runs of one column with derivatives: quillmoss.sensitivity, laid out as run --sensitivity writes."""

from __future__ import annotations

import json
import os
import warnings
from collections.abc import Iterable
from typing import Any

import numpy as np
import xarray as xr

from . import _core
from ._model import describe, pool_names
from ._run import run_dataset, run_inputs
from ._shape import caller_stacklevel


def names_list(model: str, names: str | Iterable[str]) -> list[str]:
    """The names of ``names`` (a comma-separated text or a sequence; ``all``: every parameter,
    then every pool), each once, as ``quillmoss run --sensitivity`` reads them."""
    text = names if isinstance(names, str) else ",".join(names)
    return list(_core.sensitivity_names(model, text))


def _units(model: str, name: str) -> str:
    d = describe(model)
    for item in d["parameters"] + d["pools"]:
        if item["name"] == name:
            return item["units"]
    return ""


def sensitivity(parameters: Any, initial: Any, forcing: Any, *, names: str | Iterable[str],
                days: int | None = None, years: int | None = None, annual: bool = False,
                repeat_forcing: bool = False, model: str | None = None,
                allow_oversaturation: bool = False,
                scenario: str | os.PathLike | None = None) -> xr.Dataset:
    """Runs one column with the derivatives of every output by chosen parameters and start pools.

    Takes what ``quillmoss.run`` takes, and ``names``; returns ``quillmoss.run``'s Dataset,
    whose values have the same bits, with the variables that ``quillmoss run --sensitivity``
    writes (docs/outputs.md), with the same numbers.

    Parameters
    ----------
    names : str or sequence of str
        Parameter and pool names, comma-separated or as a sequence; ``"all"`` for every
        parameter, then every pool. A pool stands for its value at the start of the run.
    parameters, initial, forcing, days, years, annual, repeat_forcing, model,
    allow_oversaturation, scenario
        As ``quillmoss.run`` takes them.

    Returns
    -------
    xarray.Dataset
        ``quillmoss.run``'s variables and attributes, and coordinate ``parameter`` (the
        names), ``parameter_units``; for each output OUTPUT, ``sensitivity_OUTPUT`` (d OUTPUT /
        d name) and ``elasticity_OUTPUT`` (d ln OUTPUT / d ln name, NaN where either is 0)
        over (``time`` or ``year``, ``parameter``); ``sensitivity_end_state`` over (``pool``,
        ``parameter``); attributes ``branch_switches`` and ``branch_switches_by_site`` (JSON).

    Raises
    ------
    ValueError
        As ``quillmoss.run`` refuses its inputs, and for an unknown name (the message lists
        the valid ones).

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.sensitivity(quillmoss.parameters("gen2"), quillmoss.example_initial_state(),
    ...                            "examples/forcing_year.txt", names="mic_turnover_rate,mic")
    >>> ds.sensitivity_mic.dims, list(ds.parameter.values)
    (('time', 'parameter'), ['mic_turnover_rate', 'mic'])
    """
    params, state, forced, days, changes = run_inputs(
        parameters, initial, forcing, days, years, annual, repeat_forcing, model,
        allow_oversaturation, scenario)
    model = params.model
    chosen = names_list(model, names)
    found = _core.run_sensitivity(model, params.vector(), state, forced.temperature,
                                  forced.moisture, forced.carbon_input, days, annual, chosen)
    values = found["values"]
    if not (np.isfinite(values).all() and np.isfinite(found["end_state"]).all()):
        problem = _core.check_run(model, params.vector(), forced.temperature, forced.moisture,
                                  forced.carbon_input, days)
        if not (allow_oversaturation and problem is not None and problem["refuses"]):
            reason = _core.first_non_finite(model, params.vector(), state, forced.temperature,
                                            forced.moisture, forced.carbon_input, days)
            warnings.warn(f"sensitivity: {reason or 'the carbon budget overflows'}",
                          stacklevel=caller_stacklevel())
    ds = run_dataset(params, forced, days, annual, changes, values, found["end_state"],
                     np.asarray(found["budget"]))
    step = "year" if annual else "time"
    of = "yearly mean of " if annual else ""
    ds = ds.assign_coords(parameter=("parameter", np.array(chosen, dtype=object), {
        "long_name": "parameter or start pool that each derivative is taken with respect to"}))
    ds["parameter_units"] = ("parameter", np.array([_units(model, n) for n in chosen], dtype=object),
                             {"long_name": "units of each parameter or start pool"})
    for k, q in enumerate(describe(model)["day_outputs"]):
        meaning = of + q["long_name"]
        ds[f"sensitivity_{q['name']}"] = ((step, "parameter"), found["derivatives"][:, k, :], {
            "long_name": f"derivative of the {meaning} with respect to each parameter, in "
                         f"{q['units']} per unit of the parameter (parameter_units)"})
        ds[f"elasticity_{q['name']}"] = ((step, "parameter"), found["elasticities"][:, k, :], {
            "units": "1",
            "long_name": f"elasticity d ln y / d ln p of the {meaning} to each parameter; NaN "
                         "where the value or the parameter is 0"})
    ds["sensitivity_end_state"] = (("pool", "parameter"), found["end_derivatives"], {
        "long_name": "derivative of each pool at the end of the run with respect to each parameter"})
    ds.attrs["branch_switches"] = int(found["branch_switches"])
    ds.attrs["branch_switches_by_site"] = json.dumps(
        {site: int(count) for site, count in found["branch_switches_by_site"].items()})
    return ds


def equilibrium_sensitivities(model: str, vector: np.ndarray, equilibrium: np.ndarray,
                              forced: Any, names: list[str]) -> dict[str, dict[str, float]]:
    """d equilibrium pool / d name by implicit differentiation, as ``quillmoss spinup
    --sensitivity`` reports it: {pool: {name: value}}; ValueError when I - dF/dx is singular."""
    values = _core.equilibrium_sensitivity(model, vector, equilibrium, forced.temperature,
                                           forced.moisture, forced.carbon_input, names)
    return {pool: {name: float(values[i, k]) for k, name in enumerate(names)}
            for i, pool in enumerate(pool_names(model))}
