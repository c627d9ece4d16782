"""advise-spacing: the spacing chosen from the slice thickness dz, at the cut
points, whatever else the stack holds."""
import numpy as np
import pytest

from conftest import OBLIQUE, run, save


def stack(tmp, dz, shape=(4, 4, 3), dx=1.0, dy=1.0):
    return save(tmp / "stack.nii.gz", np.zeros(shape), np.diag([dx, dy, dz, 1.0]), dtype=np.int16)


@pytest.mark.parametrize("dz, printed", [
    (0.5, "0.7"),
    (np.nextafter(np.float32(1.0), np.float32(0)), "0.8"),  # compared as printed: 1
    (0.999994, "0.7"),
    (1.0, "0.8"),
    (1.25, "0.8"),
    (1.5, "0.8"),
    (np.nextafter(np.float32(1.5), np.float32(2)), "0.8"),  # 1.5000001 is 1.5 as printed
    (1.500006, "1.2"),
    (1.6, "1.2"),
    (3.0, "1.2"),
])
def test_spacing_from_slice_thickness(tmp, dz, printed):
    proc = run("advise-spacing", stack(tmp, dz))
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, printed + "\n", "")


def test_only_dz_matters(tmp):
    # Another grid, other voxel sizes and values, a second frame: dz 0.9 still gives 0.7.
    src = save(tmp / "other.nii", np.arange(60.0).reshape(3, 2, 5, 2), np.diag([4.0, 0.2, 0.9, 1.0]))
    extra = save(tmp / "oblique.nii", np.ones((2, 2, 2)), OBLIQUE)  # dz about 3.01
    assert run("advise-spacing", src).stdout == "0.7\n"
    assert run("advise-spacing", extra).stdout == "1.2\n"


def test_usage_and_unreadable_stack(tmp):
    proc = run("advise-spacing")
    assert (proc.returncode, proc.stdout) == (1, "...\n")
    proc = run("advise-spacing", tmp / "absent.nii")
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith("advise-spacing: error: ") and "absent.nii" in proc.stderr
