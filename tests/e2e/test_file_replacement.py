"""Replacing files as users rely on it: modes kept, links written through,
read-only files refused, no temporary left by a signal, pairs replaced
header last; and NIfTI-2 files written for wide grids and read in either
byte order."""
import contextlib
import os
import re
import shutil
import stat
import subprocess
import tempfile

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, load, run, save

NOBODY = 65534


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def hidden(folder):
    """Temporaries (hidden names) left in a folder."""
    return [n for n in os.listdir(folder) if n.startswith(".")]


def scan(path, dtype=np.int16):
    """A small oblique scan whose values straddle 100 and 1000."""
    data = (np.arange(4 * 3 * 2).reshape(4, 3, 2) * 97 % 1500).astype(dtype)
    return save(path, data, OBLIQUE, dtype=dtype), data.astype(np.float64)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o604], ids=["0600", "0640", "0604"])
def test_replaced_output_keeps_its_mode(tmp, mode):
    """binarize over an existing output keeps that file's permission bits."""
    src, data = scan(tmp / "in.nii")
    out = tmp / "out.nii"
    out.write_bytes(b"the previous result")
    os.chmod(out, mode)
    proc = run("binarize", src, out, 100)
    assert proc.returncode == 0, proc.stderr
    assert mode_of(out) == mode, f"expected mode {mode:o}, got {mode_of(out):o}"
    got, _, _ = load(out)
    np.testing.assert_array_equal(got, (data >= 100).astype(float))
    assert hidden(tmp) == []


def test_nan_in_place_keeps_the_mode(tmp):
    """nan rewriting its input in place keeps the file's mode (0600 stays 0600)."""
    path, data = scan(tmp / "scan.nii")
    os.chmod(path, 0o600)
    proc = run("nan", path, 1000)
    assert proc.returncode == 0, proc.stderr
    assert mode_of(path) == 0o600, f"expected mode 600, got {mode_of(path):o}"
    got, _, _ = load(path)
    np.testing.assert_array_equal(got, np.where(data > 1000, 0, data))


def test_new_output_takes_the_umask(tmp):
    """A new output gets 0666 less the umask, as a plain create would."""
    src, _ = scan(tmp / "in.nii")
    old = os.umask(0o027)
    try:
        proc = run("binarize", src, tmp / "new.nii", 100)
    finally:
        os.umask(old)
    assert proc.returncode == 0, proc.stderr
    assert mode_of(tmp / "new.nii") == 0o640, f"got {mode_of(tmp / 'new.nii'):o}"


@pytest.mark.parametrize("tool", ["binarize", "nan"])
def test_link_is_written_through(tmp, tool):
    """A symbolic link at the output stays a link; the file it names (through
    a relative chain into another folder) is replaced, also by nan in place."""
    (tmp / "data").mkdir()
    (tmp / "links").mkdir()
    real = tmp / "data" / "scan.nii"
    src, data = scan(tmp / "in.nii")
    shutil.copy(src, real)
    os.chmod(real, 0o600)
    os.symlink("../data/scan.nii", tmp / "links" / "middle.nii")
    os.symlink("middle.nii", tmp / "links" / "scan.nii")
    link = tmp / "links" / "scan.nii"
    if tool == "nan":
        proc = run("nan", link, 1000)
        want = np.where(data > 1000, 0, data)
    else:
        proc = run("binarize", src, link, 100)
        want = (data >= 100).astype(float)
    assert proc.returncode == 0, proc.stderr
    assert os.readlink(link) == "middle.nii"
    assert os.readlink(tmp / "links" / "middle.nii") == "../data/scan.nii"
    got, affine, _ = load(real)
    np.testing.assert_array_equal(got, want)
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-5)
    assert mode_of(real) == 0o600
    assert sorted(os.listdir(tmp / "data")) == ["scan.nii"]
    assert sorted(os.listdir(tmp / "links")) == ["middle.nii", "scan.nii"]


def test_dangling_link_gets_its_file(tmp):
    """A link whose file does not exist yet is written through: the file is
    created where the link points."""
    src, data = scan(tmp / "in.nii")
    (tmp / "data").mkdir()
    os.symlink("data/mask.nii.gz", tmp / "mask.nii.gz")
    proc = run("binarize", src, tmp / "mask.nii.gz", 100)
    assert proc.returncode == 0, proc.stderr
    assert os.path.islink(tmp / "mask.nii.gz")
    got, _, _ = load(tmp / "data" / "mask.nii.gz")
    np.testing.assert_array_equal(got, (data >= 100).astype(float))


@contextlib.contextmanager
def shared_folder():
    """A folder that the unprivileged user can enter and write."""
    folder = tempfile.mkdtemp(prefix="nimbo-replace-")
    os.chmod(folder, 0o777)
    try:
        yield folder
    finally:
        shutil.rmtree(folder)


def run_as_nobody(tool, *args):
    return subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                           NIMBO, tool, *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("tool", ["binarize", "nan"])
def test_read_only_target_is_refused(tool):
    """A read-only (0444) target, for a user who may not write it, is refused
    with status 2 and "permission denied"; the file stays as it was and no
    temporary is left (root would be allowed, so the tool runs as nobody)."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to run as another user")
    with shared_folder() as folder:
        src, _ = scan(os.path.join(folder, "in.nii"))
        os.chmod(src, 0o644)
        target = os.path.join(folder, "out.nii" if tool == "binarize" else "in.nii")
        if tool == "binarize":
            with open(target, "wb") as f:
                f.write(b"the previous result")
        os.chmod(target, 0o444)
        with open(target, "rb") as f:
            before = f.read()
        args = [src, target, 100] if tool == "binarize" else [target, 1000]
        proc = run_as_nobody(tool, *args)
        assert proc.returncode == 2, (proc.returncode, proc.stderr)
        assert proc.stderr.strip() == f"{tool}: error: {target}: permission denied", proc.stderr
        with open(target, "rb") as f:
            assert f.read() == before
        assert mode_of(target) == 0o444
        assert hidden(folder) == []


def strace(*args):
    """Runs nimbo under strace with the given options; skips without strace."""
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    # LeakSanitizer cannot run under ptrace; in sanitizer builds it is left out.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return subprocess.run(["strace", "-f", "-qq", *args], capture_output=True, text=True, env=env)


def test_sigterm_during_a_write_leaves_no_temporary(tmp):
    """SIGTERM arriving while the written file is still a temporary (here as
    it is flushed to disk, just before the rename) ends the tool, removes the
    temporary and leaves the old output as it was."""
    src, _ = scan(tmp / "in.nii")
    out = tmp / "out.nii.gz"
    out.write_bytes(b"the previous result")
    proc = strace("-o", str(tmp / "trace"), "-e", "trace=fsync", "-e", "inject=fsync:signal=SIGTERM",
                  NIMBO, "binarize", str(src), str(out), "100")
    assert proc.returncode in (-15, 128 + 15), (proc.returncode, proc.stderr)
    assert out.read_bytes() == b"the previous result"
    assert sorted(os.listdir(tmp)) == ["in.nii", "out.nii.gz", "trace"]


def test_pair_is_flushed_whole_then_replaced_header_last(tmp):
    """A .hdr/.img pair replacing an old one: both new files are flushed to
    disk before any name changes; then the old header is removed, the voxels
    are put in place and the new header last, the folder flushed after each
    step."""
    src, data = scan(tmp / "in.nii")
    assert run("binarize", src, tmp / "out.hdr", 500).returncode == 0  # the old pair
    log = tmp / "trace"
    proc = strace("-o", str(log), "-e", "trace=fsync,unlink,unlinkat,rename,renameat,renameat2,link,linkat",
                  NIMBO, "binarize", str(src), str(tmp / "out.hdr"), "100")
    assert proc.returncode == 0, proc.stderr
    calls = [line.split(None, 1)[1] for line in log.read_text().splitlines() if "(" in line]
    first_change = next(i for i, c in enumerate(calls) if not c.startswith("fsync("))
    assert first_change == 2, f"expected both files flushed before any name changes: {calls}"

    def step(pattern):
        """Where the call that makes a name final happens; the folder is flushed next."""
        at = next((i for i, c in enumerate(calls) if re.match(pattern, c)), None)
        assert at is not None, f"no {pattern} in {calls}"
        assert at + 1 < len(calls) and calls[at + 1].startswith("fsync("), f"no fsync after {calls[at]}"
        return at

    removed = step(r'unlink(at)?\(.*"[^"]*/out\.hdr".*\) = 0$')
    voxels = step(r'(rename|renameat2?|linkat)\(.*"[^"]*/out\.img"(, \w+)?\) = 0$')
    header = step(r'(rename|renameat2?|linkat)\(.*"[^"]*/out\.hdr"(, \w+)?\) = 0$')
    assert removed < voxels < header, calls
    got, _, _ = load(tmp / "out.hdr")
    np.testing.assert_array_equal(got, (data >= 100).astype(float))
    assert hidden(tmp) == []


def test_wide_grid_is_written_as_nifti2(tmp):
    """A grid with a side beyond NIfTI-1's 32767 (40000 x 1 x 1) is written as
    NIfTI-2 with the right voxels and affine."""
    values = (np.arange(40000) % 1500).astype(np.float32).reshape(40000, 1, 1)
    values[7, 0, 0] = np.nan
    img = nib.Nifti2Image(values, OBLIQUE)
    nib.save(img, tmp / "wide.nii")
    proc = run("nan", tmp / "wide.nii", 1000)
    assert proc.returncode == 0, proc.stderr
    back = nib.load(tmp / "wide.nii")
    assert isinstance(back, nib.Nifti2Image)
    assert back.shape == (40000, 1, 1)
    want = np.where(np.isnan(values) | (values > 1000), 0, values).astype(np.float64)
    np.testing.assert_array_equal(np.asarray(back.dataobj, dtype=np.float64), want)
    np.testing.assert_allclose(back.affine, OBLIQUE, atol=1e-6)
    for ext in (".nii.gz", ".hdr"):
        out = tmp / ("mask" + ext)
        proc = run("binarize", tmp / "wide.nii", out, 500)
        assert proc.returncode == 0, proc.stderr
        back = nib.load(out)
        assert back.header.sizeof_hdr == 540, ext
        np.testing.assert_array_equal(np.asarray(back.dataobj, dtype=np.float64).ravel(),
                                      (want.ravel() >= 500).astype(float))
        np.testing.assert_allclose(back.affine, OBLIQUE, atol=1e-6)


@pytest.mark.parametrize("dtype", [">f4", ">i2", ">f8", ">u2"])
def test_big_endian_nifti2_is_read(tmp, dtype):
    """A big-endian NIfTI-2 file is read with the right voxels and affine."""
    values = (np.arange(5 * 4 * 3).reshape(5, 4, 3) * 37 % 1100).astype(dtype)
    header = nib.Nifti2Header(endianness=">")
    img = nib.Nifti2Image(values, OBLIQUE, header=header)
    img.set_data_dtype(dtype)
    nib.save(img, tmp / "big.nii")
    with open(tmp / "big.nii", "rb") as f:
        assert f.read(4) == (540).to_bytes(4, "big")  # really big-endian
    proc = run("nan", tmp / "big.nii", 1000)
    assert proc.returncode == 0, proc.stderr
    got, affine, _ = load(tmp / "big.nii")
    want = values.astype(np.float64)
    np.testing.assert_array_equal(got, np.where(want > 1000, 0, want))
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


@pytest.mark.parametrize("no_sync, flushed", [(None, True), ("1", False), ("0", True)])
def test_no_sync_leaves_scratch_files_unflushed_but_atomic(tmp, no_sync, flushed):
    """NIMBO_NO_SYNC=1 (for scratch files) flushes neither the file nor its
    folder, and starts no early writeback; the file is still written under a
    temporary and put in place, with the same voxels."""
    src, _ = scan(tmp / "in.nii")
    assert run("binarize", src, tmp / "want.nii", 100).returncode == 0
    env = {"NIMBO_NO_SYNC": no_sync} if no_sync is not None else {}
    log = tmp / "trace"
    old = dict(os.environ)
    os.environ.update(env)
    try:
        proc = strace("-o", str(log), "-e", "trace=fsync,fdatasync,sync_file_range,linkat,rename,renameat2",
                      NIMBO, "binarize", str(src), str(tmp / "out.nii"), "100")
    finally:
        os.environ.clear()
        os.environ.update(old)
    assert proc.returncode == 0, proc.stderr
    calls = [line.split(None, 1)[1] for line in log.read_text().splitlines() if "(" in line]
    syncs = [c for c in calls if c.startswith(("fsync(", "fdatasync(", "sync_file_range("))]
    assert bool(syncs) == flushed, calls
    assert any(c.startswith(("linkat(", "rename")) for c in calls), calls
    np.testing.assert_array_equal(np.asarray(nib.load(tmp / "out.nii").dataobj),
                                  np.asarray(nib.load(tmp / "want.nii").dataobj))
