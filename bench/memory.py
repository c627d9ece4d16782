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
import math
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


def as_scaled(src, dst):
    """The int16 src stored with scl_slope 0.5 and scl_inter 10."""
    img = nib.load(src)
    out = nib.Nifti1Image(np.asarray(img.dataobj), img.affine)
    out.header.set_slope_inter(0.5, 10)
    nib.save(out, dst)
    return dst


def held(*paths):
    """Bytes the tools hold of the files' voxels: the stored type's size per
    voxel, 8 for scaled values (as workflows/prepare/resources.py counts)."""
    total = 0
    for path in paths:
        img = nib.load(path)  # which moves the scaling from the header to dataobj
        scaled = img.dataobj.slope != 1 or img.dataobj.inter != 0
        total += int(np.prod(img.shape)) * (8 if scaled else img.get_data_dtype().itemsize)
    return total


def cases(nimbo, vol, labels, mask, work, tag=""):
    """(tool, label, argv, input voxels, input bytes held, output voxels):
    each tool the workflow runs, on vol, labels and mask of one grid. Output
    voxels count only where the output grid is not an input's (cube-fit)."""
    v = int(np.prod(nib.load(vol).shape))
    copy = os.path.join(work, f"copy{v}{tag}.nii.gz")  # nan rewrites it
    shutil.copy(vol, copy)
    out = os.path.join(work, "out.nii.gz")
    png = os.path.join(work, "out.png")
    return [
        ("reorient", "reorient to LPS" + tag, [nimbo, "reorient", vol, out, "LPS"], v, held(vol), 0),
        ("nan", "nan" + tag, [nimbo, "nan", copy, "1e6"], v, held(vol), 0),
        ("roi-cutout", "roi-cutout" + tag, [nimbo, "roi-cutout", vol, mask, out], 2 * v,
         held(vol, mask), 0),
        ("cube-fit", "cube-fit 128 linear" + tag, [nimbo, "cube-fit", vol, out, "128", "1"], v,
         held(vol), 128 ** 3),
        ("cube-fit", "cube-fit 128 nearest", [nimbo, "cube-fit", labels, out, "128", "0"], v,
         held(labels), 128 ** 3),
        ("range-select", "range-select" + tag, [nimbo, "range-select", vol, out, "1", "36"], v,
         held(vol), 0),
        ("snapshot", "snapshot with overlay" + tag, [nimbo, "snapshot", vol, png, labels], 2 * v,
         held(vol, labels), 0),
    ]


def fit(rows):
    """Least squares of peak = margin + input bytes x a + output voxels x c
    over (input bytes, output voxels, MiB) rows, the margin then raised until
    every row lies within; returns a in bytes per byte, c in bytes per voxel
    and the margin in MiB."""
    A = np.array([[1, b, o] for b, o, _ in rows], dtype=float)
    y = np.array([mib * 2 ** 20 for _, _, mib in rows])
    used = [0, 1] + ([2] if len({o for _, o, _ in rows}) > 1 else [])
    coef = np.zeros(3)
    coef[used] = np.linalg.lstsq(A[:, used], y, rcond=None)[0]
    coef[1:] = np.maximum(coef[1:], 0)
    margin = max(0.0, max(y - A[:, 1:] @ coef[1:]))
    return coef[1], coef[2], margin / 2 ** 20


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
    files = {n: [inputs[n][k][".nii.gz"] for k in ("vol", "labels", "mask")] for n in (256, 512)}
    for n in (256, 512):
        runs += [(n, *case) for case in cases(nimbo, *files[n], work)]
    # The same on a float64 scan (which the tools hold as it is stored) and a
    # scaled int16 one (held as doubles), cube-fit onto a larger cube, and a
    # mask on a coarser grid.
    vol, labels, mask = files[256]
    f64 = as_float64(vol, os.path.join(scratch, "vol64.nii.gz"))
    scaled = as_scaled(vol, os.path.join(scratch, "scaled.nii.gz"))
    runs += [(256, *case) for case in cases(nimbo, f64, labels, mask, work, " (float64)")
             if "nearest" not in case[1]]
    runs += [(256, *case) for case in cases(nimbo, scaled, labels, mask, work, " (scaled int16)")
             if "nearest" not in case[1]]
    out = os.path.join(work, "out.nii.gz")
    v, big = 256 ** 3, 512 ** 3
    runs += [
        (256, "cube-fit", "cube-fit 256 linear", [nimbo, "cube-fit", vol, out, "256", "1"],
         v, held(vol), 256 ** 3),
        (512, "roi-cutout", "roi-cutout, 256³ mask",
         [nimbo, "roi-cutout", files[512][0], mask, out], big + v, held(files[512][0], mask), 0),
    ]

    table, points = [], {}
    for n, tool, label, argv, v_in, b_in, v_out in runs:
        mib, secs = measure(argv)
        table.append((label, n, mib, secs))
        points.setdefault(tool, []).append((v_in, b_in, v_out, mib, secs))

    figures = []
    for tool, rows in points.items():
        a, c, margin = fit([(b_in, v_out, mib) for _, b_in, v_out, mib, _ in rows])
        per_mvox = max(secs / ((v_in + v_out) / 1e6) for v_in, _, v_out, _, secs in rows)
        figures.append((tool, a, c, margin, per_mvox))

    lines = [SECTION, "",
             "Peak resident memory (/usr/bin/time) and wall time of one run, .nii.gz inputs from "
             "bench/volumes.py (int16 scan and labels, uint8 mask; a float64 scan and an int16 "
             "scan with scl_slope 0.5 and scl_inter 10 where noted). "
             "Made by `python3 bench/memory.py --build build`.", "",
             "| case | grid | peak RSS | wall time |", "|---|---|---|---|"]
    lines += [f"| {label} | {n}³ | {mib:.0f} MiB | {secs:.2f} s |" for label, n, mib, secs in table]
    lines += ["", "Fitted figures, as used by the workflow's job sizes (workflows/prepare/resources.py, "
              "`TOOLS`): peak = margin + input bytes held × bytes per input byte + output voxels × "
              "bytes per output voxel (output voxels only where the output grid is not an input's: cube-fit). "
              "The tools hold voxels in their stored type, scaled values as doubles: the input bytes "
              "held are voxels × the type's size (8 bytes for a scaled file). The margin is the least "
              "that covers every run.", "",
              "| tool | bytes per input byte | bytes per output voxel | margin | "
              "seconds per 10⁶ voxels (slowest run) |", "|---|---|---|---|---|"]
    # Rounded up, so that the figures still cover every run.
    figures = [(t, math.ceil(a * 10) / 10, math.ceil(c * 10) / 10, math.ceil(m), s)
               for t, a, c, m, s in figures]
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
