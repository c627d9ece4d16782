"""Peer: advise-slab with nibabel. Reads the stack (voxels too, so that a
truncated file is refused) and prints 2.5 for slices up to 2.6 mm (as printed
to six significant digits), else the thickness (length of the affine's z
column)."""
import sys

import nibabel as nib
import numpy as np

img = nib.load(sys.argv[1])
np.asanyarray(img.dataobj)
dz = float(np.linalg.norm(img.affine[:3, 2]))
print("%g" % (dz if float(f"{dz:.6g}") > 2.6 else 2.5))
