"""Peer: set the voxels of A whose world position falls on a voxel of B that
holds a value to a padding value (nearest voxel of B, halves away from
zero), with nibabel + numpy, one slice at a time."""
import sys

import nibabel as nib
import numpy as np

src, other, dst = sys.argv[1:4]
value, padding = float(sys.argv[4]), float(sys.argv[5])
img, ref = nib.load(src), nib.load(other)
data = np.asanyarray(img.dataobj)
lookup = np.asanyarray(ref.dataobj)
# Keep the stored type when it holds the padding value exactly.
exact = np.array(padding).astype(data.dtype) == padding if data.dtype.kind in "iu" else True
out = np.array(data, dtype=data.dtype if exact else np.float64)
to_b = np.linalg.inv(ref.affine) @ img.affine
nx, ny, nz = data.shape[:3]
x, y = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
for z in range(nz):
    ijk = [to_b[r, 0] * x + to_b[r, 1] * y + to_b[r, 2] * z + to_b[r, 3] for r in range(3)]
    i, j, k = (np.trunc(c + np.copysign(0.5, c)).astype(np.int64) for c in ijk)
    inside = ((i >= 0) & (i < lookup.shape[0]) & (j >= 0) & (j < lookup.shape[1])
              & (k >= 0) & (k < lookup.shape[2]))
    hit = np.zeros_like(inside)
    hit[inside] = lookup[i[inside], j[inside], k[inside]] == value
    out[:, :, z][hit] = padding
result = nib.Nifti1Image(out, img.affine, img.header)
result.set_data_dtype(out.dtype)
nib.save(result, dst)
