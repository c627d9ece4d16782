"""Peer: hemi-split with nibabel + numpy. Frame 0 labels 4, 6, 8, 15, 17 -> 1,
3, 5, 7, 14, 16 -> 2, everything else 0."""
import sys

import nibabel as nib
import numpy as np

src, dst = sys.argv[1], sys.argv[2]
img = nib.load(src)
data = np.asanyarray(img.dataobj)
frame = data if data.ndim == 3 else data.reshape(data.shape[:3] + (-1,))[..., 0]
out = np.zeros(data.shape, np.uint8)
lab = out if data.ndim == 3 else out.reshape(out.shape[:3] + (-1,))[..., 0]
lab[np.isin(frame, [4, 6, 8, 15, 17])] = 1
lab[np.isin(frame, [3, 5, 7, 14, 16])] = 2
nib.save(nib.Nifti1Image(out, img.affine, img.header), dst)
