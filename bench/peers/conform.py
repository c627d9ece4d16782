"""Peer: resample a volume onto a RAS grid of voxel size s centred on it,
with the fewest voxels that hold its whole field (the corners of its voxels),
linear or nearest, zero outside, with nibabel's resample_from_to (scipy)."""
import sys

import nibabel as nib
import numpy as np
from nibabel.processing import resample_from_to

src, dst, s, linear = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4] == "linear"
img = nib.load(src)
A = img.affine
n = np.array(img.shape[:3])
corners = np.array([[(i >> k & 1) * n[k] - 0.5 for k in range(3)] for i in range(8)]) @ A[:3, :3].T
extent = (corners.max(axis=0) - corners.min(axis=0)) / s
whole = np.round(extent)
shape = np.maximum(1, np.where(np.abs(extent - whole) <= 1e-3, whole, np.ceil(extent))).astype(int)
centre = A[:3, :3] @ ((n - 1) / 2) + A[:3, 3]
B = np.diag([s, s, s, 1.0])
B[:3, 3] = centre - s * (shape - 1) / 2
out = resample_from_to(img, (tuple(shape), B), order=1 if linear else 0, mode="constant", cval=0.0)
data = np.asanyarray(out.dataobj)
nib.save(nib.Nifti1Image(data.astype(np.float32) if linear else data.astype(img.get_data_dtype()), B), dst)
