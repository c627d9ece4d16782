"""The dataset workflow on a real SLURM cluster: run by `make cluster-test`
inside scripts/slurm-cluster (not by ctest, which has no cluster). The README's
two cluster commands, exactly as it prints them (with this cluster's
partition), on a small study made from the sample with one broken scan:
outputs identical to a local run, one job per scan, the broken scan failing
alone, the report written; and a job limited below its memory need failing
with SLURM's reason in the report."""
import gzip
import os
import re
import shlex
import shutil
import subprocess
import time

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, run

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
PARTITION = os.environ.get("NIMBO_SLURM_PARTITION")
SNAKEMAKE = shutil.which("snakemake") or "/usr/bin/snakemake"
SCANS = ("broken", "dirty", "masked", "plain")

pytestmark = pytest.mark.skipif(
    not PARTITION or not os.environ.get("SLURM_CONF"),
    reason="needs a cluster: run through scripts/slurm-cluster (make cluster-test)")


def readme_commands():
    """The README's cluster commands: {"--slurm": argv, "--profile": argv}."""
    text = open(os.path.join(TOP, "README.md")).read()
    commands = {}
    for block in re.findall(r"^    ((?:snakemake|workflows/prepare/run-snakemake) .*?)(?:\n(?!    )|\Z)",
                            text, re.M | re.S):
        line = re.sub(r"\\\n\s*", "", block).strip()
        for key in ("--slurm", "--profile"):
            if key in line.split():
                commands[key] = line
    assert set(commands) == {"--slurm", "--profile"}, commands
    return commands


def cluster_argv(command):
    """A README command for this cluster: the partition filled in, the
    workflow's paths taken from this checkout."""
    line = command.replace("<partition>", PARTITION)
    return [SNAKEMAKE if w == "snakemake" else
            os.path.join(TOP, w) if w.startswith("workflows/") else w
            for w in shlex.split(line)]


def make_study(root):
    for sub in ("scans", "masks", "labels"):
        (root / sub).mkdir(parents=True)
    head = nib.load(os.path.join(TOP, "sample/head.nii.gz"))
    labels = os.path.join(TOP, "sample/labels.nii.gz")
    shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), root / "scans/plain.nii.gz")
    shutil.copy(labels, root / "labels/plain.nii.gz")
    nib.save(head, str(root / "scans/masked.nii"))
    run("binarize", labels, root / "masks/masked.nii.gz", 1, check=True)
    data = np.asarray(head.dataobj, dtype=np.float32)
    data[40:50, 40:50, 40:50] = np.nan
    data[55:60, 30:40, 45:50] = 5000
    nib.save(nib.Nifti1Image(data, head.affine), str(root / "scans/dirty.nii.gz"))
    (root / "scans/broken.nii.gz").write_bytes(b"this is not an image\n" * 20)
    (root / "study.yaml").write_text(
        f"scans: scans\nmasks: masks\nlabels: labels\nout: prepared\n"
        f"nimbo: {os.path.abspath(NIMBO)}\ncube: 48\nclear_above: 750\nlabel_range: [1, 8]\n")


def snakemake(folder, argv, timeout=600):
    env = {k: v for k, v in os.environ.items() if k != "USER"}  # as under CI
    start = time.monotonic()
    proc = subprocess.run(argv, cwd=folder, env=env, capture_output=True, text=True,
                          timeout=timeout)
    proc.seconds = time.monotonic() - start
    return proc


def tree(folder):
    """{relative path: bytes} of every file in folder; the report without
    its time stamp. Empty logs are left out: Snakemake creates one for each
    step of a failed group job, also for steps that never ran."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            data = open(path, "rb").read()
            if not data and name.endswith(".log"):
                continue
            if name == "report.html":
                data = re.sub(rb"Written [0-9-]+ [0-9:]+;", b"Written <time>;", data)
            files[os.path.relpath(path, folder)] = data
    return files


@pytest.fixture(scope="module")
def local(tmp_path_factory):
    """The study after a local --cores 4 run: its prepared/ tree."""
    root = tmp_path_factory.mktemp("local")
    make_study(root)
    proc = snakemake(root, [SNAKEMAKE, "-s", os.path.join(TOP, "workflows/prepare/Snakefile"),
                            "--configfile", "study.yaml", "--cores", "4", "--keep-going"])
    assert proc.returncode != 0, "the broken scan should fail the local run"
    return tree(root / "prepared")


@pytest.fixture(scope="module", params=["--slurm", "--profile"])
def on_cluster(request, tmp_path_factory):
    """(folder, CompletedProcess) after the README's command for one way of
    submitting."""
    root = tmp_path_factory.mktemp("cluster" + request.param.replace("-", "_"))
    make_study(root)
    proc = snakemake(root, cluster_argv(readme_commands()[request.param]))
    print(f"{request.param}: {proc.seconds:.1f} s")
    return request.param, root, proc


def submitted(way, proc):
    """Job ids Snakemake submitted, from its log."""
    text = proc.stdout + proc.stderr
    if way == "--slurm":
        return re.findall(r"has been submitted with SLURM jobid (\d+)", text)
    return re.findall(r"Submitted (?:group job|job) \S+ with external jobid '(\d+)", text)


def test_cluster_outputs_match_a_local_run(local, on_cluster):
    # Every file the cluster run made under prepared/ is byte for byte the
    # local run's (the report's time stamp aside), and none is missing.
    way, root, proc = on_cluster
    got = tree(root / "prepared")
    assert sorted(got) == sorted(local), (way, proc.stderr[-3000:])
    differing = [path for path in local if got[path] != local[path]]
    assert not differing, (way, differing)


def test_the_broken_scan_fails_alone(on_cluster):
    # The run ends non-zero, the good scans are complete and the report
    # names the broken one as failed with the tool's message.
    way, root, proc = on_cluster
    assert proc.returncode != 0, way
    for scan in ("dirty", "masked", "plain"):
        assert (root / "prepared" / scan / "after.png").is_file(), (way, scan, proc.stderr[-3000:])
    page = (root / "prepared/report.html").read_text()
    assert "4 scans: 3 prepared, 1 failed, 0 incomplete" in page, (way, proc.stderr[-3000:])
    assert "check: info: error: scans/broken.nii.gz: " in page, way


def test_one_cluster_job_per_scan(on_cluster):
    # Each scan's steps go to the cluster as one job (the report is written
    # locally): as many jobs as scans, not one per step.
    way, root, proc = on_cluster
    jobs = submitted(way, proc)
    assert len(jobs) == len(SCANS), (way, jobs, proc.stderr[-3000:])


def test_scans_per_job_bundles_scans_into_fewer_jobs(local, tmp_path):
    # scans_per_job: 3 sends the four scans as two cluster jobs (three and
    # one), with the same outputs as a local run and the broken scan still
    # failing alone.
    make_study(tmp_path)
    with open(tmp_path / "study.yaml", "a") as f:
        f.write("scans_per_job: 3\n")
    proc = snakemake(tmp_path, cluster_argv(readme_commands()["--slurm"]))
    assert proc.returncode != 0
    jobs = submitted("--slurm", proc)
    assert len(jobs) == 2, (jobs, proc.stderr[-3000:])
    got = tree(tmp_path / "prepared")
    assert sorted(got) == sorted(local), proc.stderr[-3000:]
    assert [path for path in local if got[path] != local[path]] == []
    page = (tmp_path / "prepared/report.html").read_text()
    assert "4 scans: 3 prepared, 1 failed, 0 incomplete" in page, proc.stderr[-3000:]


def test_a_job_below_its_memory_need_fails_with_the_clusters_reason(tmp_path):
    # A 512^3 scan fitted into a 512^3 cube, its steps given 150 MiB each
    # (enough for the Snakemake process that runs them, far from cube-fit's
    # gigabyte for seconds), is killed by SLURM; the run fails, and the
    # report shows the scan as failed with SLURM's reason from the job's log.
    (tmp_path / "scans").mkdir()
    n = 512
    i = np.arange(n, dtype=np.int32)  # no zero voxel: every page is used
    data = ((i[:, None, None] * 7 + i[None, :, None] * 13 + i[None, None, :] * 31) % 997 + 1)
    nib.save(nib.Nifti1Image(data.astype(np.int16), np.eye(4)), str(tmp_path / "big.nii"))
    raw = (tmp_path / "big.nii").read_bytes()  # gzip level 1: nibabel's level 9 takes long
    (tmp_path / "scans/big.nii.gz").write_bytes(gzip.compress(raw, compresslevel=1))
    (tmp_path / "study.yaml").write_text(
        f"scans: scans\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\ncube: {n}\n"
        "clear_above: 1000\nlabel_range: []\n")
    argv = cluster_argv(readme_commands()["--slurm"])
    rules = ("prepare", "before")
    argv += ["--set-resources", *[f"{r}:mem_mb=150" for r in rules]]
    proc = snakemake(tmp_path, argv)
    assert proc.returncode != 0
    assert not (tmp_path / "prepared/big/image.nii.gz").exists()
    page = (tmp_path / "prepared/report.html").read_text()
    assert "1 scans: 0 prepared, 1 failed, 0 incomplete" in page, proc.stderr[-3000:]
    assert re.search(r"cluster job \(.*\): slurmstepd.*exceeded memory limit", page), page
