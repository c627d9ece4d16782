"""Peer: shift an image's origin so that the centroid of a mask's voxels
above 0.5 (frame 0, put on the image's grid by nearest voxel through world
space, halves away from zero) lies at world (0, 0, 0), voxels unchanged, with
nibabel + numpy, one slice at a time."""
import sys

import nibabel as nib
import numpy as np

src, other, dst = sys.argv[1:4]
img, ref = nib.load(src), nib.load(other)
mask = np.asanyarray(ref.dataobj)
mask = mask if mask.ndim <= 3 else mask.reshape(mask.shape[:3] + (-1,))[..., 0]
to_mask = np.linalg.inv(ref.affine) @ img.affine
nx, ny, nz = img.shape[:3]
x, y = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
count, sums = 0, np.zeros(3)
for z in range(nz):
    ijk = [to_mask[r, 0] * x + to_mask[r, 1] * y + to_mask[r, 2] * z + to_mask[r, 3] for r in range(3)]
    i, j, k = (np.trunc(c + np.copysign(0.5, c)).astype(np.int64) for c in ijk)
    inside = ((i >= 0) & (i < mask.shape[0]) & (j >= 0) & (j < mask.shape[1])
              & (k >= 0) & (k < mask.shape[2]))
    hit = np.zeros_like(inside)
    hit[inside] = mask[i[inside], j[inside], k[inside]] > 0.5
    n = int(hit.sum())
    count += n
    sums += [x[hit].sum(), y[hit].sum(), z * n]
if count == 0:
    sys.exit(f"{other}: no mask voxel above 0.5 on the grid of {src}")
affine = img.affine.copy()
affine[:3, 3] -= affine[:3, :3] @ (sums / count) + affine[:3, 3]
nib.save(nib.Nifti1Image(np.asanyarray(img.dataobj), affine, img.header), dst)
