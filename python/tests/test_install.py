"""cmake --install puts a package that Debian's interpreter imports and runs from the prefix."""

import os
import subprocess
import sys

from conftest import FORCING_YEAR


def test_installed_package_imports_and_runs(tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run([os.environ["CMAKE_COMMAND"], "--install",
                           os.environ["QUILLMOSS_BUILD_DIR"], "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=120, check=False)
    assert done.returncode == 0, done.stderr
    site = prefix / os.environ["QUILLMOSS_PYTHON_INSTALL_DIR"]
    script = ("import quillmoss; "
              "ds = quillmoss.run(quillmoss.parameters(), quillmoss.example_initial_state(), "
              f"{str(FORCING_YEAR)!r}, days=3); print(quillmoss.__file__, ds.sizes['time'])")
    env = dict(os.environ, PYTHONPATH=str(site))
    ran = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=60, env=env, cwd=tmp_path, check=False)
    assert ran.returncode == 0, ran.stderr
    where, days = ran.stdout.split()
    assert where.startswith(str(site)) and days == "3"
