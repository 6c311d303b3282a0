"""Gridded runs: every column of a forcing grid through the engine, in parallel on Dask.

One Dask task per chunk of columns runs them all through the engine (side by side in its
vector lanes where the CPU has them) and yields every variable of the chunk, each variable's
chunk a pick of that task's result; the same graph runs on Dask's local threaded scheduler
(the default; the engine releases the GIL), on a ``dask.distributed.LocalCluster`` or on a
remote scheduler, whichever is active when the result is computed. Each column's numbers are those of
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
                   step_coordinate, whole_number)
from ._shape import is_forcing, takes_old_calls

# The per-column figures of a spin-up that a gridded result keeps.
SPINUP_REPORT = ("converged", "year_maps", "verification_years", "max_relative_error",
                 "brute_force_years")

# Why a column is not run, in the order of the flag values of ``column_skipped``: not land by
# the mask, no forcing on any day, forcing missing on some days only, a gridded parameter or
# initial pool missing. A column is counted under the first that holds.
SKIPPED = ("run", "not_land", "no_forcing", "partly_missing_forcing", "missing_input")
RUN, NOT_LAND, NO_FORCING, PARTLY_MISSING_FORCING, MISSING_INPUT = range(len(SKIPPED))

# Columns per chunk when the forcing comes unchunked: a few hundred milliseconds of work per
# task for a 30-year run, small next to Dask's per-task overhead.
DEFAULT_COLUMNS_PER_CHUNK = 1024


def _is_dask(data: Any) -> bool:
    return type(data).__module__.startswith("dask")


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
        # A forcing still in its file is checked where each chunk is read, not here.
        if getattr(forcing[name].variable, "_in_memory", True):
            _refuse_infinite(f"forcing: variable {name}", np.asarray(forcing[name]))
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
        _refuse_infinite(name, np.asarray(value))
    return True


def _land_mask(forcing: xr.Dataset, mask: Any, dims: tuple[str, ...]) -> xr.DataArray | None:
    """The land mask: the DataArray given, the forcing's variable named, or its ``mask``."""
    if mask is None:
        mask = "mask" if "mask" in forcing.data_vars else None
        if mask is None:
            return None
    if isinstance(mask, str):
        if mask not in forcing.variables:
            raise ValueError(f"forcing: no mask variable {mask!r} (its variables: "
                             f"{', '.join(map(str, forcing.data_vars))})")
        mask = forcing[mask]
    if not hasattr(mask, "dims") or not set(mask.dims) <= set(dims):
        raise ValueError(f"mask: expected a variable over the forcing's spatial dimensions {dims}, "
                         f"found dimensions {getattr(mask, 'dims', ())}")
    if not _is_dask(mask.data):
        _refuse_infinite("mask", np.asarray(mask))
    return mask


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


def _missing(values: np.ndarray, fills: tuple[float, ...]) -> np.ndarray:
    """Where values are missing: NaN, or one of the variable's fill values."""
    missing = np.isnan(values)
    for fill in fills:
        missing |= values == fill
    return missing


def _fill_values(value: Any) -> tuple[float, ...]:
    """The missing values a variable still holds undecoded (``_FillValue``, ``missing_value``);
    a file opened with xarray's default decoding holds NaN there instead."""
    attrs = getattr(value, "attrs", {})
    fills = []
    for key in ("_FillValue", "missing_value"):
        if key in attrs:
            fills.extend(float(v) for v in np.atleast_1d(attrs[key]))
    return tuple(f for f in fills if not math.isnan(f))


def _refuse_infinite(name: str, values: np.ndarray) -> None:
    bad = np.isinf(values)
    if bad.any():
        where = tuple(int(i) for i in np.argwhere(bad)[0])
        raise ValueError(f"{name!r} holds a non-finite value ({values[where]}) at index {where}")


class _Block:
    """A block of columns ready for the engine: why each is skipped, and the inputs of those
    run (``run``, their positions in the block)."""

    def __init__(self, forcing, gridded, land, *, model, base_parameters, parameter_slots,
                 base_initial, initial_slots, fills, spinup, days, allow_oversaturation,
                 scenario, where):
        shape = forcing[0].shape[:-1]
        self.shape = shape
        columns = math.prod(shape)
        self.columns = columns
        self.model = model
        self.spinup = spinup
        self.scenario = scenario
        forcing = [np.ascontiguousarray(v, dtype=np.float64).reshape(columns, v.shape[-1])
                   for v in forcing]
        status = np.zeros(columns, dtype=np.int8)
        if land is not None:
            land = np.broadcast_to(np.asarray(land, dtype=np.float64), shape).reshape(columns)
            status[_missing(land, fills["mask"]) | (land == 0)] = NOT_LAND
        gaps = [_missing(v, fills[name]) for name, v in zip(FORCING, forcing)]
        days_missing = gaps[0].sum(axis=1) + gaps[1].sum(axis=1) + gaps[2].sum(axis=1)
        free = status == RUN
        status[free & (days_missing == 3 * forcing[0].shape[1])] = NO_FORCING
        free = status == RUN
        status[free & (days_missing > 0)] = PARTLY_MISSING_FORCING
        params = np.array(np.broadcast_to(base_parameters, shape + base_parameters.shape))
        state = np.array(np.broadcast_to(base_initial, shape + base_initial.shape))
        blocks = iter(gridded)
        inputs_missing = np.zeros(columns, dtype=bool)
        for target, slots in ((params, parameter_slots), (state, initial_slots)):
            for slot, name in slots:
                block = np.broadcast_to(np.asarray(next(blocks), dtype=np.float64), shape)
                inputs_missing |= _missing(block, fills[name]).reshape(columns)
                target[..., slot] = block
        status[(status == RUN) & inputs_missing] = MISSING_INPUT
        self.status = status
        self.run = np.flatnonzero(status == RUN)
        self.where = [np.broadcast_to(i, shape).reshape(columns)[self.run] for i in where[1]]
        self.dims = where[0]
        self.forcing = [v[self.run] for v in forcing]
        for name, values in zip(FORCING, self.forcing):
            _refuse_infinite(f"forcing: variable {name}", values)
        self.parameters = params.reshape(columns, -1)[self.run]
        self.state = state.reshape(columns, -1)[self.run]
        for (slot, name) in parameter_slots:
            _refuse_infinite(f"parameter {name}", self.parameters[:, slot])
        for (slot, name) in initial_slots:
            _refuse_infinite(f"initial state: pool {name}", self.state[:, slot])
        for column in range(len(self.run)):
            negative = _core.check_values(model, self.parameters[column],
                                          self.state[column] if spinup is None else np.empty(0))
            if negative is not None:
                raise ValueError(f"{self.grid_column(column)} of the grid: {negative}")
        checked = self.run_forcing(0, days) if not allow_oversaturation else []
        for column in range(0 if allow_oversaturation else len(self.run)):
            problem = _core.check_run(model, self.parameters[column],
                                      *(f[column] for f in checked), days)
            if problem is not None and problem["refuses"]:
                raise ValueError(
                    f"forcing: variable 'moisture' is {problem['value']!r} on day "
                    f"{problem['day'] + 1} of {self.grid_column(column)} of the grid, above "
                    f"{problem['limit_name']} {problem['limit']!r}, which makes scalar_wb NaN "
                    "(pass allow_oversaturation=True)")

    def grid_column(self, column: int) -> str:
        """The grid's name of the block's run column `column`."""
        return "column " + ", ".join(f"{d}={int(i[column])}" for d, i in zip(self.dims, self.where))

    def run_forcing(self, first_day: int, days: int) -> list[np.ndarray]:
        """The forcing of days first_day .. first_day + days - 1 of the run, as the engine
        reads it from day 0 (day d takes forcing day d mod T): the scenario applied, the
        cycle turned to start on first_day."""
        if self.scenario is not None:
            changed = _core.apply_scenario(self.scenario.changes, *self.forcing,
                                           first_day + days)
            return [np.ascontiguousarray(v[:, first_day:]) for v in changed]
        shift = first_day % self.forcing[0].shape[1] if self.forcing[0].shape[1] else 0
        if shift == 0:
            return self.forcing
        return [np.ascontiguousarray(np.roll(v, -shift, axis=1)) for v in self.forcing]

    def spin_up(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The equilibrium of each run column, from the neutral start, its report, and its
        status ("ok", or why the start cannot be trusted)."""
        report = np.full((len(self.run), len(SPINUP_REPORT)), np.nan)
        status = np.full(len(self.run), "ok", dtype=object)
        if len(self.run) == 0:
            return self.state, report, status
        found = spinup_columns(self.model, self.parameters, None, self.forcing, self.spinup)
        usable = found["converged"] & (np.array(found["failure"]) == "")
        report[:, 0] = usable
        for k, name in enumerate(SPINUP_REPORT[1:], start=1):
            report[:, k] = found[name]
        # In the ensemble summary's words: why a column's start cannot be trusted.
        for column in np.flatnonzero(~usable):
            status[column] = "failed: spin-up: " + (found["failure"][column] or "no convergence")
        return np.ascontiguousarray(found["state"]), report, status

    def step(self, state: np.ndarray, first_day: int, days: int,
             annual: bool) -> tuple[np.ndarray, np.ndarray]:
        """Days first_day .. first_day + days - 1 from `state`: the day outputs (C, n, O) and
        the pools after them."""
        count = days // DAYS_PER_YEAR if annual else days
        if len(self.run) == 0:
            outputs = len(describe(self.model)["day_outputs"])
            return np.empty((0, count, outputs)), state
        values, end, _ = _core.run_columns(self.model, self.parameters, state,
                                           *self.run_forcing(first_day, days), days, annual)
        return values, end

    def spread(self, values: np.ndarray, fill=np.nan) -> np.ndarray:
        """The run columns' values placed in the whole block, skipped columns `fill`."""
        whole = np.full((self.columns,) + values.shape[1:], fill, dtype=values.dtype)
        whole[self.run] = values
        return whole.reshape(self.shape + values.shape[1:])


def _kernel(temperature, moisture, carbon_input, *gridded, land, days, annual, **block):
    """The engine on one block of columns: forcing (..., T), gridded values (...), the land
    mask when there is one, then the grid index of each column along each of the spatial
    dimensions, so that errors name the grid's column."""
    dims = block.pop("dims")
    gridded, indices = gridded[:len(gridded) - len(dims)], gridded[len(gridded) - len(dims):]
    mask = None
    if land:
        mask, gridded = gridded[-1], gridded[:-1]
    this = _Block((temperature, moisture, carbon_input), gridded, mask, days=days,
                  where=(dims, indices), **block)
    state, report = this.state, np.full((len(this.run), len(SPINUP_REPORT)), np.nan)
    spun = np.full(len(this.run), "ok", dtype=object)
    if this.spinup is not None:
        state, report, spun = this.spin_up()
    values, end = this.step(state, 0, days, annual)
    return (this.spread(values), this.spread(end), this.spread(report),
            this.status.reshape(this.shape), this.spread(spun, fill=""))


def _variable_arrays(model: str, outputs: list[str], spin_up: bool, values, end, found, status,
                     spun) -> dict[str, Any]:
    """Every variable of a result by name, from the kernel's arrays (numpy or Dask): the day
    outputs (steps, outputs, *dims), the end state (pools, *dims), the spin-up figures
    (figures, *dims), why columns were skipped and the spin-up's status of each column."""
    arrays = {name: values[:, k] for k, name in enumerate(outputs)}
    arrays["total_carbon"] = _cf.total_carbon(model, {p: arrays[p] for p in pool_names(model)})
    arrays["end_state"] = end
    for name, (column, _) in _column_variables(spin_up, found, status, spun).items():
        arrays[name] = column
    return arrays


def _chunk_kernel(*arrays, ndim, layout, outputs, **kernel):
    """_kernel on one chunk, every variable of the result by name. Each input comes in its own
    order of dimensions: `layout` gives, for each, the order that puts its spatial dimensions
    in the forcing's order (and time last), and their positions there; the others get size 1."""
    shaped = []
    for a, (order, axes) in zip(arrays, layout):
        a = np.transpose(a, order)
        extra = a.shape[len(axes):]
        shaped.append(np.reshape(a, [a.shape[axes.index(k)] if k in axes else 1
                                     for k in range(ndim)] + list(extra)))
    values, end, report, status, spun = _kernel(*shaped, **kernel)
    return _variable_arrays(kernel["model"], outputs, kernel["spinup"] is not None,
                            np.moveaxis(values, (-2, -1), (0, 1)), np.moveaxis(end, -1, 0),
                            np.moveaxis(report, -1, 0), status, spun)


def _lazy_variables(plan, inputs) -> dict[str, Any]:
    """The result's variables as Dask arrays over one task per chunk that runs its columns:
    each variable's chunk is a pick of that task's result, so no variable adds a task that
    computes."""
    import operator

    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    dims = plan.dims
    letters = {d: f"d{i}" for i, d in enumerate(dims)}
    letters["time"] = "time"
    arguments, layout = [], []
    for value in inputs:
        # In the order the input has (a transpose would be a task of its own per chunk).
        arguments += [value.data, tuple(letters[d] for d in value.dims)]
        wanted = [d for d in dims if d in value.dims] + [d for d in value.dims if d not in dims]
        layout.append(([value.dims.index(d) for d in wanted],
                       [dims.index(d) for d in wanted if d in dims]))
    outputs = [q["name"] for q in plan.outputs]
    settings = {"land": plan.land is not None, "days": plan.days, "annual": plan.annual,
                **plan.block_settings()}
    blocks = da.blockwise(_chunk_kernel, tuple(letters[d] for d in dims), *arguments,
                          dtype=object, meta=np.empty((0,) * len(dims), dtype=object),
                          concatenate=True, ndim=len(dims), layout=layout, outputs=outputs,
                          name="quillmoss-grid-chunk-" + tokenize(*arguments, layout, settings),
                          **settings)
    spatial = blocks.chunks
    leading = {name: (plan.count,) for name in outputs + ["total_carbon"]}
    leading["end_state"] = (len(plan.pools),)
    dtypes = {name: np.float64 for name in leading}
    dtypes.update({"spinup_converged": bool, "spinup_year_maps": np.int64,
                   "spinup_verification_years": np.int64, "column_skipped": np.int8,
                   "spinup_status": object, "spinup_max_relative_error": np.float64,
                   "spinup_brute_force_years": np.float64})
    names = outputs + ["total_carbon", "end_state"]
    names += list(_column_attributes(plan.spin_up))
    variables = {}
    for name in names:
        key = f"{name}-{blocks.name}"
        lead = leading.get(name, ())
        chunks = tuple((size,) for size in lead) + spatial
        layer = {(key,) + (0,) * len(lead) + index: (operator.getitem, (blocks.name,) + index, name)
                 for index in np.ndindex(*blocks.numblocks)}
        graph = HighLevelGraph.from_collections(key, layer, dependencies=[blocks])
        variables[name] = da.Array(graph, key, chunks,
                                   meta=np.empty((0,) * len(chunks), dtype=dtypes[name]))
    return variables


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
        scenario: str | os.PathLike | None = None, mask: Any = None,
        start_date: str | None = None) -> xr.Dataset:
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
    mask : str or DataArray, optional
        The land mask over the spatial dimensions, or the name of the forcing's variable
        holding it (default: its ``mask`` variable, if any): 0 or missing marks a column
        that is not land.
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
        ``spinup_verification_years``, ``spinup_max_relative_error`` and
        ``spinup_brute_force_years`` per column; ``column_skipped`` per column (0 run;
        1 not land, 2 no forcing, 3 forcing missing on some days, 4 a gridded parameter or
        pool missing: every value of such a column is missing, its spin-up counts -1,
        ``spinup_converged`` False and ``spinup_status`` empty); the forcing's spatial
        coordinates.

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
    plan = _Plan(parameters, initial, forcing, days=days, years=years, annual=annual,
                 repeat_forcing=repeat_forcing, chunks=chunks, model=model,
                 allow_oversaturation=allow_oversaturation, spinup_options=spinup_options,
                 scenario=scenario, mask=mask, start_date=start_date)
    inputs = [forcing[name].chunk({**plan.chunking, "time": -1}) for name in FORCING]
    inputs += [value.chunk({d: plan.chunking[d] for d in value.dims}) for value in plan.gridded]
    if plan.land is not None:
        inputs.append(plan.land.chunk({d: plan.chunking[d] for d in plan.land.dims}))
    # Each column's place in the grid, chunked as the forcing, for the kernel's errors.
    inputs += [xr.DataArray(np.arange(forcing.sizes[d]), dims=(d,)).chunk({d: plan.chunking[d]})
               for d in plan.dims]
    return plan.assemble(_lazy_variables(plan, inputs))


def write(parameters: Any, initial: Any, forcing: xr.Dataset, store: str | os.PathLike, *,
          days: int | None = None, years: int | None = None, annual: bool = True,
          repeat_forcing: bool = False, chunks: Mapping[str, int] | None = None,
          model: str | None = None, allow_oversaturation: bool = False,
          spinup_options: Mapping[str, Any] | None = None,
          scenario: str | os.PathLike | None = None, mask: Any = None,
          start_date: str | None = None, checkpoint_years: int | None = None, resume: bool = False, compress: bool = True,
          compute: bool = True) -> Any:
    """Runs every column of a gridded forcing into a Zarr store that the tasks write
    themselves, one task per chunk of columns, so that nothing of the grid passes through the
    client; resumable after the run was killed.

    Takes the arguments of ``run``, and its store holds the variables of ``run``'s Dataset
    (``xarray.open_zarr(store)`` reads them, with the same bits), whatever the scheduler (the
    active one: threads, or a ``dask.distributed`` client). Each task reads its chunk's
    forcing where it runs: give a forcing opened from a file (``xarray.open_dataset``, not
    loaded), which every worker can read.

    Parameters
    ----------
    parameters, initial, forcing, days, years, annual, repeat_forcing, chunks, model,
    allow_oversaturation, spinup_options, scenario, mask, start_date
        As ``run`` takes them.
    store : path
        The Zarr store (a folder) to write; an existing store of a gridded run is replaced,
        anything else there is refused.
    checkpoint_years : int, optional
        Years between the checkpoints of every column's state (default: the whole run, or
        fewer years where a chunk's values would take more than 256 MiB).
    resume : bool, default False
        Continue the interrupted run that wrote `store`, with the same inputs and options,
        from each chunk's last checkpoint: the store ends with the bits of an uninterrupted run.
    compress : bool, default True
        Zarr's default compressor (Blosc LZ4 with shuffle); False: raw chunks.
    compute : bool, default True
        False: return the run as a ``dask.delayed`` object for the caller to compute.

    Returns
    -------
    dict of str to int
        The columns counted by ``column_skipped``: ``columns``, ``columns_run``,
        ``columns_skipped`` and one ``columns_REASON`` per skip reason, also written as the
        store's attributes.

    Raises
    ------
    ValueError
        A bad input, as ``run`` refuses it; a store to resume that another run wrote.

    Examples
    --------
    >>> import numpy as np
    >>> import xarray as xr
    >>> import quillmoss
    >>> year = quillmoss.read_forcing("examples/forcing_year.txt")
    >>> forcing = xr.Dataset({name: (("time", "site"), np.tile(getattr(year, name)[:, None], 3))
    ...                       for name in ("temperature", "moisture", "carbon_input")})
    >>> forcing["mask"] = ("site", [1, 0, 1])
    >>> counts = quillmoss.grid.write(quillmoss.parameters(), "spinup", forcing, "sites.zarr",
    ...                               years=4, repeat_forcing=True, checkpoint_years=2)
    >>> counts["columns_run"], counts["columns_not_land"]
    (2, 1)
    >>> out = xr.open_zarr("sites.zarr")
    >>> bool(np.isnan(out.maom.isel(site=1)).all()), bool(out.spinup_converged[0])
    (True, True)
    """
    from ._grid_store import write_store

    params = as_parameters(parameters, model)
    if checkpoint_years is not None:
        checkpoint_years = whole_number("checkpoint_years", checkpoint_years, 1, 2 ** 31 - 1,
                                        "a positive number of years")
    plan = _Plan(params, initial, forcing, days=days, years=years, annual=annual,
                 repeat_forcing=repeat_forcing, chunks=chunks, model=params.model,
                 allow_oversaturation=allow_oversaturation, spinup_options=spinup_options,
                 scenario=scenario, mask=mask, start_date=start_date)
    delayed = write_store(plan, forcing, store, checkpoint_years=checkpoint_years,
                          resume=resume, compress=compress)
    return delayed.compute() if compute else delayed


def _column_attributes(spin_up: bool) -> dict[str, dict[str, Any]]:
    """The attributes of the variables of one value per column, by name, in their order."""
    return {name: attrs for name, (_, attrs) in _column_variables(
        spin_up, np.zeros((len(SPINUP_REPORT), 0)), np.zeros(0, dtype=np.int8),
        np.zeros(0, dtype=object)).items()}


def _column_variables(spin_up: bool, found, status,
                      spun) -> dict[str, tuple[Any, dict[str, Any]]]:
    """The variables of one value per column, over the spatial dimensions: the spin-up's
    figures (found: (figures, *dims)) and status (spun: texts), and why columns were skipped
    (status)."""
    data = {}
    if spin_up:
        run = status == RUN
        data["spinup_converged"] = ((found[0] == 1) & run, {
            "long_name": "the spin-up converged to a stable equilibrium within its "
                         "tolerance"})
        # Counts stay integers (a fill attribute would make readers decode them as floats):
        # -1 where the column was not run.
        for k, name, attrs in ((1, "spinup_year_maps", {
                                    "units": "1", "long_name": "one-year maps the spin-up used"}),
                               (2, "spinup_verification_years", {
                                    "units": "1", "long_name": "years run from the answer "
                                                               "to check it does not drift"})):
            data[name] = (np.where(run, found[k], -1).astype(np.int64),
                          {**attrs, "comment": "-1 where the column was not run"})
        data["spinup_max_relative_error"] = (found[3], {
            "units": "1", "long_name": "largest relative estimated error of a spun-up pool"})
        data["spinup_brute_force_years"] = (found[4], {
            "units": "year", "long_name": "plain years a brute-force spin-up would need for "
                                          "the same accuracy from the same start"})
        data["spinup_status"] = (spun, {
            "long_name": "ok, or failed: and why the spin-up gave no usable start (the column "
                         "then ran from its last iterate); empty where the column was not run"})
    data["column_skipped"] = (status, {
        "units": "1", "long_name": "why the column was not run (0: it was)",
        "flag_values": np.arange(len(SKIPPED), dtype=np.int8),
        "flag_meanings": " ".join(SKIPPED)})
    return data


def skipped_attributes(counts) -> dict[str, int]:
    """Returns the global attributes that count a result's columns by why they were skipped.

    Parameters
    ----------
    counts : sequence of int
        The columns of each flag value of ``column_skipped``, in the order of ``SKIPPED``.

    Returns
    -------
    dict of str to int
        ``columns``, ``columns_run``, ``columns_skipped`` and ``columns_REASON`` for each
        reason of ``SKIPPED`` after "run".

    Examples
    --------
    >>> import quillmoss
    >>> quillmoss.grid.skipped_attributes([12, 5, 1, 1, 1])["columns_skipped"]
    8
    """
    counts = [int(c) for c in counts]
    attributes = {"columns": sum(counts), "columns_run": counts[RUN],
                  "columns_skipped": sum(counts) - counts[RUN]}
    for flag, name in enumerate(SKIPPED[1:], start=1):
        attributes[f"columns_{name}"] = counts[flag]
    return attributes


def skipped_summary(attributes: Mapping[str, int]) -> str:
    """Returns the words the summary line of ``python3 -m quillmoss grid`` ends with for the
    skipped columns; empty when none was skipped.

    Parameters
    ----------
    attributes : mapping of str to int
        As ``skipped_attributes`` returns them.

    Returns
    -------
    str

    Examples
    --------
    >>> import quillmoss
    >>> quillmoss.grid.skipped_summary(quillmoss.grid.skipped_attributes([12, 5, 0, 3, 0]))
    '; 8 skipped (5 not land, 3 with partial forcing gaps)'
    """
    if not attributes.get("columns_skipped"):
        return ""
    reasons = [f"{attributes[f'columns_{name}']} {words}" for name, words in (
        ("not_land", "not land"), ("no_forcing", "without forcing"),
        ("partly_missing_forcing", "with partial forcing gaps"),
        ("missing_input", "missing a parameter or pool")) if attributes[f"columns_{name}"]]
    return f"; {attributes['columns_skipped']} skipped ({', '.join(reasons)})"


class _Plan:
    """What a gridded run is to do, its inputs checked: shared by ``run`` and ``write``."""

    def __init__(self, parameters, initial, forcing, *, days, years, annual, repeat_forcing,
                 chunks, model, allow_oversaturation, spinup_options, scenario, mask,
                 start_date):
        params = as_parameters(parameters, model)
        self.params = params
        self.model = model = params.model
        self.dims = dims = _spatial_dims(forcing)
        self.days = days = run_days(days, years, forcing.sizes["time"])
        if days > forcing.sizes["time"] and not repeat_forcing:
            raise ValueError(f"forcing: {forcing.sizes['time']} days for a run of {days} days; "
                             "pass repeat_forcing=True to repeat the forcing")
        if annual and days < DAYS_PER_YEAR:
            raise ValueError(f"yearly means need at least {DAYS_PER_YEAR} days, not {days}; "
                             "pass annual=False for daily values")
        if initial is None:
            raise ValueError("initial state: give 'spinup' or the pools")
        self.annual = annual
        self.allow_oversaturation = allow_oversaturation
        self.changes = read_scenario(scenario) if scenario is not None else None
        if start_date is None and (found := _cf.forcing_time_start(forcing.coords.get("time"))):
            self.axis_start = _cf.calendar_day(found, "forcing: time of the first day")
        else:
            self.axis_start = _cf.start_date(start_date)
        self.spin_up = spin_up = isinstance(initial, str) and initial == "spinup"
        if spin_up and not _core.whole_model_years(forcing.sizes["time"]):
            raise partial_cycle_error(forcing.sizes["time"])
        self.land = _land_mask(forcing, mask, dims)
        self.fills = {name: _fill_values(forcing[name]) for name in FORCING}
        self.fills["mask"] = _fill_values(self.land)

        # Scalar values go into one vector; each gridded one becomes an argument of the kernel.
        self.names = names = parameter_names(model)
        self.base_parameters = np.zeros(len(names))
        self.parameter_slots, self.gridded = [], []
        for slot, name in enumerate(names):
            value = params[name]
            if _gridded(f"parameter {name}", value, dims):
                self.parameter_slots.append((slot, name))
                self.gridded.append(value)
                self.fills[name] = _fill_values(value)
            else:
                value = float(np.asarray(value))
                if not np.isfinite(value):
                    raise ValueError(f"parameter {name!r} is {value}, not a finite number")
                self.base_parameters[slot] = value
        self.pools = pools = pool_names(model)
        self.base_initial = np.zeros(len(pools))
        self.initial_slots = []
        self.given = given = {} if spin_up else _initial_values(model, initial, dims)
        for slot, (name, value) in enumerate(given.items()):
            if _gridded(f"initial state: pool {name}", value, dims):
                self.initial_slots.append((slot, name))
                self.gridded.append(value)
                self.fills[name] = _fill_values(value)
            else:
                value = float(np.asarray(value))
                if not np.isfinite(value):
                    raise ValueError(f"initial state: pool {name!r} is {value}, not a finite "
                                     "number")
                self.base_initial[slot] = value
        check_values(model, self.base_parameters, None if spin_up else self.base_initial)
        if chunks is None:
            first = forcing[FORCING[0]]
            chunks = ({d: first.chunksizes[d] for d in dims} if first.chunks is not None
                      else default_chunks(forcing.sizes, dims))
        unknown = set(chunks) - set(dims)
        if unknown:
            raise ValueError(f"chunks: {sorted(unknown)} are not spatial dimensions of the "
                             f"forcing {dims}")
        self.chunking = {d: chunks.get(d, -1) for d in dims}
        self.outputs = describe(model)["day_outputs"]
        self.count = days // DAYS_PER_YEAR if annual else days
        self.spinup_settings = spinup_settings(**(spinup_options or {})) if spin_up else None
        self.sizes = {d: forcing.sizes[d] for d in dims}
        self.coords = {name: coord for name, coord in forcing.coords.items()
                       if "time" not in coord.dims}

    def block_settings(self) -> dict[str, Any]:
        """The keyword arguments of ``_Block`` that every block shares."""
        return {"model": self.model, "base_parameters": self.base_parameters,
                "parameter_slots": self.parameter_slots, "base_initial": self.base_initial,
                "initial_slots": self.initial_slots, "fills": self.fills,
                "allow_oversaturation": self.allow_oversaturation,
                "spinup": self.spinup_settings, "dims": self.dims, "scenario": self.changes}

    def dataset(self, values, end, found, status, spun) -> xr.Dataset:
        """The result's Dataset: names, coordinates and attributes of every variable, over
        arrays (numpy or Dask) of the day outputs (steps, outputs, *dims), the end state
        (pools, *dims), the spin-up figures (figures, *dims), why columns were skipped and
        the spin-up's status of each column (texts)."""
        return self.assemble(_variable_arrays(self.model, [q["name"] for q in self.outputs],
                                              self.spin_up, values, end, found, status, spun))

    def assemble(self, arrays: Mapping[str, Any]) -> xr.Dataset:
        """The result's Dataset over the array of each variable by name (_variable_arrays)."""
        dims, model = self.dims, self.model
        step = "year" if self.annual else "time"
        data = {}
        for q in self.outputs:
            attrs = {"units": q["units"], "long_name": q["long_name"]}
            if self.annual:
                attrs["cell_methods"] = "year: mean (365 days)"
            data[q["name"]] = ((step,) + dims, arrays[q["name"]], attrs)
        data["total_carbon"] = ((step,) + dims, arrays["total_carbon"],
                                _cf.total_carbon_attrs(model, self.annual))
        if self.annual:
            data["total_carbon"][2]["cell_methods"] = "year: mean (365 days)"
        data.update(_cf.gridded_inputs(
            model, {name: self.params[name] for _, name in self.parameter_slots},
            {name: self.given[name] for _, name in self.initial_slots}))
        data["end_state"] = (("pool",) + dims, arrays["end_state"],
                             {"units": describe(model)["pools"][0]["units"],
                              "long_name": "pools at the end of the run"})
        for name, attrs in _column_attributes(self.spin_up).items():
            data[name] = (dims, arrays[name], attrs)
        coords = step_coordinate(self.count, self.annual)
        coords["pool"] = ("pool", self.pools)
        coords.update(self.coords)
        attrs = {"model": model, "title": describe(model)["title"], "days": self.days,
                 "annual": int(self.annual), "initial": "spinup" if self.spin_up else "given",
                 "source": "quillmoss.grid.run", "start_date": self.axis_start}
        if self.changes is not None:
            attrs["scenario_file"] = self.changes.file
            attrs["scenario"] = self.changes.json
        for name in self.names:
            if not hasattr(self.params[name], "dims"):
                attrs[f"parameter_{name}"] = float(self.params[name])
        return xr.Dataset(data, coords=coords, attrs=attrs)

