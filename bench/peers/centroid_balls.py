"""Peer: centroid-balls with nibabel + numpy. Keeps the 29 landmark labels in
the interior of frame 0, then replaces each, in ascending order, by a ball of
radius 4 (offsets -4..3 on each axis) at its rounded centroid."""
import sys

import nibabel as nib
import numpy as np

LANDMARKS = list(range(1, 23)) + [27, 28, 29, 32, 33, 35, 36]
R = 4

src, dst = sys.argv[1], sys.argv[2]
img = nib.load(src)
data = np.asanyarray(img.dataobj)
frame = data if data.ndim == 3 else data.reshape(data.shape[:3] + (-1,))[..., 0]
out = np.zeros(data.shape, np.uint8)
lab = out if data.ndim == 3 else out.reshape(out.shape[:3] + (-1,))[..., 0]

inner = frame[1:-1, 1:-1, 1:-1]
keep = np.isin(inner, LANDMARKS)
lab[1:-1, 1:-1, 1:-1][keep] = inner[keep]

off = np.arange(-R, R)
dx, dy, dz = np.meshgrid(off, off, off, indexing="ij")
ball = np.stack([dx, dy, dz], -1)[dx * dx + dy * dy + dz * dz <= R * R]
shape = np.array(lab.shape)
for label in LANDMARKS:
    where = np.nonzero(lab == label)
    if where[0].size == 0:
        continue
    lab[where] = 0
    centre = np.floor(np.array([w.mean() for w in where]) + 0.5).astype(int)
    pts = ball + centre
    pts = pts[((pts >= 0) & (pts < shape)).all(1)]
    lab[pts[:, 0], pts[:, 1], pts[:, 2]] = label

nib.save(nib.Nifti1Image(out, img.affine, img.header), dst)
