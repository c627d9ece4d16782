"""Peer: a PNG of the three mid-slices (axial, coronal, sagittal) of the
volume turned to the nearest canonical axes, windowed to the 1st..99th
percentile, pixels square in millimetres, a label overlay blended in colour;
with nibabel + numpy + Pillow."""
import sys

import nibabel as nib
import numpy as np
from PIL import Image

PALETTE = np.array([[230, 25, 75], [60, 180, 75], [255, 225, 25], [0, 130, 200], [245, 130, 48],
                    [145, 30, 180], [70, 240, 240], [240, 50, 230], [210, 245, 60], [250, 190, 212]])


def canonical(path):
    img = nib.as_closest_canonical(nib.load(path))
    data = np.asarray(img.dataobj, dtype=np.float64)
    return (data[..., 0] if data.ndim > 3 else data), img.header.get_zooms()[:3]


data, zooms = canonical(sys.argv[1])
labels = canonical(sys.argv[3])[0] if len(sys.argv) > 3 else None
lo, hi = np.percentile(data[np.isfinite(data)], [1, 99])
mid = [n // 2 for n in data.shape]
pixel = max(min(zooms), max(n * z for n, z in zip(data.shape, zooms)) / 1024)
panels = []
for h, v in ((0, 1), (0, 2), (1, 2)):
    c = 3 - h - v
    index = [slice(None)] * 3
    index[c] = mid[c]
    grey = np.clip((np.nan_to_num(data[tuple(index)], nan=lo) - lo) / (hi - lo) * 255, 0, 255)
    rgb = np.repeat(grey[..., None], 3, axis=2)
    if labels is not None:
        lab = labels[tuple(index)]
        on = lab != 0
        rgb[on] = 0.5 * rgb[on] + 0.5 * PALETTE[(np.abs(np.rint(lab[on])).astype(int) - 1) % len(PALETTE)]
    size = (max(1, round(data.shape[h] * zooms[h] / pixel)), max(1, round(data.shape[v] * zooms[v] / pixel)))
    picture = Image.fromarray(np.rint(rgb).astype(np.uint8).transpose(1, 0, 2)[::-1])
    panels.append(picture.resize(size, Image.NEAREST))
canvas = Image.new("RGB", (sum(p.width for p in panels) + 8, max(p.height for p in panels)))
left = 0
for p in panels:
    canvas.paste(p, (left, (canvas.height - p.height) // 2))
    left += p.width + 4
canvas.save(sys.argv[2])
