"""The dataset workflow on a BIDS dataset made from the sample (a subject
without and one with sessions, T1w, T2w and a FLAIR that is not asked for):
the input passes bids-validator, and the output is a derivatives dataset
with the entities kept, res-/desc- added, a JSON sidecar per file and a
dataset_description.json naming nimbo and its version."""
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

from conftest import NIMBO, load

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
HEAD = os.path.join(TOP, "sample/head.nii.gz")
LABELS = os.path.join(TOP, "sample/labels.nii.gz")
CUBE = 48
RAW = {  # file in the BIDS dataset -> processed (suffix T1w or T2w)
    "sub-01/anat/sub-01_T1w.nii.gz": True,
    "sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz": True,
    "sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz": True,
    "sub-02/ses-1/anat/sub-02_ses-1_FLAIR.nii.gz": False,
}
DERIVATIVES = {  # derivative -> (source in the dataset, kind)
    "sub-01/anat/sub-01_res-cube48_desc-preproc_T1w": ("sub-01/anat/sub-01_T1w.nii.gz", "image"),
    "sub-01/anat/sub-01_res-cube48_desc-T1w_dseg": ("sub-01/anat/sub-01_T1w.nii.gz", "labels"),
    "sub-01/anat/sub-01_res-cube48_desc-T1wselection_mask":
        ("sub-01/anat/sub-01_T1w.nii.gz", "selection"),
    "sub-02/ses-1/anat/sub-02_ses-1_res-cube48_desc-preproc_T1w":
        ("sub-02/ses-1/anat/sub-02_ses-1_T1w.nii.gz", "image"),
    "sub-02/ses-1/anat/sub-02_ses-1_res-cube48_desc-preproc_T2w":
        ("sub-02/ses-1/anat/sub-02_ses-1_T2w.nii.gz", "image"),
}
STEPS = {"image": ["reorient", "nan", "cube-fit"], "labels": ["conform"],
         "selection": ["conform", "range-select"]}


def validate(folder):
    """(exit status, {error code: [relative paths]}, warnings) of bids-validator."""
    exe = shutil.which("bids-validator")
    assert exe, "bids-validator not found; scripts/install-deps installs it"
    proc = subprocess.run([exe, str(folder), "--json"], capture_output=True, text=True, timeout=300)
    report = json.loads(proc.stdout)
    errors = {e["code"]: sorted(f["file"]["relativePath"] for f in e["files"] if f.get("file"))
              for e in report["issues"]["errors"]}
    return proc.returncode, errors, [w["key"] for w in report["issues"]["warnings"]]


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    """(root, CompletedProcess) after one workflow run on the dataset raw/
    into deriv/, with a label map for sub-01's T1w."""
    root = tmp_path_factory.mktemp("bids")
    for path in RAW:
        (root / "raw" / path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(HEAD, root / "raw" / path)
    (root / "raw/dataset_description.json").write_text(
        json.dumps({"Name": "sample study", "BIDSVersion": "1.8.0", "Authors": ["nimbo tests"]}))
    (root / "raw/participants.tsv").write_text("participant_id\nsub-01\nsub-02\n")
    (root / "raw/README").write_text("Two subjects made from nimbo's synthetic sample scan, "
                                     "for the tests of the preparation workflow.\n" * 3)
    (root / "labels").mkdir()
    shutil.copy(LABELS, root / "labels/sub-01_T1w.nii.gz")
    (root / "study.yaml").write_text(
        f"bids: raw\nlabels: labels\nout: deriv\nnimbo: {os.path.abspath(NIMBO)}\n"
        f"cube: {CUBE}\nclear_above: 1000\nlabel_range: [1, 8]\n")
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    proc = subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "4",
                           "--keep-going", "--quiet"],
                          cwd=root, capture_output=True, text=True, timeout=600)
    return root, proc


def test_the_input_dataset_is_valid_bids(study):
    # bids-validator finds no error in the dataset the test made (only
    # warnings, such as sub-01 having no session).
    root, _ = study
    status, errors, warnings = validate(root / "raw")
    assert status == 0 and not errors, (errors, warnings)


def test_derivatives_have_bids_names_and_the_workflows_voxels(study):
    # Every T1w/T2w scan gets its derivatives under its own entities with
    # res- (the cube) and desc- added; the FLAIR is left alone; each derivative
    # holds the voxels the workflow made for its scan.
    root, proc = study
    assert proc.returncode == 0, proc.stderr
    deriv = root / "deriv"
    made = sorted(str(p.relative_to(deriv)) for p in deriv.rglob("sub-*") if p.is_file())
    assert made == sorted(f"{d}{ext}" for d in DERIVATIVES for ext in (".json", ".nii.gz"))
    for name, (source, kind) in DERIVATIVES.items():
        scan = os.path.basename(source)[:-len(".nii.gz")]
        voxels, affine, _ = load(deriv / f"{name}.nii.gz")
        work, work_affine, _ = load(deriv / "prepare" / scan / f"{kind}.nii.gz")
        assert voxels.shape == (CUBE, CUBE, CUBE), (name, voxels.shape)
        np.testing.assert_array_equal(voxels, work, err_msg=name)
        np.testing.assert_allclose(affine, work_affine, err_msg=name)
    assert not any("FLAIR" in p for p in made)


def test_sidecars_name_the_source_steps_and_settings(study):
    # Each sidecar points at its source in the raw dataset (a BIDS URI whose
    # dataset the description links) and lists the tools that made the file
    # and the settings used.
    root, _ = study
    deriv = root / "deriv"
    description = json.loads((deriv / "dataset_description.json").read_text())
    links = description["DatasetLinks"]
    assert links["raw"] == (root / "raw").as_uri()
    for name, (source, kind) in DERIVATIVES.items():
        sidecar = json.loads((deriv / f"{name}.json").read_text())
        assert sidecar["Sources"][0] == f"bids:raw:{source}", (name, sidecar)
        assert [s["Tool"] for s in sidecar["Steps"]] == STEPS[kind], (name, sidecar)
        settings = sidecar["Settings"]
        assert {k: settings[k] for k in ("orientation", "cube", "spacing", "clear_above",
                                         "clear_negative", "frame", "label_range")} == {
            "orientation": "RAS", "cube": CUBE, "spacing": None, "clear_above": 1000,
            "clear_negative": True, "frame": None, "label_range": [1, 8]}, settings


def test_dataset_description_names_nimbo_and_its_version(study):
    # The derivatives dataset says it is one, generated by nimbo at the
    # version the driver reports.
    root, _ = study
    description = json.loads((root / "deriv/dataset_description.json").read_text())
    version = subprocess.run([NIMBO, "--version"], capture_output=True, text=True).stdout.split()[-1]
    assert description["DatasetType"] == "derivative"
    assert description["BIDSVersion"]
    assert [(g["Name"], g["Version"]) for g in description["GeneratedBy"]] == [("nimbo", version)]


def test_validator_on_the_derivatives(study):
    # bids-validator 1.15 does not know derivative file names: it reports
    # every res-/desc- file as not part of BIDS (code 1) and so no valid
    # data for the subjects (code 67). Nothing else is an error: the
    # description, the sidecars' places and the workflow's own files (kept
    # out by .bidsignore) pass.
    root, _ = study
    status, errors, _ = validate(root / "deriv")
    assert status == 1
    assert set(errors) == {1, 67}, errors
    assert errors[1] == sorted(f"/{d}{ext}" for d in DERIVATIVES for ext in (".json", ".nii.gz"))
