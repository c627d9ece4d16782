"""Provenance in every output: each tool that writes an image carries its
primary input's descrip and a comment extension (code 6) with the input's
history and one line for its own step, `nimbo <version> <tool> <arguments>`,
quoted so the line runs again when pasted into a shell. The extension area
follows the NIfTI rules in every format (.nii, .nii.gz, .hdr/.img, NIfTI-2),
nibabel and mrinfo read the files, foreign and malformed extensions are
skipped without reading voxels from the wrong place, the history is bounded,
and `nimbo info` shows it."""
import gzip
import json
import os
import shlex
import shutil
import struct
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, declarations, load, run, valid_value

DECLARATIONS = declarations()
VERSION = subprocess.run([NIMBO, "--version"], capture_output=True, text=True).stdout.split()[1]
WRITERS = sorted(t for t, d in DECLARATIONS.items()
                 if any(a["kind"] in ("output-image", "in-place-image", "folder") for a in d["arguments"]))
# The primary input, whose descrip and history an output carries: the first
# input image, but for reference-copy, whose output holds the second input's
# values (the reference gives only the grid).
PRIMARY = {"reference-copy": 2}
VALID = {"integer": "4", "real": "1.5", "text": "_x"}
EARLIER = "nimbo 0.0.9 nan 'first step.nii' 4000"
VOXELS_IN_FIXTURE = 60


# ---- helpers -------------------------------------------------------------

def layout(path):
    """What the bytes of a header file say: {version, vox_offset, flag,
    extensions: [(esize, ecode, content)], size}; for a pair, of the .hdr."""
    data = open(path, "rb").read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    e = "<" if struct.unpack("<i", data[:4])[0] in (348, 540) else ">"
    n = struct.unpack(e + "i", data[:4])[0]
    vox = struct.unpack(e + "f", data[108:112])[0] if n == 348 else struct.unpack(e + "q", data[168:176])[0]
    out = {"version": 1 if n == 348 else 2, "vox_offset": vox, "flag": data[n:n + 4], "extensions": [],
           "size": len(data)}
    end = int(vox) if vox else len(data)
    at = n + 4
    while out["flag"][:1] == b"\x01" and at + 8 <= end:
        esize, ecode = struct.unpack(e + "ii", data[at:at + 8])
        out["extensions"].append((esize, ecode, data[at + 8:at + esize]))
        at += esize
    return out


def history_of(path):
    """The history lines of a file as nibabel reads its comment extensions."""
    lines = []
    for ext in nib.load(str(path)).header.extensions:
        if ext.get_code() == 6:
            lines += [l for l in ext.get_content().rstrip(b"\0").decode().split("\n") if l]
    return lines


def descrip_of(path):
    return bytes(nib.load(str(path)).header["descrip"].item())


def fixture(path, descrip=b"scan of site A", comments=(EARLIER,), foreign=True, data=None, cls=nib.Nifti1Image):
    """A 3 x 4 x 5 int16 image (labels 0..4) with descrip, comment extensions
    and a foreign (AFNI, code 4) extension, written by nibabel."""
    if data is None:
        data = (np.arange(60, dtype=np.int16).reshape(3, 4, 5) % 5)
    img = cls(data, OBLIQUE)
    img.header["descrip"] = descrip
    for text in comments:
        img.header.extensions.append(nib.nifti1.Nifti1Extension(6, (text + "\n").encode()))
    if foreign:
        img.header.extensions.append(nib.nifti1.Nifti1Extension(4, b"<AFNI_attributes ni_form='x'/>"))
    nib.save(img, str(path))
    return str(path)


def check_layout(path, expect_lines):
    """The NIfTI rules for the extension area, checked on the bytes."""
    lay = layout(path)
    assert lay["flag"] == b"\x01\x00\x00\x00", lay["flag"]
    assert [code for _, code, _ in lay["extensions"]] == [6], lay["extensions"]
    esize, _, content = lay["extensions"][0]
    assert esize % 16 == 0 and esize >= 16, esize
    assert content.rstrip(b"\0").decode().split("\n")[:-1] == expect_lines
    assert content.endswith(b"\0")
    header = 348 if lay["version"] == 1 else 540
    if str(path).endswith((".hdr", ".img")):
        assert lay["vox_offset"] == 0 and lay["size"] == header + 4 + esize
    else:
        assert lay["vox_offset"] == header + 4 + esize, (lay["vox_offset"], esize)
        assert lay["vox_offset"] % 16 == 0
    return lay


def mrinfo_stderr(path):
    """mrinfo's standard error for a file (it must read it: status 0)."""
    proc = subprocess.run(["mrinfo", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    return proc.stderr


def step_words(line):
    """A history line as a shell splits it."""
    return shlex.split(line)


def command_for(tool, folder):
    """(arguments, output path, [input paths]) of a run of tool; file names
    hold spaces and $ so that quoting matters. Input k (from 1) has descrip
    "input k" and history line "made k"."""
    args, inputs, output = [], [], None
    for a in DECLARATIONS[tool]["arguments"]:
        kind = a["kind"]
        if kind == "input-image":
            k = len(inputs) + 1
            path = fixture(folder / f"in put${k}.nii", descrip=f"input {k}".encode(),
                           comments=(EARLIER, f"made {k}"))
            inputs.append(path)
            args.append(path)
        elif kind == "in-place-image":
            path = fixture(folder / "stack in place.nii", descrip=b"input 1", comments=(EARLIER, "made 1"))
            inputs.append(path)
            args.append(path)
            output = path
        elif kind == "output-image":
            output = str(folder / "out put.nii")
            args.append(output)
        elif kind == "folder":
            (folder / "out dir").mkdir(exist_ok=True)
            args.append(str(folder / "out dir"))
        elif kind == "text" and tool == "reorient":
            args.append("LPS")
        elif kind in VALID:
            args.append(valid_value(kind, a["limits"], VALID[kind]))
    if tool == "reference-copy":  # <folder>/<reference name><suffix><extension>
        output = str(folder / "out dir" / "in put$1_x.nii")
    return args, output, inputs


# ---- every tool ------------------------------------------------------------

def test_every_image_writing_tool_is_covered():
    # The table below runs over every tool whose declaration has an output
    # image, an in-place image or an output folder (reference-copy): all of
    # them but the advisers, info and snapshot.
    assert len(WRITERS) >= 14, WRITERS
    assert not {"info", "snapshot", "advise-slab", "advise-spacing"} & set(WRITERS)


@pytest.mark.parametrize("tool", WRITERS)
def test_every_tool_writes_descrip_and_history(tmp, tool):
    # The output carries the primary input's descrip and history, then one
    # line for this step that a shell splits back into the command line;
    # the extension area follows the rules; nibabel and mrinfo read it.
    args, output, inputs = command_for(tool, tmp)
    proc = run(tool, *args)
    assert proc.returncode == 0, proc.stderr
    k = PRIMARY.get(tool, 1)
    assert descrip_of(output) == f"input {k}".encode()
    history = history_of(output)
    assert history[:-1] == [EARLIER, f"made {k}"], history
    assert history[-1].startswith(f"nimbo {VERSION} {tool} ")
    assert step_words(history[-1]) == ["nimbo", VERSION, tool, *args], history[-1]
    check_layout(output, history)
    if shutil.which("mrinfo"):
        assert mrinfo_stderr(output) == ""


def test_a_pasted_history_line_runs_the_step_again(tmp, monkeypatch):
    # The last history line, pasted into a shell in the same folder (nimbo
    # on PATH), runs the same step: same voxels, same history. A line of
    # another version still runs, with a note on standard error.
    monkeypatch.chdir(tmp)
    fixture(tmp / "it's a scan.nii")
    run("cube-fit", "it's a scan.nii", "my $cube (1).nii.gz", 6, 1, check=True)
    first = load(tmp / "my $cube (1).nii.gz")[0]
    line = history_of(tmp / "my $cube (1).nii.gz")[-1]
    os.remove(tmp / "my $cube (1).nii.gz")
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(NIMBO)) + os.pathsep + os.environ["PATH"])
    proc = subprocess.run(["sh", "-c", line], capture_output=True, text=True, env=env)
    assert (proc.returncode, proc.stderr) == (0, ""), (line, proc.stderr)
    np.testing.assert_array_equal(load(tmp / "my $cube (1).nii.gz")[0], first)
    assert history_of(tmp / "my $cube (1).nii.gz") == [EARLIER, line]

    older = line.replace(f"nimbo {VERSION} ", "nimbo 0.0.1 ", 1)
    proc = subprocess.run(["sh", "-c", older], capture_output=True, text=True, env=env)
    assert proc.returncode == 0
    assert proc.stderr == f"nimbo: note: the step was recorded by nimbo 0.0.1; this is nimbo {VERSION}\n"


@pytest.mark.parametrize("name", [
    "tab\there.nii",
    "it's a \"scan\" \\ $x.nii",
    "two\nlines.nii",
    "50% \x1b[2J\r.nii",
    "-dash\t.nii",
    "caf\u00e9 \udcff.nii",  # the byte 0xff: not UTF-8
])
def test_dash_replays_a_history_line_whatever_the_names_hold(tmp, monkeypatch, name):
    # A tab, a quote, a line end, an escape, a leading dash or a byte that is
    # not UTF-8 in the names: the step is still one printable line, and
    # dash, the plainest POSIX shell, runs it again with the same names.
    monkeypatch.chdir(tmp)
    src, out = os.fsencode(name), os.fsencode(name[:-4] + " out.nii")
    os.rename(fixture(tmp / "in.nii"), src)
    proc = subprocess.run([NIMBO, "binarize", "--", src, out, "2"], capture_output=True)
    assert proc.returncode == 0, proc.stderr
    first = load(out.decode(errors="surrogateescape"))[0]
    line = history_of(out.decode(errors="surrogateescape"))[-1]
    assert line.isprintable(), line
    os.remove(out)
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(NIMBO)) + os.pathsep + os.environ["PATH"])
    proc = subprocess.run(["dash", "-c", line], capture_output=True, env=env)
    assert proc.returncode == 0, (line, proc.stderr)
    assert sorted(os.listdir(b".")) == sorted([src, out])
    np.testing.assert_array_equal(load(out.decode(errors="surrogateescape"))[0], first)
    assert history_of(out.decode(errors="surrogateescape"))[-1] == line


def test_in_place_rewrites_add_a_line_each(tmp):
    # nan replaces its input: each run adds its step to the file's history.
    path = fixture(tmp / "scan.nii", comments=())
    run("nan", path, 3, check=True)
    run("nan", path, 2, check=True)
    assert history_of(path) == [f"nimbo {VERSION} nan {path} 3", f"nimbo {VERSION} nan {path} 2"]
    assert descrip_of(path) == b"scan of site A"


# ---- formats -------------------------------------------------------------

FORMATS = [".nii", ".nii.gz", ".hdr", ".img"]


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("ext", FORMATS)
@pytest.mark.parametrize("tool", ["binarize", "widen-field"])
def test_extension_area_in_every_format(tmp, tool, ext, version):
    # Streamed (binarize) and whole-volume (widen-field) writes, NIfTI-1 and
    # NIfTI-2 (a side over 32767), each file type: flag {1,0,0,0}, one
    # comment extension of a size in 16s, vox_offset right after it (0 for
    # a pair, whose .hdr holds the extension and whose .img only voxels);
    # nibabel reads voxels, descrip and history.
    if version == 1:
        data = np.arange(60, dtype=np.int16).reshape(3, 4, 5) % 5
        src = fixture(tmp / "in.nii", data=data)
    else:
        data = (np.arange(32768, dtype=np.int16) % 5).reshape(32768, 1, 1)
        src = fixture(tmp / "in.nii", data=data, cls=nib.Nifti2Image)
    out = tmp / ("out" + ext)
    extra = [1] if tool == "binarize" else []
    run(tool, src, out, *extra, check=True)
    got = load(out)[0]
    np.testing.assert_array_equal(got, (data >= 1).astype(float) if tool == "binarize" else data)
    hdr = out.with_suffix(".hdr") if ext in (".hdr", ".img") else out
    lines = [EARLIER, f"nimbo {VERSION} {tool} {src} {out}" + (" 1" if extra else "")]
    lay = check_layout(hdr, lines)
    assert lay["version"] == version
    assert history_of(out) == lines
    assert descrip_of(out) == b"scan of site A"
    if ext in (".hdr", ".img"):
        stored = nib.load(str(out)).get_data_dtype().itemsize
        assert os.path.getsize(out.with_suffix(".img")) == data.size * stored
    elif shutil.which("mrinfo"):
        # mrinfo 3.0 prints an error line for every NIfTI-2 file, nibabel's
        # too; ours must add nothing to what it says of nibabel's own file.
        reference = tmp / ("ref" + ext)
        nib.save(nib.load(str(out)).__class__(got.astype(np.uint8), nib.load(str(out)).affine), str(reference))
        assert mrinfo_stderr(out).replace(str(out), "F") == mrinfo_stderr(reference).replace(str(reference), "F")


# ---- foreign and malformed extension areas ----------------------------------

VOXELS = np.arange(24, dtype=np.int16).reshape(2, 3, 4)


def ext_bytes(esize, ecode, content, e="<", length=None):
    """An extension's bytes: esize and ecode, content padded with NULs to
    esize - 8 bytes, or to length when given (an esize that lies)."""
    body = content.ljust(max(0, esize - 8) if length is None else length, b"\0")
    return struct.pack(e + "ii", esize, ecode) + body


def raw_nifti(path, area, vox_offset, endian="<"):
    """A .nii (or .nii.gz) of VOXELS whose header is nibabel's, then area
    (flag and extensions, as given), then zeros up to vox_offset, then the
    voxels."""
    header = nib.Nifti1Header(endianness=endian)
    header.set_data_shape(VOXELS.shape)
    header.set_data_dtype(np.int16)
    header["vox_offset"] = vox_offset
    header["magic"] = b"n+1"
    header.set_qform(np.eye(4), code=1)
    block = header.binaryblock + area
    assert len(block) <= vox_offset
    block += b"\0" * (vox_offset - len(block))
    block += VOXELS.astype(endian + "i2").tobytes(order="F")
    if str(path).endswith(".gz"):
        block = gzip.compress(block)
    open(path, "wb").write(block)
    return str(path)


FLAG = b"\x01\0\0\0"
AREAS = [
    # (name, area bytes, vox_offset, history lines read)
    ("no flag", b"\0\0\0\0", 352, []),
    ("flag without room", FLAG, 352, []),
    ("vox_offset 348, inside the flag", b"", 348, []),
    ("foreign only", FLAG + ext_bytes(32, 4, b"<AFNI/>"), 384, []),
    ("another program's comment", FLAG + ext_bytes(48, 6, b"converted by x\r\nsecond line\n"), 400,
     ["converted by x", "second line"]),
    ("foreign, then comment", FLAG + ext_bytes(16, 40, b"\xff" * 8) + ext_bytes(16, 6, b"ok\n"), 384, ["ok"]),
    ("esize not a multiple of 16", FLAG + ext_bytes(20, 6, b"odd\n"), 372, ["odd"]),
    ("esize beyond vox_offset", FLAG + ext_bytes(4096, 6, b"lost\n", length=8), 400, []),
    ("negative esize", FLAG + ext_bytes(-16, 6, b"x" * 8), 400, []),
    ("esize 0", FLAG + ext_bytes(0, 6, b""), 400, []),
    ("garbage", FLAG + b"\xff" * 40, 400, []),
    ("padding past the extensions", FLAG + ext_bytes(16, 6, b"pad\n"), 1024, ["pad"]),
]


@pytest.mark.parametrize("ext", [".nii", ".nii.gz"])
@pytest.mark.parametrize("name, area, vox_offset, lines", AREAS, ids=[a[0] for a in AREAS])
def test_foreign_and_malformed_extensions_are_skipped(tmp, name, area, vox_offset, lines, ext):
    # The voxels are found at vox_offset whatever lies before them; comments
    # become history, anything else is passed over; nothing fails. Through
    # a whole read (nan), a streamed one (binarize) and info.
    src = raw_nifti(tmp / ("in" + ext), area, vox_offset)
    run("binarize", src, tmp / "mask.nii", 10, check=True)
    np.testing.assert_array_equal(load(tmp / "mask.nii")[0], (VOXELS >= 10).astype(float))
    assert history_of(tmp / "mask.nii") == lines + [f"nimbo {VERSION} binarize {src} {tmp / 'mask.nii'} 10"]
    proc = run("info", src, "--json")
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout)[0]["history"] == lines
    run("nan", src, 20, check=True)
    np.testing.assert_array_equal(load(src)[0], np.where(VOXELS > 20, 0, VOXELS))
    assert history_of(src) == lines + [f"nimbo {VERSION} nan {src} 20"]


def test_big_endian_extensions_are_read(tmp):
    # esize and ecode are in the file's byte order.
    area = FLAG + ext_bytes(48, 6, b"from a big-endian machine\n", e=">")
    src = raw_nifti(tmp / "be.nii", area, 400, endian=">")
    run("widen-field", src, tmp / "out.nii", "-x", "1", check=True)
    assert history_of(tmp / "out.nii")[0] == "from a big-endian machine"
    np.testing.assert_array_equal(load(tmp / "out.nii")[0][1:-1], VOXELS)


# ---- bounds ------------------------------------------------------------------

def test_history_keeps_the_newest_100_lines(tmp):
    # 150 earlier lines: the newest 99 are kept, then this step.
    src = fixture(tmp / "long.nii", comments=["\n".join(f"step {i}" for i in range(150))])
    run("binarize", src, tmp / "out.nii.gz", 1, check=True)
    history = history_of(tmp / "out.nii.gz")
    assert len(history) == 100
    assert history[0] == "step 51" and history[-2] == "step 149"
    assert history[-1].split()[2] == "binarize"


def test_history_stays_within_16_kib(tmp):
    # Long lines: the oldest go first so that the text stays within 16 KiB,
    # run after run, and the newest line is always this step.
    src = fixture(tmp / "wide.nii", comments=["\n".join(c * 3000 for c in "abcdefghij")])
    for threshold in range(4000, 4008):
        run("nan", src, threshold, check=True)
        text = b"".join(c for _, code, c in layout(src)["extensions"] if code == 6).rstrip(b"\0")
        assert len(text) <= 16 * 1024, len(text)
        history = history_of(src)
        assert history[-1] == f"nimbo {VERSION} nan {src} {threshold}"
        assert history[0][0] in "fghij" and len(history[0]) == 3000, history[0][:10]
    assert os.path.getsize(src) <= 352 + 16 * 1024 + 16 + VOXELS_IN_FIXTURE * 2


@pytest.mark.parametrize("descrip, written", [
    (b"d" * 80, b"d" * 79),
    (b"e" * 78 + "\u00e9".encode() + b"x", b"e" * 78),
    (b"short", b"short"),
    (b"", b""),
])
@pytest.mark.parametrize("tool", ["binarize", "cube-fit"])
def test_descrip_is_cut_to_79_bytes_at_a_character(tmp, tool, descrip, written):
    # The field holds 80 bytes; a written one keeps a closing NUL and never
    # splits a UTF-8 character.
    src = fixture(tmp / "in.nii", descrip=descrip)
    run(tool, src, tmp / "out.nii", 1, *([1] if tool == "cube-fit" else []), check=True)
    assert descrip_of(tmp / "out.nii") == written


# ---- info ------------------------------------------------------------------

def test_info_shows_descrip_and_history(tmp):
    # Text: the descrip, then the history one line each (or "none"); JSON:
    # "descrip" and "history" as a list.
    src = fixture(tmp / "in.nii", comments=())
    run("binarize", src, tmp / "m ask.nii", 1, check=True)
    text = run("info", tmp / "m ask.nii", src, check=True).stdout
    step = f"nimbo {VERSION} binarize {src} '{tmp / 'm ask.nii'}' 1"
    assert f'  descrip:      "scan of site A"\n  history:      {step}\n' in text
    assert text.count("  history:      none\n") == 1
    files = json.loads(run("info", tmp / "m ask.nii", src, "--json", check=True).stdout)
    assert [(f["descrip"], f["history"]) for f in files] == [("scan of site A", [step]), ("scan of site A", [])]

    run("nan", tmp / "m ask.nii", 5, check=True)
    text = run("info", tmp / "m ask.nii", check=True).stdout
    assert f"  history:      {step}\n                nimbo {VERSION} nan '{tmp / 'm ask.nii'}' 5\n" in text
