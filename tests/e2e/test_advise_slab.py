"""advise-slab: the slice thickness dz above 2.6, else 2.5, printed with six
significant digits."""
import numpy as np
import pytest

from conftest import run, save


@pytest.mark.parametrize("dz, printed", [
    (1.0, "2.5"),
    (2.55, "2.5"),
    (np.float32(2.6), "2.5"),                                   # stored just below 2.6
    (np.nextafter(np.float32(2.6), np.float32(3)), "2.5"),      # just above, but prints as 2.6
    (2.6000051, "2.60001"),                                     # above as printed
    (2.7, "2.7"),
    (3.0, "3"),
    (4.4, "4.4"),
    (1234567.0, "1.23457e+06"),
])
def test_slab_from_slice_thickness(tmp, dz, printed):
    src = save(tmp / "stack.nii", np.zeros((3, 3, 2)), np.diag([0.5, 0.5, dz, 1.0]), dtype=np.uint8)
    proc = run("advise-slab", src)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, printed + "\n", "")


def test_usage_and_unreadable_stack(tmp):
    proc = run("advise-slab")
    assert (proc.returncode, proc.stdout) == (1, "...\n")
    bad = tmp / "bad.nii"
    bad.write_bytes(b"not an image")
    proc = run("advise-slab", bad)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.startswith("advise-slab: error: ") and "bad.nii" in proc.stderr
