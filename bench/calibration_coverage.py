#!/usr/bin/python3
"""Coverage of the posterior's 90 % intervals on the twin experiment over noise seeds.

    PYTHONPATH=build/python /usr/bin/python3 bench/calibration_coverage.py --seeds 2 3 4
        [--ess 400] [--threads 12] [--quillmoss build/cli/quillmoss]

For each noise seed: observations as make_twin.py makes them (bench/calibration_twin.py's
write_observations), `quillmoss calibrate sample` to --ess, and for each of the eight free
parameters whether its 5-95 % posterior interval holds the truth (examples/calibration/
truth.toml). Prints each seed's count, the share of parameter-seed pairs covered, and the
sampler's wall time.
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
sys.path.insert(0, str(ROOT / "bench"))
import calibration_twin as twin  # noqa: E402  (its observations, as the fit's benchmark makes them)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", type=int, nargs="+", default=list(range(1, 21)))
    parser.add_argument("--ess", type=float, default=400)
    parser.add_argument("--threads", type=int, default=12)
    parser.add_argument("--quillmoss", default=str(ROOT / "build" / "cli" / "quillmoss"))
    args = parser.parse_args()
    from quillmoss import posterior

    truth = tomllib.loads((TWIN / "truth.toml").read_text())
    rows = twin.make_twin.observations(twin.make_twin.daily_outputs(args.quillmoss))
    covered = 0
    pairs = 0
    print(f"load average before: {os.getloadavg()}")
    for seed in args.seeds:
        with tempfile.TemporaryDirectory() as folder:
            obs = os.path.join(folder, "obs.csv")
            out = os.path.join(folder, "post.nc")
            twin.write_observations(rows, seed, obs)
            started = time.perf_counter()
            done = subprocess.run(
                [args.quillmoss, "calibrate", "sample", "--model", "gen2", "--parameters",
                 str(ROOT / "examples" / "quillmoss2" / "parameters.toml"), "--forcing",
                 str(ROOT / "examples" / "forcing_year.txt"), "--initial", "spinup",
                 "--observations", obs, "--ranges", str(TWIN / "ranges.toml"), "--years", "20",
                 "--output", out, "--ess", str(args.ess), "--threads", str(args.threads),
                 "--seed", str(seed)], capture_output=True, text=True)
            wall = time.perf_counter() - started
            post = posterior.open_posterior(out)["posterior"]
        inside = []
        for name in post.data_vars:
            values = post[name].values.reshape(-1)
            low, high = np.quantile(values, [0.05, 0.95])
            inside.append(bool(low <= truth[name] <= high))
        covered += sum(inside)
        pairs += len(inside)
        print(f"seed {seed}: {sum(inside)} of {len(inside)} intervals hold the truth "
              f"(exit {done.returncode}, {wall:.0f} s)", flush=True)
    print(f"covered: {covered} of {pairs} parameter-seed pairs ({100 * covered / pairs:.0f} %)")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
