"""Peer: components with nibabel + scipy.ndimage.label. Frame 0 above 0,
connectivity 6, 18 or 26; components numbered by size, largest first (ties
by first voxel in file order), or with "largest" a 0/1 mask of the largest."""
import sys

import nibabel as nib
import numpy as np
from scipy import ndimage

src, dst, connectivity = sys.argv[1], sys.argv[2], int(sys.argv[3])
largest = len(sys.argv) > 4 and sys.argv[4] == "largest"
img = nib.load(src)
data = np.asanyarray(img.dataobj)
frame = data if data.ndim == 3 else data.reshape(data.shape[:3] + (-1,))[..., 0]
rank = {6: 1, 18: 2, 26: 3}[connectivity]
# Transposed, scipy numbers components in the file's order (x fastest).
raw, n = ndimage.label(frame.T > 0, ndimage.generate_binary_structure(3, rank))
raw = raw.T
sizes = np.bincount(raw.ravel(), minlength=n + 1)[1:]
order = np.argsort(-sizes, kind="stable")
number = np.zeros(n + 1, np.int64)
number[order + 1] = np.arange(1, n + 1)
out = number[raw]
if largest:
    out = (out == 1).astype(np.uint8)
else:
    out = out.astype(np.uint8 if n <= 255 else np.int16 if n <= 32767 else np.int32)
nib.save(nib.Nifti1Image(out, img.affine), dst)
