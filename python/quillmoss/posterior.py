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

# A posterior's coordinate of the AR(1) error model: not an input of the model.
ERROR_MODEL_NAME = "ar1_coefficient"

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


def diagnostics(posterior: xr.Dataset) -> xr.Dataset:
    """Each free input's split R-hat and bulk effective sample size, rank-normalised
    (Vehtari et al. 2021), as quillmoss calibrate sample computes them.

    Parameters
    ----------
    posterior : xarray.Dataset
        Variables over (chain, draw), such as the ``posterior`` group.

    Returns
    -------
    xarray.Dataset
        ``rhat`` and ``ess_bulk`` over ``parameter``.

    Examples
    --------
    >>> import numpy as np, xarray as xr
    >>> ds = xr.Dataset({"a": (("chain", "draw"), np.random.default_rng(2).normal(size=(4, 500)))})
    >>> d = diagnostics(ds)
    >>> bool(d.rhat.sel(parameter="a") < 1.01), bool(1500 < d.ess_bulk.sel(parameter="a") < 2500)
    (True, True)
    """
    from . import _core

    names = _parameters(posterior)
    values = [posterior[n].transpose("chain", "draw").values for n in names]
    return xr.Dataset({"rhat": ("parameter", [_core.split_rhat(v) for v in values]),
                       "ess_bulk": ("parameter", [_core.bulk_ess(v) for v in values])},
                      coords={"parameter": names})


def _groups_of(r: dict, model: str) -> dict[str, xr.Dataset]:
    """The InferenceData groups of the engine's arrays, as quillmoss calibrate sample writes."""
    points, lp, acc, terms = (np.asarray(r[k]) for k in ("points", "lp", "acceptance", "pointwise"))
    warmup = int(r["warmup"])
    root = {"sampler": "DREAM(ZS)", "sampler_seed": int(r["seed"]),
            "sampler_chains": int(r["chains"]), "sampler_thin": int(r["thin"]),
            "warmup_draws": warmup, "problem_digest": r["digest"], "model": model,
            "inference_library": "quillmoss"}
    groups = {}
    for prefix, part in (("", slice(warmup, None)), ("warmup_", slice(0, warmup))):
        draws = np.arange(points.shape[0])[part]
        coords = {"chain": np.arange(points.shape[1]), "draw": draws}
        post = xr.Dataset({name: (("chain", "draw"), points[part, :, j].T)
                           for j, name in enumerate(r["names"])}, coords=coords, attrs=root)
        if not prefix:
            for j, name in enumerate(r["names"]):
                post[name].attrs.update(rhat=float(r["rhat"][j]), ess_bulk=float(r["ess_bulk"][j]))
        groups[prefix + "posterior"] = post
        groups[prefix + "log_likelihood"] = xr.Dataset(
            {"observations": (("chain", "draw", "observation"), terms[part].transpose(1, 0, 2))},
            coords={**coords, "observation": np.array(r["labels"], dtype=object)}, attrs=root)
        groups[prefix + "sample_stats"] = xr.Dataset(
            {"lp": (("chain", "draw"), lp[part].T), "acceptance_rate": (("chain", "draw"), acc[part].T)},
            coords=coords, attrs=root)
    return groups


def write_posterior(groups: dict[str, xr.Dataset], path: str | os.PathLike) -> None:
    """Writes InferenceData groups into one NetCDF-4 file, a group each (as
    ``arviz.from_netcdf`` reads them).

    Parameters
    ----------
    groups : dict of str to xarray.Dataset
        By group name, as ``quillmoss.calibrate.sample`` returns them.
    path : str or path-like

    Examples
    --------
    >>> import xarray as xr
    >>> write_posterior({"posterior": xr.Dataset({"a": (("chain", "draw"), [[1.0]])})},
    ...                 "one.nc")
    >>> list(open_posterior("one.nc"))
    ['posterior']
    """
    mode = "w"
    for name, ds in groups.items():
        ds.to_netcdf(path, group=name, mode=mode, engine="netcdf4")
        mode = "a"


def posterior_draws(posterior: Any, count: int) -> xr.Dataset:
    """Picks ``count`` draws spread evenly over a posterior's draws, as quillmoss calibrate
    predict picks them: draw by draw and chain by chain, every (N / count)-th.

    Parameters
    ----------
    posterior : path or xarray.Dataset
        A posterior file, or its ``posterior`` group.
    count : int
        At most this many draws (all when there are fewer).

    Returns
    -------
    xarray.Dataset
        The free inputs over ``sample``, with ``chain`` and ``draw`` of each.

    Examples
    --------
    >>> import numpy as np, xarray as xr
    >>> ds = xr.Dataset({"a": (("chain", "draw"), [[0.0, 1.0], [10.0, 11.0]])},
    ...                 coords={"chain": [0, 1], "draw": [4, 5]})
    >>> posterior_draws(ds, 2)["a"].values.tolist()
    [0.0, 1.0]
    """
    post = posterior if isinstance(posterior, xr.Dataset) else open_posterior(posterior)["posterior"]
    flat = post.stack(sample=("draw", "chain"))
    available = flat.sizes["sample"]
    if available == 0:
        raise ValueError("the posterior holds no draws")
    count = min(int(count), available)
    picks = [m * available // count for m in range(count)]
    return flat.isel(sample=picks).reset_index("sample")


def predict(posterior: Any, parameters: Any, initial: Any, forcing: Any, *,
            days: int | None = None, years: int | None = None, annual: bool = False,
            variables: list[str] | None = None, quantiles: Any = (0.05, 0.5, 0.95),
            draws: int = 500, repeat_forcing: bool = False, threads: int = 0,
            model: str | None = None) -> xr.Dataset:
    """Quantile bands of outputs over an ensemble of posterior draws, as quillmoss calibrate
    predict writes them.

    Parameters
    ----------
    posterior : path or xarray.Dataset
        A posterior file of quillmoss calibrate sample, or its ``posterior`` group.
    parameters, initial, forcing
        As ``quillmoss.ensemble`` takes them, for every draw; ``initial="spinup"`` starts each
        draw from its own equilibrium. The posterior's free inputs replace the parameters (or
        pools) of the same names.
    days, years, annual, repeat_forcing, threads, model
        As ``quillmoss.ensemble`` takes them.
    variables : list of str, optional
        Day outputs by name and ``total_carbon`` (the sum of the pools); default
        ``total_carbon`` and every pool.
    quantiles : sequence of float
        Probabilities from 0 to 1.
    draws : int
        The most draws run, spread evenly over the posterior (``posterior_draws``).

    Returns
    -------
    xarray.Dataset
        Each variable over (``quantile``, ``year`` or ``time``); attributes ``draws`` and
        ``draws_failed``.

    Examples
    --------
    >>> import numpy as np, xarray as xr
    >>> import quillmoss
    >>> post = xr.Dataset({"lmwc_leaching_rate": (("chain", "draw"), [[0.0009, 0.001, 0.0011]])})
    >>> bands = predict(post, quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                 "examples/forcing_year.txt", years=2, annual=True)
    >>> bands["total_carbon"].dims, bands.sizes["quantile"]
    (('quantile', 'year'), 3)
    """
    import pandas as pd

    from . import _engines
    from ._model import output_names, pool_names
    from ._run import as_forcing, as_parameters

    base = as_parameters(parameters, model)
    model = base.model
    pools = pool_names(model)
    outputs = output_names(model)
    chosen = list(variables) if variables else ["total_carbon", *pools]
    for name in chosen:
        if name != "total_carbon" and name not in outputs:
            raise ValueError(f"variables: {name!r} is neither a day output of {model} nor "
                             "total_carbon")
    q = np.asarray(quantiles, dtype=np.float64)
    if q.ndim != 1 or not np.all((q >= 0) & (q <= 1)):
        raise ValueError("quantiles: expected probabilities from 0 to 1")
    picked = posterior_draws(posterior, draws)
    names = [n for n in _parameters_over(picked, "sample") if n != ERROR_MODEL_NAME]
    free_parameters = [n for n in names if n in base]
    free_pools = [n for n in names if n in pools]
    unknown = sorted(set(names) - set(free_parameters) - set(free_pools))
    if unknown:
        raise ValueError(f"posterior: free input {unknown[0]!r} is neither a parameter nor a "
                         f"pool of {model}")
    spun_up = isinstance(initial, str) and initial == "spinup"
    if spun_up and free_pools:
        raise ValueError(f"posterior: the pool {free_pools[0]} is free, but initial='spinup' "
                         "replaces every pool by the equilibrium; give an initial state")
    runs = pd.DataFrame({n: picked[n].values for n in free_parameters})
    count = picked.sizes["sample"]
    sets = [base.copy(**{n: float(runs[n][r]) for n in free_parameters}) for r in range(count)]
    if spun_up:
        forced = as_forcing(forcing)
        vectors = np.stack([p.vector() for p in sets])
        found = _engines.spinup_columns(
            model, vectors, None,
            [np.tile(forced.temperature, (count, 1)), np.tile(forced.moisture, (count, 1)),
             np.tile(forced.carbon_input, (count, 1))],
            _engines.spinup_settings())
        starts = [dict(zip(pools, (float(v) for v in row))) for row in found["state"]]
    else:
        from ._model import initial_vector

        start = dict(zip(pools, (float(v) for v in initial_vector(model, initial))))
        starts = [{**start, **{n: float(picked[n].values[r]) for n in free_pools}}
                  for r in range(count)]
    ens = _engines.ensemble(sets, starts, forcing, days=days, years=years, annual=annual,
                            repeat_forcing=repeat_forcing, series=True, threads=threads,
                            model=model)
    ok = np.array([f == "" for f in ens["failure"].values])
    step = "year" if annual else "time"
    bands = {}
    for name in chosen:
        if name == "total_carbon":
            values = sum(ens[p] for p in pools)
            attrs = {"units": ens[pools[0]].attrs.get("units", ""),
                     "long_name": "total carbon of the pools"}
        else:
            values = ens[name]
            attrs = dict(ens[name].attrs)
        kept = values.values[ok]
        bands[name] = (("quantile", step), np.quantile(kept, q, axis=0), attrs)
    coords = {"quantile": q, step: ens[step].values}
    return xr.Dataset(bands, coords=coords,
                      attrs={"model": model, "draws": count, "draws_failed": int((~ok).sum())})


def _parameters_over(ds: xr.Dataset, dim: str) -> list[str]:
    return [n for n, v in ds.data_vars.items() if v.dims == (dim,)]


def figure_of(path: str | os.PathLike, kind: str, **options: Any) -> Figure:
    """The figure of ``python3 -m quillmoss plot FILE --kind trace|pairs|fit``.

    Parameters
    ----------
    path : str or path-like
        A posterior file (trace, pairs) or a bands file (fit).
    kind : {"trace", "pairs", "fit"}
    **options
        Passed to ``fit``.

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> fig = figure_of("post.nc", "trace")  # doctest: +SKIP
    """
    if kind == "fit":
        # The file's CF axis read back as the model's steps: days, or years by `year`.
        with xr.open_dataset(path, decode_times=False) as ds:
            ds = ds.load()
        if "year" in ds.coords and "time" in ds.dims:
            ds = ds.swap_dims({"time": "year"}).drop_vars(["time", "time_bnds"], errors="ignore")
        elif "time" in ds.dims and "time_bnds" in ds:
            ds = ds.assign_coords(time=ds["time_bnds"].values[:, 1]).drop_vars("time_bnds")
        return fit(ds, **options)
    groups = open_posterior(path)
    if kind == "trace":
        return trace(groups["posterior"], warmup=groups.get("warmup_posterior"))
    return pairs(groups["posterior"])
