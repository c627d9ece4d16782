"""Peer: binary threshold with nibabel + numpy (voxels below t -> 0, else 1)."""
import sys

import nibabel as nib
import numpy as np

src, dst, t = sys.argv[1], sys.argv[2], float(sys.argv[3])
img = nib.load(src)
data = np.asanyarray(img.dataobj)
out = (~(data < t)).astype(np.uint8)
nib.save(nib.Nifti1Image(out, img.affine, img.header), dst)
