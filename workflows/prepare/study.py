"""The study-wide settings of the preparation workflow that config.yaml
documents (checked before any job runs, each fault named by its key), the
study grid's shape worked out from the scans' headers, and the dataset
fingerprint (dataset.json). Standard library only."""
import math
import os
import shutil
import statistics
import struct
import subprocess
import tempfile

# The output types `nimbo normalize -type` writes.
NORMALIZE_TYPES = ("float32", "uint8", "int16", "uint16")
NORMALIZE_METHODS = ("zscore", "range")
# The values each integer output type holds.
TYPE_LIMITS = {"uint8": (0, 255), "int16": (-32768, 32767), "uint16": (0, 65535)}
# The most voxels an output grid may have (a cube, or the study grid): 8 Gi,
# 32 GiB as float32, far beyond any training image; a setting that asks for
# more (a spacing of 1e-6 mm) is a mistake, refused before any job.
MOST_VOXELS = 2 ** 33
# The largest crop margin, in mm: a margin wider than any scan's field.
MOST_MARGIN = 1000
# Path settings: a brace in one would be read by Snakemake as a wildcard.
PATH_KEYS = ("scans", "bids", "masks", "labels", "out", "label_table", "label_names")


class SettingError(ValueError):
    pass


def shown(value):
    """A number as settings and command lines show it: short, and read
    back exactly."""
    short, exact = f"{value:g}", repr(float(value))
    return short if float(short) == value and len(short) <= len(exact) else exact


def _empty(value):
    return value is None or value == "" or value == []


def _number(key, value, v, kind):
    """v (one value of setting key, whole value `value`) as kind; raises
    SettingError unless it is a finite number (of kind int: a whole one)."""
    if isinstance(v, bool) or not isinstance(v, (int, float)) or \
            (isinstance(v, float) and not math.isfinite(v)) or (kind is int and not float(v).is_integer()):
        raise SettingError(f"{key}: {value}: {v!r} is not a {'whole ' if kind is int else ''}number")
    return kind(v)


def _numbers(key, value, kind, low, count=(1, 3), at_least=None, high=None):
    """value (a number or a list of them) as a list of three of kind, each
    above low (kind float, unless at_least) or at least low (kind int), and
    at most high when given."""
    values = value if isinstance(value, list) else [value]
    if len(values) not in count:
        raise SettingError(f"{key}: {value}: " + ("give one number" if count == (1,) else
                                                   "give one number for every axis or three"))
    at_least = kind is int if at_least is None else at_least
    each = "each must be" if count != (1,) else "must be"
    out = []
    for v in values:
        v = _number(key, value, v, kind)
        if v < low if at_least else v <= low:
            raise SettingError(f"{key}: {value}: {each} {'at least' if at_least else 'above'} {low}")
        if high is not None and v > high:
            raise SettingError(f"{key}: {value}: {each} at most {high}")
        out.append(v)
    return out * 3 if len(out) == 1 else out


def _choice(config, key, choices):
    """The setting, one of choices, or None when empty."""
    value = config.get(key)
    if _empty(value):
        return None
    if value not in choices:
        raise SettingError(f"{key}: {value}: give {' or '.join(choices)}, or leave it empty")
    return value


def _flag(config, key, default):
    value = config.get(key, default)
    if _empty(value):
        return default
    if not isinstance(value, bool):
        raise SettingError(f"{key}: {value}: give true or false")
    return value


def _file(config, key):
    path = config.get(key) or ""
    if not path:
        return ""
    if not isinstance(path, str):
        raise SettingError(f"{key}: {path}: give the path of a file")
    if not os.path.exists(path):
        raise SettingError(f"{key}: {path}: no such file")
    if not os.path.isfile(path):
        raise SettingError(f"{key}: {path}: not a regular file")
    return path


def _paths(config):
    """Checks the path settings: text, without braces; out a folder of its
    own (not empty, not the root)."""
    for key in PATH_KEYS:
        value = config.get(key)
        if _empty(value):
            continue
        if not isinstance(value, str):
            raise SettingError(f"{key}: {value}: give a path")
        if "{" in value or "}" in value:
            raise SettingError(f"{key}: {value}: a path with a brace, which Snakemake would read as a "
                               "wildcard; rename it")
    out = config.get("out")
    if _empty(out):
        raise SettingError("out: empty; give the folder the results go to")
    if out.strip("/") == "":
        raise SettingError(f"out: {out}: the file system's root; give a folder of its own")
    return out.rstrip("/")


def _program(config):
    """The nimbo driver setting: a command on PATH, or the path of an
    executable file."""
    nimbo = config.get("nimbo")
    if _empty(nimbo) or not isinstance(nimbo, str):
        raise SettingError(f"nimbo: {nimbo}: give the nimbo driver, a command on PATH or a path")
    if os.sep in nimbo:
        if not os.path.isfile(nimbo) or not os.access(nimbo, os.X_OK):
            raise SettingError(f"nimbo: {nimbo}: no such program" if not os.path.exists(nimbo) else
                               f"nimbo: {nimbo}: not an executable file")
    elif shutil.which(nimbo) is None:
        raise SettingError(f"nimbo: {nimbo}: no such command on PATH")
    return nimbo


def read_settings(config):
    """The paths, output grid, crop, normalisation, label, clean-up and job
    settings of config as a dict; raises SettingError naming the key of the
    first fault. Reads no file (see check_tables)."""
    s = {"out": _paths(config), "nimbo": _program(config)}
    spacing, shape = config.get("spacing"), config.get("shape")
    s["spacing"] = None if _empty(spacing) else _numbers("spacing", spacing, float, 0)
    s["shape"] = None if _empty(shape) else _numbers("shape", shape, int, 1)
    if s["shape"] and not s["spacing"]:
        raise SettingError("shape: set without spacing; the study grid needs a spacing (leave shape "
                           "empty with cube)")
    if s["shape"] and math.prod(s["shape"]) > MOST_VOXELS:
        raise SettingError(f"shape: {shape}: {math.prod(s['shape'])} voxels, more than {MOST_VOXELS}")
    cube = config.get("cube")
    s["cube"] = None if s["spacing"] and _empty(cube) else \
        _numbers("cube", cube, int, 1, count=(1,), high=round(MOST_VOXELS ** (1 / 3)))[0]
    s["image_interpolation"] = _choice(config, "image_interpolation", ("linear", "cubic")) or "linear"
    if s["image_interpolation"] == "cubic" and not s["spacing"]:
        raise SettingError("image_interpolation: cubic set without spacing; the cube path (cube-fit) "
                           "samples linearly: set spacing for the study grid, or leave it linear")
    s["label_interpolation"] = _choice(config, "label_interpolation", ("nearest", "label")) or "nearest"
    s["crop_to_mask"] = _flag(config, "crop_to_mask", False)
    margin = config.get("crop_margin", 4)
    margin = 4 if _empty(margin) else margin
    s["crop_margin"] = _numbers("crop_margin", margin, float, 0, count=(1,), at_least=True, high=MOST_MARGIN)[0]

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
    outside = config.get("normalize_outside", 0)
    if _empty(outside):
        s["normalize_outside"] = None
    else:
        outside = _number("normalize_outside", outside, outside, float)
        low, high = TYPE_LIMITS.get(kind, (-3.4e38, 3.4e38))
        if kind in TYPE_LIMITS and not (outside.is_integer() and low <= outside <= high):
            raise SettingError(f"normalize_outside: {config['normalize_outside']}: give a whole number "
                               f"from {low} to {high} for normalize_type {kind}, or leave it empty")
        if not low <= outside <= high:
            raise SettingError(f"normalize_outside: {config['normalize_outside']}: beyond float32")
        s["normalize_outside"] = outside

    s["label_table"] = _file(config, "label_table")
    s["label_names"] = _file(config, "label_names")
    s["label_unlisted"] = _choice(config, "label_unlisted", ("keep", "zero")) or "keep"
    if s["label_unlisted"] == "zero" and not s["label_table"]:
        raise SettingError("label_unlisted: zero set without label_table; it says what becomes of the "
                           "labels the table does not list")
    label_range = config.get("label_range")
    if _empty(label_range):
        s["label_range"] = []
    else:
        if not isinstance(label_range, list) or len(label_range) != 2:
            raise SettingError(f"label_range: {label_range}: give two labels [from, to], or [] for none")
        s["label_range"] = [_number("label_range", label_range, v, int) for v in label_range]
        if s["label_range"][0] > s["label_range"][1]:
            raise SettingError(f"label_range: {label_range}: the first label is above the second")
    s["label_components"] = _choice(config, "label_components", ("largest-per-label",))
    s["mask_components"] = _choice(config, "mask_components", ("largest",))
    min_size = config.get("min_size")
    s["min_size"] = None if _empty(min_size) else \
        _numbers("min_size", min_size, int, 1, count=(1,))[0]
    if s["min_size"] and not (s["label_components"] or s["mask_components"]):
        raise SettingError("min_size: set without label_components or mask_components; it applies to "
                           "the components they keep")
    s["scratch"] = str(config.get("scratch") or "")
    per_job = config.get("scans_per_job", 1)
    per_job = 1 if _empty(per_job) else per_job
    if isinstance(per_job, bool) or not isinstance(per_job, int) or per_job < 1:
        raise SettingError(f"scans_per_job: {per_job}: give a whole number, 1 or more")
    s["scans_per_job"] = per_job
    return s


def tiny_nifti(path):
    """Writes a NIfTI-1 image of one int16 voxel holding 1 at path: what the
    tools are asked to read a table against."""
    header = bytearray(348)
    struct.pack_into("<i", header, 0, 348)
    struct.pack_into("<8h", header, 40, 3, 1, 1, 1, 1, 1, 1, 1)
    struct.pack_into("<2h", header, 70, 4, 16)  # int16
    struct.pack_into("<8f", header, 76, 1, 1, 1, 1, 1, 1, 1, 1)
    struct.pack_into("<f", header, 108, 352)
    header[344:348] = b"n+1\0"
    with open(path, "wb") as f:
        f.write(bytes(header) + bytes(4) + struct.pack("<h", 1))


def check_tables(settings):
    """Has the tools read the label table (nimbo relabel -map) and the label
    names (nimbo snapshot -names) as the scans' jobs will, against a
    one-voxel image, so that a table they refuse stops the run before any
    job, with the tool's reason under the setting's key."""
    nimbo = settings["nimbo"]
    with tempfile.TemporaryDirectory(prefix="nimbo-settings-") as folder:
        one = os.path.join(folder, "one.nii")
        tiny_nifti(one)
        runs = []
        if settings["label_table"]:
            runs.append(("label_table", [nimbo, "relabel", one, os.path.join(folder, "relabeled.nii"),
                                         "-map", settings["label_table"],
                                         "-unlisted", settings["label_unlisted"]]))
        if settings["label_names"]:
            runs.append(("label_names", [nimbo, "snapshot", one, os.path.join(folder, "one.png"), one,
                                         "-names", settings["label_names"]]))
        for key, argv in runs:
            try:
                proc = subprocess.run(argv, capture_output=True, text=True, errors="replace", timeout=60)
            except OSError as e:
                raise SettingError(f"nimbo: {nimbo}: cannot be started: {e.strerror or e}") from None
            except subprocess.TimeoutExpired:
                raise SettingError(f"{key}: {settings[key]}: not read within a minute") from None
            if proc.returncode != 0:
                lines = [line for line in proc.stderr.splitlines() if ": error: " in line]
                reason = lines[-1].split(": error: ", 1)[1] if lines else \
                    f"{argv[1]} ended with exit status {proc.returncode}"
                raise SettingError(f"{key}: {reason}")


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
        if not extent <= MOST_VOXELS:  # a spacing of 1e-320 mm: inf
            raise SettingError(f"spacing: {shown(step)} mm: the study grid would need {extent:g} voxels along "
                               f"{letter} for {info.get('file', 'a scan')}; give a larger spacing")
        whole = round(extent)
        shape.append(int(whole) if abs(extent - whole) <= 1e-3 else math.ceil(extent))
    return [max(n, 1) for n in shape]


def study_shape(infos, orientation, spacing):
    """The smallest shape that holds every described field (infos: `nimbo
    info --json` objects, or cropped_field's) at spacing along orientation's
    axes; None without any. Raises SettingError for a grid of more than
    MOST_VOXELS voxels."""
    shapes = [field_voxels(i, orientation, spacing) for i in infos if i]
    shape = [max(s[a] for s in shapes) for a in range(3)] if shapes else None
    if shape and math.prod(shape) > MOST_VOXELS:
        raise SettingError(f"spacing: {' x '.join(map(shown, spacing))} mm: the study grid would be "
                           f"{' x '.join(map(str, shape))} "
                           f"voxels, more than {MOST_VOXELS}; give a larger spacing or a shape")
    return shape


def margin_voxels(margin, size):
    """Whole voxels of size (mm) that cover margin (mm), as nimbo crop
    -margin-mm counts them: rounded up, a count within 0.001 of a whole
    number being that number."""
    count = margin / size
    whole = round(count)
    return int(whole) if abs(count - whole) <= 1e-3 else math.ceil(count)


def _inverse(m):
    """The inverse of the 3 x 3 matrix m (rows)."""
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    adj = [[e * i - f * h, c * h - b * i, b * f - c * e],
           [f * g - d * i, a * i - c * g, c * d - a * f],
           [d * h - e * g, b * g - a * h, a * e - b * d]]
    return [[v / det for v in row] for row in adj]


def cropped_field(scan, source, margin):
    """The field ({"file", "dimensions", "affine"}) of the scan `nimbo info
    --json` described once cut as the workflow's crop step cuts it: to the
    box of source's voxels above 0 (source: `nimbo info --json -box` of the
    scan's mask, or of the scan itself), found on the scan's grid, grown by
    margin mm (margin_voxels of each axis) and clipped to the grid. A mask
    on another grid gives the scan voxels whose centres lie within its box's
    outer faces: never fewer than crop keeps. None when nothing is above 0."""
    box = source.get("box")
    if not box:
        return None
    dims, affine = scan["dimensions"], scan["affine"]
    if source is scan or (source["dimensions"] == dims and source["affine"] == affine):
        lo, hi = list(box["from"]), list(box["to"])
    else:
        to_scan = _inverse([row[:3] for row in affine[:3]])
        m = source["affine"]
        lo, hi = [math.inf] * 3, [-math.inf] * 3
        for c in range(8):
            q = [box["from"][a] - 0.5 if (c >> a) & 1 == 0 else box["to"][a] + 0.5 for a in range(3)]
            w = [sum(m[r][k] * q[k] for k in range(3)) + m[r][3] - affine[r][3] for r in range(3)]
            p = [sum(to_scan[r][k] * w[k] for k in range(3)) for r in range(3)]
            lo = [min(lo[a], p[a]) for a in range(3)]
            hi = [max(hi[a], p[a]) for a in range(3)]
        lo = [max(0, math.ceil(v - 1e-6)) for v in lo]
        hi = [min(n - 1, math.floor(v + 1e-6)) for v, n in zip(hi, dims)]
        if any(a > b for a, b in zip(lo, hi)):
            return None
    for a in range(3):
        size = math.sqrt(sum(affine[r][a] ** 2 for r in range(3)))
        grow = min(margin_voxels(margin, size), dims[a])
        lo[a], hi[a] = max(0, lo[a] - grow), min(dims[a] - 1, hi[a] + grow)
    shifted = [row[:3] + [row[3] + sum(row[k] * lo[k] for k in range(3))] for row in affine[:3]]
    return {"file": scan.get("file"), "dimensions": [b - a + 1 for a, b in zip(lo, hi)],
            "affine": shifted + [affine[3]]}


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
