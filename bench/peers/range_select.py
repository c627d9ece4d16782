"""Peer: range-select with nibabel + numpy. Interior voxels of frame 0 with
start - 1 < v < end + 1 -> 1, all others 0."""
import sys

import nibabel as nib
import numpy as np

src, dst, start, end = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
img = nib.load(src)
data = np.asanyarray(img.dataobj)
frame = data if data.ndim == 3 else data.reshape(data.shape[:3] + (-1,))[..., 0]
out = np.zeros(data.shape, np.uint8)
lab = out if data.ndim == 3 else out.reshape(out.shape[:3] + (-1,))[..., 0]
inner = frame[1:-1, 1:-1, 1:-1]
lab[1:-1, 1:-1, 1:-1] = (start - 1 < inner) & (inner < end + 1)
nib.save(nib.Nifti1Image(out, img.affine, img.header), dst)
