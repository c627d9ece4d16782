"""info: header facts of real files (Debian's nibabel test data) compared
field by field with nib-ls / nibabel and mrinfo, statistics against numpy,
JSON for scripts, several files in one call, and errors per file."""
import json
import os
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, run, save

DATA = "/usr/lib/python3/dist-packages/nibabel/tests/data"
REAL = ["anatomical.nii", "functional.nii", "example4d.nii.gz", "example_nifti2.nii.gz",
        "standard.nii.gz", "reoriented_anat_moved.nii", "resampled_anat_moved.nii"]
MRTRIX_TYPES = {"int16": "Int16", "uint8": "UInt8", "float32": "Float32", "float64": "Float64",
                "int32": "Int32", "uint16": "UInt16", "int8": "Int8"}


def info_json(*paths, stats=False):
    proc = run("info", *paths, *(["-stats"] if stats else []), "--json")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def mrinfo(path, option):
    proc = subprocess.run(["mrinfo", "-quiet", path, option], capture_output=True, text=True)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    return proc.stdout.split()


@pytest.mark.parametrize("name", REAL)
def test_fields_match_nibabel(name):
    # Grid, frames, voxel sizes, type, byte order, codes, matrices, scaling,
    # orientation and descrip as nibabel reads the same header.
    path = f"{DATA}/{name}"
    [facts] = info_json(path)
    img = nib.load(path)
    hdr = img.header
    shape = img.shape + (1,) * (4 - len(img.shape))
    assert facts["dimensions"] == list(shape[:3]) and facts["frames"] == shape[3]
    assert facts["format"] == ("NIfTI-2" if isinstance(img, nib.Nifti2Image) else "NIfTI-1")
    assert facts["container"] == (".nii.gz" if name.endswith(".gz") else ".nii")
    assert facts["byte_order"] == ("big-endian" if hdr.endianness == ">" else "little-endian")
    assert facts["datatype"] == str(hdr.get_data_dtype().newbyteorder("=")).replace("<", "")
    assert facts["bits"] == int(hdr["bitpix"])
    np.testing.assert_allclose(facts["voxel_size"], np.linalg.norm(img.affine[:3, :3], axis=0), rtol=1e-6)
    assert facts["orientation"] == "".join(nib.aff2axcodes(img.affine))
    np.testing.assert_allclose(facts["affine"], img.affine, atol=1e-5)
    assert facts["qform_code"] == int(hdr["qform_code"]) and facts["sform_code"] == int(hdr["sform_code"])
    if facts["qform_code"]:
        # Near a half turn the float32 quaternion leaves about 1e-4 of play;
        # we follow the NIfTI library, nibabel rounds its own way.
        np.testing.assert_allclose(facts["qform"], hdr.get_qform(), atol=1e-3)
    if facts["sform_code"]:
        np.testing.assert_allclose(facts["sform"], hdr.get_sform(), atol=1e-5)
    # nibabel moves the scaling from the header to the array proxy on loading.
    scaling = (img.dataobj.slope, img.dataobj.inter)
    assert facts["scaled"] == (scaling != (1, 0))
    if facts["scaled"]:
        assert (facts["scl_slope"], facts["scl_inter"]) == pytest.approx(scaling, rel=1e-7)
    assert facts["descrip"] == hdr["descrip"].item().split(b"\0")[0].decode()


@pytest.mark.parametrize("name", REAL)
def test_fields_match_mrinfo(name):
    # Grid with frames, voxel sizes (and frame time), stored type with byte
    # order, and scaling as MRtrix3 reads the header.
    path = f"{DATA}/{name}"
    [facts] = info_json(path)
    size = [int(v) for v in mrinfo(path, "-size")]
    dims = facts["dimensions"] + ([facts["frames"]] if facts["frames"] > 1 else [])
    assert size == dims
    spacing = [float(v) for v in mrinfo(path, "-spacing")]
    np.testing.assert_allclose(spacing[:3], facts["voxel_size"], rtol=1e-5)
    if facts["frames"] > 1:
        np.testing.assert_allclose(spacing[3], facts["frame_time"], rtol=1e-6)
    endian = "BE" if facts["byte_order"] == "big-endian" else "LE"
    expected_type = MRTRIX_TYPES[facts["datatype"]] + ("" if facts["bits"] == 8 else endian)
    assert mrinfo(path, "-datatype") == [expected_type]
    multiplier = float(mrinfo(path, "-multiplier")[0])
    offset = float(mrinfo(path, "-offset")[0])
    if facts["scaled"]:
        assert (multiplier, offset) == pytest.approx((facts["scl_slope"], facts["scl_inter"]))
    else:
        assert (multiplier, offset) == (1, 0)


@pytest.mark.parametrize("name", ["anatomical.nii", "functional.nii", "example4d.nii.gz"])
def test_stats_match_numpy(name):
    # Minimum, maximum, mean and non-zero count over all frames of the
    # scaled voxels.
    path = f"{DATA}/{name}"
    [facts] = info_json(path, stats=True)
    data = np.asarray(nib.load(path).dataobj, dtype=np.float64)
    s = facts["stats"]
    assert (s["minimum"], s["maximum"]) == (data.min(), data.max())
    assert s["mean"] == pytest.approx(data.mean(), rel=1e-12)
    assert s["nonzero"] == np.count_nonzero(data) and s["voxels"] == data.size


def test_scaling_nan_and_pairs(tmp):
    # A scaled int16 .hdr/.img pair with NaN-free data, and a float file with
    # NaN: scaling as stored, NaN counted as non-zero and left out of the range.
    img = nib.Nifti1Pair(np.arange(24, dtype=np.int16).reshape(2, 3, 4), OBLIQUE)
    img.header.set_slope_inter(0.5, 10)
    img.header["descrip"] = b"scaled pair"
    nib.save(img, str(tmp / "pair.hdr"))
    data = np.array([[[np.nan, 0], [2.5, -1]]], dtype=np.float32)
    save(tmp / "nan.nii", data)
    pair, floats = info_json(tmp / "pair.img", tmp / "nan.nii", stats=True)
    assert pair["container"] == ".hdr/.img" and pair["header_file"] == str(tmp / "pair.hdr")
    assert (pair["scaled"], pair["scl_slope"], pair["scl_inter"]) == (True, 0.5, 10)
    assert pair["descrip"] == "scaled pair" and pair["datatype"] == "int16"
    assert pair["stats"]["minimum"] == 10 and pair["stats"]["maximum"] == 10 + 23 * 0.5
    assert pair["orientation"] == "".join(nib.aff2axcodes(OBLIQUE))
    s = floats["stats"]
    assert (s["minimum"], s["maximum"], s["mean"], s["nonzero"], s["nonfinite"]) == (-1, 2.5, 0.5, 3, 1)


def test_text_report_names_each_field(tmp):
    # The text form shows each file with the same facts as the JSON form.
    src = save(tmp / "a.nii.gz", np.ones((3, 4, 5, 2), dtype=np.uint8), OBLIQUE)
    proc = run("info", src, src, "-stats")
    assert proc.returncode == 0 and proc.stderr == ""
    [facts] = info_json(src)
    reports = proc.stdout.split("\n\n")
    assert len(reports) == 2 and reports[0] + "\n" == reports[1]
    lines = dict(line.strip().split(":", 1) for line in reports[0].splitlines()[1:] if ":" in line)
    assert lines["grid"].strip() == "3 x 4 x 5, 2 frames"
    assert lines["orientation"].strip() == facts["orientation"]
    assert lines["stored type"].strip() == "uint8 (8 bits)"
    assert lines["format"].strip() == "NIfTI-1, .nii.gz, little-endian"
    assert lines["non-zero"].strip() == "120 of 120 voxels"


def test_a_bad_file_is_reported_and_the_others_shown(tmp):
    # The good files are described; each bad one is one error line; status 2.
    good = save(tmp / "good.nii", np.zeros((2, 2, 2)))
    (tmp / "junk.nii").write_bytes(b"not an image at all")
    proc = run("info", tmp / "absent.nii", good, tmp / "junk.nii", "--json")
    assert proc.returncode == 2
    assert [f["file"] for f in json.loads(proc.stdout)] == [good]
    errors = proc.stderr.splitlines()
    assert len(errors) == 2
    assert errors[0].startswith(f"info: error: {tmp / 'absent.nii'}: ")
    assert errors[1].startswith(f"info: error: {tmp / 'junk.nii'}: ")


@pytest.mark.parametrize("args", [
    ["--json", "a.nii"], ["a.nii", "--json"], ["-stats", "a.nii"], ["a.nii", "-stats", "--json"],
    ["--json", "a.nii", "-stats"], ["-stats", "--json", "--", "a.nii"],
])
def test_options_stand_anywhere(tmp, args):
    # An option before, between or after the files means the same; "--" ends
    # the options.
    os.chdir(tmp)
    save(tmp / "a.nii", np.arange(60, dtype=np.int16).reshape(3, 4, 5))
    proc = run("info", *args)
    assert (proc.returncode, proc.stderr) == (0, "")
    words = [a for a in args if a != "--"]
    assert proc.stdout == run("info", "a.nii", *[a for a in words if a != "a.nii"]).stdout
    assert ("minimum" in proc.stdout) == ("-stats" in args)
    assert proc.stdout.startswith("[") == ("--json" in args)


def test_dash_dash_lets_a_file_name_start_with_a_dash(tmp):
    os.chdir(tmp)
    save(tmp / "-stats.nii", np.ones((2, 2, 2), dtype=np.uint8))
    proc = run("info", "--", "-stats.nii")
    assert proc.returncode == 0 and proc.stdout.startswith("-stats.nii\n") and "minimum" not in proc.stdout
    # Without "--" the name is an unknown option: its message and the usage screen.
    proc = run("info", "-stats.nii", "x.nii")
    assert (proc.returncode, proc.stderr) == (1, "Can not parse argument -stats.nii\n")
    assert proc.stdout.startswith("Usage: nimbo info ")


@pytest.mark.parametrize("args", [[], ["--json"], ["-stats", "--json"], ["--"]])
def test_options_without_a_file_show_the_usage_screen(args):
    proc = run("info", *args)
    assert (proc.returncode, proc.stderr) == (1, "")
    assert proc.stdout.startswith("Usage: nimbo info ")


def test_header_only_run_still_refuses_a_short_file(tmp):
    # Without -stats no voxel is read, yet a .nii too short for its grid is
    # an error, as it is for every tool; -stats also finds a bad gzip stream.
    import gzip
    good = save(tmp / "good.nii", np.arange(60, dtype=np.int16).reshape(3, 4, 5))
    raw = open(good, "rb").read()
    (tmp / "short.nii").write_bytes(raw[:-10])
    proc = run("info", tmp / "short.nii")
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.startswith(f"info: error: {tmp / 'short.nii'}: truncated")
    (tmp / "short.nii.gz").write_bytes(gzip.compress(raw[:-10]))
    assert run("info", tmp / "short.nii.gz").returncode == 0  # the header alone is sound
    proc = run("info", tmp / "short.nii.gz", "-stats")
    assert proc.returncode == 2 and "truncated" in proc.stderr


def no_terminal_controls(text):
    """Whether text holds no control character but line ends (C0, DEL, C1)."""
    return not any((ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) <= 0x9f for c in text)


@pytest.mark.parametrize("raw, shown, decoded", [
    (b"caf\xc3\xa9 \xe2\x9c\x93", "café ✓", "café ✓"),
    (b"a\x1b[2Jb", "a\\x1b[2Jb", "a\x1b[2Jb"),                     # clears the screen
    (b"one\nforged: line", "one\\x0aforged: line", "one\nforged: line"),
    (b"back\rfoo", "back\\x0dfoo", "back\rfoo"),
    (b"tab\there", "tab\\x09here", "tab\there"),
    (b"del \x7f", "del \\x7f", "del \x7f"),
    (b"c1 \xc2\x9b2J", "c1 \\xc2\\x9b2J", "c1 \x9b2J"),          # CSI as a C1 control
    (b"bad \xff byte", "bad \\xff byte", "bad \ufffd byte"),
    (b"cut \xe2\x9c", "cut \\xe2\\x9c", "cut \ufffd\ufffd"),
    (b"overlong \xc0\xaf", "overlong \\xc0\\xaf", "overlong \ufffd\ufffd"),
    (b"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80", "surrogate \ufffd\ufffd\ufffd"),
    (b'quote " and \\', 'quote " and \\', 'quote " and \\'),
])
def test_descrip_and_history_cannot_drive_the_terminal(tmp, raw, shown, decoded):
    # Control characters and bytes that are not UTF-8 are shown as \xNN in
    # the text report; the JSON report stays valid JSON, with \u escapes for
    # controls and U+FFFD for bytes that are not UTF-8.
    img = nib.Nifti1Image(np.zeros((2, 2, 2), dtype=np.uint8), np.eye(4))
    img.header["descrip"] = raw
    img.header.extensions.append(nib.nifti1.Nifti1Extension(6, b"step " + raw + b"\n"))
    nib.save(img, str(tmp / "d.nii"))
    proc = subprocess.run([NIMBO, "info", tmp / "d.nii"], capture_output=True)
    assert proc.returncode == 0, proc.stderr
    text = proc.stdout.decode()  # UTF-8, whatever the header holds
    assert f'  descrip:      "{shown}"\n' in text
    assert no_terminal_controls(text)
    history = text.split("  history:      ", 1)[1].splitlines()[0]
    assert no_terminal_controls(history) and history.startswith("step ")
    proc = subprocess.run([NIMBO, "info", "--json", tmp / "d.nii"], capture_output=True)
    assert proc.returncode == 0 and no_terminal_controls(proc.stdout.decode())
    [facts] = json.loads(proc.stdout)
    assert facts["descrip"] == decoded


@pytest.mark.parametrize("name, shown, decoded", [
    ("a\x1b[31mred\n.nii", "a\\x1b[31mred\\x0a.nii", "a\x1b[31mred\n.nii"),
    ("caf\u00e9.nii", "café.nii", "café.nii"),
    ("x\udcff.nii", "x\\xff.nii", "x\ufffd.nii"),  # the byte 0xff, not UTF-8
])
def test_file_names_cannot_drive_the_terminal(tmp, name, shown, decoded):
    # The name heads the text report escaped, the JSON report's "file" holds
    # it decoded, and an error about a file that does not exist names it
    # escaped on standard error.
    os.chdir(tmp)
    os.rename(save(tmp / "f.nii", np.ones((2, 2, 2), dtype=np.uint8)), os.fsencode(name))
    proc = subprocess.run([NIMBO, "info", os.fsencode(name)], capture_output=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.decode().startswith(shown + "\n  format:")
    assert no_terminal_controls(proc.stdout.decode())
    proc = subprocess.run([NIMBO, "info", "--json", os.fsencode(name)], capture_output=True)
    assert json.loads(proc.stdout)[0]["file"] == decoded
    proc = subprocess.run([NIMBO, "info", b"gone-" + os.fsencode(name), os.fsencode(name)], capture_output=True)
    assert proc.returncode == 2
    assert proc.stderr.decode().startswith(f"info: error: gone-{shown}: ")
    assert no_terminal_controls(proc.stderr.decode())
