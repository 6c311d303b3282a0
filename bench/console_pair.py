#!/usr/bin/python3
"""Times 1000-year daily runs of quillmoss2 and quillmoss1 from two builds side by side with cp.

Usage: bench/console_pair.py BEFORE-BUILD AFTER-BUILD [rounds]   (default 11 rounds)
Each round runs the before build, the after build and cp of the output, alternating, into a
scratch folder under $TMPDIR (default /dev/shm); the best time of each is kept. It checks that
both builds write the same bytes and print the same console text, and prints the load average.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    builds = {"before": sys.argv[1], "after": sys.argv[2]}
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 11
    scratch = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/dev/shm"))
    try:
        print("load average before: %.1f %.1f %.1f; %d cores" % (*os.getloadavg(), os.cpu_count()))
        for program, folder in (("quillmoss2", "gen2"), ("quillmoss1", "gen1")):
            best = {}
            outputs = {}
            for _ in range(rounds):
                for name, build in builds.items():
                    out = os.path.join(scratch, name + ".txt")
                    answers = "\n".join(["365000", repo + "/examples/%s/parameters.txt" % program, "1",
                                         "0", out, repo + "/examples/%s/initial_state.txt" % program,
                                         repo + "/examples/forcing_year.txt"]) + "\n"
                    if os.path.exists(out):
                        os.remove(out)
                    start = time.perf_counter()
                    run = subprocess.run([os.path.join(build, folder, program)], input=answers.encode(),
                                         capture_output=True)
                    best[name] = min(best.get(name, 1e9), time.perf_counter() - start)
                    outputs[name] = run.stdout + run.stderr
                copy = os.path.join(scratch, "copy.txt")
                if os.path.exists(copy):
                    os.remove(copy)
                start = time.perf_counter()
                subprocess.run(["cp", os.path.join(scratch, "after.txt"), copy], check=True)
                best["cp"] = min(best.get("cp", 1e9), time.perf_counter() - start)
            with open(os.path.join(scratch, "before.txt"), "rb") as b, open(os.path.join(scratch, "after.txt"), "rb") as a:
                same = b.read() == a.read() and outputs["before"] == outputs["after"]
            print("%s: before %.1f ms (%.2f x cp), after %.1f ms (%.2f x cp), cp %.1f ms; %s" % (
                program, best["before"] * 1e3, best["before"] / best["cp"], best["after"] * 1e3,
                best["after"] / best["cp"], best["cp"] * 1e3,
                "same bytes and console" if same else "OUTPUTS DIFFER"))
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
