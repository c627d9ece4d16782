"""Peer: advise-spacing with nibabel. Reads the stack (voxels too, so that a
truncated file is refused) and prints 0.7 below 1 mm slices, 0.8 from 1 to
1.5 mm, 1.2 above (thickness: length of the affine's z column, to six
significant digits)."""
import sys

import nibabel as nib
import numpy as np

img = nib.load(sys.argv[1])
np.asanyarray(img.dataobj)
dz = float(f"{np.linalg.norm(img.affine[:3, 2]):.6g}")
print("%g" % (0.7 if dz < 1.0 else 1.2 if dz > 1.5 else 0.8))
