"""Gridded runs: each column equal to quillmoss.run on it, on any chunking and scheduler."""

import math

import dask
import numpy as np
import pytest
import xarray as xr

import quillmoss
from conftest import same_bits, same_content, small_grid

YEARS = 2


def column_run(forcing, parameters, initial, y, x):
    column = forcing.isel(y=y, x=x)
    at = {"y": y, "x": x}
    values = {name: (float(v.isel({d: at[d] for d in v.dims})) if hasattr(v, "dims") else v)
              for name, v in parameters.items()}
    return quillmoss.run(quillmoss.Parameters(parameters.model, values), initial, column,
                         years=YEARS, annual=True, repeat_forcing=True)


def assert_columns_equal(result, forcing, parameters, initial):
    for y in range(forcing.sizes["y"]):
        for x in range(forcing.sizes["x"]):
            single = column_run(forcing, parameters, initial, y, x)
            for name in ("lmwc", "maom", "f_mb_atm", "end_state"):
                assert same_bits(result[name].isel(y=y, x=x), single[name]), (name, y, x)


@pytest.fixture(scope="module")
def varying_parameters():
    # Leaching and sorption vary over the grid; every other value is the example's.
    forcing = small_grid()
    p = quillmoss.parameters("gen2")
    p["lmwc_leaching_rate"] = xr.DataArray(np.linspace(0.0005, 0.003, forcing.sizes["x"]),
                                           dims="x")
    p["affinity_offset"] = xr.DataArray(
        np.linspace(0.1, 0.3, forcing.sizes["y"] * forcing.sizes["x"]).reshape(
            forcing.sizes["y"], forcing.sizes["x"]), dims=("y", "x"))
    return p


def test_result_is_lazy_and_labelled(grid_forcing):
    out = quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(),
                             grid_forcing, years=YEARS, repeat_forcing=True)
    assert out.lmwc.chunks is not None  # nothing computed yet
    assert out.lmwc.dims == ("year", "y", "x")
    assert out.end_state.dims == ("pool", "y", "x")
    assert out.lmwc.units == "g m-2" and out.lmwc.long_name
    assert list(out.x.values) == list(grid_forcing.x.values)


def test_spatially_varying_parameters_equal_per_column_runs(grid_forcing, varying_parameters):
    initial = quillmoss.example_initial_state()
    out = quillmoss.grid.run(varying_parameters, initial, grid_forcing, years=YEARS,
                             repeat_forcing=True,
                             chunks={"y": 3, "x": 2}).compute(scheduler="threads")
    assert_columns_equal(out, grid_forcing, varying_parameters, initial)
    # The varying values change the result, column by column.
    assert len(np.unique(out.lmwc.isel(year=-1).values)) == out.lmwc.isel(year=0).size


def test_spatially_varying_initial_pools(grid_forcing):
    initial = quillmoss.example_initial_state()
    initial["maom"] = xr.DataArray(np.linspace(1000.0, 2000.0, grid_forcing.sizes["y"]), dims="y")
    out = quillmoss.grid.run(quillmoss.parameters(), initial, grid_forcing, years=YEARS,
                             repeat_forcing=True).compute()
    y = 2
    single_initial = dict(initial, maom=float(initial["maom"][y]))
    single = column_run(grid_forcing, quillmoss.parameters(), single_initial, y, 1)
    assert same_bits(out.maom.isel(y=y, x=1), single.maom)


def test_chunking_changes_no_bit(grid_forcing, varying_parameters):
    initial = quillmoss.example_initial_state()
    runs = [quillmoss.grid.run(varying_parameters, initial, grid_forcing, years=YEARS,
                               repeat_forcing=True, chunks=chunks).compute(scheduler="synchronous")
            for chunks in ({"y": 1, "x": 1}, {"y": 4}, {"y": 3, "x": 4})]
    for other in runs[1:]:
        for name in runs[0].data_vars:
            assert same_bits(runs[0][name], other[name]), name


def test_local_cluster_equals_threads_and_columns(grid_forcing, varying_parameters):
    from dask.distributed import Client, LocalCluster

    initial = quillmoss.example_initial_state()
    lazy = quillmoss.grid.run(varying_parameters, initial, grid_forcing, years=YEARS,
                              repeat_forcing=True, chunks={"y": 2, "x": 3})
    spun_up = quillmoss.grid.run(varying_parameters, "spinup", grid_forcing, years=1,
                                 chunks={"x": 2})
    threaded = lazy.compute(scheduler="threads")
    threaded_spun_up = spun_up.compute(scheduler="threads")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=":0") as cluster, Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        on_cluster, spun_up_on_cluster = dask.compute(lazy, spun_up)
    for name in threaded.data_vars:
        assert same_bits(threaded[name], on_cluster[name]), name
    for name in threaded_spun_up.data_vars:
        assert same_content(threaded_spun_up[name].values, spun_up_on_cluster[name].values), name
    assert_columns_equal(on_cluster, grid_forcing, varying_parameters, initial)


def test_sites_and_daily_series():
    forcing = small_grid(1, 3).isel(y=0).rename(x="site")
    out = quillmoss.grid.run(quillmoss.parameters("gen1"),
                             quillmoss.example_initial_state("gen1"), forcing, days=400,
                             annual=False, repeat_forcing=True).compute()
    assert out.mb.dims == ("time", "site") and out.sizes["time"] == 400
    single = quillmoss.run(quillmoss.parameters("gen1"), quillmoss.example_initial_state("gen1"),
                           forcing.isel(site=2), days=400, repeat_forcing=True)
    assert same_bits(out.soilagg.isel(site=2), single.soilagg)


def _without(name):
    return small_grid().drop_vars(name)


def _transposed_without_time(name):
    ds = small_grid()
    ds[name] = ds[name].isel(time=0)
    return ds


def _with_infinity(name):
    # NaN marks a missing value, which skips the column; an infinity is a bad input.
    ds = small_grid()
    values = ds[name].values.copy()
    values[10, 1, 2] = -np.inf
    ds[name] = (ds[name].dims, values)
    return ds


BAD_GRIDS = [
    ("missing", "carbon_input", lambda: (_without("carbon_input"), quillmoss.parameters())),
    ("none of them 'time'", "moisture",
     lambda: (_transposed_without_time("moisture"), quillmoss.parameters())),
    ("non-finite", "temperature",
     lambda: (_with_infinity("temperature"), quillmoss.parameters())),
    ("dimensions", "desorption_rate",
     lambda: (small_grid(), quillmoss.parameters(
         desorption_rate=xr.DataArray(np.ones(3), dims="band")))),
    ("non-finite", "uptake_lmwc_half_sat",
     lambda: (small_grid(), quillmoss.parameters(
         uptake_lmwc_half_sat=xr.DataArray([1.0, np.inf, 1.0, 1.0, 1.0], dims="x")))),
]


@pytest.mark.parametrize("fault,variable,make", BAD_GRIDS)
def test_bad_grid_inputs_name_the_variable(fault, variable, make):
    forcing, parameters = make()
    with pytest.raises(ValueError, match=f"{variable}.*{fault}"):
        quillmoss.grid.run(parameters, quillmoss.example_initial_state(), forcing,
                           years=1).compute()


def test_non_finite_values_in_a_dask_grid_fail_at_compute():
    forcing = _with_infinity("moisture").chunk({"y": 2})
    lazy = quillmoss.grid.run(quillmoss.parameters(), quillmoss.example_initial_state(),
                              forcing, years=1)
    with pytest.raises(ValueError, match="moisture.*non-finite"), \
            dask.config.set(scheduler="synchronous"):
        lazy.compute()


def test_moisture_above_a_varying_saturation_is_refused():
    forcing = small_grid(2, 3)
    p = quillmoss.parameters(saturation_moisture=xr.DataArray([0.5, 0.5, 0.3], dims="x"))
    lazy = quillmoss.grid.run(p, quillmoss.example_initial_state(), forcing, years=1)
    with pytest.raises(ValueError, match="'moisture'.*above saturation_moisture 0.3"):
        lazy.compute(scheduler="synchronous")


# The masked grid: row 3 is sea by the mask; (0, 0) has no forcing at all, (1, 1) misses ten
# days of moisture, (2, 4) misses its leaching rate; every other column is land with all its
# values.
MASKED_STATUS = [[2, 0, 0, 0, 0],
                 [0, 3, 0, 0, 0],
                 [0, 0, 0, 0, 4],
                 [1, 1, 1, 1, 1]]


def masked_grid(missing=np.nan):
    forcing = small_grid().copy(deep=True)
    for name in ("temperature", "moisture", "carbon_input"):
        forcing[name][:, 0, 0] = missing
    forcing["moisture"][100:110, 1, 1] = missing
    forcing["land"] = (("y", "x"), np.ones((4, 5)))
    forcing["land"][3, :] = 0.0
    leaching = np.full((4, 5), 0.001)
    leaching[2, 4] = missing
    p = quillmoss.parameters(lmwc_leaching_rate=xr.DataArray(leaching, dims=("y", "x")))
    return forcing, p


def _as_fill_values(forcing, p):
    """The grid as a file opened without decoding keeps it: -9999 and its _FillValue."""
    for name in ("temperature", "moisture", "carbon_input"):
        forcing[name].attrs["_FillValue"] = -9999.0
    p["lmwc_leaching_rate"].attrs["missing_value"] = -9999.0
    return forcing, p


MASKED_GRIDS = [
    ("NaN", lambda: masked_grid()),
    ("_FillValue", lambda: _as_fill_values(*masked_grid(-9999.0))),
]


@pytest.mark.parametrize("initial", ["spinup", "given"])
@pytest.mark.parametrize("missing,make", MASKED_GRIDS)
def test_masked_and_missing_columns_are_skipped_and_written_missing(missing, make, initial):
    forcing, p = make()
    start = "spinup" if initial == "spinup" else quillmoss.example_initial_state()
    out = quillmoss.grid.run(p, start, forcing, years=YEARS, repeat_forcing=True, mask="land",
                             chunks={"y": 2}).compute(scheduler="threads")
    assert out.column_skipped.values.tolist() == MASKED_STATUS
    skipped = out.column_skipped.values != 0
    for name, values in out.data_vars.items():
        # The gridded inputs are stored as given.
        if values.dtype.kind == "f" and not name.startswith(("parameter_", "initial_")):
            assert np.isnan(values.values[..., skipped]).all(), name
            assert np.isfinite(values.values[..., ~skipped]).all(), name
    if initial == "spinup":
        assert out.spinup_converged.values.tolist() == (~skipped).tolist()
        assert (out.spinup_year_maps.values[skipped] == -1).all()
    # Each land column keeps the bits of the same grid without any missing value.
    whole = quillmoss.grid.run(quillmoss.parameters(lmwc_leaching_rate=0.001), start,
                               small_grid(), years=YEARS, repeat_forcing=True).compute()
    for name in ("lmwc", "maom", "f_mb_atm", "end_state"):
        assert same_bits(out[name].values[..., ~skipped], whole[name].values[..., ~skipped]), name


def test_skipped_columns_are_neither_spun_up_nor_run(monkeypatch):
    forcing, p = masked_grid()
    given = {"spinup_columns": [], "run_columns": []}
    for name, calls in given.items():
        engine = getattr(quillmoss.grid._core, name)
        monkeypatch.setattr(quillmoss.grid._core, name,
                            lambda model, parameters, *rest, _engine=engine, _calls=calls:
                            _calls.append(len(parameters)) or _engine(model, parameters, *rest))
    quillmoss.grid.run(p, "spinup", forcing, years=1, mask="land",
                       chunks={"y": 1}).compute(scheduler="synchronous")
    # Three rows of four land columns with all values; the sea row calls nothing.
    assert given["spinup_columns"] == [4, 4, 4]
    assert given["run_columns"] == [4, 4, 4]


def test_a_mask_variable_is_used_unless_another_is_named():
    forcing, p = masked_grid()
    forcing = forcing.rename(land="mask")
    forcing["coast"] = (("y", "x"), np.ones((4, 5)))
    forcing["coast"][:, 0] = 0.0
    by_default = quillmoss.grid.run(p, quillmoss.example_initial_state(), forcing, years=1)
    assert (by_default.column_skipped.values[3] == 1).all()
    named = quillmoss.grid.run(p, quillmoss.example_initial_state(), forcing, years=1,
                               mask="coast")
    assert (named.column_skipped.values[:, 0] == 1).all()
    assert named.column_skipped.values[3, 1] == 0
    with pytest.raises(ValueError, match="no mask variable 'shore'"):
        quillmoss.grid.run(p, "spinup", forcing, years=1, mask="shore")


def test_skipped_counts_and_their_summary():
    counts = quillmoss.grid.skipped_attributes(
        np.bincount(np.ravel(MASKED_STATUS), minlength=len(quillmoss.grid.SKIPPED)))
    assert counts == {"columns": 20, "columns_run": 12, "columns_skipped": 8,
                      "columns_not_land": 5, "columns_no_forcing": 1,
                      "columns_partly_missing_forcing": 1, "columns_missing_input": 1}
    assert quillmoss.grid.skipped_summary(counts) == (
        "; 8 skipped (5 not land, 1 without forcing, 1 with partial forcing gaps, "
        "1 missing a parameter or pool)")
    assert quillmoss.grid.skipped_summary({"columns_skipped": 0}) == ""


def test_a_column_whose_spin_up_failed_says_why():
    # The second column brings no carbon in: no equilibrium to spin up to.
    forcing = small_grid(1, 2)
    forcing["carbon_input"] = forcing["carbon_input"].where(forcing.x == forcing.x[0], 0.0)
    out = quillmoss.grid.run(quillmoss.parameters("gen2"), "spinup", forcing, years=1,
                             repeat_forcing=True).compute()
    assert out.spinup_status.dims == ("y", "x")
    assert list(out.spinup_status.values[0]) == [
        "ok", "failed: spin-up: the forcing brings no carbon in (yearly input "
              "0.0000000000000000e+00): the only equilibrium is empty pools"]
    assert list(out.spinup_converged.values[0]) == [True, False]


@pytest.mark.parametrize("chunks, initial", [({"y": 1}, "spinup"), ({"y": 2, "x": 2}, "given"),
                                             ({"x": 5}, "spinup")])
def test_the_graph_has_one_computing_task_per_chunk_and_picks_of_it(chunks, initial):
    """Every variable's chunk is a pick of one task that ran the chunk's columns: nothing per
    variable computes (no tuple, transpose, slice or sum tasks)."""
    import operator

    forcing, p = masked_grid()
    start = "spinup" if initial == "spinup" else quillmoss.example_initial_state()
    out = quillmoss.grid.run(p, start, forcing, years=2, repeat_forcing=True, mask="land",
                             chunks=chunks)
    graph = dict(out.__dask_graph__())
    kernels = {k for k in graph if k[0].startswith("quillmoss-grid-chunk-")}
    # The chunks of the forcing: 4 x 5 columns.
    expected_chunks = math.ceil(4 / chunks.get("y", 4)) * math.ceil(5 / chunks.get("x", 5))
    assert len(kernels) == expected_chunks
    computed = [name for name, v in out.data_vars.items()
                if not name.startswith(("parameter_", "initial_"))]
    picks = 0
    for key, task in graph.items():
        depends = isinstance(task, tuple) and any(
            isinstance(a, tuple) and a[:1] and isinstance(a[0], str)
            and a[0].startswith("quillmoss-grid-chunk-") for a in task[1:])
        if depends:
            assert task[0] is operator.getitem and task[2] in computed, (key, task[0])
            picks += 1
    assert picks == expected_chunks * len(computed)
    for name in computed:
        assert out[name].data.npartitions == expected_chunks, name
