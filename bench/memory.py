"""Peak memory and time of the tools the dataset workflow runs, at 256^3 and
512^3, and the per-voxel figures the workflow's job sizes come from
(workflows/prepare/resources.py, TOOLS).

    python3 bench/memory.py [--build build] [--scratch DIR]

Each case runs once (peak RSS from /usr/bin/time, which is deterministic
enough here); a tool's figures are fitted through its runs: bytes per voxel
of its inputs, bytes per voxel of an output on a grid of its own
(cube-fit's cube), a margin (a negative fit counts as 0), and seconds per
million voxels. Writes the section "Memory of the workflow's tools" of
bench/results.md, and prints the table for resources.py.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import nibabel as nib
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import volumes  # noqa: E402

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SECTION = "## Memory of the workflow's tools"


def measure(argv):
    """(peak RSS in MiB, wall seconds) of one run, from /usr/bin/time: a
    child forked from this Python process would inherit its high-water mark,
    as Linux keeps it across exec."""
    with tempfile.NamedTemporaryFile("r") as report:
        proc = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%M %e", *argv],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if proc.returncode != 0:
            raise SystemExit(f"{' '.join(argv)} failed: {proc.stderr}")
        kib, secs = report.read().split()
    return int(kib) / 1024, float(secs)


def as_float64(src, dst):
    img = nib.load(src)
    nib.save(nib.Nifti1Image(np.asarray(img.dataobj, dtype=np.float64), img.affine), dst)
    return dst


def cases(nimbo, inputs, work):
    """(tool, label, argv, input voxels, output voxels) for one input size;
    inputs from volumes.make. Output voxels count only where the output grid
    is not an input's (cube-fit)."""
    vol, labels, mask = (inputs[k][".nii.gz"] for k in ("vol", "labels", "mask"))
    n = nib.load(vol).shape[0]
    v = n ** 3
    copy = os.path.join(work, f"copy{n}.nii.gz")
    shutil.copy(vol, copy)
    out = os.path.join(work, "out.nii.gz")
    png = os.path.join(work, "out.png")
    return [
        ("nan", "nan", [nimbo, "nan", copy, "1e6"], v, 0),
        ("roi-cutout", "roi-cutout", [nimbo, "roi-cutout", vol, mask, out], 2 * v, 0),
        ("cube-fit", "cube-fit 128 linear", [nimbo, "cube-fit", vol, out, "128", "1"], v, 128 ** 3),
        ("cube-fit", "cube-fit 128 nearest", [nimbo, "cube-fit", labels, out, "128", "0"], v, 128 ** 3),
        ("range-select", "range-select", [nimbo, "range-select", labels, out, "1", "36"], v, 0),
        ("snapshot", "snapshot with overlay", [nimbo, "snapshot", vol, png, labels], 2 * v, 0),
    ]


def fit(rows):
    """Least squares of peak = margin + input voxels x a + output voxels x c
    over (input voxels, output voxels, MiB) rows; returns a and c in bytes
    per voxel and the margin in MiB."""
    A = np.array([[1, v, o] for v, o, _ in rows], dtype=float)
    y = np.array([mib * 2 ** 20 for _, _, mib in rows])
    used = [0, 1] + ([2] if len({o for _, o, _ in rows}) > 1 else [])
    coef = np.zeros(3)
    coef[used] = np.linalg.lstsq(A[:, used], y, rcond=None)[0]
    return coef[1], coef[2], coef[0] / 2 ** 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--scratch", default=None)
    args = parser.parse_args()
    nimbo = os.path.join(TOP, args.build, "bin/nimbo")
    scratch = args.scratch or tempfile.mkdtemp(prefix="nimbo-memory.")
    work = os.path.join(scratch, "work")
    os.makedirs(work, exist_ok=True)

    runs = []
    inputs = {n: volumes.make(os.path.join(scratch, f"inputs{n}"), n) for n in (256, 512)}
    for n in (256, 512):
        runs += [(n, *case) for case in cases(nimbo, inputs[n], work)]
    # The same on a float64 scan (the workflow snapshots cube-fit's float64
    # output), cube-fit onto a larger cube, and a mask on a coarser grid.
    small = {k: inputs[256][k][".nii.gz"] for k in ("vol", "labels", "mask")}
    f64 = as_float64(small["vol"], os.path.join(scratch, "vol64.nii.gz"))
    copy = os.path.join(work, "copy64.nii.gz")
    shutil.copy(f64, copy)
    out = os.path.join(work, "out.nii.gz")
    v, big = 256 ** 3, 512 ** 3
    runs += [
        (256, "nan", "nan (float64)", [nimbo, "nan", copy, "1e6"], v, 0),
        (256, "cube-fit", "cube-fit 128 linear (float64)", [nimbo, "cube-fit", f64, out, "128", "1"],
         v, 128 ** 3),
        (256, "cube-fit", "cube-fit 256 linear", [nimbo, "cube-fit", small["vol"], out, "256", "1"],
         v, 256 ** 3),
        (256, "range-select", "range-select (float64)", [nimbo, "range-select", f64, out, "1", "36"],
         v, 0),
        (256, "snapshot", "snapshot with overlay (float64)",
         [nimbo, "snapshot", f64, os.path.join(work, "o.png"), small["labels"]], 2 * v, 0),
        (256, "roi-cutout", "roi-cutout (float64)", [nimbo, "roi-cutout", f64, small["mask"], out],
         2 * v, 0),
        (512, "roi-cutout", "roi-cutout, 256³ mask",
         [nimbo, "roi-cutout", inputs[512]["vol"][".nii.gz"], small["mask"], out], big + v, 0),
    ]

    table, points = [], {}
    for n, tool, label, argv, v_in, v_out in runs:
        mib, secs = measure(argv)
        table.append((label, n, mib, secs))
        points.setdefault(tool, []).append((v_in, v_out, mib, secs))

    figures = []
    for tool, rows in points.items():
        a, c, margin = fit([(v_in, v_out, mib) for v_in, v_out, mib, _ in rows])
        per_mvox = max(secs / ((v_in + v_out) / 1e6) for v_in, v_out, _, secs in rows)
        figures.append((tool, a, c, max(margin, 0), per_mvox))

    lines = [SECTION, "",
             "Peak resident memory (/usr/bin/time) and wall time of one run, .nii.gz inputs from "
             "bench/volumes.py (int16 scan and labels, uint8 mask; float64 where noted). "
             "Made by `python3 bench/memory.py --build build`.", "",
             "| case | grid | peak RSS | wall time |", "|---|---|---|---|"]
    lines += [f"| {label} | {n}³ | {mib:.0f} MiB | {secs:.2f} s |" for label, n, mib, secs in table]
    lines += ["", "Fitted figures, as used by the workflow's job sizes (workflows/prepare/resources.py, "
              "`TOOLS`): peak = margin + input voxels × bytes per input voxel + output voxels × "
              "bytes per output voxel (output voxels only where the output grid is not an input's: cube-fit). "
              "The stored data type makes no difference: the tools hold voxels as doubles.", "",
              "| tool | bytes per input voxel | bytes per output voxel | margin | "
              "seconds per 10⁶ voxels (slowest run) |", "|---|---|---|---|---|"]
    lines += [f"| {t} | {a:.1f} | {c:.1f} | {m:.0f} MiB | {s:.4f} |" for t, a, c, m, s in figures]
    section = "\n".join(lines) + "\n"

    path = os.path.join(TOP, "bench/results.md")
    text = open(path).read()
    if SECTION in text:
        head, rest = text.split(SECTION, 1)
        tail = rest.split("\n## ", 1)
        text = head + section + ("\n## " + tail[1] if len(tail) > 1 else "")
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text)
    print(section)
    print("TOOLS = {")
    for t, a, c, m, s in figures:
        print(f'    "{t}": Figures({a:.1f}, {c:.1f}, {m:.0f}, {s:.4f}),')
    print("}")
    if not args.scratch:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
