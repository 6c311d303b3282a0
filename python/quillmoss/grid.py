"""Gridded runs: every column of a forcing grid through the engine, in parallel on Dask.

The per-column kernel is lifted onto chunked arrays by ``xarray.apply_ufunc(...,
dask="parallelized")``, so the same code runs on Dask's local threaded scheduler (the default;
the engine releases the GIL), on a ``dask.distributed.LocalCluster`` or on a remote scheduler,
whichever is active when the result is computed. Each column's numbers are those of
``quillmoss.run`` on that column, whatever the chunking and the scheduler.

>>> out = quillmoss.grid.run(forcing, quillmoss.parameters(), initial="spinup", years=30)
>>> out.lmwc.dims
('year', 'y', 'x')
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping
from typing import Any

import numpy as np
import xarray as xr

from . import _core
from ._model import DAYS_PER_YEAR, describe, parameter_names, pool_names, read_initial_state
from ._engines import spinup_columns, spinup_settings
from ._run import FORCING, as_parameters, run_days, step_coordinate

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
    """Chunks along the first spatial dimension, the others whole: about eight per core, so that
    the last round of tasks leaves few workers idle, and at most about DEFAULT_COLUMNS_PER_CHUNK
    columns each."""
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
            parameter_slots, base_initial, initial_slots, days, annual, saturation_slot,
            allow_oversaturation, spinup):
    """The engine on one block of columns: forcing (..., T), gridded values (...)."""
    shape = temperature.shape[:-1]
    columns = math.prod(shape)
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
    if model == "gen2" and not allow_oversaturation:
        saturation = params[..., saturation_slot]
        above = forcing[1][:, :days] > saturation.reshape(columns, 1)
        if above.any():
            column, day = (int(i) for i in np.argwhere(above)[0])
            raise ValueError(f"forcing: variable 'moisture' is {forcing[1][column, day]!r} on day "
                             f"{day + 1} of column {np.unravel_index(column, shape)} of the "
                             f"block, above saturation_moisture {saturation.flat[column]!r}, "
                             "which makes scalar_wb NaN (pass allow_oversaturation=True)")
    params = params.reshape(columns, -1)
    state = state.reshape(columns, -1)
    report = np.full((columns, len(SPINUP_REPORT)), np.nan)
    if spinup is not None:
        found = spinup_columns(model, params, None, forcing, spinup)  # whole years: checked
        state = np.ascontiguousarray(found["state"])
        usable = found["converged"] & (np.array(found["failure"]) == "")
        report[:, 0] = usable
        for k, name in enumerate(SPINUP_REPORT[1:], start=1):
            report[:, k] = found[name]
    values, end, _ = _core.run_columns(model, params, state, *forcing, days, annual)
    return (values.reshape(shape + values.shape[1:]), end.reshape(shape + end.shape[1:]),
            report.reshape(shape + report.shape[1:]))


def run(forcing: xr.Dataset, parameters: Any, initial: Any = "spinup", years: int | None = None,
        days: int | None = None, chunks: Mapping[str, int] | None = None, series: bool = False,
        repeat_forcing: bool = True, model: str | None = None,
        allow_oversaturation: bool = False, spinup_options: Mapping[str, Any] | None = None
        ) -> xr.Dataset:
    """Runs every column of a gridded forcing; returns a lazily computed Dataset.

    forcing: temperature, moisture and carbon_input over ``time`` and any spatial dimensions
    (``site``, or ``y`` and ``x``). parameters: quillmoss.parameters(...) (or a mapping or a
    file) whose values are numbers or DataArrays over the spatial dimensions. initial:
    "spinup", or the pools by name as numbers or DataArrays, or a previous output's end state.
    The result holds each output's yearly means (dimension ``year``) and the end state
    (``end_state`` over ``pool``), or with ``series=True`` the daily values (``time``). The
    forcing repeats when shorter than the run, as the programs' one-year file does, unless
    ``repeat_forcing=False``. With "spinup", each column starts from the equilibrium of its
    forcing's whole years, found by the engine from its neutral start (``spinup_options``:
    tolerance, max_year_maps, method, keep_zero_microbes, as quillmoss.spinup takes them);
    ``spinup_converged`` and the other spinup_* variables tell each column's spin-up. As in
    quillmoss.run, gen2 refuses moisture above its saturation unless
    ``allow_oversaturation=True``. ``chunks`` maps spatial dimensions to chunk sizes.
    """
    params = as_parameters(parameters, model)
    model = params.model
    dims = _spatial_dims(forcing)
    days = run_days(days, years, forcing.sizes["time"])
    if days > forcing.sizes["time"] and not repeat_forcing:
        raise ValueError(f"forcing: {forcing.sizes['time']} days for a run of {days} days; "
                         "pass repeat_forcing=True to repeat the forcing")
    annual = not series
    if annual and days < DAYS_PER_YEAR:
        raise ValueError(f"yearly means need at least {DAYS_PER_YEAR} days, not {days}; "
                         "pass series=True for daily values")
    if initial is None:
        raise ValueError("initial state: give 'spinup' or the pools")
    spin_up = isinstance(initial, str) and initial == "spinup"
    if spin_up:
        if forcing.sizes["time"] % DAYS_PER_YEAR:
            raise ValueError(f"forcing: a spin-up cycle is a whole number of {DAYS_PER_YEAR}-day "
                             f"years; this one has {forcing.sizes['time']} days")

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

    outputs = describe(model)["day_outputs"]
    count = days // DAYS_PER_YEAR if annual else days
    step = "year" if annual else "time"
    values, end, found = xr.apply_ufunc(
        _kernel, *inputs,
        input_core_dims=[["time"]] * 3 + [[]] * len(gridded),
        # The output's steps get a name of their own: the forcing's time has another length.
        output_core_dims=[["run_step", "output"], ["pool"], ["spinup_figure"]],
        dask="parallelized",
        output_dtypes=[np.float64, np.float64, np.float64],
        dask_gufunc_kwargs={"output_sizes": {"run_step": count, "output": len(outputs),
                                             "pool": len(pools),
                                             "spinup_figure": len(SPINUP_REPORT)},
                            "allow_rechunk": False},
        kwargs={"model": model, "base_parameters": base_parameters,
                "parameter_slots": parameter_slots, "base_initial": base_initial,
                "initial_slots": initial_slots, "days": days, "annual": annual,
                "saturation_slot": names.index("saturation_moisture") if model == "gen2" else -1,
                "allow_oversaturation": allow_oversaturation,
                "spinup": spinup_settings(**(spinup_options or {})) if spin_up else None},
    )
    values = values.transpose("run_step", "output", *dims)
    end = end.transpose("pool", *dims)
    data = {}
    for k, q in enumerate(outputs):
        attrs = {"units": q["units"], "long_name": q["long_name"]}
        if annual:
            attrs["cell_methods"] = "year: mean (365 days)"
        data[q["name"]] = ((step,) + dims, values.data[:, k], attrs)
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
    coords = step_coordinate(count, annual)
    coords["pool"] = ("pool", pools)
    for name, coord in forcing.coords.items():
        if "time" not in coord.dims:
            coords[name] = coord
    attrs = {"model": model, "title": describe(model)["title"], "days": days,
             "annual": int(annual), "initial": "spinup" if spin_up else "given",
             "source": "quillmoss.grid.run"}
    for name in names:
        if not hasattr(params[name], "dims"):
            attrs[f"parameter_{name}"] = float(params[name])
    return xr.Dataset(data, coords=coords, attrs=attrs)
