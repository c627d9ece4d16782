"""The dataset workflow puts every label map and selection on its own scan's
output grid (nimbo conform -reference, nearest), whatever grid the label map
came on: a label map one voxel larger and half a voxel shifted (as atlases
of 182 x 218 x 182 beside scans of 181 x 217 x 181) lands where its scan
lands, checked at known world points; the report says that image, label map
and selection share one grid, and fails a scan whose outputs do not."""
import html
import os
import re
import shutil
import stat
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, load

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
CUBE = 40
SCAN_SHAPE = (60, 70, 60)
LABEL_SHAPE = (61, 71, 61)
BOX = 12  # label boxes of 12 mm


def affine(origin):
    """2 mm voxels, stored LAS as the sample is."""
    return np.array([[-2.0, 0, 0, origin[0]], [0, 2, 0, origin[1]], [0, 0, 2, origin[2]], [0, 0, 0, 1]])


SCAN_AFFINE = affine((59.0, -69.0, -59.0))
LABEL_AFFINE = affine((61.0, -71.0, -61.0))  # one voxel more each side, half a voxel shifted


def label_at(world):
    """The label of a world point (mm): 1..8 by the octant-like box it is in."""
    i, j, k = (np.floor(np.asarray(world) / BOX).astype(int) % 2)
    return 1 + i + 2 * j + 4 * k


def label_map():
    ijk = np.indices(LABEL_SHAPE).reshape(3, -1)
    world = (LABEL_AFFINE @ np.vstack([ijk, np.ones(ijk.shape[1])]))[:3]
    return np.array([label_at(p) for p in world.T], np.int16).reshape(LABEL_SHAPE)


def snakemake(folder):
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    return subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "4",
                           "--keep-going", "--quiet"],
                          cwd=folder, capture_output=True, text=True, timeout=600)


def make_study(root, nimbo):
    for sub in ("scans", "labels"):
        (root / sub).mkdir()
    scan = np.full(SCAN_SHAPE, 100, np.int16)
    nib.save(nib.Nifti1Image(scan, SCAN_AFFINE), str(root / "scans/s.nii.gz"))
    nib.save(nib.Nifti1Image(label_map(), LABEL_AFFINE), str(root / "labels/s.nii.gz"))
    (root / "study.yaml").write_text(
        f"scans: scans\nlabels: labels\nout: prepared\nnimbo: {nimbo}\ncube: {CUBE}\n"
        "clear_above: 1000\nlabel_range: [2, 8]\n")


def report_text(root):
    page = (root / "prepared/report.html").read_text()
    return html.unescape(re.sub(r"<[^>]+>", " ", page))


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    root = tmp_path_factory.mktemp("grid")
    make_study(root, os.path.abspath(NIMBO))
    return root, snakemake(root)


def test_label_map_and_selection_lie_on_the_image_grid(study):
    root, proc = study
    assert proc.returncode == 0, proc.stderr
    out = root / "prepared/s"
    image, image_affine, _ = load(out / "image.nii.gz")
    for name in ("labels", "selection"):
        data, data_affine, _ = load(out / f"{name}.nii.gz")
        assert data.shape == image.shape == (CUBE, CUBE, CUBE), name
        np.testing.assert_array_equal(data_affine, image_affine, err_msg=name)


def test_labels_hold_their_world_points(study):
    # At the centre of every label box in the field, the voxel of the image
    # grid holding that world point has the box's label, and the selection marks
    # it when the label is in range.
    root, _ = study
    out = root / "prepared/s"
    labels = load(out / "labels.nii.gz")[0]
    selection = load(out / "selection.nii.gz")[0]
    # The image's matrix: a network sees the image and labels by index.
    to_index = np.linalg.inv(load(out / "image.nii.gz")[1])
    checked = 0
    for x in range(-60, 61, BOX):  # box corners: the centres are BOX / 2 on
        for y in range(-72, 73, BOX):
            for z in range(-60, 61, BOX):
                world = (x + BOX / 2, y + BOX / 2, z + BOX / 2)
                if max(abs(world[0]), abs(world[2])) > 54 or abs(world[1]) > 64:
                    continue
                index = np.rint((to_index @ [*world, 1])[:3]).astype(int)
                if not all(1 <= c < CUBE - 1 for c in index):
                    continue
                expected = label_at(world)
                assert labels[tuple(index)] == expected, (world, index, labels[tuple(index)], expected)
                assert selection[tuple(index)] == (2 <= expected <= 8), (world, index)
                checked += 1
    assert checked >= 50, checked


def test_report_shows_one_grid(study):
    root, _ = study
    text = report_text(root)
    assert "1 scans: 1 prepared, 0 failed, 0 incomplete" in text, text
    assert "image, label map and selection share one grid" in text, text


def test_a_label_map_on_another_grid_fails_the_scan(tmp_path):
    # A conform that fits the label map into a cube of its own (as the
    # workflow once did) leaves it on another grid: the report fails the
    # scan and says which output lies elsewhere.
    # (The stand-in driver rewrites the conform command of the scan's step
    # list, which the chain sends it as NUL-ended words.)
    rewrite = ("import sys; w = sys.stdin.buffer.read().split(b'\\0'); i = w.index(b'conform'); "
               f"w[i - 1:i + 7] = [b'5', b'cube-fit', w[i + 1], w[i + 2], b'{CUBE}', b'0']; "
               "sys.stdout.buffer.write(b'\\0'.join(w))")
    driver = tmp_path / "nimbo"
    driver.write_text(f'#!/bin/sh\n[ "$1" = --run-steps ] || exec {os.path.abspath(NIMBO)} "$@"\n'
                      f'python3 -c "{rewrite}" | exec {os.path.abspath(NIMBO)} "$@"\n')
    driver.chmod(driver.stat().st_mode | stat.S_IXUSR)
    make_study(tmp_path, str(driver))
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    text = report_text(tmp_path)
    assert "1 scans: 0 prepared, 1 failed, 0 incomplete" in text, text
    assert "grid: the label map prepared/s/labels.nii.gz lies on another grid than the image" \
        in text, text
    assert "grid: the selection prepared/s/selection.nii.gz lies on another grid" in text, text
    assert "share one grid" not in text
