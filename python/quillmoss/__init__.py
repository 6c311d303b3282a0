"""quillmoss: the soil-carbon models of quillmoss2 and quillmoss1 from Python.

numpy and xarray in, xarray out; the numbers are the engine's, bit for bit those of the programs.

Every entry point that runs the model has one shape (docs/python.md):
``f(parameters, initial, forcing, *, days=None, years=None, annual=..., repeat_forcing=False,
model=None, allow_oversaturation=False, ...)``, as ``run``, ``ensemble``, ``spinup`` and
``grid.run`` take it.

>>> import quillmoss
>>> p = quillmoss.parameters("gen2", lmwc_leaching_rate=0.002)
>>> ds = quillmoss.run(p, quillmoss.example_initial_state(), "examples/forcing_year.txt", years=10)
>>> state, report = quillmoss.spinup(p, None, "examples/forcing_year.txt")
>>> spun_up = quillmoss.run(p, state, "examples/forcing_year.txt", years=10, annual=True)
>>> fig = quillmoss.plot.pools(spun_up)
"""

import sys

from ._core import version as __version__
from ._model import (Parameters, describe, example_initial_state, parameters, read_initial_state,
                     read_parameters)
from ._run import day_budgets, read_forcing, run
from ._engines import ensemble, spinup
from .io import open_output
from ._indices import indices, read_indices
from ._sensitivity import sensitivity
from . import calibrate, grid

# quillmoss.sensitivity is the function; the indices' module, once public as that name, stays
# importable under it (from quillmoss.sensitivity import indices), and the function carries
# its two functions for code that called them through it.
sys.modules[__name__ + ".sensitivity"] = sys.modules[__name__ + "._indices"]
sensitivity.indices = indices
sensitivity.read_indices = read_indices

__all__ = ["Parameters", "calibrate", "day_budgets", "describe", "ensemble", "example_initial_state", "grid",
           "indices", "open_output", "parameters", "plot", "read_forcing", "read_indices",
           "read_initial_state", "read_parameters", "run", "sensitivity", "spinup"]


def __getattr__(name):
    # matplotlib loads only when a plot is asked for.
    if name == "plot":
        import importlib
        return importlib.import_module(".plot", __name__)
    raise AttributeError(f"module 'quillmoss' has no attribute {name!r}")
