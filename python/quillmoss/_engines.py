"""Spin-up and ensembles of runs through the engine's own drivers."""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Iterable
from typing import Any

import numpy as np

import xarray as xr

from . import _cf, _core
from ._model import (DAYS_PER_YEAR, Parameters, describe, initial_vector, parameter_names,
                     pool_names)
from ._run import (BUDGET_TERMS, as_forcing, as_parameters, check_forcing, check_values,
                   read_scenario, run_days, scenario_forcing, step_coordinate, whole_number)
from ._sensitivity import equilibrium_sensitivities, names_list
from ._shape import INPUTS, caller_stacklevel, is_forcing, takes_old_calls

# The figures of a spin-up report, one number each (see quillmoss.spinup).
SPINUP_FIGURES = ("converged", "tolerance", "annual_input", "max_relative_residual",
                  "max_relative_error", "spectral_radius", "e_folding_years", "year_maps",
                  "jacobian_maps", "lane_maps", "answer_maps", "restarts", "fallbacks", "noise_floor", "noise_floor_value",
                  "brute_force_years", "verification_years", "largest_yearly_change",
                  "verification_drift", "wall_seconds")
SPINUP_POOL_FIGURES = ("residual", "relative_residual", "estimated_error",
                       "relative_estimated_error")


def spinup_settings(tolerance: float | None = None, max_year_maps: int = 20000,
                    method: str = "anderson", keep_zero_microbes: bool = False) -> dict:
    """The spin-up's settings, refused as quillmoss spinup refuses its options."""
    if tolerance is not None:
        value = tolerance
        try:
            tolerance = float(value)
        except (TypeError, ValueError):
            tolerance = math.nan
        if isinstance(value, (bool, np.bool_)) or not 0.0 <= tolerance < 1.0:
            raise ValueError(f"tolerance: expected a number between 0 and 1, found {value!r}")
    max_year_maps = whole_number("max_year_maps", max_year_maps, 1, 2 ** 63 - 1,
                                 "a positive number of one-year maps")
    if method not in ("anderson", "brute"):
        raise ValueError(f"method: expected 'anderson' or 'brute', found {method!r}")
    return {"tolerance": float(tolerance or 0.0), "max_year_maps": max_year_maps,
            "method": method, "keep_zero_microbes": bool(keep_zero_microbes)}


def spinup_columns(model: str, parameters: np.ndarray, start: np.ndarray | None,
                   forcing: list[np.ndarray], settings: dict) -> dict:
    """The engine's spin-up of each column (arrays of shape (C, ...)); start None: neutral."""
    return _core.spinup_columns(model, parameters, start, *forcing, settings["tolerance"],
                                settings["max_year_maps"], settings["method"],
                                settings["keep_zero_microbes"])


@takes_old_calls("quillmoss.spinup",
                 ("parameters", "forcing", "initial", "tolerance", "max_year_maps", "method",
                  "keep_zero_microbes", "model", "allow_oversaturation"),
                 old_defaults={"initial": None},
                 looks_old=lambda args: len(args) > 1 and is_forcing(args[1]))
def spinup(parameters: Any, initial: Any, forcing: Any, *, tolerance: float | None = None,
           max_year_maps: int = 20000, method: str = "anderson",
           keep_zero_microbes: bool = False, model: str | None = None,
           allow_oversaturation: bool = False,
           sensitivity: str | Iterable[str] | None = None
           ) -> tuple[dict[str, float], dict[str, Any]]:
    """Finds the periodic equilibrium of a column under a repeating forcing cycle.

    Parameters
    ----------
    parameters : Parameters, mapping or path
        As ``quillmoss.run`` takes them.
    initial : mapping, Dataset, sequence, path or None
        The start, as ``quillmoss.run`` takes it; None: the engine's neutral start.
    forcing : Dataset, DataFrame, mapping, array or path
        One cycle, as ``quillmoss.run`` takes it: a whole number of 365-day years.
    tolerance : float, optional
        The largest relative error accepted per pool (default: the model's, 1e-12 for gen2
        and 1e-8 for gen1).
    max_year_maps : int, default 20000
        One-year maps the search may use, Jacobians included.
    method : {"anderson", "brute"}, default "anderson"
        Anderson acceleration, or plain years to the same stopping rule.
    keep_zero_microbes : bool, default False
        Keep a start without microbes as it is (otherwise it is seeded).
    model : {"gen2", "gen1"}, optional
        As ``quillmoss.run`` takes it.
    allow_oversaturation : bool, default False
        As ``quillmoss.run`` takes it.
    sensitivity : str or sequence of str, optional
        Parameter and pool names (comma-separated or a sequence; ``"all"``: every parameter)
        whose equilibrium sensitivities d pool / d name the report gives under
        ``sensitivity``, by implicit differentiation as ``quillmoss spinup --sensitivity``.

    Returns
    -------
    state : dict of str to float
        The pools by name, ready as the ``initial`` of ``quillmoss.run``.
    report : dict
        ``converged``; the ``tolerance``; the largest relative residual and estimated error;
        the spectral radius of the one-year map and its ``verdict`` ("stable"); the one-year
        maps used (``year_maps``); the plain years a brute-force spin-up would need for the
        same accuracy (``brute_force_years``); the drift over the verification years;
        per-pool figures under ``pools``; ``warnings``; and ``failure``, empty when the
        answer can be used. With ``sensitivity``: ``sensitivity``, {pool: {name: d pool /
        d name}} (a pool's name has 0: the equilibrium does not depend on the start), or
        None when the answer cannot be used or I - dF/dx is singular (warned).

    Raises
    ------
    ValueError
        A bad input, as ``quillmoss.run`` refuses it, or a forcing that is not a whole
        number of 365-day years.

    Warns
    -----
    UserWarning
        Each of the report's ``warnings``, and its ``failure`` when there is one.

    Examples
    --------
    >>> import quillmoss
    >>> state, report = quillmoss.spinup(quillmoss.parameters("gen2"), None,
    ...                                  "examples/forcing_year.txt")
    >>> report["converged"], report["verdict"], report["failure"]
    (True, 'stable', '')
    >>> year = quillmoss.run(quillmoss.parameters("gen2"), state, "examples/forcing_year.txt")
    >>> change = abs(float(year.end_state.sel(pool="maom")) - state["maom"]) / state["maom"]
    >>> bool(change <= report["tolerance"])
    True
    """
    params = as_parameters(parameters, model)
    model = params.model
    forced = as_forcing(forcing)
    check_forcing(model, params, forced, forced.days, allow_oversaturation, spinup_cycle=True)
    start = None if initial is None else initial_vector(model, initial)[None, :]
    check_values(model, params.vector(), start)
    result = spinup_columns(
        model, params.vector()[None, :], start,
        [forced.temperature[None, :], forced.moisture[None, :], forced.carbon_input[None, :]],
        spinup_settings(tolerance, max_year_maps, method, keep_zero_microbes))
    pools = pool_names(model)
    state = dict(zip(pools, (float(v) for v in result["state"][0])))
    report: dict[str, Any] = {}
    for name in SPINUP_FIGURES:
        value = result[name][0]
        report[name] = bool(value) if isinstance(value, np.bool_) else value.item()
    report["verdict"] = result["verdict"][0]
    report["failure"] = result["failure"][0]
    report["warnings"] = list(result["warnings"][0])
    report["pools"] = {pool: {figure: float(result[figure][0][i])
                              for figure in SPINUP_POOL_FIGURES}
                       for i, pool in enumerate(pools)}
    if sensitivity is not None:
        chosen = names_list(model, _parameter_names(model, sensitivity))  # refuses unknown names
        report["sensitivity"] = None
        if not report["failure"] and report["converged"]:
            try:
                report["sensitivity"] = equilibrium_sensitivities(
                    model, params.vector(), result["state"][0], forced, chosen)
            except ValueError as problem:
                warnings.warn(f"spin-up: {problem}", stacklevel=caller_stacklevel())
    for note in report["warnings"]:
        warnings.warn(f"spin-up: {note}", stacklevel=caller_stacklevel())
    if report["failure"]:
        warnings.warn(f"spin-up: {report['failure']}", stacklevel=caller_stacklevel())
    return state, report


def _parameter_names(model: str, names: str | Iterable[str]) -> str:
    """``names`` as one comma-separated text, ``all`` standing for every parameter."""
    text = names if isinstance(names, str) else ",".join(names)
    every = ",".join(p["name"] for p in describe(model)["parameters"])
    return ",".join(every if part.strip() == "all" else part for part in text.split(","))


def _run_labels(parameters: Any) -> np.ndarray | None:
    """The labels of a DataFrame's runs, as quillmoss ensemble's run table gives them: its
    ``run`` column, else an index that is not the default 0..N-1; None for neither."""
    if not hasattr(parameters, "iterrows"):
        return None
    if "run" in parameters.columns:
        return np.array([str(label) for label in parameters["run"]], dtype=str)
    index = parameters.index
    if list(index) != list(range(len(index))):
        return np.array([str(label) for label in index], dtype=str)
    return None


def _member_parameters(parameters: Any, model: str | None) -> tuple[str, np.ndarray]:
    """The runs' parameters as (model, array (R, P)): a sequence of parameter sets, a pandas
    DataFrame with one row per run (columns: the values that vary, and an optional ``run``
    column of labels), or quillmoss.Parameters whose varying values are sequences or
    DataArrays along ``run``."""
    if hasattr(parameters, "iterrows"):  # a DataFrame of the values that vary
        base = as_parameters({}, model)
        sets = [base.copy(**{str(k): float(v) for k, v in row.items() if k != "run"})
                for _, row in parameters.iterrows()]
    elif isinstance(parameters, Parameters):
        varying = {k: np.asarray(v, dtype=np.float64) for k, v in parameters.items()
                   if np.ndim(v) == 1}
        lengths = {len(v) for v in varying.values()}
        if len(lengths) != 1:
            raise ValueError("parameters: give the varying values as sequences of one length "
                             f"(one value per run); lengths {sorted(lengths) or 'none'}")
        runs = lengths.pop()
        scalars = {k: v for k, v in parameters.items() if np.ndim(v) == 0}
        sets = [Parameters(parameters.model, {**scalars, **{k: v[r] for k, v in varying.items()}})
                for r in range(runs)]
    else:
        sets = [as_parameters(p, model) for p in parameters]
    if not sets:
        raise ValueError("parameters: no run")
    models = {p.model for p in sets}
    if len(models) != 1:
        raise ValueError(f"parameters: runs of several models {sorted(models)}")
    return models.pop(), np.stack([p.vector() for p in sets])


@takes_old_calls("quillmoss.ensemble",
                 INPUTS + ("days", "years", "annual", "repeat_forcing", "series", "threads",
                           "model", "allow_oversaturation"))
def ensemble(parameters: Any, initial: Any, forcing: Any, *, days: int | None = None,
             years: int | None = None, annual: bool = False, repeat_forcing: bool = False,
             series: bool = False, threads: int = 0, model: str | None = None,
             allow_oversaturation: bool = False, scenario: Any = None,
             start_date: str | None = None) -> xr.Dataset:
    """Runs many parameter sets of one column on every core; returns a Dataset over ``run``.

    Each run's numbers are those of ``quillmoss.run`` with its inputs, whatever ``threads``.

    Parameters
    ----------
    parameters : DataFrame, Parameters or sequence
        A pandas.DataFrame with one row per run and a column per value that varies (the
        others the model's example values); ``quillmoss.Parameters`` whose varying values
        are sequences of one length; or a sequence of parameter sets as ``quillmoss.run``
        takes them.
    initial : as quillmoss.run takes it, or a sequence of them
        One start for every run, or one per run.
    forcing : as quillmoss.run takes it, or a list or tuple of them
        One forcing for every run, or one per run.
    days, years, annual, repeat_forcing, model, allow_oversaturation
        As ``quillmoss.run`` takes them, for every run.
    series : bool, default False
        Also return every line of each run (dimension ``time``, or ``year`` with
        ``annual``), not only its summary.
    threads : int, default 0
        Threads to run on; 0: one per core.
    scenario : path, or a list or tuple of paths and None, optional
        One scenario file (docs/scenarios.md) for every run, or one per run (None: unchanged);
        each file is read once. The file of each run is the variable ``scenario``.
    start_date : str, optional
        The first day (YYYY-MM-DD of the 365-day calendar) of the time axis of a series written
        with ``quillmoss.io.write_netcdf`` (the ``start_date`` attribute). Default: the first
        run's forcing's ``date`` on its first day when it has one, else 0001-01-01.

    Returns
    -------
    xarray.Dataset
        Over ``run`` (the labels of a DataFrame's ``run`` column or index, else 0..N-1):
        ``end_state`` (also over ``pool``), ``mean_OUTPUT`` (each day output's mean over the
        last complete year), the carbon budget ``start_stock``, ``end_stock``, ``input``,
        ``leached``, ``respired`` and ``removed_twice``, ``failure`` (empty for a run whose
        numbers are all finite), each parameter that varies, and with ``series`` each
        output's lines: the names of quillmoss ensemble's SUMMARY.csv.

    Raises
    ------
    ValueError
        A bad input, as ``quillmoss.run`` refuses it, naming the run; or counts of starts
        or forcings that match neither one nor the runs.

    Warns
    -----
    UserWarning
        When runs failed; the other runs go on.

    Examples
    --------
    >>> import pandas as pd
    >>> import quillmoss
    >>> runs = pd.DataFrame({"lmwc_leaching_rate": [0.0005, 0.001, 0.002]})
    >>> ens = quillmoss.ensemble(runs, quillmoss.example_initial_state(),
    ...                          "examples/forcing_year.txt", years=2)
    >>> ens.sizes["run"], ens.end_state.dims, list(ens.failure.values)
    (3, ('run', 'pool'), ['', '', ''])
    >>> one = quillmoss.run(quillmoss.parameters(lmwc_leaching_rate=0.001),
    ...                     quillmoss.example_initial_state(), "examples/forcing_year.txt", years=2)
    >>> bool((ens.end_state.isel(run=1) == one.end_state).all())
    True
    """
    model, vectors = _member_parameters(parameters, model)
    runs = len(vectors)
    labels = _run_labels(parameters)
    forcings = list(forcing) if isinstance(forcing, (list, tuple)) else [forcing]
    forced = [as_forcing(f) for f in forcings]
    if len(forced) not in (1, runs):
        raise ValueError(f"forcing: {len(forced)} forcings for {runs} runs (give one, or one "
                         "per run)")
    index = np.zeros(runs, dtype=np.int64) if len(forced) == 1 else np.arange(runs)
    lengths = {f.days for f in forced}
    days = run_days(days, years, min(lengths))
    for f in forced:
        if days > f.days and not (repeat_forcing or f.repeats_by_design):
            raise ValueError(f"forcing: {f.days} days for a run of {days} days; pass "
                             "repeat_forcing=True to repeat the forcing")
    if annual and days < DAYS_PER_YEAR:
        raise ValueError(f"annual output needs at least {DAYS_PER_YEAR} days, not {days}")
    chosen: list = []
    if scenario is not None:
        chosen = list(scenario) if isinstance(scenario, (list, tuple)) else [scenario]
        if len(chosen) not in (1, runs):
            raise ValueError(f"scenario: {len(chosen)} scenarios for {runs} runs (give one, or "
                             "one per run)")
        chosen = [None if c is None else os.fspath(c) for c in chosen] * (runs // len(chosen))
        read: dict[str, Any] = {}
        changed: dict[tuple[int, str | None], int] = {}
        tables_used = []
        new_index = np.zeros(runs, dtype=np.int64)
        for r in range(runs):
            key = (int(index[r]), chosen[r])
            if key not in changed:
                f = forced[key[0]]
                if key[1] is not None:
                    if key[1] not in read:
                        read[key[1]] = read_scenario(key[1])
                    f = scenario_forcing(read[key[1]], f, days)
                changed[key] = len(tables_used)
                tables_used.append(f)
            new_index[r] = changed[key]
        forced, index = tables_used, new_index
    if isinstance(initial, (list, tuple)) and initial and not np.isscalar(initial[0]):
        starts = np.stack([initial_vector(model, s) for s in initial])
        if len(starts) != runs:
            raise ValueError(f"initial state: {len(starts)} starts for {runs} runs")
    else:
        starts = np.tile(initial_vector(model, initial), (runs, 1))
    check_values(model, vectors, starts, item="run")
    problems = [_core.check_run(model, vectors[r], f.temperature, f.moisture, f.carbon_input,
                                days) for r, f in enumerate(forced[i] for i in index)]
    refused = [r for r, p in enumerate(problems) if p is not None and p["refuses"]]
    if refused and not allow_oversaturation:
        r, p = refused[0], problems[refused[0]]
        raise ValueError(f"forcing: variable 'moisture' reaches {p['peak']!r} in run {r}, "
                         f"above its {p['limit_name']} {p['limit']!r}, which makes "
                         "scalar_wb NaN (pass allow_oversaturation=True to run anyway)")
    warned = [r for r, p in enumerate(problems) if p is not None and not p["refuses"]]
    if warned:
        warnings.warn(f"forcing: moisture above {problems[warned[0]]['limit_name']} in "
                      f"{len(warned)} of the {runs} runs (first: run {warned[0]})", stacklevel=caller_stacklevel())
    axis_start = _cf.start_date(start_date, forced[index[0]].carried if len(index) else None)
    tables = [np.stack([f.temperature, f.moisture, f.carbon_input], axis=1) for f in forced]
    found = _core.ensemble_columns(model, vectors, starts, tables, index, days, annual,
                                   whole_number("threads", threads, 0, 2 ** 32 - 1,
                                                "a number of threads, 0 for one per core"),
                                   bool(series))
    data: dict[str, Any] = {}
    for k, q in enumerate(describe(model)["day_outputs"]):
        data[f"mean_{q['name']}"] = ("run", found["last_year_means"][:, k], {
            "units": q["units"], "long_name": f"mean of the last complete year: {q['long_name']}"})
    data["end_state"] = (("run", "pool"), found["end_state"],
                         {"units": describe(model)["pools"][0]["units"],
                          "long_name": "pools at the end of the run"})
    for k, term in enumerate(BUDGET_TERMS):
        data[term] = ("run", found["budget"][:, k], {
            "units": describe(model)["pools"][0]["units"],
            "long_name": f"carbon budget of the run: {term.replace('_', ' ')}"})
    data["failure"] = ("run", np.array(found["failure"], dtype=str),
                       {"long_name": "why the run failed; empty when its numbers are finite"})
    for k, name in enumerate(parameter_names(model)):
        column = vectors[:, k]
        if np.any(column != column[0]):
            data[name] = ("run", column, {"units": describe(model)["parameters"][k]["units"],
                                          "long_name": describe(model)["parameters"][k]["meaning"]})
    if chosen:
        data["scenario"] = ("run", np.array(["" if c is None else c for c in chosen], dtype=str),
                            {"long_name": "the scenario file of the run; empty: unchanged forcing"})
    coords = {"run": ("run", np.arange(runs) if labels is None else labels),
              "pool": ("pool", pool_names(model))}
    if series:
        step = "year" if annual else "time"
        lines = found["series"]
        for k, q in enumerate(describe(model)["day_outputs"]):
            data[q["name"]] = (("run", step), lines[:, :, k],
                               {"units": q["units"], "long_name": q["long_name"]})
        data["total_carbon"] = (("run", step), _cf.total_carbon(
            model, {p: data[p][1] for p in pool_names(model)}), _cf.total_carbon_attrs(model, annual))
        coords.update(step_coordinate(lines.shape[1], annual))
    failed = [r for r, why in enumerate(found["failure"]) if why]
    if failed:
        first = failed[0] if labels is None else labels[failed[0]]
        warnings.warn(f"ensemble: {len(failed)} of {runs} runs failed (first: run {first}: "
                      f"{found['failure'][failed[0]]})", stacklevel=caller_stacklevel())
    return xr.Dataset(data, coords=coords,
                      attrs={"model": model, "title": describe(model)["title"], "days": days,
                             "annual": int(annual), "source": "quillmoss.ensemble",
                             "start_date": axis_start})
