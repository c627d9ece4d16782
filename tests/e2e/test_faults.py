"""Hostile files never crash a tool and a failed run changes nothing: every
tool that reads an image meets the fault corpus in every input position, and
every tool that writes one meets a missing, read-only or full output folder.
Each failure exits with status 2, prints one line on standard error naming
the file and the reason, and leaves every file byte for byte as it was."""
import contextlib
import gzip
import math
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import tempfile

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, declarations

# The tools of the source tree, one file each.
TOOL_SOURCES = pathlib.Path(__file__).resolve().parents[2] / "tools"
BUILT = sorted(p.stem for p in TOOL_SOURCES.glob("*.cpp"))

# The arguments of each tool, from its declaration: "IN" is an image it
# reads, "OUT.<ending>" a file it writes, "OUTDIR" the folder it writes into;
# other texts are valid values.
SLOTS = {"input-image": "IN", "in-place-image": "IN", "output-image": "OUT.nii",
         "output-picture": "OUT.png", "folder": "OUTDIR", "integer": "1", "real": "1", "text": "_x"}
DECLARATIONS = declarations()
TOOLS = {tool: [SLOTS[a["kind"]] for a in decl["arguments"]] for tool, decl in DECLARATIONS.items()}
# Images given through an option (normalize's -mask) meet the corpus too.
for tool, decl in DECLARATIONS.items():
    for option in decl["options"]:
        if option["kind"] == "input-image":
            TOOLS[tool] += [option["name"], "IN"]
# A word from a tool's own vocabulary; info with -stats, so that it reads the voxels too.
if "reorient" in TOOLS:
    TOOLS["reorient"][2] = "LPS"
if "frame" in TOOLS:
    TOOLS["frame"][2] = "0"
if "info" in TOOLS:
    TOOLS["info"].append("-stats")
AS_ROOT = os.geteuid() == 0
NOBODY = 65534

# NIfTI-1 header fields the corpus edits: byte offset and struct format.
FIELDS = {
    "sizeof_hdr": (0, "i"), "dim": (40, "8h"), "datatype": (70, "h"), "bitpix": (72, "h"),
    "pixdim": (76, "8f"), "vox_offset": (108, "f"), "qform_code": (252, "h"),
    "sform_code": (254, "h"), "quatern_b": (256, "f"), "qoffset_x": (268, "f"),
    "srow_x": (280, "4f"), "srow_y": (296, "4f"), "srow_z": (312, "4f"), "magic": (344, "4s"),
}


def valid_bytes(shape=(4, 5, 6), dtype=np.int16):
    """A small label-like volume (labels 0..3) with an oblique geometry."""
    data = (np.arange(np.prod(shape)).reshape(shape) % 4).astype(dtype)
    img = nib.Nifti1Image(data, OBLIQUE)
    img.header.set_qform(OBLIQUE, 1)
    img.header.set_sform(OBLIQUE, 1)
    return img.to_bytes()


def patch(raw, **fields):
    """raw with header fields replaced (little-endian, as nibabel writes here)."""
    out = bytearray(raw)
    for name, value in fields.items():
        offset, fmt = FIELDS[name]
        values = value if isinstance(value, (list, tuple)) else [value]
        struct.pack_into("<" + fmt, out, offset, *values)
    return bytes(out)


def gz(raw):
    return gzip.compress(raw, mtime=0)


def flip(raw, index):
    out = bytearray(raw)
    out[index] ^= 0xFF
    return bytes(out)


def nifti2_overflow():
    """A NIfTI-2 header whose data end lies past 2**64 bytes."""
    img = nib.Nifti2Image(np.zeros((2, 2, 2), np.float64), np.eye(4))
    hdr = img.header
    hdr["dim"] = [3, 2**31 - 1, 2**30, 1, 1, 1, 1, 1]
    hdr["vox_offset"] = 2**33 + 544
    return hdr.binaryblock + b"\0" * 16


def nifti2_huge_voxel():
    """A NIfTI-2 sform whose voxel is so large that the grid centre lies
    beyond the range of doubles."""
    img = nib.Nifti2Image(np.zeros((2, 5, 2), np.uint8), np.eye(4))
    raw = bytearray(img.to_bytes())
    struct.pack_into("<i", raw, 344, 0)  # qform_code
    struct.pack_into("<d", raw, 440, 1e308)  # srow_y[1]
    return bytes(raw)


V = valid_bytes()
VGZ = gz(V)
NAN, INF = math.nan, math.inf

# One row per hostile file: id, file name, content (bytes, or a function of
# the path that makes the file), the reason the message must hold, and the
# name of the file the message names when it is not the one given.
CORPUS = [
    ("empty", "x.nii", b"", "file too short for a NIfTI header", None),
    ("truncated-header", "x.nii", V[:200], "truncated header (200 of 348 bytes)", None),
    ("truncated-data", "x.nii", V[:-10], "truncated: the voxel data need 240 bytes from byte 352, the file holds "
     "230 of them", None),
    ("truncated-data-gz", "x.nii.gz", gz(V[:-10]), "truncated: voxel data end after", None),
    ("truncated-gzip", "x.nii.gz", VGZ[:len(VGZ) // 2], "truncated", None),
    ("gzip-bad-crc", "x.nii.gz", flip(VGZ, len(VGZ) - 8), "CRC mismatch", None),
    ("gzip-bad-length", "x.nii.gz", flip(VGZ, len(VGZ) - 4), "CRC mismatch or wrong length", None),
    ("gzip-bad-stream", "x.nii.gz", VGZ[:10] + b"\xff" * 64, "corrupt gzip data", None),
    ("gzip-not-nifti", "x.nii.gz", gz(b"subject,age\n" * 40), "not a NIfTI file", None),
    ("gzip-claims-too-much", "x.nii.gz", gz(patch(V, dim=[3, 32767, 32767, 32767, 1, 1, 1, 1])),
     f"truncated or corrupt: the voxel data need {32767**3 * 2} bytes from byte 352, more than the file's "
     f"{len(gz(patch(V, dim=[3, 32767, 32767, 32767, 1, 1, 1, 1])))} compressed bytes can hold", None),
    ("wrong-magic", "x.nii", patch(V, magic=b"n+3\0"), "bad magic", None),
    ("sizeof-hdr-wrong", "x.nii", patch(V, sizeof_hdr=350), "sizeof_hdr is 350", None),
    ("byte-swapped-garbage", "x.nii", bytes(range(256)) * 2, "not a NIfTI file", None),
    ("byte-order-mixed", "x.nii", struct.pack(">i", 348) + V[4:], "dim[0] is 768", None),
    ("dim-zero", "x.nii", patch(V, dim=[3, 4, 0, 6, 1, 1, 1, 1]), "dim[2] is 0", None),
    ("dim-negative", "x.nii", patch(V, dim=[3, 4, 5, -6, 1, 1, 1, 1]), "dim[3] is -6", None),
    ("dim0-zero", "x.nii", patch(V, dim=[0, 4, 5, 6, 1, 1, 1, 1]), "dim[0] is 0", None),
    ("dim0-eight", "x.nii", patch(V, dim=[8, 4, 5, 6, 1, 1, 1, 1]), "dim[0] is 8", None),
    ("dim0-negative", "x.nii", patch(V, dim=[-1, 4, 5, 6, 1, 1, 1, 1]), "dim[0] is -1", None),
    ("datatype-complex", "x.nii", patch(V, datatype=32, bitpix=64), "unsupported datatype 32", None),
    ("datatype-unknown", "x.nii", patch(V, datatype=999), "unsupported datatype 999", None),
    ("bitpix-mismatch", "x.nii", patch(V, bitpix=8), "bitpix 8 does not match datatype int16", None),
    ("pixdim-nan", "x.nii", patch(V, pixdim=[1, NAN, 1, 1, 1, 1, 1, 1]), "pixdim[1] is nan", None),
    ("pixdim-inf", "x.nii", patch(V, pixdim=[1, 1, 1, INF, 1, 1, 1, 1]), "pixdim[3] is inf", None),
    ("quatern-nan", "x.nii", patch(V, quatern_b=NAN), "qform holds a value that is not finite", None),
    ("qoffset-inf", "x.nii", patch(V, qoffset_x=-INF), "qform holds a value that is not finite", None),
    ("srow-nan", "x.nii", patch(V, srow_y=[0, NAN, 0, 0]), "sform holds a value that is not finite", None),
    ("srow-inf", "x.nii", patch(V, srow_z=[0, 0, 1, INF]), "sform holds a value that is not finite", None),
    ("sform-singular", "x.nii", patch(V, srow_x=[1, 0, 0, 0], srow_y=[2, 0, 0, 0],
                                      srow_z=[0, 0, 1, 0]), "matrix is singular", None),
    ("srow-out-of-range", "x.nii", nifti2_huge_voxel(), "image-to-world matrix is out of range", None),
    ("vox-offset-in-header", "x.nii", patch(V, vox_offset=100.0), "lies inside the header", None),
    ("vox-offset-nan", "x.nii", patch(V, vox_offset=NAN), "vox_offset is nan", None),
    ("vox-offset-beyond-file", "x.nii", patch(V, vox_offset=1e12),
     f"truncated: the voxel data start at byte {int(np.float32(1e12))} (vox_offset), the file holds {len(V)} "
     "bytes", None),
    ("dims-beyond-file", "x.nii", patch(V, dim=[3, 32767, 32767, 32767, 1, 1, 1, 1]),
     f"truncated: the voxel data need {32767**3 * 2} bytes from byte 352, the file holds 240 of them", None),
    ("dims-overflow", "x.nii", nifti2_overflow(), "image size overflows", None),
    ("directory", "x.nii", os.mkdir, "is a directory", None),
    ("missing", "x.nii", None, "No such file or directory", None),
    ("pair-without-data", "x.nii.hdr", patch(V, magic=b"ni1\0", vox_offset=0.0),
     "No such file or directory", "x.nii.img"),
]


def make(path, content):
    if callable(content):
        content(str(path))
    elif content is not None:
        path.write_bytes(content)


def snapshot_tree(folder):
    """Every file under folder with its bytes (hidden temporaries included)."""
    tree = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, folder)
            tree[rel] = None if os.path.isdir(full) else file_state(full)
    return tree


def file_state(path):
    """Bytes of a file; size and time stamp for big (sparse) or unreadable ones."""
    st = os.stat(path)
    if st.st_size <= 1 << 20 and os.access(path, os.R_OK):
        with open(path, "rb") as f:
            return f.read()
    return (st.st_size, st.st_mtime_ns)


def run_tool(tool, args, user=None, preexec=None):
    return subprocess.run([NIMBO, tool, *map(str, args)], capture_output=True, text=True,
                          user=user, preexec_fn=preexec, restore_signals=preexec is None)


def fill_args(layout, bad_slot, bad, good, out_dir):
    """The tool's arguments with the hostile file in input slot bad_slot."""
    args, slot = [], 0
    for a in layout:
        if a == "IN":
            args.append(bad if slot == bad_slot else good)
            slot += 1
        elif a.startswith("OUT."):
            args.append(out_dir / ("out" + a[3:]))
        elif a == "OUTDIR":
            args.append(out_dir)
        else:
            args.append(a)
    return args


def assert_refused(proc, tool, path, reason):
    assert proc.returncode == 2, (proc.returncode, proc.stderr)
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith(f"{tool}: error: {path}: "), lines[0]
    assert not lines[0].startswith(f"{tool}: error: {path}: {path}: "), lines[0]  # named once
    assert reason.lower() in lines[0].lower(), lines[0]


def test_every_built_tool_is_in_the_table():
    """Every tool file is built into nimbo and has its arguments listed here,
    so none escapes the corpus."""
    assert BUILT, f"no tools in {TOOL_SOURCES}"
    assert [t for t in BUILT if t not in TOOLS] == []


# Options whose values are images: each form meets the corpus in every
# input position too.
OPTION_FORMS = {"conform -reference": ("conform", ["IN", "OUT.nii", "-reference", "IN"]),
                "crop -mask": ("crop", ["IN", "OUT.nii", "-mask", "IN"])}
LAYOUTS = {**{tool: (tool, layout) for tool, layout in TOOLS.items()},
           **{form: v for form, v in OPTION_FORMS.items() if v[0] in TOOLS}}
INPUT_CASES = [(form, slot) for form, (tool, layout) in LAYOUTS.items() if tool in BUILT
               for slot in range(layout.count("IN"))]


@pytest.mark.parametrize("case", CORPUS, ids=[c[0] for c in CORPUS])
@pytest.mark.parametrize("tool, slot", INPUT_CASES, ids=[f"{t}-{s + 1}" for t, s in INPUT_CASES])
def test_hostile_input_is_refused(tmp_path, tool, slot, case):
    """The hostile file, in any input position, is refused and nothing is written."""
    tool, layout = LAYOUTS[tool]
    _, name, content, reason, named = case
    in_dir, out_dir = tmp_path / "in", tmp_path / "out"
    in_dir.mkdir()
    out_dir.mkdir()
    good = in_dir / "ok.nii"
    good.write_bytes(V)
    bad = in_dir / name
    make(bad, content)
    before = snapshot_tree(tmp_path)
    proc = run_tool(tool, fill_args(layout, slot, bad, good, out_dir))
    assert_refused(proc, tool, in_dir / (named or name), reason)
    assert snapshot_tree(tmp_path) == before


def test_inflating_stops_at_the_image(tmp_path):
    """A .nii.gz whose payload runs on far past the voxel data is inflated
    only as far as the image needs: a bad CRC at the end of 8 MiB of trailing
    bytes is never reached, and the voxels read are those of the image."""
    if "binarize" not in BUILT:
        pytest.skip("binarize is not built")
    long = gz(V + bytes(8 << 20))
    src = tmp_path / "long.nii.gz"
    src.write_bytes(flip(long, len(long) - 8))
    proc = run_tool("binarize", [src, tmp_path / "out.nii", "2"])
    assert proc.returncode == 0, proc.stderr
    expected = np.asarray(nib.Nifti1Image.from_bytes(V).dataobj) >= 2
    assert (np.asarray(nib.load(str(tmp_path / "out.nii")).dataobj) == expected).all()


@contextlib.contextmanager
def shared_folder():
    """A folder that another user can enter (pytest's own folder is private)."""
    folder = tempfile.mkdtemp(prefix="nimbo-faults-")
    os.chmod(folder, 0o755)
    try:
        yield folder
    finally:
        subprocess.run(["chmod", "-R", "u+rwX", folder], check=False)
        shutil.rmtree(folder)


def as_other_user():
    """Run arguments under which file permissions apply (root ignores them)."""
    return {"user": NOBODY} if AS_ROOT else {}


@pytest.mark.parametrize("tool, slot", INPUT_CASES, ids=[f"{t}-{s + 1}" for t, s in INPUT_CASES])
def test_unreadable_input_is_refused(tool, slot):
    """A file the user may not read is refused (run as nobody when we are root)."""
    tool, layout = LAYOUTS[tool]
    with shared_folder() as folder:
        base = pathlib.Path(folder)
        out_dir = base / "out"
        out_dir.mkdir()
        os.chmod(out_dir, 0o777)
        good = base / "ok.nii"
        good.write_bytes(V)
        os.chmod(good, 0o644)
        bad = base / "x.nii"
        bad.write_bytes(V)
        os.chmod(bad, 0o000)
        before = snapshot_tree(folder)
        proc = run_tool(tool, fill_args(layout, slot, bad, good, out_dir), **as_other_user())
        assert_refused(proc, tool, bad, "Permission denied")
        assert snapshot_tree(folder) == before


# ---------------------------------------------------------------------------
# Output faults

WRITERS = [t for t in BUILT if t in TOOLS and any(a.startswith("OUT") for a in TOOLS[t])]


def output_args(tool, good, folder):
    """The tool's arguments writing into folder, and the file it would write."""
    folder = pathlib.Path(folder)
    args = fill_args(TOOLS[tool], -1, None, good, folder)
    layout = TOOLS[tool]
    if "OUTDIR" in layout:  # reference-copy: <folder>/<reference stem><suffix><extension>
        return args, os.path.join(str(folder), "ok" + args[2] + ".nii")
    out = next(a for a in layout if a.startswith("OUT."))
    return args, os.path.join(str(folder), "out" + out[3:])


def assert_untouched(proc, tool, target, reason, folders, before):
    assert_refused(proc, tool, target, reason)
    assert [snapshot_tree(f) for f in folders] == before


@pytest.mark.parametrize("tool", WRITERS)
def test_missing_output_folder(tmp_path, tool):
    """An output folder that does not exist is reported and nothing is written."""
    good = tmp_path / "ok.nii"
    good.write_bytes(V)
    args, target = output_args(tool, good, tmp_path / "missing")
    before = [snapshot_tree(tmp_path)]
    proc = run_tool(tool, args)
    assert_untouched(proc, tool, target, "folder does not exist", [tmp_path], before)


@pytest.mark.parametrize("tool", WRITERS)
def test_read_only_output_folder(tool):
    """A folder the user may not write to keeps its files as they were."""
    with shared_folder() as folder:
        good = os.path.join(folder, "ok.nii")
        with open(good, "wb") as f:
            f.write(V)
        out = os.path.join(folder, "ro")
        os.mkdir(out)
        args, target = output_args(tool, good, out)
        with open(target, "wb") as f:
            f.write(b"the previous result")
        os.chmod(out, 0o555)
        before = [snapshot_tree(folder)]
        proc = run_tool(tool, args, **as_other_user())
        assert_untouched(proc, tool, target, "permission denied", [folder], before)


def test_nan_in_read_only_folder_keeps_the_file():
    """nan cannot replace a stack in a read-only folder; the stack stays as it was."""
    if "nan" not in BUILT:
        pytest.skip("nan is not built")
    with shared_folder() as folder:
        stack = os.path.join(folder, "ro", "stack.nii")
        os.mkdir(os.path.dirname(stack))
        with open(stack, "wb") as f:
            f.write(V)
        os.chmod(stack, 0o666)
        os.chmod(os.path.dirname(stack), 0o555)
        before = [snapshot_tree(folder)]
        proc = run_tool("nan", [stack, "1"], **as_other_user())
        assert_untouched(proc, "nan", stack, "permission denied", [folder], before)


@pytest.fixture
def full_folder(tmp_path):
    """A folder on a full file system: a tiny tmpfs filled up when one can be
    mounted, else a folder where the tool runs with a file size limit of 0
    (write then fails with EFBIG instead of ENOSPC)."""
    folder = tmp_path / "full"
    folder.mkdir()
    mounted = AS_ROOT and subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=64k", "nimbo-full", str(folder)],
        capture_output=True).returncode == 0
    try:
        yield folder, mounted
    finally:
        if mounted:
            subprocess.run(["umount", str(folder)], check=True)


def fill_up(folder):
    fd = os.open(os.path.join(folder, "filler"), os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"\0" * 4096) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)


def no_file_growth():
    import resource
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)


@pytest.mark.parametrize("tool", WRITERS + ["nan"])
def test_full_disk_keeps_files(tmp_path, full_folder, tool):
    """A write that runs out of space keeps the previous file and leaves no
    temporary; on a full file system an image (whose size is known) is
    refused before it is written, a picture when its write fails."""
    if tool not in BUILT:
        pytest.skip(f"{tool} is not built")
    folder, mounted = full_folder
    good = tmp_path / "ok.nii"
    good.write_bytes(V)
    if tool == "nan":
        target = str(folder / "stack.nii")
        args = [target, "1"]
        with open(target, "wb") as f:
            f.write(V)
    else:
        args, target = output_args(tool, good, folder)
        with open(target, "wb") as f:
            f.write(b"the previous result")
    if mounted:
        fill_up(folder)
    before = [snapshot_tree(tmp_path)]
    proc = run_tool(tool, args, preexec=None if mounted else no_file_growth)
    if not mounted:
        reason = "write failed: File too large"
    else:
        reason = "write failed: No space left on device" if tool == "snapshot" else "free on its file system"
    assert_untouched(proc, tool, target, reason, [tmp_path], before)


# reference-copy refuses to replace its own inputs (see test_command_lines.py).
SAME_PATH = [t for t in WRITERS if t not in ("snapshot", "reference-copy")]


@pytest.mark.parametrize("tool", SAME_PATH)
def test_output_over_input_is_refused(tmp_path, tool):
    """An output path equal to an input path is refused before any work:
    status 2, one line naming both, every file as it was."""
    path = tmp_path / "img.nii"
    path.write_bytes(V)
    os.link(path, tmp_path / "keep.nii")  # a second name for the file
    args = [a if a != "_x" else "" for a in fill_args(TOOLS[tool], -1, None, path, tmp_path)]
    args = [path if str(a).startswith(str(tmp_path / "out.")) else a for a in args]
    before = snapshot_tree(tmp_path)
    proc = run_tool(tool, args)
    assert_refused(proc, tool, path, f"is the same file as the input {path}")
    assert snapshot_tree(tmp_path) == before


def test_nan_replaces_the_stack_whole(tmp_path):
    """nan's in-place rewrite puts a new file in place; the old one is never half-written."""
    if "nan" not in BUILT:
        pytest.skip("nan is not built")
    path = tmp_path / "stack.nii"
    path.write_bytes(V)
    os.link(path, tmp_path / "keep.nii")
    proc = run_tool("nan", [path, "2"])
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "keep.nii").read_bytes() == V
    assert sorted(os.listdir(tmp_path)) == ["keep.nii", "stack.nii"]
    data = np.asarray(nib.load(str(path)).dataobj)
    expected = np.asarray(nib.Nifti1Image.from_bytes(V).dataobj)
    assert (data == np.where(expected > 2, 0, expected)).all()
