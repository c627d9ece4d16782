"""roi-cutout: the usage screen, the strict 0.5 test on the mapped mask, every
frame masked by frame 0 of the mask, masks on other grids, and the input's
geometry kept."""
import math

import numpy as np
import pytest

from conftest import OBLIQUE, load, run, save
from grid_sampling import finer, flipped, sample



def test_strict_threshold_every_frame_mask_frame_zero(tmp):
    # Mask values on the input's grid; only > 0.5 keeps, NaN does not.
    mvals = [0.7, 1, 2, 255, 0.5, 0.4999, 0, -3, math.nan, 0.5000001]
    keep = [True, True, True, True, False, False, False, False, False, True]
    frame1 = np.ones(len(mvals))  # a second mask frame that must be ignored
    mask = np.stack([np.array(mvals), frame1], axis=-1).reshape(len(mvals), 1, 1, 2)
    data = np.array([[v * (t + 1) for t in range(3)]
                     for v in [5, -2, math.nan, 7.25, 9, 9, 9, 9, 9, math.nan]])
    src = save(tmp / "in.nii", data.reshape(len(mvals), 1, 1, 3), OBLIQUE, dtype=np.float64)
    msk = save(tmp / "mask.nii.gz", mask, OBLIQUE, dtype=np.float64)
    proc = run("roi-cutout", src, msk, tmp / "out.nii.gz")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, affine, _ = load(tmp / "out.nii.gz")
    assert out.shape == (len(mvals), 1, 1, 3)
    for x, k in enumerate(keep):
        for t in range(3):
            want = data[x, t] if k else 0.0
            got = out[x, 0, 0, t]
            assert got == want or (math.isnan(want) and math.isnan(got)), (x, t, want, got)
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def blocky_mask(shape, seed):
    """A random 0/1 mask on the input's grid."""
    return (np.random.default_rng(seed).random(shape) > 0.5).astype(np.uint8)


def shifted(affine, voxels):
    """The affine of the same grid moved by whole voxels."""
    out = affine.copy()
    out[:3, 3] += affine[:3, :3] @ np.asarray(voxels, float)
    return out


# Masks that hold the same content as a mask on the input's grid, stored on
# other grids: each case gives (mask data, mask affine) from (coarse, affine).
MASK_GRIDS = {
    "same grid": lambda m, a: (m, a),
    "twice finer": lambda m, a: (m.repeat(2, 0).repeat(2, 1).repeat(2, 2), finer(a, 2)),
    "three times finer": lambda m, a: (m.repeat(3, 0).repeat(3, 1).repeat(3, 2), finer(a, 3)),
    "flipped x (other handedness)": lambda m, a: flipped(m, a, 0),
    "flipped y and z": lambda m, a: flipped(*flipped(m, a, 1), 2),
    "moved by (2, -1, 1) voxels, partly outside": lambda m, a: (m, shifted(a, (2, -1, 1))),
}


@pytest.mark.parametrize("grid", MASK_GRIDS)
@pytest.mark.parametrize("affine", [OBLIQUE, np.diag([-1.0, 2.0, 0.5, 1.0])],
                         ids=["oblique", "left-handed"])
def test_masks_on_other_grids(tmp, grid, affine):
    shape = (6, 5, 4)
    data = np.random.default_rng(3).integers(1, 1000, size=shape + (2,)).astype(np.int16)
    mdata, maff = MASK_GRIDS[grid](blocky_mask(shape, 4), affine)
    src = save(tmp / "in.nii.gz", data, affine)
    msk = save(tmp / "mask.nii", mdata, maff)
    proc = run("roi-cutout", src, msk, tmp / "out.nii")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, out_affine, _ = load(tmp / "out.nii")
    inside = sample(mdata, maff, shape, affine) > 0.5
    want = np.where(inside[..., None], data, 0)
    assert out.shape == data.shape
    bad = np.argwhere(out != want)
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: want {want[tuple(bad[0])]}, got {out[tuple(bad[0])]}"
    np.testing.assert_allclose(out_affine, affine, atol=1e-6)


def test_mask_outside_the_field_gives_zeros(tmp):
    data = np.arange(1, 25).reshape(4, 3, 2)
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.int16)
    far = OBLIQUE.copy()
    far[:3, 3] += 500
    msk = save(tmp / "mask.nii", np.ones((5, 5, 5)), far, dtype=np.uint8)
    assert run("roi-cutout", src, msk, tmp / "out.nii").returncode == 0
    out, affine, _ = load(tmp / "out.nii")
    assert out.shape == data.shape and (out == 0).all()
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)
