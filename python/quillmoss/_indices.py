"""Sensitivity indices of a sampled study: the engine's estimators over a run table and a summary."""

from __future__ import annotations

import os
from typing import Any

import numpy as np
import xarray as xr

from . import _core
from ._model import describe

# Each index's meaning, for the variables' long_name.
_MEANINGS = {
    "S1": "first-order Sobol index (Saltelli 2010, output less its mean)",
    "ST": "total Sobol index (Jansen)",
    "mu": "mean of the elementary effects, per unit of the range's coordinate",
    "mu_star": "mean of the absolute elementary effects, per unit of the range's coordinate",
    "sigma": "standard deviation of the elementary effects, per unit of the range's coordinate",
}
_DESIGNS = {"S1": "saltelli", "mu": "morris"}


def _output_units(name: str) -> str:
    """The unit of a summary column: a pool's or day output's, by its name in either model."""
    if not name.startswith(("end_", "mean_")) or name == "end_stock":
        return "g m-2"   # the carbon budget's totals
    bare = name.split("_", 1)[1]
    for model in ("gen2", "gen1"):
        d = describe(model)
        for q in d["pools"] + d["day_outputs"]:
            if q["name"] == bare:
                return q["units"]
    return ""


def _table_text(table: Any, what: str) -> tuple[str, str]:
    """A path's text, or a DataFrame as CSV with every digit (pandas writes repr), and a name."""
    if isinstance(table, (str, os.PathLike)):
        name = os.fspath(table)
        with open(name, encoding="utf-8") as f:
            return f.read(), name
    if not hasattr(table, "to_csv") or not hasattr(table, "columns"):
        raise TypeError(f"{what}: expected a path or a pandas DataFrame, got {type(table).__name__}")
    if "run" not in table.columns and table.index.name == "run":
        table = table.reset_index()
    return table.to_csv(index=False), f"the {what} DataFrame (row 1 is line 2)"


def _dataset(columns: dict[str, Any], attrs: dict[str, Any]) -> xr.Dataset:
    """The long layout (output, parameter, index, value, low, high, samples) as a Dataset."""
    outputs = list(dict.fromkeys(columns["output"]))
    parameters = list(dict.fromkeys(columns["parameter"]))
    indices = list(dict.fromkeys(columns["index"]))
    where_output = {o: i for i, o in enumerate(outputs)}
    where_parameter = {p: j for j, p in enumerate(parameters)}
    shape = (len(outputs), len(parameters))
    arrays = {f"{k}{suffix}": np.full(shape, np.nan) for k in indices for suffix in ("", "_low", "_high")}
    samples = np.zeros(len(outputs), dtype=np.int64)
    for n, (o, p, k) in enumerate(zip(columns["output"], columns["parameter"], columns["index"])):
        i, j = where_output[o], where_parameter[p]
        arrays[k][i, j] = columns["value"][n]
        arrays[f"{k}_low"][i, j] = columns["low"][n]
        arrays[f"{k}_high"][i, j] = columns["high"][n]
        samples[i] = columns["samples"][n]
    confidence = attrs.get("confidence", 0.95)
    variables = {}
    for k in indices:
        meaning = _MEANINGS.get(k, k)
        units = "1" if k in ("S1", "ST") else "output units"
        variables[k] = (("output", "parameter"), arrays[k], {"long_name": meaning, "units": units})
        for suffix, end in (("_low", "lower"), ("_high", "upper")):
            variables[f"{k}{suffix}"] = (("output", "parameter"), arrays[f"{k}{suffix}"],
                                         {"long_name": f"{end} end of the {confidence:g} bootstrap "
                                                       f"interval of {k}", "units": units})
    variables["samples"] = ("output", samples,
                            {"long_name": "base points or trajectories used", "units": "1"})
    design = next((_DESIGNS[k] for k in indices if k in _DESIGNS), "unknown")
    units = ("output", [_output_units(o) for o in outputs], {"long_name": "unit of the output"})
    return xr.Dataset(variables, coords={"output": outputs, "parameter": parameters,
                                         "output_units": units},
                      attrs={"design": design, **attrs})


def indices(runs: Any, summary: Any, *, bootstrap: int = 1000, confidence: float = 0.95,
            seed: int = 1) -> xr.Dataset:
    """Estimates the sensitivity indices of every summary output, as ``quillmoss
    sensitivity-indices`` does, with the same numbers.

    A run table of ``quillmoss sample --method saltelli`` gives first-order (``S1``) and total
    (``ST``) Sobol indices; one of ``--method morris`` gives ``mu``, ``mu_star`` and ``sigma``
    of the elementary effects. Each index comes with its percentile bootstrap interval
    (``S1_low``, ``S1_high``, ...). The estimators are written out in docs/outputs.md.

    Parameters
    ----------
    runs : path or pandas.DataFrame
        The run table, its labels as ``quillmoss sample`` writes them. A DataFrame read with
        ``pandas.read_csv(..., float_precision="round_trip")`` holds the file's numbers
        exactly; pandas' default parser may change the last digit.
    summary : path or pandas.DataFrame
        The SUMMARY.csv of ``quillmoss ensemble`` over that table, in its order.
    bootstrap : int, default 1000
        Redraws of the base points or trajectories for the intervals (0: intervals NaN).
    confidence : float, default 0.95
        The level of the intervals.
    seed : int, default 1
        Seed of the redraws.

    Returns
    -------
    xarray.Dataset
        Over ``output`` (the summary's end_*, mean_* and budget columns that vary) and
        ``parameter`` (the run table's varied columns); ``samples`` and the coordinate
        ``output_units`` over ``output``; the attribute ``design`` is ``saltelli`` or
        ``morris``, ``units`` and ``units_used`` the design's base points or trajectories and
        those whose every member ran. Morris' effects are in the output's unit per unit of the range's
        coordinate.

    Raises
    ------
    ValueError
        A table that is not a design of the indices, or a summary of another table (the
        message names the file, line and run).

    Examples
    --------
    A Saltelli table of 64 base points over two columns, written by hand, whose output
    depends on the first column alone (``quillmoss sample --method saltelli`` writes such
    tables; ``quillmoss ensemble`` their summaries):

    >>> import numpy as np, pandas as pd, quillmoss
    >>> random = np.random.default_rng(1)
    >>> labels, rows = [], []
    >>> for point in range(1, 65):
    ...     a, b = random.random(2), random.random(2)
    ...     for block, x in (("A", a), ("B", b), ("AB1", [b[0], a[1]]), ("AB2", [a[0], b[1]])):
    ...         labels.append(f"s{point:02d}-{block}")
    ...         rows.append(x)
    >>> runs = pd.DataFrame(rows, columns=["lmwc", "pom"])
    >>> runs.insert(0, "run", labels)
    >>> summary = pd.DataFrame({"run": labels, "status": "ok", "end_maom": 3 * runs["lmwc"] + 100})
    >>> ds = quillmoss.indices(runs, summary)
    >>> ds["ST"].dims
    ('output', 'parameter')
    >>> float(ds["ST"].sel(output="end_maom", parameter="pom"))
    0.0
    >>> bool(ds["ST"].sel(output="end_maom", parameter="lmwc") > 0.8)
    True
    """
    runs_text, runs_name = _table_text(runs, "runs")
    summary_text, summary_name = _table_text(summary, "summary")
    columns = _core.sensitivity_indices(runs_text, runs_name, summary_text, summary_name,
                                        int(bootstrap), float(confidence), int(seed))
    return _dataset(columns, {"bootstrap": int(bootstrap), "confidence": float(confidence),
                              "seed": int(seed), "units": int(columns["units"]),
                              "units_used": int(columns["units_used"])})


def read_indices(path: str | os.PathLike) -> xr.Dataset:
    """Reads an INDICES.csv of ``quillmoss sensitivity-indices`` into the Dataset of ``indices``.

    Parameters
    ----------
    path : path

    Returns
    -------
    xarray.Dataset
        As ``indices`` returns it (without the bootstrap's settings, which the file does not
        hold).

    Raises
    ------
    ValueError
        A file whose header is not the indices layout.

    Examples
    --------
    >>> import quillmoss
    >>> with open("indices.csv", "w") as f:
    ...     _ = f.write("output,parameter,index,value,low,high,samples\\n"
    ...                 "end_maom,lmwc,S1,0.5,0.4,0.6,64\\nend_maom,lmwc,ST,0.7,0.6,0.8,64\\n")
    >>> float(quillmoss.read_indices("indices.csv")["ST_high"].sel(output="end_maom", parameter="lmwc"))
    0.8
    """
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\r\n") for line in f if line.strip()]
    header = "output,parameter,index,value,low,high,samples"
    if not lines or lines[0] != header:
        raise ValueError(f"{os.fspath(path)}:1:1: expected the header {header}")
    columns: dict[str, list] = {name: [] for name in header.split(",")}
    for number, line in enumerate(lines[1:], start=2):
        cells = line.split(",")
        if len(cells) != 7:
            raise ValueError(f"{os.fspath(path)}:{number}:1: expected 7 cells, found {len(cells)}")
        for name, cell in zip(columns, cells):
            columns[name].append(cell if name in ("output", "parameter", "index")
                                 else int(cell) if name == "samples" else float(cell))
    return _dataset(columns, {})
