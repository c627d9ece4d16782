"""Peer: keep the voxels where a mask on the same grid is above 0.5, with
nibabel + numpy."""
import sys

import nibabel as nib
import numpy as np

src, mask, dst = sys.argv[1:4]
img = nib.load(src)
data = np.asanyarray(img.dataobj)
inside = np.asanyarray(nib.load(mask).dataobj) > 0.5
out = np.where(inside, data, 0).astype(data.dtype)
nib.save(nib.Nifti1Image(out, img.affine, img.header), dst)
