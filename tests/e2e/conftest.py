"""Helpers shared by the end-to-end tests: run a built tool, make fixture
files with nibabel, read results back with nibabel."""
import os
import subprocess

import nibabel as nib
import numpy as np
import pytest

NIMBO = os.environ.get("NIMBO", os.path.join(os.path.dirname(__file__), "../../build/bin/nimbo"))

# An oblique, left-handed world geometry used by many fixtures.
OBLIQUE = np.array([[0.0, -2.0, 0.3, 10.0],
                    [1.5, 0.0, 0.0, -3.0],
                    [0.0, 0.2, 3.0, 7.0],
                    [0.0, 0.0, 0.0, 1.0]])


def parse_limits(field):
    """The limits field of a declaration line: {"min": n, "max": n,
    "choices": [...], "any_case": bool, "names": {name: n}}, the keys present
    only when declared."""
    limits = {}
    for word in field.split():
        if word == "-":
            continue
        key, _, value = word.partition("=")
        if key in ("min", "max"):
            limits[key] = float(value)
        elif key == "choices":
            limits["choices"] = value.split(",")
        elif key == "any-case":
            limits["any_case"] = True
        elif key == "names":
            limits["names"] = {name: int(n) for n, name in (pair.split(":") for pair in value.split(","))}
        else:
            raise AssertionError(f"unknown limit {word!r}")
    return limits


def declaration(tool):
    """What `nimbo <tool> --declaration` prints: name, purpose, arguments
    (name, kind, optional, repeated, limits) and options (name, kind, counts,
    limits); the description is the last field of each line."""
    proc = subprocess.run([NIMBO, tool, "--declaration"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    decl = {"arguments": [], "options": []}
    for line in proc.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "argument":
            decl["arguments"].append({"name": fields[1], "kind": fields[2],
                                      "optional": fields[3].startswith("optional"),
                                      "repeated": fields[3].endswith("repeated"),
                                      "limits": parse_limits(fields[4]), "description": fields[5]})
        elif fields[0] == "option":
            decl["options"].append({"name": fields[1], "kind": fields[2],
                                    "counts": [int(c) for c in fields[3].split(",")],
                                    "limits": parse_limits(fields[4]), "description": fields[5]})
        else:
            decl[fields[0]] = fields[1]
    return decl


def valid_value(kind, limits, preferred):
    """A value of the kind within the limits: preferred when it fits."""
    if "choices" in limits:
        return preferred if preferred in limits["choices"] else limits["choices"][0]
    if kind in ("integer", "real"):
        v = float(preferred)
        if "min" in limits and v < limits["min"] or "max" in limits and v > limits["max"]:
            v = limits.get("max", limits.get("min"))
            return str(int(v)) if kind == "integer" else repr(v)
    return preferred


def declarations():
    """The declaration of every tool the driver lists, by name."""
    names = subprocess.run([NIMBO, "--list"], capture_output=True, text=True).stdout.split()
    return {name: declaration(name) for name in names}


def run(tool, *args, check=False):
    """Runs `nimbo <tool> args...`; returns the CompletedProcess (text mode)."""
    proc = subprocess.run([NIMBO, tool, *map(str, args)], capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"{tool} failed ({proc.returncode}): {proc.stderr}")
    return proc


def save(path, data, affine=None, dtype=None, **header):
    """Writes data as a NIfTI-1 file with nibabel; header fields by keyword."""
    data = np.asarray(data)
    if dtype is not None:
        data = data.astype(dtype)
    img = nib.Nifti1Image(data, np.eye(4) if affine is None else affine)
    for key, value in header.items():
        img.header[key] = value
    if dtype is not None:
        img.set_data_dtype(dtype)
    nib.save(img, str(path))
    return str(path)


def load(path):
    """Returns (voxels as float64, affine, header) as nibabel reads them."""
    img = nib.load(str(path))
    return np.asarray(img.dataobj, dtype=np.float64), img.affine, img.header


def files_in(folder):
    """Sorted names in a folder, hidden temporaries included."""
    return sorted(os.listdir(folder))


@pytest.fixture
def tmp(tmp_path):
    return tmp_path
