#!/bin/sh
# Spin-up cost and outcome of every member of the README's 256-member Sobol table, from the
# neutral start: one line per member (run, year_maps, jacobian_maps, converged, verdict, mic).
# Usage: bench/spinup_table.sh QUILLMOSS_BINARY [WORK_FOLDER]
set -eu
quillmoss=$1
work=${2:-$(mktemp -d)}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$work"
"$quillmoss" sample --ranges "$here/examples/quillmoss2/sensitivity_ranges.toml" -n 256 \
    --method sobol --seed 1 --output runs.csv >/dev/null
/usr/bin/python3 - "$here/examples/quillmoss2/parameters.toml" <<'PY'
import re, sys
rows = open("runs.csv").read().splitlines()
names = rows[0].split(",")[1:]
base = open(sys.argv[1]).read()
for row in rows[1:]:
    fields = row.split(",")
    text = base
    for name, value in zip(names, fields[1:]):
        text = re.sub(r"^%s = .*$" % name, "%s = %s" % (name, value), text, flags=re.M)
    open(fields[0] + ".toml", "w").write(text)
PY
for p in s*.toml; do
  run=${p%.toml}
  "$quillmoss" spinup --parameters "$p" --forcing "$here/examples/forcing_year.txt" \
      --report "$run.json" >/dev/null 2>&1 || true
  /usr/bin/python3 -c '
import json, sys
r = json.load(open(sys.argv[1] + ".json"))
mic = [p["value"] for p in r["pools"] if p["name"] == "mic"][0]
print(sys.argv[1], r["year_maps"], r["jacobian_maps"], r["converged"], r["verdict"], mic)' "$run"
done
