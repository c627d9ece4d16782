"""The dataset workflow (workflows/prepare): scans made from the shipped
sample (LAS), one with a mask, one with a label map, the same scan, label map
and a mask stored in other axis orders, a 4-D scan and one broken file.
Every good scan gets the same result as the tools run by hand, in RAS
orientation whatever its stored axis order; the broken and the 4-D one fail
alone with the reason in their logs and in the report, a rerun after the fix
completes, and the report renders in a real browser."""
import html
import os
import re
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest
from nibabel import orientations
from PIL import Image

from conftest import NIMBO, load, run

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
CUBE = 48
LABEL_RANGE = (1, 8)
CLEAR_ABOVE = 750


def stored_as(img, code):
    """img (nibabel) with its voxel axes permuted and flipped into the
    orientation code; every voxel keeps its world position."""
    turn = orientations.ornt_transform(orientations.io_orientation(img.affine),
                                       orientations.axcodes2ornt(code))
    data = orientations.apply_orientation(np.asarray(img.dataobj), turn)
    affine = img.affine @ orientations.inv_ornt_aff(turn, img.shape)
    out = nib.Nifti1Image(data, affine)
    assert "".join(nib.aff2axcodes(affine)) == code
    return out


def snakemake(folder, cores=4):
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    return subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", str(cores),
                           "--keep-going", "--quiet"],
                          cwd=folder, capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    """A study folder after one workflow run: (folder, CompletedProcess)."""
    root = tmp_path_factory.mktemp("study")
    for sub in ("scans", "masks", "labels"):
        (root / sub).mkdir()
    head = nib.load(os.path.join(TOP, "sample/head.nii.gz"))
    labels = os.path.join(TOP, "sample/labels.nii.gz")
    # plain: the sample as it is, with its label map.
    shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), root / "scans/plain.nii.gz")
    shutil.copy(labels, root / "labels/plain.nii.gz")
    # masked: uncompressed, with a brain mask.
    nib.save(head, str(root / "scans/masked.nii"))
    run("binarize", labels, root / "masks/masked.nii.gz", 1, check=True)
    # dirty: NaN, negative and too-large voxels for nan to clear.
    data = np.asarray(head.dataobj, dtype=np.float32)
    data[40:50, 40:50, 40:50] = np.nan
    data[30:35, 50:60, 45:50] = -100
    data[55:60, 30:40, 45:50] = 5000
    nib.save(nib.Nifti1Image(data, head.affine), str(root / "scans/dirty.nii.gz"))
    (root / "scans/broken.nii.gz").write_bytes(b"this is not an image\n" * 20)
    shutil.copy(labels, root / "labels/stray.nii.gz")  # matches no scan
    # turned: the plain scan and its label map stored as PIR and RPI, with a
    # mask of the masked scan stored as ASL.
    nib.save(stored_as(head, "PIR"), str(root / "scans/turned.nii.gz"))
    nib.save(stored_as(nib.load(labels), "RPI"), str(root / "labels/turned.nii.gz"))
    nib.save(stored_as(nib.load(root / "masks/masked.nii.gz"), "ASL"),
             str(root / "masks/masked.nii.gz"))
    # frames: a 4-D scan, two frames of the sample.
    stack = np.stack([np.asarray(head.dataobj)] * 2, axis=-1)
    nib.save(nib.Nifti1Image(stack, head.affine), str(root / "scans/frames.nii.gz"))
    (root / "study.yaml").write_text(
        f"scans: scans\nmasks: masks\nlabels: labels\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\n"
        f"cube: {CUBE}\nclear_above: {CLEAR_ABOVE}\nlabel_range: [{LABEL_RANGE[0]}, {LABEL_RANGE[1]}]\n")
    inputs = {p: p.read_bytes() for p in (root / "scans").iterdir()}
    proc = snakemake(root)
    # The workflow never writes into the scans folder (nan works on a copy).
    assert {p: p.read_bytes() for p in (root / "scans").iterdir()} == inputs
    return root, proc


def by_hand(tmp, scan, mask=None):
    """The image the workflow should make, from the tools run one by one."""
    clean = tmp / "clean.nii.gz"
    run("reorient", scan, clean, "RAS", check=True)
    run("nan", clean, CLEAR_ABOVE, check=True)
    if mask:
        run("reorient", mask, tmp / "mask.nii.gz", "RAS", check=True)
        run("roi-cutout", clean, tmp / "mask.nii.gz", tmp / "masked.nii.gz", check=True)
        clean = tmp / "masked.nii.gz"
    run("cube-fit", clean, tmp / "cube.nii.gz", CUBE, 1, check=True)
    return load(tmp / "cube.nii.gz")


def test_a_broken_scan_fails_alone(study):
    root, proc = study
    assert proc.returncode != 0
    out = root / "prepared"
    assert not (out / "broken/image.nii.gz").exists()
    assert "labels: labels/stray.nii.gz matches no scan and is not used\n" in proc.stderr
    assert not (out / "stray").exists()
    log = (out / "broken/logs/check.log").read_text()
    assert re.search(r"^info: error: scans/broken\.nii\.gz: ", log, re.M), log
    assert not (out / "broken/logs/clean.log").exists()
    log = (out / "broken/logs/before.log").read_text()
    assert re.search(r"^snapshot: error: scans/broken\.nii\.gz: ", log, re.M), log
    assert log.splitlines()[-1] == "step failed: exit status 2", log
    for scan in ("plain", "masked", "dirty", "turned"):
        for name in ("image.nii.gz", "before.png", "after.png"):
            assert (out / scan / name).is_file(), (scan, name)
        assert not (out / scan / "work").exists() or not os.listdir(out / scan / "work")


def test_a_4d_scan_is_refused(study):
    # A scan with two frames is not prepared: its check fails with a message
    # that names the file and its frames, nothing else of it runs but the
    # before picture, which shows frame 0.
    root, _ = study
    out = root / "prepared/frames"
    log = (out / "logs/check.log").read_text()
    assert log == ("prepare: error: scans/frames.nii.gz: the scan has 2 frames (96 x 96 x 96 each); "
                   "only 3-D scans are prepared: set frame: K to prepare frame K (counting from 0), "
                   "which the workflow takes out with nimbo frame\n"), log
    assert sorted(os.listdir(out / "logs")) == ["before.log", "check.log"]
    assert not (out / "image.nii.gz").exists()
    with Image.open(out / "before.png") as img:
        assert img.format == "PNG"


@pytest.mark.parametrize("scan, source, mask", [
    ("plain", "scans/plain.nii.gz", None),
    ("masked", "scans/masked.nii", "masks/masked.nii.gz"),
    ("dirty", "scans/dirty.nii.gz", None),
    ("turned", "scans/turned.nii.gz", None),
])
def test_images_match_the_tools_run_by_hand(study, tmp_path, scan, source, mask):
    root, _ = study
    expected, affine, _ = by_hand(tmp_path, root / source, mask and root / mask)
    got, got_affine, header = load(root / "prepared" / scan / "image.nii.gz")
    assert got.shape == (CUBE, CUBE, CUBE)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_allclose(got_affine, affine)
    assert not np.isnan(got).any() and got.min() >= 0 and got.max() <= CLEAR_ABOVE
    zooms = header.get_zooms()
    assert zooms[0] == pytest.approx(96 * 2 * 1.01 / CUBE) and zooms[0] == zooms[1] == zooms[2]


def test_label_map_follows_its_scan(study, tmp_path):
    root, _ = study
    out = root / "prepared/plain"
    # The label map goes straight onto its image's grid (nearest).
    run("conform", root / "labels/plain.nii.gz", tmp_path / "labels.nii.gz", "-reference",
        out / "image.nii.gz", "-interpolation", "nearest", check=True)
    run("range-select", tmp_path / "labels.nii.gz", tmp_path / "sel.nii.gz", *LABEL_RANGE, check=True)
    labels, affine, _ = load(out / "labels.nii.gz")
    np.testing.assert_array_equal(labels, load(tmp_path / "labels.nii.gz")[0])
    np.testing.assert_allclose(affine, load(out / "image.nii.gz")[1])
    np.testing.assert_array_equal(load(out / "selection.nii.gz")[0], load(tmp_path / "sel.nii.gz")[0])
    assert set(np.unique(labels)) <= set(np.unique(load(root / "labels/plain.nii.gz")[0]))
    assert not (root / "prepared/dirty/labels.nii.gz").exists()


@pytest.mark.parametrize("name", ["image", "labels", "selection"])
def test_every_stored_orientation_gives_the_same_cube(study, name):
    # Every output is RAS (the default orientation), and the scan and label
    # map stored as PIR and RPI give the same voxels and matrix as the LAS
    # originals: the cubes of a study share one array layout.
    root, _ = study
    out = root / "prepared"
    for scan in ("plain", "turned", "masked", "dirty"):
        if name == "image" or scan in ("plain", "turned"):
            img = nib.load(out / scan / f"{name}.nii.gz")
            assert nib.aff2axcodes(img.affine) == ("R", "A", "S"), (scan, name, img.affine)
    plain, plain_affine, _ = load(out / "plain" / f"{name}.nii.gz")
    turned, turned_affine, _ = load(out / "turned" / f"{name}.nii.gz")
    np.testing.assert_allclose(turned_affine, plain_affine, atol=1e-4)
    np.testing.assert_array_equal(turned, plain)


def test_report_lists_every_scan(study):
    root, _ = study
    page = (root / "prepared/report.html").read_text()
    assert "6 scans: 4 prepared, 2 failed, 0 incomplete" in page
    assert "orientation RAS, cube 48," in page
    rows = re.findall(r'<tr class="row-(\w+)">(.*?)</tr>', page, re.S)
    assert [(status, re.search(r"<b>(.*?)</b>", row).group(1)) for status, row in rows] == [
        ("failed", "broken"), ("ok", "dirty"), ("failed", "frames"), ("ok", "masked"),
        ("ok", "plain"), ("ok", "turned")]
    text = {re.search(r"<b>(.*?)</b>", row).group(1): html.unescape(re.sub(r"<[^>]+>", " ", row))
            for _, row in rows}
    assert "check: info: error: scans/broken.nii.gz: " in text["broken"], text["broken"]
    assert "before: snapshot: error: scans/broken.nii.gz" in text["broken"], text["broken"]
    assert "check: prepare: error: scans/frames.nii.gz: the scan has 2 frames" in text["frames"]
    # Per scan: the orientation before and after, the mask and label map used.
    for scan, before, used in [("dirty", "LAS", []), ("masked", "LAS", ["mask: masks/masked.nii.gz (ASL)"]),
                               ("plain", "LAS", ["label map: labels/plain.nii.gz (LAS)"]),
                               ("turned", "PIR", ["label map: labels/turned.nii.gz (RPI)"])]:
        assert f"{before} \u2192 RAS" in text[scan], (scan, text[scan])
        for line in used:
            assert line in text[scan], (scan, line, text[scan])
        assert "mask:" in text[scan] if scan == "masked" else "mask:" not in text[scan]
        assert "label map:" in text[scan] if scan in ("plain", "turned") \
            else "label map:" not in text[scan]
    assert "label map LAS \u2192 RAS" in text["plain"] and "label map RPI \u2192 RAS" in text["turned"]
    for status, row in rows:
        if status == "ok":
            assert f"<td class=\"num\">{CUBE} &times; {CUBE} &times; {CUBE}</td>" in row
            assert "float32" in row and "KiB" in row
    pictures = re.findall(r'<img src="([^"]+)"', page)
    assert len(pictures) == 9
    for src in pictures:
        with Image.open(root / "prepared" / src) as img:
            assert img.format == "PNG"
    # Static: no scripts and nothing fetched from elsewhere.
    assert "<script" not in page and not re.search(r'(src|href)="[a-z]+:', page)


def test_report_renders_in_a_browser(study, tmp_path):
    root, _ = study
    browser = shutil.which("chromium") or "/usr/bin/chromium"
    shot = tmp_path / "report.png"
    profile = tmp_path / "profile"
    profile.mkdir()
    proc = subprocess.run(
        [browser, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         f"--user-data-dir={profile}", "--window-size=1300,900", f"--screenshot={shot}",
         (root / "prepared/report.html").as_uri()],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    with Image.open(shot) as img:
        assert img.size == (1300, 900)
        pixels = np.asarray(img.convert("RGB")).astype(int)
    # The page itself has no pure black; the snapshots' backgrounds are, so
    # many black pixels mean the pictures were loaded and painted.
    assert ((pixels == 0).all(axis=2)).sum() > 20000
    # The failed row's tint shows.
    assert ((pixels == [255, 244, 244]).all(axis=2)).sum() > 1000


def test_rerun_after_fixing_the_broken_scan(study):
    root, _ = study
    shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), root / "scans/broken.nii.gz")
    shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), root / "scans/frames.nii.gz")
    proc = snakemake(root)
    assert proc.returncode == 0, proc.stderr
    assert (root / "prepared/broken/image.nii.gz").is_file()
    page = (root / "prepared/report.html").read_text()
    assert "6 scans: 6 prepared, 0 failed, 0 incomplete" in page
    np.testing.assert_array_equal(load(root / "prepared/broken/image.nii.gz")[0],
                                  load(root / "prepared/plain/image.nii.gz")[0])


def test_the_logged_command_lines_make_the_same_outputs(study):
    # Each step's log starts with its command line; run one after the
    # other in a shell, through files in the scratch folder the chain only
    # names, they make the workflow's outputs byte for byte.
    import sys
    sys.path.insert(0, os.path.join(TOP, "workflows/prepare"))
    import steps
    root, _ = study
    folder = root / "prepared/plain"
    made = {f: gzip_bytes(folder / f) for f in ("image.nii.gz", "labels.nii.gz", "selection.nii.gz")}
    lines = []
    for step in steps.STEPS:
        log = folder / f"logs/{step.name}.log"
        if log.exists():
            lines += [line[2:] for line in log.read_text().splitlines() if line.startswith("$ ")]
    assert [line.split()[1] for line in lines] == [
        "reorient", "snapshot", "info", "nan", "cube-fit", "conform", "range-select", "snapshot"], lines
    (folder / "work").mkdir()
    try:
        for line in lines:
            subprocess.run(["sh", "-c", line], cwd=root, check=True, capture_output=True)
        assert {f: gzip_bytes(folder / f) for f in made} == made
    finally:
        shutil.rmtree(folder / "work")


def gzip_bytes(path):
    import gzip
    with gzip.open(path) as f:
        return f.read()


def test_the_readme_shows_the_steps_table_the_workflow_plans_from():
    import sys
    sys.path.insert(0, os.path.join(TOP, "workflows/prepare"))
    import steps
    with open(os.path.join(TOP, "README.md")) as f:
        assert steps.markdown() in f.read()
