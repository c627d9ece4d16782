"""The dataset workflow's settings and failures a user meets before any tool
can speak: the orientation setting (any code, in any case; a wrong one is
refused before any job runs), a driver that cannot be started and a tool the
system kills. The report names the reason for every failed scan, never just
"incomplete"."""
import html
import os
import re
import shutil
import stat
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, load, run

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")


def make_study(root, nimbo, orientation=None):
    """The sample as scan "s", with its label map and a mask; cube 24."""
    for sub in ("scans", "masks", "labels"):
        (root / sub).mkdir()
    shutil.copy(os.path.join(TOP, "sample/head.nii.gz"), root / "scans/s.nii.gz")
    shutil.copy(os.path.join(TOP, "sample/labels.nii.gz"), root / "labels/s.nii.gz")
    run("binarize", root / "labels/s.nii.gz", root / "masks/s.nii.gz", 1, check=True)
    (root / "study.yaml").write_text(
        f"scans: scans\nmasks: masks\nlabels: labels\nout: prepared\nnimbo: {nimbo}\n"
        "cube: 24\nclear_above: 1000\nlabel_range: [1, 8]\n"
        + (f"orientation: {orientation}\n" if orientation else ""))


def snakemake(folder):
    exe = shutil.which("snakemake") or "/usr/bin/snakemake"
    return subprocess.run([exe, "-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "2",
                           "--keep-going", "--quiet"],
                          cwd=folder, capture_output=True, text=True, timeout=600)


def report_text(root):
    """The report page as text: tags dropped, entities decoded."""
    page = (root / "prepared/report.html").read_text()
    return html.unescape(re.sub(r"<[^>]+>", " ", page))


@pytest.mark.parametrize("setting, code", [("lpi", "LPI"), ("PIR", "PIR")])
def test_the_orientation_setting_orients_every_output(tmp_path, setting, code):
    # With orientation set, the image, the label map on the cube and the
    # selection are all in that orientation, and the report says so.
    make_study(tmp_path, os.path.abspath(NIMBO), setting)
    proc = snakemake(tmp_path)
    assert proc.returncode == 0, proc.stderr
    for name in ("image", "labels", "selection"):
        img = nib.load(tmp_path / "prepared/s" / f"{name}.nii.gz")
        assert "".join(nib.aff2axcodes(img.affine)) == code, (name, img.affine)
    text = report_text(tmp_path)
    assert f"orientation {code}, cube 24" in text
    assert f"LAS \u2192 {code}" in text and f"label map LAS \u2192 {code}" in text, text


def test_an_orientation_that_is_no_code_is_refused_before_any_job(tmp_path):
    # A setting that is not three letters, one of R/L, A/P and S/I each,
    # stops the workflow before it runs anything, with a message naming it.
    make_study(tmp_path, os.path.abspath(NIMBO), "RAR")
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    assert "orientation: RAR: give three letters, one of R/L, A/P and S/I each" in proc.stderr, \
        proc.stderr
    assert not (tmp_path / "prepared").exists()


def test_a_driver_that_cannot_be_started_is_named_in_the_report(tmp_path):
    # With nimbo set to a file that cannot be started (its interpreter is
    # missing; a path that does not exist stops the run before any job), the
    # scan fails, and the report shows why: the check's and the before
    # picture's error (the system's "No such file or directory" and the exit
    # status), not just "incomplete".
    driver = tmp_path / "nimbo"
    driver.write_text("#!/nonexistent/sh\n")
    driver.chmod(driver.stat().st_mode | stat.S_IXUSR)
    make_study(tmp_path, str(driver))
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    text = report_text(tmp_path)
    assert "1 scans: 0 prepared, 1 failed, 0 incomplete" in text, text
    assert (f"check: prepare: error: cannot start the nimbo driver {driver}: "
            "No such file or directory") in text, text
    assert re.search(rf"before: {re.escape(str(driver))}: No such file or directory", text), text
    assert "before: step failed: exit status 127" in text, text
    assert f"Orientations unknown: cannot start the nimbo driver {driver}" in text, text


@pytest.mark.parametrize("step", ["cube_image", "grid_labels"])
def test_a_chain_the_system_kills_is_named_in_the_report(tmp_path, step):
    # The scan's tools run in one process; killed by a signal in a step (as
    # the kernel kills a process out of memory), it prints nothing, and the
    # report shows that step's exit status and signal. The stand-in driver
    # makes the step's log a pipe: opening it for writing waits until the
    # step starts, and the chain is killed right then.
    log = tmp_path / f"prepared/s/logs/{step}.log"
    driver = tmp_path / "nimbo"
    driver.write_text(f"""#!/bin/sh
[ "$1" = --run-steps ] || exec {os.path.abspath(NIMBO)} "$@"
rm -f {log}; mkfifo {log}
exec 4<&0
{os.path.abspath(NIMBO)} "$@" <&4 &
exec 3<{log}
kill -9 $!
wait $!; status=$?
exec 3<&-
rm -f {log}; : > {log}
exit $status
""")
    driver.chmod(driver.stat().st_mode | stat.S_IXUSR)
    make_study(tmp_path, str(driver))
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    text = report_text(tmp_path)
    assert "1 scans: 0 prepared, 1 failed, 0 incomplete" in text, text
    assert f"{step}: step failed: exit status 137 (killed by signal 9, SIGKILL)" in text, text
    assert not (tmp_path / "prepared/s/image.nii.gz").exists()


def test_a_scan_is_one_process_whose_logs_hold_each_command_line(tmp_path):
    # Past the workflow's own look at the headers (info), each scan's chain
    # starts the driver once, and each step's log holds the command line a
    # shell would run for it.
    calls = tmp_path / "calls"
    driver = tmp_path / "nimbo"
    driver.write_text(f'#!/bin/sh\necho "$1" >> {calls}\nexec {os.path.abspath(NIMBO)} "$@"\n')
    driver.chmod(driver.stat().st_mode | stat.S_IXUSR)
    make_study(tmp_path, str(driver))
    shutil.copy(tmp_path / "scans/s.nii.gz", tmp_path / "scans/t.nii.gz")
    proc = snakemake(tmp_path)
    assert proc.returncode == 0, proc.stderr
    started = [line for line in calls.read_text().split() if line not in ("info", "--version")]
    assert started == ["--run-steps", "--run-steps"], started
    with open(tmp_path / "prepared/s/logs/cube_image.log") as f:
        first = f.readline()
    assert first == (f"$ {driver} cube-fit prepared/s/work/masked.nii prepared/s/image.nii.gz 24 1\n"), first
    assert not (tmp_path / "prepared/s/work").exists()


def test_a_scan_that_failed_is_tried_again_by_the_next_run(tmp_path):
    # A scan whose chain failed for a reason of the moment (here killed while
    # a file exists) is prepared by the same command run again, with no
    # input changed: its record stays dated back after the run, although
    # Snakemake touches every output of a job when the job ends.
    flag = tmp_path / "kill-the-chain"
    flag.touch()
    driver = tmp_path / "nimbo"
    driver.write_text(f'#!/bin/sh\n[ "$1" = --run-steps ] && [ -e {flag} ] && kill -9 $$\n'
                      f'exec {os.path.abspath(NIMBO)} "$@"\n')
    driver.chmod(driver.stat().st_mode | stat.S_IXUSR)
    make_study(tmp_path, str(driver))
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    assert "1 scans: 0 prepared, 1 failed, 0 incomplete" in report_text(tmp_path)
    record = tmp_path / "prepared/s/scan.json"
    assert record.stat().st_mtime < (tmp_path / "scans/s.nii.gz").stat().st_mtime
    flag.unlink()
    proc = snakemake(tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "1 scans: 1 prepared, 0 failed, 0 incomplete" in report_text(tmp_path)
    assert (tmp_path / "prepared/s/image.nii.gz").is_file()


@pytest.mark.parametrize("settings, negatives, above", [
    ("clear_above: 1000\n", "cleared", "cleared"),
    ("clear_above:\n", "cleared", "kept"),
    ("clear_negative: false\nclear_above:\n", "kept", "kept"),
])
def test_clearing_negative_and_large_values_can_be_switched_off(tmp_path, settings, negatives, above):
    # CT and some MR scans hold meaningful negatives: with clear_negative:
    # false nan does not run and they stay; an empty clear_above keeps large
    # values (nan clears NaN and negatives only).
    make_study(tmp_path, os.path.abspath(NIMBO))
    head = nib.load(os.path.join(TOP, "sample/head.nii.gz"))
    data = np.asarray(head.dataobj, dtype=np.float32)
    data[35:55, 35:55, 35:55] = -300
    data[55:70, 40:60, 40:60] = 5000
    nib.save(nib.Nifti1Image(data, head.affine), str(tmp_path / "scans/s.nii.gz"))
    yaml = (tmp_path / "study.yaml").read_text().replace("clear_above: 1000\n", settings)
    (tmp_path / "study.yaml").write_text(yaml)
    proc = snakemake(tmp_path)
    assert proc.returncode == 0, proc.stderr
    img = np.asarray(nib.load(tmp_path / "prepared/s/image.nii.gz").dataobj)
    assert (img.min() <= -299) == (negatives == "kept"), img.min()
    assert img.min() >= 0 or negatives == "kept"
    assert (img.max() >= 4999) == (above == "kept"), img.max()


def test_clear_above_without_negative_clearing_is_refused_before_any_job(tmp_path):
    # nan clears negatives whenever it runs, so a limit with clear_negative:
    # false cannot be honoured; the run stops before it starts.
    make_study(tmp_path, os.path.abspath(NIMBO))
    with open(tmp_path / "study.yaml", "a") as f:
        f.write("clear_negative: false\n")
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    assert "clear_above: set with clear_negative: false" in proc.stderr, proc.stderr
    assert not (tmp_path / "prepared").exists()


def test_intermediates_stay_in_memory_under_the_scratch_folder_s_names(tmp_path):
    # Intermediates are held in memory: with scratch set, nothing is written
    # there (nor in the scan's folder), and the histories name the folder
    # the logged command lines would use; the image is the same either way.
    make_study(tmp_path, os.path.abspath(NIMBO))
    (tmp_path / "scans/broken.nii.gz").write_bytes(b"not an image\n" * 30)
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    default = load(tmp_path / "prepared/s/image.nii.gz")[0]
    shutil.rmtree(tmp_path / "prepared")
    with open(tmp_path / "study.yaml", "a") as f:
        f.write("scratch: scratch\n")
    proc = snakemake(tmp_path)
    assert proc.returncode != 0
    np.testing.assert_array_equal(load(tmp_path / "prepared/s/image.nii.gz")[0], default)
    history = run("info", tmp_path / "prepared/s/image.nii.gz", check=True).stdout
    assert re.search(r"cube-fit scratch/nimbo-[0-9a-f]{16}/masked\.nii ", history), history
    assert not (tmp_path / "scratch").exists()
    assert not (tmp_path / "prepared/s/work").exists()
    assert "check: info: error: scans/broken.nii.gz" in report_text(tmp_path)
