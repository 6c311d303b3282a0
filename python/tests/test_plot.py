"""Every kind of figure, from Python and from the shell: a real picture, its text apart."""

import numpy as np
import pytest
import xarray as xr
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

import quillmoss
from conftest import FORCING_YEAR, assert_real_png, example_inputs, small_grid
from quillmoss.__main__ import main


def _in_view(axis, limits):
    low, high = sorted(limits)
    return [t.label1 for t in axis.get_major_ticks()
            if low <= t.get_loc() <= high and t.label1.get_visible()]


def visible_texts(fig):
    """The window extents of the texts a drawn figure shows: titles, labels, ticks, legends."""
    FigureCanvasAgg(fig).draw()
    renderer = fig.canvas.get_renderer()
    texts = list(fig.texts)  # the suptitle among them
    for ax in fig.axes:
        texts += [ax.title, ax._left_title, ax._right_title, ax.xaxis.label, ax.yaxis.label]
        texts += _in_view(ax.xaxis, ax.get_xlim()) + _in_view(ax.yaxis, ax.get_ylim())
        if ax.get_legend() is not None:
            texts += ax.get_legend().get_texts()
    return [(t.get_text(), t.get_window_extent(renderer)) for t in texts
            if t.get_visible() and t.get_text().strip()]


def assert_no_text_overlaps(fig):
    boxes = visible_texts(fig)
    page = fig.bbox
    for text, box in boxes:
        assert (box.x0 >= page.x0 - 1 and box.x1 <= page.x1 + 1 and box.y0 >= page.y0 - 1
                and box.y1 <= page.y1 + 1), f"{text!r} is cut off by the figure's edge"
    for i, (a, box_a) in enumerate(boxes):
        for b, box_b in boxes[i + 1:]:
            assert not box_a.overlaps(box_b), f"{a!r} overlaps {b!r}"


@pytest.fixture(scope="module")
def daily_run():
    parameters, initial, forcing = example_inputs("gen1")
    return quillmoss.run(quillmoss.read_parameters(parameters, "gen1"), initial, forcing, years=3)


@pytest.fixture(scope="module")
def grid_result():
    return quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(),
                              small_grid(6, 8), years=1).compute()


@pytest.mark.parametrize("kind", ["pools", "fluxes", "fluxes_day", "budget"])
def test_column_figures_are_pictures_with_text_apart(tmp_path, daily_run, kind):
    # gen1, whose flux meanings are the longest.
    fig = getattr(quillmoss.plot, kind)(daily_run)
    assert fig._suptitle is not None and fig._suptitle.get_text()
    for ax in fig.axes:
        assert ax.get_xlabel() or ax.get_ylabel()
    assert_no_text_overlaps(fig)
    path = tmp_path / f"{kind}.png"
    fig.savefig(path, dpi=100)
    assert_real_png(path)


def test_budget_of_an_annual_gen2_run_shows_every_flow(tmp_path):
    parameters, initial, forcing = example_inputs("gen2")
    ds = quillmoss.run(quillmoss.read_parameters(parameters), initial, forcing, years=4,
                       annual=True)
    fig = quillmoss.plot.budget(ds)
    labels = [t.get_text() for t in fig.axes[1].get_legend().get_texts()]
    assert any("leached" in t for t in labels) and any("respired" in t for t in labels)
    assert_no_text_overlaps(fig)


def test_map_has_a_colour_bar_with_units(tmp_path, grid_result):
    fig = quillmoss.plot.map(grid_result, variable="maom")
    assert len(fig.axes) == 2  # the map and its colour bar
    assert fig.axes[1].get_ylabel() == "maom (g m-2)"
    assert_no_text_overlaps(fig)
    path = tmp_path / "map.png"
    fig.savefig(path, dpi=100)
    assert_real_png(path)


def test_a_map_leaves_columns_not_run_blank():
    forcing = small_grid(3, 4).copy(deep=True)
    forcing["mask"] = (("y", "x"), np.ones((3, 4)))
    forcing["mask"][0, :2] = 0.0
    out = quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(), forcing,
                             years=1).compute()
    shown = quillmoss.plot.map(out).axes[0].collections[0].get_array()
    blank = np.ma.getmaskarray(shown) | np.isnan(np.ma.getdata(shown))
    assert blank.reshape(3, 4).tolist() == (forcing["mask"].values == 0).tolist()


def test_figures_refuse_data_they_cannot_show(daily_run, grid_result):
    with pytest.raises(ValueError, match="two spatial dimensions"):
        quillmoss.plot.map(daily_run)
    with pytest.raises(ValueError, match="one column.*--select"):
        quillmoss.plot.budget(grid_result)
    with pytest.raises(ValueError, match="kind budget draws one dataset"):
        quillmoss.plot.figure([daily_run, daily_run], "budget")


# ---- many columns, several files, selections, formats ---------------------------------------

@pytest.fixture(scope="module")
def ensemble_series():
    runs = {"lmwc_leaching_rate": np.linspace(0.0005, 0.002, 12)}
    import pandas as pd
    ens = quillmoss.ensemble(pd.DataFrame(runs), quillmoss.example_initial_state(), FORCING_YEAR,
                             years=3, annual=True, series=True)
    return ens.assign(run_label=("run", [f"s{k:03d}" for k in range(12)]))


def test_many_columns_are_a_median_and_band_spaghetti_on_request(ensemble_series, grid_result):
    for ds, what in ((ensemble_series, "12 members"), (grid_result, "48 columns")):
        fig = quillmoss.plot.pools(ds)
        legend = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
        assert legend == [f"5-95 % of {what}", "median"]
        assert_no_text_overlaps(fig)
        plain = len(fig.axes[0].lines)
        spaghetti = quillmoss.plot.pools(ds, spaghetti=True)
        assert len(spaghetti.axes[0].lines) == plain + int(what.split()[0])


def test_overlaid_datasets_are_named_in_the_legend(daily_run, ensemble_series):
    warm = daily_run.copy()
    warm["pom"] = warm["pom"] + 100.0
    fig = quillmoss.plot.pools([daily_run, warm], labels=["control", "+2 degC"])
    assert [t.get_text() for t in fig.axes[0].get_legend().get_texts()] == ["control", "+2 degC"]
    assert "2 datasets" in fig._suptitle.get_text()
    assert_no_text_overlaps(fig)
    mixed = quillmoss.plot.fluxes([ensemble_series, ensemble_series.isel(run=0)],
                                  labels=["all", "first"])
    assert [t.get_text() for t in mixed.axes[0].get_legend().get_texts()] == [
        "all: 5-95 % of 12 members", "all: median", "first"]
    with pytest.raises(ValueError, match="1 labels for 2 datasets"):
        quillmoss.plot.pools([daily_run, warm], labels=["control"])


def test_every_function_draws_into_given_axes(daily_run, grid_result):
    fig = Figure(figsize=(12, 8), layout="constrained")
    a, b, c, d, e = fig.subplots(5, 1)
    assert quillmoss.plot.pools(daily_run, ax=a) is fig
    assert [t.get_text() for t in a.get_legend().get_texts()] == ["lmwc", "pom", "mb", "mineral",
                                                                  "soilagg"]
    assert quillmoss.plot.fluxes_day(daily_run, ax=b) is fig
    assert quillmoss.plot.budget(daily_run, ax=c) is fig and c.get_ylabel().startswith("total")
    assert quillmoss.plot.map(grid_result, "maom", ax=d) is fig
    assert quillmoss.plot.fluxes(daily_run, ax=e) is fig
    assert fig._suptitle is None  # the caller's figure keeps its own title
    pair = Figure().subplots(2, 1)
    assert len(quillmoss.plot.budget(daily_run, ax=pair).axes) == 2
    with pytest.raises(ValueError, match="3 axes for 5 panels"):
        quillmoss.plot.pools(daily_run, ax=Figure().subplots(3, 1))


def test_one_day_bars_moved_to_fluxes_day(daily_run):
    with pytest.warns(DeprecationWarning, match="fluxes_day"):
        fig = quillmoss.plot.fluxes(daily_run, 200)
    assert fig.axes[0].get_xlabel() == "carbon moved in the day (g m-2 day-1)"


@pytest.fixture(scope="module")
def selectable():
    """A 3 x 4 grid whose lat and lon lie on y and x, and a value per cell telling it."""
    ny, nx = 3, 4
    return xr.Dataset(
        {"maom": (("year", "y", "x"), np.arange(12.0).reshape(1, ny, nx)),
         "run_label": ("run", ["a", "b"])},
        coords={"y": [0.0, 10.0, 20.0], "x": [0.0, 10.0, 20.0, 30.0],
                "lat": (("y", "x"), np.add.outer(45.0 + np.arange(ny), np.zeros(nx))),
                "lon": (("y", "x"), np.add.outer(np.zeros(ny), 7.0 + 0.5 * np.arange(nx))),
                "run": [1, 2]})


@pytest.mark.parametrize("selection, cell", [
    ("y=2,x=3", 11.0),              # whole numbers on dimensions: positions
    ("y=0, x=1", 1.0),
    ("y=12.0,x=29.0", 7.0),         # numbers with a point: the nearest values
    ("lat=46.2,lon=8.1", 6.0),      # coordinates off the dimensions: the nearest point
    ("lat=44.0,lon=0", 0.0),
])
def test_selection_of_a_cell_or_point(selectable, selection, cell):
    assert float(quillmoss.plot.select(selectable, selection).maom) == cell


@pytest.mark.parametrize("selection, run", [("run=b", 1), ("run=a", 0), ("run=2", 1)])
def test_selection_of_a_member_by_label_or_number(selectable, selection, run):
    chosen = quillmoss.plot.select(selectable, selection)
    assert str(chosen.run_label.values) == ["a", "b"][run]
    assert chosen.attrs["selection"] == selection


@pytest.mark.parametrize("selection, error", [
    ("depth=3", "'depth' is neither a dimension nor a coordinate of the dataset (dimensions: "
                "year, y, x, run; coordinates: y, x, lat, lon, run)"),
    ("y=3", "y=3 is beyond the 3 positions of y (0 to 2)"),
    ("run=c", "no run labelled 'c' (the labels: a, b)"),
    ("lat=north", "lat takes a number, not 'north'"),
    ("y", "expected name=value[,name=value...], found 'y'"),
    ("lat=45.0,y=1.0", "lat and y share dimension y"),
])
def test_selection_refusals_say_what_was_expected(selectable, selection, error):
    with pytest.raises(ValueError) as raised:
        quillmoss.plot.select(selectable, selection)
    assert str(raised.value).startswith("--select: " + error)


@pytest.fixture(scope="module")
def output_files(tmp_path_factory, daily_run, ensemble_series, grid_result):
    folder = tmp_path_factory.mktemp("plots")
    quillmoss.io.write_netcdf(daily_run, folder / "control.nc")
    warm = daily_run.copy()
    warm["mineral"] = warm["mineral"] * 0.99
    quillmoss.io.write_netcdf(warm, folder / "warm.nc")
    quillmoss.io.write_netcdf(grid_result, folder / "grid.nc")
    return folder


@pytest.mark.parametrize("arguments", [
    ["control.nc", "--kind", "pools"],
    ["control.nc", "warm.nc", "--kind", "pools"],
    ["control.nc", "warm.nc", "--kind", "fluxes", "--label", "control", "--label", "warm"],
    ["control.nc", "--kind", "fluxes-day", "--step", "100"],
    ["control.nc", "--kind", "budget"],
    ["grid.nc", "--kind", "map"],
    ["grid.nc", "--kind", "pools", "--spaghetti"],
    ["grid.nc", "--kind", "budget", "--select", "y=3,x=4"],
])
def test_each_kind_from_the_shell_is_a_picture(output_files, tmp_path, arguments):
    files = [str(output_files / a) if a.endswith(".nc") else a for a in arguments]
    out = tmp_path / "figure.png"
    assert main(["plot", *files, "-o", str(out)]) == 0
    assert_real_png(out)


@pytest.mark.parametrize("suffix, head", [(".svg", b"<?xml"), (".pdf", b"%PDF-")])
def test_the_output_names_suffix_gives_the_format(output_files, tmp_path, suffix, head):
    out = tmp_path / f"figure{suffix}"
    assert main(["plot", str(output_files / "control.nc"), str(output_files / "warm.nc"),
                 "--kind", "pools", "-o", str(out)]) == 0
    assert out.read_bytes()[:5] == head
    assert out.stat().st_size > 5000


def test_shell_refusals(output_files, tmp_path, capsys):
    out = str(tmp_path / "f.png")
    control = str(output_files / "control.nc")
    assert main(["plot", control, "-o", str(tmp_path / "f.jpg")]) == 64
    assert main(["plot", control, control, "-o", out, "--label", "one"]) == 64
    assert main(["plot", control, "-o", out, "--select", "run=x"]) == 1
    errors = capsys.readouterr().err.splitlines()
    assert errors == [
        f"python3 -m quillmoss plot: {tmp_path / 'f.jpg'}: expected a .png, .svg or .pdf file name",
        "python3 -m quillmoss plot: --label: 1 labels for 2 files",
        "python3 -m quillmoss plot: --select: 'run' is neither a dimension nor a coordinate of "
        "the dataset (dimensions: time, pool; coordinates: time, pool)"]


@pytest.mark.parametrize("design", ["saltelli", "morris"])
def test_indices_figure_from_the_shell_has_every_output_panel_and_text_apart(tmp_path, design):
    import subprocess
    from conftest import EXAMPLES, FORCING_YEAR, program_path
    from quillmoss.__main__ import main

    runs, summary, indices = tmp_path / "runs.csv", tmp_path / "summary.csv", tmp_path / "i.csv"
    for arguments in (
            ["sample", "--ranges", EXAMPLES / "quillmoss2" / "sensitivity_ranges.toml", "-n", "16",
             "--method", design, "--output", runs],
            ["ensemble", "--parameters", EXAMPLES / "quillmoss2" / "parameters.txt", "--initial",
             EXAMPLES / "quillmoss2" / "initial_state.txt", "--forcing", FORCING_YEAR, "--runs",
             runs, "--years", "2", "--output", summary],
            ["sensitivity-indices", "--runs", runs, "--summary", summary, "--output", indices]):
        done = subprocess.run([program_path("run"), *map(str, arguments)], capture_output=True,
                              text=True, check=False, timeout=60)
        assert done.returncode == 0, done.stderr
    ds = quillmoss.read_indices(indices)
    fig = quillmoss.plot.indices(ds)
    assert [ax.get_title(loc="left").split(",")[0] for ax in fig.axes] == [
        "end_lmwc", "end_pom", "end_mic", "end_maom", "end_agg"]
    assert fig.axes[-1].get_xlabel()
    assert_no_text_overlaps(fig)
    one = quillmoss.plot.indices(ds, "mean_f_mb_atm")
    assert_no_text_overlaps(one)
    if design == "morris":
        assert one.axes[0].get_xlabel().startswith("effect on mean_f_mb_atm (g m-2 day-1)")
    with pytest.raises(ValueError, match="no output 'end_mb'"):
        quillmoss.plot.indices(ds, "end_mb")
    figure = tmp_path / "indices.png"
    assert main(["plot", str(indices), "-o", str(figure), "--kind", "indices",
                 "--variable", "end_maom,end_mic"]) == 0
    assert_real_png(figure)
