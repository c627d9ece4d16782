"""fill-where: the usage screen, the match rule, the lookup of B through world
coordinates (other grids, rounding at B's edges), and frames."""
import math

import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save



def translated(x, y=0.0, z=0.0, size=1.0):
    affine = np.diag([size, size, size, 1.0])
    affine[:3, 3] = [x, y, z]
    return affine


def fill(tmp, a, b, threshold, padding, a_affine=None, b_affine=None):
    """Runs fill-where on fixtures a and b; returns the output voxels."""
    pa = save(tmp / "a.nii", a, a_affine, dtype=np.float64)
    pb = save(tmp / "b.nii.gz", b, b_affine, dtype=np.float64)
    proc = run("fill-where", pa, pb, tmp / "out.nii", threshold, padding)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    return load(tmp / "out.nii")


def assert_voxels(out, expected):
    bad = np.argwhere(~((out == expected) | (np.isnan(out) & np.isnan(expected))))
    assert bad.size == 0, f"voxel {tuple(bad[0])}: expected {expected[tuple(bad[0])]}, got {out[tuple(bad[0])]}"


@pytest.mark.parametrize("threshold, padding, matched", [
    # B values: 0, -0.0, 1, 2, nan, inf, 1, 2
    ("1", "99", [2, 6]),
    ("0", "-5.5", [0, 1]),             # -0.0 equals 0
    ("-0", "7", [0, 1]),
    ("nan", "7", []),                  # NaN never matches
    ("inf", "nan", [5]),
    ("3", "7", []),
])
@pytest.mark.parametrize("b_affine", [OBLIQUE, OBLIQUE @ translated(0.25, 0.25, -0.25)],
                         ids=["same grid", "shifted less than half a voxel"])
def test_match_rule(tmp, threshold, padding, matched, b_affine):
    b = np.array([0, -0.0, 1, 2, math.nan, math.inf, 1, 2]).reshape(2, 2, 2, order="F")
    a = np.array([1, 0, 3, 1, 5, 6, 7, 3]).reshape(2, 2, 2, order="F")  # A's own values never match
    out, affine, _ = fill(tmp, a, b, threshold, padding, OBLIQUE, b_affine)
    expected = a.astype(float).ravel(order="F")
    expected[matched] = float(padding)
    assert_voxels(out, expected.reshape(2, 2, 2, order="F"))
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def test_b_covering_part_of_a(tmp):
    # B is 3 x 3 x 3 at world 2..4 inside A's 6 x 6 x 6 at 0..5.
    a = np.arange(216.0).reshape(6, 6, 6)
    out, _, _ = fill(tmp, a, np.ones((3, 3, 3)), 1, -1, np.eye(4), translated(2, 2, 2))
    expected = a.copy()
    expected[2:5, 2:5, 2:5] = -1
    assert_voxels(out, expected)


def test_finer_b(tmp):
    # B has half-size voxels starting at world x = 1: A voxel (x, y, z) falls
    # on B voxel (2x - 2, 2y, 2z), inside B for x = 1..4.
    rng = np.random.default_rng(3)
    b = rng.integers(0, 2, size=(8, 12, 12)).astype(float)
    a = np.full((6, 6, 6), 5.0)
    out, _, _ = fill(tmp, a, b, 1, 0, np.eye(4), translated(1, size=0.5))
    expected = a.copy()
    for x in range(1, 5):
        for y in range(6):
            for z in range(6):
                if b[2 * x - 2, 2 * y, 2 * z] == 1:
                    expected[x, y, z] = 0
    assert_voxels(out, expected)


@pytest.mark.parametrize("shift, b_row, padded", [
    # A voxel x falls on B index x - shift, rounded with halves away from zero.
    (0.4, [1, 1, 1, 1, 1], [0, 1, 2, 3, 4]),    # -0.4 rounds to 0, inside
    (0.5, [1, 1, 1, 1, 1], [1, 2, 3, 4]),       # -0.5 rounds to -1, outside
    (-0.5, [1, 1, 1, 1, 1], [0, 1, 2, 3]),      # 4.5 rounds to 5 = X of B, outside
    (-0.4, [1, 1, 1, 1, 1], [0, 1, 2, 3, 4]),
    (0.5, [0, 1, 0, 0, 0], [1]),                # 0.5 rounds to 1, 1.5 to 2
    (-0.5, [0, 1, 0, 0, 0], [0]),               # 0.5 from x = 0
])
def test_rounding_at_edges_of_b(tmp, shift, b_row, padded):
    a = np.arange(10.0, 15.0).reshape(5, 1, 1)
    b = np.array(b_row, dtype=float).reshape(5, 1, 1)
    out, _, _ = fill(tmp, a, b, 1, 0, np.eye(4), translated(shift))
    expected = a.copy()
    expected[padded] = 0
    assert_voxels(out, expected)


@pytest.mark.parametrize("b_affine", [np.eye(4), translated(0.25, -0.25, 0.125)],
                         ids=["same grid", "shifted less than half a voxel"])
@pytest.mark.parametrize("b_frames, decided", [
    (3, [0, 1, 2]),   # frame t of B decides frame t
    (1, [0, 0, 0]),   # a single frame decides every frame
    (2, [0, 1, None]),  # frames of A that B lacks keep their values
    (4, [0, 1, 2]),
])
def test_frames(tmp, b_frames, decided, b_affine):
    rng = np.random.default_rng(7)
    a = rng.integers(1, 50, size=(3, 4, 2, 3)).astype(float)
    b = rng.integers(0, 3, size=(3, 4, 2, b_frames)).astype(float)
    out, _, _ = fill(tmp, a, b, 2, -1, np.eye(4), b_affine)
    expected = a.copy()
    for t, bt in enumerate(decided):
        if bt is not None:
            expected[..., t][b[..., bt] == 2] = -1
    assert out.shape == a.shape
    assert_voxels(out, expected)


def test_unreadable_b_writes_nothing(tmp):
    pa = save(tmp / "a.nii", np.ones((2, 2, 2)))
    proc = run("fill-where", pa, tmp / "absent.nii", tmp / "out.nii", 1, 0)
    assert proc.returncode == 2
    assert proc.stderr.startswith("fill-where: error: ") and "absent.nii" in proc.stderr
    assert files_in(tmp) == ["a.nii"]


def test_grids_meeting_on_a_half_round_away_from_zero(tmp):
    # A's voxel 45 lies at world 45 * 0.7 = 31.5, computed as
    # 31.499999999999996: B's index is on the half between voxels 31 and 32,
    # and halves go away from zero, so B's voxel 32 decides. Voxel 44 (30.8)
    # and 47 (32.9) fall on 31 and 33.
    import nibabel as nib
    affine = np.diag([0.7, 1.0, 1.0, 1.0])
    nib.save(nib.Nifti2Image(np.ones((48, 1, 1)), affine), str(tmp / "a.nii"))
    pb = save(tmp / "b.nii", np.arange(40.0).reshape(40, 1, 1))
    proc = run("fill-where", tmp / "a.nii", pb, tmp / "out.nii", 32, 99)
    assert proc.returncode == 0, proc.stderr
    out, _, _ = load(tmp / "out.nii")
    assert [x for x in range(48) if out[x, 0, 0] == 99] == [45, 46]
