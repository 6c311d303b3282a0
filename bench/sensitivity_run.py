# CPU time of quillmoss run with and without --sensitivity all, for one or more builds side by side.
"""Each round runs every case on every build, plain and with --sensitivity all, on the shipped
example (forcing_year.txt repeated), writing NetCDF into OUT; prints the median CPU time (user
and system, of the process and its threads) over the rounds and the ratio of the two.

    /usr/bin/python3 bench/sensitivity_run.py [--rounds 5] [--out /tmp] NAME=QUILLMOSS [NAME=QUILLMOSS ...]
"""
import argparse
import os
import resource
import statistics
import subprocess

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = [("gen2", "20 years daily", ["--years", "20"]),
         ("gen2", "20 years daily, --deflate 0", ["--years", "20", "--deflate", "0"]),
         ("gen2", "200 years yearly", ["--years", "200", "--annual"]),
         ("gen1", "20 years daily", ["--years", "20"]),
         ("gen1", "20 years daily, --deflate 0", ["--years", "20", "--deflate", "0"]),
         ("gen1", "200 years yearly", ["--years", "200", "--annual"])]


def cpu_seconds(command):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, capture_output=True, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", default="/tmp")
    parser.add_argument("builds", nargs="+", help="NAME=path of a quillmoss executable")
    args = parser.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    times = {}
    for _ in range(args.rounds):
        for model, label, extra in CASES:
            program = "quillmoss2" if model == "gen2" else "quillmoss1"
            examples = os.path.join(SOURCE, "examples", program)
            for name, executable in builds.items():
                for sensitivity in (False, True):
                    command = [executable, "run", "--model", model,
                               "--parameters", os.path.join(examples, "parameters.toml"),
                               "--initial", os.path.join(examples, "initial_state.toml"),
                               "--forcing", os.path.join(SOURCE, "examples", "forcing_year.txt"),
                               "--output", os.path.join(args.out, f"sensitivity_run_{name}.nc")]
                    command += extra + (["--sensitivity", "all"] if sensitivity else [])
                    times.setdefault((label, model, name, sensitivity), []).append(cpu_seconds(command))
    print("| model | run | build | plain (CPU s) | --sensitivity all (CPU s) | ratio |")
    print("|---|---|---|---|---|---|")
    for model, label, _ in CASES:
        for name in builds:
            plain = statistics.median(times[(label, model, name, False)])
            with_sensitivity = statistics.median(times[(label, model, name, True)])
            print(f"| {model} | {label} | {name} | {plain:.3f} | {with_sensitivity:.3f} | "
                  f"{with_sensitivity / plain:.1f} |")


if __name__ == "__main__":
    main()
