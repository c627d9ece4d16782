"""Peer: set NaN, negative and too-large (abs) voxels to 0 and rewrite the
file in place, with nibabel + numpy."""
import sys

import nibabel as nib
import numpy as np

path, t = sys.argv[1], float(sys.argv[2])
img = nib.load(path)
data = np.array(img.dataobj)  # a copy: the file is about to be replaced
data[np.isnan(data) | (np.abs(data) > t) | (data < 0)] = 0
nib.save(nib.Nifti1Image(data, img.affine, img.header), path)
