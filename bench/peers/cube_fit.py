"""Peer: sample a volume onto an N^3 cube of isotropic voxels centred on it
(edge 1.01 x largest grid dimension x smallest voxel size), nearest neighbour
or linear, zero outside, with nibabel + numpy + scipy."""
import sys

import nibabel as nib
import numpy as np
from scipy import ndimage

src, dst, n, linear = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) >= 1
img = nib.load(src)
data = np.asanyarray(img.dataobj).astype(np.float64)
A = img.affine
sizes = np.sqrt((A[:3, :3] ** 2).sum(axis=0))
s = max(data.shape[:3]) * min(100000.0, *sizes) * 1.01 / n
axes = A[:3, :3] / sizes
centre = A[:3, :3] @ ((np.array(data.shape[:3]) - 1) / 2) + A[:3, 3]
B = np.eye(4)
B[:3, :3] = axes * s
B[:3, 3] = centre - B[:3, :3] @ np.full(3, (n - 1) / 2)
M = np.linalg.inv(A) @ B  # cube index -> input index
out = ndimage.affine_transform(data, M[:3, :3], M[:3, 3], output_shape=(n, n, n),
                               order=1 if linear else 0, mode="constant", cval=0.0)
nib.save(nib.Nifti1Image(out.astype(np.float32), B), dst)
