"""Peer: add a margin of m zero voxels on both sides of x, y and z, keeping
world positions, with nibabel + numpy."""
import sys

import nibabel as nib
import numpy as np

src, dst, m = sys.argv[1], sys.argv[2], int(sys.argv[3])
img = nib.load(src)
data = np.asanyarray(img.dataobj)
out = np.pad(data, [(m, m)] * 3 + [(0, 0)] * (data.ndim - 3))
affine = img.affine.copy()
affine[:3, 3] -= affine[:3, :3] @ [m, m, m]
nib.save(nib.Nifti1Image(out, affine, img.header), dst)
