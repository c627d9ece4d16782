"""nimbo-prepare, the workflow as a BIDS App, on a small BIDS dataset of two
participants with different voxel sizes: two participant runs (as on two
machines: each its own work folder) agree on one study grid worked out from
the whole dataset, a group run writes the report and dataset.json, the
derivatives' names and sidecars say what was done, and the exit status says
whether every requested participant was prepared."""
import gzip
import json
import math
import os
import re
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, load
from test_workflow_bids import validate

APP = os.path.join(os.path.dirname(os.path.abspath(NIMBO)), "nimbo-prepare")
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SPACING = 2.0
# Scan (in the dataset) -> (shape, voxel size): sub-02's field (20 x 20 x 24
# mm) is the larger, so it sets the study grid's shape.
SCANS = {
    "sub-01/anat/sub-01_T1w": ((12, 12, 12), (1.0, 1.0, 1.0)),
    "sub-02/ses-1/anat/sub-02_ses-1_T1w": ((10, 10, 8), (2.0, 2.0, 3.0)),
}
RES = "res-2mm"
DERIVATIVES = {  # derivative -> kind
    f"sub-01/anat/sub-01_{RES}_desc-preproc_T1w": "image",
    f"sub-01/anat/sub-01_{RES}_desc-T1w_dseg": "labels",
    f"sub-01/anat/sub-01_{RES}_desc-T1wselection_mask": "selection",
    f"sub-02/ses-1/anat/sub-02_ses-1_{RES}_desc-preproc_T1w": "image",
    f"sub-02/ses-1/anat/sub-02_ses-1_{RES}_desc-T1w_dseg": "labels",
    f"sub-02/ses-1/anat/sub-02_ses-1_{RES}_desc-T1wselection_mask": "selection",
}
# What the sidecars list, step by step, for each kind of derivative.
STEPS = {"image": ["orient", "clean", "crop", "normalize", "conform_image"],
         "labels": ["relabel", "grid_labels"],
         "selection": ["relabel", "grid_labels", "select"]}


def make_dataset(root, broken=()):
    """A BIDS dataset at root/raw with SCANS (sub-01 a bright cube inside a
    dark field, sub-02 bright everywhere), label maps of 1, 2 and 3 in
    root/labels, and a settings file root/study.yaml. Scans in broken lose
    the end of their voxels."""
    rng = np.random.default_rng(7)
    (root / "labels").mkdir(parents=True)
    for scan, (shape, zooms) in SCANS.items():
        path = root / "raw" / f"{scan}.nii.gz"
        path.parent.mkdir(parents=True, exist_ok=True)
        voxels = rng.uniform(50, 150, shape).astype(np.float32)
        labels = np.ones(shape, np.int16)
        labels[shape[0] // 2:] = 2
        labels[:, shape[1] // 2:] = 3
        if scan.startswith("sub-01"):
            inner = np.zeros(shape, bool)
            inner[3:9, 3:9, 3:9] = True
            voxels[~inner] = 0
        affine = np.diag(list(zooms) + [1.0])
        affine[:3, 3] = [-(n - 1) * z / 2 for n, z in zip(shape, zooms)]
        image = nib.Nifti1Image(voxels, affine)
        image.header.set_xyzt_units("mm")
        nib.save(image, path)
        nib.save(nib.Nifti1Image(labels, affine), root / "labels" / path.name)
        if scan in broken:
            data = path.read_bytes()
            raw = gzip.decompress(data)
            path.write_bytes(gzip.compress(raw[:len(raw) // 2]))
    (root / "raw/dataset_description.json").write_text(
        json.dumps({"Name": "two voxel sizes", "BIDSVersion": "1.8.0", "Authors": ["nimbo tests"]}))
    (root / "raw/participants.tsv").write_text("participant_id\nsub-01\nsub-02\n")
    (root / "raw/README").write_text("Two participants with different voxel sizes, made in code "
                                      "for the tests of nimbo-prepare.\n" * 3)
    (root / "table.tsv").write_text("3 2\n")
    (root / "study.yaml").write_text(
        f"labels: labels\nspacing: {SPACING}\ncrop_to_mask: true\nnormalize: zscore\n"
        "label_table: table.tsv\nlabel_range: [1, 2]\nclear_above:\n")


def app(root, *words):
    return subprocess.run([APP, "raw", "deriv", *words], cwd=root, capture_output=True, text=True,
                          timeout=600)


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    """(root, [participant run, participant run, group run]): sub-01 then
    sub-02 (its label given with sub-), each with a work folder of its
    own, then the group level."""
    root = tmp_path_factory.mktemp("app")
    make_dataset(root)
    runs = [app(root, "participant", "--participant-label", "01", "--config", "study.yaml",
                "--work-dir", "work1", "--n-jobs", "2")]
    runs.append(app(root, "participant", "--participant-label", "sub-02", "--config", "study.yaml",
                    "--work-dir", "work2"))
    runs.append(app(root, "group", "--config", "study.yaml"))
    return root, runs


def test_the_input_dataset_is_valid_bids(study):
    # bids-validator finds no error in the dataset the test made.
    root, _ = study
    status, errors, warnings = validate(root / "raw")
    assert status == 0 and not errors, (errors, warnings)


def test_participant_runs_share_a_study_grid_from_the_whole_dataset(study):
    # Each participant run ends 0 and prepares its own participant alone;
    # sub-01's run, before sub-02 was prepared, already used the grid that
    # holds sub-02's larger field; both images lie on that grid, which
    # study_grid.json records.
    root, runs = study
    for run in runs[:2]:
        assert run.returncode == 0, run.stderr
    assert "1 of 1 scans of 1 participants prepared" in runs[0].stderr
    field = [math.ceil(n * z / SPACING) for n, z in zip(*SCANS["sub-02/ses-1/anat/sub-02_ses-1_T1w"])]
    grid = json.loads((root / "deriv/study_grid.json").read_text())
    assert grid["shape"] == field and grid["spacing"] == [SPACING] * 3, grid
    for name, kind in DERIVATIVES.items():
        voxels, affine, _ = load(root / "deriv" / f"{name}.nii.gz")
        assert list(voxels.shape) == field, (name, voxels.shape)
        np.testing.assert_allclose(np.linalg.norm(affine[:3, :3], axis=0), [SPACING] * 3, err_msg=name)


def test_derivatives_are_named_by_grid_and_processing(study):
    # Outputs on the study grid carry res- (no space-: they keep their raw
    # scan's world coordinates) and desc-, each beside its JSON sidecar.
    root, _ = study
    deriv = root / "deriv"
    made = sorted(str(p.relative_to(deriv)) for p in deriv.rglob("sub-*") if p.is_file()
                  and not str(p.relative_to(deriv)).startswith("prepare"))
    assert made == sorted(f"{d}{ext}" for d in DERIVATIVES for ext in (".json", ".nii.gz"))
    assert not any("space-" in p for p in made)


def test_sidecars_list_every_step_with_its_settings(study):
    # Each sidecar names its sources as BIDS URIs (raw scan; label map
    # through the labels link), the grid (Resolution, SpatialReference) and
    # every step with the tool, its arguments and the settings behind it.
    root, _ = study
    deriv = root / "deriv"
    links = json.loads((deriv / "dataset_description.json").read_text())["DatasetLinks"]
    assert links["raw"] == (root / "raw").as_uri() and links["labels"] == (root / "labels").as_uri()
    for name, kind in DERIVATIVES.items():
        sidecar = json.loads((deriv / f"{name}.json").read_text())
        source = re.sub(r"_res-.*", "", name) + "_T1w.nii.gz"
        expected = [f"bids:raw:{source}"] + \
            ([] if kind == "image" else [f"bids:labels:{os.path.basename(source)}"])
        assert sidecar["Sources"] == expected, (name, sidecar["Sources"])
        assert sidecar["SpatialReference"] == f"bids:raw:{source}"
        assert "2 x 2 x 2 mm" in sidecar["Resolution"], sidecar["Resolution"]
        steps = sidecar["Steps"]
        assert [s["Name"] for s in steps] == STEPS[kind], (name, steps)
        settings = {s["Name"]: s["Settings"] for s in steps}
        tools = {s["Name"]: s["Tool"] for s in steps}
        if kind == "image":
            assert settings["crop"]["crop_to_mask"] is True and tools["crop"] == "crop"
            assert settings["normalize"]["normalize"] == "zscore" and tools["normalize"] == "normalize"
            assert settings["conform_image"]["spacing"] == [SPACING] * 3
        else:
            assert settings["relabel"]["label_table"] == str(root / "table.tsv")
            assert settings["relabel"]["label_unlisted"] == "keep"
            assert tools["relabel"] == "relabel"
        if kind == "selection":
            assert settings["select"] == {"label_range": [1, 2]}


def test_group_writes_the_report_and_fingerprint_over_both(study):
    # The group level prepares nothing and writes report.html and
    # dataset.json over the two participants' scans.
    root, runs = study
    assert runs[2].returncode == 0, runs[2].stderr
    fingerprint = json.loads((root / "deriv/dataset.json").read_text())
    assert sorted(fingerprint["scans"]) == ["sub-01_T1w", "sub-02_ses-1_T1w"]
    assert sorted(s["voxel_size"][2] for s in fingerprint["scans"].values()) == [1.0, 3.0]
    report = (root / "deriv/report.html").read_text()
    assert "2 scans: 2 prepared, 0 failed" in report


@pytest.mark.parametrize("words, status, message", [
    # a participant the dataset does not have: nothing run
    (["participant", "--participant-label", "03"], 2, "--participant-label 03: no sub-03/"),
    # sub-02's scan is cut short: its chain fails
    (["participant", "--participant-label", "02"], 1, "sub-02_ses-1_T1w: failed at step orient: reorient: error: "),
    (["participant", "--participant-label", "01"], 0, "1 of 1 scans of 1 participants prepared"),
    # every participant, one of which fails
    (["participant"], 1, "1 of 2 scans of 2 participants prepared"),
    (["participant", "--config", "bad.yaml"], 2, "--config bad.yaml: out: set by OUTPUT_DIR"),
    (["participant", "--config", "negative.yaml"], 2, "--config negative.yaml: spacing: -1: each must be above 0"),
    (["participant", "--config", "typo.yaml"], 2, "--config typo.yaml: crop_margn: no such setting"),
    (["participant", "--n-jobs", "0"], 2, "--n-jobs: 0: must be at least 1"),
])
def test_exit_status_says_whether_every_participant_was_prepared(tmp_path, words, status, message):
    make_dataset(tmp_path, broken=("sub-02/ses-1/anat/sub-02_ses-1_T1w",))
    (tmp_path / "bad.yaml").write_text("out: elsewhere\n")
    (tmp_path / "negative.yaml").write_text("spacing: -1\n")
    (tmp_path / "typo.yaml").write_text("crop_margn: 2\n")
    proc = app(tmp_path, *words)
    assert proc.returncode == status, proc.stderr
    assert message in proc.stderr, proc.stderr
    if status == 2:
        assert not (tmp_path / "deriv").exists()


def test_help_lists_every_setting():
    # --help names each setting a --config file may give, with its default.
    proc = subprocess.run([APP, "--help"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    with open(os.path.join(TOP, "workflows/prepare/config.yaml")) as f:
        keys = [m.group(1) for m in re.finditer(r"^([a-z_]+):", f.read(), re.M)]
    for key in keys:
        if key not in ("scans", "bids", "out", "nimbo", "participants", "report_only"):
            assert re.search(rf"\b{key}: ", proc.stdout), key
    assert "--participant-label" in proc.stdout and "{participant,group}" in proc.stdout
