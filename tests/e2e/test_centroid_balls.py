"""centroid-balls: the landmark filter over the interior of frame 0, one ball
per landmark label at its rounded centroid (offsets -4..3, 254 voxels), later
balls over earlier ones, absent labels painting nothing."""
import math

import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save

SHAPE = (20, 20, 20)
OFFSETS = [(dx, dy, dz) for dx in range(-4, 4) for dy in range(-4, 4) for dz in range(-4, 4)
           if dx * dx + dy * dy + dz * dz <= 16]


def paint(out, centre, label):
    """Paints the ball of label around centre into out, cut at the grid's edge."""
    for d in OFFSETS:
        p = tuple(c + o for c, o in zip(centre, d))
        if all(0 <= q < n for q, n in zip(p, out.shape)):
            out[p] = label
    return out


def run_on(tmp, data, affine=None, dtype=np.float64):
    src = save(tmp / "in.nii.gz", data, affine, dtype=dtype)
    proc = run("centroid-balls", src, tmp / "out.nii.gz")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""
    return load(tmp / "out.nii.gz")


def assert_voxels(got, expected):
    bad = np.argwhere(got != expected)
    assert bad.size == 0, [(tuple(p), expected[tuple(p)], got[tuple(p)]) for p in bad[:5]]


def test_single_voxel_gives_whole_ball(tmp):
    # One voxel of label 5 at (10, 10, 10): a ball of 254 voxels spanning 6..13.
    data = np.zeros(SHAPE)
    data[10, 10, 10] = 5
    out, affine, _ = run_on(tmp, data, OBLIQUE, dtype=np.int16)
    assert_voxels(out, paint(np.zeros(SHAPE), (10, 10, 10), 5))
    assert (out == 5).sum() == 254
    assert out[6, 10, 10] == 5 and out[14, 10, 10] == 0
    for axis in range(3):
        others = tuple(a for a in range(3) if a != axis)
        profile = (out == 5).sum(axis=others)[6:14].tolist()
        assert profile == [1, 21, 37, 45, 47, 45, 37, 21], axis
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


@pytest.mark.parametrize("voxels, centre", [
    ([(10, 10, 10), (11, 10, 10)], (11, 10, 10)),        # mean 10.5 rounds up
    ([(10, 10, 10), (10, 11, 10), (10, 10, 11)], (10, 10, 10)),  # means 10.33 round down
    ([(2, 10, 10), (3, 10, 10)], (3, 10, 10)),            # ball cut at the low x edge
    ([(17, 18, 18), (18, 18, 18)], (18, 18, 18)),          # cut at the high edges
])
def test_ball_at_rounded_centroid_cut_at_grid_edge(tmp, voxels, centre):
    data = np.zeros(SHAPE)
    for v in voxels:
        data[v] = 9
    out, _, _ = run_on(tmp, data)
    assert_voxels(out, paint(np.zeros(SHAPE), centre, 9))


def test_earlier_ball_eats_later_label(tmp):
    # Label 1's ball covers one voxel of label 2 and all of label 3: label 2's
    # centroid is taken without it, label 3 is gone and paints nothing, and
    # label 2's ball wins where the two balls meet.
    data = np.zeros(SHAPE)
    data[8, 10, 10] = 1
    data[10, 10, 10] = 2           # inside ball 1
    data[14, 10, 10] = 2           # outside: label 2's centroid alone
    data[9, 9, 9] = 3
    out, _, _ = run_on(tmp, data)
    expected = paint(paint(np.zeros(SHAPE), (8, 10, 10), 1), (14, 10, 10), 2)
    assert_voxels(out, expected)
    assert out[10, 10, 10] == 2 and out[11, 10, 10] == 2 and out[9, 10, 10] == 1


def test_later_label_wins_in_sequence_order(tmp):
    # 36 is made last, after 22 and 27, whatever the voxel order.
    data = np.zeros(SHAPE)
    data[4, 10, 10] = 36
    data[10, 10, 10] = 27
    data[16, 10, 10] = 22
    out, _, _ = run_on(tmp, data)
    assert out[7, 10, 10] == 36 and out[12, 10, 10] == 27
    expected = np.zeros(SHAPE)
    for centre, label in (((16, 10, 10), 22), ((10, 10, 10), 27), ((4, 10, 10), 36)):
        paint(expected, centre, label)
    assert_voxels(out, expected)


@pytest.mark.parametrize("name, shape, fill", [
    ("no landmark labels", SHAPE,
     {(5, 5, 5): 23, (6, 5, 5): 34, (7, 5, 5): 37, (8, 5, 5): 5.5, (9, 5, 5): -5,
      (10, 5, 5): math.nan, (11, 5, 5): 0, (12, 5, 5): 30, (13, 5, 5): 5.000001}),
    ("landmarks on the border only", SHAPE,
     {(0, 0, 0): 36, (19, 10, 10): 5, (10, 0, 10): 7, (10, 10, 19): 1}),
    ("grid thinner than 3 voxels", (2, 20, 20), {(1, 10, 10): 5, (0, 5, 5): 36}),
])
def test_nothing_kept_paints_nothing(tmp, name, shape, fill):
    # No fake landmark at the grid corner for labels that are absent.
    data = np.zeros(shape)
    for p, v in fill.items():
        data[p] = v
    out, _, _ = run_on(tmp, data)
    assert out.shape == shape
    assert_voxels(out, np.zeros(shape))


def test_non_landmark_values_cleared_beside_balls(tmp):
    data = np.full(SHAPE, 23.0)
    data[3, 3, 3] = math.nan
    data[15, 15, 15] = 4.5
    data[10, 10, 10] = 7
    out, _, _ = run_on(tmp, data)
    assert_voxels(out, paint(np.zeros(SHAPE), (10, 10, 10), 7))


def test_only_frame_zero_processed(tmp):
    data = np.zeros(SHAPE + (3,))
    data[10, 10, 10, 0] = 5
    data[4, 4, 4, 1:] = 6
    out, _, _ = run_on(tmp, data, dtype=np.int16)
    assert out.shape == SHAPE + (3,)
    assert_voxels(out[..., 0], paint(np.zeros(SHAPE), (10, 10, 10), 5))
    assert not out[..., 1:].any()


def test_unreadable_input_is_an_error(tmp):
    proc = run("centroid-balls", tmp / "absent.nii", tmp / "out.nii")
    assert proc.returncode == 2
    assert proc.stderr.startswith("centroid-balls: error: ") and "absent.nii" in proc.stderr
    assert files_in(tmp) == []


LANDMARKS = [*range(1, 23), 27, 28, 29, 32, 33, 35, 36]


def reference(data):
    """The rule as written, on a whole volume: keep the landmarks of frame 0's
    interior, then per label in ascending order erase it and paint its ball at
    the rounded centroid of what is left of it."""
    volume = np.asarray(data, dtype=np.float64)
    out = np.zeros(volume.shape[:3])
    inner = volume[1:-1, 1:-1, 1:-1]
    out[1:-1, 1:-1, 1:-1] = np.where(np.isin(inner, LANDMARKS), inner, 0)
    for label in LANDMARKS:
        where = np.argwhere(out == label)
        if len(where) == 0:
            continue
        out[out == label] = 0
        centre = [int(math.floor(m + 0.5)) for m in where.mean(axis=0)]  # means are never negative
        paint(out, centre, label)
    return out


@pytest.mark.parametrize("dtype", [np.int16, np.uint8, np.float32])
def test_dense_overlapping_map_matches_the_rule(tmp, dtype):
    # A crowded map: blocks of every landmark and of other labels, one slab of
    # labels changing from voxel to voxel, so that balls eat many voxels of
    # later labels and rows hold long runs and short ones alike.
    rng = np.random.default_rng(3)
    shape = (46, 31, 27)
    data = np.zeros(shape)
    for _ in range(60):
        lo = [int(rng.integers(0, n - 2)) for n in shape]
        hi = [l + int(rng.integers(2, 12)) for l in lo]
        data[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] = rng.integers(0, 40)
    data[:, 10:14, :] = rng.integers(0, 40, size=(shape[0], 4, shape[2]))
    out, _, _ = run_on(tmp, data, dtype=dtype)
    expected = reference(data)
    assert len(np.unique(expected)) > 10, "the fixture should keep many landmarks"
    assert_voxels(out, expected)
