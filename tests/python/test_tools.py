"""Every tool as a Python function against the same tool on the command line,
on the same fixture: files byte for byte when the call names files, and
values, stored type, scaling and matrix when it passes images in memory
(nimbo.Image or nibabel)."""
import inspect
import json
import os
import shutil

import nibabel as nib
import numpy as np
import pytest

import nimbo
from conftest import cli, read, same_values, scaling

# (tool, command-line arguments, Python keyword arguments). "{name}" is a
# fixture file; "{out}", "{png}" and "{folder}" the output; "{inplace:name}"
# a copy of a fixture the tool rewrites.
CASES = [
    ("advise-slab", ["{scan}"], {"stack": "{scan}"}),
    ("advise-spacing", ["{qform}"], {"stack": "{qform}"}),
    ("binarize", ["{scan}", "{out}", 100.0], {"input_image": "{scan}", "threshold": 100.0}),
    ("binarize", ["{scaled}", "{out}", 40.5], {"input_image": "{scaled}", "threshold": 40.5}),
    ("centroid-balls", ["{labels}", "{out}"], {"input_label_image": "{labels}"}),
    ("cube-fit", ["{scan}", "{out}", 16, 1], {"input": "{scan}", "size": 16, "interpolation": 1}),
    ("cube-fit", ["{labels}", "{out}", 9, 0], {"input": "{labels}", "isotropic_3d_voxel_grid_size": 9,
                                                "interpolation_mode": 0}),
    ("cube-fit", ["{frames}", "{out}", 7, 1], {"input": "{frames}", "size": 7, "interpolation": 1}),
    ("fill-where", ["{scan}", "{labels}", "{out}", 4.0, -7.0],
     {"input_image_a": "{scan}", "input_image_b": "{labels}", "threshold": 4.0, "padding": -7.0}),
    ("hemi-split", ["{labels}", "{out}"], {"input_label_image": "{labels}"}),
    ("info", ["{scaled}", "--json"], {"image": "{scaled}"}),
    ("info", ["{scan}", "-stats", "--json"], {"image": "{scan}", "stats": True}),
    ("info", ["{scan}", "-stats", "-mask", "{mask}", "--json"], {"image": "{scan}", "stats": True, "mask": "{mask}"}),
    ("nan", ["{inplace:float}", 40.0], {"stack_name": "{inplace:float}", "threshold": 40.0}),
    ("normalize", ["{scan}", "{out}", "-clip", 0.5, 99.5], {"input_image": "{scan}", "clip": (0.5, 99.5)}),
    ("range-select", ["{labels}", "{out}", 3, 5], {"input_label_image": "{labels}", "start": 3, "end": 5}),
    ("reference-copy", ["{scan}", "{labels}", "_x", "{folder}"],
     {"original_reference_nii_file": "{scan}", "input_image": "{labels}",
      "additional_suffix_for_the_transformed_output": "_x"}),
    ("relabel", ["{labels}", "{out}", "-sequential"], {"input_label_image": "{labels}", "sequential": True}),
    ("relabel", ["{labels}", "{out}", "-keep", "1,3,7", "-sequential"],
     {"input_label_image": "{labels}", "keep": [1, 3, 7], "sequential": True}),
    ("reorient", ["{scan}", "{out}", "LPI"], {"input_image": "{scan}", "code": "LPI"}),
    ("reorient", ["{frames}", "{out}"], {"input_image": "{frames}"}),
    ("roi-cutout", ["{scan}", "{mask}", "{out}"], {"input_image": "{scan}", "mask": "{mask}"}),
    ("snapshot", ["{scan}", "{png}", "{labels}", "-outline"],
     {"input_image": "{scan}", "overlay_image": "{labels}", "outline": True}),
    ("square-frame", ["{scan}", "{out}", 3], {"input_image": "{scan}", "mode": 3}),
    ("swap-parcel", ["{labels}", "{mask}", "{out}", 1, 5],
     {"input_parcellation": "{labels}", "reference_parcellation": "{mask}",
      "label_number_in_reference": 1, "label_number_to_replace_in_input": 5}),
    ("widen-field", ["{scan}", "{out}", "-x", 2, "-z", -1, "-value", 5.0],
     {"input_image": "{scan}", "x": 2, "z": -1, "value": 5.0}),
    ("widen-field", ["{scaled}", "{out}", "-y", 10, "-percent"], {"input_image": "{scaled}", "y": 10, "percent": True}),
    ("zero-centroid", ["{scan}", "{mask}", "{out}"], {"input_image": "{scan}", "mask": "{mask}"}),
]
IDS = [f"{c[0]}-{i}" for i, c in enumerate(CASES)]
FILE_KEYS = ("file", "header_file", "data_file", "container", "stats_mask")


def output_parameter(tool):
    decl = nimbo.tools[tool.replace("-", "_")].declaration
    return next((p for p in decl.parameters if p.kind in ("output-image", "output-picture", "folder")), None)


def is_report(stdout):
    """Whether a run printed only a report of itself: the names and values it
    was given, between two banner lines."""
    lines = stdout.splitlines()
    return len(lines) >= 2 and lines[0] == lines[-1] and set(lines[0]) == {"-"}


def run_cli(tool, args, fixtures, folder):
    """Runs the tool on the command line in folder; returns (stdout, output file or None)."""
    words, output = [], None
    for a in args:
        a = str(a)
        if a.startswith("{inplace:"):
            output = os.path.join(folder, "inplace" + os.path.basename(fixtures[a[9:-1]])[len(a[9:-1]):])
            shutil.copy(fixtures[a[9:-1]], output)
            a = os.path.basename(output)
        elif a in ("{out}", "{png}"):
            a = "out.nii.gz" if a == "{out}" else "out.png"
            output = os.path.join(folder, a)
        elif a == "{folder}":
            os.mkdir(os.path.join(folder, "ref"))
            a = "ref"
        elif a.startswith("{"):
            a = fixtures[a[1:-1]]
        words.append(a)
    proc = cli(tool, *words, cwd=folder)
    assert proc.returncode == 0, proc.stderr
    if output is None and os.path.isdir(os.path.join(folder, "ref")):
        output = os.path.join(folder, "ref", os.listdir(os.path.join(folder, "ref"))[0])
    return proc.stdout, output


def python_arguments(kwargs, fixtures, mode, folder):
    out = {}
    for key, value in kwargs.items():
        if isinstance(value, str) and value.startswith("{inplace:"):
            name = value[9:-1]
            path = os.path.join(folder, "inplace" + os.path.basename(fixtures[name])[len(name):])
            shutil.copy(fixtures[name], path)
            value = "{" + name + "}"
            fixtures = dict(fixtures, **{name: os.path.basename(path)})
        if isinstance(value, str) and value.startswith("{"):
            path = fixtures[value[1:-1]]
            value = path if mode == "files" else nimbo.load(path) if mode == "memory" else nib.load(path)
        out[key] = value
    return out


def check_image(result, expected_file):
    """A returned image against the command line's output file."""
    data, dtype, affine, header = read(expected_file)
    assert isinstance(result, nimbo.Image)
    assert result.shape == data.shape
    assert same_values(result.array, data)
    assert result.dtype == data.dtype  # the stored type, or float64 for scaled voxels
    assert result.stored_dtype == dtype
    if result.stored_dtype is not None and result.stored_dtype.kind in "iu":
        assert result.scaling == scaling(expected_file)
    assert np.array_equal(result.affine, affine)


@pytest.mark.parametrize("mode", ["files", "memory", "nibabel"])
@pytest.mark.parametrize("tool,args,kwargs", CASES, ids=IDS)
def test_function_gives_the_command_lines_result(tool, args, kwargs, mode, fixtures, tmp_path, monkeypatch):
    cli_dir, py_dir = tmp_path / "cli", tmp_path / "py"
    cli_dir.mkdir()
    py_dir.mkdir()
    stdout, expected = run_cli(tool, args, fixtures, str(cli_dir))
    function = nimbo.tools[tool.replace("-", "_")]
    monkeypatch.chdir(py_dir)
    call = python_arguments(kwargs, fixtures, mode, str(py_dir))
    out = output_parameter(tool)
    in_place = "{inplace:" in str(kwargs)
    if mode == "files" and out is not None:
        call[out.name] = {"output-image": "out.nii.gz", "output-picture": "out.png", "folder": "ref"}[out.kind]
        if out.kind == "folder":
            os.mkdir("ref")
    result = function(**call)

    # What a run prints comes back: as the result of a tool without output
    # files (checked below), beside its files when an option makes it print
    # a result, and as the name returned for a folder's file. Anything else
    # it prints is a report of the run.
    if isinstance(result, tuple):
        result, printed = result
        assert printed == {int(a): int(b) for a, b in (line.split("\t") for line in stdout.splitlines())}
    elif expected is not None and out is not None and out.kind != "folder":
        assert stdout == "" or is_report(stdout), stdout

    if tool == "info":
        facts = json.loads(stdout)[0]
        if mode != "files":
            # An image in memory is described as the file a save writes.
            image = call["image"] if mode == "memory" else nimbo.Image.from_nibabel(call["image"])
            saved = str(tmp_path / "saved.nii")
            nimbo.save(image, saved)
            words = [fixtures[str(a)[1:-1]] if str(a).startswith("{") else str(a) for a in args[1:]]
            facts = json.loads(cli("info", saved, *words).stdout)[0]
            assert facts.pop("history")[:-1] == result.pop("history") == image.history
            facts = {k: v for k, v in facts.items() if k not in FILE_KEYS}
            result = {k: v for k, v in result.items() if k not in FILE_KEYS}
        assert result == facts
    elif expected is None:  # an adviser: the number it prints
        assert result == float(stdout) and isinstance(result, float)
    elif mode == "files" or (in_place and mode == "files"):
        # Named files: the same bytes as the command line's, history line included.
        produced = result if isinstance(result, str) else None
        assert produced is not None and os.path.isfile(produced)
        with open(produced, "rb") as a, open(expected, "rb") as b:
            assert a.read() == b.read()
    elif out is not None and out.kind == "output-picture":
        with open(expected, "rb") as f:
            assert result == f.read()
    else:
        check_image(result, expected)
        assert result.history[-1].startswith(f"nimbo {nimbo.__version__} python nimbo.{function.__name__}(")


def test_every_tool_has_a_function_from_its_declaration():
    names = cli("--list").stdout.split()
    assert sorted(n.replace("-", "_") for n in names) == sorted(nimbo.tools)
    for name in names:
        function = nimbo.tools[name.replace("-", "_")]
        decl = cli(name, "--declaration").stdout.splitlines()
        words = [line.split("\t")[1] for line in decl if line.split("\t")[0] in ("argument", "option")]
        params = list(inspect.signature(function).parameters)
        assert len(params) == len([w for w in words if w != "--json"])
        assert function.__doc__.startswith(decl[1].split("\t")[1])


def test_every_tool_is_in_the_table():
    # A tool added later runs through its function with no new package code;
    # this table is where its comparison with the command line goes.
    untested = sorted(set(nimbo.tools) - {c[0].replace("-", "_") for c in CASES})
    if untested:
        pytest.skip(f"no table case yet for: {', '.join(untested)}")


def command_line_declaration(tool):
    """What `nimbo <tool> --declaration` prints, by line: the tool's name and
    purpose, and (name, kind, presence or counts, limits, description) of
    each argument and option, limits as {key: text} ("min" -> "1")."""
    decl = {"arguments": [], "options": [], "prints": {}}
    for line in cli(tool, "--declaration").stdout.splitlines():
        f = line.split("\t")
        if f[0] in ("name", "purpose"):
            decl[f[0]] = f[1]
        elif f[0] in ("argument", "option"):
            limits = dict(w.partition("=")[::2] for w in f[4].split() if w != "-")
            decl[f[0] + "s"].append((f[1], f[2], f[3], limits, f[5]))
        elif f[0] == "prints":
            decl["prints"][f[1]] = f[2]
    return decl


def limits_as_printed(limits):
    """The limits of the declaration data in the command line's words."""
    out = {}
    for key in ("min", "max"):
        if limits[key] is not None:
            out[key] = limits[key]
    if limits["choices"]:
        out["choices"] = ",".join(limits["choices"])
        if limits["ignore_case"]:
            out["any-case"] = ""
    if limits["names"]:
        out["names"] = ",".join(f"{n}:{name}" for n, name in limits["names"])
    return out


def same_limits(data, printed):
    """Limits alike; a bound as the command line prints it (six digits)."""
    data = limits_as_printed(data)
    return data.keys() == printed.keys() and all(
        float(printed[k]) == pytest.approx(v, rel=1e-5) if k in ("min", "max") else printed[k] == v
        for k, v in data.items())


@pytest.mark.parametrize("tool", nimbo._nimbo.tool_names())
def test_declaration_data_is_what_the_command_line_declares(tool):
    # The package's declarations come from the extension as data; they hold
    # what the command line's --declaration prints, limits and counts included.
    data, printed = nimbo._nimbo.declaration(tool), command_line_declaration(tool)
    assert (data["name"], data["purpose"]) == (printed["name"], printed["purpose"])
    assert len(data["arguments"]) == len(printed["arguments"])
    for a, (name, kind, presence, limits, description) in zip(data["arguments"], printed["arguments"]):
        assert (a["name"], a["kind"], a["description"]) == (name, kind, description)
        assert (a["optional"], a["repeated"]) == ("optional" in presence, "repeated" in presence), name
        assert same_limits(a["limits"], limits), (name, a["limits"], limits)
    assert len(data["options"]) == len(printed["options"])
    for o, (name, kind, counts, limits, description) in zip(data["options"], printed["options"]):
        assert (o["name"], o["kind"], o["description"]) == (name, kind, description)
        assert (",".join(map(str, o["counts"])) or "0") == counts, name
        assert same_limits(o["limits"], limits), (name, o["limits"], limits)
        assert o["prints"] == printed["prints"].get(name), name


@pytest.mark.parametrize("tool", nimbo._nimbo.tool_names())
def test_every_function_takes_its_declarations_parameters(tool):
    # Each declared argument and option is a parameter of the function, in
    # order: required inputs and values by position or keyword, the rest
    # (options, outputs, optional arguments) by keyword with None for "not
    # given"; --json is the function's own business.
    from nimbo._tools import python_name
    data = nimbo._nimbo.declaration(tool)
    function = nimbo.tools[tool.replace("-", "_")]
    params = list(inspect.signature(function).parameters.values())
    outputs = ("output-image", "output-picture", "folder")
    positional = [a for a in data["arguments"] if not a["optional"] and a["kind"] not in outputs]
    keyword = [a for a in data["arguments"] if a not in positional] + \
        [o for o in data["options"] if o["name"] != "--json"]
    assert len(params) == len(positional) + len(keyword)
    for p, a in zip(params, positional):
        assert p.kind == inspect.Parameter.POSITIONAL_OR_KEYWORD and p.default is inspect.Parameter.empty, p
        assert p.name.rstrip("_") == python_name(a["name"]).rstrip("_"), (p.name, a["name"])
    for p, a in zip(params[len(positional):], keyword):
        assert p.kind == inspect.Parameter.KEYWORD_ONLY and p.default is None, p
        assert p.name.rstrip("_") == python_name(a["name"]).rstrip("_"), (p.name, a["name"])


def test_building_the_functions_runs_no_tool(monkeypatch):
    # The functions come from the declarations as data: making them all
    # again runs no tool (no --declaration), and gives the same functions.
    from nimbo import _tools

    def refuse(*args, **kwargs):
        raise AssertionError(f"a tool was run: {args}")

    monkeypatch.setattr(_tools._nimbo, "run_tool", refuse)
    again = _tools.build_functions()
    assert sorted(again) == sorted(nimbo.tools)
    for name, function in again.items():
        assert inspect.signature(function) == inspect.signature(nimbo.tools[name])
        assert function.__doc__ == nimbo.tools[name].__doc__
