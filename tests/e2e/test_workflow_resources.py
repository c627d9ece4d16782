"""The dataset workflow's job sizes: every job asks for memory and time
from its inputs' headers. A 512^3 scan's jobs ask for at least what their
tools are seen to take when run on it, and a 96^3 scan's for little."""
import gzip
import os
import re
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
CUBE = 128


def save_gz(path, data):
    """A .nii.gz written with gzip level 1 (nibabel's level 9 is slow at 512^3),
    stored as LAS, so that the workflow's reorient has voxels to move."""
    plain = str(path)[:-3]
    nib.save(nib.Nifti1Image(data, np.diag([-1.0, 1, 1, 1])), plain)
    with open(plain, "rb") as f:
        path.write_bytes(gzip.compress(f.read(), compresslevel=1))
    os.remove(plain)


def make_study(root, n):
    """A scan, brain mask and label map of n^3 voxels, named "s"."""
    for sub in ("scans", "masks", "labels"):
        (root / sub).mkdir()
    ax = np.linspace(-1, 1, n, dtype=np.float32)
    r = ax[:, None, None] ** 2 + ax[None, :, None] ** 2 + ax[None, None, :] ** 2
    save_gz(root / "scans/s.nii.gz", (600 * (r < 0.8) + 300 * (r < 0.4)).astype(np.int16))
    save_gz(root / "masks/s.nii.gz", (r < 0.6).astype(np.uint8))
    save_gz(root / "labels/s.nii.gz", np.minimum(r * 40, 36).astype(np.int16))
    (root / "study.yaml").write_text(
        f"scans: scans\nmasks: masks\nlabels: labels\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\n"
        f"cube: {CUBE}\nclear_above: 1000\nlabel_range: [1, 20]\n")


def planned(root):
    """{rule: (mem_mb, runtime)} of a dry run."""
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    proc = subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "1", "-n"],
                          cwd=root, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    jobs = {}
    for rule, body in re.findall(r"^rule (\w+):\n(.*?)\n\n", proc.stdout, re.M | re.S):
        found = re.search(r"resources: .*\bmem_mb=(\d+),.*\bruntime=(\d+)", body)
        if found:
            jobs[rule] = (int(found.group(1)), int(found.group(2)))
    return jobs


def peak(argv):
    """(peak resident MiB, seconds) of one tool run, from /usr/bin/time."""
    proc = subprocess.run(["/usr/bin/time", "-f", "%M %e", *argv], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    kib, secs = proc.stderr.strip().splitlines()[-1].split()
    return int(kib) / 1024, float(secs)


def sanitized():
    """True for a tool build under AddressSanitizer, whose shadow memory and
    quarantine no job on a cluster carries."""
    out = subprocess.run(["ldd", os.path.abspath(NIMBO)], capture_output=True, text=True).stdout
    return "libasan" in out


def job_commands(root):
    """{rule: shell command} of the jobs a dry run would run, as it prints
    them (-p)."""
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    proc = subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "1", "-n", "-p"],
                          cwd=root, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return {"prepare": next(line for line in proc.stdout.splitlines() if "chain.py" in line)}


def test_a_512_scan_asks_for_what_its_job_takes(tmp_path):
    # The job of a 512^3 scan (its chain: all its tools in one process, the
    # images between them held) asks for at least the peak memory it is
    # seen to reach on that scan, and for several times the time it takes.
    make_study(tmp_path, 512)
    jobs = planned(tmp_path)
    commands = job_commands(tmp_path)
    assert set(jobs) == set(commands), (sorted(jobs), sorted(commands))
    allowance = 1.2 if sanitized() else 1.0
    for rule, command in commands.items():
        mib, secs = peak(["sh", "-c", f"cd {tmp_path} && {command}"])
        mem_mb, minutes = jobs[rule]
        assert mem_mb * allowance >= mib + 64, f"{rule}: asks for {mem_mb} MiB, its job took {mib:.0f} MiB"
        if not sanitized():
            assert minutes * 60 >= 5 * secs, f"{rule}: asks for {minutes} min, took {secs:.1f} s"
    assert (tmp_path / "prepared/s/image.nii.gz").exists()
    # roi-cutout holds the int16 scan and the uint8 mask: 384 MiB at least.
    assert jobs["prepare"][0] > 512 ** 3 * 3 / 2 ** 20, jobs


def test_a_96_scan_asks_for_little(tmp_path):
    # A 96^3 scan's job asks for a few hundred MiB at most and a few
    # minutes.
    make_study(tmp_path, 96)
    jobs = planned(tmp_path)
    assert set(jobs) == {"prepare"}, jobs
    for rule, (mem_mb, minutes) in jobs.items():
        assert mem_mb <= 384, f"{rule}: asks for {mem_mb} MiB"
        assert minutes <= 5, f"{rule}: asks for {minutes} min"
