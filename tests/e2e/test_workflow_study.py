"""The dataset workflow's study grid: with `spacing` set every scan of a
study (here the sample with a mask and a label map on another grid, and a
NIfTI-2 copy of it on a 3 mm PIR grid) lands on one grid of that spacing,
whose shape is the smallest that holds the largest cropped scan;
`crop_to_mask` centres it on the mask, its margin in mm, `normalize` puts
the scan on one scale from the mask's statistics and leaves 0 outside the
mask, `label_table` renumbers the label map, which still holds its labels
at known world points, and `label_names` names them in the report.
dataset.json holds the study's fingerprint. A second study cleans masks and
label maps by their pieces, zeroes unlisted labels and names selected
labels in its picture. Settings that make no sense stop the run before it
starts, each named by its key."""
import html
import json
import os
import re
import shutil
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, load, run

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
SPACING = 2.5
MARGIN_MM = 4
MARGIN = 2  # voxels of the sample's 2 mm grid
BOX = 12  # label boxes of 12 mm
TABLE = {1: 100, 2: 200}  # label_table; the other labels stay


def label_at(world):
    """The label of a world point (mm): 1..8 by the box it lies in."""
    i, j, k = (np.floor(np.asarray(world) / BOX).astype(int) % 2)
    return 1 + i + 2 * j + 4 * k


def snakemake(folder):
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    return subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "4",
                           "--keep-going", "--quiet"],
                          cwd=folder, capture_output=True, text=True, timeout=600)


def world_of(affine, shape):
    """World points (N x 3) of every voxel centre of a grid, in C order."""
    ijk = np.indices(shape).reshape(3, -1)
    return (affine @ np.vstack([ijk, np.ones(ijk.shape[1])]))[:3].T


def make_study(root):
    for sub in ("scans", "masks", "labels"):
        (root / sub).mkdir()
    head = nib.load(os.path.join(TOP, "sample/head.nii.gz"))
    shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), root / "scans/one.nii.gz")
    # A mask of the head's middle, on the scan's own grid.
    data = np.asarray(head.dataobj)
    mask = np.zeros(data.shape, np.uint8)
    mask[20:70, 25:80, 30:75] = 1
    nib.save(nib.Nifti1Image(mask, head.affine), str(root / "masks/one.nii.gz"))
    # A label map of 1.5 mm boxes on a grid of its own (LPS), by world point.
    affine = np.array([[-1.5, 0, 0, 70], [0, -1.5, 0, 90], [0, 0, 1.5, -75], [0, 0, 0, 1]])
    shape = (95, 120, 100)
    labels = np.array([label_at(p) for p in world_of(affine, shape)], np.int16).reshape(shape)
    nib.save(nib.Nifti1Image(labels, affine), str(root / "labels/one.nii.gz"))
    # The head on a 3 mm PIR grid, stored as NIfTI-2: a larger field.
    run("conform", root / "scans/one.nii.gz", root / "two3.nii", "-spacing", 3, "-orientation", "PIR",
        "-shape", 80, 90, 70, check=True)
    two = nib.load(root / "two3.nii")
    nib.save(nib.Nifti2Image(np.asarray(two.dataobj), two.affine), str(root / "scans/two.nii"))
    (root / "table.txt").write_text("".join(f"{a} {b}\n" for a, b in TABLE.items()))
    (root / "dseg.tsv").write_text("index\tname\n100\tleft box\n200\tfront box\n3\tthird\n")
    (root / "study.yaml").write_text(
        f"scans: scans\nmasks: masks\nlabels: labels\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\n"
        f"spacing: {SPACING}\ncrop_to_mask: true\ncrop_margin: {MARGIN_MM}\nnormalize: zscore\n"
        "label_table: table.txt\nlabel_names: dseg.tsv\nlabel_range: []\n")


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    root = tmp_path_factory.mktemp("study_grid")
    make_study(root)
    proc = snakemake(root)
    assert proc.returncode == 0, proc.stderr
    return root


def shape_of(path):
    return nib.load(path).shape[:3]


def cropped_field(study, tmp_path, scan, mask):
    """The shape conform gives a scan at SPACING once cropped as the chain
    crops it: oriented, cleaned, cut to its mask's box (its own voxels above
    0 without one) grown by MARGIN_MM."""
    w = lambda p: tmp_path / p  # noqa: E731
    run("reorient", study / scan, w("o.nii"), "RAS", check=True)
    run("nan", w("o.nii"), "1e+06", check=True)
    masked = []
    if mask:
        run("reorient", study / mask, w("m.nii"), "RAS", check=True)
        masked = ["-mask", w("m.nii")]
    run("crop", w("o.nii"), w("c.nii"), "-margin-mm", MARGIN_MM, *masked, check=True)
    run("conform", w("c.nii"), w("field.nii"), "-spacing", SPACING, check=True)
    return shape_of(w("field.nii"))


def test_every_scan_lands_on_one_grid_holding_the_largest_cropped_box(study, tmp_path):
    # Both images share the spacing and one shape: the largest of the shapes
    # conform gives each scan at that spacing once cropped as the chain crops
    # it, far fewer voxels than the uncropped scans' fields would need.
    fields = [cropped_field(study, tmp_path, "scans/one.nii.gz", "masks/one.nii.gz"),
              cropped_field(study, tmp_path, "scans/two.nii", None)]
    shape = tuple(max(f[a] for f in fields) for a in range(3))
    assert fields[0] != fields[1]
    whole = []
    for scan in ("scans/one.nii.gz", "scans/two.nii"):
        run("conform", study / scan, tmp_path / "whole.nii", "-spacing", SPACING, check=True)
        whole.append(shape_of(tmp_path / "whole.nii"))
    assert np.prod(shape) < 0.7 * np.prod([max(f[a] for f in whole) for a in range(3)])
    for scan in ("one", "two"):
        img = nib.load(study / "prepared" / scan / "image.nii.gz")
        assert img.shape == shape, (scan, img.shape)
        np.testing.assert_allclose(img.header.get_zooms(), (SPACING,) * 3)
        assert nib.aff2axcodes(img.affine) == ("R", "A", "S")
    grid = json.loads((study / "prepared/study_grid.json").read_text())
    assert grid["shape"] == list(shape) and grid["shape_from"] == "largest cropped scan"


def image_by_hand(study, work, *conform_options):
    """The study's image of scan "one", from the tools run one by one in
    work: orient, clean, crop to the mask, cut out, normalise inside the
    mask, conform onto the grid the workflow chose (with conform_options)."""
    s, w = (lambda p: study / p), (lambda p: work / p)
    shape = shape_of(study / "prepared/one/image.nii.gz")
    for argv in (["reorient", s("scans/one.nii.gz"), w("o.nii"), "RAS"],
                 ["reorient", s("masks/one.nii.gz"), w("m.nii"), "RAS"],
                 ["nan", w("o.nii"), "1e+06"],
                 ["crop", w("o.nii"), w("c.nii"), "-mask", w("m.nii"), "-margin-mm", MARGIN_MM],
                 ["roi-cutout", w("c.nii"), w("m.nii"), w("x.nii")],
                 ["normalize", w("x.nii"), w("n.nii"), "-method", "zscore", "-type", "float32",
                  "-clip", 0.5, 99.5, "-mask", w("m.nii"), "-outside", 0],
                 ["conform", w("n.nii"), w("i.nii"), "-spacing", SPACING, "-shape", *shape,
                  "-orientation", "RAS", *conform_options]):
        run(*argv, check=True)
    return w("i.nii")


def test_the_image_is_the_chain_of_tools(study, tmp_path):
    # orient, clean, crop to the mask, cut out, normalise inside the mask,
    # conform: the tools run by hand give the same voxels and matrix.
    want, want_affine, _ = load(image_by_hand(study, tmp_path))
    got, got_affine, _ = load(study / "prepared/one/image.nii.gz")
    np.testing.assert_array_equal(got, want)
    np.testing.assert_allclose(got_affine, want_affine)


def test_the_interpolation_settings_reach_conform(tmp_path):
    # image_interpolation: cubic and label_interpolation: label: the image
    # and the label map are conform's, run by hand with those methods.
    make_study(tmp_path)
    with open(tmp_path / "study.yaml", "a") as f:
        f.write("image_interpolation: cubic\nlabel_interpolation: label\n")
    proc = snakemake(tmp_path)
    assert proc.returncode == 0, proc.stderr
    s, w = (lambda p: tmp_path / p), (lambda p: tmp_path / "hand" / p)
    (tmp_path / "hand").mkdir()
    image_by_hand(tmp_path, tmp_path / "hand", "-interpolation", "cubic")
    for argv in (["relabel", s("labels/one.nii.gz"), w("r.nii"), "-map", s("table.txt")],
                 ["conform", w("r.nii"), w("l.nii"), "-reference", w("i.nii"), "-interpolation", "label"]):
        run(*argv, check=True)
    for made, by_hand in (("image.nii.gz", "i.nii"), ("labels.nii.gz", "l.nii")):
        got, got_affine, _ = load(s(f"prepared/one/{made}"))
        want, want_affine, _ = load(w(by_hand))
        np.testing.assert_array_equal(got, want)
        np.testing.assert_allclose(got_affine, want_affine)
    assert "image cubic, labels label" in html.unescape((tmp_path / "prepared/report.html").read_text())


def test_the_grid_is_centred_on_the_mask(study):
    # With crop_to_mask the image's centre lies at the centre of the mask's
    # box (grown by the margin), not at the centre of the scan's field.
    mask = nib.load(study / "masks/one.nii.gz")
    inside = np.argwhere(np.asarray(mask.dataobj) > 0)
    low, high = inside.min(axis=0) - MARGIN - 0.5, inside.max(axis=0) + MARGIN + 0.5
    corners = np.array([[x, y, z, 1] for x in (low[0], high[0]) for y in (low[1], high[1])
                        for z in (low[2], high[2])])
    box_centre = (mask.affine @ corners.T)[:3].mean(axis=1)
    img = nib.load(study / "prepared/one/image.nii.gz")
    centre = img.affine @ np.append((np.array(img.shape) - 1) / 2, 1)
    np.testing.assert_allclose(centre[:3], box_centre, atol=1e-3)
    # The mask's voxels are z-scores: about 0 on average, spread about 1.
    data = np.asarray(img.dataobj)
    assert abs(float(data[data != 0].mean())) < 0.5 and img.get_data_dtype() == np.float32


def test_the_background_is_0_inside_the_crop_box_and_beyond_it(study):
    # Voxels whose world point lies 1.5 voxels or more outside the mask's
    # box (beyond linear interpolation's reach) are 0, those inside the
    # crop box as those beyond it: no step at the crop box's faces.
    mask = nib.load(study / "masks/one.nii.gz")
    inside = np.argwhere(np.asarray(mask.dataobj) > 0)
    low, high = inside.min(axis=0), inside.max(axis=0)
    img = nib.load(study / "prepared/one/image.nii.gz")
    data = np.asarray(img.dataobj).reshape(-1)
    world = world_of(img.affine, img.shape)
    ijk = (np.linalg.inv(mask.affine) @ np.vstack([world.T, np.ones(len(world))]))[:3].T
    away = np.any((ijk < low - 1.5) | (ijk > high + 1.5), axis=1)
    in_crop_box = np.all((ijk > low - MARGIN - 0.5) & (ijk < high + MARGIN + 0.5), axis=1)
    assert (away & in_crop_box).sum() > 100
    bad = np.flatnonzero(away & (data != 0))
    assert bad.size == 0, f"voxel {np.unravel_index(bad[0], img.shape)}: want 0, got {data[bad[0]]}"


def test_labels_are_renumbered_and_hold_their_world_points(study):
    # Every label voxel holds the renumbered label of its own world point
    # (away from the boxes' faces, where nearest lookup may pick either).
    img = nib.load(study / "prepared/one/labels.nii.gz")
    image = nib.load(study / "prepared/one/image.nii.gz")
    assert img.shape == image.shape
    np.testing.assert_allclose(img.affine, image.affine)
    got = np.asarray(img.dataobj).reshape(-1)
    world = world_of(img.affine, img.shape)
    raw = nib.load(study / "labels/one.nii.gz")
    ijk = (np.linalg.inv(raw.affine) @ np.vstack([world.T, np.ones(len(world))]))[:3].T
    inside = np.all((ijk > -0.5) & (ijk < np.array(raw.shape) - 0.5), axis=1)
    far = np.all(np.abs(world / BOX - np.round(world / BOX)) > 0.1, axis=1)
    checked = inside & far
    assert checked.sum() > 1000
    want = np.array([TABLE.get(v, v) for v in (label_at(p) for p in world[checked])])
    np.testing.assert_array_equal(got[checked], want)
    assert set(np.unique(got)) <= {0, 100, 200, 3, 4, 5, 6, 7, 8}
    assert not (got == 1).any() and (got == 100).any()


def test_dataset_json_holds_the_fingerprint(study):
    # Per scan: the input's grid, voxel size, orientation, type and its
    # percentiles inside the mask (all voxels without one), as numpy gives
    # them; for the study: medians and the output grid.
    fingerprint = json.loads((study / "prepared/dataset.json").read_text())
    scans = fingerprint["scans"]
    assert sorted(scans) == ["one", "two"]
    head = np.asarray(nib.load(study / "scans/one.nii.gz").dataobj, np.float64)
    mask = np.asarray(nib.load(study / "masks/one.nii.gz").dataobj) > 0
    two = np.asarray(nib.load(study / "scans/two.nii").dataobj, np.float64)
    for name, values, inside in (("one", head[mask], True), ("two", two.ravel(), False)):
        entry = scans[name]
        assert entry["inside_mask"] is inside
        for key, q in (("0.5", 0.5), ("50", 50), ("99.5", 99.5)):
            assert entry["percentiles"][key] == pytest.approx(np.percentile(values, q), abs=1e-9), \
                (name, key)
    assert scans["one"]["shape"] == [96, 96, 96] and scans["one"]["orientation"] == "LAS"
    assert scans["two"]["shape"] == [80, 90, 70] and scans["two"]["orientation"] == "PIR"
    assert scans["two"]["voxel_size"] == pytest.approx([3, 3, 3])
    assert scans["one"]["datatype"] == "int16"
    study_ = fingerprint["study"]
    assert study_["median_voxel_size"] == pytest.approx([2.5, 2.5, 2.5], abs=1e-6)
    assert study_["median_shape"] == [88, 93, 83]
    grid = json.loads((study / "prepared/study_grid.json").read_text())
    assert study_["output_grid"] == grid


def test_report_shows_the_grid_fingerprint_and_names(study):
    page = (study / "prepared/report.html").read_text()
    text = html.unescape(re.sub(r"<[^>]+>", " ", page))
    assert "2 scans: 2 prepared, 0 failed, 0 incomplete" in text, text
    shape = " x ".join(map(str, shape_of(study / "prepared/one/image.nii.gz")))
    assert f"study grid {shape} of 2.5 x 2.5 x 2.5 mm in RAS (shape from the largest cropped scan)" in text
    assert "crop to mask margin 4 mm" in text
    assert "normalize zscore clipped to 0.5..99.5 %, float32, 0 outside the mask" in text
    assert "Dataset fingerprint" in text and "median voxel size" in text
    for name in ("left box", "front box", "third"):
        assert name in text


def rotation(angles):
    """The rotation about x, then y, then z by angles (radians)."""
    out = np.eye(3)
    for axis, a in enumerate(angles):
        c, s = np.cos(a), np.sin(a)
        r = np.eye(3)
        i, j = [k for k in range(3) if k != axis]
        r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
        out = r @ out
    return out


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_the_grid_holds_what_crop_keeps_for_a_mask_on_another_grid(tmp_path, seed):
    # The study grid is sized from the mask's box (info -box) before any
    # crop runs: for a mask on a rotated grid of other voxels the box it
    # works out holds every voxel crop keeps, and at most one more a side.
    import sys
    sys.path.insert(0, os.path.join(TOP, "workflows/prepare"))
    import study as settings
    rng = np.random.default_rng(seed)
    scan_affine = np.diag([1.5, 2.0, 2.5, 1.0])
    scan_affine[:3, 3] = [-30, -40, -35]
    save = lambda path, data, affine: nib.save(nib.Nifti1Image(data, affine), str(path))  # noqa: E731
    save(tmp_path / "scan.nii", np.ones((40, 40, 30), np.int16), scan_affine)
    mask_affine = np.eye(4)
    mask_affine[:3, :3] = rotation(rng.uniform(-0.5, 0.5, 3)) @ np.diag(rng.uniform(0.7, 1.8, 3))
    mask_affine[:3, 3] = rng.uniform(-15, -5, 3)
    mask = np.zeros((20, 20, 20), np.uint8)
    lo = rng.integers(2, 8, 3)
    mask[lo[0]:lo[0] + 6, lo[1]:lo[1] + 7, lo[2]:lo[2] + 5] = 1
    save(tmp_path / "mask.nii", mask, mask_affine)
    margin = float(rng.uniform(0, 5))
    run("crop", tmp_path / "scan.nii", tmp_path / "c.nii", "-mask", tmp_path / "mask.nii", "-margin-mm",
        repr(margin), check=True)
    cropped = nib.load(tmp_path / "c.nii")
    got_lo = np.rint(np.linalg.solve(scan_affine, cropped.affine[:, 3])[:3]).astype(int)
    got_hi = got_lo + np.array(cropped.shape) - 1
    scan_info, mask_info = [json.loads(run("info", tmp_path / name, "-box", "--json", check=True).stdout)[0]
                            for name in ("scan.nii", "mask.nii")]
    field = settings.cropped_field(scan_info, mask_info, margin)
    want_lo = np.rint(np.linalg.solve(scan_affine, np.array(field["affine"])[:, 3])[:3]).astype(int)
    want_hi = want_lo + np.array(field["dimensions"]) - 1
    assert (want_lo <= got_lo).all() and (want_hi >= got_hi).all(), (want_lo, want_hi, got_lo, got_hi)
    assert (got_lo - want_lo <= 1).all() and (want_hi - got_hi <= 1).all(), (want_lo, want_hi, got_lo, got_hi)


CLEAN_AFFINE = np.array([[2.0, 0, 0, -31], [0, 2, 0, -31], [0, 0, 2, -31], [0, 0, 0, 1]])
# Label boxes of the clean-up study: label -> [boxes], each (x, y, z) slices.
CLEAN_LABELS = {1: [np.s_[8:16, 8:24, 8:24], np.s_[20:22, 20:22, 26:28]],  # a stray piece of 8
                2: [np.s_[16:24, 8:24, 8:24]],
                3: [np.s_[8:12, 26:29, 8:12]],  # not in the table
                4: [np.s_[26:28, 8:13, 8:13]],  # in the table, 50 voxels: below min_size
                5: [np.s_[2:5, 2:5, 26:29]]}  # not in the table


@pytest.fixture(scope="module")
def clean_study(tmp_path_factory):
    # A scan whose mask has a stray piece, and a label map with a stray
    # piece of label 1, small label 4 and labels the table leaves out.
    root = tmp_path_factory.mktemp("clean_up")
    for sub in ("scans", "masks", "labels"):
        (root / sub).mkdir()
    x, y, z = np.indices((32, 32, 32))
    nib.save(nib.Nifti1Image((100 + x + 2 * y + 3 * z).astype(np.int16), CLEAN_AFFINE),
             str(root / "scans/c.nii.gz"))
    mask = np.zeros((32, 32, 32), np.uint8)
    mask[6:26, 6:26, 6:26] = 1
    mask[1:3, 1:3, 1:3] = 1  # stray
    nib.save(nib.Nifti1Image(mask, CLEAN_AFFINE), str(root / "masks/c.nii.gz"))
    labels = np.zeros((32, 32, 32), np.int16)
    for label, boxes in CLEAN_LABELS.items():
        for box in boxes:
            labels[box] = label
    nib.save(nib.Nifti1Image(labels, CLEAN_AFFINE), str(root / "labels/c.nii.gz"))
    (root / "table.txt").write_text("1 10\n2 20\n4 40\n")
    (root / "names.tsv").write_text("index\tname\n10\tleft part\n20\tright part\n")
    (root / "study.yaml").write_text(
        f"scans: scans\nmasks: masks\nlabels: labels\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\n"
        "spacing: 2\nshape: 32\nnormalize: zscore\nnormalize_outside:\nlabel_table: table.txt\nlabel_unlisted: zero\n"
        "label_names: names.tsv\nlabel_range: [10, 20]\nmask_components: largest\n"
        "label_components: largest-per-label\nmin_size: 100\n")
    proc = snakemake(root)
    assert proc.returncode == 0, proc.stderr
    return root


def test_label_map_keeps_listed_labels_in_one_piece_each(clean_study):
    # Unlisted labels (3, 5) are 0, label 10 loses its stray piece, 40 is
    # below min_size; what stays is each label's one piece, where it was.
    import scipy.ndimage
    img = nib.load(clean_study / "prepared/c/labels.nii.gz")
    assert img.shape == (32, 32, 32)
    np.testing.assert_allclose(img.affine, CLEAN_AFFINE)
    got = np.asarray(img.dataobj)
    want = np.zeros((32, 32, 32), np.int16)
    want[CLEAN_LABELS[1][0]] = 10
    want[CLEAN_LABELS[2][0]] = 20
    wrong = np.argwhere(got != want)
    assert wrong.size == 0, f"voxel {tuple(wrong[0])}: want {want[tuple(wrong[0])]}, got {got[tuple(wrong[0])]}"
    for label in (10, 20):
        assert scipy.ndimage.label(got == label)[1] == 1, label


def test_mask_keeps_its_largest_piece_and_the_background_stays_normalised(clean_study):
    # The stray piece of the mask is cut out like the rest of the
    # background; with normalize_outside empty the background holds the
    # normalised 0, one value, not 0.
    img = nib.load(clean_study / "prepared/c/image.nii.gz")
    np.testing.assert_allclose(img.affine, CLEAN_AFFINE)
    data = np.asarray(img.dataobj)
    background = data[0, 31, 0]
    assert background < -1
    np.testing.assert_array_equal(data[1:3, 1:3, 1:3], background)
    assert len(np.unique(data[8:24, 8:24, 8:24])) > 50


def test_the_picture_names_the_selected_labels(clean_study, tmp_path):
    # With label_range and label_names the after picture is the snapshot of
    # the selected labels (the label map, 0 outside the selection) under
    # their names, not of the 0/1 selection.
    from PIL import Image
    out = clean_study / "prepared/c"
    run("fill-where", out / "labels.nii.gz", out / "selection.nii.gz", tmp_path / "sel.nii", 0, 0, check=True)
    run("snapshot", out / "image.nii.gz", tmp_path / "named.png", tmp_path / "sel.nii", "-names",
        clean_study / "names.tsv", check=True)
    run("snapshot", out / "image.nii.gz", tmp_path / "plain.png", out / "selection.nii.gz", check=True)
    pixels = {name: np.asarray(Image.open(path).convert("RGB")) for name, path in
              (("after", out / "after.png"), ("named", tmp_path / "named.png"),
               ("plain", tmp_path / "plain.png"))}
    np.testing.assert_array_equal(pixels["after"], pixels["named"])
    assert pixels["after"].shape != pixels["plain"].shape or (pixels["after"] != pixels["plain"]).any()


def test_report_lists_the_clean_up(clean_study):
    text = html.unescape(re.sub(r"<[^>]+>", " ", (clean_study / "prepared/report.html").read_text()))
    assert "mask components largest" in text and "label components largest-per-label" in text, text
    assert "min size 100 voxels" in text and "table.txt, unlisted labels 0" in text, text


@pytest.mark.parametrize("setting, message", [
    ("spacing: 0", "spacing: 0: each must be above 0"),
    ("spacing: [1, 2]", "spacing: [1, 2]: give one number for every axis or three"),
    ("spacing: 1.0e-320", "spacing: 1e-320 mm: the study grid would need inf voxels along R"),
    ("spacing: 0.001", "spacing: 0.001 x 0.001 x 0.001 mm: the study grid would be 210209 x 192000 x "
                       "210209 voxels, more than 8589934592"),
    ("shape: 64", "shape: set without spacing"),
    ("spacing: 1\nshape: 1.5", "shape: 1.5: 1.5 is not a whole number"),
    ("cube: 0", "cube: 0: must be at least 1"),
    ("cube: abc", "cube: abc: 'abc' is not a whole number"),
    ("cube: 5000", "cube: 5000: must be at most 2048"),
    ("normalize: minmax", "normalize: minmax: give zscore or range"),
    ("clip: [99, 1]", "clip: [99, 1]: give two percentiles"),
    ("normalize_type: int64", "normalize_type: int64: give one of float32, uint8, int16, uint16"),
    ("normalize_outside: abc", "normalize_outside: abc: 'abc' is not a number"),
    ("normalize_type: uint8\nnormalize_outside: -1", "normalize_outside: -1: give a whole number from 0 to "
                                                      "255 for normalize_type uint8"),
    ("crop_margin: -1", "crop_margin: -1: must be at least 0"),
    ("crop_margin: 1.0e+300", "crop_margin: 1e+300: must be at most 1000"),
    ("crop_margin: [1, 2, 3]", "crop_margin: [1, 2, 3]: give one number"),
    ("crop_to_mask: maybe", "crop_to_mask: maybe: give true or false"),
    ("crop_to_mak: true", "crop_to_mak: no such setting"),
    ("label_table: missing.txt", "label_table: missing.txt: no such file"),
    ("label_table: bad.txt", 'label_table: bad.txt: line 2: "2 two" is not two whole numbers'),
    ("label_table: folder", "label_table: folder: not a regular file"),
    ("label_table: /dev/zero", "label_table: /dev/zero: not a regular file"),
    ("label_names: bad.tsv", "label_names: bad.tsv: line 2"),
    ("label_unlisted: zero", "label_unlisted: zero set without label_table"),
    ("label_unlisted: drop", "label_unlisted: drop: give keep or zero"),
    ("label_range: [a, b]", "label_range: ['a', 'b']: 'a' is not a whole number"),
    ("label_range: [1]", "label_range: [1]: give two labels"),
    ("label_range: [9, 2]", "label_range: [9, 2]: the first label is above the second"),
    ("label_components: largest", "label_components: largest: give largest-per-label"),
    ("mask_components: all", "mask_components: all: give largest"),
    ("min_size: 10", "min_size: set without label_components or mask_components"),
    ("mask_components: largest\nmin_size: 0", "min_size: 0: must be at least 1"),
    ("nimbo: /no/such/nimbo", "nimbo: /no/such/nimbo: no such program"),
    ("nimbo: no-such-nimbo-driver", "nimbo: no-such-nimbo-driver: no such command on PATH"),
    ("out: 'pre{x}pared'", "out: pre{x}pared: a path with a brace"),
    ("out: /", "out: /: the file system's root"),
    ("out: ''", "out: empty"),
    ("scans_per_job: 0", "scans_per_job: 0: give a whole number, 1 or more"),
    ("image_interpolation: cubic", "image_interpolation: cubic set without spacing"),
    ("image_interpolation: spline", "image_interpolation: spline: give linear or cubic"),
    ("label_interpolation: linear", "label_interpolation: linear: give nearest or label"),
    ("suffixes: T1w", "suffixes: T1w: give a list of BIDS suffixes"),
])
def test_a_setting_that_makes_no_sense_stops_the_run_before_it_starts(tmp_path, setting, message):
    (tmp_path / "scans").mkdir()
    (tmp_path / "folder").mkdir()
    shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), tmp_path / "scans/s.nii.gz")
    (tmp_path / "bad.txt").write_text("1 10\n2 two\n")
    (tmp_path / "bad.tsv").write_text("index\tname\nx\tone\n")
    (tmp_path / "study.yaml").write_text(
        f"scans: scans\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\n{setting}\n")
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    assert message in proc.stderr, proc.stderr
    assert "Traceback" not in proc.stderr, proc.stderr
    assert not (tmp_path / "prepared").exists() and not (tmp_path / "pre{x}pared").exists()


def test_a_study_grid_with_no_readable_scan_still_reports(tmp_path):
    # No header to size the grid from: the scan fails its check, and the
    # report and dataset.json are still written.
    (tmp_path / "scans").mkdir()
    (tmp_path / "scans/x.nii.gz").write_bytes(b"not an image\n" * 30)
    (tmp_path / "study.yaml").write_text(
        f"scans: scans\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\nspacing: 2\n")
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    text = html.unescape(re.sub(r"<[^>]+>", " ", (tmp_path / "prepared/report.html").read_text()))
    assert "1 scans: 0 prepared, 1 failed, 0 incomplete" in text, text
    assert "check: info: error: scans/x.nii.gz" in text, text
    assert json.loads((tmp_path / "prepared/dataset.json").read_text())["scans"] == {}
