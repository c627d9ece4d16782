"""Results do not depend on how a file stores its voxels: every writing tool,
run on the same values stored as each of the ten voxel types, as a scaled
int16 file and as a big-endian file, writes the same values and geometry as
from a float64 file of those values. (Which type stores them is the storage
rule's business: test_storage.py.)"""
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
    "fill-where": ["A", "B", "OUT", "6", "3"],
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


def variant_file(folder, variant):
    """VALUES stored as the variant: a type name, "scaled" or "big-endian"."""
    path = folder / f"{variant}.nii"
    if variant == "scaled":
        # int16 holding twice the values, scl_slope 0.5: the file means VALUES.
        data = (VALUES * 2).astype(np.int16)
        img = nib.Nifti1Image(data, OBLIQUE)
        nib.save(img, str(path))
        raw = bytearray(path.read_bytes())
        struct.pack_into("<ff", raw, 112, 0.5, 0.0)
        path.write_bytes(bytes(raw))
        return path, data * 0.5
    if variant == "big-endian":
        header = nib.Nifti1Header(endianness=">")
        img = nib.Nifti1Image(VALUES.astype(">i2"), OBLIQUE, header)
        nib.save(img, str(path))
        return path, VALUES
    img = nib.Nifti1Image(VALUES.astype(variant), OBLIQUE, dtype=variant)
    nib.save(img, str(path))
    return path, VALUES


def run_command(name, folder, source):
    out = folder / f"out-{name.replace(' ', '_')}.nii"
    tool = name.split()[0]
    args = []
    for a in COMMANDS[name]:
        if a in ("A", "B"):
            args.append(source)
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
    return np.asarray(img.dataobj, dtype=np.float64), img.affine


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    folder = tmp_path_factory.mktemp("reference")
    path, values = variant_file(folder, "float64")
    assert np.array_equal(np.asarray(nib.load(str(path)).dataobj), values)
    return {name: run_command(name, folder, path) for name in COMMANDS}


@pytest.mark.parametrize("variant", TYPES[:-1] + ["scaled", "big-endian"])
def test_every_tool_gives_the_same_result_whatever_the_stored_type(tmp, reference, variant):
    path, values = variant_file(tmp, variant)
    assert np.array_equal(np.asarray(nib.load(str(path)).dataobj, dtype=np.float64), values)
    for name in COMMANDS:
        data, affine = run_command(name, tmp, path)
        want_data, want_affine = reference[name]
        if name == "cube-fit linear" and variant in FLOAT32_EXACT:
            want_data = want_data.astype(np.float32).astype(np.float64)  # stored as float32
        assert data.shape == want_data.shape, name
        diff = np.argwhere(~((data == want_data) | (np.isnan(data) & np.isnan(want_data))))
        assert diff.size == 0, (f"{name}: voxel {tuple(diff[0])} is {data[tuple(diff[0])]}, "
                                f"from float64 {want_data[tuple(diff[0])]}")
        np.testing.assert_allclose(affine, want_affine, rtol=0, atol=1e-6, err_msg=name)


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
