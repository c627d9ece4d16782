"""Storage follows the data: an output whose values the input's stored type
and scaling hold exactly is written in that type and scaling (a tool that
moves voxels writes the very numbers the input stores); linear values
made from a type float32 holds exactly are stored as float32, rounded to
nearest; everything else (new labels and masks, values the input's storage
cannot hold) in the narrowest type that holds every value exactly."""
import struct

import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, run


def stored(path, raw, dtype, slope=1.0, inter=0.0):
    """A file storing raw as dtype with scl_slope/scl_inter."""
    img = nib.Nifti1Image(np.asarray(raw).astype(dtype), OBLIQUE, dtype=dtype)
    nib.save(img, str(path))
    if slope != 1 or inter != 0:
        data = bytearray(path.read_bytes())
        struct.pack_into("<ff", data, 112, slope, inter)
        path.write_bytes(bytes(data))
    return path


def storage_of(path):
    img = nib.load(str(path))  # nibabel keeps the file's scaling on its data proxy
    return ((str(img.get_data_dtype()), float(img.dataobj.slope), float(img.dataobj.inter)),
            np.asarray(img.dataobj, dtype=np.float64))


RAW = np.arange(48).reshape(4, 4, 3) % 23  # 0..22


@pytest.mark.parametrize("source, command, want", [
    # nan on a scaled int16 file: clearing nothing or clearing voxels (0 is
    # 0 * 0.5) keeps int16 and the slope, not float64.
    (("int16", 0.5, 0.0), ["nan", "IN", "1000"], ("int16", 0.5, 0.0)),
    (("int16", 0.5, 0.0), ["nan", "IN", "5"], ("int16", 0.5, 0.0)),
    # With inter 0.25 a cleared voxel (0) is no stored number: narrowest.
    (("int16", 0.5, 0.25), ["nan", "IN", "5"], ("float32", 1.0, 0.0)),
    (("int16", 0.5, 0.25), ["nan", "IN", "1000"], ("int16", 0.5, 0.25)),
    # Values passed through keep the file's type, even where a narrower one
    # would hold them.
    (("uint16", 1.0, 0.0), ["roi-cutout", "IN", "IN", "OUT"], ("uint16", 1.0, 0.0)),
    (("int32", 1.0, 0.0), ["widen-field", "IN", "OUT", "-x", "1"], ("int32", 1.0, 0.0)),
    (("int32", 1.0, 0.0), ["square-frame", "IN", "OUT", "3"], ("int32", 1.0, 0.0)),
    (("int8", 1.0, 0.0), ["reorient", "IN", "OUT", "LPS"], ("int8", 1.0, 0.0)),
    (("int16", 1.0, 0.0), ["cube-fit", "IN", "OUT", "5", "0"], ("int16", 1.0, 0.0)),
    (("uint8", 2.0, 0.0), ["zero-centroid", "IN", "IN", "OUT"], ("uint8", 2.0, 0.0)),
    (("int16", 0.5, 0.0), ["conform", "IN", "OUT", "-interpolation", "nearest"], ("int16", 0.5, 0.0)),
    (("uint16", 1.0, 0.0), ["conform", "IN", "OUT", "-interpolation", "nearest"], ("uint16", 1.0, 0.0)),
    (("int16", 0.5, 0.25), ["crop", "IN", "OUT", "-threshold", "3"], ("int16", 0.5, 0.25)),
    (("int8", 1.0, 0.0), ["crop", "IN", "OUT", "-mask", "IN"], ("int8", 1.0, 0.0)),
    (("int16", 0.5, 0.25), ["frame", "IN", "OUT", "0"], ("int16", 0.5, 0.25)),
    (("uint16", 1.0, 0.0), ["frame", "IN", "OUT", "0"], ("uint16", 1.0, 0.0)),
    # A padding value the type cannot hold: the narrowest type that can.
    (("int16", 1.0, 0.0), ["widen-field", "IN", "OUT", "-x", "1", "-value", "2.5"], ("float32", 1.0, 0.0)),
    (("uint8", 1.0, 0.0), ["fill-where", "IN", "IN", "OUT", "3", "-1"], ("int16", 1.0, 0.0)),
    # Linear interpolation: float32 from types it holds exactly, else the
    # narrowest exact type (float64 from float64 values, here).
    (("int16", 1.0, 0.0), ["cube-fit", "IN", "OUT", "5", "1"], ("float32", 1.0, 0.0)),
    (("uint8", 1.0, 0.0), ["cube-fit", "IN", "OUT", "5", "1"], ("float32", 1.0, 0.0)),
    (("float64", 1.0, 0.0), ["cube-fit", "IN", "OUT", "5", "1"], ("float64", 1.0, 0.0)),
    (("int16", 1.0, 0.0), ["conform", "IN", "OUT"], ("float32", 1.0, 0.0)),
    (("int32", 1.0, 0.0), ["conform", "IN", "OUT", "-spacing", "0.7"], ("float64", 1.0, 0.0)),
    # Nearest padding that the scaling cannot store: the narrowest exact type.
    (("int16", 0.5, 0.25), ["conform", "IN", "OUT", "-interpolation", "nearest"], ("float32", 1.0, 0.0)),
    # New labels and masks: the narrowest type, one byte here.
    (("int16", 1.0, 0.0), ["binarize", "IN", "OUT", "10"], ("uint8", 1.0, 0.0)),
    (("int32", 1.0, 0.0), ["range-select", "IN", "OUT", "3", "9"], ("uint8", 1.0, 0.0)),
    (("float32", 1.0, 0.0), ["centroid-balls", "IN", "OUT"], ("uint8", 1.0, 0.0)),
])
def test_storage_rule(tmp, source, command, want):
    dtype, slope, inter = source
    path = stored(tmp / "in.nii", RAW, dtype, slope, inter)
    _, before = storage_of(path)
    out = tmp / "out.nii"
    args = [path if a == "IN" else out if a == "OUT" else a for a in command[1:]]
    proc = run(command[0], *args)
    assert proc.returncode == 0, proc.stderr
    written = path if command[0] == "nan" else out
    got, values = storage_of(written)
    assert got == want, f"{' '.join(command)} from {source}: stored as {got}, want {want}"
    if command[0] == "nan" and command[2] == "1000":
        assert np.array_equal(values, before)  # nothing cleared, nothing changed


@pytest.mark.parametrize("source", [("float32", 0.5, 0.0), ("float32", 0.5, 2.0**24),
                                    ("float64", float(np.float32(0.1)), 3.0)])  # scl_slope is a float32
@pytest.mark.parametrize("command", [["nan", "IN", "5"], ["roi-cutout", "IN", "IN", "OUT"],
                                     ["fill-where", "IN", "IN", "OUT", "2", "0"]])
def test_values_held_keep_a_float_scaling(tmp, source, command):
    # A rule run over a scaled float file's values writes them back with its
    # type and scaling where these store every value: its numbers need not
    # be whole (0.125 stored as 0.25 * 0.5), and an intercept float32 values
    # cannot hold stays in the scaling rather than doubling the file; a
    # scaled float64 file keeps its scaling as well.
    dtype, slope, inter = source
    raw = (RAW + 0.25) * np.where(RAW % 3 == 0, 0, 1)  # some 0 (values = inter), all others fractional
    path = stored(tmp / "in.nii", raw, dtype, slope, inter)
    _, before = storage_of(path)
    out = tmp / "out.nii"
    proc = run(command[0], *[path if a == "IN" else out if a == "OUT" else a for a in command[1:]])
    assert proc.returncode == 0, proc.stderr
    written = path if command[0] == "nan" else out
    got, values = storage_of(written)
    assert got == source, f"{' '.join(command)}: stored as {got}, want {source}"
    if command[0] == "roi-cutout":
        np.testing.assert_array_equal(values, before)  # every value above 0 is inside the mask


def test_float32_interpolation_rounds_to_nearest(tmp):
    # Linear values from int16 are the float64 results rounded to nearest
    # float32: compare with the same cube read back from a float64 source.
    path = stored(tmp / "in.nii", RAW * 37 + 5, "int16")
    as_double = stored(tmp / "d.nii", RAW * 37 + 5, "float64")
    assert run("cube-fit", path, tmp / "f.nii", 7, 1).returncode == 0
    assert run("cube-fit", as_double, tmp / "d_out.nii", 7, 1).returncode == 0
    (dtype, _, _), got = storage_of(tmp / "f.nii")
    (ddtype, _, _), want = storage_of(tmp / "d_out.nii")
    assert (dtype, ddtype) == ("float32", "float64")
    assert np.array_equal(got, want.astype(np.float32).astype(np.float64))


def numbers_of(dtype, seed):
    """Stored numbers no double holds for the wide integers, and floats of
    every magnitude: a copy that goes through values changes them."""
    rng = np.random.default_rng(seed)
    shape = (5, 4, 3, 2)
    if dtype == "int64":
        return (2**60 + rng.integers(1, 1000, shape)).astype(np.int64)
    if dtype == "uint64":
        return (np.uint64(2**63) + rng.integers(1, 1000, shape).astype(np.uint64)).astype(np.uint64)
    return rng.normal(0, 100, shape).astype(dtype)


# Stored type, scaling, and a stored number for 0 (the padding).
SCALED = [("float32", 0.5, 0.0), ("float32", 0.5, 2.0**24), ("int64", 2.0, -(2.0**61)),
          ("uint64", 4.0, 0.0), ("int16", 0.5, 0.25)]

# A copying command, and the stored numbers it must write from the input's
# (x, y, z, t), padding with `zero`, the number that stores 0.
COPIES = [
    (["frame", "IN", "OUT", "1"], lambda raw, zero: raw[..., 1]),
    (["crop", "IN", "OUT", "-mask", "MASK"], lambda raw, zero: raw[1:4, 1:3, 0:2]),
    (["conform", "IN", "OUT", "-interpolation", "nearest"], lambda raw, zero: raw),
    (["conform", "IN", "OUT", "-interpolation", "nearest", "-orientation", "LAS"], lambda raw, zero: raw[::-1]),
    (["reorient", "IN", "OUT", "LPS"], lambda raw, zero: raw[::-1, ::-1]),
    # Onto a reference of the same grid, named out.nii in another folder.
    (["reference-copy", "REF", "IN", "", "DIR"], lambda raw, zero: raw),
    (["widen-field", "IN", "OUT", "-x", "1"],
     lambda raw, zero: np.pad(raw, ((1, 1), (0, 0), (0, 0), (0, 0)), constant_values=zero)),
    (["square-frame", "IN", "OUT", "3"],
     lambda raw, zero: np.pad(raw, ((0, 0), (0, 1), (1, 1), (0, 0)), constant_values=zero)),
]


@pytest.mark.parametrize("source", SCALED, ids=[f"{d}*{s}+{i}" for d, s, i in SCALED])
@pytest.mark.parametrize("command, want", COPIES, ids=[" ".join(c[:1] + c[3:]) for c, _ in COPIES])
def test_copies_move_the_stored_numbers_bit_for_bit(tmp, source, command, want):
    # A tool that moves voxels writes the input's stored type and scaling and
    # the very numbers it stores, whatever the scaling: floats with a slope,
    # with an intercept float32 values could not hold, 64-bit integers beyond
    # 2^53. Where a padding value is no stored number (int16 * 0.5 + 0.25)
    # only copies that pad nothing are asked for.
    dtype, slope, inter = source
    raw = numbers_of(dtype, seed=len(command))
    img = nib.Nifti1Image(raw, np.eye(4), dtype=dtype)
    img.header.set_slope_inter(slope, inter)
    nib.save(img, str(tmp / "in.nii"))
    zero = (0 - inter) / slope
    if zero != int(zero) and command[0] in ("widen-field", "square-frame"):
        pytest.skip("0 is no stored number of this scaling")
    mask = np.zeros(raw.shape[:3], np.uint8)
    mask[1:4, 1:3, 0:2] = 1
    nib.save(nib.Nifti1Image(mask, np.eye(4)), str(tmp / "mask.nii"))
    (tmp / "ref").mkdir()
    nib.save(nib.Nifti1Image(mask, np.eye(4)), str(tmp / "ref" / "out.nii"))
    names = {"IN": tmp / "in.nii", "OUT": tmp / "out.nii", "MASK": tmp / "mask.nii", "REF": tmp / "ref" / "out.nii",
             "DIR": tmp}
    proc = run(command[0], *[names.get(a, a) for a in command[1:]])
    assert proc.returncode == 0, proc.stderr
    got = nib.load(tmp / "out.nii")
    assert (str(got.get_data_dtype()), float(got.dataobj.slope), float(got.dataobj.inter)) == source
    expected = want(raw, np.array(zero).astype(dtype))
    numbers = np.asarray(got.dataobj.get_unscaled())
    assert numbers.shape == expected.shape
    bad = np.argwhere(numbers.view(f"u{raw.itemsize}") != expected.view(f"u{raw.itemsize}"))
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: want {expected[tuple(bad[0])]!r}, got {numbers[tuple(bad[0])]!r}"
    assert (tmp / "out.nii").stat().st_size - got.dataobj.offset == expected.nbytes
