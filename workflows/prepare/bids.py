"""BIDS in, BIDS derivatives out, for the preparation workflow: finds the
anatomical scans of a BIDS dataset and names, describes and places what the
workflow makes of them in a derivatives dataset. Standard library only."""
import json
import os
import re
import shutil
import tempfile

import names
BIDS_VERSION = "1.8.0"
# cube-fit keeps each scan's world coordinates: the outputs lie in the
# scanner space of their source, resampled.
SPACE = "orig"
# What the workflow keeps of its own beside the derivatives (and the
# validator is told to ignore): per-scan folders with logs and pictures.
WORK = "prepare"
ENTITY = re.compile(r"^[a-zA-Z0-9]+-[a-zA-Z0-9]+$")


def find_scans(root, suffixes):
    """[(name, path)] of every sub-*/[ses-*/]anat/*_<suffix>.nii[.gz] (either
    case) in the dataset root, for the given suffixes; the name is the file
    name without its extension (unique in a valid dataset: it starts with
    sub-/ses-; two of one name are refused by names.sort_out)."""
    if not os.path.isfile(os.path.join(root, "dataset_description.json")):
        raise ValueError(f"bids: {root}: no dataset_description.json; not a BIDS dataset")
    found = []
    for sub in sorted(os.listdir(root)):
        if not sub.startswith("sub-") or not os.path.isdir(os.path.join(root, sub)):
            continue
        sessions = [s for s in sorted(os.listdir(os.path.join(root, sub))) if s.startswith("ses-")]
        for folder in [os.path.join(root, sub, s, "anat") for s in sessions] + \
                [os.path.join(root, sub, "anat")]:
            if not os.path.isdir(folder):
                continue
            for name, path in names.folder_files(folder):
                if name.rsplit("_", 1)[-1] in suffixes:
                    found.append((name, path))
    return found


def split_name(name):
    """(entities [(key, value)], suffix) of a BIDS file name without extension."""
    *pairs, suffix = name.split("_")
    return [tuple(p.split("-", 1)) for p in pairs if ENTITY.match(p)], suffix


def derivative_path(name, desc, suffix=None):
    """Relative path of a derivative of the scan name: its entities, then
    space- and desc-, and the suffix (the scan's own unless given)."""
    entities, own = split_name(name)
    keep = [(k, v) for k, v in entities if k not in ("space", "desc")]
    folder = [f"{k}-{v}" for k, v in keep if k in ("sub", "ses")] + ["anat"]
    stem = "_".join(f"{k}-{v}" for k, v in keep + [("space", SPACE), ("desc", desc)])
    return os.path.join(*folder, f"{stem}_{suffix or own}.nii.gz")


def outputs(name, has_labels, has_selection):
    """[(kind, relative path)] of the derivatives of one scan."""
    _, suffix = split_name(name)
    files = [("image", derivative_path(name, "cube"))]
    if has_labels:
        files.append(("labels", derivative_path(name, f"{suffix}cube", "dseg")))
    if has_selection:
        files.append(("selection", derivative_path(name, f"{suffix}selection", "mask")))
    return files


def write_json(path, data):
    """Writes data as JSON to path, atomically."""
    fd, temp = tempfile.mkstemp(prefix=".json.", dir=os.path.dirname(os.path.abspath(path)))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=2)
            f.write("\n")
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.remove(temp)
        raise


def dataset_description(path, source, version, settings):
    """The derivatives dataset's dataset_description.json, and a .bidsignore
    beside it for the workflow's own files."""
    write_json(path, {
        "Name": f"nimbo preparation of {os.path.basename(os.path.abspath(source))}",
        "BIDSVersion": BIDS_VERSION,
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": "nimbo", "Version": version,
                         "Description": "workflows/prepare: " + ", ".join(
                             f"{k} {v}" for k, v in settings.items())}],
        "SourceDatasets": [{"URL": "file://" + os.path.abspath(source)}],
        "DatasetLinks": {"raw": "file://" + os.path.abspath(source)},
    })
    with open(os.path.join(os.path.dirname(path), ".bidsignore"), "w") as f:
        f.write(f"{WORK}/\nreport.html\ndataset.json\nstudy_grid.json\n")


def export(files, sidecars):
    """Places each (made, derivative path) pair: a hard link where the file
    system allows one, else a copy; then writes each (path, data) sidecar."""
    for made, path in files:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        temp = os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".tmp")
        if os.path.lexists(temp):
            os.remove(temp)
        try:
            os.link(made, temp)
        except OSError:
            shutil.copy2(made, temp)
        os.replace(temp, path)
    for path, data in sidecars:
        write_json(path, data)
