"""python3 -m quillmoss grid|plot: no output over an input, nothing written when refused."""

import os

import pytest

from conftest import EXAMPLES, small_grid


def command(capsys, *args):
    from quillmoss.__main__ import main

    status = main([str(a) for a in args])
    return status, capsys.readouterr().err


def snapshot(folder):
    """Every entry of the folder: links as their targets, files as their bytes."""
    seen = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.islink(path):
            seen[name] = "-> " + os.readlink(path)
        elif os.path.isdir(path):
            seen[name] = snapshot(path)
        else:
            with open(path, "rb") as file:
                seen[name] = file.read()
    return seen


# (behaviour, arguments, links {name: target, "=name" a hard link}, the line after the prefix)
GRID = ["grid", "small.nc", "--years", "1"]
CASES = [
    ("grid: the output is the forcing", GRID + ["--output", "small.nc"], {},
     "grid: the output file 'small.nc' is the forcing file 'small.nc' of this grid run; it was "
     "not written over"),
    ("grid: the output a link to the forcing", GRID + ["--output", "link.nc"], {"link.nc": "small.nc"},
     "grid: the output file 'link.nc' is the forcing file 'small.nc' of this grid run; it was "
     "not written over"),
    ("grid: the output a hard link to the parameters",
     GRID + ["--parameters", "p.toml", "--output", "hard.nc"], {"=hard.nc": "p.toml"},
     "grid: the output file 'hard.nc' is the parameter file 'p.toml' of this grid run; it was "
     "not written over"),
    ("grid: the output the initial state by another path",
     GRID + ["--initial", "i.txt", "--output", "./sub/../i.txt"], {},
     "grid: the output file './sub/../i.txt' is the initial-state file 'i.txt' of this grid run; "
     "it was not written over"),
    ("plot: the figure a link to the file drawn", ["plot", "small.nc", "-o", "fig.png"],
     {"fig.png": "small.nc"},
     "plot: the output file 'fig.png' is the input file 'small.nc' of this plot; it was not "
     "written over"),
    ("plot: the figure a hard link to the file drawn", ["plot", "small.nc", "-o", "fig.svg"],
     {"=fig.svg": "small.nc"},
     "plot: the output file 'fig.svg' is the input file 'small.nc' of this plot; it was not "
     "written over"),
]


@pytest.mark.parametrize("behaviour,arguments,links,line", CASES, ids=[c[0] for c in CASES])
def test_an_output_that_is_an_input_is_refused_before_anything_is_written(
        tmp_path, capsys, monkeypatch, behaviour, arguments, links, line):
    monkeypatch.chdir(tmp_path)
    small_grid(2, 2).to_netcdf("small.nc")
    (tmp_path / "p.toml").write_bytes((EXAMPLES / "quillmoss2/parameters.toml").read_bytes())
    (tmp_path / "i.txt").write_bytes((EXAMPLES / "quillmoss2/initial_state.txt").read_bytes())
    (tmp_path / "sub").mkdir()
    for name, target in links.items():
        if name.startswith("="):
            os.link(target, name[1:])
        else:
            os.symlink(target, name)
    before = snapshot(tmp_path)
    status, errors = command(capsys, *arguments)
    assert status == 1
    assert errors == f"python3 -m quillmoss {line}\n"
    assert snapshot(tmp_path) == before


def test_outputs_that_lead_to_one_file_are_refused_and_devices_take_several(tmp_path):
    from quillmoss._outputs import refuse_output_over_input

    os.symlink("b.nc", tmp_path / "a.nc")
    with pytest.raises(ValueError, match=r"^the output files '.*b.nc' \(--output\) and '.*a.nc' "
                                         r"\(--series\) are one file of this test; nothing was written$"):
        refuse_output_over_input("test", [], [("--output", tmp_path / "b.nc"),
                                              ("--series", tmp_path / "a.nc")])
    refuse_output_over_input("test", [("forcing", "/dev/null")],
                             [("--output", "/dev/null"), ("--series", "/dev/null")])
    refuse_output_over_input("test", [], [("--output", tmp_path / "b.nc"),
                                          ("--series", tmp_path / "b.nc.json")])
