"""Reading every output file the project writes into xarray Datasets with names and units."""

from __future__ import annotations

import contextlib
import os
import secrets
import signal
import stat
import threading
from typing import Any

import numpy as np
import xarray as xr

from . import _cf
from ._model import check_model, describe, output_names, pool_names
from ._run import FORCING_ATTRS, step_coordinate

# Column 11 of the second-generation annual file holds 0 in every line; it is no quantity.
_GEN2_ANNUAL_EMPTY_COLUMN = 10  # 0-based, counting the year column


def _attrs_of(model: str) -> dict[str, dict[str, str]]:
    attrs = {q["name"]: {"units": q["units"], "long_name": q["long_name"]}
             for q in describe(model)["day_outputs"]}
    attrs.update(FORCING_ATTRS)
    return attrs


def _read_numbers(path: str) -> np.ndarray:
    """Returns the rows of a whitespace-separated file of numbers; Python's float parses each
    17-digit value to the nearest double, so a file read back holds the bits it was written from."""
    rows = []
    width = None
    with open(path, encoding="utf-8", errors="replace") as text:
        for line_number, line in enumerate(text, start=1):
            fields = line.split()
            if not fields:
                continue
            if width is None:
                width = len(fields)
            elif len(fields) != width:
                raise ValueError(f"{path}:{line_number}: {len(fields)} columns, expected {width} "
                                 "as on the first line")
            try:
                rows.append([float(f) for f in fields])
            except ValueError as error:
                raise ValueError(f"{path}:{line_number}: not a number ({error})") from None
    if not rows:
        raise ValueError(f"{path}: no line of values")
    return np.array(rows, dtype=np.float64)


def _program_file(path: str, model: str | None, annual: bool | None) -> xr.Dataset:
    table = _read_numbers(path)
    width = table.shape[1]
    gen2_outputs = len(describe("gen2")["day_outputs"])
    gen1_pools = len(describe("gen1")["pools"])
    if model is None:
        if width in (gen2_outputs + 1, gen2_outputs + 2):
            model = "gen2"
        elif width == gen1_pools + 1:
            model = "gen1"
        else:
            raise ValueError(f"{path}: {width} columns, which is no file of quillmoss2 "
                             f"({gen2_outputs + 1} daily, {gen2_outputs + 2} annual) "
                             f"or quillmoss1 ({gen1_pools + 1})")
    check_model(model)
    if model == "gen2":
        names = output_names("gen2")
        if width == len(names) + 2:
            if annual is False:
                raise ValueError(f"{path}: {width} columns, the annual file of quillmoss2")
            annual = True
            table = np.delete(table, _GEN2_ANNUAL_EMPTY_COLUMN, axis=1)
        elif width == len(names) + 1:
            if annual:
                raise ValueError(f"{path}: {width} columns, the daily file of quillmoss2")
            annual = False
        else:
            raise ValueError(f"{path}: {width} columns; quillmoss2 writes {len(names) + 1} "
                             f"(daily) or {len(names) + 2} (annual)")
    else:
        # quillmoss1 writes the five pools, daily or yearly, in lines of the same form.
        names = pool_names("gen1")
        if width != len(names) + 1:
            raise ValueError(f"{path}: {width} columns; quillmoss1 writes {len(names) + 1}")
        annual = bool(annual)
    numbers = table[:, 0]
    expected = np.arange(1, len(numbers) + 1)
    if not np.array_equal(numbers, expected):
        row = int(np.argmax(numbers != expected))
        raise ValueError(f"{path}:{row + 1}: {'year' if annual else 'day'} number "
                         f"{numbers[row]:g}, expected {row + 1}")
    attrs = _attrs_of(model)
    step = "year" if annual else "time"
    data = {name: (step, table[:, k + 1], attrs[name]) for k, name in enumerate(names)}
    program = describe(model)["program"]
    return xr.Dataset(data, coords=step_coordinate(len(numbers), annual),
                      attrs={"model": model, "title": describe(model)["title"],
                             "annual": int(annual), "source": f"{program} output file {path}"})


def _model_of_names(names: list[str], path: str) -> str:
    for model in ("gen2", "gen1"):
        if all(p in names for p in pool_names(model)):
            return model
    raise ValueError(f"{path}: the pools of neither model are among its variables")


def _csv_file(path: str, model: str | None) -> xr.Dataset:
    import pandas as pd

    # round_trip: each 17-digit value parsed to the nearest double, as the file was written.
    frame = pd.read_csv(path, float_precision="round_trip", keep_default_na=False,
                        na_values=["NaN", "nan"])
    first = str(frame.columns[0])
    if first == "run":
        return _ensemble_summary(frame, path, model)
    if first not in ("day", "year"):
        raise ValueError(f"{path}:1: the first column is {first!r}, expected 'day' or 'year' "
                         "(quillmoss run) or 'run' (quillmoss ensemble)")
    model = check_model(model or _model_of_names(list(frame.columns), path))
    annual = first == "year"
    step = "year" if annual else "time"
    attrs = _attrs_of(model)
    data = {}
    for name in frame.columns[1:]:
        column = frame[name]
        if column.dtype == object:
            data[name] = (step, column.to_numpy(dtype=str), {"long_name": name})
        else:
            data[name] = (step, column.to_numpy(dtype=np.float64), attrs.get(name, {}))
    return xr.Dataset(data, coords=step_coordinate(len(frame), annual),
                      attrs={"model": model, "title": describe(model)["title"],
                             "annual": int(annual), "source": f"quillmoss run CSV {path}"})


def _ensemble_summary(frame, path: str, model: str | None) -> xr.Dataset:
    """The summary CSV of quillmoss ensemble: one row per member, over dimension ``run``."""
    names = [str(c) for c in frame.columns]
    if model is None:
        model = next((m for m in ("gen2", "gen1")
                      if all(f"end_{p}" in names for p in pool_names(m))), None)
        if model is None:
            raise ValueError(f"{path}:1: no end_POOL columns of either model")
    check_model(model)
    attrs = _attrs_of(model)
    carbon = describe(model)["pools"][0]["units"]
    # The member's inputs, from the run table's columns.
    inputs = {p["name"]: {"units": p["units"], "long_name": p["meaning"]}
              for p in describe(model)["parameters"]}
    inputs.update({q["name"]: {"units": q["units"], "long_name": f"{q['long_name']} at the start"}
                   for q in describe(model)["pools"]})
    data = {}
    for name in names[1:]:
        column = frame[name]
        if column.dtype == object:
            data[name] = ("run", column.to_numpy(dtype=str), {"long_name": name})
            continue
        quantity = name.split("_", 1)[1] if "_" in name else name
        if name in inputs:
            meta = dict(inputs[name])
        elif name.startswith("end_") and quantity in attrs:
            meta = {"units": attrs[quantity]["units"],
                    "long_name": f"{attrs[quantity]['long_name']} at the end of the run"}
        elif name.startswith("mean_") and quantity in attrs:
            meta = {"units": attrs[quantity]["units"],
                    "long_name": f"mean of the last complete year: {attrs[quantity]['long_name']}"}
        else:
            meta = {"units": carbon, "long_name": f"carbon budget of the run: {name}"}
        data[name] = ("run", column.to_numpy(dtype=np.float64), meta)
    return xr.Dataset(data, coords={"run": ("run", frame["run"].astype(str).to_numpy())},
                      attrs={"model": model, "title": describe(model)["title"],
                             "source": f"quillmoss ensemble summary {path}"})


def _netcdf_file(path: str, model: str | None) -> xr.Dataset:
    ds = _cf.package_form(xr.open_dataset(path, decode_times=False))
    if "day" in ds.dims and "time" not in ds.dims:
        ds = ds.rename({"day": "time"})
    # Day numbers, whatever type the file keeps them in, as quillmoss.run gives them.
    for step in ("time", "year"):
        if step in ds.coords and ds[step].dtype.kind == "f":
            numbers = ds[step].values
            if np.array_equal(numbers, np.round(numbers)):
                ds = ds.assign_coords({step: (step, numbers.astype(np.int64), ds[step].attrs)})
    model = check_model(model or ds.attrs.get("model") or _model_of_names(list(ds.data_vars), path))
    attrs = _attrs_of(model)
    for name in ds.data_vars:
        if name in attrs:
            for key, value in attrs[name].items():
                ds[name].attrs.setdefault(key, value)
    ds.attrs.setdefault("model", model)
    ds.attrs.setdefault("annual", int("year" in ds.dims and "time" not in ds.dims))
    return ds


def open_output(path: str | os.PathLike, model: str | None = None,
                annual: bool | None = None) -> xr.Dataset:
    """Reads an output file of quillmoss2, quillmoss1 or quillmoss (CSV or NetCDF).

    Parameters
    ----------
    path : str or os.PathLike
        A file of a console program, a CSV of ``quillmoss run`` or ``quillmoss ensemble``,
        or a NetCDF file of the project (``.nc``).
    model : {"gen2", "gen1"}, optional
        Default: told by the file's columns or variables.
    annual : bool, optional
        quillmoss1 writes daily and yearly files in the same form: True for a yearly one.
        The other files tell it themselves (a contradicting value is refused).

    Returns
    -------
    xarray.Dataset
        Daily values on ``time`` (day 1..N) or yearly means on ``year`` (an ensemble's
        summary on ``run``), each variable named as the model names it, with ``units`` and
        ``long_name``. The empty column 11 of the annual file of quillmoss2 is dropped.

    Raises
    ------
    FileNotFoundError
        No such file.
    ValueError
        A file of none of these forms; the message names the file and line.

    Examples
    --------
    >>> import quillmoss
    >>> ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(),
    ...                    "examples/forcing_year.txt")
    >>> quillmoss.io.write_netcdf(ds, "run.nc")
    >>> back = quillmoss.open_output("run.nc")
    >>> back.f_mb_atm.units, bool((back.maom == ds.maom).all())
    ('g m-2 day-1', True)
    """
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path}: no such file")
    suffix = os.path.splitext(path)[1].lower()
    if suffix == ".nc":
        return _netcdf_file(path, model)
    if suffix == ".csv":
        return _csv_file(path, model)
    return _program_file(path, model, annual)


def _new_file_beside(folder: str, base: str) -> tuple[int, str]:
    """Creates a new file in ``folder`` named after ``base`` (``.base.1f2e3d4c5b6a7988.tmp``,
    hidden, its suffix unpredictable), exclusively and without following a link planted at the
    name; its mode is 0666 less the umask, as a plain open gives. Returns (descriptor, path)."""
    stem = f".{base[:200]}."
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC
    for _ in range(100):
        path = os.path.join(folder, stem + secrets.token_hex(8) + ".tmp")
        try:
            return os.open(path, flags, 0o666), path
        except FileExistsError:
            continue
    raise FileExistsError(f"{folder}: no free name for a new file beside {base}")


@contextlib.contextmanager
def _removed_on_signals(path: str):
    """While the block runs, SIGINT, SIGTERM and SIGHUP remove ``path`` first and then take their
    former course (the process still ends by the signal, or its own handler runs). A signal the
    process ignores stays ignored; outside the main thread, where Python takes no handler, the
    block runs without them."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}

    def remove_and_reraise(number, frame):
        with contextlib.suppress(OSError):
            os.unlink(path)
        for caught, action in previous.items():
            signal.signal(caught, action)
        previous.clear()
        os.kill(os.getpid(), number)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        action = signal.getsignal(number)
        if action is signal.SIG_IGN or action is None:
            continue
        previous[number] = action
        signal.signal(number, remove_and_reraise)
    try:
        yield
    finally:
        for number, action in previous.items():
            signal.signal(number, action)


def write_netcdf(ds: xr.Dataset, path: str | os.PathLike, **kwargs: Any) -> None:
    """Writes a Dataset to NetCDF whole or not at all, as the quillmoss program writes its files.

    The file is the Dataset's CF form, as the command's files: the day numbers (``time``) or
    model years (``year``) of the package's outputs become a ``time`` in "days since
    START" of the ``noleap`` calendar with ``time_bnds`` (START: the ``start_date``
    attribute, else 0001-01-01), ``cell_methods``, standard names, ``total_carbon``,
    ``Conventions`` and a line of ``history``; every floating variable has ``_FillValue`` NaN
    and is shuffled and deflated in chunks along time (an ``encoding`` given in ``kwargs``
    wins). ``quillmoss.open_output`` gives the package's form back; the values keep their bits.

    The data go into a new hidden file beside the target (``.NAME.<random>.tmp``, created
    exclusively), flushed to the disk and renamed over the target. A failed write, or SIGINT,
    SIGTERM or SIGHUP during it, removes the new file and leaves the old one as it was. A
    symbolic link keeps pointing at the new contents; an existing file keeps its permission
    bits. A target that is no regular file (a device) is written in place.

    Parameters
    ----------
    ds : xarray.Dataset
    path : str or os.PathLike
    **kwargs
        Passed to ``xarray.Dataset.to_netcdf``.

    Raises
    ------
    OSError, ValueError
        The write failed; the new file is removed and the old one kept.

    Examples
    --------
    >>> import xarray as xr
    >>> import quillmoss.io
    >>> quillmoss.io.write_netcdf(xr.Dataset({"maom": ("year", [1500.0])}), "maom.nc")
    >>> float(xr.open_dataset("maom.nc").maom[0])
    1500.0
    """
    path = os.fspath(path)
    ds = _cf.file_form(ds)
    given = dict(kwargs.pop("encoding", None) or {})
    encoding = _cf.encoding(ds)
    for name, entry in given.items():
        encoding[name] = {**encoding.get(name, {}), **entry}
    kwargs["encoding"] = encoding
    target = os.path.realpath(path)
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    if old is not None and not stat.S_ISREG(old.st_mode):
        ds.to_netcdf(path, **kwargs)
        return
    folder, base = os.path.split(target)
    # The signals wait while the new file is made, so that none comes before its removal is due.
    mask = None
    if threading.current_thread() is threading.main_thread():
        mask = signal.pthread_sigmask(signal.SIG_BLOCK,
                                      {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
    try:
        fd, temporary = _new_file_beside(folder, base)
        with _removed_on_signals(temporary):
            if mask is not None:
                signal.pthread_sigmask(signal.SIG_SETMASK, mask)
                mask = None
            try:
                if old is not None:
                    if (old.st_uid, old.st_gid) != (os.geteuid(), os.getegid()):
                        with contextlib.suppress(OSError):
                            os.fchown(fd, old.st_uid, old.st_gid)
                    os.fchmod(fd, stat.S_IMODE(old.st_mode))
                # The library opens files by name: this name reaches the very file made above,
                # whatever becomes of its name in the folder meanwhile.
                own = f"/proc/self/fd/{fd}"
                try:
                    reaches = os.path.samestat(os.stat(own), os.fstat(fd))
                except OSError:
                    reaches = False
                ds.to_netcdf(own if reaches else temporary, **kwargs)
                os.fsync(fd)
                os.replace(temporary, target)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(temporary)
                raise
            finally:
                os.close(fd)
    finally:
        if mask is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    with contextlib.suppress(OSError):
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder_fd)
        finally:
            os.close(folder_fd)
