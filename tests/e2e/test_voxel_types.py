"""Results do not depend on how a file stores its voxels: every writing tool,
run on the same values stored as each of the ten voxel types, as a scaled
int16 file and as a big-endian file, writes the same values and geometry as
from a float64 file of those values; every signed variant does so for
negative values too. (Which type stores them is the storage rule's business:
test_storage.py.)"""
import json
import shutil
import struct

import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, run

TYPES = ["uint8", "int8", "uint16", "int16", "uint32", "int32", "uint64", "int64", "float32",
         "float64"]
# Linear values from these are stored as float32, rounded to nearest.
FLOAT32_EXACT = ["uint8", "int8", "uint16", "int16", "float32", "big-endian"]
# Labels and intensities that every type holds: 0..40, with a landmark
# region, the hemi-split labels and values above the thresholds used below.
VALUES = (np.arange(7 * 8 * 6).reshape(7, 8, 6) * 7 % 41).astype(np.float64)
# The same shifted to -20..20, for the types that hold negative values (the
# scaled and big-endian variants are int16).
SIGNED = ["int8", "int16", "int32", "int64", "float32", "scaled", "big-endian"]
SIGNED_VALUES = VALUES - 20

# Each writing tool with arguments; A is the input, B a second input of the
# same variant, OUT the output. Thresholds and labels lie within VALUES.
COMMANDS = {
    "binarize": ["A", "OUT", "20"],
    # Thresholds between whole numbers, beyond every type's range, and NaN:
    # integer files are compared in their own type.
    "binarize fraction": ["A", "OUT", "19.5"],
    "binarize negative": ["A", "OUT", "-0.5"],
    "binarize above every type": ["A", "OUT", "1e30"],
    "binarize below every type": ["A", "OUT", "-1e30"],
    "binarize nan": ["A", "OUT", "nan"],
    "centroid-balls": ["A", "OUT"],
    "components": ["A", "OUT"],
    "components largest of 26": ["A", "OUT", "-connectivity", "26", "-largest"],
    "components min-size": ["A", "OUT", "-connectivity", "18", "-min-size", "2"],
    "components per-label": ["A", "OUT", "-per-label"],
    "cube-fit nearest": ["A", "OUT", "9", "0"],
    "cube-fit linear": ["A", "OUT", "9", "1"],
    "conform nearest": ["A", "OUT", "-spacing", "0.9", "-interpolation", "nearest"],
    "conform linear": ["A", "OUT", "-spacing", "0.9", "-orientation", "LPI"],
    "conform onto a reference": ["A", "OUT", "-reference", "B", "-interpolation", "nearest"],
    "crop": ["A", "OUT", "-threshold", "10", "-margin", "1"],
    "crop with a mask": ["A", "OUT", "-mask", "B", "-threshold", "15", "-margin", "0", "2", "1"],
    "fill-where": ["A", "B", "OUT", "6", "3"],
    "frame": ["A", "OUT", "0"],
    "fill-where fraction": ["A", "B", "OUT", "6", "2.5"],
    "hemi-split": ["A", "OUT"],
    "normalize": ["A", "OUT"],
    "normalize clipped range in uint8": ["A", "OUT", "-clip", "5", "95", "-method", "range", "-type", "uint8"],
    "normalize inside a mask": ["A", "OUT", "-mask", "B", "-clip", "10", "90"],
    "range-select": ["A", "OUT", "3", "17"],
    "range-select partly below": ["A", "OUT", "-300", "17"],
    "range-select partly above": ["A", "OUT", "30", "70000"],
    "range-select widest": ["A", "OUT", "-2147483648", "2147483647"],
    "range-select empty": ["A", "OUT", "17", "3"],
    "relabel": ["A", "OUT", "-remove", "3,5", "-sequential"],
    "relabel keep": ["A", "OUT", "-keep", "0,6,40"],
    "reorient": ["A", "OUT", "LPS"],
    "reorient to RAS": ["A", "OUT", "RAS"],
    "reorient to its own orientation": ["A", "OUT", "ALS"],
    "roi-cutout": ["A", "B", "OUT"],
    "square-frame": ["A", "OUT", "3"],
    "swap-parcel": ["A", "B", "OUT", "6", "6"],
    "swap-parcel new label": ["A", "B", "OUT", "300", "6"],
    "widen-field": ["A", "OUT", "-x", "2", "-z", "-1", "-value", "4"],
    "widen-field negative": ["A", "OUT", "-y", "1", "-value", "-1.5"],
    "zero-centroid": ["A", "B", "OUT"],
    "nan": ["IN PLACE", "30"],
}


def variant_file(folder, variant, values=VALUES, name=None):
    """values stored as the variant: a type name, "scaled" or "big-endian"."""
    path = folder / f"{name or variant}.nii"
    if variant == "scaled":
        # int16 holding twice the values, scl_slope 0.5: the file means values.
        data = (values * 2).astype(np.int16)
        img = nib.Nifti1Image(data, OBLIQUE)
        nib.save(img, str(path))
        raw = bytearray(path.read_bytes())
        struct.pack_into("<ff", raw, 112, 0.5, 0.0)
        path.write_bytes(bytes(raw))
        return path, data * 0.5
    if variant == "big-endian":
        header = nib.Nifti1Header(endianness=">")
        img = nib.Nifti1Image(values.astype(">i2"), OBLIQUE, header)
        nib.save(img, str(path))
        return path, values
    img = nib.Nifti1Image(values.astype(variant), OBLIQUE, dtype=variant)
    nib.save(img, str(path))
    return path, values


def run_command(name, folder, source, second=None, commands=COMMANDS):
    """Runs the named command with source as A and second (source when None)
    as B; returns the output's values and affine, and its nibabel image."""
    out = folder / f"out-{name.replace(' ', '_')}.nii"
    tool = name.split()[0]
    args = []
    for a in commands[name]:
        if a == "A":
            args.append(source)
        elif a == "B":
            args.append(second or source)
        elif a == "OUT":
            args.append(out)
        elif a == "IN PLACE":
            copy = folder / f"copy-{source.name}"
            shutil.copy(source, copy)
            args.append(copy)
            out = copy
        else:
            args.append(a)
    proc = run(tool, *args)
    assert proc.returncode == 0, (name, proc.stderr)
    img = nib.load(str(out))
    return np.asarray(img.dataobj, dtype=np.float64), img.affine, img


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reference")
    path, values = variant_file(folder, "float64")
    assert np.array_equal(np.asarray(nib.load(str(path)).dataobj), values)
    return {name: run_command(name, folder, path)[:2] for name in COMMANDS}


@pytest.mark.parametrize("variant", TYPES[:-1] + ["scaled", "big-endian"])
def test_every_tool_gives_the_same_result_whatever_the_stored_type(tmp, reference, variant):
    path, values = variant_file(tmp, variant)
    assert np.array_equal(np.asarray(nib.load(str(path)).dataobj, dtype=np.float64), values)
    for name in COMMANDS:
        data, affine, _ = run_command(name, tmp, path)
        assert_same(name, variant, data, affine, *reference[name])


def assert_same(name, variant, data, affine, want_data, want_affine, source="from float64"):
    if name in ("cube-fit linear", "conform linear") and variant in FLOAT32_EXACT:
        want_data = want_data.astype(np.float32).astype(np.float64)  # stored as float32
    assert data.shape == want_data.shape, name
    diff = np.argwhere(~((data == want_data) | (np.isnan(data) & np.isnan(want_data))))
    assert diff.size == 0, (f"{name}: voxel {tuple(diff[0])} is {data[tuple(diff[0])]}, "
                            f"{source} {want_data[tuple(diff[0])]}")
    np.testing.assert_allclose(affine, want_affine, rtol=0, atol=1e-6, err_msg=name)


# Rules that meet negative values, with B a second file of A's variant that
# holds A + 10 (7 where A holds -3), and what each must give from A and B.
# Their outputs hold A's values and the padding or label, which A's type
# holds: they keep A's type (and scale).
NEGATIVE_COMMANDS = {
    "swap-parcel negative label": ["A", "B", "OUT", "7", "-3"],
    "swap-parcel to a negative label": ["A", "B", "OUT", "-10", "-20"],
    "widen-field negative value": ["A", "OUT", "-x", "1", "-value", "-1"],
    "fill-where negative value": ["A", "B", "OUT", "7", "-5"],
    "fill-where negative threshold": ["A", "A", "OUT", "-3", "-5"],
}


def swapped(a, b, new, old):
    out = a.copy()
    inner = (slice(1, -1),) * 3
    out[inner] = np.where((a[inner] == old) & (b[inner] == new), new, a[inner])
    return out


EXPECTED = {
    "swap-parcel negative label": lambda a, b: swapped(a, b, 7, -3),
    "swap-parcel to a negative label": lambda a, b: swapped(a, b, -10, -20),
    "widen-field negative value": lambda a, b: np.pad(a, ((1, 1), (0, 0), (0, 0)), constant_values=-1),
    "fill-where negative value": lambda a, b: np.where(b == 7, -5, a),
    "fill-where negative threshold": lambda a, b: np.where(a == -3, -5, a),
}


@pytest.fixture(scope="module")
def signed_reference(tmp_path_factory):
    folder = tmp_path_factory.mktemp("signed-reference")
    a, _ = variant_file(folder, "float64", SIGNED_VALUES)
    b, _ = variant_file(folder, "float64", SIGNED_VALUES + 10, "float64-b")
    results = {name: run_command(name, folder, a)[:2] for name in COMMANDS}
    results.update({name: run_command(name, folder, a, b, NEGATIVE_COMMANDS)[:2] for name in NEGATIVE_COMMANDS})
    return results


@pytest.mark.parametrize("variant", SIGNED)
def test_every_tool_gives_the_same_result_for_negative_values(tmp, signed_reference, variant):
    # Every tool on -20..20 stored in a signed type gives what it gives from float64.
    path, values = variant_file(tmp, variant, SIGNED_VALUES)
    assert np.array_equal(np.asarray(nib.load(str(path)).dataobj, dtype=np.float64), values)
    for name in COMMANDS:
        data, affine, _ = run_command(name, tmp, path)
        assert_same(name, variant, data, affine, *signed_reference[name])


@pytest.mark.parametrize("name", NEGATIVE_COMMANDS)
@pytest.mark.parametrize("variant", SIGNED + ["float64"])
def test_negative_labels_and_values_in_every_signed_type(tmp, signed_reference, variant, name):
    # A rule that compares with, or writes, a negative label or value gives
    # the values computed here and keeps the input's stored type and scale.
    a_path, a = variant_file(tmp, variant, SIGNED_VALUES)
    b_path, b = variant_file(tmp, variant, SIGNED_VALUES + 10, f"{variant}-b")
    assert (a == -3).any() and ((a == -3) & (b == 7)).any() and ((a == -20) & (b == -10)).any()
    data, affine, img = run_command(name, tmp, a_path, b_path, NEGATIVE_COMMANDS)
    assert_same(name, variant, data, affine, EXPECTED[name](a, b), signed_reference[name][1], "expected")
    stored = nib.load(str(a_path))
    assert img.get_data_dtype().name == stored.get_data_dtype().name, (
        f"{name}: stored as {img.get_data_dtype().name}, the input as {stored.get_data_dtype().name}")
    assert img.header.get_slope_inter() == stored.header.get_slope_inter(), name


@pytest.mark.parametrize("variant", TYPES[:-1] + ["scaled", "big-endian"])
def test_info_stats_are_the_same_whatever_the_stored_type(tmp, variant):
    # Minimum, maximum, mean and non-zero count come from the values, not the
    # type that stores them (integer files are summed in their own type).
    want_path, _ = variant_file(tmp, "float64")
    path, _ = variant_file(tmp, variant)
    stats = []
    for p in (want_path, path):
        proc = run("info", p, "-stats", "--json")
        assert proc.returncode == 0, proc.stderr
        stats.append(json.loads(proc.stdout)[0]["stats"])
    assert stats[1] == stats[0], f"{variant}: {stats[1]}, from float64 {stats[0]}"
    assert stats[0]["maximum"] == VALUES.max() and stats[0]["mean"] == VALUES.mean()
