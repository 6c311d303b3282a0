"""Gridded runs written by the tasks themselves into a Zarr store, one task per block of columns.

Each task reads its block's forcing where it runs, spins the block up, steps it through the run
segment by segment and writes every segment's values, and the state it ends in, into the
store. The client only holds the plan and one small count per block, whatever the grid's size.
A segment's state is written before the segment is counted as done, into the slot the next
segment does not write, so a run killed at any instant resumes from its last whole segment
and gives the bits of an uninterrupted run.
"""

from __future__ import annotations

import json
import math
import os
import shutil
from typing import Any

import numpy as np

from ._model import DAYS_PER_YEAR

# The store's group of checkpoints: the state after each block's last two segments, and the
# segments each block has done (-1: none; 0: spun up or started).
CHECKPOINT = "checkpoint"
SETTINGS_ATTRIBUTE = "quillmoss_run_settings"
STORE_SOURCE = "quillmoss.grid.write"

# Values of a segment a task holds at once, at most: bounds a worker's memory whatever the
# run's length when no checkpoint interval sets the segments.
SEGMENT_BYTES = 256 * 2 ** 20


def _blocks(sizes: dict[str, int], chunking: dict[str, int]) -> list[tuple[tuple[int, ...],
                                                                          dict[str, slice]]]:
    """Every block of the grid: its index along each dimension and its slices."""
    ranges = []
    for d, n in sizes.items():
        step = n if chunking[d] in (-1, None) else chunking[d]
        ranges.append([(i, slice(i * step, min(n, (i + 1) * step)))
                       for i in range(math.ceil(n / step))])
    found = [((), {})]
    for d, along in zip(sizes, ranges):
        found = [(index + (i,), {**where, d: s}) for index, where in found for i, s in along]
    return found


def _regular_chunking(plan) -> dict[str, int]:
    chunking = {}
    for d, c in plan.chunking.items():
        if isinstance(c, tuple):
            c = max(c)
        chunking[d] = plan.sizes[d] if c in (-1, None) else int(c)
    return chunking


def segment_steps(plan, chunking: dict[str, int], checkpoint_years: int | None) -> int:
    """Steps (years, or days of a daily run) of each segment: the checkpoint interval, else
    as many as keep a block's values within SEGMENT_BYTES."""
    per_year = 1 if plan.annual else DAYS_PER_YEAR
    if checkpoint_years is not None:
        return checkpoint_years * per_year
    columns = math.prod(chunking.values())
    years = max(1, SEGMENT_BYTES // (columns * len(plan.outputs) * 8 * per_year))
    return min(max(plan.count, 1), years * per_year)


def _settings(plan, forcing_name: str, chunking, steps: int) -> str:
    """What a resumed run must share with the run it continues, as JSON."""
    gridded = {name: _digest(value) for (_, name), value in
               zip(plan.parameter_slots + plan.initial_slots, plan.gridded)}
    return json.dumps({
        "model": plan.model, "days": plan.days, "annual": plan.annual,
        "parameters": plan.base_parameters.tolist(), "initial": plan.base_initial.tolist(),
        "spinup": plan.spinup_settings, "gridded": gridded, "forcing": forcing_name,
        "sizes": plan.sizes, "chunks": chunking, "segment_steps": steps,
        "mask": None if plan.land is None else _digest(plan.land),
        "scenario": None if plan.changes is None else plan.changes.json,
        "allow_oversaturation": plan.allow_oversaturation}, sort_keys=True)


def _digest(value) -> str:
    import hashlib

    return hashlib.sha256(np.ascontiguousarray(np.asarray(value, dtype=np.float64))).hexdigest()


def _store_attributes(store: str) -> dict | None:
    """The attributes of the store's group; None for a folder that is no Zarr group."""
    import zarr

    try:
        return dict(zarr.open_group(store, mode="r").attrs)
    except (zarr.errors.GroupNotFoundError, ValueError, OSError):
        return None


def _in_block(array: np.ndarray, run: np.ndarray) -> np.ndarray:
    """(pools, *block) values as (run columns, pools)."""
    return np.ascontiguousarray(np.moveaxis(array, 0, -1).reshape(-1, array.shape[0])[run])


def _block_task(store: str, index: tuple[int, ...], where: dict[str, slice], forcing, gridded,
                land, plan_view: dict[str, Any]) -> np.ndarray:
    """Runs one block and writes it; returns how many of its columns each skip reason took."""
    import zarr

    from . import _cf
    from .grid import NOT_LAND, SKIPPED, _Block, _column_variables

    root = zarr.open_group(store, mode="r+")
    checkpoint = root[CHECKPOINT]
    done = int(checkpoint["segments_done"][index])
    dims = plan_view["dims"]
    spatial = tuple(where[d] for d in dims)
    if done >= plan_view["segments"]:
        return np.bincount(np.asarray(root["column_skipped"][spatial]).ravel(),
                           minlength=len(SKIPPED))
    if land is not None and not np.any(np.nan_to_num(land, nan=0.0) != 0):
        # No land: nothing to read or run.
        status = np.full(land.shape, NOT_LAND, dtype=np.int8)
        found = np.full((plan_view["figures"],) + land.shape, np.nan)
        spun = np.full(land.shape, "", dtype=object)
        for name, (column, _) in _column_variables(plan_view["spin_up"], found, status,
                                                   spun).items():
            root[name][spatial] = np.asarray(column)
        checkpoint["segments_done"][index] = plan_view["segments"]
        return np.bincount(status.ravel(), minlength=len(SKIPPED))
    forcing = forcing.load()
    values = [np.asarray(forcing[name].transpose(*dims, "time"), dtype=np.float64)
              for name in ("temperature", "moisture", "carbon_input")]
    indices = [np.arange(where[d].start, where[d].stop).reshape(
        [-1 if k == j else 1 for j in range(len(dims))]) for k, d in enumerate(dims)]
    block = _Block(values, gridded, land, days=plan_view["days"], where=(dims, indices),
                   **plan_view["block"])
    days, steps = plan_view["days"], plan_view["segment_steps"]
    per_step = 1 if plan_view["annual"] else DAYS_PER_YEAR
    segment_days = steps * DAYS_PER_YEAR // per_step
    states = checkpoint["state"]
    if done < 0:
        report = np.full((len(block.run), plan_view["figures"]), np.nan)
        state, spun = block.state, np.full(len(block.run), "ok", dtype=object)
        if block.spinup is not None:
            state, report, spun = block.spin_up()
        found = np.moveaxis(block.spread(report), -1, 0)
        for name, (column, _) in _column_variables(plan_view["spin_up"], found,
                                                   block.status.reshape(block.shape),
                                                   block.spread(spun, fill="")).items():
            root[name][spatial] = np.asarray(column)
        states[(0, slice(None)) + spatial] = np.moveaxis(block.spread(state), -1, 0)
        done = 0
        checkpoint["segments_done"][index] = done
    else:
        state = _in_block(np.asarray(states[(done % 2, slice(None)) + spatial]), block.run)
    outputs = plan_view["outputs"]
    while done < plan_view["segments"]:
        first_day = done * segment_days
        length = min(segment_days, days - first_day)
        values, state = block.step(state, first_day, length, plan_view["annual"])
        first = done * steps
        whole = np.moveaxis(block.spread(values), (-2, -1), (0, 1))
        steps_written = (slice(first, first + whole.shape[0]),) + spatial
        for k, name in enumerate(outputs):
            root[name][steps_written] = whole[:, k]
        root["total_carbon"][steps_written] = _cf.total_carbon(
            plan_view["block"]["model"],
            {pool: whole[:, outputs.index(pool)] for pool in plan_view["pools"]})
        done += 1
        if done == plan_view["segments"]:
            root["end_state"][(slice(None),) + spatial] = np.moveaxis(block.spread(state), -1, 0)
        states[(done % 2, slice(None)) + spatial] = np.moveaxis(block.spread(state), -1, 0)
        checkpoint["segments_done"][index] = done
    return np.bincount(block.status, minlength=len(SKIPPED))


def _finish(store: str, *counts: np.ndarray) -> dict[str, int]:
    """Sums the blocks' counts into the store's attributes; returns them."""
    import zarr

    from .grid import SKIPPED, skipped_attributes

    total = np.sum(counts, axis=0) if counts else np.zeros(len(SKIPPED), dtype=np.int64)
    attributes = skipped_attributes(total)
    root = zarr.open_group(store, mode="r+")
    root.attrs.update(attributes)
    zarr.consolidate_metadata(store)
    return attributes


def write_store(plan, forcing, store: str | os.PathLike, *, checkpoint_years: int | None,
                resume: bool, compress: bool):
    """The delayed run of `plan` into `store`; see ``quillmoss.grid.write``."""
    import dask
    import dask.array as da
    import zarr

    from .grid import SPINUP_REPORT

    store = os.fspath(store)
    chunking = _regular_chunking(plan)
    steps = segment_steps(plan, chunking, checkpoint_years)
    days_per_segment = steps * (DAYS_PER_YEAR if plan.annual else 1)
    segments = max(1, math.ceil(plan.days / days_per_segment))
    source = forcing.encoding.get("source", "") if hasattr(forcing, "encoding") else ""
    settings = _settings(plan, os.path.realpath(source) if source else "", chunking, steps)
    blocks = _blocks(plan.sizes, chunking)
    exists = os.path.lexists(store)
    if resume:
        if not os.path.isdir(store) or not os.path.exists(os.path.join(store, ".zgroup")):
            raise ValueError(f"{store}: no store to resume (expected the output folder of an "
                             "interrupted run)")
        written = (_store_attributes(store) or {}).get(SETTINGS_ATTRIBUTE)
        if written is None:
            raise ValueError(f"{store}: not written by a gridded run of quillmoss; not resumed")
        if written != settings:
            old, new = json.loads(written), json.loads(settings)
            differing = sorted(k for k in set(old) | set(new) if old.get(k) != new.get(k))
            raise ValueError(f"{store}: written by a run with other inputs ({', '.join(differing)} "
                             "differ); not resumed")
    else:
        if exists:
            attributes = _store_attributes(store) if not os.path.islink(store) else None
            if (attributes or {}).get("source") != STORE_SOURCE:
                raise ValueError(f"{store}: exists and is no store of a gridded run; it was not "
                                 "written over")
            shutil.rmtree(store)
        sizes = tuple(plan.sizes[d] for d in plan.dims)
        spatial_chunks = tuple(chunking[d] for d in plan.dims)
        template = plan.dataset(
            da.full((plan.count, len(plan.outputs)) + sizes, np.nan,
                    chunks=(steps, 1) + spatial_chunks),
            da.full((len(plan.pools),) + sizes, np.nan,
                    chunks=(len(plan.pools),) + spatial_chunks),
            da.full((len(SPINUP_REPORT),) + sizes, np.nan,
                    chunks=(1,) + spatial_chunks),
            da.zeros(sizes, dtype=np.int8, chunks=spatial_chunks),
            da.full(sizes, "", dtype=object, chunks=spatial_chunks))
        template.attrs["source"] = STORE_SOURCE
        # The gridded inputs are written here, whole: they are over the spatial dimensions only.
        for name in list(template.data_vars):
            if name.startswith(("parameter_", "initial_")):
                template[name] = template[name].load()
        encoding = {name: {"compressor": None} for name in template.data_vars} if not compress \
            else {name: {} for name in template.data_vars}
        # Each task writes whole chunks of its own: a text variable would otherwise get one chunk.
        for name, variable in template.data_vars.items():
            if variable.chunks is not None:
                encoding[name]["chunks"] = tuple(c[0] for c in variable.chunks)
        template.to_zarr(store, mode="w", compute=False, encoding=encoding, consolidated=False)
        root = zarr.open_group(store, mode="r+")
        group = root.create_group(CHECKPOINT)
        compressor = {} if compress else {"compressor": None}
        group.full("state", np.nan, shape=(2, len(plan.pools)) + sizes,
                   chunks=(1, len(plan.pools)) + spatial_chunks, dtype=np.float64, **compressor)
        group.full("segments_done", -1,
                   shape=tuple(math.ceil(plan.sizes[d] / chunking[d]) for d in plan.dims),
                   chunks=(1,) * len(plan.dims), dtype=np.int32)
        # Last: a store is resumable once everything a task opens is there.
        root.attrs[SETTINGS_ATTRIBUTE] = settings
    plan_view = {"dims": plan.dims, "days": plan.days, "annual": plan.annual,
                 "segments": segments, "segment_steps": steps, "block": plan.block_settings(),
                 "outputs": [q["name"] for q in plan.outputs], "spin_up": plan.spin_up,
                 "figures": len(SPINUP_REPORT), "pools": plan.pools}
    plan_view["block"].pop("dims")
    names = ["temperature", "moisture", "carbon_input"]
    tasks = []
    task = dask.delayed(_block_task, pure=False)
    for index, where in blocks:
        region = {d: where[d] for d in plan.dims}
        land = None if plan.land is None else np.asarray(plan.land.isel(
            {d: region[d] for d in plan.land.dims}).transpose(
                *[d for d in plan.dims if d in plan.land.dims]))
        gridded = [np.asarray(value.isel({d: region[d] for d in value.dims}).transpose(
            *[d for d in plan.dims if d in value.dims])) for value in plan.gridded]
        land = _broadcast_block(land, plan, region, plan.land)
        gridded = [_broadcast_block(g, plan, region, v) for g, v in zip(gridded, plan.gridded)]
        tasks.append(task(store, index, region, forcing[names].isel(region), gridded, land,
                          plan_view, dask_key_name=f"quillmoss-block-{'-'.join(map(str, index))}"))
    return dask.delayed(_finish, pure=False)(store, *tasks,
                                             dask_key_name="quillmoss-grid-finish")


def _broadcast_block(values, plan, region, variable):
    """A block of a variable over some of the spatial dimensions, over all of them."""
    if values is None:
        return None
    shape = [region[d].stop - region[d].start if d in variable.dims else 1 for d in plan.dims]
    return np.broadcast_to(values.reshape(shape),
                           [region[d].stop - region[d].start for d in plan.dims])
