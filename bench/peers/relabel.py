"""Peer: relabel with nibabel + numpy. Labels mapped through a text table
of "from to" pairs (a header line first), unlisted labels kept; every frame."""
import sys

import nibabel as nib
import numpy as np

src, dst, table = sys.argv[1:4]
pairs = np.loadtxt(table, skiprows=1, dtype=np.int64, ndmin=2)
img = nib.load(src)
data = np.asanyarray(img.dataobj).astype(np.int64)
labels, inverse = np.unique(data, return_inverse=True)
mapping = dict(zip(pairs[:, 0].tolist(), pairs[:, 1].tolist()))
new = np.array([mapping.get(v, v) for v in labels.tolist()], np.int64)
out = new[inverse].reshape(data.shape)
dtype = np.uint8 if out.min() >= 0 and out.max() <= 255 else np.int16 if abs(out).max() <= 32767 else np.int32
nib.save(nib.Nifti1Image(out.astype(dtype), img.affine), dst)
