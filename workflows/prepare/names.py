"""Scan names for the preparation workflow: which files of a folder are
scans, and which names the workflow can carry through Snakemake, the shell
and its output names. A scan that cannot be carried, or that would share an
output name with another, is refused with its reason; the others run.
Standard library only."""
import os
import re
import unicodedata

# Either case: Pat_03.NII.GZ is a scan named Pat_03.
EXTENSIONS = (".nii.gz", ".nii")
BIDS_PART = re.compile(r"^[A-Za-z0-9]+-[A-Za-z0-9]+$")
BIDS_SUFFIX = re.compile(r"^[A-Za-z0-9]+$")
# Snakemake stops the whole run (PeriodicWildcardError) when a job's
# wildcard ends in a part repeated 20 to 100 times, which it takes for
# rules that feed themselves without end; the same test as its own.
PERIODIC = re.compile(r"(?P<part>.+)(?P=part){19,99}$")


def split(entry):
    """(name, extension) of a NIfTI file name in any case, or None for any
    other file (or a bare extension)."""
    lower = entry.lower()
    ext = next((e for e in EXTENSIONS if lower.endswith(e)), None)
    if ext is None or len(entry) == len(ext):
        return None
    return entry[:-len(ext)], entry[-len(ext):]


def shown(text):
    """text with every character that would not print as itself (control
    characters, bytes that are not UTF-8) written as a Python escape."""
    return "".join(c if c.isprintable() or c == " " else repr(c)[1:-1] for c in text)


def unfit(name, bids=False):
    """Why the workflow cannot carry a scan name, or None. A scan's folder is
    <out>/<name>: empty, . and .. would make it the output folder or the one
    above it, and a slash a folder further down, so that its outputs, and
    what its chain clears, lie outside a folder of its own. Quotes and
    control characters break the shell lines and logs of the steps; braces
    are Snakemake's wildcards in file names, and a name ending in a repeated
    part stops Snakemake; in a BIDS dataset every entity value and the
    suffix must be letters and digits, or the derivative names would lose
    the entity and collide."""
    if not name:
        return "its name is empty"
    if name in (".", ".."):
        where = "the output folder itself" if name == "." else "the folder above the output folder"
        return f"its name {name} stands for {where}, not a folder of its own"
    if "/" in name:
        return "its name holds a slash (/)"
    for c in name:
        if 0xDC80 <= ord(c) <= 0xDCFF:
            return "its name is not UTF-8"
        if unicodedata.category(c)[0] == "C":
            return f"its name holds a control character ({repr(c)[1:-1]})"
        if c in "'\"":
            return f"its name holds a quote ({c})"
        if c in "{}":
            return f"its name holds a brace ({c}), which Snakemake takes for a wildcard"
    # (Twenty of its last character first: the search is slow on long names.)
    periodic = name.count(name[-1]) >= 20 and PERIODIC.search(name)
    if periodic:
        part = periodic.group("part")
        part = next(part[:n] for n in range(1, len(part) + 1) if part[:n] * (len(part) // n) == part)
        return (f"its name ends in {shown(part)!r} repeated {len(periodic.group()) // len(part)} "
                "times, which stops Snakemake (PeriodicWildcardError)")
    if bids:
        *parts, suffix = name.split("_")
        for part in parts:
            if not BIDS_PART.match(part):
                return (f"BIDS entity {part!r}: give key-value with letters and digits only "
                        "(such as acq-ab, not acq-a.b)")
        if not BIDS_SUFFIX.match(suffix):
            return f"BIDS suffix {suffix!r}: letters and digits only"
    return None


def folder_files(folder):
    """[(name, path)] of every NIfTI file in folder (any case), sorted by
    file name."""
    found = []
    for entry in sorted(os.listdir(folder)):
        path = os.path.join(folder, entry)
        parts = split(entry)
        if parts and os.path.isfile(path):
            found.append((parts[0], path))
    return found


def _key(path):
    # Either case: on a file system that ignores case, Report.html is
    # report.html.
    return os.path.normpath(os.path.abspath(path)).casefold()


def taken(output, reserved):
    """Why output (a path a scan would make) may not be made, or None:
    reserved {path: what it is} names the workflow's own files and its
    inputs, which a scan's folder must not be, nor hold."""
    key = _key(output)
    for path, what in reserved.items():
        other = _key(path)
        if other == key or other.startswith(key.rstrip(os.sep) + os.sep):
            return f"its output {shown(output)} would {'be' if other == key else 'hold'} {what}: rename it"
    return None


def sort_out(candidates, outputs_of, bids=False, reserved=None):
    """(accepted {name: path}, refused {path: reason}) of candidates [(name,
    path)]: a name the workflow cannot carry is refused, and so is every
    scan that would give an output (outputs_of(name): names of the files
    and folders it makes) that is or holds one of reserved ({path: what},
    see taken), or that another scan gives too."""
    refused, claims = {}, {}
    for name, path in candidates:
        reason = unfit(name, bids)
        outputs = [] if reason else outputs_of(name)
        reason = reason or next(filter(None, (taken(o, reserved or {}) for o in outputs)), None)
        if reason:
            refused[path] = reason
            continue
        for output in outputs:
            claims.setdefault(output, []).append(path)
    for output, paths in claims.items():
        if len(paths) > 1:
            for path in paths:
                others = ", ".join(shown(p) for p in paths if p != path)
                refused.setdefault(path, f"gives the output name {shown(output)}, as {others} does: "
                                         "rename one of them")
    accepted = {name: path for name, path in candidates if path not in refused}
    return accepted, refused
