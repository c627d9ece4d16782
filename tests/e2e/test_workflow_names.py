"""The dataset workflow's scan names: every name is checked before any job
runs. A name the workflow cannot carry (. or .., a quote, a control
character, a brace, a part repeated at its end; in a BIDS dataset an entity
value other than letters and digits), a name whose folder would be one of
the workflow's own files, and two scans that would share an output are
refused, each with its reason in the report, while the other scans run and
nothing beside the output folder is touched; the chain itself refuses a
folder that is not its own; upper- and mixed-case endings are
scans; report links are URL-encoded; a NIfTI-2 scan is sized like the same
NIfTI-1 scan; a 4-D scan is prepared from the frame the `frame` setting
names."""
import html
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.parse

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, load

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
CHAIN = os.path.join(TOP, "workflows/prepare/chain.py")
HEAD = os.path.join(TOP, "sample/head.nii.gz")
CUBE = 24

# file in scans/ -> the reason it is refused, or None for a scan prepared
# (under the name in PREPARED).
FILES = {
    "quote'd.nii.gz": "its name holds a quote (')",
    'double"q.nii.gz': 'its name holds a quote (")',
    "new\nline.nii.gz": "its name holds a control character (\\n)",
    "tab\tbed.nii.gz": "its name holds a control character (\\t)",
    "wild{card}.nii.gz": "its name holds a brace ({), which Snakemake takes for a wildcard",
    "twin.nii": "gives the output name prepared/twin, as scans/twin.nii.gz does: rename one of them",
    "twin.nii.gz": "gives the output name prepared/twin, as scans/twin.nii does: rename one of them",
    "...nii.gz": "its name .. stands for the folder above the output folder, not a folder of its own",
    "..nii.gz": "its name . stands for the output folder itself, not a folder of its own",
    "report.html.nii.gz": "its output prepared/report.html would be the workflow's report: rename it",
    "dataset.json.nii.gz":
        "its output prepared/dataset.json would be the workflow's dataset fingerprint: rename it",
    "study_grid.json.nii.gz":
        "its output prepared/study_grid.json would be the workflow's study grid: rename it",
    "x_" + "ab" * 20 + ".nii.gz":
        "its name ends in 'ab' repeated 20 times, which stops Snakemake (PeriodicWildcardError)",
    "x_" + "ab" * 19 + ".nii.gz": None,
    "-dash.nii.gz": None,
    "....nii.gz": None,
    "a#b.nii.gz": None,
    "50% & <x>.nii.gz": None,
    "Pat_03.NII.GZ": None,
    "Upper.NII": None,
    "mixed.Nii.Gz": None,
    "n2.nii.gz": None,
}
PREPARED = ["50% & <x>", "Pat_03", "Upper", "a#b", "mixed", "n2", "x_" + "ab" * 19, "-dash", "..."]


def snakemake(folder, *extra):
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    return subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "4",
                           "--keep-going", "--quiet", *extra],
                          cwd=folder, capture_output=True, text=True, timeout=600)


def rows(root, out="prepared"):
    """{name shown: (status, row text)} of the report."""
    page = (root / out / "report.html").read_text()
    found = {}
    for status, row in re.findall(r'<tr class="row-(\w+)">(.*?)</tr>', page, re.S):
        name = html.unescape(re.search(r"<b>(.*?)</b>", row, re.S).group(1))
        found[name] = (status, html.unescape(re.sub(r"<[^>]+>", " ", row)))
    return page, found


def save(path, img):
    """Saves img; nibabel picks the format from the lower-case ending only."""
    plain = path.parent / ("tmp_" + str(len(os.listdir(path.parent))) +
                           (".nii.gz" if path.name.lower().endswith(".gz") else ".nii"))
    nib.save(img, str(plain))
    os.replace(plain, path)


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    root = tmp_path_factory.mktemp("names")
    (root / "scans").mkdir()
    head = nib.load(HEAD)
    for name in FILES:
        if name == "n2.nii.gz":
            save(root / "scans" / name, nib.Nifti2Image(np.asarray(head.dataobj), head.affine))
        elif name.lower().endswith(".gz"):
            shutil.copy(HEAD, root / "scans" / name)
        else:
            save(root / "scans" / name, head)
    (root / "scans/notes.txt").write_text("not a scan\n")
    # A folder of the user's own beside the output folder.
    (root / "work").mkdir()
    (root / "work/notes.txt").write_text("keep\n")
    (root / "study.yaml").write_text(
        f"scans: scans\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\ncube: {CUBE}\n"
        "clear_above: 1000\nlabel_range: []\n")
    proc = snakemake(root)
    return root, proc


def test_refused_names_fail_alone_with_their_reason(study):
    root, proc = study
    assert proc.returncode != 0
    _, found = rows(root)
    assert len(found) == len(FILES), sorted(found)
    page = (root / "prepared/report.html").read_text()
    assert f"{len(FILES)} scans: {len(PREPARED)} prepared, {len(FILES) - len(PREPARED)} failed, " \
           "0 incomplete" in page
    for file, reason in FILES.items():
        if reason is None:
            continue
        shown = file.replace("\n", "\\n").replace("\t", "\\t")
        status, text = found[shown]
        assert status == "failed", (file, text)
        assert f"refused: {reason}" in text, (file, text)
        # Also named on standard error, before any job ran.
        assert f"scans/{shown}: refused: {reason}" in proc.stderr, proc.stderr
    # Nothing of a refused scan is made.
    assert sorted(p for p in os.listdir(root / "prepared")
                  if p not in ("report.html", "dataset.json")) == sorted(PREPARED)
    # Nor is anything beside the output folder touched.
    assert sorted(os.listdir(root)) == [".snakemake", "prepared", "scans", "study.yaml", "work"]
    assert os.listdir(root / "work") == ["notes.txt"]


@pytest.mark.parametrize("name", PREPARED)
def test_the_other_scans_are_prepared(study, name):
    root, _ = study
    _, found = rows(root)
    assert found[name][0] == "ok", found[name]
    img, _, _ = load(root / "prepared" / name / "image.nii.gz")
    assert img.shape == (CUBE, CUBE, CUBE) and img.max() > 0


def test_upper_case_endings_give_the_same_image(study):
    # Pat_03.NII.GZ and Upper.NII hold the sample, as a#b.nii.gz does.
    root, _ = study
    expected = load(root / "prepared/a#b/image.nii.gz")[0]
    for name in ("Pat_03", "Upper", "mixed", "n2"):
        np.testing.assert_array_equal(load(root / "prepared" / name / "image.nii.gz")[0], expected)


def test_report_links_are_url_encoded(study):
    # Every picture link is the percent-encoded path, HTML-escaped, and
    # names a file that exists.
    root, _ = study
    page, _ = rows(root)
    links = re.findall(r'<img src="([^"]+)"', page)
    assert len(links) == 2 * len(PREPARED)
    for name in PREPARED:
        for picture in ("before.png", "after.png"):
            encoded = html.escape(urllib.parse.quote(f"{name}/{picture}"))
            assert f'<img src="{encoded}"' in page, (name, encoded)
    assert 'src="a%23b/after.png"' in page and 'src="50%25%20%26%20%3Cx%3E/after.png"' in page
    for link in links:
        assert (root / "prepared" / urllib.parse.unquote(html.unescape(link))).is_file(), link


# folder of the plan, the log it names -> what the chain's refusal names
UNSAFE_PLANS = [
    ("prepared/..", "prepared/../logs/check.log", "prepared/..: not a folder of its own inside prepared"),
    ("prepared/.", "prepared/./logs/check.log", "prepared/.: not a folder of its own inside prepared"),
    ("prepared/a/..", "prepared/a/../logs/check.log", "prepared/a/..: not a folder of its own inside prepared"),
    ("prepared/a", "prepared/a/../../work/check.log",
     "prepared/a/../../work/check.log: outside the scan's folder prepared/a"),
]


@pytest.mark.parametrize("folder, log, message", UNSAFE_PLANS)
def test_the_chain_touches_nothing_for_a_folder_not_its_own(tmp_path, folder, log, message):
    # A plan whose scan folder is not a folder of its own inside the output
    # folder, or that logs outside it, is refused before any file is
    # written or removed: the chain would clear <folder>/work.
    (tmp_path / "prepared").mkdir()
    (tmp_path / "work").mkdir()
    (tmp_path / "work/notes.txt").write_text("keep\n")
    (tmp_path / "image.nii.gz").write_text("the user's\n")
    before = sorted(str(p) for p in tmp_path.rglob("*"))
    plan = {"out": "prepared", "folder": folder, "scratch": "", "facts": f"{folder}/scan.json",
            "steps": [{"step": "orient", "log": log, "commands": [{"argv": ["true"]}]}],
            "outputs": [f"{folder}/image.nii.gz"]}
    proc = subprocess.run([sys.executable, CHAIN, json.dumps(plan)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2, proc.stderr
    assert f"chain.py: error: {message}" in proc.stderr, proc.stderr
    assert sorted(str(p) for p in tmp_path.rglob("*")) == before
    assert (tmp_path / "work/notes.txt").read_text() == "keep\n"


def test_a_nifti2_scan_is_sized_like_its_nifti1_twin(tmp_path):
    # The memory and time a step asks for come from `nimbo info --json`,
    # which reads NIfTI-2 headers too: a NIfTI-2 scan asks for what the same
    # NIfTI-1 scan asks for, and more than an empty file would.
    (tmp_path / "scans").mkdir()
    data = np.zeros((256, 256, 128), np.int16)
    data[100:150, 100:150, 50:80] = 500
    nib.save(nib.Nifti1Image(data, np.eye(4)), str(tmp_path / "scans/one.nii"))
    nib.save(nib.Nifti2Image(data, np.eye(4)), str(tmp_path / "scans/two.nii"))
    (tmp_path / "study.yaml").write_text(
        f"scans: scans\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\ncube: 128\n"
        "clear_above: 1000\nlabel_range: []\n")
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    proc = subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "1", "-n"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    jobs = {}
    for rule, body in re.findall(r"^rule (\w+):\n(.*?)\n\n", proc.stdout, re.M | re.S):
        scan = re.search(r"wildcards: scan=(\w+)", body)
        found = re.search(r"resources: .*\bmem_mb=(\d+),.*\bruntime=(\d+)", body)
        if scan and found:
            jobs[rule, scan.group(1)] = (int(found.group(1)), int(found.group(2)))
    rules = {rule for rule, _ in jobs}
    assert rules == {"prepare"}, jobs
    for rule in rules:
        assert jobs[rule, "two"] == jobs[rule, "one"], (rule, jobs)
    # reorient holds the 16 MiB scan twice over: well above the 160 MiB base.
    assert jobs["prepare", "two"][0] > 160 + 2 * 16, jobs


def test_a_bids_entity_that_is_not_alphanumeric_is_refused_alone(tmp_path):
    # acq-a.b would lose its entity in the derivative name; it is refused
    # with the reason. Two scans whose derivatives would share a name (desc-
    # is replaced by the workflow's own) are refused both. The others run.
    raw = tmp_path / "raw"
    files = {
        "sub-01/anat/sub-01_T1w.nii.gz": None,
        "sub-01/anat/sub-01_acq-a.b_T1w.nii.gz":
            "BIDS entity 'acq-a.b': give key-value with letters and digits only "
            "(such as acq-ab, not acq-a.b)",
        "sub-02/anat/sub-02_desc-x_T1w.nii.gz": "gives the output name",
        "sub-02/anat/sub-02_desc-y_T1w.nii.gz": "gives the output name",
        "sub-03/anat/sub-03_T1w.NII.GZ": None,
    }
    for path in files:
        (raw / path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(HEAD, raw / path)
    (raw / "dataset_description.json").write_text(json.dumps({"Name": "s", "BIDSVersion": "1.8.0"}))
    (tmp_path / "study.yaml").write_text(
        f"bids: raw\nout: deriv\nnimbo: {os.path.abspath(NIMBO)}\ncube: {CUBE}\n"
        "clear_above: 1000\nlabel_range: []\n")
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    _, found = rows(tmp_path, "deriv")
    assert len(found) == 5, sorted(found)
    for path, reason in files.items():
        name = os.path.basename(path)
        if reason is None:
            stem = name.split(".")[0]
            assert found[stem][0] == "ok", found[stem]
            sub = stem.split("_")[0]
            assert (tmp_path / "deriv" / sub / "anat" / f"{sub}_res-cube{CUBE}_desc-preproc_T1w.nii.gz").is_file()
        else:
            status, text = found[name]
            assert status == "failed" and f"refused: {reason}" in text, (name, text)
            assert f"raw/{path}: refused: {reason}" in proc.stderr, proc.stderr
    assert not (tmp_path / "deriv/sub-02").exists()


def test_the_frame_setting_prepares_one_frame_of_a_4d_scan(tmp_path):
    # With frame: 1 a 4-D scan is prepared from its frame 1 (nimbo frame
    # first): the same image as the 3-D scan of that frame gives.
    (tmp_path / "scans").mkdir()
    head = nib.load(HEAD)
    data = np.asarray(head.dataobj)
    nib.save(nib.Nifti1Image(np.stack([data // 2, data], axis=-1), head.affine),
             str(tmp_path / "scans/four.nii.gz"))
    shutil.copy(HEAD, tmp_path / "scans/three.nii.gz")
    (tmp_path / "study.yaml").write_text(
        f"scans: scans\nout: prepared\nnimbo: {os.path.abspath(NIMBO)}\ncube: {CUBE}\n"
        "clear_above: 1000\nlabel_range: []\nframe: 1\n")
    proc = snakemake(tmp_path)
    assert proc.returncode == 0, proc.stderr
    four, affine, _ = load(tmp_path / "prepared/four/image.nii.gz")
    three, three_affine, _ = load(tmp_path / "prepared/three/image.nii.gz")
    assert four.shape == (CUBE, CUBE, CUBE)
    np.testing.assert_array_equal(four, three)
    np.testing.assert_allclose(affine, three_affine)
    assert "frame of 4-D scans 1" in (tmp_path / "prepared/report.html").read_text()
    # Frame 2 does not exist: the scan fails in its frame step with the
    # tool's message; the 3-D scan is not touched by the setting.
    (tmp_path / "study.yaml").write_text(
        (tmp_path / "study.yaml").read_text().replace("frame: 1", "frame: 2"))
    shutil.rmtree(tmp_path / "prepared")
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    _, found = rows(tmp_path)
    assert found["three"][0] == "ok"
    assert found["four"][0] == "failed" and "frame: frame: error: " in found["four"][1], found["four"]
