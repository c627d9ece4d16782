"""frame: each frame of a 4-D image as a 3-D image with the input's type,
scaling, grid and matrix; a 3-D image's frame 0; K outside the frames
refused before anything is written."""
import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save


@pytest.mark.parametrize("dtype, slope, inter", [("int16", 1.0, 0.0), ("float32", 1.0, 0.0),
                                                 ("uint8", 0.25, 10.0), ("int32", 1.0, 0.0)])
@pytest.mark.parametrize("ext", [".nii", ".nii.gz"])
def test_every_frame_as_a_3d_image(tmp, dtype, slope, inter, ext):
    raw = np.random.default_rng(2).integers(0, 100, (5, 4, 3, 4)).astype(dtype)
    img = nib.Nifti1Image(raw, OBLIQUE, dtype=dtype)
    img.header.set_slope_inter(slope, inter)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, str(tmp / ("in" + ext)))
    values = np.asarray(nib.load(tmp / ("in" + ext)).dataobj, dtype=np.float64)
    for k in range(4):
        out = tmp / f"f{k}{ext}"
        proc = run("frame", tmp / ("in" + ext), out, k)
        assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
        got = nib.load(out)
        assert got.shape == (5, 4, 3)
        assert got.header["dim"][0] == 3
        assert (str(got.get_data_dtype()), float(got.dataobj.slope), float(got.dataobj.inter)) == (dtype, slope, inter)
        np.testing.assert_array_equal(np.asarray(got.dataobj, dtype=np.float64), values[..., k])
        np.testing.assert_allclose(got.affine, OBLIQUE, atol=1e-6)


def test_a_3d_image_has_frame_0(tmp):
    data = np.arange(24, dtype=np.int16).reshape(2, 3, 4)
    src = save(tmp / "in.nii.gz", data, OBLIQUE)
    assert run("frame", src, tmp / "out.nii.gz", "0").returncode == 0
    out, affine, _ = load(tmp / "out.nii.gz")
    np.testing.assert_array_equal(out, data)
    proc = run("frame", src, tmp / "one.nii", "1")
    assert proc.returncode == 2
    assert proc.stderr == f'frame: error: argument 3 "1": {src} has 1 frame, 0\n'


@pytest.mark.parametrize("k, message", [
    ("3", 'argument 3 "3": IN has 3 frames, 0 to 2'),
    ("2147483647", 'argument 3 "2147483647": IN has 3 frames, 0 to 2'),
    ("-1", 'argument 3 "-1": must be at least 0'),
    ("1.5", 'argument 3 "1.5": not an integer'),
])
def test_k_outside_the_frames_is_an_error(tmp, k, message):
    src = save(tmp / "in.nii", np.zeros((2, 2, 2, 3), np.int16))
    proc = run("frame", src, tmp / "out.nii", k)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == "frame: error: " + message.replace("IN", str(src)) + "\n"
    assert files_in(tmp) == ["in.nii"]
