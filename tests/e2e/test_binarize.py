"""binarize: banner and echo lines, the usage screen, the threshold rule on
every frame, geometry kept, and errors that leave no file behind."""
import math

import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save

BANNER = "-" * 69


@pytest.mark.parametrize("threshold, shown, expected", [
    # values: -inf, -1, -0.0, 0, 0.5, 2.5, 3, inf, nan
    ("2.50", "2.5", [0, 0, 0, 0, 0, 1, 1, 1, 1]),
    ("0", "0", [0, 0, 1, 1, 1, 1, 1, 1, 1]),
    ("-0", "-0", [0, 0, 1, 1, 1, 1, 1, 1, 1]),
    ("nan", "nan", [1, 1, 1, 1, 1, 1, 1, 1, 1]),
    ("-inf", "-inf", [1, 1, 1, 1, 1, 1, 1, 1, 1]),
    ("1e-7", "1e-07", [0, 0, 0, 0, 1, 1, 1, 1, 1]),
    ("1234567", "1.23457e+06", [0, 0, 0, 0, 0, 0, 0, 1, 1]),
])
def test_threshold_rule_and_echo(tmp, threshold, shown, expected):
    values = [-math.inf, -1, -0.0, 0, 0.5, 2.5, 3, math.inf, math.nan]
    src = save(tmp / "in.nii", np.array(values).reshape(9, 1, 1), OBLIQUE, dtype=np.float64)
    proc = run("binarize", src, tmp / "out.nii.gz", threshold)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "\n".join([BANNER, "Input volume: " + src,
                                     "Ouput volume: " + str(tmp / "out.nii.gz"),
                                     "threshold : " + shown, BANNER]) + "\n"
    assert proc.stderr == ""
    data, affine, header = load(tmp / "out.nii.gz")
    assert data.ravel().tolist() == expected
    assert header.get_data_dtype() == np.uint8
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def test_every_frame_and_geometry_kept(tmp):
    rng = np.random.default_rng(1)
    data = rng.integers(-50, 50, size=(5, 4, 3, 3)).astype(np.int16)
    src = save(tmp / "in.nii.gz", data, OBLIQUE)
    assert run("binarize", src, tmp / "out.nii", 10).returncode == 0
    out, affine, header = load(tmp / "out.nii")
    assert out.shape == data.shape
    assert (out == (data >= 10)).all()
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)
    assert header["sform_code"] > 0 and header["qform_code"] > 0


def test_same_path_replaces_input(tmp):
    data = np.arange(8).reshape(2, 2, 2)
    src = save(tmp / "img.nii.gz", data, dtype=np.int16)
    assert run("binarize", src, src, 4).returncode == 0
    out, _, _ = load(src)
    assert (out == (data >= 4)).all()
    assert files_in(tmp) == ["img.nii.gz"]


@pytest.mark.parametrize("make_input, output, reason", [
    (lambda d: str(d / "absent.nii"), "out.nii", "No such file"),
    (lambda d: save(d / "in.nii", np.ones((2, 2, 2))), "out.txt", "unknown file type"),
    (lambda d: save(d / "in.nii", np.ones((2, 2, 2))), "missing/out.nii", "folder does not exist"),
])
def test_errors_name_file_and_write_nothing(tmp, make_input, output, reason):
    src = make_input(tmp)
    before = files_in(tmp)
    proc = run("binarize", src, tmp / output, 1)
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("binarize: error: ") and reason in lines[0]
    # The paths are echoed only once the input has been opened: each of
    # these fails before, so the opening banner stands alone.
    assert proc.stdout == BANNER + "\n"
    assert files_in(tmp) == before
