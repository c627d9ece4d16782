#!/usr/bin/python3
"""Times the Python package on the benchmark's 256^3 int16 scan, in one
process, median of several runs each:

  - nimbo.load of the .nii.gz against numpy.asanyarray(nibabel.load(p).dataobj);
  - nimbo.save to .nii.gz against nibabel.save of the same array;
  - tools called on an image in memory against the same tool on the command
    line on the uncompressed file (a whole run: start, read, kernel, write);
  - tools called on an image in memory against numpy/scipy doing the same
    job on the same array (runs interleaved, wall and CPU medians, and the
    bytes the calls wrote: none, as no file is made).

Prints markdown tables. Usage: bench/python_api.py [--build build] [--runs 5]
[--only TEXT: only the rows against numpy/scipy whose case contains TEXT]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def median_ms(f, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def bytes_written():
    """Bytes this process has written through write calls so far (wchar)."""
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("wchar:"))


def interleaved(ours, theirs, runs):
    """Wall and CPU medians (ms) of ours and theirs, run in turn, and the
    bytes ours wrote in all."""
    times = {"ours": ([], []), "theirs": ([], [])}
    written = 0
    for _ in range(runs):
        for name, f in (("ours", ours), ("theirs", theirs)):
            before = bytes_written() if name == "ours" else 0
            wall, cpu = time.perf_counter(), time.process_time()
            f()
            times[name][0].append(time.perf_counter() - wall)
            times[name][1].append(time.process_time() - cpu)
            if name == "ours":
                written += bytes_written() - before
    med = {k: (statistics.median(w) * 1000, statistics.median(c) * 1000) for k, (w, c) in times.items()}
    return med["ours"], med["theirs"], written


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--scratch", default=None)
    parser.add_argument("--only", default=None,
                        help="run only the rows against numpy/scipy whose case contains this")
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build), "python"))
    import nimbo
    import volumes

    scratch = args.scratch or tempfile.mkdtemp(prefix="nimbo-pybench-")
    names = volumes.make(os.path.join(scratch, "inputs-256"), 256)
    gz, raw = names["vol"][".nii.gz"], names["vol"][".nii"]
    out = os.path.join(scratch, "out")
    os.makedirs(out, exist_ok=True)
    nimbo_program = os.path.join(os.path.abspath(args.build), "bin", "nimbo")
    rows = []
    if args.only is None:
        load_and_tool_rows(args, rows, gz, raw, out, nimbo_program)
    peer_rows(args, nimbo.load(raw), names)
    if rows:
        print("| case (256^3 int16) | ours | against | theirs | ratio |")
        print("|---|---|---|---|---|")
        for case, a, against, b in rows:
            print(f"| {case} | {a:.0f} ms | {against} | {b:.0f} ms | {a / b:.2f} |")
    if not args.scratch:
        shutil.rmtree(scratch, ignore_errors=True)


def load_and_tool_rows(args, rows, gz, raw, out, nimbo_program):
    """nimbo.load and nimbo.save against nibabel, and tools in memory against
    the same tool's whole run on the command line."""
    import nibabel as nib
    import numpy as np

    import nimbo

    ours = median_ms(lambda: nimbo.load(gz), args.runs)
    peer = median_ms(lambda: np.asanyarray(nib.load(gz).dataobj), args.runs)
    rows.append(("nimbo.load (.nii.gz)", ours, "numpy.asanyarray(nibabel.load(p).dataobj)", peer))

    img = nimbo.load(gz)
    array, affine = np.asanyarray(nib.load(gz).dataobj), nib.load(gz).affine
    ours = median_ms(lambda: nimbo.save(img, os.path.join(out, "ours.nii.gz")), args.runs)
    peer = median_ms(lambda: nib.save(nib.Nifti1Image(array, affine), os.path.join(out, "nib.nii.gz")), args.runs)
    rows.append(("nimbo.save (.nii.gz)", ours, "nibabel.save", peer))

    img = nimbo.load(raw)
    for label, call, argv in [
        ("binarize 300", lambda: nimbo.binarize(img, threshold=300.0), ["binarize", raw, "{out}", "300"]),
        ("cube-fit 128 linear", lambda: nimbo.cube_fit(img, size=128, interpolation=1),
         ["cube-fit", raw, "{out}", "128", "1"]),
        ("reorient LPS", lambda: nimbo.reorient(img, code="LPS"), ["reorient", raw, "{out}", "LPS"]),
    ]:
        ours = median_ms(call, args.runs)
        target = os.path.join(out, "cli.nii")
        words = [nimbo_program] + [target if w == "{out}" else w for w in argv]
        peer = median_ms(lambda: subprocess.run(words, check=True, stdout=subprocess.DEVNULL), args.runs)
        rows.append((f"nimbo.{argv[0].replace('-', '_')} in memory ({label})", ours,
                     f"nimbo {argv[0]} on .nii (whole run)", peer))


def peer_rows(args, img, names):
    """Tools on an image in memory against numpy/scipy doing the same job;
    prints their table."""
    import numpy as np
    import scipy.ndimage as ndi

    import nimbo
    mask = nimbo.load(names["mask"][".nii"])
    a, m = img.array, mask.array

    def masked_zscore():
        inside = m > 0.5
        values = a[inside].astype(np.float64)
        return ((a - values.mean()) / values.std()).astype(np.float32)

    labels = nimbo.load(names["labels"][".nii"])
    lab = labels.array

    def label_model():
        """Each label's indicator sampled at order 1, the largest weight
        winning (the lower label on a tie), as conform -interpolation label."""
        best = np.full(lab.shape, -1.0, np.float32)
        out = np.zeros(lab.shape, lab.dtype)
        for value in np.unique(lab):
            weight = ndi.affine_transform((lab == value).astype(np.float32), np.eye(3), order=1)
            heavier = weight > best
            out[heavier], best[heavier] = value, weight[heavier]
        return out

    peers = []
    for case, ours, against, theirs, goal, runs in [
        ("nimbo.binarize(img, threshold=300)", lambda: nimbo.binarize(img, threshold=300.0),
         "(a >= 300).astype(uint8)", lambda: (a >= 300).astype(np.uint8), 0.7, args.runs),
        ("nimbo.normalize(img, mask=mask), up to 4 threads", lambda: nimbo.normalize(img, mask=mask),
         "numpy masked z-score (float32)", masked_zscore, 0.2, args.runs),
        ("nimbo.components(mask)", lambda: nimbo.components(mask), "scipy.ndimage.label(mask)",
         lambda: ndi.label(m), 0.03, args.runs),
        ("nimbo.conform(img, spacing=1) linear, up to 4 threads", lambda: nimbo.conform(img, spacing=1.0),
         "scipy.ndimage.affine_transform(order=1)",
         lambda: ndi.affine_transform(a, np.eye(3), order=1, output=np.float32), 0.02, args.runs),
        ("nimbo.conform(img, spacing=1.1) linear, up to 4 threads", lambda: nimbo.conform(img, spacing=1.1),
         "scipy.ndimage.affine_transform(order=1) onto the same grid",
         lambda: ndi.affine_transform(a, np.eye(3) * 1.1, offset=127.5 - 1.1 * 116, output_shape=(233, 233, 233),
                                      order=1, output=np.float32), None, args.runs),
        ("nimbo.conform(img, spacing=1, interpolation=\"cubic\"), up to 4 threads",
         lambda: nimbo.conform(img, spacing=1.0, interpolation="cubic"), "scipy.ndimage.affine_transform(order=3)",
         lambda: ndi.affine_transform(a, np.eye(3), order=3, output=np.float32), None, args.runs),
        ("nimbo.conform(img, spacing=1.1, interpolation=\"cubic\"), up to 4 threads",
         lambda: nimbo.conform(img, spacing=1.1, interpolation="cubic"),
         "scipy.ndimage.affine_transform(order=3) onto the same grid",
         lambda: ndi.affine_transform(a, np.eye(3) * 1.1, offset=127.5 - 1.1 * 116, output_shape=(233, 233, 233),
                                      order=3, output=np.float32), None, args.runs),
        ("nimbo.conform(labels, spacing=1, interpolation=\"label\"), up to 4 threads",
         lambda: nimbo.conform(labels, spacing=1.0, interpolation="label"),
         "per-label affine_transform(order=1) indicators, largest weight", label_model, None, min(args.runs, 3)),
    ]:
        if args.only is not None and args.only not in case:
            continue
        o, t, written = interleaved(ours, theirs, runs)
        peers.append((case, o, against, t, goal, written))

    print("| case (256^3 int16 in memory) | ours wall / CPU | against | theirs wall / CPU | ratio (wall) | goal | bytes written |")
    print("|---|---|---|---|---|---|---|")
    for case, o, against, t, goal, written in peers:
        ratio = o[0] / t[0]
        reached = "-" if goal is None else f"<= {goal} ({'reached' if ratio <= goal else 'missed'})"
        print(f"| {case} | {o[0]:.0f} / {o[1]:.0f} ms | {against} | {t[0]:.0f} / {t[1]:.0f} ms | {ratio:.3f} | "
              f"{reached} | {written} |")
    print()


if __name__ == "__main__":
    main()
