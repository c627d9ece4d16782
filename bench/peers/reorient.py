"""Peer: reorient to an axis code with nibabel (as_reoriented, no
interpolation) and save."""
import sys

import nibabel as nib
from nibabel.orientations import axcodes2ornt, io_orientation, ornt_transform

src, dst, code = sys.argv[1:4]
img = nib.load(src)
transform = ornt_transform(io_orientation(img.affine), axcodes2ornt(tuple(code)))
nib.save(img.as_reoriented(transform), dst)
