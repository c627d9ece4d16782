"""Peer: centre a volume in a square (x, y) or, for mode 3, cubic (x, y, z)
grid of zeros, voxel for voxel, with nibabel + numpy. An odd spare voxel goes
after the image; the grid centre keeps its world position."""
import sys

import nibabel as nib
import numpy as np

src, dst, mode = sys.argv[1], sys.argv[2], int(sys.argv[3])
img = nib.load(src)
data = np.asanyarray(img.dataobj)
shape = np.array(data.shape[:3])
edge = max(shape) if mode == 3 else max(shape[:2])
new = np.array([edge, edge, edge if mode == 3 else shape[2]])
before = (new - shape) // 2
out = np.pad(data, [(b, n - s - b) for b, n, s in zip(before, new, shape)] + [(0, 0)] * (data.ndim - 3))
affine = img.affine.copy()
affine[:3, 3] += affine[:3, :3] @ ((shape - 1) / 2 - (new - 1) / 2)
nib.save(nib.Nifti1Image(out, affine, img.header), dst)
