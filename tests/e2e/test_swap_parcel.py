"""swap-parcel: in the interior of frame 0, input voxels holding the label to
replace take the reference label where the reference holds it (looked up by
voxel index); everything else passes through. A reference grid smaller than
the input is an error."""
import math

import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save



@pytest.mark.parametrize("ref_label, replace, inputs, refs, expected", [
    ("7", "5", [5, 5, 4, 5, 5.5, math.nan], [7, 6, 7, math.nan, 7, 7], [7, 5, 4, 5, 5.5, math.nan]),
    ("5", "5", [5, 4, 7], [5, 5, 5], [5, 4, 7]),
    ("7", "0", [0, 0, 3, -0.0], [7, 2, 7, 7], [7, 0, 3, 7]),     # replace 0: background filled
    ("-1", "2", [2, 2], [-1, 1], [-1, 2]),
])
def test_swap_on_interior_voxels(tmp, ref_label, replace, inputs, refs, expected):
    # Interior line of a 3 x 3 x n grid. Border voxels satisfy both conditions
    # (input 5 or 0, reference 7) and must keep the input's value. The
    # reference has its own geometry, which plays no part.
    border = 0.0 if replace == "0" else 5.0
    data = np.full((3, 3, len(inputs) + 2), border)
    data[1, 1, 1:-1] = inputs
    ref = np.full(data.shape, 7.0)
    ref[1, 1, 1:-1] = refs
    src = save(tmp / "in.nii", data, OBLIQUE, dtype=np.float64)
    ref_path = save(tmp / "ref.nii.gz", ref, np.diag([3.0, 3.0, 3.0, 1.0]), dtype=np.float64)
    proc = run("swap-parcel", src, ref_path, tmp / "out.nii.gz", ref_label, replace)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    out, affine, _ = load(tmp / "out.nii.gz")
    np.testing.assert_array_equal(out[1, 1, 1:-1], expected)
    out[1, 1, 1:-1] = data[1, 1, 1:-1] = 0
    np.testing.assert_array_equal(out, data)
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


def test_larger_reference_indexed_by_voxel_and_later_frames_kept(tmp):
    data = np.full((4, 4, 4, 2), 5, np.int16)
    data[..., 1] = np.arange(64).reshape(4, 4, 4)
    ref = np.zeros((6, 5, 4), np.int16)
    ref[2, 1, 1] = ref[1, 2, 2] = 9
    ref[4, 4, 2] = 9                       # beyond the input's interior: ignored
    src = save(tmp / "in.nii.gz", data)
    ref_path = save(tmp / "ref.nii", ref)
    assert run("swap-parcel", src, ref_path, tmp / "out.nii", 9, 5).returncode == 0
    out, _, _ = load(tmp / "out.nii")
    expected = data.astype(float)
    expected[2, 1, 1, 0] = expected[1, 2, 2, 0] = 9
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("ref_shape", [(3, 4, 4), (4, 3, 4), (4, 4, 3)])
def test_smaller_reference_grid_is_an_error(tmp, ref_shape):
    src = save(tmp / "in.nii", np.full((4, 4, 4), 5, np.int16))
    ref_path = save(tmp / "ref.nii", np.full(ref_shape, 7, np.int16))
    before = files_in(tmp)
    proc = run("swap-parcel", src, ref_path, tmp / "out.nii", 7, 5)
    assert proc.returncode == 2 and proc.stdout == ""
    shown = " x ".join(map(str, ref_shape))
    assert proc.stderr == (f"swap-parcel: error: {ref_path}: grid {shown} is smaller than "
                           "the input grid 4 x 4 x 4\n")
    assert files_in(tmp) == before
