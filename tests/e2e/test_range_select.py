"""range-select: interior voxels of frame 0 with start - 1 < v < end + 1 become
1, all others (border, other frames, NaN) 0; bounds converted like strtol."""
import math

import numpy as np
import pytest

from conftest import OBLIQUE, load, run, save



@pytest.mark.parametrize("start, end, values, expected", [
    ("3", "5", [3, 4, 5, 2, 6, 0], [1, 1, 1, 0, 0, 0]),
    ("5", "5", [5, 4.5, 5.9, 4, 6, 4.0001, math.nan], [1, 1, 1, 0, 0, 1, 0]),
    ("10", "5", [5, 7, 10, 0], [0, 0, 0, 0]),
    ("0", "2", [0, 1, 2, 3, -1], [1, 1, 1, 0, 0]),
    ("7", "+8", [6, 7, 8, 9], [0, 1, 1, 0]),
    ("-3", "-1", [-4, -3, -1, 0], [0, 1, 1, 0]),
    ("-2147483648", "2147483647", [-2e9, 0, 2e9, -math.inf, math.inf], [1, 1, 1, 0, 0]),
])
def test_range_on_interior_voxels(tmp, start, end, values, expected):
    # Values on the interior line of a 3 x 3 x n grid; the border holds values
    # inside the range and must stay 0.
    data = np.full((3, 3, len(values) + 2), 4.0 if start != "-3" else -2.0)
    data[1, 1, 1:-1] = values
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.float64)
    proc = run("range-select", src, tmp / "out.nii.gz", start, end)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, affine, _ = load(tmp / "out.nii.gz")
    assert out[1, 1, 1:-1].tolist() == expected
    out[1, 1, 1:-1] = 0
    assert not out.any(), np.argwhere(out).tolist()
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def test_only_frame_zero_mapped(tmp):
    data = np.full((4, 4, 4, 2), 5, np.int16)
    src = save(tmp / "in.nii.gz", data)
    assert run("range-select", src, tmp / "out.nii", 5, 5).returncode == 0
    out, _, _ = load(tmp / "out.nii")
    expected = np.zeros(data.shape)
    expected[1:3, 1:3, 1:3, 0] = 1
    assert (out == expected).all(), np.argwhere(out != expected)[:5].tolist()
