"""square-frame: the usage screen, the grids and offsets of XY and XYZ mode,
every frame copied, and the geometry of the new grid."""
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save



@pytest.mark.parametrize("shape, mode, out_shape, offsets", [
    ((3, 5, 2), "2", (5, 5, 2), (1, 0, 0)),
    ((4, 7, 1), "2", (7, 7, 1), (1, 0, 0)),
    ((10, 8, 20), "3", (20, 20, 20), (5, 6, 0)),
    ((10, 8, 20), "2", (10, 10, 20), (0, 1, 0)),
    ((6, 6, 4), "3", (6, 6, 6), (0, 0, 1)),
    ((5, 5, 5), "3", (5, 5, 5), (0, 0, 0)),
    ((6, 6, 4), "0", (6, 6, 4), (0, 0, 0)),
    ((6, 6, 4), "4", (6, 6, 4), (0, 0, 0)),
    ((6, 6, 4), "-3", (6, 6, 4), (0, 0, 0)),
    ((6, 6, 4), "+3", (6, 6, 6), (0, 0, 1)),
    ((3, 5, 2, 3), "2", (5, 5, 2, 3), (1, 0, 0)),  # every frame, same offsets
    ((2, 3, 5, 2), "3", (5, 5, 5, 2), (1, 1, 0)),
])
def test_grid_and_offsets(tmp, shape, mode, out_shape, offsets):
    data = np.arange(1, np.prod(shape) + 1).reshape(shape).astype(np.int16)
    src = save(tmp / "in.nii.gz", data, OBLIQUE)
    proc = run("square-frame", src, tmp / "out.nii", mode)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, affine, _ = load(tmp / "out.nii")
    expected = np.zeros(out_shape)
    ox, oy, oz = offsets
    expected[ox:ox + shape[0], oy:oy + shape[1], oz:oz + shape[2]] = data
    assert out.shape == out_shape
    bad = np.argwhere(out != expected)
    assert bad.size == 0, f"voxel {tuple(bad[0])}: expected {expected[tuple(bad[0])]}, got {out[tuple(bad[0])]}"
    # Voxel sizes and axes stay; the grid centre keeps its world position.
    np.testing.assert_allclose(affine[:3, :3], OBLIQUE[:3, :3], atol=1e-6)
    centre_in = OBLIQUE @ np.r_[(np.array(shape[:3]) - 1) / 2, 1]
    centre_out = affine @ np.r_[(np.array(out_shape[:3]) - 1) / 2, 1]
    np.testing.assert_allclose(centre_out, centre_in, atol=1e-5)


def test_even_spare_keeps_world_positions(tmp):
    # 4 x 8 x 2 in XY mode: offset 2 on both sides of x, so the data do not move.
    affine = np.diag([0.5, 0.5, 3.0, 1.0])
    affine[:3, 3] = [-7, 4, 11]
    src = save(tmp / "in.nii", np.ones((4, 8, 2)), affine, dtype=np.uint8)
    assert run("square-frame", src, tmp / "out.nii", 2).returncode == 0
    out, out_affine, _ = load(tmp / "out.nii")
    assert out.shape == (8, 8, 2)
    np.testing.assert_allclose(out_affine @ [2, 0, 0, 1], affine @ [0, 0, 0, 1], atol=1e-6)
    np.testing.assert_allclose(np.sqrt((out_affine[:3, :3] ** 2).sum(0)), [0.5, 0.5, 3.0], atol=1e-6)


def test_missing_input_writes_nothing(tmp):
    proc = run("square-frame", tmp / "absent.nii", tmp / "out.nii", 3)
    assert proc.returncode == 2
    assert proc.stderr.startswith("square-frame: error: ") and "absent.nii" in proc.stderr
    assert files_in(tmp) == []
