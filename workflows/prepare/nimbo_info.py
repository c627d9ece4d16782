"""What `nimbo info --json` says about the workflow's files: the check that
starts every scan (each file readable, the scan and its label map 3-D) and
the orientations the report shows. Standard library only."""
import json
import subprocess

# Files per `nimbo info` run, well below any command line's length limit.
CHUNK = 200


def _run(nimbo, paths, options=()):
    """(entries {path: object}, stderr, exit status) of one `nimbo info
    --json` over paths, with options. Raises OSError when the driver cannot
    be started, ValueError when it printed no JSON array."""
    proc = subprocess.run([nimbo, "info", *options, "--json", "--", *paths], capture_output=True, text=True)
    try:
        entries = json.loads(proc.stdout)
    except ValueError:
        entries = None
    if not isinstance(entries, list):
        raise ValueError(proc.stderr.strip() or f"{nimbo} info printed no JSON "
                         f"(exit status {proc.returncode})")
    return {e["file"]: e for e in entries}, proc.stderr, proc.returncode


def describe(nimbo, paths, options=()):
    """({path: info object} of the readable files among paths, None) or, when
    the driver gave nothing, (what it gave, the reason as one line); options
    such as "-box" go to every run."""
    paths = list(dict.fromkeys(p for p in paths if p))
    found = {}
    for start in range(0, len(paths), CHUNK):
        try:
            entries, _, _ = _run(nimbo, paths[start:start + CHUNK], options)
        except OSError as e:
            return found, f"cannot start the nimbo driver {nimbo}: {e.strerror or e}"
        except ValueError as e:
            return found, str(e)
        found.update(entries)
    return found, None


class Refused(Exception):
    """A scan the workflow does not prepare; the reasons are in its log."""


def check(nimbo, scan, mask, labels, log, frame=None, facts=None):
    """The first step of a scan: the `nimbo info --json` objects of the
    scan, its mask and label map (None when there is none), in that order,
    and refuses the scan, with the reasons as "<tool>: error: ..." lines in
    log, when a file cannot be read, the driver cannot be started, or the
    label map has several frames, or the scan has and no frame is chosen
    (frame: the `frame` setting, None when empty): the workflow makes one
    3-D image of each. facts: {path: object} of the files as the workflow
    described them already; info runs only when one of them is missing."""
    files = [p for p in (scan, mask, labels) if p]
    errors, text = [], ""
    if facts and all(facts.get(p) for p in files):
        entries = {p: facts[p] for p in files}
    else:
        try:
            entries, text, status = _run(nimbo, files)
            if status != 0 and ": error: " not in text:
                errors.append(f"prepare: error: {nimbo} info ended with exit status {status}")
        except OSError as e:
            entries = {}
            errors.append(f"prepare: error: cannot start the nimbo driver {nimbo}: {e.strerror or e}")
        except ValueError as e:
            entries = {}
            errors.append(f"prepare: error: {e}")
    for role, path in (("scan", scan), ("label map", labels)):
        frames = entries.get(path, {}).get("frames", 1) if path else 1
        if frames > 1 and (role != "scan" or frame is None):
            grid = " x ".join(map(str, entries[path]["dimensions"]))
            how = ("set frame: K to prepare frame K (counting from 0), which the workflow "
                   "takes out with nimbo frame" if role == "scan" else
                   "give the frame to use as a 3-D file (nimbo frame <file> <output> K)")
            errors.append(f"prepare: error: {path}: the {role} has {frames} frames ({grid} each); "
                          f"only 3-D {role}s are prepared: {how}")
    with open(log, "w") as f:
        f.write(text + "".join(line + "\n" for line in errors))
    if errors or len(entries) != len(set(files)):
        raise Refused(f"{scan}: refused; see {log}")
    return [entries[p] for p in files]
