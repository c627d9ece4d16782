"""Runs one scan's whole preparation in one process: the steps the workflow
planned for it (nimbo commands, and the check that starts every scan), one
after the other, each with its own log. Intermediate images are uncompressed
files in a scratch folder of their own, removed at the end whatever happens;
only the final outputs (written by the tools, compressed and atomic) stay.

    python3 chain.py PLAN

PLAN (JSON text): {"scratch_dir": the scratch folder, or "scratch": a folder
to make a scratch folder of its own in, "steps": [step, ...], "facts": path
or null}. A fixed scratch folder (the scan's own work/, by default) keeps
the histories the tools write into their outputs the same from run to run.
A step: {"step": name, "log": path, "commands": [argv, ...]} or
{"step": name, "log": path, "check": {...}} (see nimbo_info.check); a step
with "fallback": [command, ...] runs those commands instead, into its log,
when the chain fails before reaching it (a picture of the raw scan). An argv
word is a string, or {"scratch": name} for a file in the scratch folder; a
command may have "stdout": {"scratch": name} to keep what it prints there
instead of in the log. "facts" is where the check's description of the
inputs and the statistics step's output go, together, as one JSON file.

The first step that fails ends the chain: its log ends with the exit status
(128 + N for a command killed by signal N, as a shell says), and the chain
exits with status 1. Standard library only."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

import nimbo_info

# As qc_report.FAILED: the report reads it back.
FAILED = "step failed: exit status "


def _word(word, scratch):
    return word if isinstance(word, str) else os.path.join(scratch, word["scratch"])


def _run_commands(step, scratch):
    """Runs a step's commands into its log; the exit status of the first
    that fails, else 0."""
    with open(step["log"], "w") as log:
        for command in step["commands"]:
            argv = [_word(w, scratch) for w in command["argv"]]
            out = open(_word(command["stdout"], scratch), "w") if command.get("stdout") else log
            try:
                status = subprocess.run(argv, stdout=out, stderr=log).returncode
            except OSError as e:
                log.write(f"{argv[0]}: {e.strerror or e}\n")
                status = 127
            finally:
                if out is not log:
                    out.close()
            if status < 0:  # killed by a signal, as a shell reports it
                status = 128 - status
            if status != 0:
                return status
    return 0


def _failed(log, status):
    with open(log, "a") as f:
        f.write(f"{FAILED}{status}\n")


def run(plan):
    """Runs plan's steps; 0 when all succeeded, else 1."""
    if plan.get("scratch_dir"):
        scratch = plan["scratch_dir"]
        shutil.rmtree(scratch, ignore_errors=True)  # left by a run that was killed
        os.makedirs(scratch)
    else:
        os.makedirs(plan["scratch"], exist_ok=True)
        scratch = tempfile.mkdtemp(prefix="nimbo-prepare-", dir=plan["scratch"])
    try:
        for at, step in enumerate(plan["steps"]):
            os.makedirs(os.path.dirname(step["log"]), exist_ok=True)
            if "check" in step:
                check = step["check"]
                try:
                    nimbo_info.check(check["nimbo"], check["scan"], check.get("mask"),
                                     check.get("labels"), os.path.join(scratch, "inputs.json"),
                                     step["log"], check.get("frame"))
                except nimbo_info.Refused:
                    return _fail(plan["steps"][at + 1:], scratch)
                continue
            status = _run_commands(step, scratch)
            if status != 0:
                _failed(step["log"], status)
                return _fail(plan["steps"][at + 1:], scratch)
        if plan.get("facts"):
            write_facts(plan["facts"], scratch)
        return 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def _fail(rest, scratch):
    """Runs the fallbacks of the steps the chain did not reach; 1."""
    for step in rest:
        if step.get("fallback"):
            status = _run_commands({"log": step["log"], "commands": step["fallback"]}, scratch)
            if status != 0:
                _failed(step["log"], status)
    return 1


def write_facts(path, scratch):
    """{"inputs": what info said of the scan, mask and label map, "stats":
    the statistics step's entry or null} to path, atomically."""
    with open(os.path.join(scratch, "inputs.json")) as f:
        facts = {"inputs": json.load(f), "stats": None}
    stats = os.path.join(scratch, "stats.json")
    if os.path.exists(stats):
        with open(stats) as f:
            facts["stats"] = (json.load(f) or [None])[0]
    temp = path + ".tmp"
    with open(temp, "w") as f:
        json.dump(facts, f, indent=2)
        f.write("\n")
    os.replace(temp, path)


def main(argv):
    if len(argv) != 2:
        print("usage: chain.py PLAN", file=sys.stderr)
        return 2
    plan = json.loads(argv[1])
    # A chain stopped by the cluster or by Ctrl-C still removes its scratch.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    return run(plan)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
