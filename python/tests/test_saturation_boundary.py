"""Moisture at, just below and just above saturation through run, spinup, ensemble and grid.run."""

import math
import re
import warnings

import dask
import numpy as np
import pytest
import xarray as xr

import quillmoss
from conftest import FORCING_YEAR

# The examples' saturation is 0.5 in both generations. gen1 compares in single precision: one
# double ulp above is still 0.5f there, one float ulp above is the first moisture above it.
ABOVE = math.nextafter(0.5, 1.0)
BELOW = math.nextafter(0.5, 0.0)
FLOAT_ABOVE = float(np.nextafter(np.float32(0.5), np.float32(1.0)))


def wet_year(moisture: float) -> dict:
    f = quillmoss.read_forcing(FORCING_YEAR)
    wet = f.moisture.copy()
    wet[100] = moisture
    return {"temperature": f.temperature, "moisture": wet, "carbon_input": f.carbon_input}


def calls(model: str, moisture: float) -> dict:
    p, initial = quillmoss.parameters(model), quillmoss.example_initial_state(model)
    forcing = wet_year(moisture)
    grid = xr.Dataset({k: (("time", "site"), np.repeat(v[:, None], 2, axis=1))
                       for k, v in forcing.items()})
    return {
        "run": lambda: quillmoss.run(p, initial, forcing),
        "spinup": lambda: quillmoss.spinup(p, forcing),
        "ensemble": lambda: quillmoss.ensemble([p, p], initial, forcing, days=365),
        "grid": lambda: quillmoss.grid.run(grid, p, initial=initial, years=1).compute(),
    }


@pytest.mark.parametrize("moisture,above", [(BELOW, False), (0.5, False), (ABOVE, True)])
def test_gen2_refuses_only_moisture_above_saturation(moisture, above):
    refusals = {
        "run": "'moisture' is 0.5000000000000001 on day 101, above saturation_moisture 0.5, "
               "which makes scalar_wb NaN \\(pass allow_oversaturation=True to run anyway\\)",
        "spinup": "'moisture' is 0.5000000000000001 on day 101, above saturation_moisture 0.5,",
        "ensemble": "'moisture' reaches 0.5000000000000001 in run 0, above its "
                    "saturation_moisture 0.5, which makes scalar_wb NaN",
        "grid": "'moisture' is 0.5000000000000001 on day 101 of column site=0 of the grid, "
                "above saturation_moisture 0.5, which makes scalar_wb NaN",
    }
    with dask.config.set(scheduler="synchronous"):
        for name, call in calls("gen2", moisture).items():
            if above:
                with pytest.raises(ValueError, match=refusals[name]):
                    call()
            else:
                with warnings.catch_warnings():
                    warnings.filterwarnings("error", message=".*satur")
                    call()


@pytest.mark.parametrize("moisture,above", [(0.5, False), (ABOVE, False), (FLOAT_ABOVE, True)])
def test_gen1_warns_only_moisture_above_saturation_in_single_precision(moisture, above):
    warned = {
        "run": "moisture above saturated_water_content on 1 of the 365 forcing days used "
               "\\(first: day 101\\)",
        "spinup": "moisture above saturated_water_content on 1 of the 365 forcing days used",
        "ensemble": "moisture above saturated_water_content in 2 of the 2 runs \\(first: run 0\\)",
    }
    with dask.config.set(scheduler="synchronous"):
        for name, call in calls("gen1", moisture).items():
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                call()
            texts = [str(w.message) for w in caught if "satur" in str(w.message)]
            if above and name in warned:
                assert len(texts) == 1 and re.search(warned[name], texts[0]), (name, texts)
            else:
                assert texts == [], (name, texts)
