#!/usr/bin/python3
"""Regenerates observations.csv of the twin experiment: synthetic gen2 observations from known
parameters (truth.toml), spun up, over 20 years, with Gaussian noise of documented size.

    python3 make_twin.py [--quillmoss PATH] [--seed N] [--noise-free] [--output observations.csv]

Observed, with the noise's standard deviation (also the file's sigma):
  total_carbon, yearly mean         2 % of the value
  pom and maom, yearly means        5 % of the value
  f_mb_atm (respiration), monthly   10 % of the value (sums over the months of a 365-day year)
"""
import argparse
import csv
import io
import pathlib
import subprocess

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
YEARS = 20
MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31]
RELATIVE_SD = {"total_carbon": 0.02, "pom": 0.05, "maom": 0.05, "f_mb_atm": 0.10}
POOLS = ["lmwc", "pom", "mic", "maom", "agg"]


def daily_outputs(quillmoss: str) -> dict[str, np.ndarray]:
    """The truth's daily outputs from quillmoss run, spun up, as columns."""
    text = subprocess.run(
        [quillmoss, "run", "--model", "gen2", "--parameters", str(HERE / "truth.toml"),
         "--forcing", str(HERE.parent / "forcing_year.txt"), "--initial", "spinup",
         "--years", str(YEARS), "--output", "-"],
        check=True, capture_output=True, text=True).stdout
    rows = list(csv.DictReader(io.StringIO(text)))
    return {name: np.array([float(r[name]) for r in rows]) for name in rows[0]}


def observations(out: dict[str, np.ndarray]) -> list[dict]:
    """Each observation's variable, time and value without noise, as quillmoss predicts it."""
    rows = []
    for year in range(1, YEARS + 1):
        days = slice((year - 1) * 365, year * 365)
        # A year's value of a sum is the sum of its terms' yearly means.
        means = {name: sum(out[name][days].tolist()) / 365.0 for name in POOLS}
        total = sum(means[p] for p in POOLS)
        rows.append({"variable": "total_carbon", "year": year, "value": total})
        rows.append({"variable": "mean:pom", "year": year, "value": means["pom"]})
        rows.append({"variable": "mean:maom", "year": year, "value": means["maom"]})
    first = 1
    for year in range(1, YEARS + 1):
        for length in MONTH_DAYS:
            last = first + length - 1
            value = sum(out["f_mb_atm"][first - 1:last].tolist())
            rows.append({"variable": "sum:f_mb_atm", "first_day": first, "day": last,
                         "value": value})
            first = last + 1
    return rows


def main() -> None:
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--quillmoss", default="quillmoss", help="the quillmoss program to run")
    args.add_argument("--seed", type=int, default=1, help="seed of the noise")
    args.add_argument("--noise-free", action="store_true", help="write the values without noise")
    args.add_argument("--output", default=str(HERE / "observations.csv"))
    a = args.parse_args()
    rng = np.random.default_rng(a.seed)
    rows = observations(daily_outputs(a.quillmoss))
    with open(a.output, "w", newline="") as f:
        f.write("variable,year,first_day,day,value,sigma\n")
        for r in rows:
            kind = r["variable"].split(":")[-1]
            sigma = RELATIVE_SD[kind] * abs(r["value"])
            value = r["value"] if a.noise_free else r["value"] + rng.normal(0.0, sigma)
            f.write(f"{r['variable']},{r.get('year', '')},{r.get('first_day', '')},"
                    f"{r.get('day', '')},{value!r},{sigma!r}\n")


if __name__ == "__main__":
    main()
