"""Figures of runs, ensembles and grids: pools and fluxes over time, a day's fluxes, the carbon
budget, maps, sensitivity indices.

Each function takes a Dataset (from quillmoss.run, quillmoss.ensemble, quillmoss.grid.run or
quillmoss.open_output; pools and fluxes also several, overlaid) and returns a matplotlib
Figure, drawn without pyplot so it works in scripts, threads and notebooks alike
(``fig.savefig("pools.pdf")``; in a notebook the figure shows itself). Each takes ``ax=`` to
draw into axes of the caller's own figure. Many columns are drawn as their median and 5-95 %
band; ``select`` picks one.
"""

from __future__ import annotations

import textwrap
import warnings
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import xarray as xr
from matplotlib.figure import Figure

from ._model import DAYS_PER_YEAR, check_model, describe, output_names, pool_names
from ._run import day_budgets

KINDS = ("pools", "fluxes", "fluxes-day", "budget", "map", "indices")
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
                         "(pick one with --select, e.g. --select run=LABEL or y=3,x=4, or "
                         "quillmoss.plot.select(ds, ...); or use kind 'map')")
    return ds


# ---- selection -----------------------------------------------------------------------------

def _is_integer_text(text: str) -> bool:
    return text.lstrip("+-").isdigit()


def select(ds: xr.Dataset, selection: str | Mapping[str, Any]) -> xr.Dataset:
    """Picks a member, a cell or a point of an ensemble or grid result, as ``--select`` does.

    Parameters
    ----------
    ds : xarray.Dataset
    selection : str or mapping
        ``"run=s039"``: the member of that label (the ``run_label`` of an ensemble's series,
        or a value of the ``run`` coordinate); ``"y=3,x=4"``: a whole number on a dimension is
        a position along it (0-based, as ``ds.isel`` takes it); ``"lat=45.0,lon=7.5"``: a
        number with a point or an exponent, or any number on a coordinate that is not a
        dimension, takes the nearest coordinate value, and several such names together the
        nearest point by the sum of their squared differences.

    Returns
    -------
    xarray.Dataset
        The selection, with ``attrs["selection"]`` naming it for titles and legends.

    Raises
    ------
    ValueError
        A name that is neither a dimension nor a coordinate, a label not in the dataset, a
        position out of range, or a text not of the form ``name=value,...``.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> import quillmoss.plot
    >>> ds = xr.Dataset({"maom": (("year", "y", "x"), np.arange(24.0).reshape(1, 4, 6))},
    ...                 coords={"lat": (("y", "x"), np.add.outer(np.arange(4) * 1.0, np.zeros(6))),
    ...                         "lon": (("y", "x"), np.add.outer(np.zeros(4), np.arange(6) * 2.0))})
    >>> float(quillmoss.plot.select(ds, "y=3,x=4").maom)
    22.0
    >>> float(quillmoss.plot.select(ds, "lat=1.2,lon=5.1").maom)
    9.0
    """
    if isinstance(selection, str):
        pairs = []
        for part in selection.split(","):
            name, sep, value = part.partition("=")
            if not sep or not name.strip() or not value.strip():
                raise ValueError(f"--select: expected name=value[,name=value...], found {selection!r}")
            pairs.append((name.strip(), value.strip()))
    else:
        pairs = [(str(k), str(v)) for k, v in selection.items()]
    positions: dict[str, int] = {}
    nearest: dict[str, float] = {}
    for name, value in pairs:
        if name in ds.dims:
            labels = None
            if f"{name}_label" in ds and ds[f"{name}_label"].dims == (name,):
                labels = [str(v) for v in ds[f"{name}_label"].values]
            elif name in ds.coords and ds[name].dtype.kind in "OUS":
                labels = [str(v) for v in ds[name].values]
            if labels is not None and value in labels:
                positions[name] = labels.index(value)
            elif name in ds.coords and ds[name].dtype.kind in "iu" and _is_integer_text(value) \
                    and int(value) in ds[name].values:
                positions[name] = int(np.flatnonzero(ds[name].values == int(value))[0])
            elif _is_integer_text(value):
                position = int(value)
                if not 0 <= position < ds.sizes[name]:
                    raise ValueError(f"--select: {name}={value} is beyond the {ds.sizes[name]} "
                                     f"positions of {name} (0 to {ds.sizes[name] - 1})")
                positions[name] = position
            elif labels is not None:
                shown = ", ".join(labels[:5]) + (", ..." if len(labels) > 5 else "")
                raise ValueError(f"--select: no {name} labelled {value!r} (the labels: {shown})")
            elif name in ds.coords:
                nearest[name] = _number(name, value)
            else:
                raise ValueError(f"--select: {name} has no coordinate values; give a position "
                                 f"0 to {ds.sizes[name] - 1}")
        elif name in ds.coords:
            nearest[name] = _number(name, value)
        else:
            raise ValueError(f"--select: {name!r} is neither a dimension nor a coordinate of "
                             f"the dataset (dimensions: {', '.join(str(d) for d in ds.dims)}; "
                             f"coordinates: {', '.join(str(c) for c in ds.coords) or 'none'})")
    chosen = ds.isel(positions) if positions else ds
    # Names on the same dimensions are one point; each group takes its nearest.
    groups: dict[tuple, dict[str, float]] = {}
    for n, v in nearest.items():
        groups.setdefault(tuple(chosen[n].dims), {})[n] = v
    seen: dict[str, str] = {}
    for along, values in groups.items():
        for dim in along:
            if dim in seen:
                raise ValueError(f"--select: {seen[dim]} and {', '.join(values)} share dimension "
                                 f"{dim}; give names that lie on the same dimensions, or one")
            seen[dim] = ", ".join(values)
    for along, values in groups.items():
        distance = sum((np.asarray(chosen[n], dtype=np.float64) - v) ** 2
                       for n, v in values.items())
        flat = int(np.nanargmin(distance))
        chosen = chosen.isel(dict(zip(along, np.unravel_index(flat, np.shape(distance)))))
    chosen.attrs["selection"] = ", ".join(f"{n}={v}" for n, v in pairs)
    return chosen


def _number(name: str, value: str) -> float:
    try:
        return float(value)
    except ValueError:
        raise ValueError(f"--select: {name} takes a number, not {value!r}") from None


# ---- series of one or many columns, one or many datasets -------------------------------------

def _as_list(datasets: xr.Dataset | Sequence[xr.Dataset]) -> list[xr.Dataset]:
    if isinstance(datasets, xr.Dataset):
        return [datasets]
    found = list(datasets)
    if not found:
        raise ValueError("no dataset to draw")
    return found


def _labels(datasets: list[xr.Dataset], labels: Sequence[str] | None) -> list[str]:
    if labels is not None:
        labels = [str(label) for label in labels]
        if len(labels) != len(datasets):
            raise ValueError(f"{len(labels)} labels for {len(datasets)} datasets")
        return labels
    return [ds.attrs.get("selection") or ds.attrs.get("scenario_file") or f"dataset {k + 1}"
            for k, ds in enumerate(datasets)]


def _axes_for(ax: Any, panels: int, fig_size: tuple[float, float], columns: int = 1
              ) -> tuple[Figure, list, bool]:
    """The axes to draw `panels` panels in: a new figure's, the one given (for all panels), or
    one of a given sequence per panel. The flag says the figure is the caller's."""
    if ax is None:
        fig = Figure(figsize=fig_size, layout="constrained")
        rows = -(-panels // columns)
        grid = fig.subplots(rows, columns, sharex=True, squeeze=False)
        axes = list(grid.ravel())
        for spare in axes[panels:]:
            spare.set_visible(False)
        for k in range(max(0, panels - columns), panels):
            axes[k].xaxis.set_tick_params(labelbottom=True)
        return fig, axes[:panels], False
    if hasattr(ax, "plot"):
        return ax.figure, [ax] * panels, True
    axes = list(ax)
    if len(axes) != panels:
        raise ValueError(f"ax: {len(axes)} axes for {panels} panels (give one, or one per panel)")
    return axes[0].figure, axes, True


def _draw_series(ax, ds: xr.Dataset, name: str, color, label: str | None,
                 spaghetti: bool) -> None:
    """One variable over the run: a line, or for many columns their median, the 5-95 % band
    and with `spaghetti` every column thinly."""
    step = _step(ds)
    x = _years(ds, step)
    da = ds[name]
    members = [d for d in da.dims if d != step]
    if not members:
        ax.plot(x, np.asarray(da, dtype=np.float64), color=color, linewidth=1.2, label=label)
        return
    values = np.asarray(da.transpose(step, *members), dtype=np.float64).reshape(len(x), -1)
    count = values.shape[1]
    if spaghetti:
        ax.plot(x, values, color=color, linewidth=0.5, alpha=max(0.05, min(0.5, 8.0 / count)))
    low, middle, high = np.nanquantile(values, [0.05, 0.5, 0.95], axis=1)
    what = "members" if "run" in members else "columns"
    ax.fill_between(x, low, high, color=color, alpha=0.25, linewidth=0,
                    label=f"{label + ': ' if label else ''}5-95 % of {count} {what}")
    ax.plot(x, middle, color=color, linewidth=1.4,
            label=f"{label + ': ' if label else ''}median")


def _series_figure(datasets: list[xr.Dataset], labels: list[str], names: list[str],
                   units_word: str, what: str, ax: Any, spaghetti: bool, columns: int,
                   fig_size: tuple[float, float]) -> Figure:
    fig, axes, given = _axes_for(ax, len(names), fig_size, columns)
    shared = len({id(a) for a in axes}) < len(axes)
    overlay = len(datasets) > 1
    colours = [f"C{k}" for k in range(10)]
    legend_axes = []
    for k, (axis, name) in enumerate(zip(axes, names)):
        for d, (ds, label) in enumerate(zip(datasets, labels)):
            if name not in ds:
                continue
            colour = colours[(k if shared else d) % 10] if (shared or overlay) else "tab:brown"
            if not shared and not overlay and _spatial_dims(ds):
                colour = "tab:brown"
            parts = ([name] if shared else []) + ([label] if overlay else [])
            _draw_series(axis, ds, name, colour, ", ".join(parts) or None, spaghetti)
        first = next(ds for ds in datasets if name in ds)
        units = first[name].attrs.get("units", "")
        if not shared:
            axis.set_ylabel(f"{name}\n({units})")
            axis.set_title(textwrap.fill(first[name].attrs.get("long_name", name), 60),
                           fontsize=8 if columns > 1 else 9, loc="left")
        else:
            axis.set_ylabel(f"{units_word} ({units})")
        axis.grid(True, alpha=0.3)
        if (overlay or _spatial_dims(first) or shared) and axis not in legend_axes:
            legend_axes.append(axis)
    for axis in legend_axes[:1] if not shared else legend_axes:
        axis.legend(fontsize=7, loc="best")
    for axis in axes[-columns:]:
        axis.set_xlabel("time (model years of 365 days)")
    if not given:
        chosen = datasets[0].attrs.get("selection")
        what += f", {len(datasets)} datasets" if overlay else (f" of {chosen}" if chosen else "")
        fig.suptitle(_title(datasets[0], what))
    return fig


def pools(datasets: xr.Dataset | Sequence[xr.Dataset], *, labels: Sequence[str] | None = None,
          spaghetti: bool = False, ax: Any = None) -> Figure:
    """Draws one panel per pool over the run, on a shared time axis in model years.

    Parameters
    ----------
    datasets : xarray.Dataset or sequence of them
        Daily values or yearly means (``quillmoss.run``, ``quillmoss.ensemble(...,
        series=True)``, ``quillmoss.grid.run``, ``quillmoss.open_output``). A dataset of many
        columns (over ``run``, ``site`` or ``y`` and ``x``) is drawn as their median and 5-95 %
        band; several datasets are overlaid in colours named in the legend.
    labels : sequence of str, optional
        The legend's name of each dataset (default: its selection, its scenario file, or
        "dataset N").
    spaghetti : bool, default False
        Also draw every column of a many-column dataset as a thin line.
    ax : matplotlib Axes or sequence of them, optional
        Draw into these (one per pool, or one for all pools, told apart in its legend)
        instead of a new figure.

    Returns
    -------
    matplotlib.figure.Figure
        The new figure, or the one ``ax`` belongs to.

    Raises
    ------
    ValueError
        A dataset without pools, or axes that do not match the panels.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> len(quillmoss.plot.pools(ds).axes)
    5
    """
    found = _as_list(datasets)
    model = _model(found[0])
    for ds in found:
        _step(ds)
    names = [p for p in pool_names(model) if any(p in ds for ds in found)]
    if not names:
        raise ValueError(f"the dataset holds none of the pools of {model}")
    return _series_figure(found, _labels(found, labels), names, "carbon", "Carbon pools", ax,
                          spaghetti, 1, (8, 1.9 * len(names) + 0.9))


def fluxes(datasets: xr.Dataset | Sequence[xr.Dataset], day: int | None = None, *,
           labels: Sequence[str] | None = None, spaghetti: bool = False, ax: Any = None
           ) -> Figure:
    """Draws each flux over the run, one panel each in two columns (``fluxes_day``: one day's
    bars).

    Parameters
    ----------
    datasets : xarray.Dataset or sequence of them
        Outputs holding fluxes, of one column or many (median and 5-95 % band), overlaid as
        ``pools`` overlays them.
    day : int, optional
        Deprecated: ``fluxes(ds, day)`` drew one day's bars, which ``fluxes_day`` now draws.
    labels, spaghetti, ax
        As ``pools`` takes them (one Axes for every flux, or one per flux).

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        A dataset without fluxes.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> fig = quillmoss.plot.fluxes(ds)
    >>> len(fig.axes) >= 10, fig.axes[0].get_ylabel()
    (True, 'f_ag_break\\n(g m-2 day-1)')
    """
    if day is not None:
        warnings.warn("quillmoss.plot.fluxes(ds, day) drew one day's bars; call "
                      "quillmoss.plot.fluxes_day(ds, day) for them", DeprecationWarning,
                      stacklevel=2)
        return fluxes_day(datasets, day, ax=ax)
    found = _as_list(datasets)
    model = _model(found[0])
    names = [n for n in output_names(model)
             if any(n in ds and ds[n].attrs.get("units") == _FLUX_UNITS for ds in found)]
    if not names:
        raise ValueError(f"the dataset holds no flux of {model} (quillmoss1's files hold only "
                         "its pools; quillmoss run and quillmoss.run give every flux)")
    rows = -(-len(names) // 2)
    return _series_figure(found, _labels(found, labels), names, "flux", "Fluxes", ax,
                          spaghetti, 2, (11, 1.75 * rows + 1.0))


def fluxes_day(ds: xr.Dataset, day: int | None = None, *, ax: Any = None) -> Figure:
    """Draws the fluxes of one day as labelled bars; for yearly means, the mean day of a year.

    Parameters
    ----------
    ds : xarray.Dataset
        One column's outputs holding its fluxes (``quillmoss.run``, or a file of
        ``quillmoss2`` or ``quillmoss run``).
    day : int, optional
        The day (or year) shown; default: the last.
    ax : matplotlib Axes, optional
        Draw into it instead of a new figure.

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
    >>> quillmoss.plot.fluxes_day(ds, day=200).axes[0].get_xlabel()
    'carbon moved in the day (g m-2 day-1)'
    """
    ds = _one_column(ds, "fluxes-day")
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
    if ax is None:
        fig = Figure(figsize=(10, 0.17 * lines + 0.2 * len(names) + 1.4), layout="constrained")
        ax_ = fig.subplots()
    else:
        fig, ax_ = ax.figure, ax
    y = np.arange(len(names))[::-1]
    ax_.barh(y, values, color="tab:blue")
    ax_.set_yticks(y, labels, fontsize=8)
    ax_.axvline(0.0, color="black", linewidth=0.8)
    ax_.set_xlabel(f"carbon moved in the day ({_FLUX_UNITS})")
    ax_.grid(True, axis="x", alpha=0.3)
    when = f"day {chosen}" if step == "time" else f"mean day of year {chosen}"
    if ax is None:
        fig.suptitle(_title(ds, f"Fluxes of {when}"))
    else:
        ax_.set_title(f"Fluxes of {when}", fontsize=9, loc="left")
    return fig


def budget(ds: xr.Dataset, *, ax: Any = None) -> Figure:
    """Draws the carbon budget over the run: the total stock, and what came in and went out.

    Parameters
    ----------
    ds : xarray.Dataset
        One column's outputs holding every pool of its model; with every day output too,
        a second panel shows the cumulative input, leaching and respiration.
    ax : matplotlib Axes or a pair of them, optional
        Draw into these instead of a new figure: one Axes takes the total stock, a pair
        both panels.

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
    if ax is not None and hasattr(ax, "plot"):
        have_fluxes = False
    fig, axes, given = _axes_for(ax, 2 if have_fluxes else 1,
                                 (8, 6.5 if have_fluxes else 3.4))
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
    if not given:
        fig.suptitle(_title(ds, "Carbon budget"))
    return fig


def map(ds: xr.Dataset, variable: str | None = None, year: int | None = None, *,  # noqa: A001
        ax: Any = None) -> Figure:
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
    ax : matplotlib Axes, optional
        Draw into it (its figure gets the colour bar) instead of a new figure.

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
        # A column not run (sea, missing forcing) stays blank, not a total of 0.
        field = ds["end_state"].sum("pool", skipna=False).rename("total carbon")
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
    if ax is None:
        fig = Figure(figsize=(8, 5.2), layout="constrained")
        ax = fig.subplots()
        given = False
    else:
        fig, given = ax.figure, True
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
    if not given:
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


def figure(datasets: xr.Dataset | Sequence[xr.Dataset], kind: str | None = None,
           **options) -> Figure:
    """Draws the figure of a kind: the one function behind ``python3 -m quillmoss plot``.

    Parameters
    ----------
    datasets : xarray.Dataset or sequence of them
        Several only for the kinds that overlay them (pools, fluxes).
    kind : {"pools", "fluxes", "fluxes-day", "budget", "map", "indices"}, optional
        Default: ``default_kind`` of the first dataset.
    **options
        Passed to the function of that kind (``labels``, ``spaghetti`` and ``ax`` for pools
        and fluxes; ``day`` for fluxes-day; ``variable`` and ``year`` for a map; ``outputs``
        for indices).

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        An unknown kind, several datasets for a kind that draws one, or a dataset that kind
        cannot draw.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt", years=2)
    >>> len(quillmoss.plot.figure(ds).axes)  # pools, one panel each
    5
    >>> quillmoss.plot.figure(ds, "maps")
    Traceback (most recent call last):
    ValueError: unknown kind 'maps' (expected one of pools, fluxes, fluxes-day, budget, map, indices)
    """
    found = _as_list(datasets)
    kind = kind or default_kind(found[0])
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r} (expected one of {', '.join(KINDS)})")
    overlays = {"pools": pools, "fluxes": fluxes}
    if kind in overlays:
        return overlays[kind](found, **options)
    if len(found) > 1:
        raise ValueError(f"kind {kind} draws one dataset; pools and fluxes overlay several")
    draw = {"fluxes-day": fluxes_day, "budget": budget, "map": map, "indices": indices}[kind]
    return draw(found[0], **options)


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
