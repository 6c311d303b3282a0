"""Posterior files of ``quillmoss calibrate sample`` and their figures: traces, pairs, the fit.

A posterior file holds the groups of ArviZ's InferenceData (``posterior``, ``log_likelihood``,
``sample_stats`` and their ``warmup_`` twins), each a Dataset over ``chain`` and ``draw``;
``open_posterior`` reads them all, and ``arviz.from_netcdf`` reads the same file.
"""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import xarray as xr
from matplotlib.figure import Figure

GROUPS = ("posterior", "log_likelihood", "sample_stats",
          "warmup_posterior", "warmup_log_likelihood", "warmup_sample_stats")


def open_posterior(path: str | os.PathLike) -> dict[str, xr.Dataset]:
    """Reads every group of a posterior file into memory.

    Parameters
    ----------
    path : str or path-like

    Returns
    -------
    dict of str to xarray.Dataset
        By group name; the file's own attributes (sampler, seed, model) on each Dataset's
        ``attrs`` under their names, beside the group's.

    Raises
    ------
    ValueError
        A file without a ``posterior`` group.

    Examples
    --------
    >>> groups = open_posterior("post.nc")  # doctest: +SKIP
    >>> groups["posterior"]["pom_to_agg_rate"].dims  # doctest: +SKIP
    ('chain', 'draw')
    """
    import netCDF4

    with netCDF4.Dataset(os.fspath(path)) as f:
        names = [g for g in GROUPS if g in f.groups]
        root = {k: f.getncattr(k) for k in f.ncattrs()}
    if "posterior" not in names:
        raise ValueError(f"{os.fspath(path)}: not a posterior file (no group posterior)")
    groups = {}
    for name in names:
        with xr.open_dataset(path, group=name) as ds:
            loaded = ds.load()
        loaded.attrs = {**root, **loaded.attrs}
        groups[name] = loaded
    return groups


def _parameters(posterior: xr.Dataset) -> list[str]:
    return [n for n, v in posterior.data_vars.items() if v.dims == ("chain", "draw")]


def trace(posterior: xr.Dataset, *, warmup: xr.Dataset | None = None) -> Figure:
    """Draws each parameter's draws against the draw number, a line per chain, and beside it
    their density, a panel row per parameter; warm-up draws, when given, in grey.

    Parameters
    ----------
    posterior : xarray.Dataset
        The ``posterior`` group (``open_posterior``); its variables over (chain, draw).
    warmup : xarray.Dataset, optional
        The ``warmup_posterior`` group.

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> import numpy as np, xarray as xr
    >>> ds = xr.Dataset({"a": (("chain", "draw"), np.zeros((2, 5)))})
    >>> len(trace(ds).axes)
    2
    """
    names = _parameters(posterior)
    if not names:
        raise ValueError("the posterior has no variable over (chain, draw)")
    fig = Figure(figsize=(10, 1.8 * len(names) + 0.6), layout="constrained")
    axes = fig.subplots(len(names), 2, squeeze=False, width_ratios=(3, 1))
    for row, name in enumerate(names):
        line_ax, density_ax = axes[row]
        draws = posterior[name]
        if warmup is not None and name in warmup:
            for c in range(warmup.sizes["chain"]):
                line_ax.plot(warmup["draw"].values, warmup[name].values[c], color="0.75", lw=0.6)
        for c in range(draws.sizes["chain"]):
            line_ax.plot(posterior["draw"].values, draws.values[c], lw=0.6, label=f"chain {c}")
            density_ax.hist(draws.values[c], bins=30, histtype="step", density=True)
        rhat = draws.attrs.get("rhat")
        ess = draws.attrs.get("ess_bulk")
        title = name if rhat is None else f"{name}  (R-hat {rhat:.3f}, bulk ESS {ess:.0f})"
        line_ax.set_title(title, fontsize=9, loc="left")
        density_ax.set_yticks([])
    axes[-1][0].set_xlabel("draw")
    return fig


def pairs(posterior: xr.Dataset, *, max_points: int = 4000) -> Figure:
    """Draws every pair of parameters as a scatter of the draws (all chains pooled, thinned to
    at most ``max_points``), each parameter's histogram on the diagonal.

    Parameters
    ----------
    posterior : xarray.Dataset
        The ``posterior`` group.
    max_points : int
        The most points a panel shows.

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> import numpy as np, xarray as xr
    >>> ds = xr.Dataset({n: (("chain", "draw"), np.random.default_rng(1).normal(size=(2, 50)))
    ...                  for n in ("a", "b", "c")})
    >>> len(pairs(ds).axes)
    9
    """
    names = _parameters(posterior)
    if not names:
        raise ValueError("the posterior has no variable over (chain, draw)")
    values = {n: posterior[n].values.reshape(-1) for n in names}
    count = len(values[names[0]])
    keep = np.arange(0, count, max(1, count // max_points))
    k = len(names)
    side = max(6.0, 1.9 * k + 1)
    fig = Figure(figsize=(side, side), layout="constrained")
    axes = fig.subplots(k, k, squeeze=False)
    for i, y in enumerate(names):
        for j, x in enumerate(names):
            ax = axes[i][j]
            if i == j:
                ax.hist(values[x], bins=30, color="tab:blue")
                ax.set_yticks([])
            elif i > j:
                ax.scatter(values[x][keep], values[y][keep], s=2, alpha=0.3, color="tab:blue",
                           linewidths=0)
            else:
                ax.set_axis_off()
            if i == k - 1:
                ax.set_xlabel(x, fontsize=8)
            if j == 0 and i > 0:
                ax.set_ylabel(y, fontsize=8)
            ax.tick_params(labelsize=6)
    return fig


def fit(bands: xr.Dataset, variables: list[str] | None = None) -> Figure:
    """Draws the observations with the predictive band: for each predicted output the median
    and the outer quantile band over time, and the observations of it with their sigma.

    Parameters
    ----------
    bands : xarray.Dataset
        From ``quillmoss calibrate predict`` (or ``quillmoss.calibrate.predict``): outputs over
        (quantile, time or year), and, when the observations were given, ``observed_*``
        variables over ``observation``.
    variables : list of str, optional
        The outputs drawn (default: those with observations, else all).

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> import xarray as xr
    >>> b = xr.Dataset({"total_carbon": (("quantile", "year"), [[1.0, 2.0], [2.0, 3.0], [3.0, 4.0]])},
    ...                coords={"quantile": [0.05, 0.5, 0.95], "year": [1, 2]})
    >>> len(fit(b).axes)
    1
    """
    step = "year" if "year" in bands.dims else "time"
    outputs = [n for n, v in bands.data_vars.items() if "quantile" in v.dims]
    observed = set()
    if "observed_variable" in bands:
        observed = {str(v) for v in bands["observed_variable"].values}
    if variables is None:
        variables = [n for n in outputs if n in observed] or outputs
    if not variables:
        raise ValueError("the bands hold no output over quantile")
    fig = Figure(figsize=(9, 2.4 * len(variables) + 0.5), layout="constrained")
    axes = fig.subplots(len(variables), 1, squeeze=False)[:, 0]
    q = bands["quantile"].values
    low, high = int(np.argmin(q)), int(np.argmax(q))
    middle = int(np.argmin(np.abs(q - 0.5)))
    for ax, name in zip(axes, variables):
        x = bands[step].values
        band = bands[name].values
        ax.fill_between(x, band[low], band[high], color="tab:blue", alpha=0.25,
                        label=f"{q[low]:g}-{q[high]:g} quantiles")
        ax.plot(x, band[middle], color="tab:blue", label="median")
        if observed and name in observed:
            pick = np.array([str(v) == name for v in bands["observed_variable"].values])
            ax.errorbar(bands["observed_at"].values[pick], bands["observed_value"].values[pick],
                        yerr=bands["observed_sigma"].values[pick], fmt="o", ms=3, color="k",
                        label="observed")
        units = bands[name].attrs.get("units", "")
        ax.set_ylabel(f"{name} ({units})" if units else name, fontsize=8)
        ax.legend(fontsize=7, loc="best")
    axes[-1].set_xlabel(step)
    return fig


def figure_of(path: str | os.PathLike, kind: str, **options: Any) -> Figure:
    """The figure of ``python3 -m quillmoss plot FILE --kind trace|pairs|fit``."""
    if kind == "fit":
        with xr.open_dataset(path) as ds:
            return fit(ds.load(), **options)
    groups = open_posterior(path)
    if kind == "trace":
        return trace(groups["posterior"], warmup=groups.get("warmup_posterior"))
    return pairs(groups["posterior"])
