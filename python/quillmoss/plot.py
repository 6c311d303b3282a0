"""Figures of runs and grids: pools over time, a day's fluxes, the carbon budget, maps, indices.

Each function takes a Dataset (from quillmoss.run, quillmoss.grid.run or quillmoss.open_output)
and returns a matplotlib Figure, drawn without pyplot so it works in scripts, threads and
notebooks alike (``fig.savefig("pools.png")``; in a notebook the figure shows itself).
"""

from __future__ import annotations

import textwrap

import numpy as np
import xarray as xr
from matplotlib.figure import Figure

from ._model import DAYS_PER_YEAR, check_model, describe, output_names, pool_names
from ._run import day_budgets

KINDS = ("pools", "fluxes", "budget", "map", "indices")
_STEP_DIMS = ("time", "year")
_FLUX_UNITS = "g m-2 day-1"


def _model(ds: xr.Dataset) -> str:
    model = ds.attrs.get("model")
    if model is None:
        model = "gen1" if "mb" in ds else "gen2"
    return check_model(model)


def _step(ds: xr.Dataset) -> str:
    for dim in _STEP_DIMS:
        if dim in ds.dims:
            return dim
    raise ValueError("the dataset has neither a 'time' nor a 'year' dimension")


def _years(ds: xr.Dataset, step: str) -> np.ndarray:
    """The x values in model years: the end of day d is d / 365, year y its middle y - 0.5."""
    values = np.asarray(ds[step], dtype=np.float64)
    return values / DAYS_PER_YEAR if step == "time" else values - 0.5


def _spatial_dims(ds: xr.Dataset) -> tuple[str, ...]:
    return tuple(d for d in ds.dims if d not in _STEP_DIMS + ("pool",))


def _title(ds: xr.Dataset, what: str) -> str:
    model = _model(ds)
    program = describe(model)["program"]
    mean = "yearly means" if _step(ds) == "year" else "daily values"
    return f"{what} — {model} ({program}), {mean}"


def _label(da: xr.DataArray) -> str:
    units = da.attrs.get("units")
    return f"{da.name} ({units})" if units else str(da.name)


def _one_column(ds: xr.Dataset, what: str) -> xr.Dataset:
    spatial = _spatial_dims(ds)
    if spatial:
        raise ValueError(f"a {what} figure shows one column; this dataset varies over {spatial} "
                         "(pick one with ds.isel(...), or use kind 'map')")
    return ds


def pools(ds: xr.Dataset) -> Figure:
    """Draws one panel per pool over the run, on a shared time axis in model years.

    Parameters
    ----------
    ds : xarray.Dataset
        One column's daily values or yearly means (``quillmoss.run``,
        ``quillmoss.open_output``), holding some pools of its model.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        A dataset of several columns, or one without pools.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> len(quillmoss.plot.pools(ds).axes)
    5
    """
    ds = _one_column(ds, "pools")
    model, step = _model(ds), _step(ds)
    names = [p for p in pool_names(model) if p in ds]
    if not names:
        raise ValueError(f"the dataset holds none of the pools of {model}")
    fig = Figure(figsize=(8, 1.9 * len(names) + 0.9), layout="constrained")
    axes = fig.subplots(len(names), 1, sharex=True, squeeze=False)[:, 0]
    x = _years(ds, step)
    for ax, name in zip(axes, names):
        ax.plot(x, ds[name].values, color="tab:brown", linewidth=1.2)
        ax.set_ylabel(f"{name}\n({ds[name].attrs.get('units', '')})")
        ax.set_title(ds[name].attrs.get("long_name", name), fontsize=9, loc="left")
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("time (model years of 365 days)")
    fig.suptitle(_title(ds, "Carbon pools"))
    return fig


def fluxes(ds: xr.Dataset, day: int | None = None) -> Figure:
    """Draws the fluxes of one day as labelled bars; for yearly means, the mean day of a year.

    Parameters
    ----------
    ds : xarray.Dataset
        One column's outputs holding its fluxes (``quillmoss.run``, or a file of
        ``quillmoss2`` or ``quillmoss run``).
    day : int, optional
        The day (or year) shown; default: the last.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        A dataset without fluxes or of several columns, or a day it does not hold.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> quillmoss.plot.fluxes(ds, day=200).axes[0].get_xlabel()
    'carbon moved in the day (g m-2 day-1)'
    """
    ds = _one_column(ds, "fluxes")
    model, step = _model(ds), _step(ds)
    names = [n for n in output_names(model) if n in ds and ds[n].attrs.get("units") == _FLUX_UNITS]
    if not names:
        raise ValueError(f"the dataset holds no flux of {model} (quillmoss1's files hold only "
                         "its pools; quillmoss run and quillmoss.run give every flux)")
    numbers = ds[step].values
    chosen = int(numbers[-1]) if day is None else int(day)
    if chosen not in numbers:
        raise ValueError(f"{step} {chosen} is not in the dataset ({numbers[0]} to {numbers[-1]})")
    row = ds.sel({step: chosen})
    values = np.array([float(row[n]) for n in names])
    # Meanings wrapped, so that long ones do not squeeze the bars off the figure.
    labels = [textwrap.fill(f"{n}: {ds[n].attrs.get('long_name', '')}", 48) for n in names]
    lines = sum(label.count("\n") + 1 for label in labels)
    fig = Figure(figsize=(10, 0.17 * lines + 0.2 * len(names) + 1.4), layout="constrained")
    ax = fig.subplots()
    y = np.arange(len(names))[::-1]
    ax.barh(y, values, color="tab:blue")
    ax.set_yticks(y, labels, fontsize=8)
    ax.axvline(0.0, color="black", linewidth=0.8)
    ax.set_xlabel(f"carbon moved in the day ({_FLUX_UNITS})")
    ax.grid(True, axis="x", alpha=0.3)
    when = f"day {chosen}" if step == "time" else f"mean day of year {chosen}"
    fig.suptitle(_title(ds, f"Fluxes of {when}"))
    return fig


def budget(ds: xr.Dataset) -> Figure:
    """Draws the carbon budget over the run: the total stock, and what came in and went out.

    Parameters
    ----------
    ds : xarray.Dataset
        One column's outputs holding every pool of its model; with every day output too,
        a second panel shows the cumulative input, leaching and respiration.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        A pool is missing, or the dataset holds several columns.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> len(quillmoss.plot.budget(ds).axes)
    2
    """
    ds = _one_column(ds, "budget")
    model, step = _model(ds), _step(ds)
    pools_here = [p for p in pool_names(model) if p in ds]
    if len(pools_here) != len(pool_names(model)):
        raise ValueError(f"a budget needs all pools of {model}")
    x = _years(ds, step)
    stock = sum(np.asarray(ds[p], dtype=np.float64) for p in pools_here)
    have_fluxes = all(n in ds for n in output_names(model))
    fig = Figure(figsize=(8, 6.5 if have_fluxes else 3.4), layout="constrained")
    axes = fig.subplots(2 if have_fluxes else 1, 1, sharex=True, squeeze=False)[:, 0]
    units = ds[pools_here[0]].attrs.get("units", "g m-2")
    axes[0].plot(x, stock, color="tab:brown")
    axes[0].set_ylabel(f"total carbon ({units})")
    axes[0].set_title("sum of the pools", fontsize=9, loc="left")
    axes[0].grid(True, alpha=0.3)
    if have_fluxes:
        terms = day_budgets(ds)
        per_step = DAYS_PER_YEAR if step == "year" else 1
        since = "the end of day 1" if step == "time" else "the end of year 1"
        change = stock - stock[0]
        ax = axes[1]
        out = np.zeros_like(stock)
        for name, color, label in (
                ("leached", "tab:blue", "leached (out)"),
                ("respired", "tab:red", "respired (out)"),
                ("removed_twice", "tab:purple",
                 "removed twice (out): uptake respiration that the lmwc update also removes")):
            series = np.asarray(terms[name]) * per_step
            if name == "removed_twice" and not series.any():
                continue
            cumulative = np.concatenate([[0.0], np.cumsum(series[1:])])
            out += cumulative
            ax.plot(x, cumulative, color=color, label=label)
        if "carbon_input" in ds:
            series = np.asarray(terms["input"]) * per_step
            ax.plot(x, np.concatenate([[0.0], np.cumsum(series[1:])]), color="tab:green",
                    label="input (in)")
        else:
            # The file holds no forcing: what came in is what stayed plus what went out.
            ax.plot(x, change + out, color="tab:green", linestyle=":",
                    label="input (in; stock change + out, the file has no forcing)")
        ax.plot(x, change, color="tab:brown", linestyle="--", label="stock change")
        ax.set_ylabel(f"cumulative carbon ({units})")
        ax.set_title(f"carbon in and out since {since}", fontsize=9, loc="left")
        ax.legend(fontsize=8, loc="upper left")
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("time (model years of 365 days)")
    fig.suptitle(_title(ds, "Carbon budget"))
    return fig


def map(ds: xr.Dataset, variable: str | None = None, year: int | None = None) -> Figure:  # noqa: A001
    """Draws a map of one variable of a gridded result, with a colour bar.

    Parameters
    ----------
    ds : xarray.Dataset
        A result over two spatial dimensions (``quillmoss.grid.run``, or its NetCDF file).
    variable : str, optional
        An output (its value in a year or day), "end_state:POOL" for one pool at the end,
        or "total_carbon" (the default: the sum of the pools at the end).
    year : int, optional
        The year (or day, for daily values) of an output; default: the last.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        A dataset without two spatial dimensions, or a variable it does not hold.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> import quillmoss
    >>> year = quillmoss.read_forcing("examples/forcing_year.txt")
    >>> forcing = xr.Dataset({name: (("time", "y", "x"),
    ...                              np.tile(getattr(year, name)[:, None, None], (1, 2, 3)))
    ...                       for name in ("temperature", "moisture", "carbon_input")})
    >>> out = quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                          forcing, years=1).compute()
    >>> quillmoss.plot.map(out, "end_state:maom").axes[0].get_title()
    'maom at the end of the run'
    """
    spatial = _spatial_dims(ds)
    if len(spatial) != 2:
        raise ValueError(f"a map needs two spatial dimensions; this dataset has {spatial or 'none'}")
    units = ""
    if variable is None or variable == "total_carbon":
        if "end_state" not in ds:
            raise ValueError("the dataset has no end_state; name a variable to map")
        field = ds["end_state"].sum("pool").rename("total carbon")
        units = ds["end_state"].attrs.get("units", "")
        what = "total carbon at the end of the run"
    elif variable.startswith("end_state:"):
        pool = variable.split(":", 1)[1]
        field = ds["end_state"].sel(pool=pool).rename(pool)
        units = ds["end_state"].attrs.get("units", "")
        what = f"{pool} at the end of the run"
    else:
        if variable not in ds:
            raise ValueError(f"no variable {variable!r} in the dataset "
                             f"(it has {', '.join(map_names(ds))})")
        da = ds[variable]
        units = da.attrs.get("units", "")
        step = next((d for d in _STEP_DIMS if d in da.dims), None)
        what = da.attrs.get("long_name", variable)
        if step is not None:
            numbers = ds[step].values
            chosen = int(numbers[-1]) if year is None else int(year)
            da = da.sel({step: chosen})
            what = f"{variable}, {what}, {'year' if step == 'year' else 'day'} {chosen}"
        field = da
    field = field.transpose(*spatial)
    values = np.asarray(field, dtype=np.float64)
    fig = Figure(figsize=(8, 5.2), layout="constrained")
    ax = fig.subplots()
    ydim, xdim = spatial
    xname, ys_name = _axis_coordinate(ds, xdim), _axis_coordinate(ds, ydim)
    xs = ds[xname].values if xname else np.arange(values.shape[1])
    ys = ds[ys_name].values if ys_name else np.arange(values.shape[0])
    mesh = ax.pcolormesh(xs, ys, values, shading="auto", cmap="viridis")
    bar = fig.colorbar(mesh, ax=ax)
    bar.set_label(f"{field.name or 'value'} ({units})" if units else str(field.name or "value"))
    ax.set_xlabel(_axis_label(ds, xname, xdim))
    ax.set_ylabel(_axis_label(ds, ys_name, ydim))
    ax.set_title(what, fontsize=10)
    fig.suptitle(f"{_model(ds)} grid of {values.shape[0]} x {values.shape[1]} columns")
    return fig


def map_names(ds: xr.Dataset) -> list[str]:
    """Returns the names of the variables ``map`` can draw.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    list of str
        The data variables, in the dataset's order.

    Examples
    --------
    >>> import xarray as xr
    >>> import quillmoss.plot
    >>> quillmoss.plot.map_names(xr.Dataset({"maom": ("y", [1.0]), "lmwc": ("y", [2.0])}))
    ['maom', 'lmwc']
    """
    return [str(n) for n in ds.data_vars]


def _axis_coordinate(ds: xr.Dataset, dim: str) -> str | None:
    """The coordinate that labels a dimension: its own, or one along it alone (lat on y)."""
    if dim in ds.coords:
        return dim
    along = [name for name, c in ds.coords.items() if c.dims == (dim,)]
    return str(along[0]) if along else None


def _axis_label(ds: xr.Dataset, name: str | None, dim: str) -> str:
    if name is None:
        return f"{dim} (index)"
    attrs = ds[name].attrs
    label = attrs.get("long_name", name)
    return f"{label} ({attrs['units']})" if "units" in attrs else label


def default_kind(ds: xr.Dataset) -> str:
    """Returns the kind of figure ``figure`` draws when none is named.

    Parameters
    ----------
    ds : xarray.Dataset

    Returns
    -------
    str
        "map" for a dataset over two spatial dimensions, "pools" otherwise.

    Examples
    --------
    >>> import xarray as xr
    >>> import quillmoss.plot
    >>> quillmoss.plot.default_kind(xr.Dataset({"maom": (("year", "y", "x"), [[[1.0]]])}))
    'map'
    """
    return "map" if len(_spatial_dims(ds)) == 2 else "pools"


def figure(ds: xr.Dataset, kind: str | None = None, **options) -> Figure:
    """Draws the figure of a kind: the one function behind ``python3 -m quillmoss plot``.

    Parameters
    ----------
    ds : xarray.Dataset
    kind : {"pools", "fluxes", "budget", "map", "indices"}, optional
        Default: ``default_kind(ds)``.
    **options
        Passed to the function of that kind (``day`` for fluxes; ``variable`` and ``year``
        for a map; ``outputs`` for indices).

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        An unknown kind, or a dataset that kind cannot draw.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> len(quillmoss.plot.figure(ds).axes)  # pools, one panel each
    5
    >>> quillmoss.plot.figure(ds, "maps")
    Traceback (most recent call last):
    ValueError: unknown kind 'maps' (expected one of pools, fluxes, budget, map, indices)
    """
    kind = kind or default_kind(ds)
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r} (expected one of {', '.join(KINDS)})")
    return {"pools": pools, "fluxes": fluxes, "budget": budget, "map": map,
            "indices": indices}[kind](ds, **options)


# The bars of each design: the index, its colour and its legend text.
_INDEX_BARS = {
    "saltelli": (("S1", "tab:blue", "first order S1"), ("ST", "tab:orange", "total ST")),
    "morris": (("mu_star", "tab:blue", "mu*: mean |effect|"),
               ("sigma", "tab:orange", "sigma: spread of the effects")),
}


def indices(ds: xr.Dataset, outputs: str | list[str] | None = None) -> Figure:
    """Draws sensitivity indices as bars with their bootstrap intervals, a panel per output.

    Parameters
    ----------
    ds : xarray.Dataset
        From ``quillmoss.indices`` or ``quillmoss.read_indices``.
    outputs : str or list of str, optional
        The outputs shown (``"end_maom"``, or a comma-separated list); default: every
        ``end_`` pool of the dataset, else its first output.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        A dataset without indices, or an output it does not hold.

    Examples
    --------
    >>> import quillmoss
    >>> with open("indices.csv", "w") as f:
    ...     _ = f.write("output,parameter,index,value,low,high,samples\\n"
    ...                 "end_maom,lmwc,S1,0.5,0.4,0.6,64\\nend_maom,lmwc,ST,0.7,0.6,0.8,64\\n")
    >>> fig = quillmoss.plot.indices(quillmoss.read_indices("indices.csv"))
    >>> fig.axes[0].get_xlabel()
    'index (1): share of the variance of the output'
    """
    design = "saltelli" if "S1" in ds else "morris" if "mu_star" in ds else None
    if design is None:
        raise ValueError("the dataset holds no sensitivity indices (S1 and ST, or mu_star and sigma)")
    names = [str(o) for o in ds["output"].values]
    if isinstance(outputs, str):
        outputs = [o.strip() for o in outputs.split(",") if o.strip()]
    if not outputs:
        outputs = [o for o in names if o.startswith("end_") and o != "end_stock"] or names[:1]
    missing = [o for o in outputs if o not in names]
    if missing:
        raise ValueError(f"no output {missing[0]!r} in the indices (they are {', '.join(names)})")
    parameters = [str(p) for p in ds["parameter"].values]
    bars = _INDEX_BARS[design]
    height = 0.32 * len(parameters) * len(bars) + 0.9
    fig = Figure(figsize=(8, height * len(outputs) + 0.9), layout="constrained")
    axes = fig.subplots(len(outputs), 1, sharex=design == "saltelli", squeeze=False)[:, 0]
    y = np.arange(len(parameters))[::-1].astype(float)
    width = 0.8 / len(bars)
    for ax, output in zip(axes, outputs):
        row = ds.sel(output=output)
        for n, (index, color, label) in enumerate(bars):
            value = np.asarray(row[index], dtype=np.float64)
            low = np.asarray(row[f"{index}_low"], dtype=np.float64)
            high = np.asarray(row[f"{index}_high"], dtype=np.float64)
            # An interval that does not hold its value (a small index near 0) draws no whisker.
            errors = np.vstack([np.clip(value - low, 0, None), np.clip(high - value, 0, None)])
            errors = np.where(np.isfinite(errors), errors, 0.0)
            ax.barh(y + 0.4 - width * (n + 0.5), value, height=width, color=color, label=label,
                    xerr=errors, error_kw={"ecolor": "black", "elinewidth": 0.8, "capsize": 2})
        ax.set_yticks(y, parameters, fontsize=8)
        ax.axvline(0.0, color="black", linewidth=0.8)
        samples = int(row["samples"]) if "samples" in row else None
        used = f", {samples} {'base points' if design == 'saltelli' else 'trajectories'}" if samples else ""
        ax.set_title(f"{output}{used}", fontsize=9, loc="left")
        ax.grid(True, axis="x", alpha=0.3)
        if design == "morris":
            units = str(row["output_units"].values) if "output_units" in row.coords else ""
            ax.set_xlabel(f"effect on {output} ({units or 'its unit'}) per unit of the range's "
                          "coordinate")
    if design == "saltelli":
        axes[-1].set_xlabel("index (1): share of the variance of the output")
    confidence = ds.attrs.get("confidence")
    interval = f"{confidence:g} bootstrap" if confidence else "bootstrap"
    # Above the first panel, right of its title, where no bar can be under it.
    axes[0].legend(fontsize=8, loc="lower right", bbox_to_anchor=(1.0, 1.0), ncols=len(bars),
                   frameon=False, borderaxespad=0.2)
    what = "Sobol indices" if design == "saltelli" else "Morris elementary effects"
    fig.suptitle(f"{what} of the ensemble's outputs (whiskers: {interval} intervals)")
    return fig
