"""The output guard of python3 -m quillmoss: no output over an input or over another output."""

from __future__ import annotations

import os
import stat
from typing import Sequence


def _identity(path: str) -> tuple[int, int, bool] | None:
    """(device, inode, regular) of the file ``path`` designates, links followed; None if none."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return info.st_dev, info.st_ino, stat.S_ISREG(info.st_mode)


def _place(path: str) -> tuple | None:
    """Where writing ``path`` lands: the file there, or the folder and name a new file would
    take (links followed, as the writers follow them); None when neither can be looked at."""
    found = _identity(path)
    if found is not None:
        return ("file", found[0], found[1], found[2])
    folder, name = os.path.split(os.path.realpath(path))
    where = _identity(folder)
    return None if where is None else ("new", where[0], where[1], name)


def refuse_output_over_input(task: str, inputs: Sequence[tuple[str, str | None]],
                             outputs: Sequence[tuple[str, str | None]]) -> None:
    """Raises ValueError, before anything is written, when an output is the same regular file
    as an input (by device and inode, whatever the path or link), or when two outputs lead to
    one file, existing or not; devices (``/dev/null``) may take several. Empty names and None
    are skipped; the pairs are (role, path) for inputs and (option, path) for outputs.

    >>> refuse_output_over_input("grid run", [("forcing", "examples/forcing_year.txt")],
    ...                          [("--output", "./examples/forcing_year.txt")])
    Traceback (most recent call last):
    ValueError: the output file './examples/forcing_year.txt' is the forcing file 'examples/forcing_year.txt' of this grid run; it was not written over
    >>> refuse_output_over_input("plot", [], [("--output", "a.png"), ("--output", "./a.png")])
    Traceback (most recent call last):
    ValueError: the output files 'a.png' (--output) and './a.png' (--output) are one file of this plot; nothing was written
    """
    read = []
    for role, path in inputs:
        if path:
            found = _identity(os.fspath(path))
            if found is not None and found[2]:
                read.append((found[:2], role, os.fspath(path)))
    places = []
    for option, path in outputs:
        if not path:
            continue
        path = os.fspath(path)
        found = _identity(path)
        for identity, role, name in read:
            if found is not None and found[2] and found[:2] == identity:
                raise ValueError(f"the output file '{path}' is the {role} file '{name}' of this "
                                 f"{task}; it was not written over")
        place = _place(path)
        if place is None or (place[0] == "file" and not place[3]):
            continue
        for earlier_place, earlier_option, earlier in places:
            if earlier_place == place:
                raise ValueError(f"the output files '{earlier}' ({earlier_option}) and '{path}' "
                                 f"({option}) are one file of this {task}; nothing was written")
        places.append((place, option, path))
