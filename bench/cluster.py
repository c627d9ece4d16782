"""Cluster jobs submitted and wall time of the dataset workflow, one job per
step against one job per scan (the workflow's groups), on the throw-away
one-node cluster:

    scripts/slurm-cluster -- /usr/bin/python3 bench/cluster.py [--build build] [--scans 10]

Study: copies of the sample scan, every other one with its label map
(6 steps, else 4), cube 128. Writes bench/cluster.md.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
PROFILE = os.path.join(TOP, "workflows/prepare/slurm")
SNAKEMAKE = os.path.join(TOP, "workflows/prepare/run-snakemake")  # as the README runs it
STEP_RULES = ("clean", "cube_image", "cube_labels", "select", "before", "after")


def make_study(root, scans, nimbo):
    os.makedirs(os.path.join(root, "scans"))
    os.makedirs(os.path.join(root, "labels"))
    for i in range(scans):
        shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), os.path.join(root, f"scans/s{i:03d}.nii.gz"))
        if i % 2 == 0:
            shutil.copy(os.path.join(TOP, "sample/labels.nii.gz"),
                        os.path.join(root, f"labels/s{i:03d}.nii.gz"))
    with open(os.path.join(root, "study.yaml"), "w") as f:
        f.write(f"scans: scans\nlabels: labels\nout: prepared\nnimbo: {nimbo}\ncube: 128\n"
                "clear_above: 1000000\nlabel_range: [1, 36]\n")


def run(root, way, grouped, partition):
    """(jobs submitted, wall seconds) of one run from scratch."""
    argv = [SNAKEMAKE, "-s", SNAKEFILE, "--configfile", "study.yaml", "--keep-going"]
    if way == "local":
        argv += ["--cores", "4"]
    elif way == "--slurm":
        argv += ["--slurm", "--jobs", "200", "--latency-wait", "60",
                 "--max-status-checks-per-second", "1",
                 "--default-resources", f"slurm_partition={partition}"]
    else:
        argv += ["--profile", PROFILE, "--default-resources", f"slurm_partition={partition}"]
    if not grouped:  # every rule a group of its own: one job per step
        argv += ["--groups", *[f"{r}={r}" for r in STEP_RULES]]
    shutil.rmtree(os.path.join(root, "prepared"), ignore_errors=True)
    shutil.rmtree(os.path.join(root, ".snakemake"), ignore_errors=True)
    start = time.monotonic()
    proc = subprocess.run(argv, cwd=root, capture_output=True, text=True, timeout=1800)
    seconds = time.monotonic() - start
    if proc.returncode != 0:
        sys.exit(f"{way} failed:\n{proc.stderr[-3000:]}")
    log = proc.stdout + proc.stderr
    jobs = len(re.findall(r"has been submitted with SLURM jobid|with external jobid", log))
    return jobs, seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--scans", type=int, default=10)
    args = parser.parse_args()
    partition = os.environ.get("NIMBO_SLURM_PARTITION")
    if not partition:
        sys.exit("cluster.py: run inside scripts/slurm-cluster")
    nimbo = os.path.join(TOP, args.build, "bin/nimbo")
    root = tempfile.mkdtemp(prefix="nimbo-cluster-bench.")
    try:
        make_study(root, args.scans, nimbo)
        rows = [("local, --cores 4", "none", *run(root, "local", True, partition))]
        for way in ("--slurm", "--profile"):
            for grouped in (False, True):
                jobs, seconds = run(root, way, grouped, partition)
                rows.append((way, "one per scan" if grouped else "one per step", jobs, seconds))
                print(rows[-1], file=sys.stderr)
    finally:
        shutil.rmtree(root)
    steps = sum(6 if i % 2 == 0 else 4 for i in range(args.scans))
    lines = [
        "# The workflow on a SLURM cluster: one job per step against one job per scan", "",
        f"{args.scans} scans (the 96³ sample; every other one with its label map, so "
        f"{steps} steps in all), cube 128, on the throw-away one-node cluster of "
        "`scripts/slurm-cluster` (SLURM 22.05, 8 cores; jobs start as soon as they are "
        "submitted). Each run from scratch, with the README's commands (`--slurm`, and "
        "`--profile workflows/prepare/slurm`); one job per step is the same run with every "
        "rule in a group of its own (`--groups clean=clean ...`). Made by "
        "`scripts/slurm-cluster -- /usr/bin/python3 bench/cluster.py --build build`.", "",
        "| submitted with | cluster jobs | jobs submitted | wall time |", "|---|---|---|---|"]
    lines += [f"| {way} | {kind} | {jobs} | {seconds:.1f} s |" for way, kind, jobs, seconds in rows]
    lines += ["", "A cluster job costs a few seconds of its own (SLURM starts it, Snakemake "
              "loads the workflow inside it, the status is polled), against well under a second "
              "of work per step here; grouping pays that once per scan instead of once per step."]
    with open(os.path.join(TOP, "bench/cluster.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
