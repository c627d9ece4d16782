"""Runs one scan's whole preparation: the check that starts every scan,
then the steps the workflow planned for it, all the tools in one process
(`nimbo --run-steps`), the images between them held in memory; each step
keeps a log holding the command line it ran, as a shell would run it, and
what the tool printed. Each input file is read once, and only the final
outputs are written (by the tools: compressed, flushed and atomic).

    python3 chain.py PLAN

PLAN (JSON text): {"out": the study's output folder, "folder": the scan's
own folder in it, "scratch": where the intermediates' names point ("": the
scan's folder; see scratch_folder), "steps": [step, ...], "facts": path,
"outputs": [the final outputs], "exports": [[made, path], ...] and
"sidecars": [[path, data], ...] (BIDS derivatives, placed when all steps
succeeded)}. A step: {"step": name, "log": path, "commands": [argv, ...]} or
{"step": name, "log": path, "check": {...}} (see nimbo_info.check; with
"facts": {path: `nimbo info --json` object} of the inputs as the workflow
read them at its start, the check reads no file); a step with "fallback":
[command, ...] runs those commands instead when the chain fails before
reaching it (a picture of the raw scan). A command is {"argv": [the nimbo
driver, tool, arguments...]}; an argument word is a string, or {"scratch":
name} for an intermediate image, held in memory under the name of a file in
the scratch folder (which the logs and the outputs' histories show: run one
after the other in a shell, the logged command lines make the same outputs
through files there); a command may have "stdout": {"scratch": name} to
keep what it prints instead of logging it. "facts" is where the outcome
goes, as one JSON file: {"status": "ok" | "failed", "failed_step", the
check's description of the inputs, the statistics step's output}.

The first step that fails ends the chain: its log ends with the exit status
(128 + N for a command killed by signal N, as a shell says), the scan's
final outputs are removed (none is left from an earlier run beside the
failure), and the facts file is dated far back, so that the next run of the
workflow, which takes it as out of date, tries the scan again. The chain
itself exits 0 for a scan that failed: the failure is the scan's, and the
report names it; a job that holds several scans keeps the others' outputs.

The chain writes and removes files in the scan's own folder only (and the
derivatives, inside the output folder): a plan whose folder is not a folder
of its own inside the output folder (such as <out>/..), or that names a log
or output elsewhere, is refused before anything is touched, with status 2.
Standard library only."""
import hashlib
import json
import os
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
    """Where the scan's intermediates are named as lying: <folder>/work, or
    with root a folder in root named by the scan's output folder, the same
    at every run. The chain holds them in memory and creates no such
    folder; the logs' command lines and the outputs' histories name it."""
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


def _words(words):
    """The NUL-ended words `nimbo --run-steps` reads."""
    return b"".join(os.fsencode(w) + b"\0" for w in words)


def _step_list(steps, scratch, inputs, outputs, fallbacks_only=False):
    """The step list (driver/steps.h) of steps for `nimbo --run-steps`:
    scratch words held in memory, the final outputs that later steps read
    kept in memory too, the inputs that several commands read read once.
    fallbacks_only: the steps' fallbacks run as their commands."""
    lists = [(step, step.get("fallback", []) if fallbacks_only else step["commands"],
              [] if fallbacks_only else step.get("fallback", [])) for step in steps]
    lists = [x for x in lists if x[1] or x[2]]
    named, held = {}, set()
    for _, commands, fallback in lists:
        for command in commands + fallback:
            for w in command["argv"][2:]:
                if not isinstance(w, str):
                    held.add(_word(w, scratch))
                else:
                    named[w] = named.get(w, 0) + 1
    words = ["driver", lists[0][1][0]["argv"][0] if lists and lists[0][1] else "nimbo"]
    words += [x for w in sorted(held) for x in ("held", w)]
    words += [x for w in outputs if named.get(w, 0) > 1 for x in ("kept", w)]
    words += [x for w in inputs if w and named.get(w, 0) > 1 for x in ("load", w)]
    for step, commands, fallback in lists:
        words += ["step", step["step"], step["log"]]
        for kind, group in (("command", commands), ("fallback", fallback)):
            for command in group:
                argv = [_word(w, scratch) for w in command["argv"][1:]]
                output = os.path.basename(_word(command["stdout"], scratch)) if command.get("stdout") else ""
                words += [kind, output, str(len(argv))] + argv
    return [step for step, *_ in lists], words


def _run_steps(nimbo, steps, words):
    """Runs a step list in one `nimbo --run-steps`; (the name of the step
    that failed or None, its exit status, {output name: what a command
    printed}). A step the run did not end (the process was killed, or could
    not start) failed, with its status as a shell gives it, and the reason
    at the end of its log."""
    try:
        proc = subprocess.run([nimbo, "--run-steps"], input=_words(words), capture_output=True)
        report, status, reason = proc.stdout.split(b"\0"), proc.returncode, proc.stderr.decode(errors="replace")
    except OSError as e:
        report, status, reason = [], 127, f"{nimbo}: {e.strerror or e}\n"
    if status < 0:  # killed by a signal, as a shell reports it
        status = 128 - status
    printed, current, failed = {}, None, None
    at = 0
    while at < len(report):
        word = report[at].decode(errors="replace")
        if word == "start":
            current = report[at + 1].decode(errors="replace")
            at += 2
        elif word == "end":
            end_status = int(report[at + 2])
            if end_status != 0 and failed is None:
                failed = (current, end_status)
            elif end_status != 0:
                _failed(next(s["log"] for s in steps if s["step"] == current), end_status)
            current = None
            at += 3
        elif word == "stdout":
            printed[report[at + 1].decode()] = report[at + 2].decode(errors="replace")
            at += 3
        else:
            at += 1
    if failed is None and (status != 0 or current is not None):
        # The run ended early: in the step it had started, or before any.
        current = current or (steps[0]["step"] if steps else None)
        if current is not None:
            log = next(s["log"] for s in steps if s["step"] == current)
            with open(log, "a") as f:
                f.write(reason)
            failed = (current, status or 1)
    return (failed or (None, 0)) + (printed,)


def _failed(log, status):
    with open(log, "a") as f:
        f.write(f"{FAILED}{status}\n")


def run(plan):
    """Runs plan's steps and records the outcome in the facts file; the
    name of the step that failed, or None. Raises Unsafe, having touched
    nothing, for a plan that would lead it out of the scan's folders."""
    _check(plan)
    scratch = scratch_folder(plan["folder"], plan.get("scratch"))
    for step in plan["steps"]:  # none left from an earlier run
        if os.path.lexists(step["log"]):
            os.remove(step["log"])
    for step in plan["steps"]:
        os.makedirs(os.path.dirname(step["log"]), exist_ok=True)
    failed, inputs, printed = None, None, {}
    check = next((s for s in plan["steps"] if "check" in s), None)
    rest = [s for s in plan["steps"] if "check" not in s]
    if check:
        c = check["check"]
        try:
            inputs = nimbo_info.check(c["nimbo"], c["scan"], c.get("mask"), c.get("labels"), check["log"],
                                      c.get("frame"), c.get("facts"))
        except nimbo_info.Refused:
            failed = check["step"]
    nimbo = check["check"]["nimbo"] if check else "nimbo"
    files = [check["check"].get(k) for k in ("scan", "mask", "labels")] if check else []
    if not failed and rest:
        steps, words = _step_list(rest, scratch, files, plan.get("outputs", []))
        failed_step, status, printed = _run_steps(nimbo, steps, words)
        if failed_step:
            failed = failed_step
            _failed(next(s["log"] for s in steps if s["step"] == failed_step), status)
    elif failed:
        steps, words = _step_list(rest, scratch, files, plan.get("outputs", []), fallbacks_only=True)
        if steps:
            failed_step, status, _ = _run_steps(nimbo, steps, words)
            if failed_step:
                _failed(next(s["log"] for s in steps if s["step"] == failed_step), status)
    if not failed:
        bids.export(plan.get("exports", []), plan.get("sidecars", []))
    write_facts(plan["facts"], inputs, printed.get("stats.json"), failed)
    if failed:
        for path in plan.get("outputs", []) + [path for _, path in plan.get("exports", [])] + \
                [path for path, _ in plan.get("sidecars", [])]:
            if os.path.lexists(path):
                os.remove(path)
        os.utime(plan["facts"], (LONG_AGO, LONG_AGO))
    return failed


# What the facts keep of each `nimbo info --json` object: the grid and
# storage (not the descriptions and histories, which name other runs).
FACT_KEYS = ("file", "format", "dimensions", "frames", "voxel_size", "orientation", "datatype",
             "scaled", "affine", "stats_mask", "stats")


def fact_entry(entry):
    """What the facts keep of a `nimbo info --json` object, or None."""
    return {k: entry[k] for k in FACT_KEYS if k in entry} if entry else None


def write_facts(path, inputs, stats, failed):
    """{"status", "failed_step", "inputs": what info said of the scan, mask
    and label map (null when the check failed), "stats": the statistics
    step's entry or null} to path, atomically. stats: what that step
    printed (a JSON array), or None."""
    facts = {"status": "failed" if failed else "ok", "failed_step": failed,
             "inputs": [fact_entry(e) for e in inputs] if inputs else None, "stats": None}
    if stats:
        try:
            facts["stats"] = fact_entry((json.loads(stats) or [None])[0])
        except ValueError:
            pass
    bids.write_json(path, facts)


def main(argv):
    if len(argv) != 2:
        print("usage: chain.py PLAN", file=sys.stderr)
        return 2
    plan = json.loads(argv[1])
    try:
        run(plan)
    except Unsafe as e:
        print(f"chain.py: error: {e}; nothing done", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
