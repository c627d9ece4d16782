"""`cmake --install` puts the package where the system Python finds it under
the prefix, and the installed package works without the build tree."""
import glob
import os
import subprocess
import sys

import nimbo

# <build>/python/nimbo/__init__.py -> <build>
BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(nimbo.__file__))))


def test_installed_package_runs_tools(tmp_path):
    prefix = tmp_path / "prefix"
    proc = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    packages = glob.glob(str(prefix / "lib/python3*/*-packages/nimbo/_nimbo*.so"))
    assert len(packages) == 1
    site = os.path.dirname(os.path.dirname(packages[0]))
    # The folder is on the system Python's path when the prefix is /usr/local.
    assert os.path.relpath(site, prefix) in {os.path.relpath(p, "/usr/local") for p in sys.path
                                              if p.startswith("/usr/local/")}
    script = ("import nimbo, numpy as np; from nimbo import interfaces; "
              "img = nimbo.Image(np.arange(27, dtype=np.int16).reshape(3, 3, 3)); "
              "print(nimbo.__file__, int(nimbo.binarize(img, threshold=13).array.sum()), "
              "interfaces.Binarize._cmd)")
    env = {"PATH": f"{prefix}/bin:/usr/bin:/bin", "PYTHONPATH": site, "HOME": str(tmp_path)}
    proc = subprocess.run(["/usr/bin/python3", "-c", script], capture_output=True, text=True, env=env,
                          cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    where, count, command = proc.stdout.split(maxsplit=2)
    assert where.startswith(site) and count == "14"
    assert command.strip() == f"{prefix}/bin/nimbo binarize"
