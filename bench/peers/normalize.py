"""Peer: normalize with nibabel + numpy. Statistics from the finite voxels
inside a mask on the same grid, clipped to two percentiles (numpy's
default); every voxel as (v - mean) / std, stored as float32."""
import sys

import nibabel as nib
import numpy as np

src, mask, dst, low, high = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
img = nib.load(src)
data = np.asanyarray(img.dataobj).astype(np.float64)
inside = np.asanyarray(nib.load(mask).dataobj) > 0.5
sel = data[inside & np.isfinite(data)]
lo, hi = np.percentile(sel, [low, high])
data = np.clip(data, lo, hi)
sel = np.clip(sel, lo, hi)
out = ((data - sel.mean()) / sel.std()).astype(np.float32)
nib.save(nib.Nifti1Image(out, img.affine), dst)
