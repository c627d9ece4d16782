"""Peer: the dataset workflow's chain as a plain nibabel + numpy + scipy
script over a folder of scans, one scan per process of a pool. Per scan
<name>.nii.gz with masks/<name>.nii.gz and labels/<name>.nii.gz on the same
grid: all three to the closest canonical (RAS) axes; NaN, negative and
too-large voxels to 0; 0 outside the mask; the scan sampled linearly into an
N^3 isotropic cube centred on it (edge 1.01 x largest grid dimension x
smallest voxel size, as cube_fit.py), the label map nearest onto the same
cube; labels first..last as 0/1 (interior voxels, as range_select.py);
image, labels and selection saved as .nii.gz and every output flushed to
disk; before.png and after.png of the three mid-slices with the label map
(before) and the selection (after) blended in, drawn with matplotlib when it
is installed, else with Pillow.

    prepare_dataset.py SCANS MASKS LABELS OUT [--cube 128] [--range 1 36]
                       [--workers 8] [--limit 1e6]

Prints the picture library used ("pictures: matplotlib" or "pictures:
pillow"); exits 1 when a scan failed."""
import argparse
import concurrent.futures
import os
import sys
import traceback

import nibabel as nib
import numpy as np
from scipy import ndimage

try:
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import pyplot
    PICTURES = "matplotlib"
except ImportError:
    from PIL import Image
    PICTURES = "pillow"

PALETTE = np.array([[230, 25, 75], [60, 180, 75], [255, 225, 25], [0, 130, 200], [245, 130, 48],
                    [145, 30, 180], [70, 240, 240], [240, 50, 230], [210, 245, 60], [250, 190, 212]],
                   dtype=np.float64)


def mid_slices(data):
    """The axial, coronal and sagittal mid-slices of a RAS array, rows from
    the top."""
    x, y, z = (n // 2 for n in data.shape)
    return [data[:, :, z].T[::-1], data[:, y, :].T[::-1], data[x, :, :].T[::-1]]


def picture(path, data, overlay):
    """Three mid-slices side by side, grey from the 1st to 99th percentile of
    each slice, overlay labels blended in colour."""
    if PICTURES == "matplotlib":
        fig, axes = pyplot.subplots(1, 3, figsize=(9, 3), dpi=100)
        for ax, grey, lab in zip(axes, mid_slices(data), mid_slices(overlay)):
            ax.imshow(grey, cmap="gray", vmin=np.percentile(grey, 1), vmax=np.percentile(grey, 99))
            ax.imshow(np.ma.masked_equal(lab, 0), cmap="tab10", alpha=0.4, interpolation="nearest")
            ax.axis("off")
        fig.savefig(path)
        pyplot.close(fig)
        return
    panels = []
    for grey, lab in zip(mid_slices(data), mid_slices(overlay)):
        lo, hi = np.percentile(grey, [1, 99])
        grey = np.clip((grey - lo) / max(hi - lo, 1e-6) * 255, 0, 255)
        rgb = np.repeat(grey[..., None], 3, axis=2)
        on = lab != 0
        rgb[on] = 0.6 * rgb[on] + 0.4 * PALETTE[(np.abs(lab[on]).astype(int) - 1) % len(PALETTE)]
        panels.append(Image.fromarray(np.rint(rgb).astype(np.uint8)))
    canvas = Image.new("RGB", (sum(p.width for p in panels) + 8, max(p.height for p in panels)))
    left = 0
    for p in panels:
        canvas.paste(p, (left, 0))
        left += p.width + 4
    canvas.save(path)


def cube_grid(img, n):
    """World matrix of the n^3 isotropic cube centred on img's grid."""
    A = img.affine
    sizes = np.sqrt((A[:3, :3] ** 2).sum(axis=0))
    s = max(img.shape[:3]) * min(100000.0, *sizes) * 1.01 / n
    centre = A[:3, :3] @ ((np.array(img.shape[:3]) - 1) / 2) + A[:3, 3]
    B = np.eye(4)
    B[:3, :3] = A[:3, :3] / sizes * s
    B[:3, 3] = centre - B[:3, :3] @ np.full(3, (n - 1) / 2)
    return B


def sample(data, affine, B, n, order):
    """data (on affine) sampled at the voxels of the n^3 grid B."""
    M = np.linalg.inv(affine) @ B
    return ndimage.affine_transform(data, M[:3, :3], M[:3, 3], output_shape=(n, n, n), order=order,
                                    mode="constant", cval=0)


def flushed(paths):
    for path in paths:
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def prepare(scan, mask, labels, out, n, first, last, limit):
    img = nib.as_closest_canonical(nib.load(scan))
    msk = nib.as_closest_canonical(nib.load(mask))
    lab = nib.as_closest_canonical(nib.load(labels))
    for other, what in ((msk, "mask"), (lab, "label map")):
        if other.shape != img.shape or not np.allclose(other.affine, img.affine, atol=1e-4):
            raise ValueError(f"{scan}: the {what} is not on the scan's grid")
    raw = img.get_fdata(dtype=np.float32)
    data = raw.copy()
    data[~np.isfinite(data) | (data < 0) | (np.abs(data) > limit)] = 0
    data[np.asanyarray(msk.dataobj) <= 0.5] = 0
    label_data = np.asanyarray(lab.dataobj)

    B = cube_grid(img, n)
    image = sample(data, img.affine, B, n, 1)
    cubed = sample(label_data, lab.affine, B, n, 0).astype(label_data.dtype)
    selection = np.zeros(cubed.shape, np.uint8)
    inner = cubed[1:-1, 1:-1, 1:-1]
    selection[1:-1, 1:-1, 1:-1] = (first - 1 < inner) & (inner < last + 1)

    os.makedirs(out, exist_ok=True)
    written = [os.path.join(out, f) for f in ("image.nii.gz", "labels.nii.gz", "selection.nii.gz",
                                              "before.png", "after.png")]
    for path, values in zip(written, (image, cubed, selection)):
        nib.save(nib.Nifti1Image(values, B), path)
    picture(written[3], raw, label_data)
    picture(written[4], image, selection)
    flushed(written)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scans")
    parser.add_argument("masks")
    parser.add_argument("labels")
    parser.add_argument("out")
    parser.add_argument("--cube", type=int, default=128)
    parser.add_argument("--range", type=int, nargs=2, default=(1, 36))
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--limit", type=float, default=1e6)
    args = parser.parse_args()

    names = sorted(f[:-len(".nii.gz")] for f in os.listdir(args.scans) if f.endswith(".nii.gz"))
    print(f"pictures: {PICTURES}", flush=True)
    failed = 0
    with concurrent.futures.ProcessPoolExecutor(args.workers) as pool:
        jobs = {pool.submit(prepare, os.path.join(args.scans, f"{name}.nii.gz"),
                            os.path.join(args.masks, f"{name}.nii.gz"),
                            os.path.join(args.labels, f"{name}.nii.gz"),
                            os.path.join(args.out, name), args.cube, *args.range, args.limit): name
                for name in names}
        for job in concurrent.futures.as_completed(jobs):
            try:
                job.result()
            except Exception:
                failed += 1
                print(f"{jobs[job]}: failed\n{traceback.format_exc()}", file=sys.stderr)
    print(f"{len(names) - failed} prepared, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
