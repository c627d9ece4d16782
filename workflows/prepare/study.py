"""The study-wide settings of the preparation workflow that config.yaml
documents (checked before any job runs, each fault named by its key), the
study grid's shape worked out from the scans' headers, and the dataset
fingerprint (dataset.json). Standard library only."""
import math
import os
import statistics

# The output types `nimbo normalize -type` writes.
NORMALIZE_TYPES = ("float32", "uint8", "int16", "uint16")
NORMALIZE_METHODS = ("zscore", "range")


class SettingError(ValueError):
    pass


def _empty(value):
    return value is None or value == "" or value == []


def _numbers(key, value, kind, low, count=(1, 3)):
    """value (a number or a list of them) as a list of three of kind, each
    above low (kind float) or at least low (kind int)."""
    values = value if isinstance(value, list) else [value]
    if len(values) not in count:
        raise SettingError(f"{key}: {value}: give one number for every axis or three")
    out = []
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (int, float)) or \
                (kind is int and not float(v).is_integer()):
            raise SettingError(f"{key}: {value}: {v!r} is not a {'whole ' if kind is int else ''}number")
        v = kind(v)
        if not math.isfinite(v) or (v <= low if kind is float else v < low):
            raise SettingError(f"{key}: {value}: each must be {'above' if kind is float else 'at least'} {low}")
        out.append(v)
    return out * 3 if len(out) == 1 else out


def _flag(config, key, default):
    value = config.get(key, default)
    if _empty(value):
        return default
    if not isinstance(value, bool):
        raise SettingError(f"{key}: {value}: give true or false")
    return value


def _file(config, key):
    path = config.get(key) or ""
    if path and not os.path.isfile(path):
        raise SettingError(f"{key}: {path}: no such file")
    return path


def read_settings(config):
    """The study-grid, crop, normalisation, label and job settings of config
    as a dict; raises SettingError naming the key of the first fault."""
    s = {}
    spacing, shape = config.get("spacing"), config.get("shape")
    s["spacing"] = None if _empty(spacing) else _numbers("spacing", spacing, float, 0)
    s["shape"] = None if _empty(shape) else _numbers("shape", shape, int, 1)
    if s["shape"] and not s["spacing"]:
        raise SettingError("shape: set without spacing; the study grid needs a spacing (leave shape "
                           "empty with cube)")
    s["crop_to_mask"] = _flag(config, "crop_to_mask", False)
    margin = config.get("crop_margin", 4)
    margin = 4 if _empty(margin) else margin
    if isinstance(margin, bool) or not isinstance(margin, int) or margin < 0:
        raise SettingError(f"crop_margin: {margin}: give a whole number of voxels, 0 or more")
    s["crop_margin"] = margin

    method = config.get("normalize") or None
    if method is not None and method not in NORMALIZE_METHODS:
        raise SettingError(f"normalize: {method}: give zscore or range, or leave it empty")
    s["normalize"] = method
    clip = config.get("clip", [0.5, 99.5])
    if _empty(clip):
        s["clip"] = None
    else:
        if not isinstance(clip, list) or len(clip) != 2 or any(
                isinstance(v, bool) or not isinstance(v, (int, float)) or not 0 <= v <= 100 for v in clip) \
                or clip[0] > clip[1]:
            raise SettingError(f"clip: {clip}: give two percentiles [low, high], 0 to 100, low first, "
                               "or leave it empty")
        s["clip"] = [float(v) for v in clip]
    kind = config.get("normalize_type") or "float32"
    if kind not in NORMALIZE_TYPES:
        raise SettingError(f"normalize_type: {kind}: give one of {', '.join(NORMALIZE_TYPES)}")
    s["normalize_type"] = kind

    s["label_table"] = _file(config, "label_table")
    s["label_names"] = _file(config, "label_names")
    s["scratch"] = str(config.get("scratch") or "")
    per_job = config.get("scans_per_job", 1)
    per_job = 1 if _empty(per_job) else per_job
    if isinstance(per_job, bool) or not isinstance(per_job, int) or per_job < 1:
        raise SettingError(f"scans_per_job: {per_job}: give a whole number, 1 or more")
    s["scans_per_job"] = per_job
    return s


# Axis of each orientation letter, and its direction in RAS+ world space.
_AXES = {"R": (0, 1), "L": (0, -1), "A": (1, 1), "P": (1, -1), "S": (2, 1), "I": (2, -1)}


def field_voxels(info, orientation, spacing):
    """Voxels of the given spacing (mm, three) along the output axes of
    orientation that hold the whole field of the image `nimbo info --json`
    described (info: its "dimensions" and "affine"): the outer corners of
    its voxels projected on each axis, rounded up (an extent within 0.001
    voxel of a whole number is that number), as `nimbo conform` counts
    them without -shape."""
    dims, affine = info["dimensions"], info["affine"]
    corners = [[-0.5 if (c >> a) & 1 == 0 else d - 0.5 for a, d in enumerate(dims)] for c in range(8)]
    world = [[sum(affine[r][k] * p[k] for k in range(3)) + affine[r][3] for r in range(3)]
             for p in corners]
    shape = []
    for letter, step in zip(orientation, spacing):
        axis, _ = _AXES[letter]
        along = [w[axis] for w in world]
        extent = (max(along) - min(along)) / step
        whole = round(extent)
        shape.append(int(whole) if abs(extent - whole) <= 1e-3 else math.ceil(extent))
    return [max(n, 1) for n in shape]


def study_shape(infos, orientation, spacing):
    """The smallest shape that holds every described scan's field (infos:
    `nimbo info --json` objects) at spacing along orientation's axes; None
    without scans."""
    shapes = [field_voxels(i, orientation, spacing) for i in infos if i]
    return [max(s[a] for s in shapes) for a in range(3)] if shapes else None


def _median(values):
    return statistics.median(values) if values else None


def fingerprint(scans, grid):
    """The dataset fingerprint: per scan ({name: facts of its chain: the
    inputs' and the statistics' `nimbo info --json` objects}) its input's
    grid, voxel size, orientation, type and intensity percentiles (inside
    the mask when it has one), and for the study the median voxel size and
    shape, and grid (the output grid, as settings give it)."""
    per_scan = {}
    for name, facts in sorted(scans.items()):
        scan = facts["inputs"][0]
        stats = (facts.get("stats") or {}).get("stats") or {}
        per_scan[name] = {
            "file": scan["file"],
            "shape": scan["dimensions"] + ([scan["frames"]] if scan["frames"] > 1 else []),
            "voxel_size": scan["voxel_size"],
            "orientation": scan["orientation"],
            "datatype": scan["datatype"],
            "percentiles": stats.get("percentiles"),
            "inside_mask": (facts.get("stats") or {}).get("stats_mask") is not None,
        }
    voxel = [_median([s["voxel_size"][a] for s in per_scan.values()]) for a in range(3)]
    shape = [_median([s["shape"][a] for s in per_scan.values()]) for a in range(3)]
    return {"scans": per_scan,
            "study": {"scans": len(per_scan), "median_voxel_size": voxel if per_scan else None,
                      "median_shape": shape if per_scan else None, "output_grid": grid}}


def label_names(path):
    """[(index, name)] of a table of label names: a BIDS dseg.tsv (a header
    line with "index" and "name" columns, tab-separated) or a lookup table
    of "index name [R G B [A]]" lines ("#" comments). Lines that do not
    parse are skipped here; `nimbo snapshot -names` names them as faults."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = [line.rstrip("\r\n") for line in f]
    lines = [line.lstrip("\ufeff") for line in lines]
    rows = [line for line in lines if line.strip() and not line.lstrip().startswith("#")]
    if not rows:
        return []
    header = rows[0].split("\t")
    if "index" in header and "name" in header:
        at, nat = header.index("index"), header.index("name")
        cells = [r.split("\t") for r in rows[1:]]
        pairs = [(c[at], c[nat]) for c in cells if len(c) > max(at, nat)]
    else:
        pairs = [tuple(r.split(None, 2)[:2]) for r in rows if len(r.split()) >= 2]
    out = []
    for index, name in pairs:
        try:
            out.append((int(index), name.strip()))
        except ValueError:
            continue
    return out
