"""`make demo`: scripts/demo runs the study path on the sample (mask and
relabel table derived from the label map) and writes the report, and
`scripts/install-deps demo` asks for the build's packages and python3 alone."""
import os
import subprocess

import nibabel as nib
import numpy as np

from conftest import NIMBO, load

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
BUILD = os.path.dirname(os.path.dirname(os.path.abspath(NIMBO)))


def test_demo_conforms_crops_normalises_and_relabels_the_sample(tmp_path):
    # The prepared image lies on the 1.5 mm RAS grid of 112 voxels a side
    # with its label map (the two halves, 0 outside), keeps the sample's
    # world position, is z-scored inside the mask and 0 outside it; the
    # report counts the scan as prepared.
    proc = subprocess.run([os.path.join(TOP, "scripts/demo"), BUILD, str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    image, affine, _ = load(tmp_path / "image.nii.gz")
    labels, label_affine, _ = load(tmp_path / "labels.nii.gz")
    assert image.shape == labels.shape == (112, 112, 112)
    np.testing.assert_allclose(affine[:3, :3], np.diag([1.5] * 3), atol=1e-6)
    np.testing.assert_allclose(label_affine, affine, atol=1e-6)
    assert set(np.unique(labels)) == {0, 1, 2}
    # The grid is centred where the brain box was: the mask's centre.
    mask = nib.load(tmp_path / "brain_mask.nii.gz")
    inside = np.argwhere(np.asarray(mask.dataobj) > 0)
    box_centre = mask.affine @ np.append((inside.min(0) + inside.max(0)) / 2, 1)
    grid_centre = affine @ np.append([55.5] * 3, 1)
    np.testing.assert_allclose(grid_centre[:3], box_centre[:3], atol=1.5)
    norm, _, _ = load(tmp_path / "head_norm.nii.gz")
    assert abs(norm[norm != 0].mean()) < 0.1 and abs(norm[norm != 0].std() - 1) < 0.1
    assert "1 scans: 1 prepared, 0 failed" in (tmp_path / "report.html").read_text()


def test_install_deps_demo_group_leaves_out_what_only_the_tests_need():
    def listed(*group):
        proc = subprocess.run([os.path.join(TOP, "scripts/install-deps"), "--list", *group],
                              capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.split()

    demo, everything = listed("demo"), listed()
    assert set(demo) == set(listed("build")) | {"python3"}
    assert set(demo) < set(everything)
    for package in ("snakemake", "chromium", "slurmctld", "nodejs", "libgtest-dev"):
        assert package in everything and package not in demo, package
