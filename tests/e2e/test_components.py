"""components: the pieces of frame 0's foreground (voxels above 0) as
scipy.ndimage.label finds them with the structures of rank 1, 2 and 3,
numbered by size (largest first, ties by first voxel in file order);
-largest, -min-size and -per-label; one frame on the input's grid with its
geometry; narrowest storage for numbers, the input's for labels."""
import nibabel as nib
import numpy as np
import pytest
from scipy import ndimage

from conftest import OBLIQUE, files_in, load, run, save

RANK = {6: 1, 18: 2, 26: 3}


def by_size(data, connectivity, foreground=None):
    """The component numbers the tool must write: scipy's components of the
    foreground, renumbered by size, ties by first voxel in file order."""
    fg = data > 0 if foreground is None else foreground
    # Transposed, scipy's raster order is the file's (x fastest), so its
    # numbers follow the first voxels in file order.
    raw, n = ndimage.label(fg.T, ndimage.generate_binary_structure(3, RANK[connectivity]))
    raw = raw.T
    sizes = np.bincount(raw.ravel(), minlength=n + 1)[1:]
    order = np.argsort(-sizes, kind="stable")  # scipy number - 1, largest first
    number = np.zeros(n + 1, np.int64)
    number[order + 1] = np.arange(1, n + 1)
    return number[raw], sizes[order]


def first_difference(got, want):
    bad = np.argwhere(got != want)
    if len(bad) == 0:
        return None
    at = tuple(bad[0])
    return f"voxel {at}: want {want[at]}, got {got[at]} ({len(bad)} differ)"


def random_mask(shape, density, seed):
    return (np.random.default_rng(seed).random(shape) < density).astype(np.uint8)


@pytest.mark.parametrize("connectivity", [6, 18, 26])
@pytest.mark.parametrize("density", [0.2, 0.35, 0.5])
def test_numbers_match_scipy(tmp, connectivity, density):
    mask = random_mask((13, 11, 9), density, seed=int(density * 100) + connectivity)
    src = save(tmp / "mask.nii.gz", mask, OBLIQUE)
    proc = run("components", src, tmp / "out.nii", "-connectivity", connectivity)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, affine, header = load(tmp / "out.nii")
    want, _ = by_size(mask, connectivity)
    assert out.shape == mask.shape
    assert first_difference(out, want) is None, first_difference(out, want)
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)
    assert header.get_data_dtype() == (np.uint8 if want.max() <= 255 else np.int16)


def test_default_connectivity_is_six(tmp):
    # Two voxels meeting at an edge are two components by default.
    mask = np.zeros((3, 3, 1), np.uint8)
    mask[0, 0, 0] = mask[1, 1, 0] = 1
    src = save(tmp / "m.nii", mask)
    assert run("components", src, tmp / "six.nii").returncode == 0
    assert run("components", src, tmp / "eighteen.nii", "-connectivity", "18").returncode == 0
    assert load(tmp / "six.nii")[0].max() == 2
    assert load(tmp / "eighteen.nii")[0].max() == 1


def test_ties_go_to_the_first_voxel_in_file_order(tmp):
    # Three pieces of two voxels: numbered in the order of their first voxel
    # with x fastest, whatever their order along the array's first axis.
    mask = np.zeros((5, 4, 3), np.uint8)
    mask[3:5, 0, 2] = 1  # first voxel index (3, 0, 2): file position 3 + 40
    mask[0, 2, 0:2] = 1  # (0, 2, 0): position 10
    mask[4, 0:2, 0] = 1  # (4, 0, 0): position 4
    mask[1, 3, 1] = mask[2, 3, 1] = mask[2, 3, 2] = 1  # three voxels: largest
    src = save(tmp / "m.nii", mask)
    assert run("components", src, tmp / "out.nii").returncode == 0
    out = load(tmp / "out.nii")[0]
    assert (out[1, 3, 1], out[4, 0, 0], out[0, 2, 0], out[3, 0, 2]) == (1, 2, 3, 4)


def test_foreground_is_above_zero_in_frame_zero(tmp):
    # Negative values, NaN and 0 are background; later frames are not read
    # and the output has one frame. Four single voxels: numbered along x.
    values = np.array([0.5, -1, np.nan, 2, 0, 3e-5, -0.0, 7], np.float32)
    data = np.zeros((8, 1, 1, 3), np.float32)
    data[:, 0, 0, 0] = values
    data[..., 1:] = 5
    src = save(tmp / "f.nii", data, OBLIQUE)
    assert run("components", src, tmp / "out.nii.gz").returncode == 0
    out, affine, _ = load(tmp / "out.nii.gz")
    assert out.shape == (8, 1, 1)
    assert out.ravel().tolist() == [1, 0, 0, 2, 0, 3, 0, 4]
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


@pytest.mark.parametrize("connectivity", [6, 26])
def test_largest_and_min_size(tmp, connectivity):
    mask = random_mask((12, 10, 8), 0.3, seed=connectivity)
    src = save(tmp / "m.nii", mask, OBLIQUE)
    want, sizes = by_size(mask, connectivity)
    c = ["-connectivity", connectivity]
    assert run("components", src, tmp / "largest.nii", "-largest", *c).returncode == 0
    largest, _, header = load(tmp / "largest.nii")
    assert header.get_data_dtype() == np.uint8
    assert first_difference(largest, (want == 1).astype(float)) is None
    least = int(sizes[len(sizes) // 2])  # keeps about half the components
    assert run("components", src, tmp / "min.nii", "-min-size", least, *c).returncode == 0
    kept = np.where(np.isin(want, np.flatnonzero(sizes >= least) + 1), want, 0)
    assert first_difference(load(tmp / "min.nii")[0], kept) is None
    # Both: the largest only if it is big enough.
    too_big = int(sizes[0]) + 1
    assert run("components", src, tmp / "both.nii", "-largest", "-min-size", too_big, *c).returncode == 0
    assert (load(tmp / "both.nii")[0] == 0).all()


@pytest.mark.parametrize("connectivity", [6, 18, 26])
def test_per_label_keeps_each_labels_largest_piece(tmp, connectivity):
    # Labels, negative ones too, in blobs that touch each other; each label
    # keeps its largest piece (of equal sizes the first), as scipy finds the
    # pieces of that label alone.
    rng = np.random.default_rng(connectivity)
    coarse = rng.choice([0, 0, 1, 2, -3, 40], size=(5, 4, 4))
    labels = coarse.repeat(2, 0).repeat(2, 1).repeat(2, 2)[:9, :7, :8]
    labels = np.where(rng.random(labels.shape) < 0.15, rng.choice([1, 2, -3], size=labels.shape), labels)
    src = save(tmp / "labels.nii", labels, OBLIQUE, dtype=np.int16)
    proc = run("components", src, tmp / "out.nii", "-per-label", "-connectivity", connectivity)
    assert proc.returncode == 0, proc.stderr
    out, affine, header = load(tmp / "out.nii")
    want = np.zeros(labels.shape)
    for value in np.unique(labels[labels != 0]):
        numbers, _ = by_size(labels, connectivity, foreground=labels == value)
        want[numbers == 1] = value
    assert first_difference(out, want) is None, first_difference(out, want)
    assert header.get_data_dtype() == np.int16  # the labels' own storage
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def test_per_label_with_min_size(tmp):
    # Label 5's largest piece has 3 voxels, label 9's has 1: -min-size 2
    # keeps only label 5's.
    row = np.array([5, 5, 5, 0, 5, 0, 9, 0, 9])
    src = save(tmp / "l.nii", row.reshape(-1, 1, 1), dtype=np.uint8)
    assert run("components", src, tmp / "out.nii", "-per-label", "-min-size", 2).returncode == 0
    assert load(tmp / "out.nii")[0].ravel().tolist() == [5, 5, 5, 0, 0, 0, 0, 0, 0]


@pytest.mark.parametrize("dtype, slope, inter, stored", [
    # Labels 0.5 and 6 stored as float32 0.25 and 3 with slope 2.
    ("float32", 2.0, 0.0, [0.25, 0.25, 0, 3, 0, 0.25]),
    ("uint8", 2.0, 0.0, [1, 1, 0, 3, 0, 1]),
    # 0 is the stored 2 (2 * 0.5 - 1); labels -1, 1 and 2.
    ("int16", 0.5, -1.0, [4, 4, 2, 0, 2, 4, 6]),
    # 0 is the stored -0.5 (-0.5 + 0.5); labels 1.5 and 2.5.
    ("float32", 1.0, 0.5, [1, 1, -0.5, 2, -0.5, 1]),
])
def test_per_label_writes_the_labels_as_the_input_stores_them(tmp, dtype, slope, inter, stored):
    # The output holds the input's stored numbers with its type and scaling;
    # removed voxels hold the number that stores 0. The kept labels are each
    # value's largest piece, as scipy finds the pieces of that value alone.
    raw = np.array(stored, dtype=dtype).reshape(-1, 1, 1)
    img = nib.Nifti1Image(raw, OBLIQUE, dtype=dtype)
    img.header.set_slope_inter(slope, inter)
    nib.save(img, str(tmp / "in.nii"))
    values = np.asarray(nib.load(tmp / "in.nii").dataobj, dtype=np.float64)
    zero = raw.ravel()[np.flatnonzero(values.ravel() == 0)[0]]
    assert run("components", tmp / "in.nii", tmp / "out.nii", "-per-label").returncode == 0
    want = np.full(raw.shape, zero, dtype=dtype)
    for value in np.unique(values[values != 0]):
        numbers, _ = by_size(values, 6, foreground=values == value)
        want[numbers == 1] = raw[numbers == 1]
    got = nib.load(tmp / "out.nii")
    assert (str(got.get_data_dtype()), float(got.dataobj.slope), float(got.dataobj.inter)) == (dtype, slope, inter)
    numbers = np.asarray(got.dataobj.get_unscaled())
    assert first_difference(numbers, want) is None, first_difference(numbers, want)
    assert (tmp / "out.nii").stat().st_size - got.dataobj.offset == raw.nbytes  # no wider type


def test_many_components_take_a_wider_type(tmp):
    # 300 single voxels: numbers above 255 are stored as int16.
    mask = np.zeros((600, 1, 1), np.uint8)
    mask[::2] = 1
    src = save(tmp / "m.nii", mask)
    assert run("components", src, tmp / "out.nii").returncode == 0
    out, _, header = load(tmp / "out.nii")
    assert header.get_data_dtype() == np.int16
    assert out[::2].ravel().tolist() == list(range(1, 301))


def test_empty_mask_gives_zeros(tmp):
    src = save(tmp / "m.nii", np.zeros((4, 3, 2)), dtype=np.float32)
    for extra in ([], ["-largest"], ["-per-label"]):
        assert run("components", src, tmp / "out.nii", *extra).returncode == 0
        out, _, header = load(tmp / "out.nii")
        assert (out == 0).all() and out.shape == (4, 3, 2)


@pytest.mark.parametrize("args, message", [
    (["-connectivity", "8"], 'components: error: argument 4 "8": not one of 6, 18, 26\n'),
    (["-min-size", "-2"], 'components: error: argument 4 "-2": must be at least 0\n'),
    (["-largest", "-per-label"], "components: error: -largest and -per-label exclude each other\n"),
])
def test_bad_options_write_nothing(tmp, args, message):
    src = save(tmp / "m.nii", np.ones((2, 2, 2)), dtype=np.uint8)
    proc = run("components", src, tmp / "out.nii", *args)
    assert (proc.returncode, proc.stderr) == (2, message)
    assert files_in(tmp) == ["m.nii"]
