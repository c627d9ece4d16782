"""Installation: `cmake --install` into a fresh prefix gives the one program
nimbo that holds every tool, the bash completion of tool names, the manual
pages, the dataset workflow and nimbo-prepare, its BIDS App."""
import os
import shutil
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


def test_installed_driver_runs_its_tools(prefix, tmp_path):
    nimbo = prefix / "bin/nimbo"
    src = save(tmp_path / "in.nii.gz", np.arange(8).reshape(2, 2, 2), dtype=np.int16)
    proc = subprocess.run([nimbo, "binarize", src, tmp_path / "out.nii.gz", "4"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert (load(tmp_path / "out.nii.gz")[0] == (np.arange(8).reshape(2, 2, 2) >= 4)).all()
    # The tools are in the one program: beside it is only the BIDS App's
    # script, which runs it.
    assert sorted(p.relative_to(prefix).as_posix() for p in (prefix / "bin").iterdir()) == \
        ["bin/nimbo", "bin/nimbo-prepare"]
    assert not (prefix / "libexec").exists()


def test_nimbo_copied_alone_runs_every_tool(tmp_path):
    # The tools are inside the program, so a copy of it anywhere holds them all.
    alone = tmp_path / "elsewhere/nimbo"
    alone.parent.mkdir()
    shutil.copy(NIMBO, alone)
    listed = subprocess.run([alone, "--list"], capture_output=True, text=True).stdout.split()
    assert listed == subprocess.run([NIMBO, "--list"], capture_output=True, text=True).stdout.split()
    assert len(listed) == 24
    src = save(tmp_path / "in.nii", np.zeros((2, 2, 2)), np.diag([1, 1, 3.5, 1]), dtype=np.uint8)
    proc = subprocess.run([alone, "advise-slab", src], capture_output=True, text=True)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "3.5\n", "")


@pytest.mark.parametrize("words, expected", [
    (["nimbo", "sn"], ["snapshot"]),
    (["nimbo", "c"], ["centroid-balls", "components", "conform", "crop", "cube-fit"]),
    (["nimbo", "fr"], ["frame"]),
    (["nimbo", "--v"], ["--version"]),
    # After a tool: option names, the choices of an argument, file names.
    (["nimbo", "info", "-"], ["-stats", "-mask", "-box", "--json", "--"]),
    (["nimbo", "widen-field", "in.nii", "-p"], ["-percent"]),
    (["nimbo", "widen-field", "in.nii", "-x", "-"], []),       # a value (-3), then files
    (["nimbo", "reorient", "in.nii", "out.nii", "LP"], ["LPS", "LPI"]),
    (["nimbo", "reorient", "in.nii", "out.nii", "lp"], ["lps", "lpi"]),  # either case
    (["nimbo", "reorient", "--", "-in.nii", "out.nii", "PI"], ["PIR", "PIL"]),
    (["nimbo", "reorient", "in.nii", "o"], []),
])
def test_bash_completes_tool_names(prefix, words, expected):
    script = prefix / "share/bash-completion/completions/nimbo"
    line = " ".join(f"'{w}'" for w in words)
    proc = subprocess.run(
        ["bash", "-c", f'source "{script}"; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; '
                       '_nimbo; printf "%s\\n" "${COMPREPLY[@]}"'],
        capture_output=True, text=True, env={**os.environ, "PATH": f"{prefix}/bin:/usr/bin:/bin"})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == expected


def test_every_tool_and_the_workflow_are_installed(prefix):
    listed = subprocess.run([prefix / "bin/nimbo", "--help"], capture_output=True, text=True).stdout
    tools = [line.split()[0] for line in listed.split("Tools:\n")[1].splitlines() if line.startswith("  ")]
    assert len(tools) == 24
    for tool in tools:
        proc = subprocess.run([prefix / "bin/nimbo", tool, "--declaration"], capture_output=True, text=True)
        assert proc.returncode == 0 and proc.stdout.startswith(f"name\t{tool}\n"), (tool, proc.stderr)
    for name in ("Snakefile", "config.yaml", "qc_report.py"):
        assert (prefix / "share/nimbo/workflows/prepare" / name).is_file()
    # The workflow's programs stay programs: the README's launcher, and the
    # status command the cluster profile names.
    for name in ("run-snakemake", "slurm/status.py"):
        assert os.access(prefix / "share/nimbo/workflows/prepare" / name, os.X_OK), name
    proc = subprocess.run([prefix / "share/nimbo/workflows/prepare/run-snakemake", "--version"],
                          capture_output=True, text=True)
    snakemake = shutil.which("snakemake") or "/usr/bin/snakemake"
    assert (proc.returncode, proc.stdout) == \
        (0, subprocess.run([snakemake, "--version"], capture_output=True, text=True).stdout), proc.stderr


def test_manual_pages_are_installed_for_the_driver_and_every_tool(prefix):
    # nimbo(1) lists every tool; nimbo-<tool>(1) renders without a groff
    # warning and says what the tool's help page says.
    man = prefix / "share/man/man1"
    tools = subprocess.run([prefix / "bin/nimbo", "--list"], capture_output=True, text=True).stdout.split()
    assert sorted(os.listdir(man)) == sorted(["nimbo.1"] + [f"nimbo-{t}.1" for t in tools])

    def render(path):
        proc = subprocess.run(["groff", "-man", "-Tutf8", "-P-bcu", "-ww", "-rLL=200n", str(path)],
                              capture_output=True, text=True, env={**os.environ, "LC_ALL": "C.UTF-8"})
        assert proc.returncode == 0 and proc.stderr == "", (path, proc.stderr)
        return " ".join(proc.stdout.replace("\u2010", "-").replace("\u2212", "-").split())

    listing = render(man / "nimbo.1")
    for tool in tools:
        assert tool in listing, tool
        help_page = subprocess.run([prefix / "bin/nimbo", "help", tool], capture_output=True, text=True).stdout
        rules = help_page.split("Rules:\n", 1)[1].split("\n\n", 1)[0]
        first_rule = " ".join(rules.split("\n  - ")[0].replace("  - ", "", 1).split())
        assert first_rule[:60] in render(man / f"nimbo-{tool}.1"), tool


def test_installed_bids_app_runs_the_installed_workflow(prefix, tmp_path):
    # nimbo-prepare beside the driver finds the workflow under the prefix:
    # its help lists the installed settings, and a participant run prepares
    # a scan with the installed driver.
    app = prefix / "bin/nimbo-prepare"
    proc = subprocess.run([app, "--help"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert f"{os.path.realpath(prefix)}/share/nimbo/workflows/prepare/config.yaml" in " ".join(proc.stdout.split())
    raw = tmp_path / "raw"
    (raw / "sub-1/anat").mkdir(parents=True)
    (raw / "dataset_description.json").write_text('{"Name": "one", "BIDSVersion": "1.8.0"}')
    save(raw / "sub-1/anat/sub-1_T1w.nii.gz", np.arange(512).reshape(8, 8, 8), dtype=np.int16)
    (tmp_path / "study.yaml").write_text("cube: 8\n")
    proc = subprocess.run([app, raw, tmp_path / "out", "participant", "--config", tmp_path / "study.yaml"],
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    image = tmp_path / "out/sub-1/anat/sub-1_res-cube8_desc-preproc_T1w.nii.gz"
    assert load(image)[0].shape == (8, 8, 8)
    history = subprocess.run([prefix / "bin/nimbo", "info", image], capture_output=True, text=True).stdout
    assert "cube-fit" in history
