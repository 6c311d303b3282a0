"""Posterior files and their figures: groups read whole, traces, pairs and the fit drawn."""

import numpy as np
import pytest
import xarray as xr

from conftest import assert_real_png
from quillmoss import posterior
from quillmoss.__main__ import main


def write_small_posterior(path, chains=3, draws=40, warmup=10):
    """A posterior file as quillmoss calibrate sample lays it out, of two parameters."""
    rng = np.random.default_rng(3)
    mode = "w"
    for prefix, n, first in (("", draws, warmup), ("warmup_", warmup, 0)):
        coords = {"chain": np.arange(chains), "draw": np.arange(first, first + n)}
        post = xr.Dataset({name: (("chain", "draw"), rng.normal(size=(chains, n)))
                           for name in ("pom_to_agg_rate", "lmwc_leaching_rate")}, coords=coords)
        post["pom_to_agg_rate"].attrs.update(rhat=1.002, ess_bulk=110.0)
        post.to_netcdf(path, group=prefix + "posterior", mode=mode)
        mode = "a"
        stats = xr.Dataset({"lp": (("chain", "draw"), rng.normal(size=(chains, n))),
                            "acceptance_rate": (("chain", "draw"), np.full((chains, n), 0.2))},
                           coords=coords)
        stats.to_netcdf(path, group=prefix + "sample_stats", mode=mode)
    return path


def test_every_group_is_read_with_the_files_attributes(tmp_path):
    path = write_small_posterior(tmp_path / "post.nc")
    groups = posterior.open_posterior(path)
    assert sorted(groups) == ["posterior", "sample_stats", "warmup_posterior", "warmup_sample_stats"]
    assert dict(groups["posterior"].sizes) == {"chain": 3, "draw": 40}
    assert list(groups["warmup_posterior"]["draw"].values) == list(range(10))


def test_a_file_without_a_posterior_is_refused(tmp_path):
    xr.Dataset({"x": ("t", [1.0])}).to_netcdf(tmp_path / "plain.nc")
    with pytest.raises(ValueError, match="plain.nc: not a posterior file"):
        posterior.open_posterior(tmp_path / "plain.nc")


@pytest.mark.parametrize("kind, panels", [("trace", 4), ("pairs", 4)])
def test_trace_and_pairs_from_the_shell(tmp_path, kind, panels):
    path = write_small_posterior(tmp_path / "post.nc")
    assert main(["plot", str(path), "-o", str(tmp_path / f"{kind}.png"), "--kind", kind]) == 0
    assert_real_png(tmp_path / f"{kind}.png")
    fig = posterior.figure_of(path, kind)
    assert len(fig.axes) == panels
    if kind == "trace":
        # Warm-up lines and one line per chain; the diagnostics in the title.
        assert len(fig.axes[0].lines) == 3 + 3
        assert "R-hat 1.002" in fig.axes[0].get_title(loc="left")


def test_fit_draws_the_band_and_the_observations_of_each_observed_output(tmp_path):
    bands = xr.Dataset(
        {"total_carbon": (("quantile", "year"), [[1.0, 2.0, 3.0], [2.0, 3.0, 4.0], [3.0, 4.0, 5.0]]),
         "respiration": (("quantile", "year"), np.ones((3, 3))),
         "observed_variable": ("observation", ["total_carbon", "total_carbon"]),
         "observed_at": ("observation", [1, 3]),
         "observed_value": ("observation", [2.1, 3.9]),
         "observed_sigma": ("observation", [0.2, 0.2])},
        coords={"quantile": [0.05, 0.5, 0.95], "year": [1, 2, 3]})
    bands.to_netcdf(tmp_path / "bands.nc")
    assert main(["plot", str(tmp_path / "bands.nc"), "-o", str(tmp_path / "fit.png"),
                 "--kind", "fit"]) == 0
    assert_real_png(tmp_path / "fit.png")
    fig = posterior.fit(bands)
    assert len(fig.axes) == 1   # only the observed output
    assert len(posterior.fit(bands, ["total_carbon", "respiration"]).axes) == 2


def test_one_file_per_posterior_figure(tmp_path, capsys):
    path = write_small_posterior(tmp_path / "post.nc")
    assert main(["plot", str(path), str(path), "-o", str(tmp_path / "t.png"), "--kind", "trace"]) == 64
    assert "--kind trace draws one file, not 2" in capsys.readouterr().err
