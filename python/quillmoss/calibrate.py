"""Calibration: the inputs that make a model agree with observations, and how sure the data make them.

``fit`` is ``quillmoss calibrate fit`` in Python: the same engine, the same files read the same
way, the same numbers (docs/calibration.md).
"""

from __future__ import annotations

import math
import os
import tempfile
from collections.abc import Mapping
from typing import Any

import numpy as np
import xarray as xr

from . import _core
from ._model import Parameters

__all__ = ["fit", "predict", "sample"]


def _toml_value(value: Any) -> str:
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    if isinstance(value, Mapping):
        return "{ " + ", ".join(f"{k} = {_toml_value(v)}" for k, v in value.items()) + " }"
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"expected a finite number, found {value!r}")
    return repr(number)


def _as_file(value: Any, folder: str, name: str, model: str | None = None) -> str:
    """A path for `value`: itself when it is one, else a file written in `folder`."""
    if isinstance(value, (str, os.PathLike)):
        return os.fspath(value)
    path = os.path.join(folder, name)
    if hasattr(value, "to_csv"):  # a pandas DataFrame of observations, sites or forcing
        frame = value.copy()
        # A column of days or years with empty cells is float in pandas: write its whole numbers.
        for column in ("day", "first_day", "year"):
            if column in frame and frame[column].dtype.kind == "f":
                frame[column] = frame[column].astype("Int64")
        # 17 significant digits: every double reads back to itself.
        frame.to_csv(path, index=False, float_format="%.17g")
        return path
    if isinstance(value, Parameters):
        model = value.model
    if isinstance(value, Mapping):
        lines = [f'model = "{model}"'] if model is not None else []
        lines += [f"{k} = {_toml_value(v)}" for k, v in value.items()]
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        return path
    raise TypeError(f"{name}: expected a path, a mapping or a DataFrame, found {type(value).__name__}")


def _problem_files(folder: str, parameters: Any, initial: Any, forcing: Any, observations: Any,
                   ranges: Any, sites: Any, days: Any, years: Any, model: str | None) -> tuple:
    """The model's name and the leading arguments of the engine's calibration entry points: the
    problem's files (values written into `folder` where they are not paths) and the run's days."""
    if (days is None) == (years is None):
        raise ValueError("give days or years, one of the two")
    length = int(days) if days is not None else int(years) * 365
    if length < 1:
        raise ValueError(f"expected a positive length of run, found {length} days")
    if isinstance(parameters, Parameters) and model is None:
        model = parameters.model
    given_model = model or "gen2"
    initial_path = initial if isinstance(initial, str) and initial == "spinup" else \
        _as_file(initial, folder, "initial.toml", given_model)
    return given_model, (
        given_model, _as_file(parameters, folder, "parameters.toml", given_model),
        _as_file(forcing, folder, "forcing.csv"), initial_path,
        _as_file(observations, folder, "observations.csv"),
        _as_file(ranges, folder, "ranges.toml"),
        "" if sites is None else _as_file(sites, folder, "sites.csv"), length)


def fit(parameters: Any, initial: Any, forcing: Any, *, observations: Any, ranges: Any,
        days: int | None = None, years: int | None = None, sites: Any = None,
        repeat_forcing: bool = False, model: str | None = None, starts: int = 8, seed: int = 1,
        threads: int = 0, loss: str = "none", max_jacobians: int = 100) -> xr.Dataset:
    """Fits the free inputs of `ranges` to `observations`, as ``quillmoss calibrate fit`` does.

    Parameters
    ----------
    parameters : Parameters, mapping or path
        The inputs that stay fixed (and the free ones' defaults): ``quillmoss.parameters(...)``,
        a mapping of names to values, or a parameter file.
    initial : "spinup", mapping or path
        The start: spun up for every evaluation, pools by name, or an initial-state file.
    forcing : DataFrame or path
        A forcing CSV (or DataFrame of its columns) or the programs' one-year file.
    observations : DataFrame or path
        Columns ``variable``, ``value``, ``sigma`` or ``sigma_relative``, and ``day``,
        ``first_day``, ``date``, ``year``, ``site`` as needed (docs/calibration.md).
    ranges : mapping or path
        The free inputs: ``{name: [low, high]}`` or ``{name: {"low": ..., "high": ...,
        "prior": "log-uniform"}}``, or a ranges TOML.
    days, years : int
        The length of every run; one of the two.
    sites : DataFrame or path, optional
        A sites table: ``site``, and ``forcing``, ``initial`` and parameter or pool columns.
    starts, seed, threads, loss, max_jacobians
        As the command's options of the same names.

    Returns
    -------
    xarray.Dataset
        ``value``, ``standard_error`` and ``constrained`` over ``input``; ``covariance`` and
        ``correlation`` over (``input``, ``input_b``); ``eigenvalue``, ``relative_error``,
        ``verdict``, ``words`` over ``direction`` and ``eigenvector`` over (``direction``,
        ``input``); ``observed``, ``sigma``, ``predicted``, ``residual`` over
        ``observation``; the cost, chi-square and convergence in its attributes.
        ``dict(zip(ds.input.values, ds.value.values))`` is the best point.

    Raises
    ------
    ValueError
        A refused input; the message names the file, line and column.
    RuntimeError
        The model failed at every start.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.calibrate.fit(
    ...     "examples/quillmoss2/parameters.toml", "spinup", "examples/forcing_year.txt",
    ...     observations="examples/calibration/observations.csv",
    ...     ranges="examples/calibration/ranges.toml", years=20, starts=2)
    >>> bool(ds.attrs["converged"]), ds.sizes["input"]
    (True, 8)
    """
    with tempfile.TemporaryDirectory(prefix="quillmoss-fit-") as folder:
        _, problem = _problem_files(folder, parameters, initial, forcing, observations,
                                    ranges, sites, days, years, model)
        r = _core.calibrate_fit(*problem, bool(repeat_forcing), int(starts), int(seed),
                                int(threads), str(loss), int(max_jacobians))
    names = list(r["names"])
    k = len(names)
    directions = r["identifiability"]
    ds = xr.Dataset(
        {
            "value": ("input", np.array(r["theta"]), {"long_name": "best value"}),
            "standard_error": ("input", np.array(r["standard_errors"]),
                               {"long_name": "Laplace standard error"}),
            "constrained": ("input", np.array(r["constrained"], dtype=bool)),
            "is_pool": ("input", np.array(r["is_pool"], dtype=bool)),
            "covariance": (("input", "input_b"), np.array(r["covariance"]).reshape(k, k)),
            "correlation": (("input", "input_b"), np.array(r["correlation"]).reshape(k, k)),
            "eigenvalue": ("direction", np.array([d["eigenvalue"] for d in directions]),
                           {"long_name": "eigenvalue of the Fisher information in logarithms"}),
            "relative_error": ("direction", np.array([d["relative_error"] for d in directions])),
            "verdict": ("direction", np.array([d["verdict"] for d in directions], dtype=object)),
            "words": ("direction", np.array([d["words"] for d in directions], dtype=object)),
            "eigenvector": (("direction", "input"),
                            np.array([d["vector"] for d in directions]).reshape(len(directions), k)),
            "observed": ("observation", np.array(r["value"])),
            "sigma": ("observation", np.array(r["sigma"])),
            "predicted": ("observation", np.array(r["predicted"])),
            "residual": ("observation", np.array(r["residuals"]),
                         {"long_name": "(predicted - observed) / sigma"}),
        },
        coords={
            "input": names, "input_b": names,
            "direction": np.arange(1, len(directions) + 1),
            "observation": np.arange(len(r["value"])),
            "variable": ("observation", np.array(r["variable"], dtype=object)),
            "site": ("observation", np.array(r["site"], dtype=object)),
            "line": ("observation", np.array(r["line"], dtype=np.int64)),
        },
        attrs={
            "cost": r["cost"], "chi_square": r["chi_square"],
            "degrees_of_freedom": r["degrees_of_freedom"],
            "reduced_chi_square": r["reduced_chi_square"],
            "converged": int(r["converged"]), "stopped": r["stopped"],
            "starts": int(starts), "starts_reaching_best": r["starts_reaching_best"],
            "wall_seconds": r["wall_seconds"],
        })
    ds["start_jacobians"] = ("start", np.array(r["start_jacobians"], dtype=np.int64))
    ds["start_cost"] = ("start", np.array(r["start_costs"]))
    return ds


def sample(parameters: Any, initial: Any, forcing: Any, *, observations: Any, ranges: Any,
           days: int | None = None, years: int | None = None, sites: Any = None,
           repeat_forcing: bool = False, model: str | None = None, ar1: bool = False,
           ess: float = 1000.0, chains: int = 0, thin: int = 0, seed: int = 1,
           max_draws: int = 0, max_seconds: float = 0.0, threads: int = 0,
           output: str | os.PathLike | None = None) -> dict[str, xr.Dataset]:
    """Samples the posterior of a calibration, as ``quillmoss calibrate sample`` does: the same
    inputs as ``fit``, the same sampler, the same draws for the same seed.

    Parameters
    ----------
    parameters, initial, forcing, observations, ranges, days, years, sites, repeat_forcing, model
        As ``fit`` takes them.
    ar1 : bool
        Errors follow an AR(1) process along each series; ``ar1_coefficient`` is sampled too.
    ess, chains, thin, seed, max_draws, max_seconds, threads
        As the command's options (0: the default, or no budget).
    output : path, optional
        Also write the groups as a posterior file.

    Returns
    -------
    dict of str to xarray.Dataset
        The InferenceData groups ``posterior``, ``log_likelihood``, ``sample_stats`` and their
        ``warmup_`` twins, laid out as the command's file.

    Examples
    --------
    >>> import quillmoss
    >>> groups = quillmoss.calibrate.sample(
    ...     "examples/quillmoss2/parameters.toml", "spinup", "examples/forcing_year.txt",
    ...     observations="examples/calibration/observations.csv",
    ...     ranges="examples/calibration/ranges.toml", years=20, chains=4, ess=0, max_draws=8)
    >>> dict(groups["posterior"].sizes)
    {'chain': 4, 'draw': 4}
    """
    with tempfile.TemporaryDirectory(prefix="quillmoss-sample-") as folder:
        given_model, problem = _problem_files(folder, parameters, initial, forcing, observations,
                                              ranges, sites, days, years, model)
        r = _core.calibrate_sample(*problem, bool(repeat_forcing), bool(ar1), int(chains),
                                   int(thin), int(seed), float(ess), int(max_draws),
                                   float(max_seconds), int(threads))
    from .posterior import _groups_of, write_posterior

    groups = _groups_of(r, given_model)
    if output is not None:
        write_posterior(groups, output)
    return groups


def predict(posterior: Any, parameters: Any, initial: Any, forcing: Any, **options: Any) -> xr.Dataset:
    """Quantile bands of outputs over posterior draws, as ``quillmoss calibrate predict``
    writes them.

    Parameters
    ----------
    posterior : path or xarray.Dataset
        A posterior file of ``sample`` or ``quillmoss calibrate sample``, or its ``posterior``
        group.
    parameters, initial, forcing
        As ``quillmoss.ensemble`` takes them; ``initial="spinup"`` spins each draw up.
    **options
        ``days``, ``years``, ``annual``, ``variables``, ``quantiles``, ``draws``,
        ``repeat_forcing``, ``threads``, ``model``, as ``quillmoss.posterior.predict`` takes
        them.

    Returns
    -------
    xarray.Dataset
        Each variable over (``quantile``, ``year`` or ``time``).

    Examples
    --------
    >>> import xarray as xr
    >>> import quillmoss
    >>> post = xr.Dataset({"pom_to_agg_rate": (("chain", "draw"), [[0.0019, 0.002, 0.0021]])})
    >>> bands = quillmoss.calibrate.predict(post, quillmoss.parameters(), "spinup",
    ...                                     "examples/forcing_year.txt", years=3, annual=True)
    >>> bands["total_carbon"].dims
    ('quantile', 'year')
    """
    from .posterior import predict as bands

    return bands(posterior, parameters, initial, forcing, **options)
