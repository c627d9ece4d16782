"""Installation: `cmake --install` into a fresh prefix gives a driver that
runs the installed tools, the bash completion of tool names and the
dataset workflow."""
import os
import subprocess

import numpy as np
import pytest

from conftest import NIMBO, load, save

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(NIMBO)))


@pytest.fixture
def prefix(tmp_path):
    prefix = tmp_path / "prefix"
    proc = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return prefix


def test_installed_driver_runs_installed_tool(prefix, tmp_path):
    nimbo = prefix / "bin/nimbo"
    src = save(tmp_path / "in.nii.gz", np.arange(8).reshape(2, 2, 2), dtype=np.int16)
    proc = subprocess.run([nimbo, "binarize", src, tmp_path / "out.nii.gz", "4"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert (load(tmp_path / "out.nii.gz")[0] == (np.arange(8).reshape(2, 2, 2) >= 4)).all()
    # The driver starts the copy under the prefix, not the one in the build.
    program = prefix / "libexec/nimbo/range-select"
    program.write_bytes(b"\0not a program\n")  # listed, but cannot be started
    program.chmod(0o755)
    proc = subprocess.run([nimbo, "range-select"], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stderr.startswith(
        f"nimbo: error: cannot start {os.path.realpath(prefix)}/libexec/nimbo/range-select: ")


@pytest.mark.parametrize("words, expected", [
    (["nimbo", "sn"], ["snapshot"]),
    (["nimbo", "c"], ["centroid-balls", "cube-fit"]),
    (["nimbo", "--v"], ["--version"]),
])
def test_bash_completes_tool_names(prefix, words, expected):
    script = prefix / "share/bash-completion/completions/nimbo"
    line = " ".join(words)
    proc = subprocess.run(
        ["bash", "-c", f'source "{script}"; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; '
                       '_nimbo; printf "%s\\n" "${COMPREPLY[@]}"'],
        capture_output=True, text=True, env={**os.environ, "PATH": f"{prefix}/bin:/usr/bin:/bin"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == expected


def test_every_tool_and_the_workflow_are_installed(prefix):
    listed = subprocess.run([prefix / "bin/nimbo", "--help"], capture_output=True, text=True).stdout
    tools = [line.split()[0] for line in listed.split("Tools:\n")[1].splitlines() if line.startswith("  ")]
    assert len(tools) == 16
    for tool in tools:
        assert os.access(prefix / "libexec/nimbo" / tool, os.X_OK), tool
    for name in ("Snakefile", "config.yaml", "qc_report.py"):
        assert (prefix / "share/nimbo/workflows/prepare" / name).is_file()
