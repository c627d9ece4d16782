"""`nimbo --run-steps`: tool runs in one process, images between them held in
memory. The workflow's tests run whole chains through it; these check the
step list's rules and what the run reports."""
import gzip
import os
import subprocess

import pytest

from conftest import NIMBO

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SCAN = os.path.join(TOP, "sample/head.nii.gz")


def run_steps(words, cwd):
    data = b"".join(os.fsencode(str(w)) + b"\0" for w in words)
    return subprocess.run([NIMBO, "--run-steps"], input=data, capture_output=True, cwd=cwd)


def report(proc):
    """The run's report as a list of words."""
    return [w.decode() for w in proc.stdout.split(b"\0")[:-1]]


@pytest.mark.parametrize("words, message", [
    (["step", "a"], "the step list ends where a log should be"),
    (["step", "a", "a.log", "command", "", "3", "reorient", SCAN], "a command of step a has a bad word count '3'"),
    (["command", "", "1", "info"], "a command comes before any step"),
    (["step", "a", "a.log", "command", "", "x", "info"], "a command of step a has a bad word count 'x'"),
    (["step", "a", "a.log", "command", "", "1", "no-such-tool"], "step a: no tool 'no-such-tool'"),
    (["run", "a"], "no directive 'run' in a step list"),
])
def test_a_step_list_that_is_not_well_formed_is_refused(tmp_path, words, message):
    proc = run_steps(words, tmp_path)
    assert proc.returncode == 2
    assert proc.stderr.decode() == f"nimbo: error: --run-steps: {message}\n"
    assert os.listdir(tmp_path) == []


def test_held_images_pass_between_steps_and_a_failure_runs_the_fallbacks(tmp_path):
    # oriented.nii is held: no such file is made. The second step fails on a
    # missing mask, so the third runs its fallback alone, and its log, like
    # every log, starts with the command line.
    proc = run_steps(["driver", "nimbo", "held", "w/oriented.nii", "held", "w/cut.nii",
                      "step", "orient", "orient.log", "command", "", 4, "reorient", SCAN, "w/oriented.nii", "LPS",
                      "step", "stats", "stats.log", "command", "stats", 4, "info", "--json", "-stats",
                      "w/oriented.nii",
                      "command", "", 4, "roi-cutout", "w/oriented.nii", "missing.nii", "w/cut.nii",
                      "step", "cube", "cube.log",
                      "command", "", 5, "cube-fit", "w/oriented.nii", "cube.nii.gz", 32, 1,
                      "fallback", "", 5, "cube-fit", SCAN, "raw.nii.gz", 16, 1], tmp_path)
    assert proc.returncode == 0, proc.stderr
    words = report(proc)
    assert words[:5] == ["start", "orient", "end", "orient", "0"]
    stats = words.index("stdout")
    assert words[stats + 1] == "stats" and '"file": "w/oriented.nii"' in words[stats + 2]
    assert '"orientation": "LPS"' in words[stats + 2]
    assert words[stats + 3:] == ["end", "stats", "2", "start", "cube", "end", "cube", "0", "done"]
    assert sorted(os.listdir(tmp_path)) == ["cube.log", "orient.log", "raw.nii.gz", "stats.log"]
    assert (tmp_path / "stats.log").read_text().splitlines() == [
        f"$ nimbo info --json -stats w/oriented.nii",
        "$ nimbo roi-cutout w/oriented.nii missing.nii w/cut.nii",
        "roi-cutout: error: missing.nii: No such file or directory"]
    assert (tmp_path / "cube.log").read_text() == f"$ nimbo cube-fit {SCAN} raw.nii.gz 16 1\n"
    with gzip.open(tmp_path / "raw.nii.gz") as f:
        assert f.read(348)[40:48] == b"\x03\x00\x10\x00\x10\x00\x10\x00"  # 16^3
