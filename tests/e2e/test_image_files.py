"""The image layer against nibabel: files nibabel writes read back with the
same values and world geometry, and files we write read by nibabel the same
way. image_probe prints what the layer read and can write a copy."""
import gzip
import json
import os
import shutil
import signal
import subprocess
import time

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, load

PROBE = os.environ.get("IMAGE_PROBE", os.path.join(os.path.dirname(__file__),
                                                   "../../build/bin/image_probe"))


def probe(path, copy_to=None):
    args = [PROBE, str(path)] + ([str(copy_to)] if copy_to else [])
    proc = subprocess.run(args, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    info = json.loads(proc.stdout)
    dim = info["dim"]
    vox = np.array([float(v) for v in info["voxels"]])
    info["data"] = vox.reshape(dim[::-1]).transpose(3, 2, 1, 0)
    info["affine"] = np.array(info["affine"])
    return info


def values_for(dtype):
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else np.finfo(dtype)
    lo, hi = (info.min, info.max) if np.dtype(dtype).kind in "iu" else (-1e30, 1e30)
    if np.dtype(dtype).itemsize == 8 and np.dtype(dtype).kind in "iu":
        lo, hi = max(lo, -(2 ** 53)), min(hi, 2 ** 53)  # exact in double
    return np.array([lo, hi, 0, 1, 7, hi // 3 if np.dtype(dtype).kind in "iu" else 0.1],
                    dtype=dtype).reshape(3, 2, 1)


DTYPES = ["u1", "i1", "<u2", "<i2", "<u4", "<i4", "<u8", "<i8", "<f4", "<f8",
          ">i2", ">u4", ">f4", ">f8"]


@pytest.mark.parametrize("dtype", DTYPES)
def test_reads_every_voxel_type_in_both_byte_orders(tmp, dtype):
    data = values_for(np.dtype(dtype).newbyteorder("="))
    header = nib.Nifti1Header(endianness=np.dtype(dtype).byteorder if np.dtype(dtype).byteorder in "<>" else "<")
    img = nib.Nifti1Image(data, OBLIQUE, header)
    img.set_data_dtype(dtype)
    nib.save(img, tmp / "in.nii")
    got = probe(tmp / "in.nii")
    expected = np.asarray(nib.load(tmp / "in.nii").dataobj, dtype=np.float64)
    assert np.array_equal(got["data"][..., 0], expected)
    np.testing.assert_allclose(got["affine"], OBLIQUE, atol=1e-6)


@pytest.mark.parametrize("make", [
    lambda d, a: (nib.save(nib.Nifti1Image(a, OBLIQUE), d / "x.nii.gz"), d / "x.nii.gz")[1],
    lambda d, a: (nib.save(nib.Nifti1Pair(a, OBLIQUE), d / "x.hdr"), d / "x.hdr")[1],
    lambda d, a: (nib.save(nib.Nifti1Pair(a, OBLIQUE), d / "y.img"), d / "y.img")[1],
    lambda d, a: (nib.save(nib.Nifti1Pair(a, OBLIQUE), d / "z.img.gz"), d / "z.img.gz")[1],
    lambda d, a: (nib.save(nib.Nifti2Image(a, OBLIQUE), d / "x2.nii"), d / "x2.nii")[1],
    lambda d, a: (nib.save(nib.Nifti2Image(a, OBLIQUE), d / "x2.nii.gz"), d / "x2.nii.gz")[1],
], ids=["nii.gz", "hdr", "img", "img.gz", "nifti2", "nifti2.gz"])
def test_reads_every_format_with_four_dimensions(tmp, make):
    data = np.arange(4 * 3 * 2 * 3, dtype=np.int16).reshape(4, 3, 2, 3) - 20
    path = make(tmp, data)
    got = probe(path)
    assert got["dim"] == [4, 3, 2, 3]
    assert np.array_equal(got["data"], data)
    np.testing.assert_allclose(got["affine"], OBLIQUE, atol=1e-6)


def test_applies_scl_slope_and_inter(tmp):
    data = np.array([0, 1, -2, 100], dtype=np.int16).reshape(4, 1, 1)
    nib.save(nib.Nifti1Image(data, np.eye(4)), tmp / "s.nii")
    raw = bytearray((tmp / "s.nii").read_bytes())
    raw[112:120] = np.array([2.5, -3.0], dtype="<f4").tobytes()  # scl_slope, scl_inter
    (tmp / "s.nii").write_bytes(bytes(raw))
    expected = np.asarray(nib.load(tmp / "s.nii").dataobj, dtype=np.float64)
    assert expected.ravel().tolist() == [-3.0, -0.5, -8.0, 247.0]
    assert np.array_equal(probe(tmp / "s.nii")["data"][..., 0], expected)


def geometry_cases():
    rot = np.array([[0, -1, 0], [1, 0, 0], [0, 0, 1]], float)
    left = np.diag([-1.0, 1, 1]) @ rot @ np.diag([0.8, 1.2, 2.5])
    shear = np.array([[1.0, 0.3, 0], [0, 1.0, 0.2], [0, 0, 2.0]])
    cases = {}
    for name, m3, t in [("oblique", OBLIQUE[:3, :3], OBLIQUE[:3, 3]),
                        ("left-handed", left, [10, -4, 3]),
                        ("sheared", shear, [1, 2, 3])]:
        a = np.eye(4)
        a[:3, :3], a[:3, 3] = m3, t
        cases[name] = a
    return cases


@pytest.mark.parametrize("name", ["oblique", "left-handed", "sheared"])
@pytest.mark.parametrize("codes", [(2, 1), (1, 0), (0, 1)], ids=["both", "qform-only", "sform-only"])
def test_geometry_read_and_written_like_nibabel(tmp, name, codes):
    affine = geometry_cases()[name]
    qcode, scode = codes
    if name == "sheared" and scode == 0:
        pytest.skip("a qform cannot hold a shear")
    img = nib.Nifti1Image(np.ones((3, 4, 5), np.uint8), affine)
    img.set_qform(affine if qcode else None, code=qcode)
    img.set_sform(affine if scode else None, code=scode)
    nib.save(img, tmp / "g.nii")
    expected = nib.load(tmp / "g.nii").affine
    got = probe(tmp / "g.nii", copy_to=tmp / "copy.nii.gz")
    # A qform's float32 quaternion near a half turn leaves its first element
    # to a square root of rounding errors; readers agree to about 1e-3 there.
    tol = 2e-3 if scode == 0 else 1e-5
    np.testing.assert_allclose(got["affine"], expected, atol=tol)
    # The origin is the world position of the grid centre.
    centre = expected @ [1, 1.5, 2, 1]
    np.testing.assert_allclose(got["origin"], centre[:3], atol=tol * 10)
    data, written, header = load(tmp / "copy.nii.gz")
    np.testing.assert_allclose(written, got["affine"], atol=1e-5)
    # A shear has no qform: it is written in the sform alone.
    want_qcode = 0 if name == "sheared" else max(qcode, 1)
    assert header["sform_code"] == max(scode, 1) and header["qform_code"] == want_qcode
    assert (data == 1).all()


@pytest.mark.parametrize("name", ["sheared", "oblique", "left-handed"])
def test_written_file_has_one_geometry(tmp, name):
    """A sheared matrix is written as sform only (qform_code 0), an unsheared
    one as qform and sform alike; nibabel reads back the same affine and
    mrinfo reads the file without a warning."""
    affine = geometry_cases()[name]
    if name == "oblique":  # computed in double, not rounded through a file
        affine = affine.copy()
        affine[:3, :3] = affine[:3, :3] @ np.diag([1.1, 0.9, 1.7])
    img = nib.Nifti2Image(np.arange(60, dtype=np.float64).reshape(3, 4, 5), affine)
    img.set_sform(affine, code=1)
    img.set_qform(None, code=0)
    nib.save(img, tmp / "g.nii")  # NIfTI-2: the matrix reaches us in double
    probe(tmp / "g.nii", copy_to=tmp / "copy.nii")
    back = nib.load(tmp / "copy.nii")
    header = back.header
    assert header["sform_code"] == 1
    np.testing.assert_allclose(back.get_sform(), affine, atol=1e-5)
    np.testing.assert_allclose(back.affine, affine, atol=1e-5)
    if name == "sheared":
        assert header["qform_code"] == 0
    else:
        assert header["qform_code"] == 1
        # nibabel's reading of a float32 quaternion near a half turn is good
        # to about 1e-3 (see above); the NIfTI library's to about 1e-7.
        np.testing.assert_allclose(back.get_qform(), back.get_sform(), atol=2e-3)
    if shutil.which("mrinfo") is None:
        pytest.skip("mrinfo (mrtrix3) is not installed")
    proc = subprocess.run(["mrinfo", "-transform", str(tmp / "copy.nii")], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == "", proc.stderr


def test_both_codes_zero_use_pixdim_without_translation(tmp):
    img = nib.Nifti1Image(np.zeros((2, 2, 2), np.uint8), None)
    img.header.set_zooms((1.5, 2.0, 3.0))
    img.set_qform(None, code=0)
    img.set_sform(None, code=0)
    nib.save(img, tmp / "z.nii")
    got = probe(tmp / "z.nii", copy_to=tmp / "copy.nii")
    np.testing.assert_allclose(got["affine"], np.diag([1.5, 2.0, 3.0, 1.0]))
    _, written, header = load(tmp / "copy.nii")
    np.testing.assert_allclose(written, np.diag([1.5, 2.0, 3.0, 1.0]), atol=1e-6)
    assert header["sform_code"] == 1 and header["qform_code"] == 1


@pytest.mark.parametrize("ext", [".nii", ".nii.gz", ".hdr", ".img"])
@pytest.mark.parametrize("values, dtype", [
    ([0, 1, 1, 0], np.uint8), ([-5, 300, 7, 0], np.int16), ([0, 65535, 2, 1], np.uint16),
    ([-1, 70000, 0, 1], np.int32), ([0.5, -0.0, np.nan, np.inf], np.float32),
    ([0.1, 1e300, -2, 3], np.float64)])
def test_nibabel_reads_what_we_write(tmp, ext, values, dtype):
    # Stored in its own type, which the copy keeps: storage follows the data.
    src = np.array(values, np.float64).reshape(2, 2, 1)
    nib.save(nib.Nifti1Image(src.astype(dtype), OBLIQUE, dtype=dtype), tmp / "src.nii")
    probe(tmp / "src.nii", copy_to=tmp / ("out" + ext))
    img = nib.load(tmp / ("out" + ext))
    assert img.get_data_dtype() == np.dtype(dtype)
    back = np.asarray(img.dataobj, dtype=np.float64)
    assert np.array_equal(back, src, equal_nan=True)
    assert np.array_equal(np.signbit(back), np.signbit(src))
    np.testing.assert_allclose(img.affine, OBLIQUE, atol=1e-6)
    assert img.header.get_xyzt_units() == ("mm", "sec")


def test_reads_several_gzip_members(tmp):
    data = np.arange(1000, dtype=np.int16).reshape(10, 10, 10)
    nib.save(nib.Nifti1Image(data, OBLIQUE), tmp / "one.nii")
    raw = (tmp / "one.nii").read_bytes()
    (tmp / "two.nii.gz").write_bytes(gzip.compress(raw[:700]) + gzip.compress(raw[700:]))
    assert np.array_equal(probe(tmp / "two.nii.gz")["data"][..., 0], data)


def test_an_input_cut_short_while_mapped_fails_cleanly(tmp):
    # A large uncompressed input is mapped rather than copied; when another
    # program truncates it mid-run, the tool stops with a message and a
    # failing status, and leaves no output and no temporary behind.
    src = tmp / "big.nii"
    nib.save(nib.Nifti1Image(np.arange(128 ** 3, dtype=np.int16).reshape(128, 128, 128), np.eye(4)), str(src))
    out_dir = tmp / "out"
    out_dir.mkdir()
    proc = subprocess.Popen([NIMBO, "reorient", str(src), str(out_dir / "o.nii"), "LPS"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    maps = f"/proc/{proc.pid}/maps"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            if str(src) in open(maps).read():
                break
        except OSError:
            pass
    proc.send_signal(signal.SIGSTOP)
    os.truncate(src, 1000)
    proc.send_signal(signal.SIGCONT)
    _, err = proc.communicate(timeout=60)
    if proc.returncode == 0:
        pytest.skip("the tool read the whole file before it was cut")
    assert proc.returncode != 0
    assert "reorient: error: an input file was cut short while it was being read" in err, err
    assert os.listdir(out_dir) == [], os.listdir(out_dir)
