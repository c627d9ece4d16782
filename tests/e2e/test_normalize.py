"""normalize: z-scores (population deviation) or a linear range, from the
finite voxels inside a mask of any grid (or from every voxel), after clipping
to numpy's default percentiles; every voxel transformed alike; float32 or an
integer type rounded half away from zero and saturated; errors for a
deviation of 0, an empty mask or a range of one value, with nothing
written."""
import math

import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save
from grid_sampling import finer, flipped, sample


def model(data, inside=None, clip=None, method="zscore", bounds=(0.0, 1.0)):
    """numpy's answer in float64: statistics from the finite voxels of every
    frame inside the mask (frame 0 of the mask for every frame)."""
    x = np.asarray(data, np.float64)
    sel = np.isfinite(x)
    if inside is not None:
        sel &= inside.reshape(inside.shape[:3] + (1,) * (x.ndim - 3))
    if clip is not None:
        lo, hi = np.percentile(x[sel], clip)
        x = np.clip(x, lo, hi)  # NaN stays NaN, infinities are clipped
    if method == "zscore":
        return (x - x[sel].mean()) / x[sel].std()
    mn, mx = x[sel].min(), x[sel].max()
    a, b = bounds
    return (x - mn) / (mx - mn) * (b - a) + a


def assert_float32_close(got, want):
    """Float32 output within two float32 steps of numpy's float64 answer
    (numpy sums in pairs, we exactly); NaN where numpy has NaN."""
    want32 = want.astype(np.float32).astype(np.float64)
    assert np.array_equal(np.isnan(got), np.isnan(want32))
    ok = np.isnan(want32) | (got == want32) | np.isclose(got, want32, rtol=2.5e-7, atol=1e-6)
    bad = np.argwhere(~ok)
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: want {want32[tuple(bad[0])]}, got {got[tuple(bad[0])]}"


def scan(shape=(9, 8, 7), seed=1, dtype=np.float32):
    rng = np.random.default_rng(seed)
    data = rng.normal(300, 80, shape)
    return data.astype(dtype)


@pytest.mark.parametrize("clip", [None, [0, 100], [2, 98], [0.5, 99.5], [25, 25.5]])
@pytest.mark.parametrize("method", ["zscore", "range"])
def test_whole_image_statistics_match_numpy(tmp, clip, method):
    data = scan()
    data[0, 0, 0], data[1, 0, 0], data[2, 0, 0] = np.nan, np.inf, -np.inf
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.float32)
    args = ["-method", method] + (["-clip", *clip] if clip else [])
    proc = run("normalize", src, tmp / "out.nii.gz", *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, affine, header = load(tmp / "out.nii.gz")
    assert header.get_data_dtype() == np.float32
    assert_float32_close(out, model(data, clip=clip, method=method))
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def test_mask_on_the_grid_and_every_frame(tmp):
    # Statistics from every frame inside the mask's frame 0; voxels outside
    # the mask are transformed too.
    data = scan((6, 5, 4, 3), seed=2, dtype=np.float64)
    mask = np.zeros((6, 5, 4, 2))
    mask[1:5, 1:4, 1:3, 0] = 0.7
    mask[0, 0, 0, 0] = 0.5  # not above 0.5
    mask[..., 1] = 1  # a second mask frame that does not count
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.float64)
    msk = save(tmp / "mask.nii", mask, OBLIQUE, dtype=np.float32)
    proc = run("normalize", src, tmp / "out.nii", "-mask", msk, "-clip", 5, 95)
    assert proc.returncode == 0, proc.stderr
    out, _, _ = load(tmp / "out.nii")
    assert out.shape == data.shape
    assert_float32_close(out, model(data, inside=mask[..., 0] > 0.5, clip=[5, 95]))


@pytest.mark.parametrize("grid", ["twice finer", "flipped x", "moved"])
def test_mask_of_another_grid_is_looked_up_in_world_space(tmp, grid):
    shape = (7, 6, 5)
    data = scan(shape, seed=3)
    coarse = (np.random.default_rng(4).random(shape) > 0.5).astype(np.uint8)
    if grid == "twice finer":
        mdata, maff = coarse.repeat(2, 0).repeat(2, 1).repeat(2, 2), finer(OBLIQUE, 2)
    elif grid == "flipped x":
        mdata, maff = flipped(coarse, OBLIQUE, 0)
    else:
        mdata, maff = coarse, OBLIQUE.copy()
        maff[:3, 3] += OBLIQUE[:3, :3] @ np.array([2.0, -1.0, 1.0])
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.float32)
    msk = save(tmp / "mask.nii.gz", mdata, maff)
    proc = run("normalize", src, tmp / "out.nii", "-mask", msk, "-method", "range", "-range", -1, 1)
    assert proc.returncode == 0, proc.stderr
    inside = sample(mdata, maff, shape, OBLIQUE) > 0.5
    assert_float32_close(load(tmp / "out.nii")[0], model(data, inside=inside, method="range", bounds=(-1, 1)))


@pytest.mark.parametrize("outside, args, dtype", [
    (0, [], "float32"),
    (-3.25, [], "float32"),
    (math.nan, [], "float32"),
    (-math.inf, [], "float32"),
    (0, ["-method", "range", "-range", 1, 255], "uint8"),
    (-32768, ["-method", "range", "-range", -100, 100], "int16"),
])
def test_outside_value_is_written_outside_the_mask(tmp, outside, args, dtype):
    # Statistics and the voxels inside the mask as without -outside; every
    # frame's voxels outside the mask's frame 0 hold the value.
    data = scan((6, 5, 4, 2), seed=6, dtype=np.float32)
    data[0, 0, 0, 1] = np.nan  # outside: the value too
    mask = np.zeros((6, 5, 4))
    mask[1:5, 1:4, 1:4] = 1
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.float32)
    msk = save(tmp / "mask.nii", mask, OBLIQUE, dtype=np.uint8)
    proc = run("normalize", src, tmp / "out.nii", "-mask", msk, "-outside", outside, "-type", dtype, *args)
    assert (proc.returncode, proc.stderr) == (0, "")
    out, _, header = load(tmp / "out.nii")
    assert header.get_data_dtype() == dtype
    inside = np.broadcast_to((mask > 0.5)[..., None], data.shape)
    got = out[~inside]
    assert np.all(np.isnan(got)) if math.isnan(outside) else got.tolist() == [outside] * got.size
    method = args[1] if args else "zscore"
    want = model(data, inside=mask > 0.5, method=method, bounds=tuple(args[3:5]) if args else (0.0, 1.0))
    if dtype == "float32":
        assert_float32_close(np.where(inside, out, 0), np.where(inside, want, 0))
    else:
        rounded = np.clip(np.trunc(want + np.copysign(0.5, want)), *{"uint8": (0, 255), "int16": (-32768, 32767)}[dtype])
        assert out[inside].tolist() == rounded[inside].tolist()


@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64",
                                   "float32", "float64"])
def test_percentiles_and_moments_in_every_type(tmp, dtype):
    # Small integer types count their percentiles, the others select them;
    # ties and negative values included where the type has them.
    rng = np.random.default_rng(5)
    lo = -60 if dtype.startswith("int") or dtype.startswith("float") else 0
    data = rng.integers(lo, 120, size=(11, 9, 7)).astype(dtype)
    if dtype.startswith("float"):
        data = data + rng.random(data.shape).astype(dtype) / 3
    src = str(tmp / "in.nii")
    nib.save(nib.Nifti1Image(data, OBLIQUE, dtype=dtype), src)  # save() refuses 64-bit integers
    mask = save(tmp / "m.nii", (rng.random(data.shape) > 0.3).astype(np.uint8), OBLIQUE)
    proc = run("normalize", src, tmp / "out.nii", "-mask", mask, "-clip", 3.3, 91)
    assert proc.returncode == 0, proc.stderr
    inside = np.asarray(nib.load(mask).dataobj) > 0.5
    assert_float32_close(load(tmp / "out.nii")[0], model(data, inside=inside, clip=[3.3, 91]))


def file_order_zscores(data, inside, clip=None):
    """normalize's own arithmetic in numpy, for every voxel: long double sums
    taken one statistics voxel after another in file order (cumsum adds in
    turn), the mean and deviation from them, and (v - mean) / deviation in
    doubles, rounded to float32."""
    frames = data.reshape(data.shape[:3] + (-1,))
    x = frames.astype(np.float64)
    values = np.concatenate([x[..., t].ravel(order="F")[inside.ravel(order="F")] for t in range(x.shape[3])])
    lo, hi = np.percentile(values, clip) if clip else (-np.inf, np.inf)
    clipped = np.clip(values, lo, hi).astype(np.longdouble)
    mean = np.cumsum(clipped)[-1] / np.longdouble(len(values))
    d = clipped - mean
    deviation = np.float64(np.sqrt(np.cumsum(d * d)[-1] / np.longdouble(len(values))))
    return ((np.clip(x, lo, hi) - np.float64(mean)) / deviation).astype(np.float32).reshape(data.shape)


@pytest.mark.skipif(np.finfo(np.longdouble).nmant != 63, reason="long double is not the 80-bit format here")
@pytest.mark.parametrize("dtype, frames, clip", [("int16", 1, None), ("int16", 1, [0.01, 99.99]), ("uint8", 2, [2, 98]),
                                                 ("int16", 2, [10, 90])])
def test_large_small_integer_images_give_the_file_order_sums_bit_for_bit(tmp, dtype, frames, clip):
    # Above 2^20 voxels of a small integer type the sums are found faster
    # than one long double addition after another, with the very same
    # result: the output is the plain arithmetic's bit for bit. Clipped to
    # 0.01 and 99.99 percent, the sparse tails of a wide int16 spread give
    # bounds between whole numbers; to 10 and 90 percent, whole numbers.
    rng = np.random.default_rng(17)
    shape = (128, 120, 72) + ((frames,) if frames > 1 else ())
    spread = 3000 if dtype == "int16" else 60
    limits = np.iinfo(dtype)
    data = np.clip(rng.normal(0 if dtype == "int16" else 120, spread, shape), limits.min, limits.max).astype(dtype)
    inside = rng.random(shape[:3]) > 0.4
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=dtype)
    msk = save(tmp / "mask.nii", inside.astype(np.uint8), OBLIQUE, dtype=np.uint8)
    proc = run("normalize", src, tmp / "out.nii", "-mask", msk, *(["-clip", *clip] if clip else []))
    assert (proc.returncode, proc.stderr) == (0, "")
    got = np.asarray(nib.load(tmp / "out.nii").dataobj)
    want = file_order_zscores(data, inside, clip)
    bad = np.argwhere(got.view(np.uint32) != want.view(np.uint32))
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: want {want[tuple(bad[0])]!r}, got {got[tuple(bad[0])]!r}"


@pytest.mark.parametrize("dtype, bounds, values, want", [
    # Halves round away from zero, both ways.
    ("int16", (0, 5), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5]),
    ("int16", (-5, 0), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [-5, -5, -4, -4, -3, -3, -2, -2, -1, -1, 0]),
    # Values beyond the type are held at its limits.
    ("uint8", (-100, 400), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10], [0, 0, 0, 50, 100, 150, 200, 250, 255, 255, 255]),
    ("uint16", (-1e6, 1e6), [0, 5, 10], [0, 0, 65535]),
    ("int16", (-1e6, 1e6), [0, 5, 10], [-32768, 0, 32767]),
    ("float32", (10, 20), [0, 5, 10], [10, 15, 20]),
    # Beyond float32, infinite as numpy's cast makes them.
    ("float32", (-1e300, 1e300), [0, 5, 10], [-math.inf, 0, math.inf]),
])
def test_output_types_round_and_saturate(tmp, dtype, bounds, values, want):
    src = save(tmp / "in.nii", np.array(values, np.float64).reshape(-1, 1, 1), dtype=np.float64)
    proc = run("normalize", src, tmp / "out.nii", "-method", "range", "-range", *bounds, "-type", dtype)
    assert proc.returncode == 0, proc.stderr
    out, _, header = load(tmp / "out.nii")
    assert header.get_data_dtype() == dtype
    assert out.ravel().tolist() == want


def test_nan_and_infinities_in_integer_output(tmp):
    # NaN becomes 0, infinities the type's limits; they never count.
    values = [0, 10, np.nan, np.inf, -np.inf]
    src = save(tmp / "in.nii", np.array(values).reshape(-1, 1, 1), dtype=np.float32)
    assert run("normalize", src, tmp / "out.nii", "-method", "range", "-range", 0, 100, "-type", "uint8").returncode == 0
    assert load(tmp / "out.nii")[0].ravel().tolist() == [0, 100, 0, 255, 0]


@pytest.mark.parametrize("data, args, reason", [
    (np.full((3, 3, 3), 7.0), [], "the statistics voxels all hold 7: the standard deviation is 0"),
    (np.full((3, 3, 3), 7.0), ["-method", "range"], "the statistics voxels all hold 7: max = min, no range to map"),
    (np.arange(27.0).reshape(3, 3, 3), ["-clip", 50, 50],
     "the statistics voxels all hold 13 after clipping: the standard deviation is 0"),
    (np.full((3, 3, 3), np.nan), [], "no finite voxel to take statistics from"),
])
def test_statistics_that_cannot_scale_are_errors(tmp, data, args, reason):
    src = save(tmp / "in.nii", data, dtype=np.float32)
    proc = run("normalize", src, tmp / "out.nii", *args)
    assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", f"normalize: error: {src}: {reason}\n")
    assert files_in(tmp) == ["in.nii"]


def test_an_empty_mask_is_an_error(tmp):
    src = save(tmp / "in.nii", scan(), OBLIQUE, dtype=np.float32)
    far = OBLIQUE.copy()
    far[:3, 3] += 500  # a mask that covers none of the scan
    msk = save(tmp / "m.nii", np.ones((3, 3, 3)), far, dtype=np.uint8)
    proc = run("normalize", src, tmp / "out.nii", "-mask", msk)
    assert (proc.returncode, proc.stderr) == (2, f"normalize: error: {msk}: no voxel above 0.5 on the grid of {src}\n")
    # Inside voxels that are all NaN leave nothing to count either.
    data = scan()
    data[:2] = np.nan
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.float32)
    inside = np.zeros(data.shape, np.uint8)
    inside[:2] = 1
    msk = save(tmp / "m.nii", inside, OBLIQUE)
    proc = run("normalize", src, tmp / "out.nii", "-mask", msk)
    assert (proc.returncode, proc.stderr) == (2, f"normalize: error: {src}: no finite voxel inside the mask {msk}\n")
    assert sorted(files_in(tmp)) == ["in.nii", "m.nii"]


@pytest.mark.parametrize("args, message", [
    (["-range", "0", "1"], "normalize: error: -range needs -method range\n"),
    (["-clip", "90", "10"], "normalize: error: -clip 90 10: the low percentile is above the high one\n"),
    (["-clip", "1", "101"], 'normalize: error: argument 5 "101": must be from 0 to 100\n'),
    (["-method", "minmax"], 'normalize: error: argument 4 "minmax": not one of zscore, range\n'),
    (["-type", "int32"], 'normalize: error: argument 4 "int32": not one of float32, uint8, int16, uint16\n'),
    (["-method", "range", "-range", "0", "inf"], "normalize: error: -range 0 inf: the bounds must be finite\n"),
    (["-outside", "0"], "normalize: error: -outside needs -mask\n"),
    (["-mask", "m.nii", "-outside", "256", "-type", "uint8"],
     "normalize: error: -outside 256: not a value of uint8 (whole numbers from 0 to 255)\n"),
    (["-mask", "m.nii", "-outside", "-1", "-type", "uint16"],
     "normalize: error: -outside -1: not a value of uint16 (whole numbers from 0 to 65535)\n"),
    (["-mask", "m.nii", "-outside", "0.5", "-type", "int16"],
     "normalize: error: -outside 0.5: not a value of int16 (whole numbers from -32768 to 32767)\n"),
    (["-mask", "m.nii", "-outside", "nan", "-type", "uint8"],
     "normalize: error: -outside nan: not a value of uint8 (whole numbers from 0 to 255)\n"),
    (["-mask", "m.nii", "-outside", "1e39"], "normalize: error: -outside 1e39: beyond the range of float32\n"),
])
def test_bad_options_are_errors_before_any_file_is_read(tmp, args, message):
    proc = run("normalize", tmp / "missing.nii", tmp / "out.nii", *args)
    assert (proc.returncode, proc.stderr) == (2, message)
    assert files_in(tmp) == []
