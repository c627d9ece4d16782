"""workflows/prepare/run-snakemake, the README's way to run the dataset
workflow: Snakemake's command line passed through unchanged and its exit
status kept; a run makes what the snakemake command makes, and either
command takes up where the other left off. The study is the cluster test's
(one broken scan among four), on a study grid, whose file a run: step of its
own writes."""
import os
import re
import shutil
import subprocess

import pytest

from slurm_workflow import make_study, tree

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
COMMANDS = {"snakemake": shutil.which("snakemake") or "/usr/bin/snakemake",
            "run-snakemake": os.path.join(TOP, "workflows/prepare/run-snakemake")}
RUN = ["-s", SNAKEFILE, "--configfile", "study.yaml", "--cores", "4", "--keep-going"]


def run(command, folder, argv):
    return subprocess.run([COMMANDS[command], *argv], cwd=folder, capture_output=True, text=True,
                          timeout=600)


def study_on_a_grid(root):
    make_study(root)
    settings = (root / "study.yaml").read_text()
    (root / "study.yaml").write_text(settings.replace("cube: 48\n", "spacing: 4\n"))


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """{command: (folder, CompletedProcess)} of one run of the study by each."""
    done = {}
    for command in COMMANDS:
        root = tmp_path_factory.mktemp(command)
        study_on_a_grid(root)
        done[command] = root, run(command, root, RUN)
    return done


def test_a_run_makes_what_snakemake_makes(runs):
    # Byte for byte the same files (the report's time aside), the broken
    # scan failing the run in both.
    (root, proc), (launched_root, launched) = runs["snakemake"], runs["run-snakemake"]
    assert proc.returncode == launched.returncode == 1, (proc.stderr[-2000:], launched.stderr[-2000:])
    assert "broken" in launched.stderr
    made, launched_made = tree(root / "prepared"), tree(launched_root / "prepared")
    assert "study_grid.json" in launched_made and "plain/image.nii.gz" in launched_made
    assert sorted(launched_made) == sorted(made)
    assert [f for f in made if made[f] != launched_made[f]] == []


def planned(command, root):
    """[(rule, output)] of the jobs a dry run of command plans, in order."""
    proc = run(command, root, RUN + ["--dry-run"])
    assert proc.returncode == 0, proc.stderr
    return sorted(re.findall(r"^(?:local)?rule (\w+):\n(?:    (?!output).*\n)*    output: (.*)$",
                             proc.stdout, re.M))


@pytest.mark.parametrize("made_by, then", [("run-snakemake", "snakemake"), ("snakemake", "run-snakemake")])
def test_either_command_takes_up_the_others_records(runs, made_by, then):
    # The records one command left (parameters and code of every job) are
    # the other's: it finds no job changed, and plans what the first would.
    root, _ = runs[made_by]
    for listing in ("--list-params-changes", "--list-code-changes"):
        proc = run(then, root, RUN + [listing])
        assert proc.returncode == 0 and proc.stdout.strip() == "", (listing, proc.stdout, proc.stderr)
    plan = planned(then, root)
    assert plan == planned(made_by, root)
    assert not [output for rule, output in plan if rule == "prepare" and "/broken/" not in output], plan


@pytest.mark.parametrize("argv", [
    ["--version"],
    ["--no-such-option"],                      # argparse's usage error, status 2
    ["-s", "no/such/Snakefile"],
    RUN[:4] + ["--unlock"],
    RUN + ["--dry-run", "no/such/target"],
    RUN + ["--config", "cube=0"],              # a setting the workflow refuses
])
def test_arguments_and_exit_status_pass_through(tmp_path, argv):
    # Whatever Snakemake makes of a command line, it makes of it through
    # run-snakemake: the same status and the same messages.
    study_on_a_grid(tmp_path)
    plain, launched = (run(command, tmp_path, argv) for command in COMMANDS)
    assert (launched.returncode, launched.stdout, launched.stderr) == \
        (plain.returncode, plain.stdout, plain.stderr)
    assert launched.returncode == (0 if argv[0] == "--version" or "--unlock" in argv else
                                   2 if argv[0] == "--no-such-option" else 1)
