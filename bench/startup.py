#!/usr/bin/python3
"""Times short commands of two builds of nimbo, interleaved: each round runs
every command once with each build, in alternating order, so load from other
programs falls on both alike. Prints the median CPU time (user + system, from
the kernel's account of the child) and the median wall time of each.

    bench/startup.py OLD/bin/nimbo NEW/bin/nimbo [rounds]

The commands run on sample/head.nii.gz (96^3 int16) in a scratch folder."""
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "sample", "head.nii.gz")

COMMANDS = [
    ["--help"],
    ["--list"],
    ["advise-slab", "head.nii.gz"],
    ["info", "head.nii.gz"],
    ["help", "info"],
    ["binarize", "head.nii.gz", "mask.nii", "100"],
]


def once(argv, cwd):
    """(cpu seconds, wall seconds) of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{argv} failed with status {proc.returncode}")
    return usage.ru_utime + usage.ru_stime, wall


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    builds = [os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])]
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 300
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(SAMPLE, os.path.join(work, "head.nii.gz"))
        times = {(b, i): ([], []) for b in range(2) for i in range(len(COMMANDS))}
        for r in range(rounds):
            for i, command in enumerate(COMMANDS):
                order = (0, 1) if r % 2 == 0 else (1, 0)
                for b in order:
                    cpu, wall = once([builds[b]] + command, work)
                    times[b, i][0].append(cpu)
                    times[b, i][1].append(wall)
    ms = lambda v: f"{statistics.median(v) * 1e3:6.2f}"
    print(f"{rounds} interleaved rounds; medians in ms (old -> new)")
    print(f"{'command':40s} {'cpu old':>8s} {'cpu new':>8s} {'wall old':>9s} {'wall new':>9s}")
    for i, command in enumerate(COMMANDS):
        (co, wo), (cn, wn) = times[0, i], times[1, i]
        print(f"{'nimbo ' + ' '.join(command):40s} {ms(co):>8s} {ms(cn):>8s} {ms(wo):>9s} {ms(wn):>9s}")


if __name__ == "__main__":
    main()
