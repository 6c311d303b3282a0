"""Writes a synthetic gridded forcing year for quillmoss.grid.run: 40 x 60 columns, 365 days,
some of them sea.

    PYTHONPATH=build/python /usr/bin/python3 examples/grid_forcing.py build/grid_forcing.nc

A mid-latitude region from 42 to 54 degrees north (40 rows, y) and 5 to 20 degrees east (60
columns, x), lowlands at 200 m with a massif rising to about 2000 m near 46 N 12 E. Day d of the
year has the phase p = 2 pi (d - 110) / 365, as the shipped forcing_year.txt:

- soil temperature (degC): yearly mean 10.5 at 42 N in the lowlands, falling 0.55 per degree of
  latitude and 5.5 per km of altitude (about -2 on the summit), with a seasonal swing of 8 to 9.2
  degrees: 1 to 18 degC in the southern lowlands, -11 to 7 on the summit;
- moisture (m3 m-3): 0.27 in the southern lowlands to 0.35 on the summit, wetter in winter by
  0.06, always below the saturation of 0.5 of the shipped parameter files;
- carbon input (g C m-2 per day): 1.2 (1 + sin(2 pi (d - 80) / 365) / 1.2) times a growth factor
  0.4 + 0.06 x the yearly mean temperature (kept within 0.3 to 1.1): about 440 g C m-2 a year in
  the warm south, 130 on the summit, peaking in early summer;
- sea south of 44 N and east of 14 E (7 x 24 cells): `mask` 0 there (1 on land) and every
  forcing value NaN, its _FillValue in the file, so that a gridded run skips those columns.
"""

import sys

import numpy as np
import xarray as xr

ROWS, COLUMNS, DAYS = 40, 60, 365


def grid_forcing(rows: int = ROWS, columns: int = COLUMNS, sea: bool = True) -> xr.Dataset:
    """The forcing year over rows x columns of the region (finer grids sample it closer);
    sea=False: land everywhere."""
    lat = np.linspace(42.0, 54.0, rows)
    lon = np.linspace(5.0, 20.0, columns)
    lat2, lon2 = np.meshgrid(lat, lon, indexing="ij")
    elevation = 200.0 + 1800.0 * np.exp(-((lon2 - 12.0) ** 2 / 8.0 + (lat2 - 46.0) ** 2 / 3.0))
    mean_temperature = 10.5 - 0.55 * (lat2 - 42.0) - 0.0055 * (elevation - 200.0)
    swing = 8.0 + 0.1 * (lat2 - 42.0)
    mean_moisture = 0.27 + 0.04 * (elevation - 200.0) / 1800.0 + 0.04 * (lat2 - 42.0) / 12.0
    growth = np.clip(0.4 + 0.06 * mean_temperature, 0.3, 1.1)

    day = np.arange(1, DAYS + 1, dtype=np.float64)[:, None, None]
    season = np.sin(2.0 * np.pi * (day - 110.0) / 365.0)
    season_input = np.sin(2.0 * np.pi * (day - 80.0) / 365.0)
    temperature = mean_temperature + swing * season
    moisture = mean_moisture - 0.06 * season
    carbon_input = 1.2 * (1.0 + season_input / 1.2) * growth
    land = ~((lat2 < 44.0) & (lon2 > 14.0)) if sea else np.ones(lat2.shape, dtype=bool)
    temperature, moisture, carbon_input = (np.where(land, v, np.nan)
                                           for v in (temperature, moisture, carbon_input))

    dims = ("time", "y", "x")
    return xr.Dataset(
        {
            "temperature": (dims, temperature, {"units": "degC", "long_name": "soil temperature"}),
            "moisture": (dims, moisture,
                         {"units": "m3 m-3", "long_name": "volumetric soil water content"}),
            "carbon_input": (dims, carbon_input,
                             {"units": "g m-2 day-1", "long_name": "carbon entering the soil"}),
            "elevation": (("y", "x"), elevation, {"units": "m", "long_name": "altitude"}),
            "mask": (("y", "x"), land.astype(np.int8),
                     {"long_name": "land (1) or sea (0)", "flag_values": np.int8([0, 1]),
                      "flag_meanings": "sea land"}),
        },
        coords={
            "time": ("time", day[:, 0, 0].astype(np.int64),
                     {"units": "days", "long_name": "day of the forcing year"}),
            "lat": ("y", lat, {"units": "degrees_north", "long_name": "latitude"}),
            "lon": ("x", lon, {"units": "degrees_east", "long_name": "longitude"}),
        },
        attrs={"title": f"synthetic mid-latitude forcing year, {rows} x {columns} columns",
               "source": "examples/grid_forcing.py"},
    )


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: grid_forcing.py OUT.nc")
    forcing = grid_forcing()
    forcing.to_netcdf(sys.argv[1])
    t = forcing.temperature
    print(f"wrote {sys.argv[1]}: {ROWS} x {COLUMNS} columns ({int(forcing.mask.sum())} land), "
          f"{DAYS} days; temperature "
          f"{float(t.min()):.1f} to {float(t.max()):.1f} degC, moisture "
          f"{float(forcing.moisture.min()):.2f} to {float(forcing.moisture.max()):.2f}, "
          f"yearly input {float(forcing.carbon_input.sum('time', skipna=False).min()):.0f} to "
          f"{float(forcing.carbon_input.sum('time', skipna=False).max()):.0f} g C m-2")
