"""The one shape of the entry points that run the model, and the older calls they still take."""

from __future__ import annotations

import functools
import inspect
import sys
import warnings
from collections.abc import Callable, Mapping
from typing import Any

# Every entry point that runs the model takes these first, in this order, then keyword-only
# options (docs/python.md lists them).
INPUTS = ("parameters", "initial", "forcing")


def takes_old_calls(public: str, old_order: tuple[str, ...], *,
                    old_defaults: Mapping[str, Any] | None = None,
                    renamed: Mapping[str, tuple[str, Callable[[Any], Any]]] | None = None,
                    looks_old: Callable[[tuple], bool] | None = None) -> Callable:
    """Makes an entry point of the one shape also take the calls its older signature took, each
    with a DeprecationWarning that names the new spelling; such a call gives the same numbers
    as before.

    old_order: the old signature's positional parameters, in order. A call is taken in that
    order when it does not bind to the new signature, or when ``looks_old(args)`` says its
    positional arguments are in the old order; ``old_defaults`` then fill what it leaves out,
    as the old signature did. renamed: old keyword -> (new keyword, conversion of its value).
    The warning names what the call would be in the new shape: the order, the options to pass
    by name, the old defaults it relied on. A call that binds to neither signature gets the new
    signature's TypeError.

        @takes_old_calls("quillmoss.spinup", ("parameters", "forcing", "initial"),
                         old_defaults={"initial": None})
        def spinup(parameters, initial, forcing, *, tolerance=None): ...
        spinup(p, forcing)   # warns, and runs spinup(p, None, forcing)
    """
    old_defaults = dict(old_defaults or {})
    renamed = dict(renamed or {})

    def decorate(function: Callable) -> Callable:
        signature = inspect.signature(function)

        def binds_new(args: tuple, kwargs: dict) -> bool:
            try:
                signature.bind(*args, **{k: v for k, v in kwargs.items() if k not in renamed})
            except TypeError:
                return False
            return not (looks_old and looks_old(args))

        def in_old_order(args: tuple, kwargs: dict) -> tuple[dict, list[str]] | None:
            """The call's arguments by name, as the old signature bound them, and the old
            defaults it was given."""
            if len(args) > len(old_order):
                return None
            given = dict(kwargs)
            for name, value in zip(old_order, args):
                if name in given:
                    return None
                given[name] = value
            defaulted = []
            for name, value in old_defaults.items():
                if name not in given:
                    given[name] = value
                    defaulted.append(f"{name}={value!r}")
            return (given, defaulted) if all(name in given for name in INPUTS) else None

        @functools.wraps(function)
        def entry(*args, **kwargs):
            notes = []
            if not binds_new(args, kwargs):
                found = in_old_order(args, kwargs)
                if found is None:
                    return function(*args, **kwargs)  # the new signature's own TypeError
                given, defaulted = found
                if old_order[:len(INPUTS)] != INPUTS:
                    notes.append(f"the inputs are now in the order (parameters, initial, "
                                 f"forcing): call {public}(parameters, initial, forcing, ...)")
                options = [f"{name}=" for name in old_order[len(INPUTS):len(args)]]
                if options:
                    notes.append(f"options are keyword-only: pass {', '.join(options)} by name")
                if defaulted:
                    notes.append(f"this call keeps the old default {', '.join(defaulted)}: give "
                                 f"{'it' if len(defaulted) == 1 else 'them'} for the same "
                                 "result")
                args, kwargs = (), given
            for old, (new, convert) in renamed.items():
                if old in kwargs:
                    if new in kwargs:
                        raise TypeError(f"{public}() got both {old!r} and its new name {new!r}")
                    value = kwargs.pop(old)
                    kwargs[new] = convert(value)
                    notes.append(f"{old}={value!r} is now {new}={kwargs[new]!r}")
            if notes:
                warnings.warn(f"{public}: " + "; ".join(notes), DeprecationWarning, stacklevel=2)
            return function(*args, **kwargs)

        return entry

    return decorate


def caller_stacklevel() -> int:
    """Returns the ``stacklevel`` at which a warning of the function calling this names the
    first caller outside the package, however many of the package's frames lie between.

        warnings.warn("spin-up: ...", stacklevel=caller_stacklevel())
    """
    frame, level = sys._getframe(1), 1
    while frame is not None and frame.f_globals.get("__name__", "").split(".")[0] == __package__:
        frame, level = frame.f_back, level + 1
    return level


def is_forcing(value: Any) -> bool:
    """Whether a value can only be a forcing: a table or Dataset holding ``temperature`` and no
    ``end_state``, or an array of shape (days, 3). A daily run's output holds its forcing too,
    and is a start; a path may name a forcing or a state, so it is not one either."""
    if hasattr(value, "repeats_by_design"):  # quillmoss.read_forcing's
        return True
    if hasattr(value, "data_vars") or hasattr(value, "columns") or isinstance(value, Mapping):
        return "temperature" in value and "end_state" not in value
    return getattr(value, "ndim", 0) == 2 and getattr(value, "shape", (0, 0))[1] == 3
