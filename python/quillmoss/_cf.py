"""The CF form of the package's Datasets in files: time axis, cell methods, names and history."""

from __future__ import annotations

import datetime
import os
import shlex
import sys
from typing import Any

import numpy as np
import xarray as xr

from ._model import describe, pool_names

DAYS_PER_YEAR = 365
DEFAULT_START = "0001-01-01"
# Chunks of a file's variables span up to this many steps, and about this many values.
CHUNK_STEPS = 8192
CHUNK_VALUES = 1 << 17
# The deflate level, as the command's files (bench/README.md: the levels measured).
DEFLATE_LEVEL = 1

_DAYS_IN_MONTH = (31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31)
_FORCING_NAMES = {"temperature": "soil_temperature",
                  "moisture": "volume_fraction_of_condensed_water_in_soil"}
_POOL_COMMENT = "value at the end of the day, the upper bound of its time_bnds"


def calendar_day(text: Any, where: str) -> str:
    """Returns ``text`` when it is a day YYYY-MM-DD of the 365-day calendar, else raises
    ValueError naming ``where``:
        calendar_day("2004-02-29", "start_date") -> ValueError("start_date: '2004-02-29': 29
        February is no day of the 365-day calendar")"""
    text = str(text)
    parts = text.split("-")
    if (len(text) != 10 or len(parts) != 3 or [len(p) for p in parts] != [4, 2, 2]
            or not all(p.isdigit() and p.isascii() for p in parts)):
        problem = "expected a date YYYY-MM-DD"
    else:
        year, month, day = (int(p) for p in parts)
        if year < 1:
            problem = "expected a year from 0001 to 9999"
        elif not 1 <= month <= 12:
            problem = "expected a month from 01 to 12"
        elif month == 2 and day == 29:
            problem = "29 February is no day of the 365-day calendar"
        elif not 1 <= day <= _DAYS_IN_MONTH[month - 1]:
            problem = "expected a day of that month"
        else:
            return text
    raise ValueError(f"{where}: {text!r}: {problem}")


def start_date(given: Any, carried: dict[str, np.ndarray] | None = None,
               first_record: int = 0) -> str:
    """The first day of a run's time axis: ``given`` when not None (refused at once when it is
    no day of the 365-day calendar), else the forcing's ``date`` of the run's first record when
    it has one, else 0001-01-01 (as ``quillmoss run``). A forcing's date is checked only when a
    file is written (file_form), as the command checks it only for a NetCDF output."""
    if given is not None:
        return calendar_day(given, "start_date")
    dates = (carried or {}).get("date")
    if dates is not None and len(dates):
        return str(dates[first_record % len(dates)])
    return DEFAULT_START


def forcing_time_start(time: Any) -> str | None:
    """The day of a gridded forcing's first step when its ``time`` is a CF time (decoded, or
    numbers with "UNIT since DATE" units and a calendar), as YYYY-MM-DD; None otherwise."""
    if time is None or time.size == 0:
        return None
    first = time.values.ravel()[0]
    if np.issubdtype(time.dtype, np.datetime64):
        return str(np.datetime_as_string(first, unit="D"))
    if hasattr(first, "strftime") and hasattr(first, "year"):
        return f"{first.year:04d}-{first.month:02d}-{first.day:02d}"
    units = str(time.attrs.get("units", ""))
    if " since " not in units or time.dtype.kind not in "iuf":
        return None
    import cftime

    day = cftime.num2date(first, units, calendar=time.attrs.get("calendar", "standard"))
    return f"{day.year:04d}-{day.month:02d}-{day.day:02d}"


def total_carbon(model: str, pools: dict[str, Any]) -> Any:
    """The sum of the pools in the model's order, one addition at a time."""
    names = pool_names(model)
    total = pools[names[0]]
    for name in names[1:]:
        total = total + pools[name]
    return total


def total_carbon_attrs(model: str, annual: bool) -> dict[str, str]:
    meaning = "soil carbon: the sum of the pools in the model's order"
    return {"units": describe(model)["pools"][0]["units"],
            "long_name": f"yearly mean of {meaning}" if annual else meaning,
            "standard_name": "soil_mass_content_of_carbon"}


def standard_name(model: str, name: str) -> str | None:
    """The CF standard name of an output or forcing variable, None where none truly matches
    (docs/outputs.md lists each mapping and why)."""
    if name == "total_carbon":
        return "soil_mass_content_of_carbon"
    if model == "gen2" and name == "f_mb_atm":
        return "heterotrophic_respiration_carbon_flux"
    return _FORCING_NAMES.get(name)


def gridded_inputs(model: str, parameters: dict[str, xr.DataArray],
                   initial: dict[str, xr.DataArray]) -> dict[str, Any]:
    """The parameters and initial pools that vary over a grid, as variables over its dimensions:
    ``parameter_NAME`` and ``initial_POOL``, with their units and meanings."""
    info = {p["name"]: p for p in describe(model)["parameters"]}
    units = describe(model)["pools"][0]["units"]
    variables = {}
    for name, value in parameters.items():
        variables[f"parameter_{name}"] = (value.dims, value.data, {
            "units": info[name]["units"], "long_name": f"parameter {name}: {info[name]['meaning']}"})
    for name, value in initial.items():
        variables[f"initial_{name}"] = (value.dims, value.data, {
            "units": units, "long_name": f"initial {name}, the pool at the start of the run"})
    return variables


def _history_line() -> str:
    from . import __version__

    argv = list(sys.argv) if sys.argv and sys.argv[0] else ["python3"]
    if argv[0].endswith(os.path.join("quillmoss", "__main__.py")):
        argv = ["python3", "-m", "quillmoss"] + argv[1:]
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return f"{stamp}: {shlex.join(argv)} (quillmoss {__version__})"


def _is_step_coordinate(ds: xr.Dataset, step: str) -> bool:
    """A coordinate of the package's own form: whole day or year numbers, no time units."""
    if step not in ds.dims or step not in ds.coords:
        return False
    coordinate = ds[step]
    return coordinate.dtype.kind in "iu" and "since" not in str(coordinate.attrs.get("units", ""))


def file_form(ds: xr.Dataset) -> xr.Dataset:
    """Returns ``ds`` as the project writes it to NetCDF: its day numbers (``time``) or model
    years (``year``) become a CF ``time`` in "days since START" of the ``noleap`` calendar with
    ``time_bnds`` (day d spans [d - 1, d] and is stored at d - 0.5; year y spans [365 (y - 1),
    365 y] and keeps ``year`` as an auxiliary coordinate), each variable over time gets its
    ``cell_methods`` (or a pool its instant), standard names where CF has them,
    ``total_carbon`` when the pools are there, ``Conventions`` and a line of ``history``.
    The values' bits are not touched. START: ``ds.attrs["start_date"]``, else 0001-01-01."""
    out = ds.copy()
    model = out.attrs.get("model")
    annual = _is_step_coordinate(out, "year") and "time" not in out.dims
    daily = _is_step_coordinate(out, "time")
    start = out.attrs.get("start_date", DEFAULT_START)
    if annual or daily:
        start = calendar_day(start, "start_date (give another with start_date=)")
    if annual or daily:
        numbers = out["year" if annual else "time"].values.astype(np.float64)
        step = float(DAYS_PER_YEAR) if annual else 1.0
        end = numbers * step
        if annual:
            years = out["year"].values
            out = out.drop_vars("year").rename_dims({"year": "time"})
            out = out.assign_coords(year=("time", years, {
                "units": "1", "long_name": "model year of the run, from 1"}))
        out = out.assign_coords(time=("time", end - step / 2.0, {
            "units": f"days since {start} 00:00:00", "calendar": "noleap",
            "standard_name": "time", "axis": "T", "bounds": "time_bnds",
            "long_name": ("middle of the model year of 365 days" if annual else
                          "middle of the model day: day d of the run spans d - 1 to d days "
                          "since the start")}))
        out["time_bnds"] = (("time", "nv"), np.stack([end - step, end], axis=1))
        # Bounds take their coordinate's coordinates; cdo refuses bounds naming any.
        out["time_bnds"].encoding["coordinates"] = None
        out.attrs["start_date"] = start
    pools = pool_names(model) if model in ("gen2", "gen1") else []
    if pools and all(p in out.data_vars for p in pools) and "total_carbon" not in out:
        out["total_carbon"] = total_carbon(model, {p: out[p] for p in pools})
        out["total_carbon"].attrs = total_carbon_attrs(model, annual)
    if annual or daily:
        for name, variable in out.data_vars.items():
            if "time" not in variable.dims or name == "time_bnds" or variable.dtype.kind != "f":
                continue
            attrs = dict(variable.attrs)
            attrs.pop("cell_methods", None)
            if daily and (name in pools or name == "total_carbon"):
                attrs["comment"] = _POOL_COMMENT
            else:
                attrs["cell_methods"] = "time: mean"
            if model and (standard := standard_name(model, name)):
                attrs.setdefault("standard_name", standard)
            variable.attrs = attrs
    out.attrs.setdefault("Conventions", "CF-1.8")
    earlier = out.attrs.get("history")
    out.attrs["history"] = _history_line() + (f"\n{earlier}" if earlier else "")
    return out


def _chunks(shape: tuple[int, ...], dims: tuple[str, ...]) -> tuple[int, ...]:
    """Chunks along time: up to CHUNK_STEPS steps, the other dimensions filling about
    CHUNK_VALUES values from the last one back."""
    chunks = [1] * len(shape)
    left = CHUNK_VALUES
    if "time" in dims:
        k = dims.index("time")
        chunks[k] = max(1, min(shape[k], CHUNK_STEPS))
        left = max(1, left // chunks[k])
    for k in reversed(range(len(shape))):
        if dims[k] == "time":
            continue
        chunks[k] = max(1, min(shape[k], left))
        left = max(1, left // chunks[k])
    return tuple(chunks)


def encoding(ds: xr.Dataset) -> dict[str, dict[str, Any]]:
    """The NetCDF encoding of a file form: every floating data variable with ``_FillValue``
    NaN, shuffled and deflated in chunks along time; coordinates and bounds without fill; a
    coordinate of texts (``pool``) as characters, which cdo skips where it stops at strings."""
    found: dict[str, dict[str, Any]] = {}
    for name, variable in ds.variables.items():
        if name in ds.coords and variable.dtype.kind == "U":
            found[name] = {"dtype": "S1"}
            continue
        if name in ds.coords or name == "time_bnds":
            if variable.dtype.kind == "f":
                found[name] = {"_FillValue": None}
            continue
        if variable.dtype.kind != "f":
            continue
        entry: dict[str, Any] = {"_FillValue": np.nan}
        if variable.ndim > 0 and all(n > 0 for n in variable.shape):
            entry.update(zlib=True, complevel=DEFLATE_LEVEL, shuffle=True,
                         chunksizes=_chunks(variable.shape, variable.dims))
        found[name] = entry
    return found


def package_form(ds: xr.Dataset) -> xr.Dataset:
    """The inverse of file_form, for a file read back with decode_times=False: day numbers on
    ``time`` (the upper bounds) or model years on ``year``, as ``quillmoss.run`` gives them."""
    if "time_bnds" not in ds or "since" not in str(ds["time"].attrs.get("units", "")):
        return ds
    units = str(ds["time"].attrs["units"])
    start = units.split("since", 1)[1].strip().split(" ")[0]
    upper = np.asarray(ds["time_bnds"].values)[:, 1]
    out = ds.drop_vars("time_bnds")
    if "year" in out.coords and out["year"].dims == ("time",):
        years = out["year"].values.astype(np.int64)
        out = out.drop_vars(["time", "year"]).rename_dims({"time": "year"})
        out = out.assign_coords(year=("year", years, {
            "long_name": "year of the run (365-day years)", "units": "year"}))
    else:
        days = np.round(upper).astype(np.int64)
        out = out.assign_coords(time=("time", days, {
            "long_name": "day of the run; values hold at the end of the day", "units": "days"}))
    for variable in out.variables.values():
        variable.attrs.pop("coordinates", None)
        variable.encoding.pop("coordinates", None)
    out.attrs.setdefault("start_date", start)
    return out
