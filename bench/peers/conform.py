"""Peer: resample a volume onto a RAS grid of voxel size s centred on it,
with the fewest voxels that hold its whole field (the corners of its voxels),
zero outside, with nibabel's resample_from_to (scipy): linear (order 1),
nearest (order 0), cubic (order 3, scipy's spline prefilter) or label (each
label's indicator sampled at order 1, the label of the largest weight,
the lower on a tie)."""
import sys

import nibabel as nib
import numpy as np
from nibabel.processing import resample_from_to

src, dst, s, mode = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
img = nib.load(src)
A = img.affine
n = np.array(img.shape[:3])
corners = np.array([[(i >> k & 1) * n[k] - 0.5 for k in range(3)] for i in range(8)]) @ A[:3, :3].T
extent = (corners.max(axis=0) - corners.min(axis=0)) / s
whole = np.round(extent)
shape = np.maximum(1, np.where(np.abs(extent - whole) <= 1e-3, whole, np.ceil(extent))).astype(int)
centre = A[:3, :3] @ ((n - 1) / 2) + A[:3, 3]
B = np.diag([s, s, s, 1.0])
B[:3, 3] = centre - s * (shape - 1) / 2
if mode == "label":
    data = np.asanyarray(img.dataobj)
    labels = np.unique(data)
    best = np.full(tuple(shape), -1.0, np.float32)
    out = np.zeros(tuple(shape), data.dtype)
    for label in labels:  # ascending: a tie keeps the lower label
        indicator = nib.Nifti1Image((data == label).astype(np.float32), A)
        weight = np.asanyarray(resample_from_to(indicator, (tuple(shape), B), order=1, mode="constant",
                                                cval=0.0).dataobj)
        heavier = weight > best
        out[heavier], best[heavier] = label, weight[heavier]
    nib.save(nib.Nifti1Image(out, B), dst)
else:
    order = {"nearest": 0, "linear": 1, "cubic": 3}[mode]
    out = resample_from_to(img, (tuple(shape), B), order=order, mode="constant", cval=0.0)
    data = np.asanyarray(out.dataobj)
    nib.save(nib.Nifti1Image(data.astype(img.get_data_dtype()) if order == 0 else data.astype(np.float32), B), dst)
