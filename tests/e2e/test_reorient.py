"""reorient: axes permuted and flipped to the closest of an orientation
code, every voxel at its world position, frames kept, already-oriented input
unchanged, bad codes refused before any file is read; nibabel's
as_closest_canonical as the peer for RAS."""
import itertools

import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save

DATA = "/usr/lib/python3/dist-packages/nibabel/tests/data"
LETTERS = [("R", "L"), ("A", "P"), ("S", "I")]
ALL_CODES = ["".join(letters[i] for letters, i in zip(perm, signs))
             for perm in itertools.permutations(LETTERS) for signs in itertools.product((0, 1), repeat=3)]

FLIPPED = np.array([[-2.0, 0, 0, 30], [0, 1.5, 0, -4], [0, 0, 3, 7], [0, 0, 0, 1]])  # x points left
PERMUTED = np.array([[0, 0, -1.0, 5], [0, -2.0, 0, 3], [3.0, 0, 0, -6], [0, 0, 0, 1]])  # SPL


def world_of_every_voxel(data, affine):
    """{world position rounded to 1e-3 mm: voxel values over frames} of a file's voxels."""
    shape = data.shape[:3]
    idx = np.indices(shape).reshape(3, -1)
    world = affine[:3, :3] @ idx + affine[:3, 3:4]
    values = data.reshape(int(np.prod(shape)), -1)
    return {tuple(np.round(w, 3)): tuple(v) for w, v in zip(world.T, values)}


@pytest.mark.parametrize("affine", [OBLIQUE, FLIPPED, PERMUTED, np.eye(4)], ids=["oblique", "flipped", "permuted", "ras"])
@pytest.mark.parametrize("code", ["RAS", "LPS", "PIR", "ail"])
def test_every_voxel_keeps_its_world_position(tmp, affine, code):
    # affine_out @ index_out == affine_in @ index_in for every voxel and
    # frame, and nibabel reads the requested code (or the closest one).
    data = np.random.default_rng(1).integers(0, 1000, (4, 5, 6, 2)).astype(np.int16)
    src = save(tmp / "in.nii.gz", data, affine)
    proc = run("reorient", src, tmp / "out.nii.gz", code)
    assert proc.returncode == 0, proc.stderr
    out, out_affine, _ = load(tmp / "out.nii.gz")
    assert "".join(nib.aff2axcodes(out_affine)) == code.upper()
    assert out.shape[3] == 2 and sorted(out.shape[:3]) == [4, 5, 6]
    before = world_of_every_voxel(data.astype(float), nib.load(src).affine)
    after = world_of_every_voxel(out, out_affine)
    assert after == before


def test_all_48_codes_are_accepted_and_met(tmp):
    # Every code names each world axis once; the output's axis codes match.
    src = save(tmp / "in.nii", np.arange(24, dtype=np.uint8).reshape(2, 3, 4), OBLIQUE)
    assert len(set(ALL_CODES)) == 48
    for code in ALL_CODES:
        proc = run("reorient", src, tmp / "out.nii", code)
        assert proc.returncode == 0, (code, proc.stderr)
        assert "".join(nib.aff2axcodes(nib.load(tmp / "out.nii").affine)) == code, code


@pytest.mark.parametrize("source", [f"{DATA}/example4d.nii.gz", f"{DATA}/anatomical.nii",
                                    f"{DATA}/functional.nii", "oblique", "flipped"])
def test_ras_matches_nibabel_as_closest_canonical(tmp, source):
    # Default code RAS: the same voxels in the same array order and the same
    # affine (to the float32 precision of the written header) as nibabel's.
    if source == "oblique":
        source = save(tmp / "obl.nii.gz", np.arange(120.0).reshape(4, 5, 6), OBLIQUE)
    elif source == "flipped":
        source = save(tmp / "flp.nii.gz", np.arange(120.0).reshape(4, 5, 6), FLIPPED)
    proc = run("reorient", source, tmp / "out.nii.gz")
    assert proc.returncode == 0, proc.stderr
    expected = nib.as_closest_canonical(nib.load(source))
    out, affine, _ = load(tmp / "out.nii.gz")
    assert out.shape == expected.shape
    np.testing.assert_array_equal(out, np.asarray(expected.dataobj, dtype=np.float64))
    np.testing.assert_allclose(affine, expected.affine, atol=1e-4)


def test_already_oriented_input_is_copied_unchanged(tmp):
    # An LAS file asked for LAS: voxels and matrix as they were.
    data = np.random.default_rng(2).normal(size=(5, 4, 3)).astype(np.float32)
    src = save(tmp / "in.nii", data, FLIPPED)
    proc = run("reorient", src, tmp / "out.nii", "LAS")
    assert proc.returncode == 0, proc.stderr
    out, affine, _ = load(tmp / "out.nii")
    np.testing.assert_array_equal(out, data.astype(np.float64))
    np.testing.assert_array_equal(affine, nib.load(src).affine)


@pytest.mark.parametrize("code, reason", [
    ("RAX", "'X' is not one of R, L, A, P, S, I"),
    ("RRS", "names the left-right axis twice"),
    ("RLS", "names the left-right axis twice"),
    ("RA", "needs three letters"),
    ("RASI", "needs three letters"),
    ("", "needs three letters"),
])
def test_bad_codes_are_errors_before_any_file_is_read(tmp, code, reason):
    # The input does not even exist: the code is checked first.
    proc = run("reorient", tmp / "absent.nii", tmp / "out.nii", code)
    assert proc.returncode == 2
    if "three" in reason:
        reason += ", one of R/L, A/P and S/I each (e.g. RAS)"
    assert proc.stderr == f'reorient: error: orientation code "{code}": {reason}\n'

    assert files_in(tmp) == []
