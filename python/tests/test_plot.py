"""Every kind of figure, from Python and from the shell: a real picture, its text apart."""

import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg

import quillmoss
from conftest import assert_real_png, example_inputs, small_grid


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


@pytest.mark.parametrize("kind", ["pools", "fluxes", "budget"])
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


def test_figures_refuse_data_they_cannot_show(daily_run, grid_result):
    with pytest.raises(ValueError, match="two spatial dimensions"):
        quillmoss.plot.map(daily_run)
    with pytest.raises(ValueError, match="one column"):
        quillmoss.plot.pools(grid_result)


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
