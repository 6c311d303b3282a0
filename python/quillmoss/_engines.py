"""Spin-up and ensembles of runs through the engine's own drivers."""

from __future__ import annotations

from typing import Any


def spinup(*args: Any, **kwargs: Any):
    """Spins a column up to steady state; returns (state, report)."""
    raise NotImplementedError("quillmoss.spinup needs the engine's spin-up driver, which this "
                              "build of quillmoss does not have yet")


def ensemble(*args: Any, **kwargs: Any):
    """Runs many parameter sets of one column; returns a Dataset with a ``run`` dimension."""
    raise NotImplementedError("quillmoss.ensemble needs the engine's ensemble driver, which this "
                              "build of quillmoss does not have yet")
