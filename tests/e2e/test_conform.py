"""conform: the grid (axes of the code, spacing, centre, the fewest voxels
that cover the field or a given shape), samples checked against nibabel's
resample_from_to and a numpy model of the edge rules, cube-fit's linear
sampling on the same grid, every frame, storage, -reference, and errors
before anything is written."""
import os
import re
import resource
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest
from nibabel.processing import resample_from_to
from scipy import ndimage

from conftest import NIMBO, OBLIQUE, files_in, load, run, save
from grid_sampling import continuous_index, flipped, sample, trilinear_corners
from test_memory import PEAK_MEMORY
from test_memory_rule import SANITIZED, gib
from usage_screens import USAGE_SCREENS

USAGE = USAGE_SCREENS["conform"]

FLIPPED = np.array([[-2.0, 0, 0, 30], [0, 1.5, 0, -4], [0, 0, 3, 7], [0, 0, 0, 1]])  # x to the left
PERMUTED = np.array([[0, 0, -1.2, 5], [0, -0.9, 0, 3], [1.7, 0, 0, -6], [0, 0, 0, 1]])  # SPL


def rotated(degrees, sizes, shift=(3.0, -7.0, 12.0)):
    """A grid turned about world z and then world x: oblique and right-handed."""
    a = np.radians(degrees)
    c, s = np.cos(a), np.sin(a)
    rz = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    rx = np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    out = np.eye(4)
    out[:3, :3] = rx @ rz @ np.diag(sizes)
    out[:3, 3] = shift
    return out


TILTED = rotated(20, (1.2, 0.9, 2.5))
LETTERS = {"R": (0, 1), "L": (0, -1), "A": (1, 1), "P": (1, -1), "S": (2, 1), "I": (2, -1)}


def centre(affine, shape):
    return affine[:3, :3] @ ((np.array(shape[:3]) - 1) / 2) + affine[:3, 3]


def corners(affine, shape):
    """World positions of the eight outer corners of a grid's voxels."""
    n = np.array(shape[:3])
    c = np.array([[(i >> k & 1) * n[k] - 0.5 for k in range(3)] for i in range(8)])
    return c @ affine[:3, :3].T + affine[:3, 3]


def conform(tmp, src, *options, out="out.nii.gz"):
    proc = run("conform", src, tmp / out, *options)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", ""), proc.stderr
    return load(tmp / out)


@pytest.mark.parametrize("affine, shape", [
    (OBLIQUE, (9, 7, 5)), (FLIPPED, (10, 6, 4)), (PERMUTED, (8, 11, 7)), (TILTED, (12, 9, 6)),
    (np.diag([2.0, 2.0, 1.0, 1.0]), (64, 64, 128)),  # the anisotropic head cube-fit cuts
], ids=["oblique", "flipped", "permuted", "tilted", "2x2x1"])
@pytest.mark.parametrize("code, spacing", [("RAS", ["1"]), ("LPS", ["0.7"]), ("PIR", ["1.5", "0.8", "1.1"])])
def test_grid_axes_spacing_centre_and_shape(tmp, affine, shape, code, spacing):
    # Column i is +-spacing_i along the world axis of the code's letter i;
    # the centre voxel lies on the input's centre; the shape is the fewest
    # voxels whose field holds every corner of the input's field.
    src = save(tmp / "in.nii", np.ones(shape, np.uint8), affine)
    out, out_affine, _ = conform(tmp, src, "-orientation", code, "-spacing", *spacing)
    sizes = [float(s) for s in spacing] * (3 if len(spacing) == 1 else 1)
    want = np.zeros((3, 3))
    for i, letter in enumerate(code):
        axis, sign = LETTERS[letter]
        want[axis, i] = sign * sizes[i]
    np.testing.assert_allclose(out_affine[:3, :3], want, atol=1e-6)
    assert "".join(nib.aff2axcodes(out_affine)) == code
    affine_in = nib.load(src).affine
    np.testing.assert_allclose(centre(out_affine, out.shape), centre(affine_in, shape), atol=1e-4)
    # Every corner of the input's field lies within the output's field, and
    # one voxel fewer along any axis would leave one out.
    p = (corners(affine_in, shape) - out_affine[:3, 3]) @ np.linalg.inv(out_affine[:3, :3]).T
    extent = p.max(axis=0) - p.min(axis=0)
    assert (p >= -0.5 - 1e-3).all() and (p <= np.array(out.shape) - 0.5 + 1e-3).all()
    assert (np.array(out.shape) - 1 < extent + 1e-3).all()


def test_anisotropic_input_keeps_its_whole_field_where_cube_fit_cuts(tmp):
    # A 2 x 2 x 1 mm grid of 64 x 64 x 40: cube-fit's cube has an edge of
    # 1.01 x 64 x 1 mm and loses the outer columns along x, 128 mm apart;
    # conform's 1 mm grid holds every voxel, each at its world position.
    data = np.zeros((64, 64, 40), np.int16)
    data[[0, -1], :, 10] = 7  # the outermost columns along x
    src = save(tmp / "in.nii", data, np.diag([2.0, 2.0, 1.0, 1.0]))
    out, out_affine, _ = conform(tmp, src, "-interpolation", "nearest")
    assert out.shape == (128, 128, 40)
    assert (out == 7).sum() == 2 * 64 * 4  # each 2 x 2 x 1 mm voxel is four of 1 mm
    assert run("cube-fit", src, tmp / "cube.nii", 64, 0).returncode == 0
    assert (load(tmp / "cube.nii")[0] == 7).sum() == 0


@pytest.mark.parametrize("shape", [(7, 8, 1), (8, 8, 8), (31, 30, 29)])
def test_given_shape_crops_or_pads_around_the_centre(tmp, shape):
    # Odd and even sizes alike: voxel ((N-1)/2, ...) on the input's centre.
    src = save(tmp / "in.nii", np.ones((10, 12, 14), np.float32), TILTED)
    out, out_affine, _ = conform(tmp, src, "-shape", *map(str, shape), "-spacing", "0.9")
    assert out.shape == shape
    np.testing.assert_allclose(centre(out_affine, shape), centre(nib.load(src).affine, (10, 12, 14)), atol=1e-4)
    one, _, _ = conform(tmp, src, "-shape", "6", out="cube.nii")
    assert one.shape == (6, 6, 6)


def interior(p, n):
    """Voxels whose eight input neighbours all lie inside the input (scipy
    gives 0 a rounding error outside, so the outer centres are left out)."""
    return np.all((p >= 1e-3) & (p <= np.array(n) - 1 - 1e-3), axis=-1)


def off_ties(p, n):
    """Voxels whose index lies away from the edges of the input's field by
    more than the rounding of a float32 matrix: within 1e-7 of a half step
    the tools take the index as on it, which no model of the exact edge can
    reproduce from the file's matrix."""
    edge = np.minimum(np.abs(p + 0.5), np.abs(p - (np.array(n) - 0.5)))
    return np.all(edge > 1e-5, axis=-1)


INPUTS = [("oblique", OBLIQUE), ("flipped", FLIPPED), ("permuted", PERMUTED), ("tilted", TILTED)]


@pytest.mark.parametrize("name, affine", INPUTS, ids=[n for n, _ in INPUTS])
@pytest.mark.parametrize("options", [[], ["-orientation", "LPI", "-spacing", "0.8"],
                                     ["-orientation", "ASL", "-spacing", "1.3", "0.7", "1.1"]])
def test_linear_agrees_with_nibabel_resample_from_to(tmp, name, affine, options):
    # nibabel's order-1 resampling onto the same grid: every voxel whose 8
    # neighbours lie inside the input agrees, to float32 rounding.
    data = np.random.default_rng(7).normal(100, 30, (11, 9, 8)).astype(np.float32)
    src = save(tmp / "in.nii.gz", data, affine)
    out, out_affine, header = conform(tmp, src, *options)
    assert header.get_data_dtype() == np.float32
    img = nib.load(src)
    want = np.asarray(resample_from_to(img, (out.shape, out_affine), order=1).dataobj)
    inside = interior(continuous_index(img.affine, out.shape, out_affine), data.shape)
    assert inside.sum() > 50
    bad = np.argwhere(inside & ~np.isclose(out, want, rtol=1e-5, atol=1e-4))
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: nibabel {want[tuple(bad[0])]}, conform {out[tuple(bad[0])]}"


@pytest.mark.parametrize("name, affine", INPUTS, ids=[n for n, _ in INPUTS])
@pytest.mark.parametrize("options", [[], ["-orientation", "LPI", "-spacing", "0.8"]])
def test_nearest_agrees_with_nibabel_away_from_halves(tmp, name, affine, options):
    # Labels stay labels; nibabel's order-0 resampling agrees exactly on every
    # voxel whose index lies inside and away from a half step.
    labels = np.random.default_rng(8).integers(0, 40, (11, 9, 8)).astype(np.int16)
    src = save(tmp / "labels.nii.gz", labels, affine)
    out, out_affine, header = conform(tmp, src, "-interpolation", "nearest", *options)
    assert header.get_data_dtype() == np.int16
    assert set(np.unique(out)) <= set(np.unique(labels)) | {0}
    img = nib.load(src)
    want = np.asarray(resample_from_to(img, (out.shape, out_affine), order=0).dataobj)
    p = continuous_index(img.affine, out.shape, out_affine)
    off_halves = np.all(np.abs(p - np.floor(p) - 0.5) > 1e-3, axis=-1)
    inside = interior(p, labels.shape) & off_halves
    assert inside.sum() > 50
    bad = np.argwhere(inside & (out != want))
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: nibabel {want[tuple(bad[0])]}, conform {out[tuple(bad[0])]}"


def nearest_voxel_model(data, affine, shape, out_affine):
    """The mask rule: the nearest voxel, halves away from zero, so that
    -0.5 and n - 0.5 both lie outside; 0 outside; every frame alike."""
    frames = data.reshape(data.shape[:3] + (-1,))
    p = continuous_index(affine, shape, out_affine).reshape(-1, 3)
    k = np.where(p >= 0, np.floor(p + 0.5), np.ceil(p - 0.5)).astype(int)
    inside = np.all((k >= 0) & (k < np.array(data.shape[:3])), axis=1)
    k = np.clip(k, 0, np.array(data.shape[:3]) - 1)
    out = frames[k[:, 0], k[:, 1], k[:, 2]].astype(np.float64)
    out[~inside] = 0
    out = out.reshape(tuple(shape[:3]) + (frames.shape[3],))
    return out if data.ndim == 4 else out[..., 0]


@pytest.mark.parametrize("name, affine", INPUTS, ids=[n for n, _ in INPUTS])
def test_every_voxel_and_frame_follows_the_edge_rules(tmp, name, affine):
    # Including the voxels at the field's edge and outside: linear takes the
    # border voxels' values within the outer half voxel and 0 beyond;
    # nearest gives 0 outside. Every frame of a 4-D input alike.
    data = np.random.default_rng(9).normal(100, 30, (7, 6, 5, 3))
    src = save(tmp / "in.nii", data, affine, dtype=np.float64)
    img = nib.load(src)
    for mode in ("linear", "nearest"):
        out, out_affine, _ = conform(tmp, src, "-interpolation", mode, "-spacing", "0.63", "-shape", "32",
                                     "-orientation", "RPI", out=f"{mode}.nii")
        assert out.shape[3] == 3
        if mode == "linear":
            want = sample(data, img.affine, out.shape, out_affine, linear=True)
        else:
            want = nearest_voxel_model(data, img.affine, out.shape, out_affine)
        assert (want == 0).any() and (want != 0).any()
        p = continuous_index(img.affine, out.shape, out_affine)
        clear = off_ties(p, data.shape[:3])
        if mode == "nearest":  # between two voxels too
            clear &= np.all(np.abs(p - np.floor(p) - 0.5) > 1e-5, axis=-1)
        assert clear.mean() > 0.9
        bad = np.argwhere(clear[..., None] & ~np.isclose(out, want, rtol=0, atol=1e-3))
        assert len(bad) == 0, f"{mode} voxel {tuple(bad[0])}: want {want[tuple(bad[0])]}, got {out[tuple(bad[0])]}"


@pytest.mark.parametrize("stored", ["as is", "flipped"])
@pytest.mark.parametrize("line, axis, shape, want", [
    # Output voxels at input index -1.5, -0.5, 0.5, 1.5, 2.5: both outer
    # edges of a 2-voxel field take the border values.
    ([10, 20], 2, (1, 1, 5), [0, 10, 15, 20, 0]),
    ([10, 20], 0, (5, 1, 1), [0, 10, 15, 20, 0]),
    # At index -1.5, -0.5, ..., 3.5 along a 3-voxel field.
    ([10, 20, 40], 1, (1, 6, 1), [0, 10, 15, 30, 40, 0]),
])
def test_linear_takes_the_border_values_at_both_edges_alike(tmp, stored, line, axis, shape, want):
    # Linear covers the input's field with both outer edges (index -0.5 and
    # n - 0.5) alike, so the same world image stored the other way round
    # along the axis gives the same samples.
    data = np.array(line, np.float32).reshape([len(line) if k == axis else 1 for k in range(3)])
    affine = np.eye(4)
    if stored == "flipped":
        data, affine = flipped(data, affine, axis)
    src = save(tmp / "in.nii", data, affine, dtype=np.float32)
    out, _, _ = conform(tmp, src, "-shape", *map(str, shape), out="out.nii")
    assert out.ravel().tolist() == want, f"{stored}: want {want}, got {out.ravel().tolist()}"


def test_linear_sampling_is_cube_fits_on_the_same_grid(tmp):
    # On the grid cube-fit makes (input's axes RAS, spacing s, N voxels,
    # the same centre) conform's linear values are cube-fit's, voxel for voxel.
    affine = np.diag([1.2, 0.8, 2.0, 1.0])
    affine[:3, 3] = [-10, 4.5, 30]
    data = np.random.default_rng(10).integers(0, 1000, (20, 25, 9, 2)).astype(np.int16)
    src = save(tmp / "in.nii.gz", data, affine)
    n = 24
    s = 25 * float(np.float32(0.8)) * 1.01 / n  # cube-fit's rule, on the file's float32 voxel size
    assert run("cube-fit", src, tmp / "cube.nii", n, 1).returncode == 0
    cube, cube_affine, cube_header = load(tmp / "cube.nii")
    out, out_affine, header = conform(tmp, src, "-spacing", repr(s), "-shape", str(n), out="c.nii")
    np.testing.assert_allclose(out_affine, cube_affine, atol=1e-6)
    assert header.get_data_dtype() == cube_header.get_data_dtype() == np.float32
    np.testing.assert_allclose(out, cube, rtol=3e-7, atol=0)
    assert (out == 0).any() and (out != 0).any()


# ---------------------------------------------------------------------------
# cubic: a cubic B-spline through the voxel values, as scipy's order 3

CUBIC_INPUTS = [("oblique", OBLIQUE, (20, 19, 24)), ("flipped", FLIPPED, (22, 18, 20)),
                ("permuted", PERMUTED, (24, 26, 22)), ("anisotropic", np.diag([2.0, 2.0, 1.0, 1.0]), (18, 20, 36))]


@pytest.mark.parametrize("name, affine, shape", CUBIC_INPUTS, ids=[c[0] for c in CUBIC_INPUTS])
@pytest.mark.parametrize("options", [[], ["-orientation", "LPI", "-spacing", "0.8", "1.3", "0.7"],
                                     ["-orientation", "ASL", "-spacing", "1.1"], ["-reference", "REF"]],
                         ids=["RAS", "LPI", "ASL", "reference"])
def test_cubic_agrees_with_scipy(tmp, name, affine, shape, options):
    # scipy.ndimage.map_coordinates(order=3) with its defaults (mode
    # 'constant', whose prefilter mirrors the edges) at every voxel whose
    # index lies between the input's outer voxel centres, to 1e-4 of the
    # value: those 8 voxels or more from the edges, which no edge rule
    # reaches, and the ones nearer, where the mirrored edges are scipy's too.
    data = np.random.default_rng(12).normal(100, 30, shape).astype(np.float32)
    src = save(tmp / "in.nii", data, affine)
    if options == ["-reference", "REF"]:
        ref = TILTED @ np.diag([0.7, 0.8, 1.3, 1])
        ref[:3, 3] += centre(affine, shape) - centre(ref, (40, 36, 30))
        options = ["-reference", save(tmp / "ref.nii", np.zeros((40, 36, 30), np.uint8), ref)]
    out, out_affine, header = conform(tmp, src, "-interpolation", "cubic", *options, out="out.nii")
    assert header.get_data_dtype() == np.float32
    p = continuous_index(nib.load(src).affine, out.shape, out_affine)
    want = ndimage.map_coordinates(data.astype(np.float64), p.reshape(-1, 3).T, order=3).reshape(out.shape)
    n = np.array(shape)
    between = np.all((p >= 1e-4) & (p <= n - 1 - 1e-4), axis=-1)
    deep = np.all((p >= 8) & (p <= n - 9), axis=-1)
    assert deep.sum() > 20
    bad = np.argwhere(between & ~np.isclose(out, want, rtol=1e-4, atol=1e-3))
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: scipy {want[tuple(bad[0])]}, conform {out[tuple(bad[0])]}"


@pytest.mark.parametrize("options", [[], ["-orientation", "LPI"], ["-orientation", "SAL", "-shape", "9", "15", "21"]])
def test_cubic_on_voxel_centres_takes_the_voxels(tmp, options):
    # Every output voxel centre on an input voxel centre (the grid as it is,
    # flipped, its axes swapped, cropped and padded by whole voxels): the
    # voxels' values exactly, which the spline passes through; 0 beyond.
    data = np.random.default_rng(14).integers(-500, 3000, (11, 13, 9)).astype(np.int16)
    affine = np.diag([1.0, 1.0, 1.0, 1.0])
    affine[:3, 3] = [-5, 7, 2]
    src = save(tmp / "in.nii", data, affine)
    out, out_affine, header = conform(tmp, src, "-interpolation", "cubic", *options, out="out.nii")
    assert header.get_data_dtype() == np.float32
    want = sample(data, affine, out.shape, out_affine, linear=True)
    assert (want != 0).any()
    np.testing.assert_array_equal(out, want)


@pytest.mark.parametrize("shape", [(12, 11, 1), (9, 13, 7)])
def test_cubic_samples_every_frame_of_its_own(tmp, shape):
    # Frames of different values, also onto a single output slice: each
    # agrees with scipy on its own values.
    data = np.random.default_rng(13).normal(100, 30, (12, 11, 10, 3)).astype(np.float32)
    src = save(tmp / "in.nii", data, np.eye(4))
    out, out_affine, _ = conform(tmp, src, "-interpolation", "cubic", "-shape", *map(str, shape),
                                 "-spacing", "1", "1.1", "0.9", out="out.nii")
    assert out.shape == shape + (3,)
    p = continuous_index(np.eye(4), shape, out_affine)
    between = np.all((p >= 1e-4) & (p <= np.array(data.shape[:3]) - 1 - 1e-4), axis=-1)
    assert between.mean() > 0.5
    for t in range(3):
        want = ndimage.map_coordinates(data[..., t].astype(np.float64), p.reshape(-1, 3).T, order=3).reshape(shape)
        bad = np.argwhere(between & ~np.isclose(out[..., t], want, rtol=1e-4, atol=1e-3))
        assert len(bad) == 0, f"frame {t} voxel {tuple(bad[0])}: scipy {want[tuple(bad[0])]}, " \
            f"conform {out[tuple(bad[0]) + (t,)]}"


@pytest.mark.parametrize("name, affine, shape", CUBIC_INPUTS, ids=[c[0] for c in CUBIC_INPUTS])
def test_cubic_keeps_a_constant_on_linears_grid(tmp, name, affine, shape):
    # A constant image stays that constant over the whole field (the outer
    # half voxel too) and is 0 beyond, where linear puts the constant: the
    # same grid, matrix and codes as linear, float32.
    src = save(tmp / "in.nii.gz", np.full(shape, 37.25, np.float32), affine)
    for options in ([], ["-orientation", "PIR", "-spacing", "0.9", "-shape", "64"]):
        cubic, cubic_affine, cubic_header = conform(tmp, src, "-interpolation", "cubic", *options, out="cubic.nii")
        linear, linear_affine, linear_header = conform(tmp, src, *options, out="linear.nii")
        assert cubic.shape == linear.shape
        np.testing.assert_array_equal(cubic_affine, linear_affine)
        for field in ("qform_code", "sform_code"):
            assert cubic_header[field] == linear_header[field]
        assert cubic_header.get_data_dtype() == np.float32
        assert (linear != 0).any() and ((cubic != 0) == (linear != 0)).all()
        np.testing.assert_allclose(cubic[linear != 0], 37.25, rtol=1e-6)
    assert (linear == 0).any()  # the padded grid reaches beyond the field


@pytest.mark.parametrize("stored", ["as is", "flipped"])
def test_cubic_takes_the_border_values_at_both_edges_alike(tmp, stored):
    # Output voxels at input index -1.5, -0.5, ..., 3.5 along a 3-voxel line:
    # the border values within the outer half voxel (as linear), 0 beyond,
    # scipy's spline between, whichever way the line is stored.
    line = np.array([10.0, 20.0, 40.0])
    data, affine = line.reshape(1, 3, 1).astype(np.float32), np.eye(4)
    if stored == "flipped":
        data, affine = flipped(data, affine, 1)
    src = save(tmp / "in.nii", data, affine, dtype=np.float32)
    out, _, _ = conform(tmp, src, "-interpolation", "cubic", "-shape", "1", "6", "1", out="out.nii")
    between = ndimage.map_coordinates(line, [[0.5, 1.5]], order=3)
    np.testing.assert_allclose(out.ravel(), [0, 10, *between, 40, 0], rtol=1e-6)


@pytest.mark.parametrize("source, mode, want", [
    (("int16", 1.0, 0.0), "nearest", ("int16", 1.0, 0.0)),
    (("uint16", 1.0, 0.0), "nearest", ("uint16", 1.0, 0.0)),
    (("int16", 0.5, 0.0), "nearest", ("int16", 0.5, 0.0)),      # 0 is 0 * 0.5: held
    (("int16", 0.5, 0.25), "nearest", ("float32", 1.0, 0.0)),   # 0 is no stored number
    (("uint8", 1.0, 0.0), "label", ("uint8", 1.0, 0.0)),
    (("int16", 0.5, 0.0), "label", ("int16", 0.5, 0.0)),
    (("int16", -0.5, 0.0), "label", ("int16", -0.5, 0.0)),
    (("int16", 0.5, 0.25), "label", ("float32", 1.0, 0.0)),
    (("float32", 1.0, 0.0), "label", ("float32", 1.0, 0.0)),
    (("int16", 1.0, 0.0), "linear", ("float32", 1.0, 0.0)),
    (("uint8", 1.0, 0.0), "linear", ("float32", 1.0, 0.0)),
    (("float32", 1.0, 0.0), "linear", ("float32", 1.0, 0.0)),
    (("int32", 1.0, 0.0), "linear", ("float64", 1.0, 0.0)),
    (("float64", 1.0, 0.0), "linear", ("float64", 1.0, 0.0)),
    (("uint8", 1.0, 0.0), "cubic", ("float32", 1.0, 0.0)),
    (("int16", 0.5, 0.25), "cubic", ("float32", 1.0, 0.0)),
    (("int32", 1.0, 0.0), "cubic", ("float32", 1.0, 0.0)),
    (("float64", 1.0, 0.0), "cubic", ("float32", 1.0, 0.0)),
])
def test_storage_follows_the_data(tmp, source, mode, want):
    dtype, slope, inter = source
    raw = np.random.default_rng(3).integers(1, 200, (6, 5, 4))
    img = nib.Nifti1Image(raw.astype(dtype), TILTED, dtype=dtype)
    img.header.set_slope_inter(slope, inter)
    nib.save(img, str(tmp / "in.nii"))
    values = np.asarray(nib.load(tmp / "in.nii").dataobj, dtype=np.float64)
    conform(tmp, tmp / "in.nii", "-interpolation", mode, "-spacing", "0.7", out="out.nii")
    got = nib.load(tmp / "out.nii")
    assert (str(got.get_data_dtype()), float(got.dataobj.slope), float(got.dataobj.inter)) == want
    out = np.asarray(got.dataobj, dtype=np.float64)
    if mode in ("nearest", "label"):
        assert set(np.unique(out)) <= set(np.unique(values)) | {0.0}
        assert (out != 0).any()


def test_reference_grid_is_taken_exactly(tmp):
    # A label map on its scan's conformed grid: the reference's shape, matrix
    # and codes, the input's frames and values (nearest).
    scan = save(tmp / "scan.nii.gz", np.random.default_rng(4).normal(size=(12, 10, 8)), TILTED,
                dtype=np.float32)
    conform(tmp, scan, "-spacing", "0.8", out="scan_c.nii.gz")
    labels = np.random.default_rng(5).integers(0, 5, (12, 10, 8, 2)).astype(np.uint8)
    src = save(tmp / "labels.nii.gz", labels, TILTED)
    out, out_affine, header = conform(tmp, src, "-reference", tmp / "scan_c.nii.gz",
                                      "-interpolation", "nearest", out="labels_c.nii.gz")
    ref = nib.load(tmp / "scan_c.nii.gz")
    assert out.shape == ref.shape + (2,)
    np.testing.assert_array_equal(out_affine, ref.affine)
    assert (int(header["qform_code"]), int(header["sform_code"])) == \
        (int(ref.header["qform_code"]), int(ref.header["sform_code"]))
    assert header.get_data_dtype() == np.uint8
    want = nearest_voxel_model(labels, nib.load(src).affine, out.shape, out_affine)
    np.testing.assert_array_equal(out, want)
    # The same grid as conforming the labels themselves with the scan's options.
    alone, alone_affine, _ = conform(tmp, src, "-spacing", "0.8", "-interpolation", "nearest", out="alone.nii.gz")
    np.testing.assert_array_equal(alone, out)


def test_reference_may_be_oblique_and_sheared(tmp):
    # Any grid: an oblique reference with shear (sform alone) is taken as it is.
    sheared = TILTED.copy()
    sheared[0, 1] += 0.4
    ref = nib.Nifti1Image(np.zeros((9, 8, 7), np.uint8), sheared)
    ref.header.set_qform(None, 0)
    nib.save(ref, str(tmp / "ref.nii"))
    data = np.random.default_rng(6).normal(50, 10, (10, 10, 10)).astype(np.float32)
    src = save(tmp / "in.nii", data, OBLIQUE)
    out, out_affine, header = conform(tmp, src, "-reference", tmp / "ref.nii", out="out.nii")
    assert out.shape == (9, 8, 7)
    np.testing.assert_allclose(out_affine, nib.load(tmp / "ref.nii").affine, atol=1e-6)
    want = sample(data, nib.load(src).affine, out.shape, out_affine, linear=True)
    np.testing.assert_allclose(out, want, atol=1e-3)


def label_model(data, affine, shape, out_affine):
    """The label rule: each label's indicator sampled linearly (clamped to the
    border voxels, the whole field, 0 beyond); per output voxel the weights
    of every label (ascending), and whether the field covers it."""
    labels = np.unique(data)
    frames = data.reshape(data.shape[:3] + (-1,))
    n = np.array(data.shape[:3])
    p = continuous_index(affine, shape, out_affine).reshape(-1, 3)
    covered = np.all((p >= -0.5 - 1e-7) & (p <= n - 0.5 + 1e-7), axis=1)
    weights = np.zeros((len(p), frames.shape[3], len(labels)))
    for w, ii in trilinear_corners(p, n):
        values = frames[ii]  # voxels x frames
        weights += w[:, None, None] * (values[..., None] == labels)
    return labels, weights, covered


def check_labels(out, data, affine, out_affine):
    """out against label_model: the largest weight's label, ties to the lower
    one; where two weights are within the rounding of the output's float32
    matrix of each other either may win."""
    labels, weights, covered = label_model(data, affine, out.shape, out_affine)
    got = out.reshape(len(covered), -1)
    assert (got[~covered] == 0).all(), "voxels beyond the field are not 0"
    best = weights.max(axis=2)
    near = weights >= best[..., None] - 1e-5
    want = labels[np.argmax(weights, axis=2)]  # the first, lowest, of the largest
    clear = near.sum(axis=2) == 1
    for v, t in zip(*np.nonzero(covered[:, None] & clear)):
        assert got[v, t] == want[v, t], f"voxel {np.unravel_index(v, out.shape[:3])} frame {t}: " \
            f"want {want[v, t]}, got {got[v, t]}"
    for v, t in zip(*np.nonzero(covered[:, None] & ~clear)):
        assert got[v, t] in labels[near[v, t]], f"voxel {np.unravel_index(v, out.shape[:3])} frame {t}: " \
            f"want one of {labels[near[v, t]]}, got {got[v, t]}"
    return covered


@pytest.mark.parametrize("affine, shape", [
    (OBLIQUE, (9, 7, 5)), (FLIPPED, (10, 6, 4)), (TILTED, (12, 9, 6)),
    (np.diag([2.0, 2.0, 1.0, 1.0]), (8, 6, 12)),
], ids=["oblique", "flipped", "tilted", "2x2x1"])
@pytest.mark.parametrize("options", [
    ["-spacing", "2.3"],                                      # down
    ["-spacing", "0.6", "-orientation", "LPI"],               # up
    ["-spacing", "0.9", "1.7", "0.5", "-orientation", "PIR"],
    ["-reference", "REF"],
], ids=["down", "up", "anisotropic", "reference"])
def test_label_takes_the_heaviest_labels_indicator(tmp, affine, shape, options):
    # Every voxel and frame holds the label whose linearly sampled indicator
    # weighs most (ties to the lower), 0 beyond the field; no new label
    # appears; type and scaling are the input's.
    rng = np.random.default_rng(11)
    data = rng.choice(np.array([0, 2, 5, 9, 40], np.int16), size=shape + (2,), p=[0.4, 0.2, 0.2, 0.1, 0.1])
    img = nib.Nifti1Image(data, affine, dtype=np.int16)
    img.header.set_slope_inter(1.0, 0.0)
    nib.save(img, str(tmp / "labels.nii.gz"))
    if options == ["-reference", "REF"]:
        # an oblique grid of other voxel sizes over the same centre
        ref = TILTED @ np.diag([0.7, 0.8, 1.3, 1])
        ref[:3, 3] += centre(affine, shape) - centre(ref, (11, 13, 7))
        options = ["-reference", save(tmp / "ref.nii", np.zeros((11, 13, 7), np.uint8), ref)]
    out, out_affine, header = conform(tmp, tmp / "labels.nii.gz", "-interpolation", "label", *options)
    assert header.get_data_dtype() == np.int16
    assert set(np.unique(out)) <= set(np.unique(data)) | {0}
    covered = check_labels(out, data, nib.load(tmp / "labels.nii.gz").affine, out_affine)
    assert covered.any() and (out != 0).any()


@pytest.mark.parametrize("stored, slope, want", [
    ([5, 2], 1.0, 2), ([2, 5], 1.0, 2),      # the lower label, in either order
    ([5, 2], -1.0, -5),                      # labels are values: -5 below -2
    ([0, 7], 1.0, 0),                        # background competes like any label
])
def test_label_ties_go_to_the_lower_label(tmp, stored, slope, want):
    # Half way between two voxels each label weighs 0.5.
    img = nib.Nifti1Image(np.array(stored, np.int16).reshape(2, 1, 1), np.eye(4), dtype=np.int16)
    img.header.set_slope_inter(slope, 0.0)
    nib.save(img, str(tmp / "in.nii"))
    ref = save(tmp / "ref.nii", np.zeros((1, 1, 1), np.uint8), np.array(
        [[1, 0, 0, 0.5], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]]))
    out, _, _ = conform(tmp, tmp / "in.nii", "-interpolation", "label", "-reference", ref)
    assert out.ravel().tolist() == [want]


def test_label_keeps_a_thin_structure_smooth_where_nearest_steps(tmp):
    # A one-voxel slab tilted through the grid, resampled 1.4 times finer:
    # label keeps it as the model says, where nearest differs from it.
    data = np.zeros((12, 12, 3), np.uint8)
    for x in range(12):
        data[x, min(11, x // 2 + 3), :] = 4
    src = save(tmp / "in.nii", data, OBLIQUE)
    out, out_affine, _ = conform(tmp, src, "-interpolation", "label", "-spacing", "0.7", out="label.nii")
    check_labels(out, data, nib.load(src).affine, out_affine)
    nearest, _, _ = conform(tmp, src, "-interpolation", "nearest", "-spacing", "0.7", out="nearest.nii")
    assert (out == 4).any() and (out != nearest).any()


@pytest.mark.parametrize("options, message", [
    (["-spacing", "0"], '-spacing "0": not a finite voxel size above 0'),
    (["-spacing", "-1"], '-spacing "-1": not a finite voxel size above 0'),
    (["-spacing", "1", "nan", "1"], '-spacing "nan": not a finite voxel size above 0'),
    (["-spacing", "inf"], '-spacing "inf": not a finite voxel size above 0'),
    (["-shape", "0"], 'argument 4 "0": must be at least 1'),
    (["-shape", "4", "-2", "4"], 'argument 5 "-2": must be at least 1'),
    (["-orientation", "RAX"], 'orientation code "RAX": '),
    (["-orientation", "RRS"], 'orientation code "RRS": '),
    (["-interpolation", "quadratic"], 'argument 4 "quadratic": not one of nearest, linear'),
    (["-interpolation", "Linear"], 'argument 4 "Linear": not one of nearest, linear'),
    (["-spacing", "1e-9"], "output grid is too large: "),
    (["-shape", "100000"], "the input slices and an output slice need "),
    (["-shape", "2000000000"], "output grid 2000000000×2000000000×2000000000×1 is too large"),
    (["-reference", "REF", "-spacing", "1"], "-spacing: not with -reference"),
    (["-shape", "5", "-reference", "REF"], "-shape: not with -reference"),
    (["-reference", "REF", "-orientation", "LPS"], "-orientation: not with -reference"),
])
def test_errors_write_nothing(tmp, options, message):
    src = save(tmp / "in.nii", np.ones((4, 4, 4), np.int16), OBLIQUE)
    save(tmp / "ref.nii", np.ones((3, 3, 3), np.int16))
    before = {name: (tmp / name).read_bytes() for name in files_in(tmp)}
    options = [str(tmp / "ref.nii") if o == "REF" else o for o in options]
    proc = run("conform", src, tmp / "out.nii", *options)
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
    assert proc.stderr.startswith("conform: error: " + message), proc.stderr
    assert len(proc.stderr.splitlines()) == 1
    assert {name: (tmp / name).read_bytes() for name in files_in(tmp)} == before


# ---------------------------------------------------------------------------
# Grids that cannot be made: refused before a voxel is sampled or memory held


def limited(argv, file_bytes=64 << 20, cpu_seconds=30):
    """Runs argv with a file-size limit (a write past it fails) and a CPU
    limit, so that a run that would fill the disk or sample for hours ends."""
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_bytes, file_bytes))
        resource.setrlimit(resource.RLIMIT_CPU, (cpu_seconds, cpu_seconds))
    return subprocess.run([*map(str, argv)], capture_output=True, text=True, preexec_fn=preexec)


def free_bytes(folder):
    st = os.statvfs(folder)
    return st.f_bavail * st.f_frsize


def two_mm_mask(tmp):
    """The 20^3 mask of 2 mm voxels the grids below are made from."""
    data = np.zeros((20, 20, 20), np.uint8)
    data[5:15, 5:15, 5:15] = 1
    return save(tmp / "mask.nii", data, np.diag([2.0, 2.0, 2.0, 1.0]))


def test_a_file_larger_than_the_free_space_is_refused_before_sampling(tmp):
    # A uint8 grid of twice the free bytes of its file system, uncompressed:
    # refused at once with what it needs and what is free, nothing written
    # (rather than written until the disk is full).
    n = int(np.ceil(np.cbrt(2 * free_bytes(tmp)))) + 1
    if n > 32767:
        pytest.skip("a file system too large for a grid of 32767 a side")
    src = two_mm_mask(tmp)
    out = tmp / "out.nii"
    proc = limited([NIMBO, "conform", src, out, "-shape", n, "-interpolation", "nearest"])
    assert proc.returncode == 2, proc.stderr
    found = re.fullmatch(f"conform: error: {re.escape(str(out))}: the image needs (.+), more than the (.+) free "
                         "on its file system\n", proc.stderr)
    assert found, proc.stderr
    need = n**3 + 352  # the header and n^3 bytes
    assert found[1] == (gib(need) if found[1].endswith("GiB") else f"{need} bytes")
    assert files_in(tmp) == ["mask.nii"]


@pytest.mark.skipif(SANITIZED, reason="sanitizers keep shadow memory")
@pytest.mark.parametrize("out", ["out.nii", "out.nii.gz"])
def test_a_grid_that_cannot_be_made_holds_no_memory_first(tmp, out):
    # -spacing 1e-3 on a 40 mm field: 40000^3 float32 voxels, whose one output
    # slice alone is 6.4 GB. The file has no room (even compressed, it is
    # 248 GB at least), or the slices no memory: either is refused before the
    # slices are allocated, so the run stays small.
    src = two_mm_mask(tmp)
    proc = limited([PEAK_MEMORY, NIMBO, "conform", src, tmp / out, "-spacing", "1e-3"])
    assert proc.returncode == 2, proc.stderr
    message, peak = proc.stderr.splitlines()
    assert re.fullmatch(f"conform: error: ({re.escape(str(tmp / out))}: the image needs .+ free on its file system"
                        "|the input slices and an output slice need .+ of memory and swap\\))", message), message
    assert int(peak.split()[-1]) / 1024 < 64, f"peak {peak}"
    assert files_in(tmp) == ["mask.nii"]


def test_sampling_stops_at_the_first_failed_write(tmp):
    # A write that fails (a file-size limit, as a full disk would) ends the
    # run with its reason, the input read to its end as before; the 16e9
    # linear samples left, minutes of work, are not made (the run ends long
    # before its CPU limit).
    if free_bytes(tmp) < 1 << 30:
        pytest.skip("less than 1 GiB free: the output would be refused before it is written")
    rng = np.random.default_rng(3)
    src = save(tmp / "in.nii", rng.integers(0, 255, (20, 20, 20)).astype(np.uint8), np.diag([2.0, 2.0, 2.0, 1.0]))
    out = tmp / "out.nii.gz"
    proc = limited([NIMBO, "conform", src, out, "-shape", "4000", "2000", "2000", "-spacing", "0.01", "0.02", "0.02"],
                   file_bytes=1 << 20, cpu_seconds=20)
    assert (proc.returncode, proc.stderr) == (2, f"conform: error: {out}: write failed: File too large\n")
    assert files_in(tmp) == ["in.nii"]


@pytest.mark.parametrize("options", [["-spacing", "1", "2"], ["-shape", "3", "4"], ["-spacing"],
                                     ["-orientation"], ["-interp", "linear"]])
def test_unparsable_options_show_usage(tmp, options):
    src = save(tmp / "in.nii", np.ones((4, 4, 4), np.int16))
    proc = run("conform", src, tmp / "out.nii", *options)
    assert (proc.returncode, proc.stdout) == (1, USAGE)
    assert proc.stderr.startswith("Can not parse argument ")
    assert files_in(tmp) == ["in.nii"]


def test_output_carries_the_inputs_descrip_and_history_with_a_reference(tmp):
    # The primary input is the image resampled, not the reference.
    img = nib.Nifti1Image(np.ones((5, 5, 5), np.float32), OBLIQUE)
    img.header["descrip"] = b"the scan"
    nib.save(img, str(tmp / "in.nii"))
    ref = nib.Nifti1Image(np.ones((4, 4, 4), np.float32), np.eye(4))
    ref.header["descrip"] = b"the reference"
    nib.save(ref, str(tmp / "ref.nii"))
    _, _, header = conform(tmp, tmp / "in.nii", "-reference", tmp / "ref.nii", out="out.nii")
    assert header["descrip"].tobytes().rstrip(b"\0") == b"the scan"
    if shutil.which("mrinfo"):
        proc = subprocess.run(["mrinfo", str(tmp / "out.nii")], capture_output=True, text=True)
        assert (proc.returncode, proc.stderr) == (0, "")
