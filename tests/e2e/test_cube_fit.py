"""cube-fit: the usage screen, the cube's size, spacing and centre, samples
that follow the nearest-neighbour and linear rules with zero padding, every
frame transformed, and a cube size below 1 refused."""
import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save
from grid_sampling import flipped, sample



def centre(affine, shape):
    return affine[:3, :3] @ ((np.array(shape[:3]) - 1) / 2) + affine[:3, 3]


@pytest.mark.parametrize("shape, sizes, n, spacing", [
    ((256, 256, 40), (0.5, 0.5, 3), 128, 1.01),
    ((100, 100, 100), (1, 0.5, 3), 100, 0.5 * 1.01),
    ((64, 64, 64), (2, 2, 2), 32, 4.04),
    ((200, 10, 10), (200000, 300000, 250000), 50, 404000),
    ((5, 9, 3), (1.5, 1.5, 1.5), 1, 9 * 1.5 * 1.01),
])
def test_cube_size_spacing_and_centre(tmp, shape, sizes, n, spacing):
    rot = OBLIQUE[:3, :3] / np.linalg.norm(OBLIQUE[:3, :3], axis=0)
    affine = np.eye(4)
    affine[:3, :3] = rot * sizes
    affine[:3, 3] = [12.5, -40, 7]
    src = save(tmp / "in.nii.gz", np.zeros(shape), affine, dtype=np.uint8)
    proc = run("cube-fit", src, tmp / "out.nii", n, 0)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, out_affine, _ = load(tmp / "out.nii")
    assert out.shape == (n, n, n)
    np.testing.assert_allclose(np.linalg.norm(out_affine[:3, :3], axis=0), [spacing] * 3,
                               rtol=1e-6)
    np.testing.assert_allclose(out_affine[:3, :3] / spacing, rot, atol=1e-6)  # input's axes
    np.testing.assert_allclose(centre(out_affine, out.shape), centre(affine, shape),
                               atol=1e-5 * spacing + 1e-4)


LABELS = np.random.default_rng(11).integers(0, 3, size=(9, 7, 5))


@pytest.mark.parametrize("flag, linear", [("0", False), ("+0", False), ("1", True), ("+1", True)])
def test_interpolation_argument(tmp, flag, linear):
    src = save(tmp / "labels.nii", LABELS, OBLIQUE, dtype=np.uint8)
    assert run("cube-fit", src, tmp / "out.nii.gz", 12, flag).returncode == 0
    out, out_affine, _ = load(tmp / "out.nii.gz")
    if linear:
        assert not np.isin(out, [0, 1, 2]).all()
    else:
        assert set(np.unique(out)) <= {0, 1, 2}
    # The file's affine holds float32: sample positions agree to about 1e-6 voxel.
    want = sample(LABELS, OBLIQUE, out.shape, out_affine, linear=linear)
    np.testing.assert_allclose(out, want, atol=1e-5)


@pytest.mark.parametrize("affine", [OBLIQUE, np.diag([-0.8, 1.0, 0.9, 1.0])],
                         ids=["oblique", "left-handed"])
@pytest.mark.parametrize("flag", ["0", "1"])
def test_every_frame_sampled_with_zero_padding(tmp, affine, flag):
    data = np.random.default_rng(12).normal(100, 30, size=(8, 3, 6, 3))
    src = save(tmp / "in.nii", data, affine, dtype=np.float64)
    assert run("cube-fit", src, tmp / "out.nii", 10, flag).returncode == 0
    out, out_affine, _ = load(tmp / "out.nii")
    assert out.shape == (10, 10, 10, 3)
    want = sample(data, affine, out.shape, out_affine, linear=flag == "1")
    assert (want == 0).any()  # the cube reaches beyond the input
    bad = np.argwhere(~np.isclose(out, want, rtol=0, atol=1e-3))  # float32 affine, as above
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: want {want[tuple(bad[0])]}, got {out[tuple(bad[0])]}"
    if flag == "0":
        assert np.isin(out[out != 0], data).all()


@pytest.mark.parametrize("dtype, slope, inter", [("float32", 0.5, 2.0**24), ("int64", 2.0, -(2.0**61)),
                                                 ("uint8", 2.0, 0.0)])
def test_nearest_writes_the_numbers_the_input_stores(tmp, dtype, slope, inter):
    # Mode 0 moves voxels: the cube holds the input's stored numbers bit for
    # bit (float32 with an intercept float32 values cannot hold, 64-bit
    # integers beyond 2^53) with its type and scaling, and the number that
    # stores 0 where the input does not reach. Which input voxel each cube
    # voxel takes is modelled on voxel numbers 1, 2, ...
    rng = np.random.default_rng(13)
    shape = (7, 5, 4)
    if dtype == "int64":
        raw = 2**60 + rng.integers(1, 1000, shape)
    else:
        raw = rng.integers(1, 200, shape) + (0.25 if dtype == "float32" else 0)
    raw = raw.astype(dtype)
    img = nib.Nifti1Image(raw, OBLIQUE, dtype=dtype)
    img.header.set_slope_inter(slope, inter)
    nib.save(img, str(tmp / "in.nii"))
    assert run("cube-fit", tmp / "in.nii", tmp / "out.nii", 9, 0).returncode == 0
    got = nib.load(tmp / "out.nii")
    assert (str(got.get_data_dtype()), float(got.dataobj.slope), float(got.dataobj.inter)) == (dtype, slope, inter)
    which = sample(np.arange(1, raw.size + 1).reshape(shape), OBLIQUE, got.shape, got.affine).astype(int)
    want = np.where(which > 0, raw.ravel()[which - 1], np.array((0 - inter) / slope).astype(dtype))
    numbers = np.asarray(got.dataobj.get_unscaled())
    bad = np.argwhere(numbers != want)
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: want {want[tuple(bad[0])]!r}, got {numbers[tuple(bad[0])]!r}"
    assert (tmp / "out.nii").stat().st_size - got.dataobj.offset == want.nbytes


@pytest.mark.parametrize("mode", ["0", "1"])
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_border_values_at_both_edges_alike(tmp, axis, mode):
    # Two voxels along one axis and a cube of 101: its edge is 2 * 1.01, so
    # cube voxels 0 and 100 lie on the input's outer edges (index -0.5 and
    # 1.5). Both modes take the border values there, and the input stored
    # the other way round gives the same cube in the world (reversed along
    # that axis) -- but for nearest's tie between the two voxels (index 0.5,
    # cube voxel 50), which goes to the higher index as stored.
    data = np.array([10, 20], np.float32).reshape([2 if k == axis else 1 for k in range(3)])
    cubes = []
    for name, (d, a) in {"as-is": (data, np.eye(4)), "flipped": flipped(data, np.eye(4), axis)}.items():
        src = save(tmp / f"{name}.nii", d, a, dtype=np.float32)
        assert run("cube-fit", src, tmp / f"{name}-cube.nii", 101, mode).returncode == 0
        cubes.append(np.moveaxis(load(tmp / f"{name}-cube.nii")[0], axis, 0))
    line = cubes[0][:, 50, 50]
    assert (line[0], line[1], line[99], line[100]) == (10, 10, 20, 20)
    same = np.flip(cubes[1], 0) == cubes[0]
    if mode == "0":
        same[50] = True
    bad = np.argwhere(~same)
    assert len(bad) == 0, f"voxel {tuple(bad[0])} (axis first): as stored {cubes[0][tuple(bad[0])]}, flipped {np.flip(cubes[1], 0)[tuple(bad[0])]}"


@pytest.mark.parametrize("position, value, reason", [
    (3, "0", "must be at least 1"),
    (3, "-3", "must be at least 1"),
    (3, "-2147483648", "must be at least 1"),
    (4, "2", "must be 0 or 1"),
    (4, "7", "must be 0 or 1"),
    (4, "-1", "must be 0 or 1"),
    (4, "-2147483648", "must be 0 or 1"),
])
def test_values_outside_the_declared_limits_are_errors(tmp, position, value, reason):
    # N below 1 and a mode other than 0 (nearest) or 1 (linear) stop the tool
    # before any file is read: the input does not even exist.
    line = [tmp / "absent.nii", tmp / "out.nii", "8", "1"]
    line[position - 1] = value
    proc = run("cube-fit", *line)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == f'cube-fit: error: argument {position} "{value}": {reason}\n'
    assert files_in(tmp) == []
