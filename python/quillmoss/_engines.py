"""Spin-up and ensembles of runs through the engine's own drivers."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np

from . import _core
from ._model import DAYS_PER_YEAR, initial_vector, pool_names
from ._run import as_forcing, as_parameters, check_saturation

# The figures of a spin-up report, one number each (see quillmoss.spinup).
SPINUP_FIGURES = ("converged", "tolerance", "annual_input", "max_relative_residual",
                  "max_relative_error", "spectral_radius", "e_folding_years", "year_maps",
                  "jacobian_maps", "restarts", "fallbacks", "noise_floor", "noise_floor_value",
                  "brute_force_years", "verification_years", "largest_yearly_change",
                  "verification_drift", "wall_seconds")
SPINUP_POOL_FIGURES = ("residual", "relative_residual", "estimated_error",
                       "relative_estimated_error")


def spinup_settings(tolerance: float | None = None, max_year_maps: int = 20000,
                    method: str = "anderson", keep_zero_microbes: bool = False) -> dict:
    return {"tolerance": float(tolerance or 0.0), "max_year_maps": int(max_year_maps),
            "method": method, "keep_zero_microbes": bool(keep_zero_microbes)}


def spinup_columns(model: str, parameters: np.ndarray, start: np.ndarray | None,
                   forcing: list[np.ndarray], settings: dict) -> dict:
    """The engine's spin-up of each column (arrays of shape (C, ...)); start None: neutral."""
    if not hasattr(_core, "spinup_columns"):
        raise NotImplementedError("spin-up needs the engine's spin-up driver, which this build "
                                  "of quillmoss does not have")
    return _core.spinup_columns(model, parameters, start, *forcing, settings["tolerance"],
                                settings["max_year_maps"], settings["method"],
                                settings["keep_zero_microbes"])


def spinup(parameters: Any, forcing: Any, initial: Any = None, tolerance: float | None = None,
           max_year_maps: int = 20000, method: str = "anderson",
           keep_zero_microbes: bool = False, model: str | None = None,
           allow_oversaturation: bool = False) -> tuple[dict[str, float], dict[str, Any]]:
    """Finds the periodic equilibrium of a column under a repeating forcing cycle (a whole
    number of 365-day years); returns (state, report).

    state: the pools by name, ready for quillmoss.run. report: whether it converged, the
    tolerance (default: the model's), the largest relative residual and estimated error, the
    spectral radius of the one-year map and its verdict ("stable"), the one-year maps used, the
    plain years a brute-force spin-up would need for the same accuracy, the drift over the
    verification years, per-pool figures under "pools", and "failure" (empty when the answer
    can be used; otherwise also warned). initial: the start (default: the engine's neutral
    start); method "anderson" (default) or "brute" (plain years).

    >>> state, report = spinup(parameters(), "examples/forcing_year.txt")
    >>> report["converged"], report["verdict"]
    (True, 'stable')
    """
    params = as_parameters(parameters, model)
    model = params.model
    forced = as_forcing(forcing)
    if forced.days % DAYS_PER_YEAR:
        raise ValueError(f"forcing: a spin-up cycle is a whole number of {DAYS_PER_YEAR}-day "
                         f"years; this one has {forced.days} days")
    check_saturation(model, params, forced.moisture, forced.days, allow_oversaturation)
    start = None if initial is None else initial_vector(model, initial)[None, :]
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
    for note in report["warnings"]:
        warnings.warn(f"spin-up: {note}", stacklevel=2)
    if report["failure"]:
        warnings.warn(f"spin-up: {report['failure']}", stacklevel=2)
    return state, report


def ensemble(*args: Any, **kwargs: Any):
    """Runs many parameter sets of one column; returns a Dataset with a ``run`` dimension."""
    raise NotImplementedError("quillmoss.ensemble needs the engine's ensemble driver, which this "
                              "build of quillmoss does not have yet")
