"""Runs one scan's whole preparation in one process: the steps the workflow
planned for it (nimbo commands, and the check that starts every scan), one
after the other, each with its own log. Intermediate images are uncompressed
files in a scratch folder of their own, removed at the end whatever happens;
only the final outputs (written by the tools, compressed and atomic) stay.

    python3 chain.py PLAN

PLAN (JSON text): {"out": the study's output folder, "folder": the scan's
own folder in it, "scratch": where scratch folders go ("": the scan's
folder; see scratch_folder), "steps": [step, ...], "facts": path,
"outputs": [the final outputs], "exports": [[made, path], ...] and
"sidecars": [[path, data], ...] (BIDS derivatives, placed when all steps
succeeded)}. A step: {"step": name, "log": path, "commands": [argv, ...]} or
{"step": name, "log": path, "check": {...}} (see nimbo_info.check); a step
with "fallback": [command, ...] runs those commands instead, into its log,
when the chain fails before reaching it (a picture of the raw scan). An argv
word is a string, or {"scratch": name} for a file in the scratch folder; a
command may have "stdout": {"scratch": name} to keep what it prints there
instead of in the log, and "flush": false to have the tools leave what
they write unflushed (NIMBO_NO_SYNC=1: scratch files). "facts" is where the outcome goes, as one JSON file:
{"status": "ok" | "failed", "failed_step", the check's description of the
inputs, the statistics step's output}.

The first step that fails ends the chain: its log ends with the exit status
(128 + N for a command killed by signal N, as a shell says), the scan's
final outputs are removed (none is left from an earlier run beside the
failure), and the facts file is dated far back, so that the next run of the
workflow, which takes it as out of date, tries the scan again. The chain
itself exits 0 for a scan that failed: the failure is the scan's, and the
report names it; a job that holds several scans keeps the others' outputs.

The chain writes and removes files in the scan's own folder and scratch
folder only (and the derivatives, inside the output folder): a plan whose
folder is not a folder of its own inside the output folder (such as
<out>/..), or that names a log or output elsewhere, is refused before
anything is touched, with status 2.
Standard library only."""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys

import bids
import nimbo_info

# As qc_report.FAILED and qc_report.LONG_AGO: the report reads them back.
FAILED = "step failed: exit status "
LONG_AGO = 315619200  # 1980-01-02 00:00 UTC


class Unsafe(Exception):
    """A plan that would have the chain write or remove files outside the
    scan's own folders."""


def scratch_folder(folder, root):
    """The scan's scratch folder: <folder>/work, or with root a folder in
    root named by the scan's output folder, the same at every run (the
    histories the tools write into the outputs name it)."""
    if not root:
        return os.path.join(folder, "work")
    return os.path.join(root, "nimbo-" + hashlib.sha1(os.path.abspath(folder).encode()).hexdigest()[:16])


def _resolved(path):
    """path made absolute with the links of its folders followed (not its
    own: removing a link removes the link alone)."""
    parent, last = os.path.split(os.path.abspath(path))
    return os.path.join(os.path.realpath(parent), last)


def _inside(path, folder):
    """True when path lies in folder or is folder, links followed."""
    folder = os.path.realpath(folder)
    return os.path.commonpath([_resolved(path), folder]) == folder


def _check(plan):
    """Raises Unsafe unless the scan's folder is a folder of its own inside
    the output folder, and every log, output and the facts file lie in it
    (the derivatives in the output folder)."""
    folder, out = plan["folder"], plan["out"]
    if os.path.basename(folder) in ("", ".", "..") or not _inside(folder, out) or \
            _resolved(folder) == os.path.realpath(out):
        raise Unsafe(f"{folder}: not a folder of its own inside {out}")
    for path in [step["log"] for step in plan["steps"]] + plan.get("outputs", []) + [plan["facts"]]:
        if not _inside(path, folder):
            raise Unsafe(f"{path}: outside the scan's folder {folder}")
    for path in [p for _, p in plan.get("exports", [])] + [p for p, _ in plan.get("sidecars", [])]:
        if not _inside(path, out):
            raise Unsafe(f"{path}: outside the output folder {out}")


def _word(word, scratch):
    return word if isinstance(word, str) else os.path.join(scratch, word["scratch"])


def _run_commands(step, scratch):
    """Runs a step's commands into its log; the exit status of the first
    that fails, else 0."""
    with open(step["log"], "w") as log:
        for command in step["commands"]:
            argv = [_word(w, scratch) for w in command["argv"]]
            out = open(_word(command["stdout"], scratch), "w") if command.get("stdout") else log
            env = None if command.get("flush", True) else {**os.environ, "NIMBO_NO_SYNC": "1"}
            try:
                status = subprocess.run(argv, stdout=out, stderr=log, env=env).returncode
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
    """Runs plan's steps and records the outcome in the facts file; the
    name of the step that failed, or None. Raises Unsafe, having touched
    nothing, for a plan that would lead it out of the scan's folders."""
    _check(plan)
    scratch = scratch_folder(plan["folder"], plan.get("scratch"))
    shutil.rmtree(scratch, ignore_errors=True)  # left by a run that was killed
    os.makedirs(scratch)
    for step in plan["steps"]:  # none left from an earlier run
        if os.path.lexists(step["log"]):
            os.remove(step["log"])
    failed = None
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
                    failed = step["step"]
            else:
                status = _run_commands(step, scratch)
                if status != 0:
                    failed = step["step"]
                    _failed(step["log"], status)
            if failed:
                _fallbacks(plan["steps"][at + 1:], scratch)
                break
        if not failed:
            bids.export(plan.get("exports", []), plan.get("sidecars", []))
        write_facts(plan["facts"], scratch, failed)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failed:
        for path in plan.get("outputs", []) + [path for _, path in plan.get("exports", [])] + \
                [path for path, _ in plan.get("sidecars", [])]:
            if os.path.lexists(path):
                os.remove(path)
        os.utime(plan["facts"], (LONG_AGO, LONG_AGO))
    return failed


def _fallbacks(rest, scratch):
    """Runs the fallbacks of the steps the chain did not reach."""
    for step in rest:
        if step.get("fallback"):
            status = _run_commands({"log": step["log"], "commands": step["fallback"]}, scratch)
            if status != 0:
                _failed(step["log"], status)


# What the facts keep of each `nimbo info --json` object: the grid and
# storage (not the descriptions and histories, which name other runs).
FACT_KEYS = ("file", "format", "dimensions", "frames", "voxel_size", "orientation", "datatype",
             "scaled", "affine", "stats_mask", "stats")


def _facts(entry):
    return {k: entry[k] for k in FACT_KEYS if k in entry} if entry else None


def write_facts(path, scratch, failed):
    """{"status", "failed_step", "inputs": what info said of the scan, mask
    and label map (null when the check failed), "stats": the statistics
    step's entry or null} to path, atomically."""
    facts = {"status": "failed" if failed else "ok", "failed_step": failed, "inputs": None,
             "stats": None}
    inputs = os.path.join(scratch, "inputs.json")
    if os.path.exists(inputs):
        with open(inputs) as f:
            facts["inputs"] = [_facts(e) for e in json.load(f)]
    stats = os.path.join(scratch, "stats.json")
    if os.path.exists(stats):
        with open(stats) as f:
            facts["stats"] = _facts((json.load(f) or [None])[0])
    bids.write_json(path, facts)


def main(argv):
    if len(argv) != 2:
        print("usage: chain.py PLAN", file=sys.stderr)
        return 2
    plan = json.loads(argv[1])
    # A chain stopped by the cluster or by Ctrl-C still removes its scratch.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        run(plan)
    except Unsafe as e:
        print(f"chain.py: error: {e}; nothing done", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
