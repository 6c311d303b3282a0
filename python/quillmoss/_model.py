"""Model descriptions, parameter sets and initial states, as the engine defines them."""

from __future__ import annotations

import difflib
import functools
import os
from collections.abc import Mapping, MutableMapping
from typing import Any

import numpy as np

from . import _core

MODELS = ("gen2", "gen1")
DAYS_PER_YEAR = 365


@functools.lru_cache(maxsize=None)
def describe(model: str = "gen2") -> dict:
    """Returns the engine's description of a model: pools, parameters and day outputs.

    Parameters
    ----------
    model : {"gen2", "gen1"}, default "gen2"

    Returns
    -------
    dict
        ``title``, ``program``, ``pools`` (name, units, ...), ``parameters`` (name, units,
        meaning, example_value, has_effect), ``day_outputs`` (name, units, long_name) in the
        order of the programs' files, and ``example_initial_state``.

    Raises
    ------
    ValueError
        An unknown model.

    Examples
    --------
    >>> import quillmoss
    >>> [p["name"] for p in quillmoss.describe("gen1")["pools"]]
    ['lmwc', 'pom', 'mb', 'mineral', 'soilagg']
    >>> quillmoss.describe("gen2")["program"]
    'quillmoss2'
    """
    return _core.describe(model)


def pool_names(model: str) -> list[str]:
    return [p["name"] for p in describe(model)["pools"]]


def output_names(model: str) -> list[str]:
    return [q["name"] for q in describe(model)["day_outputs"]]


def parameter_names(model: str) -> list[str]:
    return [p["name"] for p in describe(model)["parameters"]]


def _suggestion(name: str, names: list[str]) -> str:
    close = [n for n in names if n.startswith(name)] or difflib.get_close_matches(name, names, n=1)
    return f" (did you mean '{close[0]}'?)" if close else ""


def check_model(model: str) -> str:
    if model not in MODELS:
        raise ValueError(f"unknown model {model!r} (expected 'gen2' or 'gen1')")
    return model


class Parameters(MutableMapping):
    """A model's parameters by name, in the order of the positional parameter file.

    Values are numbers; for ``quillmoss.ensemble`` sequences (one value per run); for
    ``quillmoss.grid.run`` xarray.DataArrays over the grid's spatial dimensions. Each name
    carries its units and meaning (``units``, ``meanings``, ``table()``). Made by
    ``quillmoss.parameters`` or ``quillmoss.read_parameters``.

    Parameters
    ----------
    model : {"gen2", "gen1"}
    values : mapping of str to value
        The values that differ from the model's example values.

    Raises
    ------
    ValueError
        An unknown model.
    KeyError
        An unknown name, with the nearest known one.

    Examples
    --------
    >>> import quillmoss
    >>> p = quillmoss.Parameters("gen2", {"lmwc_leaching_rate": 0.002})
    >>> p["lmwc_leaching_rate"], p.units["lmwc_leaching_rate"]
    (0.002, 'day-1')
    """

    def __init__(self, model: str, values: Mapping[str, Any]):
        self.model = check_model(model)
        info = describe(model)["parameters"]
        self._info = {p["name"]: p for p in info}
        self._values: dict[str, Any] = {p["name"]: p["example_value"] for p in info}
        for name, value in values.items():
            self[name] = value

    def _known(self, name: str) -> str:
        if name not in self._info:
            raise KeyError(f"{self.model} has no parameter {name!r}"
                           f"{_suggestion(name, list(self._info))}")
        return name

    def __getitem__(self, name: str) -> Any:
        return self._values[self._known(name)]

    def __setitem__(self, name: str, value: Any) -> None:
        self._known(name)
        if not hasattr(value, "dims"):
            # A number, or one value per run for quillmoss.ensemble.
            value = float(value) if np.ndim(value) == 0 else np.asarray(value, dtype=np.float64)
        self._values[name] = value

    def __delitem__(self, name: str) -> None:
        raise TypeError("a parameter cannot be removed; set it to another value instead")

    def __iter__(self):
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    @property
    def units(self) -> dict[str, str]:
        """The units of each parameter, by name (such as ``"day-1"``; ``"1"`` for a fraction).

        Examples
        --------
        >>> import quillmoss
        >>> quillmoss.parameters("gen2").units["pom_decay_activation_energy"]
        'J mol-1'
        """
        return {name: p["units"] for name, p in self._info.items()}

    @property
    def meanings(self) -> dict[str, str]:
        """What each parameter means, by name, in a few words.

        Examples
        --------
        >>> import quillmoss
        >>> "leaching" in quillmoss.parameters("gen2").meanings["lmwc_leaching_rate"]
        True
        """
        return {name: p["meaning"] for name, p in self._info.items()}

    def copy(self, **overrides: Any) -> "Parameters":
        """Returns a copy with some values replaced.

        Parameters
        ----------
        **overrides
            Values by name.

        Returns
        -------
        Parameters

        Raises
        ------
        KeyError
            An unknown name.

        Examples
        --------
        >>> import quillmoss
        >>> p = quillmoss.parameters("gen1")
        >>> p.copy(clay_fraction=0.4)["clay_fraction"], p["clay_fraction"]
        (0.4, 0.25)
        """
        return Parameters(self.model, {**self._values, **overrides})

    def table(self):
        """Returns a table of the values with their units and meanings.

        Returns
        -------
        pandas.DataFrame
            Indexed by name: ``value``, ``units``, ``meaning`` and ``has_effect`` (False for
            a record the model reads and does not use).

        Examples
        --------
        >>> import quillmoss
        >>> table = quillmoss.parameters("gen1").table()
        >>> table.loc["clay_fraction", "value"], bool(table.loc["unused_2", "has_effect"])
        (0.25, False)
        """
        import pandas as pd

        rows = [{"name": n, "value": self._values[n], "units": p["units"],
                 "meaning": p["meaning"], "has_effect": p["has_effect"]}
                for n, p in self._info.items()]
        return pd.DataFrame(rows).set_index("name")

    def vector(self) -> np.ndarray:
        """Returns the values in the order of the positional parameter file.

        Returns
        -------
        numpy.ndarray
            float64, one value per parameter.

        Raises
        ------
        ValueError
            A value that is not one finite number (a sequence or DataArray belongs to
            ``quillmoss.ensemble`` or ``quillmoss.grid.run``).

        Examples
        --------
        >>> import quillmoss
        >>> quillmoss.parameters("gen2").vector().shape
        (24,)
        """
        values = []
        for name, value in self._values.items():
            if hasattr(value, "dims"):
                raise ValueError(f"parameter {name!r} varies over {tuple(value.dims)}: "
                                 "use quillmoss.grid.run for gridded parameters")
            if np.ndim(value) != 0:
                raise ValueError(f"parameter {name!r} holds {np.size(value)} values: use "
                                 "quillmoss.ensemble for one run per value")
            if not np.isfinite(value):
                raise ValueError(f"parameter {name!r} is {value}, not a finite number")
            values.append(value)
        return np.array(values, dtype=np.float64)

    def __repr__(self) -> str:
        width = max(len(n) for n in self._values)
        lines = [f"quillmoss.Parameters({self.model!r})"]
        for name, value in self._values.items():
            shown = (f"<DataArray {dict(value.sizes)}>" if hasattr(value, "dims")
                     else f"{value!r}" if np.ndim(value) == 0 else f"<{np.size(value)} values>")
            lines.append(f"  {name:<{width}} = {shown:<24} {self._info[name]['units']}")
        return "\n".join(lines)


def parameters(model: str = "gen2", **overrides: Any) -> Parameters:
    """Returns the example parameters of a model, with the given values replaced.

    Parameters
    ----------
    model : {"gen2", "gen1"}, default "gen2"
    **overrides
        Values by name: numbers, sequences (``quillmoss.ensemble``) or DataArrays
        (``quillmoss.grid.run``).

    Returns
    -------
    Parameters

    Raises
    ------
    ValueError
        An unknown model, or an unknown name (with the nearest known one).

    Examples
    --------
    >>> import quillmoss
    >>> quillmoss.parameters("gen1", clay_fraction=0.3)["clay_fraction"]
    0.3
    >>> quillmoss.parameters("gen2", lmwc_leach_rate=0.1)
    Traceback (most recent call last):
    ValueError: gen2 has no parameter 'lmwc_leach_rate' (did you mean 'lmwc_leaching_rate'?)
    """
    check_model(model)
    names = parameter_names(model)
    for name in overrides:
        if name not in names:
            raise ValueError(f"{model} has no parameter {name!r}{_suggestion(name, names)}")
    return Parameters(model, overrides)


def _loaded(result, what: str):
    value, error = result
    if value is None:
        raise ValueError(error)
    return value


def _is_toml(path: str) -> bool:
    return path.endswith(".toml")


def _told_model(path: str, load, what: str) -> str:
    """The model whose names a TOML file uses: the one that reads it (else gen2's error)."""
    errors = {}
    for model in MODELS:
        value, error = load(model, path)
        if value is not None:
            return model
        errors[model] = error
    raise ValueError(errors["gen2"] + f" (nor is it a {what} file of gen1: {errors['gen1']})")


def read_parameters(path: str | os.PathLike, model: str | None = None) -> Parameters:
    """Reads a parameter file of a model: TOML (``name = value``) or the program's positional file.

    Parameters
    ----------
    path : str or os.PathLike
    model : {"gen2", "gen1"}, optional
        Without it, a TOML file tells the model by its names, and a positional file by its
        count of records: 25 are gen1's (the console program of gen2 would read the first 24
        of them and go on), fewer gen2's.

    Returns
    -------
    Parameters

    Raises
    ------
    ValueError
        The file cannot be read as the model's; the message names the file and line.

    Examples
    --------
    >>> import quillmoss
    >>> p = quillmoss.read_parameters("examples/quillmoss1/parameters.txt")
    >>> p.model, p["clay_fraction"]
    ('gen1', 0.25)
    >>> quillmoss.read_parameters("examples/quillmoss2/parameters.toml").model
    'gen2'
    """
    path = os.fspath(path)
    if model is None:
        if _is_toml(path):
            model = _told_model(path, _core.load_parameters, "parameter")
        else:
            model = "gen1" if _core.load_parameters("gen1", path)[0] is not None else "gen2"
    check_model(model)
    values = _loaded(_core.load_parameters(model, path), "parameters")
    return Parameters(model, dict(zip(parameter_names(model), values)))


def read_initial_state(path: str | os.PathLike, model: str | None = None) -> dict[str, float]:
    """Reads an initial-state file: TOML (``pool = value``) or the program's positional file.

    Parameters
    ----------
    path : str or os.PathLike
    model : {"gen2", "gen1"}, optional
        Without it, a TOML file tells the model by its pool names; a positional file holds
        five numbers in an order that depends on the model, so it needs ``model``.

    Returns
    -------
    dict of str to float
        The pools by name, in state order.

    Raises
    ------
    ValueError
        The file cannot be read, or a positional file is given without ``model``.

    Examples
    --------
    >>> import quillmoss
    >>> list(quillmoss.read_initial_state("examples/quillmoss1/initial_state.toml"))
    ['lmwc', 'pom', 'mb', 'mineral', 'soilagg']
    >>> (quillmoss.read_initial_state("examples/quillmoss2/initial_state.txt", "gen2")
    ...  == quillmoss.example_initial_state("gen2"))
    True
    """
    path = os.fspath(path)
    if model is None:
        if not _is_toml(path):
            raise ValueError(f"{path}: a positional initial-state file does not tell its model "
                             "(the order of its pools differs); pass model='gen2' or 'gen1'")
        model = _told_model(path, _core.load_initial_state, "initial-state")
    check_model(model)
    values = _loaded(_core.load_initial_state(model, path), "initial state")
    return dict(zip(pool_names(model), values))


def example_initial_state(model: str = "gen2") -> dict[str, float]:
    """Returns the initial pools of the model's shipped example, by name.

    Parameters
    ----------
    model : {"gen2", "gen1"}, default "gen2"

    Returns
    -------
    dict of str to float
        The pools in state order, in g m-2, as ``examples/quillmoss2/initial_state.txt``
        (or ``quillmoss1``) holds them.

    Raises
    ------
    ValueError
        An unknown model.

    Examples
    --------
    >>> import quillmoss
    >>> list(quillmoss.example_initial_state("gen2"))
    ['lmwc', 'pom', 'mic', 'maom', 'agg']
    """
    return dict(zip(pool_names(model), describe(model)["example_initial_state"]))


def initial_vector(model: str, initial: Any) -> np.ndarray:
    """Returns the initial pools in state order from a mapping or Dataset of pool names, a
    DataArray over ``pool``, a sequence in state order, or a path; each a finite number."""
    pools = pool_names(model)
    if isinstance(initial, (str, os.PathLike)):
        initial = read_initial_state(initial, model)
    if hasattr(initial, "data_vars") and "end_state" in initial.data_vars:
        initial = initial["end_state"]
    if not hasattr(initial, "data_vars") and "pool" in getattr(initial, "dims", ()):
        initial = {str(k): initial.sel(pool=k) for k in initial["pool"].values}
    if isinstance(initial, Mapping) or hasattr(initial, "data_vars"):
        values = []
        for name in pools:
            if name not in initial:
                raise ValueError(f"initial state: pool {name!r} is missing "
                                 f"(expected {', '.join(pools)})")
            value = np.asarray(initial[name], dtype=np.float64)
            if value.ndim != 0:
                raise ValueError(f"initial state: pool {name!r} has dimensions "
                                 f"{getattr(initial[name], 'dims', value.shape)}, expected a number")
            values.append(float(value))
        vector = np.array(values)
    else:
        vector = np.asarray(initial, dtype=np.float64)
        if vector.shape != (len(pools),):
            raise ValueError(f"initial state: expected {len(pools)} pools "
                             f"({', '.join(pools)}), got shape {vector.shape}")
    for name, value in zip(pools, vector):
        if not np.isfinite(value):
            raise ValueError(f"initial state: pool {name!r} is {value}, not a finite number")
    return vector
