"""Peer: cut a volume down to the box of a mask's voxels above 0 (the mask
on the same grid), keeping world positions, with nibabel + numpy."""
import sys

import nibabel as nib
import numpy as np

src, mask, dst = sys.argv[1:4]
img = nib.load(src)
where = np.argwhere(np.asanyarray(nib.load(mask).dataobj) > 0)
lo, hi = where.min(axis=0), where.max(axis=0) + 1
data = np.asanyarray(img.dataobj)[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]]
affine = img.affine.copy()
affine[:3, 3] += affine[:3, :3] @ lo
nib.save(nib.Nifti1Image(data, affine, img.header), dst)
