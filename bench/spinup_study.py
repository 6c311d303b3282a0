#!/usr/bin/python3
"""The spin-up over sampled parameter sets of both models against long brute-force runs.

    /usr/bin/python3 bench/spinup_study.py build [--random 1000] [--jobs 4]

For each model, table (a 256-member Sobol table; N random sets within the extended ranges)
and start (neutral, example): every member is spun up and brute-forced side by side by
build/bench/spinup_study, and a sample of members also through `quillmoss spinup` to check
the exit statuses. Prints one Markdown row per model, table and start.
"""
import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
FOLDER = {"gen2": "quillmoss2", "gen1": "quillmoss1"}
SOBOL_RANGES = {"gen2": os.path.join(SOURCE, "examples/quillmoss2/sensitivity_ranges.toml"),
                "gen1": os.path.join(HERE, "spinup_ranges_gen1_sobol.toml")}
RANDOM_RANGES = {"gen2": os.path.join(HERE, "spinup_ranges_gen2.toml"),
                 "gen1": os.path.join(HERE, "spinup_ranges_gen1.toml")}
# The level the model's floating-point noise allows an error estimate to reach: its default
# tolerance (docs/spinup.md).
FLOOR = {"gen2": 1e-12, "gen1": 1e-8}
# A brute-force run whose last 100 years stay this close to its end state has settled; one
# that has not (a cycle, a blow-up) confirms that no equilibrium was there to find.
SETTLED = 1e-6
FIELDS = ("run converged noise_floor microbe_free failed verdict year_maps jacobian_maps "
          "lane_maps answer_maps estimate tolerance spin_seconds distance floor brute_years brute_mic "
          "years_to_same brute_seconds_to_same collapse").split()


def read_ranges(path):
    ranges = []
    for line in open(path):
        m = re.match(r"^(\w+) = \[([^,]+), ([^\]]+)\]", line)
        if m:
            ranges.append((m.group(1), float(m.group(2)), float(m.group(3))))
    return ranges


def random_table(path, ranges, n, seed):
    rng = random.Random(seed)
    with open(path, "w") as out:
        out.write("run," + ",".join(name for name, _, _ in ranges) + "\n")
        for k in range(n):
            cells = [repr(rng.uniform(low, high)) for _, low, high in ranges]
            out.write("r%04d,%s\n" % (k, ",".join(cells)))


def derivative_year_cost(build):
    """Wall time of a year with derivatives with respect to the five pools, and of a pass of
    8 lanes side by side, in plain years."""
    return {m: tuple(float(v) for v in subprocess.run(
                [os.path.join(build, "bench/spinup_study"), m, "cost", "neutral", "0"],
                check=True, capture_output=True, text=True).stdout.split())
            for m in FOLDER}


def quantiles(values):
    v = sorted(values)
    if not v:
        return float("nan"), float("nan"), float("nan")
    pick = lambda q: v[min(len(v) - 1, int(round(q * (len(v) - 1))))]
    return statistics.median(v), pick(0.1), pick(0.9)


def parameter_toml(base, names, cells):
    text = base
    for name, value in zip(names, cells):
        text = re.sub(r"^%s = .*$" % name, "%s = %s" % (name, value), text, flags=re.M)
    return text


def cli_exits(build, model, table, start, count, work):
    """Exit status and the report of `quillmoss spinup` for the first `count` members."""
    rows = open(table).read().splitlines()
    names = rows[0].split(",")[1:]
    base = open(os.path.join(SOURCE, "examples", FOLDER[model], "parameters.toml")).read()
    exits = {}
    for row in rows[1:1 + count]:
        cells = row.split(",")
        path = os.path.join(work, "%s_%s.toml" % (model, cells[0]))
        open(path, "w").write(parameter_toml(base, names, cells[1:]))
        command = [os.path.join(build, "cli/quillmoss"), "spinup", "--model", model,
                   "--parameters", path, "--forcing", os.path.join(SOURCE, "examples/forcing_year.txt"),
                   "--report", path + ".json"]
        if start == "example":
            command += ["--initial", os.path.join(SOURCE, "examples", FOLDER[model], "initial_state.toml")]
        status = subprocess.run(command, capture_output=True).returncode
        exits[cells[0]] = (status, json.load(open(path + ".json")))
    return exits


def summarise(model, table, start, lines, cost, exits):
    members = [dict(zip(FIELDS, line.split())) for line in lines]
    for m in members:
        for key in FIELDS[1:]:
            if key != "verdict":
                m[key] = float(m[key])
        m["exit"] = 0 if m["converged"] and not m["failed"] else 3
        plain = m["year_maps"] - m["jacobian_maps"] - m["lane_maps"]
        m["equivalents"] = plain + cost[0] * m["jacobian_maps"] + cost[1] * m["lane_maps"] / 8
        m["with_report"] = m["equivalents"] + m["answer_maps"]
        m["ratio"] = m["brute_seconds_to_same"] / m["spin_seconds"] if m["spin_seconds"] > 0 else float("inf")
    usable = [m for m in members if m["exit"] == 0]
    stable = [m for m in usable if m["verdict"] == "stable"]
    # Brute force settled: its last 100 years within SETTLED of its end state.
    settled = [m for m in members if m["floor"] <= SETTLED]
    wrong_free = sum(1 for m in settled if m["microbe_free"] and not m["collapse"])
    # Missed: brute force settled with microbes, its own cycle within the tolerance.
    missed = sum(1 for m in settled
                 if m["exit"] != 0 and not m["collapse"] and m["floor"] <= FLOOR[model])
    # Honesty: the distance to the brute-force end state at most the estimate; tightness: the
    # estimate at most 100 times the distance or the model's floor.
    # Only against a brute-force run that settled: one still moving (a slowest mode within
    # 40000 years of decay) has no end state to be near.
    judged = [m for m in usable if m["floor"] <= SETTLED]
    under = [m for m in judged if m["distance"] > m["estimate"]]
    loose = [m for m in judged if m["estimate"] > 100 * max(m["distance"], FLOOR[model])]
    loose_cycle = [m for m in judged if m["estimate"] > 100 * max(m["distance"], m["floor"], 1e-300)]
    above_tol = sum(1 for m in usable if m["estimate"] > m["tolerance"])
    raised = sum(1 for m in usable if m["tolerance"] > FLOOR[model])
    far = [m for m in usable if m["distance"] > m["tolerance"]]
    eq = quantiles([m["equivalents"] for m in members])
    eq_report = quantiles([m["with_report"] for m in members])
    ratio = quantiles([m["ratio"] for m in usable])
    mismatches = sum(1 for run, (status, report) in exits.items()
                     if status != next(m["exit"] for m in members if m["run"] == run)
                     or report["year_maps"] != next(m["year_maps"] for m in members if m["run"] == run))
    statuses = {}
    for m in members:
        statuses[m["exit"]] = statuses.get(m["exit"], 0) + 1
    print("| %s | %s | %s | %d | %d | %d | %d | %d | %d | %d | %.1f (%.1f-%.1f) | %.1f (%.1f-%.1f) | %.0f (%.0f-%.0f) "
          "| %d | %d (%d) | %d | %d | %d | %s | %d/%d |" % (
              model, table, start, len(members), len(settled), len(usable), len(stable), missed,
              sum(1 for m in members if m["microbe_free"]), wrong_free, *eq, *eq_report, *ratio,
              len(under), len(loose), len(loose_cycle), above_tol, raised, len(far),
              " ".join("%d:%d" % kv for kv in sorted(statuses.items())), mismatches, len(exits)))
    sys.stdout.flush()
    worst = sorted(judged, key=lambda m: m["distance"] / max(m["estimate"], 1e-300))[-3:]
    for m in worst:
        print("    closest to its estimate: %s distance %.2e estimate %.2e floor %.2e maps %d" % (
            m["run"], m["distance"], m["estimate"], m["floor"], m["year_maps"]), file=sys.stderr)
    for m in members:
        if m["exit"] != 0:
            print("    not usable: %s converged %d failed %d verdict %s estimate %.2e distance %.2e "
                  "brute-force floor %.2e mic %.3g" % (
                      m["run"], m["converged"], m["failed"], m["verdict"], m["estimate"],
                      m["distance"], m["floor"], m["brute_mic"]),
                file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="build folder with cli/quillmoss and bench/spinup_study")
    parser.add_argument("--random", type=int, default=1000, help="random sets per model")
    parser.add_argument("--jobs", type=int, default=4, help="threads of spinup_study (at most 4)")
    parser.add_argument("--min-years", type=int, default=3000, help="least brute-force years")
    parser.add_argument("--models", default="gen2,gen1")
    parser.add_argument("--tables", default="sobol,random")
    parser.add_argument("--starts", default="neutral,example")
    parser.add_argument("--cli-check", type=int, default=16,
                        help="members per row also run through quillmoss spinup")
    parser.add_argument("--work", help="folder for the tables (default: a new temporary one)")
    parser.add_argument("--from-saved", action="store_true",
                        help="summarise the member lines an earlier run saved in --work")
    a = parser.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="spinup_study_")
    os.makedirs(work, exist_ok=True)
    cost = derivative_year_cost(a.build) if not a.from_saved else {
        m: tuple(float(v) for v in open(os.path.join(work, "cost_%s.txt" % m)).read().split()) for m in FOLDER}
    for m, c in cost.items():
        open(os.path.join(work, "cost_%s.txt" % m), "w").write("%r %r\n" % c)
    print("in plain years, best of 300 alternating: a year with derivatives (5 pools), a pass of 8 lanes: " +
          ", ".join("%s %.2f, %.2f" % (m, *c) for m, c in cost.items()))
    print("load average before: %s" % open("/proc/loadavg").read().split()[:3])
    print()
    print("| model | table | start | members | brute force settled | usable (exit 0) | stable | "
          "not usable where brute force settled with microbes within the tolerance | microbe-free | microbe-free "
          "where brute force settled with microbes | map equivalents, median (10-90 %) | with the report's "
          "maps | wall-time ratio to brute force | distance > estimate | estimate > 100 max(distance, "
          "floor) (cycle floor) | estimate > tolerance | default tolerance raised | distance > tolerance | exits | "
          "CLI mismatches |")
    print("|" + "---|" * 21)
    for model in a.models.split(","):
        for table in a.tables.split(","):
            path = os.path.join(work, "%s_%s.csv" % (model, table))
            if a.from_saved:
                for start in a.starts.split(","):
                    saved = os.path.join(work, "%s_%s_%s.txt" % (model, table, start))
                    summarise(model, table, start, open(saved).read().splitlines()[1:], cost[model], {})
                continue
            if table == "sobol":
                subprocess.run([os.path.join(a.build, "cli/quillmoss"), "sample", "--model", model,
                                "--ranges", SOBOL_RANGES[model], "-n", "256", "--method", "sobol",
                                "--seed", "1", "--output", path], check=True, capture_output=True)
            else:
                random_table(path, read_ranges(RANDOM_RANGES[model]), a.random, 1)
            for start in a.starts.split(","):
                lines = subprocess.run(
                    [os.path.join(a.build, "bench/spinup_study"), model, path, start,
                     str(a.min_years), str(a.jobs)],
                    check=True, capture_output=True, text=True).stdout.splitlines()
                with open(os.path.join(work, "%s_%s_%s.txt" % (model, table, start)), "w") as out:
                    out.write(" ".join(FIELDS) + "\n" + "\n".join(lines) + "\n")
                exits = cli_exits(a.build, model, path, start, a.cli_check, work)
                summarise(model, table, start, lines, cost[model], exits)
    print()
    print("load average after: %s" % open("/proc/loadavg").read().split()[:3])


if __name__ == "__main__":
    main()
