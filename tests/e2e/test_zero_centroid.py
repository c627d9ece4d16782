"""zero-centroid: the usage screen, the centroid of the mapped mask moved to
world (0, 0, 0), the strict 0.5 test, voxels and frames unchanged, and an
empty mask refused."""
import math

import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save
from grid_sampling import finer, flipped



SHAPE = (7, 6, 5)


@pytest.mark.parametrize("voxels, centroid", [
    ({(3, 2, 1): 1}, (3, 2, 1)),
    ({(2, 4, 3): 1, (3, 4, 3): 1}, (2.5, 4, 3)),                  # not rounded
    ({(0, 0, 0): 0.5, (6, 5, 4): 0.51, (6, 1, 2): 255}, (6, 3, 3)),  # 0.5 is outside
    ({(1, 1, 1): math.nan, (5, 2, 0): 2, (1, 2, 4): -1, (3, 3, 3): 0.7}, (4, 2.5, 1.5)),
])
@pytest.mark.parametrize("affine", [OBLIQUE, np.diag([-1.5, 2.0, 0.5, 1.0])],
                         ids=["oblique", "left-handed"])
def test_centroid_lands_at_world_zero(tmp, voxels, centroid, affine):
    mask = np.zeros(SHAPE)
    for ijk, v in voxels.items():
        mask[ijk] = v
    data = np.random.default_rng(5).normal(0, 100, size=SHAPE + (3,))
    src = save(tmp / "in.nii.gz", data, affine, dtype=np.float64)
    msk = save(tmp / "mask.nii", mask, affine, dtype=np.float32)
    proc = run("zero-centroid", src, msk, tmp / "out.nii")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, out_affine, _ = load(tmp / "out.nii")
    np.testing.assert_allclose(out_affine @ [*centroid, 1], [0, 0, 0, 1], atol=1e-4)
    np.testing.assert_allclose(out_affine[:3, :3], affine[:3, :3], atol=1e-6)
    assert out.shape == data.shape and (out == data).all()   # every frame, unchanged


@pytest.mark.parametrize("grid", ["twice finer", "flipped x and moved"])
def test_mask_on_another_grid(tmp, grid):
    mask = np.zeros(SHAPE, np.uint8)
    mask[1:4, 2:4, 1:5] = 1  # centroid (2, 2.5, 2.5) on the image's grid
    if grid == "twice finer":
        mdata, maff = mask.repeat(2, 0).repeat(2, 1).repeat(2, 2), finer(OBLIQUE, 2)
    else:
        mdata, maff = flipped(np.pad(mask, ((0, 3), (2, 0), (0, 0))),
                              OBLIQUE @ np.array([[1, 0, 0, 0], [0, 1, 0, -2],
                                                  [0, 0, 1, 0], [0, 0, 0, 1.0]]), 0)
    src = save(tmp / "in.nii", np.ones(SHAPE), OBLIQUE, dtype=np.int16)
    msk = save(tmp / "mask.nii.gz", mdata, maff)
    assert run("zero-centroid", src, msk, tmp / "out.nii.gz").returncode == 0
    _, out_affine, _ = load(tmp / "out.nii.gz")
    np.testing.assert_allclose(out_affine @ [2, 2.5, 2.5, 1], [0, 0, 0, 1], atol=1e-4)


@pytest.mark.parametrize("mask_value", [0, 0.5, -4, math.nan])
def test_mask_without_voxels_above_half_is_an_error(tmp, mask_value):
    src = save(tmp / "in.nii", np.ones(SHAPE), OBLIQUE, dtype=np.int16)
    msk = save(tmp / "mask.nii", np.full(SHAPE, mask_value), OBLIQUE, dtype=np.float32)
    before = files_in(tmp)
    proc = run("zero-centroid", src, msk, tmp / "out.nii")
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr == (f"zero-centroid: error: {msk}: no mask voxel above 0.5 on the grid "
                           f"of {src}\n")
    assert files_in(tmp) == before


def test_mask_outside_the_image_is_an_error(tmp):
    far = OBLIQUE.copy()
    far[:3, 3] += 1000
    src = save(tmp / "in.nii", np.ones(SHAPE), OBLIQUE, dtype=np.int16)
    msk = save(tmp / "mask.nii", np.ones(SHAPE), far, dtype=np.uint8)
    proc = run("zero-centroid", src, msk, tmp / "out.nii")
    assert proc.returncode == 2 and "no mask voxel above 0.5" in proc.stderr
    assert not (tmp / "out.nii").exists()
