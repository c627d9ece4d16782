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
from grid_sampling import finer, flipped, sample
from test_memory_rule import gib, memory_and_swap, shape_of

DATA = "/usr/lib/python3/dist-packages/nibabel/tests/data"
REAL = ["anatomical.nii", "functional.nii", "example4d.nii.gz", "example_nifti2.nii.gz",
        "standard.nii.gz", "reoriented_anat_moved.nii", "resampled_anat_moved.nii"]
MRTRIX_TYPES = {"int16": "Int16", "uint8": "UInt8", "float32": "Float32", "float64": "Float64",
                "int32": "Int32", "uint16": "UInt16", "int8": "Int8"}


def info_json(*paths, stats=False):
    proc = run("info", *paths, *(["-stats"] if stats else []), "--json")
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


PERCENTS = [0.5, 50, 99.5]


def numpy_percentiles(data):
    """numpy's default percentiles of the finite values, keyed as the JSON
    report keys them; None (null) for each when there is no finite value."""
    x = np.asarray(data, np.float64)
    x = x[np.isfinite(x)]
    values = np.percentile(x, PERCENTS).tolist() if x.size else [None] * 3
    return dict(zip(["0.5", "50", "99.5"], values))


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
    assert s["percentiles"] == numpy_percentiles(data)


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


def stats_json(*args):
    """The stats of each file (with the mask JSON names) of info -stats --json args."""
    proc = run("info", *args, "-stats", "--json")
    assert proc.returncode == 0, proc.stderr
    return [(f["stats"], f["stats_mask"]) for f in json.loads(proc.stdout)]


def numpy_stats(data, inside=None):
    """numpy's answer: every statistic over the voxels of every frame where the
    3-D selection inside holds (all without one), percentiles and range of the
    finite ones."""
    x = np.asarray(data, np.float64)
    if inside is not None:
        x = x[np.broadcast_to(inside.reshape(inside.shape + (1,) * (x.ndim - 3)), x.shape)]
    x = x.ravel()
    finite = x[np.isfinite(x)]
    return {"minimum": finite.min() if finite.size else None, "maximum": finite.max() if finite.size else None,
            "mean": pytest.approx(finite.mean(), rel=1e-12) if finite.size else None,
            "nonzero": int(np.count_nonzero(x)), "nonfinite": int(x.size - finite.size), "voxels": int(x.size),
            "percentiles": numpy_percentiles(finite)}


def random_volume(kind, rng):
    """Voxels of one kind of file, and how to store them (dtype, slope, inter)."""
    shape = (9, 8, 7)
    if kind == "int16":        # counted by value, negative values and ties
        return rng.integers(-300, 300, shape).astype(np.int16), np.int16, None
    if kind == "uint8 4-D":    # counted by value, every frame
        return rng.integers(0, 256, shape + (3,)).astype(np.uint8), np.uint8, None
    if kind == "int32":        # kept in its own type
        return rng.integers(-2**31, 2**31 - 1, shape, dtype=np.int64).astype(np.int32), np.int32, None
    if kind == "scaled int16":  # kept as doubles
        return rng.integers(-300, 300, shape).astype(np.int16), np.int16, (0.37, -12.5)
    data = rng.normal(100, 30, shape + (2,)).astype(np.float32)
    if kind == "float32 4-D with NaN":
        data.flat[rng.choice(data.size, 40, replace=False)] = np.nan
        data.flat[:3] = [np.inf, -np.inf, 0]
    return data, np.float32, None


KINDS = ["int16", "uint8 4-D", "int32", "scaled int16", "float32 4-D", "float32 4-D with NaN"]


@pytest.mark.parametrize("kind", KINDS)
def test_percentiles_are_numpys(tmp, kind):
    # The 0.5th, 50th and 99.5th percentile of the finite values of every
    # frame, scaled, exactly as numpy.percentile gives them; the text report
    # shows them in one line.
    data, dtype, scaling = random_volume(kind, np.random.default_rng(7))
    img = nib.Nifti1Image(data, OBLIQUE, dtype=dtype)
    if scaling:
        img.header.set_slope_inter(*scaling)
    nib.save(img, str(tmp / "a.nii.gz"))
    values = np.asarray(nib.load(str(tmp / "a.nii.gz")).dataobj, np.float64)
    [(s, mask)] = stats_json(tmp / "a.nii.gz")
    assert mask is None and s == numpy_stats(values)
    text = run("info", tmp / "a.nii.gz", "-stats").stdout
    line = next(line for line in text.splitlines() if line.startswith("  percentiles:  "))
    p = s["percentiles"]
    assert line == f"  percentiles:  0.5%: {p['0.5']:g}, 50%: {p['50']:g}, 99.5%: {p['99.5']:g}"


def mask_grid(grid, mask):
    """The mask (3-D) stored on OBLIQUE, on another grid that puts the same
    values at the same world positions, or on a grid shifted by a few voxels
    (no image voxel on a half step) that leaves part of the image outside its
    field."""
    if grid == "same grid":
        return mask, OBLIQUE
    if grid == "twice finer":
        return mask.repeat(2, 0).repeat(2, 1).repeat(2, 2), finer(OBLIQUE, 2)
    if grid == "flipped y":
        return flipped(mask, OBLIQUE, 1)
    moved = OBLIQUE.copy()
    moved[:3, 3] += OBLIQUE[:3, :3] @ [2.3, -1.7, 0.4]
    return mask, moved


@pytest.mark.parametrize("grid", ["same grid", "twice finer", "flipped y", "moved"])
@pytest.mark.parametrize("kind", ["int16", "float32 4-D with NaN"])
def test_mask_of_any_grid_selects_the_statistics_voxels(tmp, grid, kind):
    # Every statistic covers only the voxels whose world position falls, by
    # nearest voxel, on a mask voxel that is non-zero and not NaN (negative
    # counts); frame 0 of the mask serves every frame of the image. Several
    # images share the one mask and get what each gets alone.
    rng = np.random.default_rng(11)
    data, dtype, _ = random_volume(kind, rng)
    src = save(tmp / "a.nii", data, OBLIQUE, dtype=dtype)
    mask = rng.choice([0, 1, -2, np.nan], size=data.shape[:3], p=[0.4, 0.3, 0.1, 0.2]).astype(np.float32)
    mdata, maff = mask_grid(grid, mask)
    mpath = save(tmp / "m.nii.gz", np.stack([mdata, np.zeros_like(mdata)], axis=3), maff)  # frame 1 is not used
    on_image = sample(mdata, maff, data.shape[:3], OBLIQUE)
    inside = (on_image != 0) & ~np.isnan(on_image)
    assert 0 < inside.sum() < inside.size
    [(s, named)] = stats_json(src, "-mask", mpath)
    assert named == mpath and s == numpy_stats(data, inside)
    other = save(tmp / "b.nii", data[:, :, ::-1] * 2, OBLIQUE, dtype=dtype)
    assert stats_json(src, other, "-mask", mpath) == [(s, mpath)] + stats_json(other, "-mask", mpath)
    text = run("info", src, "-stats", "-mask", mpath).stdout
    assert f"\n  stats mask:   {mpath}\n  minimum:      " in text


def test_statistics_of_no_finite_voxel_are_nan(tmp):
    # A mask that holds no voxel, or voxels that are all NaN: no number to
    # give, nan in the text report and null in JSON, as for the mean.
    src = save(tmp / "a.nii", np.full((3, 3, 3), np.nan, np.float32))
    empty = save(tmp / "m.nii", np.zeros((3, 3, 3), np.uint8))
    ints = save(tmp / "i.nii", np.ones((3, 3, 3), np.int16))
    [(s, _)] = stats_json(src)
    assert s == numpy_stats(np.full((3, 3, 3), np.nan)) and s["nonfinite"] == 27
    [(s, _)] = stats_json(ints, "-mask", empty)
    assert s["voxels"] == 0 and s["percentiles"] == {"0.5": None, "50": None, "99.5": None}
    text = run("info", ints, "-stats", "-mask", empty).stdout
    assert "  mean:         nan\n  percentiles:  0.5%: nan, 50%: nan, 99.5%: nan\n" in text


@pytest.mark.parametrize("case", ["without -stats", "missing", "not an image", "truncated, same grid",
                                  "truncated, other grid", "truncated, two images"])
def test_mask_errors(tmp, case):
    # -mask needs -stats; a mask that cannot be read is one error naming it,
    # status 2, and no file is shown, however many were given.
    src = save(tmp / "a.nii", np.arange(27, dtype=np.int16).reshape(3, 3, 3))
    mask = tmp / "m.nii.gz"
    if case == "not an image":
        mask.write_bytes(b"not an image at all")
    elif case.startswith("truncated"):
        affine = np.eye(4) if case == "truncated, same grid" else np.diag([2.0, 2, 2, 1])
        good = save(tmp / "good.nii", np.ones((3, 3, 3, 2), np.uint8), affine)
        import gzip
        mask.write_bytes(gzip.compress(open(good, "rb").read()[:-5]))
    files = [src, src] if case == "truncated, two images" else [src]
    args = [*files, "-mask", mask] + ([] if case == "without -stats" else ["-stats"])
    for json_args in ([], ["--json"]):
        proc = run("info", *args, *json_args)
        if case == "without -stats":
            assert (proc.returncode, proc.stdout, proc.stderr) == (2, "", "info: error: -mask needs -stats\n")
            continue
        assert proc.returncode == 2 and proc.stdout in ("", "[]\n"), proc.stdout
        [line] = proc.stderr.splitlines()
        assert line.startswith(f"info: error: {mask}: "), line


def test_percentiles_refuse_more_values_than_memory_holds(tmp):
    # float32 voxels past the machine's memory and swap (a sparse file): their
    # values cannot be kept, which is an error naming the file before any
    # voxel is read or memory asked for (under AddressSanitizer too); the
    # header alone is still shown.
    voxels = memory_and_swap() // 4 + 1
    shape = shape_of(voxels)
    header = nib.Nifti1Header()
    header.set_data_dtype(np.float32)
    header.set_data_shape(shape)
    header["vox_offset"] = 352
    path = tmp / "huge.nii"
    with open(path, "wb") as f:
        f.write(header.binaryblock + b"\0" * 4)
        f.truncate(352 + 4 * int(np.prod(shape, dtype=np.uint64)))
    proc = run("info", path, "-stats")
    assert (proc.returncode, proc.stdout) == (2, ""), proc.stderr
    assert proc.stderr.startswith(f"info: error: {path}: percentiles of {int(np.prod(shape, dtype=np.uint64))} "
                                  "voxels need "), proc.stderr
    assert proc.stderr.endswith(", more than this machine has (" + gib(memory_and_swap()) +
                                " of memory and swap)\n"), proc.stderr
    assert run("info", path).returncode == 0


@pytest.mark.parametrize("dtype, slope, inter", [("uint8", 0, 0), ("int16", 0.5, -3.0), ("float32", 0, 0)])
def test_box_holds_frame_zeros_voxels_above_0_as_numpy_finds_them(tmp, dtype, slope, inter):
    # -box: the index box of frame 0's voxels above 0 after scaling (NaN
    # not above), frame 1 never counts; null when nothing is above 0.
    rng = np.random.default_rng(7)
    data = np.zeros((12, 9, 7, 2), dtype)
    data[3:8, 2:6, 1:5, 0] = rng.integers(0, 12, (5, 4, 4))
    data[..., 1] = 5
    if dtype == "float32":
        data[0, 0, 0, 0] = np.nan
    path = save(tmp / f"{dtype}.nii.gz", data, OBLIQUE, dtype=dtype, scl_slope=slope, scl_inter=inter)
    values = np.asarray(nib.load(path).dataobj, float)[..., 0]
    where = np.argwhere(values > 0)
    want = {"from": where.min(axis=0).tolist(), "to": where.max(axis=0).tolist()}
    proc = run("info", path, "-box", "--json")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)[0]["box"] == want
    both = json.loads(run("info", path, "-box", "-stats", "--json").stdout)[0]
    assert both["box"] == want and both["stats"]["voxels"] == data.size
    text = run("info", path, "-box").stdout
    assert f"box above 0:  x {want['from'][0]}..{want['to'][0]}, y {want['from'][1]}..{want['to'][1]}, " \
           f"z {want['from'][2]}..{want['to'][2]}" in text
    empty = save(tmp / "empty.nii", np.zeros((3, 4, 5), dtype), OBLIQUE)
    assert json.loads(run("info", empty, "-box", "--json").stdout)[0]["box"] is None
    assert "box above 0:  none" in run("info", empty, "-box").stdout
