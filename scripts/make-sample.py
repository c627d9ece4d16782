#!/usr/bin/python3
"""Makes the sample volume shipped in sample/: a small synthetic head scan
(96^3 int16, 2 mm voxels, slightly oblique) and a label map on the same grid
with labels 1..36 split into left and right halves. Deterministic."""
import os
import sys

import nibabel as nib
import numpy as np

N = 96
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../sample")
os.makedirs(out, exist_ok=True)
rng = np.random.default_rng(7)

z, y, x = np.meshgrid(*(np.linspace(-1, 1, N),) * 3, indexing="ij")
x, z = z, x  # array axes are (x, y, z)
r_head = (x / 0.80) ** 2 + (y / 0.92) ** 2 + (z / 0.85) ** 2
r_brain = (x / 0.68) ** 2 + (y / 0.80) ** 2 + (z / 0.72) ** 2
r_vent = ((np.abs(x) - 0.12) / 0.08) ** 2 + (y / 0.30) ** 2 + ((z - 0.05) / 0.15) ** 2

head = np.zeros((N, N, N))
head[r_head <= 1] = 300                       # scalp
head[(r_head <= 0.88) & (r_brain > 1)] = 80   # skull
folds = 0.5 + 0.5 * np.sin(14 * x) * np.sin(11 * y) * np.sin(9 * z)
head[r_brain <= 1] = 500 + 250 * folds[r_brain <= 1]  # grey/white pattern
head[r_vent <= 1] = 150                       # ventricles
head += rng.normal(0, 12, head.shape) * (r_head <= 1.05)
head = np.clip(head, 0, None).astype(np.int16)

# Labels: the brain cut into a 3 x 3 x 2 grid of parcels per hemisphere.
labels = np.zeros((N, N, N), np.int16)
inside = r_brain <= 1
by = np.clip(((y + 0.8) / 1.6 * 3).astype(int), 0, 2)
bz = np.clip(((z + 0.72) / 1.44 * 3).astype(int), 0, 2)
front = (x > 0).astype(int)
parcel = 1 + by * 6 + bz * 2 + front          # 1..18
parcel = np.where(parcel >= 9, parcel + 18, parcel)  # keep the label set sparse: 1..8, 27..36
labels[inside] = parcel[inside]
labels[r_vent <= 1] = 4

c, s = np.cos(0.1), np.sin(0.1)
affine = np.array([[-2.0 * c, 0, 2.0 * s, 95.0],
                   [0, 2.0, 0, -110.0],
                   [2.0 * s, 0, 2.0 * c, -80.0],
                   [0, 0, 0, 1]])
for name, data in (("head", head), ("labels", labels)):
    img = nib.Nifti1Image(data, affine)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, os.path.join(out, name + ".nii.gz"))
    print("wrote", os.path.join(out, name + ".nii.gz"))
