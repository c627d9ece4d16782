"""nimbo-prepare: the preparation workflow as a BIDS App.

    nimbo-prepare BIDS_DIR OUTPUT_DIR {participant,group} [--participant-label L ...]
                  [--config FILE] [--n-jobs N] [--work-dir DIR]

`participant` prepares the named participants' T1w/T2w scans (all without
--participant-label) into OUTPUT_DIR, a BIDS derivatives dataset, and exits 0
only when every scan of every one of them was prepared. The study grid is
worked out by the workflow from the headers of every scan of the dataset,
whichever participants a run prepares, so runs on different machines agree
on it; it is kept in OUTPUT_DIR/study_grid.json. `group` writes the report
and the dataset fingerprint (dataset.json) over what has been prepared.

Both run the Snakefile beside this file with Snakemake (run-snakemake beside
it, as the README runs it): its settings are config.yaml's, with --config
FILE's over them; BIDS_DIR, OUTPUT_DIR and the nimbo driver come from the
command line. Snakemake's records and the scans' intermediates go to
--work-dir (a temporary folder by default, removed at the end), so that runs
into one OUTPUT_DIR do not lock each other out."""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import bids
import names
import qc_report
import study

HERE = os.path.dirname(os.path.abspath(__file__))
SNAKEFILE = os.path.join(HERE, "Snakefile")
# Snakemake, as the README runs it (run-snakemake: seconds sooner to start).
SNAKEMAKE = os.path.join(HERE, "run-snakemake")
DEFAULTS = os.path.join(HERE, "config.yaml")
# Settings the command line gives; a --config file may not.
FROM_COMMAND_LINE = {"bids": "BIDS_DIR", "scans": "BIDS_DIR", "out": "OUTPUT_DIR",
                     "nimbo": "the nimbo beside nimbo-prepare",
                     "participants": "--participant-label", "report_only": "the analysis level"}
# Settings that name files or folders: a relative one is taken from the
# folder nimbo-prepare runs in.
PATHS = ("masks", "labels", "label_table", "label_names", "scratch")


class Refused(Exception):
    """A command line or settings file the app cannot run; nothing done."""


def settings_help():
    """The settings of config.yaml for --help: each group of keys with its
    defaults, then the first sentence of the comment above it."""
    blocks, comment = [], []
    with open(DEFAULTS, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            match = re.match(r"^([a-z_]+):\s*(.*)$", line)
            if line.startswith("#"):
                comment.append(line.lstrip("# "))
            elif match:
                if comment or not blocks:
                    blocks.append((" ".join(comment), []))
                blocks[-1][1].append((match.group(1), match.group(2) or "empty"))
                comment = []
            elif not line.strip():
                comment = []
    lines = []
    for text, keys in blocks:
        keys = [(k, v) for k, v in keys if k not in FROM_COMMAND_LINE]
        if not keys:
            continue
        lines.append("  " + ", ".join(f"{k}: {v}" for k, v in keys))
        first = re.split(r"(?<=\.)\s", text, maxsplit=1)[0]
        lines += textwrap.wrap(first, 78, initial_indent=" " * 6, subsequent_indent=" " * 6)
    return "\n".join(lines)


def parse(argv):
    parser = argparse.ArgumentParser(
        prog="nimbo-prepare", formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Prepares the T1w/T2w scans of a BIDS dataset as CNN input with the nimbo tools "
                    "(a BIDS App over the workflow in workflows/prepare): a BIDS derivatives dataset "
                    "in OUTPUT_DIR, each image with a JSON sidecar of every step and its settings.",
        epilog="Settings (a YAML file given with --config FILE; defaults shown; "
               f"{DEFAULTS} describes each in full; relative paths are taken from the current "
               "folder):\n" + settings_help() +
               "\n\nExit status: 0 when every requested participant was prepared (participant) or "
               "the report was written and no scan failed (group); 1 otherwise; 2 for a command "
               "line or settings file that cannot run.")
    parser.add_argument("bids_dir", metavar="BIDS_DIR", help="the BIDS dataset (read only)")
    parser.add_argument("output_dir", metavar="OUTPUT_DIR", help="the derivatives dataset to write")
    parser.add_argument("analysis_level", choices=["participant", "group"],
                        help="participant: prepare scans; group: report and dataset.json over "
                             "what has been prepared")
    parser.add_argument("--participant-label", "--participant_label", nargs="+", metavar="L",
                        default=[], help="the participants to prepare, with or without sub- "
                                         "(default: every participant)")
    parser.add_argument("--config", metavar="FILE", help="settings (YAML), over config.yaml's")
    parser.add_argument("--n-jobs", "--n_jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="scans prepared at once (default: the processors, %(default)s)")
    parser.add_argument("--work-dir", "-w", metavar="DIR",
                        help="Snakemake's records, and the intermediates unless the settings "
                             "name a scratch folder (default: a temporary folder for the records, "
                             "removed at the end)")
    args = parser.parse_args(argv)
    if args.n_jobs < 1:
        parser.error(f"argument --n-jobs: {args.n_jobs}: must be at least 1")
    return args


def read_settings(path, given):
    """The settings of a --config file (a YAML mapping; none without path),
    with the paths in it made absolute, checked with the settings the
    command line gives (given: bids, out, nimbo); Refused for a file that
    cannot be read, that sets what the command line gives, names a setting
    config.yaml does not have, or gives a value out of range."""
    import yaml  # Snakemake's own dependency
    with open(DEFAULTS, encoding="utf-8") as f:
        defaults = yaml.safe_load(f)
    if not path:
        path, settings = "(defaults)", {}
    else:
        settings = _read_yaml(path, yaml)
    for key in sorted(map(str, set(settings) - set(defaults))):
        raise Refused(f"--config {path}: {key}: no such setting (--help lists them)")
    for key in PATHS:
        if isinstance(settings.get(key), str) and settings[key]:
            settings[key] = os.path.abspath(settings[key])
    # The study-wide settings are checked here, before any folder is made.
    try:
        study.read_settings({**defaults, **settings, **given})
    except study.SettingError as e:
        raise Refused(f"--config {path}: {e}")
    return settings


def _read_yaml(path, yaml):
    try:
        with open(path, encoding="utf-8") as f:
            settings = yaml.safe_load(f) or {}
    except (OSError, yaml.YAMLError) as e:
        raise Refused(f"--config {path}: {getattr(e, 'strerror', None) or e}")
    if not isinstance(settings, dict):
        raise Refused(f"--config {path}: not a mapping of settings")
    for key in sorted(set(settings) & set(FROM_COMMAND_LINE)):
        raise Refused(f"--config {path}: {key}: set by {FROM_COMMAND_LINE[key]}, not in the settings")
    return settings


def participants_of(bids_dir, labels, suffixes):
    """{label: [scan names]} of the participants asked for (every one with
    a scan when labels is empty); Refused for a label with no scan."""
    try:
        scans = bids.find_scans(bids_dir, suffixes)
    except ValueError as e:
        raise Refused(str(e).removeprefix("bids: "))
    found = {}
    for name, _ in scans:
        found.setdefault(bids.participant(name), []).append(name)
    if not labels:
        return found
    wanted = {}
    for label in labels:
        label = label.removeprefix("sub-")
        if label not in found:
            raise Refused(f"--participant-label {label}: no sub-{label}/[ses-*/]anat/*_"
                          f"{{{','.join(suffixes)}}}.nii[.gz] in {bids_dir}")
        wanted[label] = found[label]
    return wanted


def brief_path(work_dir, out):
    """Where the Snakefile keeps what it knows of the study (REPORT_BRIEF)."""
    digest = hashlib.sha1(os.path.abspath(out).encode()).hexdigest()[:12]
    return os.path.join(work_dir, ".snakemake", "nimbo", f"report-{digest}.json")


def unprepared(brief, wanted):
    """[(scan name, why)] of the wanted scans ({label: [names]}) that were
    not prepared: refused before the run, failed, or never ended."""
    scans = {n for ns in wanted.values() for n in ns}
    faults = []
    for path, reason in sorted(brief["refused"].items()):
        name = (names.split(os.path.basename(path)) or (None,))[0]
        if name in scans:
            faults.append((name, f"refused: {reason}"))
            scans.discard(name)
    for scan in brief["scans"]:
        if scan["name"] not in scans:
            continue
        scans.discard(scan["name"])
        try:
            with open(scan["facts"]) as f:
                facts = json.load(f)
        except (OSError, ValueError):
            faults.append((scan["name"], "not prepared"))
            continue
        if facts.get("status") != "ok":
            step = facts.get("failed_step")
            lines = [line for s, log in scan["logs"] if s == step for line in qc_report.error_lines(log)]
            faults.append((scan["name"], f"failed at step {step}" + (f": {lines[0]}" if lines else "") +
                           f"; see {scan['folder']}/logs"))
    faults += [(name, "not prepared") for name in sorted(scans)]
    return faults


def run(args, nimbo):
    bids_dir, out = os.path.abspath(args.bids_dir), os.path.abspath(args.output_dir)
    if not os.path.isdir(bids_dir):
        raise Refused(f"{args.bids_dir}: no such folder")
    given = {"bids": bids_dir, "out": out, "nimbo": nimbo}
    settings = read_settings(args.config, given)
    suffixes = settings.get("suffixes") or ["T1w", "T2w"]
    wanted = participants_of(bids_dir, args.participant_label, suffixes) \
        if args.analysis_level == "participant" else {}
    if args.analysis_level == "participant" and not wanted:
        raise Refused(f"{args.bids_dir}: no participant has a *_{{{','.join(suffixes)}}}.nii[.gz] scan")
    os.makedirs(out, exist_ok=True)
    work_dir = os.path.abspath(args.work_dir) if args.work_dir else tempfile.mkdtemp(prefix="nimbo-prepare.")
    try:
        os.makedirs(work_dir, exist_ok=True)
        settings.update(given)
        if args.work_dir:
            settings.setdefault("scratch", os.path.join(work_dir, "scratch"))
        command = [sys.executable, SNAKEMAKE, "-s", SNAKEFILE, "--directory", work_dir,
                   "--configfile", os.path.join(work_dir, "nimbo-prepare.yaml"), "--cores", str(args.n_jobs),
                   "--keep-going", "--quiet", "progress", "rules"]
        if args.analysis_level == "participant":
            settings["participants"] = sorted(wanted)
        else:
            settings["report_only"] = True
            command += ["--forcerun", "report", "--", os.path.join(out, "report.html"),
                        os.path.join(out, "dataset_description.json")]
        bids.write_json(os.path.join(work_dir, "nimbo-prepare.yaml"), settings)  # JSON is YAML
        brief = brief_path(work_dir, out)
        if os.path.exists(brief):  # an earlier run's, in a work folder used again
            os.remove(brief)
        status = subprocess.run(command).returncode
        if args.analysis_level == "group":
            return 0 if status == 0 else 1
        try:
            with open(brief) as f:
                brief = json.load(f)
        except (OSError, ValueError):
            print("nimbo-prepare: error: the workflow stopped before it began (see above)", file=sys.stderr)
            return 1
        faults = unprepared(brief, wanted)
        for name, why in faults:
            print(f"nimbo-prepare: {name}: {why}", file=sys.stderr)
        prepared = sum(len(v) for v in wanted.values()) - len(faults)
        print(f"nimbo-prepare: {prepared} of {sum(len(v) for v in wanted.values())} scans of "
              f"{len(wanted)} participants prepared into {out}", file=sys.stderr)
        return 0 if status == 0 and not faults else 1
    finally:
        if not args.work_dir:
            shutil.rmtree(work_dir, ignore_errors=True)


def main(argv, nimbo):
    args = parse(argv)
    try:
        return run(args, nimbo)
    except Refused as e:
        print(f"nimbo-prepare: error: {e}", file=sys.stderr)
        return 2
