"""Peer: reference-copy with nibabel + numpy. Each voxel of the reference grid
takes the input voxel nearest to its world position (halves away from zero),
0 where the input does not reach, every frame; written as folder / the
reference's name up to ".nii" + suffix + its ending, and that name printed."""
import os
import sys

import nibabel as nib
import numpy as np

ref_path, src, suffix, folder = sys.argv[1:5]
dot = ref_path.find(".nii")
dst = folder + "/" + os.path.basename(ref_path[:dot]) + suffix + ref_path[dot:]
ref, img = nib.load(ref_path), nib.load(src)
data = np.asanyarray(img.dataobj)
out = np.zeros(ref.shape[:3] + data.shape[3:], data.dtype)
to_input = np.linalg.inv(img.affine) @ ref.affine
nx, ny, nz = ref.shape[:3]
x, y = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
for z in range(nz):
    ijk = [to_input[r, 0] * x + to_input[r, 1] * y + to_input[r, 2] * z + to_input[r, 3] for r in range(3)]
    i, j, k = (np.trunc(c + np.copysign(0.5, c)).astype(np.int64) for c in ijk)
    inside = ((i >= 0) & (i < data.shape[0]) & (j >= 0) & (j < data.shape[1])
              & (k >= 0) & (k < data.shape[2]))
    out[:, :, z][inside] = data[i[inside], j[inside], k[inside]]
nib.save(nib.Nifti1Image(out, ref.affine, img.header), dst)
print(dst)
