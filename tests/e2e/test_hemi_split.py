"""hemi-split: labels 4, 6, 8, 15, 17 -> 1 and 3, 5, 7, 14, 16 -> 2 over all
of frame 0 (border included), everything else 0; other frames 0."""
import math

import numpy as np

from conftest import OBLIQUE, load, run, save

CASES = [  # (input value, class)
    (4, 1), (6, 1), (8, 1), (15, 1), (17, 1),
    (3, 2), (5, 2), (7, 2), (14, 2), (16, 2),
    (0, 0), (1, 0), (2, 0), (9, 0), (13, 0), (18, 0), (4.5, 0), (-4, 0), (math.nan, 0),
    (math.inf, 0),
]


def test_classes_on_every_voxel_of_frame_zero(tmp):
    # A one-voxel-thin line: every voxel lies on the border and is still mapped.
    values = [v for v, _ in CASES]
    src = save(tmp / "in.nii", np.array(values).reshape(-1, 1, 1), OBLIQUE, dtype=np.float64)
    proc = run("hemi-split", src, tmp / "out.nii.gz")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, affine, _ = load(tmp / "out.nii.gz")
    assert out.shape == (len(CASES), 1, 1)
    got = dict(zip(map(str, values), out.ravel().tolist()))
    assert got == {str(v): c for v, c in CASES}
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def test_only_frame_zero_mapped(tmp):
    data = np.zeros((3, 3, 3, 2), np.int16)
    data[..., 0] = 4
    data[0, 0, 0, 0] = 5
    data[..., 1] = 4
    src = save(tmp / "in.nii.gz", data)
    assert run("hemi-split", src, tmp / "out.nii").returncode == 0
    out, _, _ = load(tmp / "out.nii")
    expected = np.zeros(data.shape)
    expected[..., 0] = 1
    expected[0, 0, 0, 0] = 2
    assert (out == expected).all(), np.argwhere(out != expected)[:5].tolist()
