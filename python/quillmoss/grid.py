"""Gridded runs: every column of a forcing grid through the engine, in parallel on Dask.

The per-column kernel is lifted onto chunked arrays by ``xarray.apply_ufunc(...,
dask="parallelized")``, so the same code runs on Dask's local threaded scheduler (the default;
the engine releases the GIL), on a ``dask.distributed.LocalCluster`` or on a remote scheduler,
whichever is active when the result is computed. Each column's numbers are those of
``quillmoss.run`` on that column, whatever the chunking and the scheduler.

    out = quillmoss.grid.run(parameters, "spinup", forcing, years=30, repeat_forcing=True)

``quillmoss.grid.run`` tells the rest, with an example.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping
from typing import Any

import numpy as np
import xarray as xr

from . import _cf, _core
from ._model import DAYS_PER_YEAR, describe, parameter_names, pool_names, read_initial_state
from ._engines import spinup_columns, spinup_settings
from ._run import check_values
from ._run import (FORCING, as_parameters, partial_cycle_error, read_scenario, run_days,
                   step_coordinate)
from ._shape import is_forcing, takes_old_calls

# The per-column figures of a spin-up that a gridded result keeps.
SPINUP_REPORT = ("converged", "year_maps", "verification_years", "max_relative_error",
                 "brute_force_years")

# Columns per chunk when the forcing comes unchunked: a few hundred milliseconds of work per
# task for a 30-year run, small next to Dask's per-task overhead.
DEFAULT_COLUMNS_PER_CHUNK = 1024


def _is_dask(data: Any) -> bool:
    return type(data).__module__.startswith("dask")


def _check_finite(name: str, values: np.ndarray) -> None:
    bad = ~np.isfinite(values)
    if bad.any():
        where = tuple(int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"{name!r} holds a non-finite value ({values[where]}) at index {where}")


def _spatial_dims(forcing: xr.Dataset) -> tuple[str, ...]:
    if not hasattr(forcing, "data_vars"):
        raise ValueError("forcing: expected an xarray.Dataset with a time dimension")
    dims = None
    for name in FORCING:
        if name not in forcing:
            raise ValueError(f"forcing: variable {name!r} is missing "
                             f"(expected {', '.join(FORCING)})")
        var_dims = forcing[name].dims
        if "time" not in var_dims:
            raise ValueError(f"forcing: variable {name!r} has dimensions {var_dims}, "
                             "none of them 'time'")
        spatial = tuple(d for d in var_dims if d != "time")
        if dims is None:
            dims = spatial
        elif set(spatial) != set(dims):
            raise ValueError(f"forcing: variable {name!r} has dimensions {var_dims}, "
                             f"expected 'time' and {dims}")
        if not _is_dask(forcing[name].data):
            _check_finite(f"forcing: variable {name}", np.asarray(forcing[name]))
    if forcing.sizes["time"] == 0:
        raise ValueError("forcing: variable 'temperature' holds no day")
    return dims


def default_chunks(sizes: Mapping[str, int], dims: tuple[str, ...]) -> dict[str, int]:
    """Returns the chunks of an unchunked forcing: along the first spatial dimension, the others
    whole.

    About eight chunks per core, so that the last round of tasks leaves few workers idle, and
    at most about ``DEFAULT_COLUMNS_PER_CHUNK`` columns each.

    Parameters
    ----------
    sizes : mapping of str to int
        The forcing's dimension sizes.
    dims : tuple of str
        Its spatial dimensions, the first the one chunked.

    Returns
    -------
    dict of str to int
        A chunk size per spatial dimension; empty when there is none.

    Examples
    --------
    >>> import quillmoss
    >>> chunks = quillmoss.grid.default_chunks({"y": 400, "x": 600}, ("y", "x"))
    >>> chunks["x"], 1 <= chunks["y"] * 600 <= 1024
    (600, True)
    """
    if not dims:
        return {}
    columns = math.prod(sizes[d] for d in dims)
    target = max(1, min(DEFAULT_COLUMNS_PER_CHUNK, columns // (8 * _core.usable_cores())))
    inner = math.prod(sizes[d] for d in dims[1:])
    chunks = {d: sizes[d] for d in dims[1:]}
    chunks[dims[0]] = max(1, target // inner)
    return chunks


def _gridded(name: str, value: Any, dims: tuple[str, ...]) -> bool:
    if not hasattr(value, "dims"):
        return False
    if not set(value.dims) <= set(dims):
        raise ValueError(f"{name!r} has dimensions {value.dims}; a gridded value may vary only "
                         f"over the forcing's spatial dimensions {dims}")
    if value.ndim == 0:
        return False
    if not _is_dask(value.data):
        _check_finite(name, np.asarray(value))
    return True


def _initial_values(model: str, initial: Any, dims: tuple[str, ...]) -> dict[str, Any]:
    pools = pool_names(model)
    if isinstance(initial, (str, os.PathLike)):
        initial = read_initial_state(initial, model)
    if hasattr(initial, "data_vars") and "end_state" in initial.data_vars:
        initial = initial["end_state"]
    if not hasattr(initial, "data_vars") and "pool" in getattr(initial, "dims", ()):
        initial = {str(k): initial.sel(pool=k, drop=True) for k in initial["pool"].values}
    if isinstance(initial, Mapping) or hasattr(initial, "data_vars"):
        values = {}
        for name in pools:
            if name not in initial:
                raise ValueError(f"initial state: pool {name!r} is missing "
                                 f"(expected {', '.join(pools)})")
            values[name] = initial[name]
        return values
    vector = np.asarray(initial, dtype=np.float64)
    if vector.shape != (len(pools),):
        raise ValueError(f"initial state: expected {len(pools)} pools ({', '.join(pools)}), "
                         f"got shape {vector.shape}")
    return dict(zip(pools, vector))


def _kernel(temperature, moisture, carbon_input, *gridded, model, base_parameters,
            parameter_slots, base_initial, initial_slots, days, annual, allow_oversaturation,
            spinup, dims, scenario=None):
    """The engine on one block of columns: forcing (..., T), gridded values (...), then the
    grid index of each column along each of `dims`, so that errors name the grid's column."""
    shape = temperature.shape[:-1]
    columns = math.prod(shape)
    gridded, indices = gridded[:len(gridded) - len(dims)], gridded[len(gridded) - len(dims):]
    where = [np.broadcast_to(i, shape).reshape(columns) for i in indices]

    def grid_column(column: int) -> str:
        return "column " + ", ".join(f"{d}={int(i[column])}" for d, i in zip(dims, where))

    forcing = []
    for name, values in zip(FORCING, (temperature, moisture, carbon_input)):
        values = np.ascontiguousarray(values, dtype=np.float64)
        _check_finite(f"forcing: variable {name}", values)
        forcing.append(values.reshape(columns, values.shape[-1]))
    params = np.array(np.broadcast_to(base_parameters, shape + base_parameters.shape))
    state = np.array(np.broadcast_to(base_initial, shape + base_initial.shape))
    values_iter = iter(gridded)
    for slot, name in parameter_slots:
        block = np.broadcast_to(next(values_iter), shape)
        _check_finite(f"parameter {name}", block)
        params[..., slot] = block
    for slot, name in initial_slots:
        block = np.broadcast_to(next(values_iter), shape)
        _check_finite(f"initial state: pool {name}", block)
        state[..., slot] = block
    params = params.reshape(columns, -1)
    state = state.reshape(columns, -1)
    for column in range(columns):
        negative = _core.check_values(model, params[column],
                                      state[column] if spinup is None else np.empty(0))
        if negative is not None:
            raise ValueError(f"{grid_column(column)} of the grid: {negative}")
    # The run reads the changed forcing; a spin-up keeps the unchanged one.
    run_forcing = (forcing if scenario is None
                   else list(_core.apply_scenario(scenario.changes, *forcing, days)))
    for column in range(0 if allow_oversaturation else columns):
        problem = _core.check_run(model, params[column], *(f[column] for f in run_forcing), days)
        if problem is not None and problem["refuses"]:
            raise ValueError(f"forcing: variable 'moisture' is {problem['value']!r} on day "
                             f"{problem['day'] + 1} of {grid_column(column)} of the grid, "
                             f"above {problem['limit_name']} {problem['limit']!r}, "
                             "which makes scalar_wb NaN (pass allow_oversaturation=True)")
    report = np.full((columns, len(SPINUP_REPORT)), np.nan)
    status = np.full(columns, "ok", dtype=object)
    if spinup is not None:
        found = spinup_columns(model, params, None, forcing, spinup)  # whole years: checked
        state = np.ascontiguousarray(found["state"])
        usable = found["converged"] & (np.array(found["failure"]) == "")
        report[:, 0] = usable
        for k, name in enumerate(SPINUP_REPORT[1:], start=1):
            report[:, k] = found[name]
        # In the ensemble summary's words: why a column's start cannot be trusted.
        for column in np.flatnonzero(~usable):
            status[column] = "failed: spin-up: " + (found["failure"][column] or "no convergence")
    values, end, _ = _core.run_columns(model, params, state, *run_forcing, days, annual)
    return (values.reshape(shape + values.shape[1:]), end.reshape(shape + end.shape[1:]),
            report.reshape(shape + report.shape[1:]), status.reshape(shape))


@takes_old_calls("quillmoss.grid.run",
                 ("forcing", "parameters", "initial", "years", "days", "chunks", "series",
                  "repeat_forcing", "model", "allow_oversaturation", "spinup_options"),
                 old_defaults={"initial": "spinup", "repeat_forcing": True},
                 renamed={"series": ("annual", lambda series: not series)},
                 looks_old=lambda args: len(args) > 0 and is_forcing(args[0]))
def run(parameters: Any, initial: Any, forcing: xr.Dataset, *, days: int | None = None,
        years: int | None = None, annual: bool = True, repeat_forcing: bool = False,
        chunks: Mapping[str, int] | None = None, model: str | None = None,
        allow_oversaturation: bool = False, spinup_options: Mapping[str, Any] | None = None,
        scenario: str | os.PathLike | None = None, start_date: str | None = None) -> xr.Dataset:
    """Runs every column of a gridded forcing; returns a lazily computed Dataset.

    Each column's numbers are those of ``quillmoss.run`` on that column (after
    ``quillmoss.spinup`` with ``initial="spinup"``), whatever the chunking and the scheduler.

    Parameters
    ----------
    parameters : Parameters, mapping or path
        As ``quillmoss.run`` takes them; each value a number or a DataArray over the
        forcing's spatial dimensions.
    initial : "spinup", mapping, Dataset or path
        "spinup": each column starts from the equilibrium of its forcing's whole years,
        found from the engine's neutral start. Otherwise the pools by name, each a number
        or a DataArray over the spatial dimensions, a previous output (its ``end_state``),
        or an initial-state file.
    forcing : xarray.Dataset
        ``temperature``, ``moisture`` and ``carbon_input`` over ``time`` and any spatial
        dimensions (``site``, or ``y`` and ``x``), chunked or not.
    days, years : int, optional
        As ``quillmoss.run`` takes them.
    annual : bool, default True
        Yearly means on ``year``; False: daily values on ``time``. The default differs from
        ``quillmoss.run``'s: the daily values of a grid are 365 times the size of its means.
    repeat_forcing : bool, default False
        As ``quillmoss.run`` takes it: repeat a forcing shorter than the run.
    chunks : mapping of str to int, optional
        Chunk sizes of spatial dimensions (default: the forcing's chunks, else about eight
        chunks per core along the first spatial dimension).
    model, allow_oversaturation
        As ``quillmoss.run`` takes them.
    spinup_options : mapping, optional
        With "spinup": ``tolerance``, ``max_year_maps``, ``method`` and
        ``keep_zero_microbes``, as ``quillmoss.spinup`` takes them.
    scenario : path, optional
        A scenario file (docs/scenarios.md) changing every column's forcing as
        ``quillmoss.run`` does; a spin-up keeps the unchanged forcing.
    start_date : str, optional
        The first day (YYYY-MM-DD of the 365-day calendar) of the time axis that
        ``quillmoss.io.write_netcdf`` writes (the ``start_date`` attribute). Default: the day
        of the forcing's first step when its ``time`` is a CF time, else 0001-01-01.

    Returns
    -------
    xarray.Dataset
        Lazy (Dask) variables: each day output over ``year`` (or ``time``) and the spatial
        dimensions, ``end_state`` over ``pool``, and with "spinup" ``spinup_converged``,
        ``spinup_status`` (``ok``, or ``failed: spin-up: `` and why), ``spinup_year_maps``,
        ``spinup_verification_years``, ``spinup_max_relative_error``
        and ``spinup_brute_force_years`` per column; the forcing's spatial coordinates.

    Raises
    ------
    ValueError
        A bad input, naming the variable; values of a Dask forcing are checked when
        computed, and a bad one raises then.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> import quillmoss
    >>> year = quillmoss.read_forcing("examples/forcing_year.txt")
    >>> forcing = xr.Dataset({name: (("time", "site"), np.tile(getattr(year, name)[:, None], 3))
    ...                       for name in ("temperature", "moisture", "carbon_input")})
    >>> p = quillmoss.parameters("gen2")
    >>> p["lmwc_leaching_rate"] = xr.DataArray([0.0005, 0.001, 0.002], dims="site")
    >>> out = quillmoss.grid.run(p, "spinup", forcing, years=2, repeat_forcing=True)
    >>> out.lmwc.dims, bool(out.spinup_converged.all())
    (('year', 'site'), True)
    """
    params = as_parameters(parameters, model)
    model = params.model
    dims = _spatial_dims(forcing)
    days = run_days(days, years, forcing.sizes["time"])
    if days > forcing.sizes["time"] and not repeat_forcing:
        raise ValueError(f"forcing: {forcing.sizes['time']} days for a run of {days} days; "
                         "pass repeat_forcing=True to repeat the forcing")
    if annual and days < DAYS_PER_YEAR:
        raise ValueError(f"yearly means need at least {DAYS_PER_YEAR} days, not {days}; "
                         "pass annual=False for daily values")
    if initial is None:
        raise ValueError("initial state: give 'spinup' or the pools")
    changes = read_scenario(scenario) if scenario is not None else None
    if start_date is None and (found := _cf.forcing_time_start(forcing.coords.get("time"))):
        axis_start = _cf.calendar_day(found, "forcing: time of the first day")
    else:
        axis_start = _cf.start_date(start_date)
    spin_up = isinstance(initial, str) and initial == "spinup"
    if spin_up and not _core.whole_model_years(forcing.sizes["time"]):
        raise partial_cycle_error(forcing.sizes["time"])

    # Scalar values go into one vector; each gridded one becomes an argument of the kernel.
    names = parameter_names(model)
    base_parameters = np.zeros(len(names))
    parameter_slots, gridded = [], []
    for slot, name in enumerate(names):
        value = params[name]
        if _gridded(f"parameter {name}", value, dims):
            parameter_slots.append((slot, name))
            gridded.append(value)
        else:
            value = float(np.asarray(value))
            if not np.isfinite(value):
                raise ValueError(f"parameter {name!r} is {value}, not a finite number")
            base_parameters[slot] = value
    pools = pool_names(model)
    base_initial = np.zeros(len(pools))
    initial_slots = []
    given = {} if spin_up else _initial_values(model, initial, dims)
    for slot, (name, value) in enumerate(given.items()):
        if _gridded(f"initial state: pool {name}", value, dims):
            initial_slots.append((slot, name))
            gridded.append(value)
        else:
            value = float(np.asarray(value))
            if not np.isfinite(value):
                raise ValueError(f"initial state: pool {name!r} is {value}, not a finite number")
            base_initial[slot] = value

    check_values(model, base_parameters, None if spin_up else base_initial)
    if chunks is None:
        first = forcing[FORCING[0]]
        chunks = ({d: first.chunksizes[d] for d in dims} if first.chunks is not None
                  else default_chunks(forcing.sizes, dims))
    unknown = set(chunks) - set(dims)
    if unknown:
        raise ValueError(f"chunks: {sorted(unknown)} are not spatial dimensions of the forcing "
                         f"{dims}")
    chunking = {d: chunks.get(d, -1) for d in dims}
    inputs = [forcing[name].chunk({**chunking, "time": -1}) for name in FORCING]
    inputs += [value.chunk({d: chunking[d] for d in value.dims}) for value in gridded]
    # Each column's place in the grid, chunked as the forcing, for the kernel's errors.
    inputs += [xr.DataArray(np.arange(forcing.sizes[d]), dims=(d,)).chunk({d: chunking[d]})
               for d in dims]

    outputs = describe(model)["day_outputs"]
    count = days // DAYS_PER_YEAR if annual else days
    step = "year" if annual else "time"
    values, end, found, status = xr.apply_ufunc(
        _kernel, *inputs,
        input_core_dims=[["time"]] * 3 + [[]] * (len(gridded) + len(dims)),
        # The output's steps get a name of their own: the forcing's time has another length.
        output_core_dims=[["run_step", "output"], ["pool"], ["spinup_figure"], []],
        dask="parallelized",
        output_dtypes=[np.float64, np.float64, np.float64, object],
        dask_gufunc_kwargs={"output_sizes": {"run_step": count, "output": len(outputs),
                                             "pool": len(pools),
                                             "spinup_figure": len(SPINUP_REPORT)},
                            "allow_rechunk": False},
        kwargs={"model": model, "base_parameters": base_parameters,
                "parameter_slots": parameter_slots, "base_initial": base_initial,
                "initial_slots": initial_slots, "days": days, "annual": annual,
                "allow_oversaturation": allow_oversaturation,
                "dims": dims,
                "spinup": spinup_settings(**(spinup_options or {})) if spin_up else None,
                "scenario": changes},
    )
    values = values.transpose("run_step", "output", *dims)
    end = end.transpose("pool", *dims)
    data = {}
    for k, q in enumerate(outputs):
        attrs = {"units": q["units"], "long_name": q["long_name"]}
        if annual:
            attrs["cell_methods"] = "year: mean (365 days)"
        data[q["name"]] = ((step,) + dims, values.data[:, k], attrs)
    data["total_carbon"] = ((step,) + dims, _cf.total_carbon(
        model, {p: data[p][1] for p in pools}), _cf.total_carbon_attrs(model, annual))
    if annual:
        data["total_carbon"][2]["cell_methods"] = "year: mean (365 days)"
    data.update(_cf.gridded_inputs(model, {name: params[name] for _, name in parameter_slots},
                                   {name: given[name] for _, name in initial_slots}))
    data["end_state"] = (("pool",) + dims, end.data,
                         {"units": describe(model)["pools"][0]["units"],
                          "long_name": "pools at the end of the run"})
    if spin_up:
        found = found.transpose("spinup_figure", *dims).data
        data["spinup_converged"] = (dims, found[0].astype(bool), {
            "long_name": "the spin-up converged to a stable equilibrium within its tolerance"})
        data["spinup_year_maps"] = (dims, found[1].astype(np.int64), {
            "units": "1", "long_name": "one-year maps the spin-up used"})
        data["spinup_verification_years"] = (dims, found[2].astype(np.int64), {
            "units": "1", "long_name": "years run from the answer to check it does not drift"})
        data["spinup_max_relative_error"] = (dims, found[3], {
            "units": "1", "long_name": "largest relative estimated error of a spun-up pool"})
        data["spinup_brute_force_years"] = (dims, found[4], {
            "units": "year", "long_name": "plain years a brute-force spin-up would need for the "
                                          "same accuracy from the same start"})
        data["spinup_status"] = (dims, status.transpose(*dims).data, {
            "long_name": "ok, or failed: and why the spin-up gave no usable start (the column "
                         "then ran from its last iterate)"})
    coords = step_coordinate(count, annual)
    coords["pool"] = ("pool", pools)
    for name, coord in forcing.coords.items():
        if "time" not in coord.dims:
            coords[name] = coord
    attrs = {"model": model, "title": describe(model)["title"], "days": days,
             "annual": int(annual), "initial": "spinup" if spin_up else "given",
             "source": "quillmoss.grid.run", "start_date": axis_start}
    if changes is not None:
        attrs["scenario_file"] = changes.file
        attrs["scenario"] = changes.json
    for name in names:
        if not hasattr(params[name], "dims"):
            attrs[f"parameter_{name}"] = float(params[name])
    return xr.Dataset(data, coords=coords, attrs=attrs)
