"""Peer: swap-parcel with nibabel + numpy. In the interior of frame 0, voxels
holding the label to replace where the reference (same voxel indices, frame
0) holds the reference label take the reference label; all else unchanged."""
import sys

import nibabel as nib
import numpy as np

src, other, dst = sys.argv[1:4]
ref_label, old = int(sys.argv[4]), int(sys.argv[5])
img = nib.load(src)
data = np.array(img.dataobj)  # a copy, changed in place
ref = np.asanyarray(nib.load(other).dataobj)
ref = ref if ref.ndim <= 3 else ref.reshape(ref.shape[:3] + (-1,))[..., 0]
if any(r < s for r, s in zip(ref.shape + (1, 1), data.shape[:3])):
    sys.exit(f"{other}: grid smaller than the input grid")
stored = data.dtype
if stored.kind in "iu" and not np.iinfo(stored).min <= ref_label <= np.iinfo(stored).max:
    data = data.astype(np.float64)  # the label does not fit: stored in the narrowest type that holds all
frame = data if data.ndim <= 3 else data.reshape(data.shape[:3] + (-1,))[..., 0]
X, Y, Z = frame.shape
inner = frame[1:-1, 1:-1, 1:-1]
inner[(inner == old) & (ref[1:X - 1, 1:Y - 1, 1:Z - 1] == ref_label)] = ref_label
if data.dtype != stored:
    stored = next(t for t in (np.uint8, np.int16, np.uint16, np.int32, np.float32, np.float64)
                  if np.array_equal(data.astype(t).astype(np.float64), data))
result = nib.Nifti1Image(data.astype(stored), img.affine, img.header)
result.set_data_dtype(stored)
nib.save(result, dst)
