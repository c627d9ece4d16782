"""Deterministic 256^3 benchmark inputs: an int16 head-like scan (structure
plus scanner-like noise, so it compresses like a real one), a label map with
labels 0..36, and a binary brain mask."""
import os

import nibabel as nib
import numpy as np

N = 256


def make(folder, n=N):
    """Writes head, labels and mask (n^3) as .nii.gz and .nii into folder (once)."""
    os.makedirs(folder, exist_ok=True)
    names = {k: {ext: os.path.join(folder, k + ext) for ext in (".nii.gz", ".nii")}
             for k in ("vol", "labels", "mask")}
    if all(os.path.exists(p) for d in names.values() for p in d.values()):
        return names
    rng = np.random.default_rng(2026)
    ax = np.linspace(-1, 1, n, dtype=np.float32)
    x, y, z = np.meshgrid(ax, ax, ax, indexing="ij")
    r_head = (x / 0.80) ** 2 + (y / 0.92) ** 2 + (z / 0.85) ** 2
    r_brain = (x / 0.68) ** 2 + (y / 0.80) ** 2 + (z / 0.72) ** 2
    folds = np.sin(40 * x) * np.sin(33 * y) * np.sin(29 * z)
    vol = np.zeros((n, n, n), np.float32)
    vol[r_head <= 1] = 300
    vol[(r_head <= 0.88) & (r_brain > 1)] = 80
    brain = r_brain <= 1
    vol[brain] = 600 + 250 * folds[brain]
    vol += rng.normal(0, 15, vol.shape).astype(np.float32) * (r_head <= 1.1)
    vol = np.clip(vol, 0, 4000).astype(np.int16)

    by = np.clip(((y + 0.8) / 1.6 * 6).astype(int), 0, 5)
    bz = np.clip(((z + 0.72) / 1.44 * 3).astype(int), 0, 2)
    labels = np.where(brain, 1 + by * 6 + bz * 2 + (x > 0), 0).astype(np.int16)  # 1..36
    mask = brain.astype(np.uint8)

    affine = np.diag([1.0, 1.0, 1.0, 1.0])
    affine[:3, 3] = -(n - 1) / 2
    for key, data in (("vol", vol), ("labels", labels), ("mask", mask)):
        img = nib.Nifti1Image(data, affine)
        for path in names[key].values():
            nib.save(img, path)
    return names
