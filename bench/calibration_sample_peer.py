#!/usr/bin/python3
"""The sampler's targets on the twin experiment (examples/calibration), measured side by side.

    PYTHONPATH=build/python /usr/bin/python3 bench/calibration_sample_peer.py [--workers 12]
        [--ess 1000] [--emcee-seconds 150] [--walkers 32] [--quillmoss build/cli/quillmoss]

1. `quillmoss calibrate sample` on the twin to every bulk ESS >= --ess with R-hat < 1.01, on
   --workers threads: wall time, proposals, least bulk ESS, effective samples per second.
2. In the same run, emcee (Debian python3-emcee, its stretch move) on the same posterior with
   a pool of --workers processes, each log density one quillmoss.spinup and one quillmoss.run,
   log-uniform inputs moved in their logarithm as the sampler moves them, for --emcee-seconds:
   the same numbers, its walkers counted as chains and the first half left out as warm-up.
The load average is printed before and after; the ratio of effective samples per second is
the figure to compare.
"""
import argparse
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
PARAMETERS = ROOT / "examples" / "quillmoss2" / "parameters.toml"
POOLS = ("lmwc", "pom", "mic", "maom", "agg")

_STATE = {}


def _setup():
    import pandas as pd
    import quillmoss
    ranges = tomllib.loads((TWIN / "ranges.toml").read_text())
    obs = pd.read_csv(TWIN / "observations.csv")
    names = list(ranges)
    box = {n: (ranges[n]["low"], ranges[n]["high"]) if isinstance(ranges[n], dict) else tuple(ranges[n])
           for n in names}
    log = np.array([isinstance(ranges[n], dict) and ranges[n].get("prior") == "log-uniform" for n in names])
    _STATE.update(quillmoss=quillmoss, ranges=ranges, obs=obs, names=names, box=box, log=log,
                  base=quillmoss.read_parameters(str(PARAMETERS)))


def log_posterior(u):
    """The posterior density in the moving coordinates (log for log-uniform inputs)."""
    if not _STATE:
        _setup()
    s = _STATE
    with np.errstate(over="ignore"):
        x = np.where(s["log"], np.exp(u), u)
    lp = 0.0
    for j, n in enumerate(s["names"]):
        low, high = s["box"][n]
        if not low <= x[j] <= high:
            return -np.inf
        r = s["ranges"][n]
        if isinstance(r, dict) and r.get("prior") == "normal":
            lp -= 0.5 * ((x[j] - r["mean"]) / r["sd"]) ** 2
        # log-uniform: uniform in u; uniform: flat in x and u alike.
    q = s["quillmoss"]
    p = s["base"].copy(**dict(zip(s["names"], map(float, x))))
    try:
        state, _ = q.spinup(p, None, str(FORCING))
        ds = q.run(p, state, str(FORCING), years=20)
    except Exception:
        return -np.inf
    obs = s["obs"]
    pools = {k: ds[k].values for k in POOLS}
    total = 0.0
    for i, v in enumerate(obs["variable"]):
        if v == "sum:f_mb_atm":
            value = ds["f_mb_atm"].values[int(obs["first_day"][i]) - 1:int(obs["day"][i])].sum()
        else:
            year = int(obs["year"][i])
            days = slice((year - 1) * 365, year * 365)
            name = v.split(":")[-1]
            value = (sum(pools[k][days].mean() for k in POOLS) if name == "total_carbon"
                     else pools[name][days].mean())
        r = (value - obs["value"][i]) / obs["sigma"][i]
        total -= 0.5 * r * r
    return lp + total


def load():
    return os.getloadavg()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=12)
    parser.add_argument("--ess", type=float, default=1000)
    parser.add_argument("--emcee-seconds", type=float, default=150)
    parser.add_argument("--walkers", type=int, default=32)
    parser.add_argument("--quillmoss", default=str(ROOT / "build" / "cli" / "quillmoss"))
    args = parser.parse_args()
    import emcee
    import xarray as xr
    from quillmoss import posterior

    print(f"load average before: {load()}")
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "post.nc")
        started = time.perf_counter()
        done = subprocess.run(
            [args.quillmoss, "calibrate", "sample", "--model", "gen2", "--parameters", str(PARAMETERS),
             "--forcing", str(FORCING), "--initial", "spinup", "--observations",
             str(TWIN / "observations.csv"), "--ranges", str(TWIN / "ranges.toml"), "--years", "20",
             "--output", out, "--ess", str(args.ess), "--threads", str(args.workers), "--seed", "1"],
            capture_output=True, text=True)
        wall = time.perf_counter() - started
        groups = posterior.open_posterior(out)
    print(done.stdout, done.stderr, sep="", end="")
    d = posterior.diagnostics(groups["posterior"])
    ours = float(d.ess_bulk.min()) / wall
    print(f"quillmoss calibrate sample: {wall:.1f} s, exit {done.returncode}, least bulk ESS "
          f"{float(d.ess_bulk.min()):.0f}, largest R-hat {float(d.rhat.max()):.4f}: "
          f"{ours:.2f} effective samples per second")
    print(f"load average between: {load()}")

    _setup()
    names, log, box = _STATE["names"], _STATE["log"], _STATE["box"]
    rng = np.random.default_rng(1)
    start = []
    for _ in range(args.walkers):
        x = [np.exp(rng.uniform(np.log(box[n][0]), np.log(box[n][1]))) if log[j]
             else rng.uniform(*box[n]) for j, n in enumerate(names)]
        start.append(np.where(log, np.log(x), x))
    from multiprocessing import Pool
    with Pool(args.workers) as pool:
        sampler = emcee.EnsembleSampler(args.walkers, len(names), log_posterior, pool=pool)
        started = time.perf_counter()
        state = np.array(start)
        steps = 0
        while time.perf_counter() - started < args.emcee_seconds:
            state = sampler.run_mcmc(state, 10, progress=False)
            steps += 10
        wall = time.perf_counter() - started
    chain = sampler.get_chain()  # (steps, walkers, d)
    kept = chain[steps // 2:]
    with np.errstate(over="ignore"):
        values = np.where(log, np.exp(kept), kept)
    ds = xr.Dataset({n: (("chain", "draw"), values[:, :, j].T) for j, n in enumerate(names)})
    de = posterior.diagnostics(ds)
    theirs = float(de.ess_bulk.min()) / wall
    print(f"emcee: {wall:.1f} s, {steps} steps x {args.walkers} walkers = {steps * args.walkers} "
          f"evaluations, acceptance {float(np.mean(sampler.acceptance_fraction)):.3f}, least bulk ESS "
          f"{float(de.ess_bulk.min()):.0f}, largest R-hat {float(de.rhat.max()):.4f}: "
          f"{theirs:.3f} effective samples per second")
    print(f"ratio: {ours / theirs if theirs > 0 else float('inf'):.1f}x more effective samples per second")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    sys.exit(main())
