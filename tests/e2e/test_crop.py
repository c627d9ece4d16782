"""crop: the box of the voxels above the threshold (the input's own frame 0,
or a mask of the same or another grid), the margin and its clipping, every
frame copied with its type and scaling, every voxel at its world position,
and a mask with nothing above the threshold refused."""
import math

import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save
from grid_sampling import continuous_index

SHAPE = (14, 11, 9)


def box_of(above, margin=(0, 0, 0)):
    """numpy's box of a boolean volume, grown and clipped: (lo, hi) inclusive."""
    where = np.argwhere(above)
    lo = np.maximum(where.min(axis=0) - margin, 0)
    hi = np.minimum(where.max(axis=0) + margin, np.array(above.shape) - 1)
    return lo, hi


def shifted(affine, lo):
    out = affine.copy()
    out[:3, 3] += affine[:3, :3] @ np.asarray(lo, float)
    return out


def expect_crop(out_path, data, affine, lo, hi):
    """The output holds data[lo..hi] in every frame, at the same world positions."""
    out, out_affine, _ = load(out_path)
    want = data[lo[0]:hi[0] + 1, lo[1]:hi[1] + 1, lo[2]:hi[2] + 1]
    assert out.shape == want.shape
    np.testing.assert_array_equal(out, want)
    np.testing.assert_allclose(out_affine, shifted(affine, lo), atol=1e-4)


@pytest.fixture
def scan(tmp):
    """A 4-D int16 scan: a blob in frame 0, noise-free zeros around it, and
    other values in frame 1 (which never decides)."""
    data = np.zeros(SHAPE + (2,), np.int16)
    data[4:9, 2:7, 3:5, 0] = np.arange(50).reshape(5, 5, 2) + 1
    data[..., 1] = 3
    data[1, 1, 1, 1] = 9
    return save(tmp / "scan.nii.gz", data, OBLIQUE), data


@pytest.mark.parametrize("options, threshold, margin", [
    ([], 0, (0, 0, 0)),
    (["-threshold", "20"], 20, (0, 0, 0)),
    (["-threshold", "-0.5"], -0.5, (0, 0, 0)),     # every voxel is above: the whole grid
    (["-margin", "2"], 0, (2, 2, 2)),
    (["-margin", "1", "0", "7"], 0, (1, 0, 7)),    # clipped at the grid's faces
    (["-margin", "100"], 0, (100, 100, 100)),
    (["-threshold", "45", "-margin", "0", "3", "1"], 45, (0, 3, 1)),
])
def test_box_of_the_inputs_own_frame_zero(tmp, scan, options, threshold, margin):
    path, data = scan
    proc = run("crop", path, tmp / "out.nii.gz", *options)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    lo, hi = box_of(data[..., 0] > threshold, np.array(margin))
    expect_crop(tmp / "out.nii.gz", data.astype(float), nib.load(path).affine, lo, hi)


@pytest.mark.parametrize("mm", [["3"], ["1.5", "0", "100"], ["0", "4.02", "0.5"], ["0.001"]])
def test_margin_in_millimetres_is_whole_voxels_that_cover_it(tmp, scan, mm):
    # -margin-mm over each axis's voxel size (the matrix column's length),
    # rounded up; within 0.001 voxel of a whole number (4.02 mm of 2.00998
    # mm voxels) that number.
    path, data = scan
    proc = run("crop", path, tmp / "out.nii.gz", "-margin-mm", *mm)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    sizes = np.linalg.norm(OBLIQUE[:3, :3], axis=0)
    margin = np.ceil(np.array([float(v) for v in mm] * (3 // len(mm))) / sizes - 1e-3).astype(int)
    lo, hi = box_of(data[..., 0] > 0, margin)
    expect_crop(tmp / "out.nii.gz", data.astype(float), nib.load(path).affine, lo, hi)


def test_mask_on_the_inputs_grid(tmp, scan):
    # A float mask with NaN (never above) and values at the threshold (not above).
    path, data = scan
    mask = np.zeros(SHAPE, np.float32)
    mask[2, 3, 4] = 1.5
    mask[10, 8, 7] = 0.7
    mask[0, 0, 0] = math.nan
    mask[12, 0, 8] = 0.5
    m = save(tmp / "mask.nii", mask, OBLIQUE)
    proc = run("crop", path, tmp / "out.nii", "-mask", m, "-threshold", "0.5")
    assert proc.returncode == 0, proc.stderr
    expect_crop(tmp / "out.nii", data.astype(float), nib.load(path).affine, (2, 3, 4), (10, 8, 7))


def world_lookup(mask, mask_affine, shape, affine):
    """The mask's value at each voxel of the grid (shape, affine): the
    nearest mask voxel, halves away from zero; NaN outside its field."""
    p = continuous_index(mask_affine, shape, affine).reshape(-1, 3)
    k = np.where(p >= 0, np.floor(p + 0.5), np.ceil(p - 0.5)).astype(int)
    inside = np.all((k >= 0) & (k < np.array(mask.shape[:3])), axis=1)
    k = np.clip(k, 0, np.array(mask.shape[:3]) - 1)
    values = mask[k[:, 0], k[:, 1], k[:, 2]].astype(float)
    values[~inside] = np.nan
    return values.reshape(shape)


@pytest.mark.parametrize("threshold", ["0", "-1"])
def test_mask_on_another_grid_is_looked_up_by_world_position(tmp, scan, threshold):
    # A coarser, flipped mask; with a negative threshold its 0 voxels count,
    # but input voxels outside its field never do.
    path, data = scan
    affine = nib.load(path).affine
    mask_affine = affine @ np.diag([-2.0, 1.5, 1.0, 1.0])
    mask_affine[:3, 3] = affine[:3, :3] @ np.array([9.7, 2.2, 1.0]) + affine[:3, 3]
    mask = np.zeros((3, 4, 5, 2), np.uint8)
    mask[1, 1, 2, 0] = 1
    mask[..., 1] = 1  # frame 1 never counts
    m = save(tmp / "mask.nii.gz", mask, mask_affine)
    proc = run("crop", path, tmp / "out.nii", "-mask", m, "-threshold", threshold)
    assert proc.returncode == 0, proc.stderr
    looked_up = world_lookup(mask[..., 0], nib.load(m).affine, SHAPE, affine)
    above = looked_up > float(threshold)  # NaN: not above
    assert 0 < above.sum() < above.size
    lo, hi = box_of(above)
    expect_crop(tmp / "out.nii", data.astype(float), affine, lo, hi)


@pytest.mark.parametrize("dtype, slope, inter", [("uint8", 1.0, 0.0), ("int16", 0.5, -3.0),
                                                 ("float64", 1.0, 0.0), ("uint16", 2.0, 0.0)])
def test_type_and_scaling_are_kept(tmp, dtype, slope, inter):
    raw = np.zeros((6, 7, 8), dtype)
    raw[2:4, 1:6, 3] = 9
    img = nib.Nifti1Image(raw, OBLIQUE, dtype=dtype)
    img.header.set_slope_inter(slope, inter)
    nib.save(img, str(tmp / "in.nii"))
    proc = run("crop", tmp / "in.nii", tmp / "out.nii", "-threshold", str(inter + 0.5 * slope))
    assert proc.returncode == 0, proc.stderr
    out = nib.load(tmp / "out.nii")
    assert (str(out.get_data_dtype()), float(out.dataobj.slope), float(out.dataobj.inter)) == (dtype, slope, inter)
    values = np.asarray(nib.load(tmp / "in.nii").dataobj)
    np.testing.assert_array_equal(np.asarray(out.dataobj), values[2:4, 1:6, 3:4])


def test_every_voxel_keeps_its_world_position(tmp, scan):
    path, data = scan
    assert run("crop", path, tmp / "out.nii", "-margin", "1").returncode == 0
    out, out_affine, _ = load(tmp / "out.nii")
    affine = nib.load(path).affine
    lo, _ = box_of(data[..., 0] > 0, np.array([1, 1, 1]))
    for idx in [(0, 0, 0), (2, 3, 1), tuple(np.array(out.shape[:3]) - 1)]:
        world_out = out_affine[:3, :3] @ idx + out_affine[:3, 3]
        world_in = affine[:3, :3] @ (np.array(idx) + lo) + affine[:3, 3]
        np.testing.assert_allclose(world_out, world_in, atol=1e-4)
        np.testing.assert_array_equal(out[idx], data[tuple(np.array(idx) + lo)])


@pytest.mark.parametrize("options, message", [
    ([], "nothing above 0 in IN"),
    (["-threshold", "1e+06"], "nothing above 1e+06 in IN"),
    (["-threshold", "nan"], "nothing above nan in IN"),
    (["-mask", "EMPTY"], "nothing above 0 in EMPTY"),
    (["-mask", "EMPTY", "-threshold", "-1"], "nothing above -1 in EMPTY"),  # outside the mask's field
])
def test_nothing_above_the_threshold_is_an_error(tmp, options, message):
    src = save(tmp / "in.nii", np.zeros((4, 5, 6), np.int16), OBLIQUE)
    far = np.eye(4)
    far[:3, 3] = 500  # a field far from the input's
    empty = save(tmp / "empty.nii", np.zeros((2, 2, 2), np.uint8), far)
    names = {"IN": str(src), "EMPTY": str(empty)}
    before = {name: (tmp / name).read_bytes() for name in files_in(tmp)}
    proc = run("crop", src, tmp / "out.nii", *[names.get(o, o) for o in options])
    assert (proc.returncode, proc.stdout) == (2, "")
    want = message.replace("EMPTY", names["EMPTY"]).replace("IN", names["IN"])
    assert proc.stderr == f"crop: error: {want}\n"
    assert {name: (tmp / name).read_bytes() for name in files_in(tmp)} == before


@pytest.mark.parametrize("options, status, message", [
    (["-margin", "-1"], 2, 'crop: error: argument 4 "-1": must be at least 0\n'),
    (["-margin", "1", "2", "-3"], 2, 'crop: error: argument 6 "-3": must be at least 0\n'),
    (["-threshold", "abc"], 2, 'crop: error: argument 4 "abc": not a number\n'),
    (["-margin", "1", "2"], 1, "Can not parse argument "),
    (["-margin-mm", "-1"], 2, 'crop: error: argument 4 "-1": must be at least 0\n'),
    (["-margin", "1", "-margin-mm", "2"], 2, "crop: error: -margin and -margin-mm exclude each other\n"),
    (["-mask"], 1, "Can not parse argument -mask"),
])
def test_bad_options_write_nothing(tmp, options, status, message):
    src = save(tmp / "in.nii", np.ones((4, 5, 6), np.int16))
    proc = run("crop", src, tmp / "out.nii", *options)
    assert proc.returncode == status
    assert proc.stderr.startswith(message)
    assert files_in(tmp) == ["in.nii"]
