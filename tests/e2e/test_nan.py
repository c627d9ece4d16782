"""nan: the usage screen, the voxel rule, the file replaced in place with its
geometry, and failures that leave the file as it was."""
import math
import resource
import signal
import subprocess

import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, files_in, load, run, save

VALUES = [math.nan, -math.inf, -1, -0.0, 0, 0.5, 2.5, 2.5000001, 3, math.inf]


@pytest.mark.parametrize("threshold, kept", [
    # kept: indices of VALUES left unchanged; all others become 0
    ("2.5", [3, 4, 5, 6]),
    ("0", [3, 4]),
    ("-0", [3, 4]),
    ("inf", [3, 4, 5, 6, 7, 8, 9]),
    ("nan", [3, 4, 5, 6, 7, 8, 9]),    # only NaN and negative voxels go
    ("-1", []),                        # every magnitude is above it
])
def test_voxel_rule(tmp, threshold, kept):
    src = save(tmp / "img.nii", np.array(VALUES).reshape(10, 1, 1), dtype=np.float64)
    proc = run("nan", src, threshold)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, _, _ = load(src)
    out = out.ravel()
    for i, v in enumerate(VALUES):
        expected = v if i in kept else 0.0
        assert out[i] == expected and np.signbit(out[i]) == np.signbit(expected), \
            f"voxel {i} ({v}): expected {expected}, got {out[i]}"


def test_every_frame_in_place_with_geometry(tmp):
    rng = np.random.default_rng(5)
    data = rng.normal(0, 100, size=(4, 3, 5, 3)).astype(np.float32)
    data[1, 2, 3, 2] = np.nan
    src = save(tmp / "stack.nii.gz", data, OBLIQUE)
    assert run("nan", src, "150").returncode == 0
    out, affine, header = load(src)
    expected = np.where(np.isnan(data) | (np.abs(data) > 150) | (data < 0), 0, data)
    assert out.shape == data.shape
    np.testing.assert_array_equal(out, expected)
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)
    assert header.get_zooms()[:3] == pytest.approx(np.sqrt((OBLIQUE[:3, :3] ** 2).sum(0)), abs=1e-6)
    assert files_in(tmp) == ["stack.nii.gz"]


def test_unreadable_file_is_left_untouched(tmp):
    src = save(tmp / "img.nii", np.full((8, 8, 8), -3.0))
    with open(src, "r+b") as f:
        f.truncate(600)  # the header survives, most voxels do not
    before = open(src, "rb").read()
    proc = run("nan", src, 1)
    assert proc.returncode == 2
    assert proc.stderr.startswith("nan: error: ") and "img.nii" in proc.stderr
    assert open(src, "rb").read() == before
    assert files_in(tmp) == ["img.nii"]


def test_failed_write_leaves_file_untouched(tmp):
    src = save(tmp / "img.nii", np.linspace(-1, 1, 4096).reshape(16, 16, 16), dtype=np.float64)
    before = open(src, "rb").read()

    def small_files():
        # Writes beyond 4 KiB fail with EFBIG instead of killing the process.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

    proc = subprocess.run([NIMBO, "nan", src, "1"], capture_output=True, text=True, preexec_fn=small_files)
    assert proc.returncode == 2
    assert proc.stderr.startswith("nan: error: ") and "img.nii" in proc.stderr
    assert open(src, "rb").read() == before
    assert files_in(tmp) == ["img.nii"]
