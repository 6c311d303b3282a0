#!/usr/bin/python3
"""The fit's targets on the twin experiment (examples/calibration), measured side by side.

    PYTHONPATH=build/python /usr/bin/python3 bench/calibration_twin.py [--seeds 20] [--starts 8]
        [--threads 3] [--quillmoss build/cli/quillmoss] [--peer-seed 1]

1. For each noise seed: observations as make_twin.py makes them, then `quillmoss calibrate
   fit` from --starts Latin-hypercube starts. Counts the starts that reach the best cost within
   30 Jacobian evaluations, and for every parameter the report calls constrained whether the
   truth lies within two of its standard errors.
2. For one seed, in the same run, one start from the boxes' centre on one thread each:
   `quillmoss calibrate fit --starts 1 --threads 1`, and scipy.optimize.least_squares (trust
   region, bounds, two-point finite differences, in the logarithms of the positive inputs)
   on the same residuals computed by quillmoss.spinup and quillmoss.run. Wall time, model
   evaluations, and final cost of each.
"""
import argparse
import importlib.util
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import tomllib

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
TWIN = ROOT / "examples" / "calibration"
FORCING = ROOT / "examples" / "forcing_year.txt"
twin_location = importlib.util.spec_from_file_location("make_twin", TWIN / "make_twin.py")
make_twin = importlib.util.module_from_spec(twin_location)
twin_location.loader.exec_module(make_twin)


def write_observations(rows, seed, path):
    rng = np.random.default_rng(seed)
    with open(path, "w") as f:
        f.write("variable,year,first_day,day,value,sigma\n")
        for r in rows:
            sigma = make_twin.RELATIVE_SD[r["variable"].split(":")[-1]] * abs(r["value"])
            value = r["value"] + rng.normal(0.0, sigma)
            f.write(f"{r['variable']},{r.get('year', '')},{r.get('first_day', '')},"
                    f"{r.get('day', '')},{value!r},{sigma!r}\n")


def fit(quillmoss, observations, report, starts, threads):
    started = time.perf_counter()
    done = subprocess.run(
        [quillmoss, "calibrate", "fit", "--model", "gen2", "--parameters", str(TWIN / "truth.toml"),
         "--forcing", str(FORCING), "--initial", "spinup", "--observations", str(observations),
         "--ranges", str(TWIN / "ranges.toml"), "--years", "20", "--starts", str(starts),
         "--threads", str(threads), "--output", os.devnull, "--report", str(report)],
        capture_output=True, text=True, check=False)
    wall = time.perf_counter() - started
    if done.returncode not in (0, 3):
        sys.exit(done.stderr)
    return json.loads(pathlib.Path(report).read_text()), wall


def scipy_peer(observations_path, ranges, truth):
    """least_squares with finite differences, each residual vector one spin-up and one run."""
    import pandas as pd
    import quillmoss
    from scipy.optimize import least_squares
    obs = pd.read_csv(observations_path)
    names = list(ranges)
    low = np.array([ranges[n]["low"] if isinstance(ranges[n], dict) else ranges[n][0] for n in names])
    high = np.array([ranges[n]["high"] if isinstance(ranges[n], dict) else ranges[n][1] for n in names])
    log = low > 0
    evaluations = [0]
    years = obs["year"].to_numpy()
    first = obs["first_day"].to_numpy()
    last = obs["day"].to_numpy()
    variable = obs["variable"].to_numpy()

    def residuals(u):
        evaluations[0] += 1
        x = np.where(log, np.exp(u), u)
        p = quillmoss.parameters("gen2", **{**truth, **dict(zip(names, x))})
        try:
            state, _ = quillmoss.spinup(p, None, str(FORCING))
            ds = quillmoss.run(p, state, str(FORCING), years=20)
        except Exception:
            return np.full(len(obs), 1e3)
        pools = {k: ds[k].values for k in make_twin.POOLS}
        r = np.empty(len(obs))
        for i, v in enumerate(variable):
            if v == "sum:f_mb_atm":
                value = ds["f_mb_atm"].values[int(first[i]) - 1:int(last[i])].sum()
            else:
                days = slice((int(years[i]) - 1) * 365, int(years[i]) * 365)
                name = v.split(":")[-1]
                value = (sum(pools[k][days].mean() for k in make_twin.POOLS)
                         if name == "total_carbon" else pools[name][days].mean())
            r[i] = (value - obs["value"][i]) / obs["sigma"][i]
        return r

    centre = np.where(log, (np.log(low) + np.log(high)) / 2, (low + high) / 2)
    bounds = (np.where(log, np.log(low), low), np.where(log, np.log(high), high))
    started = time.perf_counter()
    result = least_squares(residuals, centre, bounds=bounds, method="trf", jac="2-point",
                           x_scale="jac")
    wall = time.perf_counter() - started
    return {"wall": wall, "evaluations": evaluations[0], "cost": float(result.cost),
            "status": int(result.status), "nfev": int(result.nfev), "njev": int(result.njev or 0)}


def main():
    a = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    a.add_argument("--seeds", type=int, default=20)
    a.add_argument("--starts", type=int, default=8)
    a.add_argument("--threads", type=int, default=3)
    a.add_argument("--quillmoss", default=str(ROOT / "build" / "cli" / "quillmoss"))
    a.add_argument("--peer-seed", type=int, default=1)
    a.add_argument("--no-peer", action="store_true")
    args = a.parse_args()
    print("load average before:", os.getloadavg())
    truth = {k: v for k, v in tomllib.loads((TWIN / "truth.toml").read_text()).items() if k != "model"}
    ranges = tomllib.loads((TWIN / "ranges.toml").read_text())
    rows = make_twin.observations(make_twin.daily_outputs(args.quillmoss))
    quick, converged, recovered, called, fits = 0, 0, 0, 0, []
    with tempfile.TemporaryDirectory() as folder:
        folder = pathlib.Path(folder)
        for seed in range(1, args.seeds + 1):
            observations = folder / f"obs{seed}.csv"
            write_observations(rows, seed, observations)
            report, wall = fit(args.quillmoss, observations, folder / f"r{seed}.json", args.starts, args.threads)
            good = sum(1 for s in report["starts"] if s["reached_best"] and s["jacobians"] <= 30)
            quick += good
            converged += sum(1 for s in report["starts"] if s["converged"] and s["jacobians"] <= 30)
            within = []
            for name, constrained in report["constrained"].items():
                if constrained:
                    error = report["standard_errors"][name]
                    within.append(abs(report["parameters"][name] - truth[name]) <= 2 * error)
            called += 1 if within else 0
            recovered += 1 if within and all(within) else 0
            fits.append(wall)
            print(f"seed {seed:2d}: {wall:6.2f} s, {good}/{args.starts} starts at the best within 30 "
                  f"Jacobians, constrained {sum(report['constrained'].values())}, within 2 SE "
                  f"{sum(within)}/{len(within)}, reduced chi-square {report['reduced_chi_square']:.3f}")
        total = max(1, args.seeds * args.starts)
        print(f"starts reaching the best within 30 Jacobian evaluations: {quick}/{total} "
              f"({100.0 * quick / total:.0f} %)")
        print(f"starts converged (to any minimum) within 30 Jacobian evaluations: {converged}/{total} "
              f"({100.0 * converged / total:.0f} %)")
        print(f"seeds whose every constrained parameter is within 2 SE of the truth: "
              f"{recovered}/{args.seeds} (seeds with any called constrained: {called})")
        if fits:
            print(f"median wall time of a fit: {np.median(fits):.2f} s")
        if not args.no_peer:
            observations = folder / "peer.csv"
            write_observations(rows, args.peer_seed, observations)
            ours, ours_wall = fit(args.quillmoss, observations, folder / "peer.json", 1, 1)
            s = ours["starts"][0]
            print(f"calibrate fit, one start, one thread: {ours_wall:.2f} s, {s['jacobians']} "
                  f"Jacobian and {s['evaluations']} value evaluations, cost {s['cost']:.6g}")
            peer = scipy_peer(observations, ranges, truth)
            print(f"scipy least_squares, 2-point differences over quillmoss.run: {peer['wall']:.2f} s, "
                  f"{peer['evaluations']} model evaluations (nfev {peer['nfev']}, njev {peer['njev']}), "
                  f"cost {peer['cost']:.6g}, status {peer['status']}")
            print(f"wall-time ratio scipy / calibrate fit: {peer['wall'] / ours_wall:.1f}")
    print("load average after:", os.getloadavg())


if __name__ == "__main__":
    main()
