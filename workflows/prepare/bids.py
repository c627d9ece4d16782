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
# What the workflow keeps of its own beside the derivatives (and the
# validator is told to ignore): per-scan folders with logs and pictures.
WORK = "prepare"
ENTITY = re.compile(r"^[a-zA-Z0-9]+-[a-zA-Z0-9]+$")
# Entities a derivative's name sets itself, in place of the scan's own.
SET_HERE = ("space", "res", "desc")
# Which settings shape each step of a scan's chain: a sidecar lists every
# step with the values of these (see steps_record).
STEP_SETTINGS = {
    "frame": ("frame",),
    "orient": ("orientation",), "orient_mask": ("orientation",),
    "mask_components": ("mask_components", "min_size"),
    "clean": ("clear_negative", "clear_above"),
    "crop": ("crop_to_mask", "crop_margin"),
    "cutout": (),
    "normalize": ("normalize", "clip", "normalize_type", "normalize_outside"),
    "cube_image": ("cube",),
    "conform_image": ("spacing", "shape", "orientation"),
    "relabel": ("label_table", "label_unlisted"),
    "grid_labels": (),
    "label_components": ("label_components", "min_size"),
    "select": ("label_range",),
}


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


def participant(name):
    """The participant label (sub-<label>) of a scan name, or None."""
    entities, _ = split_name(name)
    return dict(entities).get("sub")


def split_name(name):
    """(entities [(key, value)], suffix) of a BIDS file name without extension."""
    *pairs, suffix = name.split("_")
    return [tuple(p.split("-", 1)) for p in pairs if ENTITY.match(p)], suffix


def resolution(spacing, cube):
    """(res- label, Resolution text) of the output grid: the study grid's
    spacing in mm (1.5 -> 1p5mm, 1 1 2 -> 1x1x2mm), or the cube's size."""
    if not spacing:
        return f"cube{cube}", (f"each scan fitted into a {cube} x {cube} x {cube} cube of isotropic "
                               "voxels, a voxel size of its own")
    text = [f"{v:g}" for v in spacing]
    label = (text[:1] if len(set(text)) == 1 else text)
    return "x".join(t.replace(".", "p") for t in label) + "mm", \
        f"the study grid: {' x '.join(text)} mm voxels, one shape for every scan of the study"


def derivative_path(name, res, desc, suffix=None):
    """Relative path of a derivative of the scan name: its entities, then
    res- and desc-, and the suffix (the scan's own unless given). There is
    no space-: every output keeps the world coordinates of its raw scan (the
    scanner's), which BIDS names by leaving space- out."""
    entities, own = split_name(name)
    keep = [(k, v) for k, v in entities if k not in SET_HERE]
    folder = [f"{k}-{v}" for k, v in keep if k in ("sub", "ses")] + ["anat"]
    stem = "_".join(f"{k}-{v}" for k, v in keep + [("res", res), ("desc", desc)])
    return os.path.join(*folder, f"{stem}_{suffix or own}.nii.gz")


def outputs(name, has_labels, has_selection, res):
    """[(kind, relative path)] of the derivatives of one scan on the output
    grid res (a res- label): the prepared image (desc-preproc), its label
    map (desc-<suffix>_dseg) and selection (desc-<suffix>selection_mask)."""
    _, suffix = split_name(name)
    files = [("image", derivative_path(name, res, "preproc"))]
    if has_labels:
        files.append(("labels", derivative_path(name, res, suffix, "dseg")))
    if has_selection:
        files.append(("selection", derivative_path(name, res, f"{suffix}selection", "mask")))
    return files


def steps_record(steps, settings):
    """A sidecar's Steps: [{"Name", "Tool", "Arguments", "Settings"}] from
    [(step name, tool, arguments)] and the study's settings record; a step
    the table above does not know has no Settings."""
    return [{"Name": step, "Tool": tool, "Arguments": arguments,
             "Settings": {k: settings.get(k) for k in STEP_SETTINGS.get(step, ())}}
            for step, tool, arguments in steps]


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


def dataset_description(path, source, version, settings, links=None):
    """The derivatives dataset's dataset_description.json, and a .bidsignore
    beside it for the workflow's own files. links: {name: folder} of other
    inputs (masks, labels) that sidecars name as bids:<name>:<file>."""
    write_json(path, {
        "Name": f"nimbo preparation of {os.path.basename(os.path.abspath(source))}",
        "BIDSVersion": BIDS_VERSION,
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": "nimbo", "Version": version,
                         "Description": "workflows/prepare: " + ", ".join(
                             f"{k} {v}" for k, v in settings.items())}],
        "SourceDatasets": [{"URL": "file://" + os.path.abspath(source)}],
        "DatasetLinks": {"raw": "file://" + os.path.abspath(source),
                         **{k: "file://" + os.path.abspath(v) for k, v in (links or {}).items()}},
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
