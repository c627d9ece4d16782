#!/usr/bin/python3
"""Snakemake's own cost in runs of the dataset workflow (workflows/prepare):
wall and CPU seconds of whole runs, medians of interleaved runs, by

  before     `snakemake -s Snakefile` on the workflow as of a baseline commit
             (--baseline, default: where this branch left main)
  snakemake  `snakemake -s Snakefile` on this checkout's workflow
  launcher   `workflows/prepare/run-snakemake -s Snakefile` on this checkout's

on these studies, each case in a folder of its own:

  no-op      4 scans (the sample, its label map) already prepared: a run with
             nothing to do
  4 scans    the same 4 scans prepared from scratch (outputs and .snakemake
             removed before each run)
  grid       the 4 scans onto a study grid (`spacing`), whose file a job of
             its own writes first
  many       --many N small scans (32^3, no label map), where what Snakemake
             does per job shows (left out with --many 0)

CPU seconds are those of the run's whole process tree (the kernel's account
of the child and what it waited for). Each study runs once untimed first;
the cases' order turns round each repeat.

    python3 bench/snakemake_cost.py [--build build] [--repeat 5] [--many 100]
                                    [--baseline REV] [--write]

--write puts the table into bench/results.md as the section "Snakemake's
fixed cost"."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
SECTION = "## Snakemake's fixed cost"
SAMPLE = os.path.join(TOP, "sample")
SNAKEMAKE = shutil.which("snakemake") or "/usr/bin/snakemake"
CASES = ("before", "snakemake", "launcher")
# Every study's settings beside its folders (scans/, labels/).
SETTINGS = {
    "4 scans": "cube: 48\nlabel_range: [1, 8]\n",
    "grid": "spacing: 3\nlabel_range: [1, 8]\n",
    "many": "cube: 16\n",
}


def git(*argv):
    return subprocess.run(["git", "-C", TOP, *argv], capture_output=True, text=True,
                          check=True).stdout.strip()


def baseline_workflow(rev, scratch):
    """The workflow folder as of rev, unpacked into scratch."""
    folder = os.path.join(scratch, "baseline")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    archive = subprocess.run(["git", "-C", TOP, "archive", rev, "workflows/prepare"],
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", folder], input=archive, check=True)
    return os.path.join(folder, "workflows/prepare")


def make_study(folder, study, nimbo, many):
    os.makedirs(os.path.join(folder, "scans"))
    if study == "many":
        small = os.path.join(folder, "small.nii.gz")
        subprocess.run([nimbo, "cube-fit", os.path.join(SAMPLE, "head.nii.gz"), small, "32", "1"],
                       check=True, stdout=subprocess.DEVNULL)
        for i in range(many):
            os.link(small, os.path.join(folder, "scans", f"s{i:03d}.nii.gz"))
        os.remove(small)
    else:
        os.makedirs(os.path.join(folder, "labels"))
        for i in range(4):
            shutil.copy(os.path.join(SAMPLE, "head.nii.gz"), os.path.join(folder, "scans", f"s{i}.nii.gz"))
            shutil.copy(os.path.join(SAMPLE, "labels.nii.gz"), os.path.join(folder, "labels", f"s{i}.nii.gz"))
    with open(os.path.join(folder, "study.yaml"), "w") as f:
        f.write(f"scans: scans\n{'labels: labels' if study != 'many' else ''}\nout: prepared\n"
                f"nimbo: {nimbo}\n" + SETTINGS[study])


def once(argv, cwd, fresh):
    """(wall seconds, CPU seconds) of one run; fresh: outputs removed first."""
    if fresh:
        for path in ("prepared", ".snakemake"):
            shutil.rmtree(os.path.join(cwd, path), ignore_errors=True)
    start = time.perf_counter()
    with open(os.path.join(cwd, "run.log"), "w") as log:
        proc = subprocess.Popen(argv, cwd=cwd, stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} in {cwd} failed (see {cwd}/run.log)")
    return wall, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--many", type=int, default=100, help="scans of the study 'many' (0: left out)")
    parser.add_argument("--baseline", help="the commit of 'before' (default: git merge-base HEAD main)")
    parser.add_argument("--write", action="store_true", help=f'also write "{SECTION[3:]}" in bench/results.md')
    args = parser.parse_args()
    nimbo = os.path.abspath(os.path.join(args.build, "bin", "nimbo"))
    if not os.access(nimbo, os.X_OK):
        sys.exit(f"snakemake_cost.py: {nimbo}: not built")
    baseline = args.baseline or git("merge-base", "HEAD", "main")
    baseline = git("rev-parse", "--short", baseline)
    studies = ["no-op", "4 scans", "grid"] + (["many"] if args.many else [])
    times = {(s, c): ([], []) for s in studies for c in CASES}
    with tempfile.TemporaryDirectory(prefix="snakemake-cost.") as scratch:
        workflows = {"before": baseline_workflow(baseline, scratch),
                     "snakemake": os.path.join(TOP, "workflows/prepare"),
                     "launcher": os.path.join(TOP, "workflows/prepare")}
        command = {c: ([os.path.join(workflows[c], "run-snakemake")] if c == "launcher" else [SNAKEMAKE])
                   + ["-s", os.path.join(workflows[c], "Snakefile"), "--configfile", "study.yaml",
                      "--cores", "8", "--keep-going"] for c in CASES}
        folders = {}
        for study in studies:
            for case in CASES:
                folder = folders[study, case] = os.path.join(scratch, f"{study.replace(' ', '')}-{case}")
                make_study(folder, "4 scans" if study == "no-op" else study, nimbo, args.many)
                once(command[case], folder, fresh=False)  # untimed: prepares the no-op's study
        for r in range(args.repeat):
            for study in studies:
                order = CASES[r % 3:] + CASES[:r % 3]
                for case in order:
                    wall, cpu = once(command[case], folders[study, case], fresh=study != "no-op")
                    times[study, case][0].append(wall)
                    times[study, case][1].append(cpu)
                    print(f"run {r + 1}/{args.repeat} {study:8} {case:9} {wall:6.2f} s wall "
                          f"{cpu:6.2f} s CPU", file=sys.stderr, flush=True)
    scans = {"no-op": 4, "4 scans": 4, "grid": 4, "many": args.many}
    lines = [SECTION, "",
             f"Whole runs of the dataset workflow, `--cores 8 --keep-going`, median of {args.repeat} "
             f"interleaved runs (wall seconds / CPU seconds of the whole process tree); {os.cpu_count()} "
             f"cores, shared with other work. Made by `python3 bench/snakemake_cost.py --repeat "
             f"{args.repeat} --many {args.many} --write`; before: the workflow as of commit {baseline}, "
             "run by the `snakemake` command.", "",
             "| study | scans | before | snakemake (now) | run-snakemake (now) |", "|---|---|---|---|---|"]
    for study in studies:
        cells = [f"{statistics.median(times[study, c][0]):.2f} / {statistics.median(times[study, c][1]):.2f}"
                 for c in CASES]
        lines.append(f"| {study} | {scans[study]} | " + " | ".join(cells) + " |")
    lines += ["",
              "- no-op: the 4 scans (the sample with its label map, cube 48) already prepared; 4 scans: the "
              "same from scratch; grid: the same onto a 3 mm study grid, whose file a `run:` step writes "
              "first; many: 32^3 scans without label maps, cube 16, where Snakemake's cost per job shows.",
              "- snakemake (now) is this checkout's workflow run by the `snakemake` command; run-snakemake "
              "(now) by `workflows/prepare/run-snakemake`, as the README runs it."]
    text = "\n".join(lines) + "\n"
    if args.write:
        write_section(text)
    print(text)


def write_section(text):
    path = os.path.join(HERE, "results.md")
    old = open(path).read()
    at = old.find("\n" + SECTION + "\n")
    if at >= 0:
        end = old.find("\n## ", at + 1)
        new = old[:at].rstrip("\n") + "\n\n" + text + (old[end:] if end >= 0 else "")
    else:
        new = old.rstrip("\n") + "\n\n" + text
    with open(path + ".part", "w") as f:
        f.write(new)
    os.replace(path + ".part", path)


if __name__ == "__main__":
    main()
