"""reference-copy: the usage screen, the output name built from the reference
name, a suffix and a folder, and the input written on the reference grid."""
import os
import subprocess

import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, load, run, save
from grid_sampling import sample



def tree(folder):
    """Every file under folder, as paths relative to it."""
    return sorted(os.path.relpath(os.path.join(d, f), folder)
                  for d, _, names in os.walk(folder) for f in names)


# The reference paths are relative to the folder the tool runs in.
@pytest.mark.parametrize("reference, suffix, folder, name", [
    ("data/sub1/T2.nii.gz", "_reo", "out", "out/T2_reo.nii.gz"),
    ("T2.nii", "_reo", "out", "out/T2_reo.nii"),
    ("data/T2.nii.gz", "", "out", "out/T2.nii.gz"),
    ("data/T2.nii.gz", "_reo", "out/", "out//T2_reo.nii.gz"),
    ("data/scan.nii.d/T2.nii.gz", "_reo", "out", "out/scan_reo.nii.d/T2.nii.gz"),
    ("data/T2.nii", "_reo", "out/a.nii.d", "out/a.nii.d/T2_reo.nii"),
])
def test_output_name(tmp, reference, suffix, folder, name):
    os.makedirs(tmp / os.path.dirname(reference), exist_ok=True)
    os.makedirs(tmp / os.path.dirname(name), exist_ok=True)
    save(tmp / reference, np.zeros((3, 4, 2)), OBLIQUE, dtype=np.uint8)
    save(tmp / "input.nii", np.ones((2, 2, 2)), OBLIQUE, dtype=np.uint8)
    before = tree(tmp)
    proc = subprocess.run([NIMBO, "reference-copy", reference, "input.nii", suffix, folder],
                          capture_output=True, text=True, cwd=tmp)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, name + "\n", "")
    assert tree(tmp) == sorted(before + [os.path.normpath(name)])
    _, affine, _ = load(tmp / name)
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


@pytest.mark.parametrize("reference", ["T2.NII.GZ", "T2.img", "nii.gz"])
def test_reference_name_without_nii_is_an_error(tmp, reference):
    save(tmp / "input.nii", np.ones((2, 2, 2)), dtype=np.uint8)
    before = tree(tmp)
    proc = run("reference-copy", tmp / reference, tmp / "input.nii", "_reo", tmp)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith(f"reference-copy: error: {tmp / reference}: ")
    assert '".nii"' in proc.stderr and len(proc.stderr.splitlines()) == 1
    assert tree(tmp) == before


@pytest.mark.parametrize("ref_affine, in_affine", [
    (OBLIQUE, np.diag([1.7, 1.3, 2.9, 1.0]) + np.array([[0, 0, 0, 3.1]] * 3 + [[0, 0, 0, 0]])),
    (np.diag([-1.0, 1.0, 1.5, 1.0]), OBLIQUE),
], ids=["oblique reference", "left-handed reference"])
def test_input_written_on_reference_grid(tmp, ref_affine, in_affine):
    ref_shape = (9, 8, 6)
    data = np.random.default_rng(7).integers(-500, 500, size=(5, 6, 4, 3)).astype(np.int16)
    ref = save(tmp / "ref.nii.gz", np.zeros(ref_shape + (2,)), ref_affine, dtype=np.float32)
    src = save(tmp / "in.nii", data, in_affine)
    proc = run("reference-copy", ref, src, "_on_ref", tmp)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, f"{tmp}/ref_on_ref.nii.gz\n", "")
    out, affine, _ = load(tmp / "ref_on_ref.nii.gz")
    want = sample(data, in_affine, ref_shape, ref_affine)
    assert out.shape == ref_shape + (3,)  # the input's frames, each mapped
    assert (want != 0).any() and (want == 0).any()  # the fixture overlaps partly
    bad = np.argwhere(out != want)
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: want {want[tuple(bad[0])]}, got {out[tuple(bad[0])]}"
    np.testing.assert_allclose(affine, ref_affine, atol=1e-6)
