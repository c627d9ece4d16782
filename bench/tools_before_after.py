#!/usr/bin/python3
"""Every tool's command line of bench/cases/*.py (the `ours` of each case) at
256^3, timed with two builds of the driver side by side: before (--before,
an older build) and after (--build). Runs are interleaved (before, after,
before, ...) after one untimed warm-up of each; every run starts after its
outputs are removed (a case's setup rerun, for the tools that rewrite their
input) and a sync. Medians of wall time and of CPU time (user and system of
the child, from its rusage).

A case whose command line the older build refuses (an option it does not
know) is listed as new, with the new build's time alone.

    python3 bench/tools_before_after.py --before OLD/bin/nimbo [--build build] [--runs 5]

Prints a Markdown table and notes (cases new, cases slower by more than 10 %
on wall and CPU alike), for bench/results.md's section "Every tool before
and after the shared tool library".
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402
from dataset import busy_seconds, children_seconds  # noqa: E402

def outputs(w, case):
    out_dir = os.path.join(w.scratch, "out")
    found = [a for a in case["ours"][2:] if isinstance(a, str) and a.startswith(out_dir)
             and a.endswith((".nii", ".nii.gz", ".png"))]
    return found + case.get("outputs", [])


def run_once(w, case, argv):
    """(wall seconds, CPU seconds) of one run of argv, or None when it fails."""
    if "setup" in case:
        subprocess.run(case["setup"], check=True, stdout=subprocess.DEVNULL)
    else:
        for path in outputs(w, case):
            if os.path.exists(path):
                os.remove(path)
    os.sync()
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        return None, err.strip().splitlines()[-1:] or [""]
    return (elapsed, usage.ru_utime + usage.ru_stime), None


def measure(w, case, before, runs):
    """{'before': (wall, cpu) or None, 'after': (wall, cpu)} medians, and the
    older build's complaint when it refused the command line."""
    argvs = {"before": [before, *case["ours"][1:]], "after": case["ours"]}
    refused = None
    for key in list(argvs):  # warm-up; also finds the command lines the older build refuses
        result, err = run_once(w, case, argvs[key])
        if result is None:
            if key == "after":
                raise RuntimeError(f"{case['name']} ({case['ext']}) fails with the new build: {err[0]}")
            refused = err[0]
            del argvs[key]
    samples = {k: [] for k in argvs}
    for _ in range(runs):
        for key, argv in argvs.items():
            result, err = run_once(w, case, argv)
            if result is None:
                raise RuntimeError(f"{case['name']} ({case['ext']}) {key} failed: {err[0]}")
            samples[key].append(result)
    medians = {k: (statistics.median(s[0] for s in v), statistics.median(s[1] for s in v))
               for k, v in samples.items()}
    return medians, refused


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--before", required=True, help="the older build's nimbo")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--only", default="", help="run cases whose name contains this")
    parser.add_argument("--scratch", default=os.path.join(HERE, "work"))
    args = parser.parse_args()
    before = os.path.abspath(args.before)

    os.makedirs(os.path.join(args.scratch, "out"), exist_ok=True)
    w = bench.Workspace(args.build, args.scratch, args.size)
    lines = ["| case | before ms (CPU ms) | after ms (CPU ms) | after ÷ before (wall, CPU) |",
             "|---|---|---|---|"]
    slower, new = [], []
    busy, ours, start = busy_seconds(), children_seconds(), time.perf_counter()
    for case in bench.load_cases(w):
        label = f"{case['name']} ({case['ext']})"
        if args.only not in label:
            continue
        medians, refused = measure(w, case, before, args.runs)
        aw, ac = medians["after"]
        if refused is not None:
            new.append((label, refused))
            row = f"| {label} | new | {aw * 1000:.0f} ({ac * 1000:.0f}) | - |"
        else:
            bw, bc = medians["before"]
            rw, rc = aw / bw, (ac / bc if bc > 0 else float("nan"))
            if rw > 1.10 and rc > 1.10:
                slower.append(label)
            row = (f"| {label} | {bw * 1000:.0f} ({bc * 1000:.0f}) | {aw * 1000:.0f} ({ac * 1000:.0f}) | "
                   f"{rw:.2f}, {rc:.2f} |")
        lines.append(row)
        print(row, file=sys.stderr, flush=True)
    elapsed = time.perf_counter() - start
    others = max(0.0, (busy_seconds() - busy) - (children_seconds() - ours)) / elapsed
    notes = [f"- New (the older build refuses the command line): "
             + "; ".join(f"{label} — `{err}`" for label, err in new) if new else "- No case is new.",
             "- Slower by more than 10 % on wall and CPU alike: "
             + (", ".join(slower) if slower else "none") + ".",
             f"- Load: other work kept on average {others:.1f} of {os.cpu_count()} cores busy over the "
             f"{elapsed:.0f} s of these runs (machine CPU time less this benchmark's, /proc/stat)."]
    print("\n".join(lines + [""] + notes))


if __name__ == "__main__":
    main()
