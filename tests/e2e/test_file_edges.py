"""Files at the file system's edges lose nothing: a target that is not a
regular file and an output that is an input are refused before any work; a
.hdr/.img pair is never left as an old header over new voxels, whatever
fails and wherever the run is killed; a killed run leaves no temporary; a
file-size limit, a failing standard output and two nan runs on one file
change nothing they should not; info reads a pipe once."""
import fcntl
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import threading
import time

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, OBLIQUE, files_in, load, save

AS_ROOT = os.geteuid() == 0
TIMEOUT = 120  # only a guard against a run that hangs; nothing asserts on time


def run(tool, *args, **kwargs):
    return subprocess.run([NIMBO, tool, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT,
                          **kwargs)


def hidden(folder):
    """Temporaries (hidden names) left in a folder."""
    return sorted(n for n in os.listdir(folder) if n.startswith("."))


def scan(path, shape=(4, 4, 4), dtype=np.int16, affine=OBLIQUE):
    """A small scan whose values straddle 100 and 1000, some negative."""
    data = (np.arange(np.prod(shape)).reshape(shape) * 97 % 1500 - 20).astype(dtype)
    return save(path, data, affine, dtype=dtype), data.astype(np.float64)


def tree(folder):
    """Every entry under folder: file bytes, or the kind of anything else."""
    out = {}
    for name in sorted(os.listdir(folder)):
        full = os.path.join(folder, name)
        st = os.lstat(full)
        if stat.S_ISLNK(st.st_mode):
            out[name] = ("link", os.readlink(full))
        elif stat.S_ISREG(st.st_mode):
            with open(full, "rb") as f:
                out[name] = f.read()
        elif stat.S_ISDIR(st.st_mode):
            out[name] = ("folder", tree(full))
        else:
            out[name] = ("kind", stat.S_IFMT(st.st_mode), st.st_rdev)
    return out


def strace_available():
    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")


def strace_env():
    # LeakSanitizer cannot run under ptrace; in sanitizer builds it is left out.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    return env


# ---------------------------------------------------------------------------
# Targets that are not regular files


def device_node(path):
    """A private character device like /dev/null (replacing the real one
    would break the machine if a tool ever did)."""
    if not AS_ROOT:
        pytest.skip("needs root to make a device node")
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))


NOT_REGULAR = [
    # id, how the target is made (a function of the folder), the target's name
    ("fifo", lambda d: os.mkfifo(d / "out.nii"), "out.nii"),
    ("device", lambda d: device_node(d / "out.nii"), "out.nii"),
    ("link-to-device", lambda d: (device_node(d / "null"), os.symlink("null", d / "out.nii")), "out.nii"),
    ("link-to-fifo", lambda d: (os.mkfifo(d / "pipe"), os.symlink("pipe", d / "out.nii")), "out.nii"),
    ("pair-data-is-a-fifo", lambda d: os.mkfifo(d / "out.img"), "out.img"),
]


@pytest.mark.parametrize("tool", ["binarize", "nan"])
@pytest.mark.parametrize("case", NOT_REGULAR, ids=[c[0] for c in NOT_REGULAR])
def test_target_that_is_not_a_regular_file_is_refused(tmp, tool, case):
    """A device, a fifo or a link to either as the file a tool would replace
    is refused with status 2 before any work; it stays what it was."""
    _, make, named = case
    work = tmp / "work"
    work.mkdir()
    src, _ = scan(tmp / "in.nii")
    make(work)
    target = work / ("out.hdr" if named == "out.img" else "out.nii")
    before = tree(work)
    proc = run("binarize", src, target, 100) if tool == "binarize" else run("nan", target, 1000)
    assert proc.returncode == 2, (proc.returncode, proc.stderr)
    assert proc.stderr == f"{tool}: error: {work / named}: is not a regular file\n"
    assert "threshold" not in proc.stdout  # refused before any work
    assert tree(work) == before


# ---------------------------------------------------------------------------
# Outputs that are inputs


def pair_input(tmp):
    """An input .hdr/.img pair."""
    img = nib.Nifti1Pair(np.arange(64, dtype=np.int16).reshape(4, 4, 4), OBLIQUE)
    nib.save(img, tmp / "in.hdr")
    return tmp / "in.hdr"


SAME_FILE = [
    # id, tool, arguments (IN: the scan, MASK: a second input, OUT: output
    # name), the output file named, the input file named, setup(tmp)
    ("same-name", "binarize", ["IN", "IN", 1], "in.nii", "in.nii", None),
    ("symbolic-link", "binarize", ["IN", "OUT", 1], "out.nii", "in.nii",
     lambda t: os.symlink("in.nii", t / "out.nii")),
    ("hard-link", "binarize", ["IN", "OUT", 1], "out.nii", "in.nii", lambda t: os.link(t / "in.nii", t / "out.nii")),
    ("cube-fit-link", "cube-fit", ["IN", "OUT", 8, 0], "out.nii", "in.nii",
     lambda t: os.symlink(t / "in.nii", t / "out.nii")),
    ("second-input", "roi-cutout", ["IN", "MASK", "MASK"], "mask.nii", "mask.nii", None),
    ("fill-where-second", "fill-where", ["IN", "MASK", "MASK", 1, 0], "mask.nii", "mask.nii", None),
    ("pair-data-is-the-input", "binarize", ["IN", "OUT.hdr", 1], "out.img", "in.nii",
     lambda t: os.symlink("in.nii", t / "out.img")),
    ("pair-by-other-name", "binarize", ["PAIR", "in.img", 1], "in.hdr", "in.hdr", None),
    ("reference-copy-pair-data", "reference-copy", ["REF", "IN", "", "OUTDIR"], "outdir/ref.nii.img", "in.nii",
     lambda t: ((t / "outdir").mkdir(), os.symlink("../in.nii", t / "outdir/ref.nii.img"))),
    # Images given through options are inputs too.
    ("crop-mask-option", "crop", ["IN", "MASK", "-mask", "MASK"], "mask.nii", "mask.nii", None),
    ("normalize-mask-option-link", "normalize", ["IN", "OUT", "-mask", "MASK"], "out.nii", "mask.nii",
     lambda t: os.symlink("mask.nii", t / "out.nii")),
    ("conform-reference-hard-link", "conform", ["IN", "OUT", "-reference", "MASK"], "out.nii", "mask.nii",
     lambda t: os.link(t / "mask.nii", t / "out.nii")),
]


@pytest.mark.parametrize("case", SAME_FILE, ids=[c[0] for c in SAME_FILE])
def test_output_that_is_an_input_is_refused(tmp, case):
    """An output that is the same file as an input (same name, a link, a
    hard link, either file of a pair) is refused before any work, status 2,
    every file as it was."""
    _, tool, layout, out_name, in_name, setup = case
    scan(tmp / "in.nii")
    save(tmp / "mask.nii", np.ones((4, 4, 4), np.uint8), OBLIQUE, dtype=np.uint8)
    if "PAIR" in layout:
        pair_input(tmp)
    if "REF" in layout:
        nib.save(nib.Nifti1Pair(np.ones((4, 4, 4), np.int16), OBLIQUE), tmp / "ref.nii.hdr")
    if setup:
        setup(tmp)
    names = {"IN": tmp / "in.nii", "MASK": tmp / "mask.nii", "OUT": tmp / "out.nii", "OUT.hdr": tmp / "out.hdr",
             "PAIR": tmp / "in.hdr", "in.img": tmp / "in.img", "REF": tmp / "ref.nii.hdr", "OUTDIR": tmp / "outdir"}
    args = [names.get(a, a) if isinstance(a, str) else a for a in layout]
    before = tree(tmp)
    proc = run(tool, *args)
    assert proc.returncode == 2, (proc.returncode, proc.stderr)
    assert proc.stderr == (f"{tool}: error: {tmp / out_name}: is the same file as the input {tmp / in_name}; "
                           "give the output another name\n")
    assert tree(tmp) == before


# ---------------------------------------------------------------------------
# .hdr/.img pairs


def old_pair(folder):
    """An existing 3x3x3 int16 pair out.hdr/out.img that a 4x4x4 uint8
    result would replace: its header over the new voxels would read."""
    nib.save(nib.Nifti1Pair(np.full((3, 3, 3), 7, np.int16), np.eye(4)), folder / "out.hdr")
    return {name: (folder / name).read_bytes() for name in ("out.hdr", "out.img")}


def pair_state(folder, old, want):
    """'old' or 'new' when the pair is the old or the new one, 'refused' when
    both nimbo and nibabel refuse it; fails on a pair that reads as a mix."""
    names = [n for n in os.listdir(folder) if not n.startswith(".") and n.startswith("out.")]
    if sorted(names) == ["out.hdr", "out.img"] and all((folder / n).read_bytes() == old[n] for n in names):
        return "old"
    info = run("info", folder / "out.hdr")
    try:
        data = np.asarray(nib.load(str(folder / "out.hdr")).dataobj, dtype=np.float64)
    except Exception:  # nibabel refuses it
        data = None
    if info.returncode != 0 and data is None:
        return "refused"
    assert data is not None and info.returncode == 0, f"one reader takes a pair the other refuses: {info.stderr}"
    assert data.shape == want.shape and (data == want).all(), f"the pair reads as a mix of old and new: {names}"
    return "new"


def no_file_growth_beyond(limit, ignore_signal):
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        if ignore_signal:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return preexec


@pytest.mark.parametrize("fault", ["EFBIG", "EIO", "ENOSPC"])
def test_failed_header_write_keeps_the_old_pair(tmp, fault):
    """When the header of a pair cannot be written (a file-size limit the
    64-byte voxels fit in, an I/O error at its flush, a full disk at its
    write), the old pair stays whole: no new .img beside the old .hdr."""
    src, _ = scan(tmp / "in.nii")
    out = tmp / "out"
    out.mkdir()
    old = old_pair(out)
    cmd = [NIMBO, "binarize", str(src), str(out / "out.hdr"), "100"]
    if fault == "EFBIG":
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT,
                              preexec_fn=no_file_growth_beyond(256, True))
    else:
        strace_available()
        if fault == "EIO":  # the second fsync of a file is the header's (both come before any rename)
            inject = "fsync:error=EIO:when=2"
        else:  # the write of the header's bytes, found in a trace of the same run
            trace = tmp / "trace"
            subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=write", "-e", "write=all", *cmd],
                           capture_output=True, env=strace_env(), timeout=TIMEOUT, check=True)
            old = old_pair(out)
            index = header_write_index(trace)
            inject = f"write:error=ENOSPC:when={index}"
        proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={inject}", *cmd],
                              capture_output=True, text=True, env=strace_env(), timeout=TIMEOUT)
    assert proc.returncode == 2, (proc.returncode, proc.stderr)
    assert "binarize: error: " in proc.stderr and "out.hdr: write failed" in proc.stderr, proc.stderr
    assert {n: (out / n).read_bytes() for n in ("out.hdr", "out.img")} == old
    assert files_in(out) == ["out.hdr", "out.img"]


def header_write_index(trace):
    """Which write call (counted from 1) carries a NIfTI-1 header, in a trace
    written with -e write=all (hex dumps of every write)."""
    count, found = 0, None
    for line in trace.read_text().splitlines():
        if re.match(r"^\d+\s+write\(", line):
            count += 1
        elif found is None and re.match(r"^\s*\| 00000\s+5c 01 00 00", line):
            found = count
    assert found, "no header write in the trace"
    return found


COMMIT_CALLS = "fsync,unlink,unlinkat,rename,renameat,renameat2,link,linkat"


def commit_calls(cmd, trace):
    """The calls of a run that touch the files' names or flush them, as
    (name, how many of that name so far) in order."""
    subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", f"trace={COMMIT_CALLS}", *cmd],
                   capture_output=True, env=strace_env(), timeout=TIMEOUT, check=True)
    seen, calls = {}, []
    for line in trace.read_text().splitlines():
        m = re.match(r"^\d+\s+(\w+)\(", line)
        if m:
            seen[m.group(1)] = seen.get(m.group(1), 0) + 1
            calls.append((m.group(1), seen[m.group(1)]))
    return calls


def test_pair_killed_at_any_step_is_old_new_or_refused(tmp):
    """A run killed (SIGKILL) before each call that flushes or names the
    files of a pair leaves the old pair, the new pair, or a pair that nimbo
    and nibabel both refuse -- never the old header over the new voxels."""
    strace_available()
    src, data = scan(tmp / "in.nii")
    out = tmp / "out"
    out.mkdir()
    want = (data >= 100).astype(np.float64)
    cmd = [NIMBO, "binarize", str(src), str(out / "out.hdr"), "100"]
    old = old_pair(out)
    calls = commit_calls(cmd, tmp / "trace")
    assert pair_state(out, old, want) == "new"
    seen = set()
    for name, k in calls:
        for n in os.listdir(out):
            os.unlink(out / n)
        old = old_pair(out)
        proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                               f"inject={name}:signal=SIGKILL:when={k}", *cmd],
                              capture_output=True, text=True, env=strace_env(), timeout=TIMEOUT)
        assert proc.returncode in (-9, 128 + 9), (name, k, proc.returncode, proc.stderr)
        seen.add(pair_state(out, old, want))
    assert "old" in seen and "new" in seen, seen


# ---------------------------------------------------------------------------
# Killed runs


# Where the run is killed: its first write, the flush of each file written.
KILL_POINTS = [(ending, call, k) for ending in (".nii", ".nii.gz", ".hdr")
               for call, k in [("write", 1), ("fsync", 1)] + ([("fsync", 2)] if ending == ".hdr" else [])]


@pytest.mark.parametrize("ending, call, k", KILL_POINTS, ids=[f"{e}-{c}-{k}" for e, c, k in KILL_POINTS])
def test_killed_run_leaves_no_temporary(tmp, ending, call, k):
    """nan killed by SIGKILL while it writes or flushes its result leaves the
    file as it was and no temporary beside it."""
    strace_available()
    path, _ = scan(tmp / ("scan" + ending), shape=(40, 40, 40))
    before = tree(tmp)
    proc = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"inject={call}:signal=SIGKILL:when={k}",
                           NIMBO, "nan", path, "1000"], capture_output=True, text=True, env=strace_env(),
                          timeout=TIMEOUT)
    assert proc.returncode in (-9, 128 + 9), (proc.returncode, proc.stderr)
    assert hidden(tmp) == []
    assert tree(tmp) == before


# ---------------------------------------------------------------------------
# A file-size limit


@pytest.mark.parametrize("ending", [".nii", ".nii.gz", ".hdr"])
@pytest.mark.parametrize("tool", ["binarize", "nan"])
def test_file_size_limit_is_an_error(tmp, tool, ending):
    """Under a file-size limit (ulimit -f) the default SIGXFSZ does not end
    the tool: the write fails with "File too large", status 2, the old file
    stays and no temporary is left."""
    src, _ = scan(tmp / ("in" + ending), shape=(16, 16, 16))
    if tool == "nan":
        target, args = tmp / ("in" + ending), [tmp / ("in" + ending), 1000]
    else:
        target, args = tmp / ("out" + ending), [src, tmp / ("out" + ending), 100]
        scan(target, shape=(2, 2, 2))
    before = tree(tmp)
    proc = subprocess.run([NIMBO, tool, *map(str, args)], capture_output=True, text=True, timeout=TIMEOUT,
                          preexec_fn=no_file_growth_beyond(64, False))
    assert proc.returncode == 2, (proc.returncode, proc.stderr)
    data_file = str(target)[:-4] + ".img" if ending == ".hdr" else str(target)
    assert proc.stderr.splitlines()[-1] == f"{tool}: error: {data_file}: write failed: File too large", proc.stderr
    assert hidden(tmp) == []
    assert tree(tmp) == before


# ---------------------------------------------------------------------------
# nan runs on one file take turns


def waiting_for_lock(pid):
    """Whether process pid waits for a file lock (/proc/locks marks waiters with ->)."""
    with open("/proc/locks") as f:
        return any("->" in line and f" {pid} " in line for line in f)


def cleaned(values, threshold):
    return np.where(np.isnan(values) | (np.abs(values) > threshold) | (values < 0), 0, values)


def test_nan_waits_for_a_run_on_the_same_file(tmp):
    """While another process holds the file's lock (as a running nan does),
    nan waits; when that process has replaced the file, nan cleans the new
    file, so neither run's cleaning is lost."""
    path, _ = scan(tmp / "scan.nii.gz")
    fd = os.open(path, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    proc = subprocess.Popen([NIMBO, "nan", path, "1000"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + TIMEOUT
        while not waiting_for_lock(proc.pid) and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert proc.poll() is None and waiting_for_lock(proc.pid), "nan did not wait for the lock"
        # The first run's result replaces the file, then the lock goes.
        newer = np.arange(64, dtype=np.float32).reshape(4, 4, 4) * 40 - 100
        save(tmp / "next.nii.gz", newer, OBLIQUE, dtype=np.float32)
        os.replace(tmp / "next.nii.gz", path)
    finally:
        os.close(fd)
        out, err = proc.communicate(timeout=TIMEOUT)
    assert (proc.returncode, err) == (0, ""), err
    got, affine, _ = load(path)
    np.testing.assert_array_equal(got, cleaned(newer.astype(np.float64), 1000))
    assert files_in(tmp) == ["scan.nii.gz"]


def test_two_nan_runs_both_count(tmp):
    """Two nan runs started together on one file, thresholds 1000 and 500,
    both succeed and the file holds both cleanings."""
    rng = np.random.default_rng(3)
    values = rng.normal(500, 600, size=(64, 64, 32)).astype(np.float32)
    path = save(tmp / "scan.nii", values, OBLIQUE, dtype=np.float32)
    for _ in range(4):
        save(path, values, OBLIQUE, dtype=np.float32)
        runs = [subprocess.Popen([NIMBO, "nan", path, t], stderr=subprocess.PIPE, text=True)
                for t in ("1000", "500")]
        for r in runs:
            assert r.wait(timeout=TIMEOUT) == 0, r.stderr.read()
        got, _, _ = load(path)
        np.testing.assert_array_equal(got, cleaned(values.astype(np.float64), 500))


# ---------------------------------------------------------------------------
# A failing standard output


STDOUT_CASES = [
    # tool, arguments (IN: the scan, OUT: the output), whether it prints
    ("binarize", ["IN", "OUT", 100], True),
    ("widen-field", ["IN", "OUT", "-x", 1], True),
    ("reference-copy", ["IN", "IN2", "_copy", "DIR"], True),
    ("hemi-split", ["IN", "OUT"], False),
    ("nan", ["OUT", 1000], False),
]


@pytest.mark.parametrize("existing", [False, True], ids=["new", "existing"])
@pytest.mark.parametrize("case", STDOUT_CASES, ids=[c[0] for c in STDOUT_CASES])
def test_failing_standard_output_writes_nothing(tmp, case, existing):
    """With standard output on a full device, a tool that prints fails with
    status 2 before its output is put in place: a new output is not created,
    an existing one not changed, no temporary left. A tool that prints
    nothing is not hindered."""
    tool, layout, prints = case
    src, _ = scan(tmp / "in.nii")
    scan(tmp / "in2.nii", shape=(5, 4, 3))
    out = tmp / ("in_copy.nii" if tool == "reference-copy" else "out.nii")
    if tool == "nan":
        scan(out)
    elif existing:
        out.write_bytes(b"the previous result")
    names = {"IN": src, "IN2": tmp / "in2.nii", "OUT": out, "DIR": tmp}
    args = [names.get(a, a) if isinstance(a, str) else a for a in layout]
    before = tree(tmp)
    with open("/dev/full", "w") as full:
        proc = subprocess.run([NIMBO, tool, *map(str, args)], stdout=full, stderr=subprocess.PIPE, text=True,
                              timeout=TIMEOUT)
    if prints:
        assert proc.returncode == 2, (proc.returncode, proc.stderr)
        assert proc.stderr == f"{tool}: error: standard output: write failed\n"
        assert tree(tmp) == before
    else:
        assert (proc.returncode, proc.stderr) == (0, "")
        assert nib.load(str(out)).shape[:3] == (4, 4, 4)
        assert hidden(tmp) == []


# ---------------------------------------------------------------------------
# info on a pipe


@pytest.mark.parametrize("ending", [".nii", ".nii.gz"])
@pytest.mark.parametrize("options", [[], ["-stats"], ["--json"]], ids=["plain", "stats", "json"])
def test_info_reads_a_fifo_once(tmp, options, ending):
    """info on a fifo reads what is written into it once and describes it
    (it used to open the path twice and wait forever for a second writer)."""
    path, data = scan(tmp / ("scan" + ending))
    content = open(path, "rb").read()
    fifo = tmp / ("pipe" + ending)
    os.mkfifo(fifo)

    def feed():
        try:
            with open(fifo, "wb") as f:
                f.write(content)
        except BrokenPipeError:  # the reader may stop after the header
            pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    try:
        proc = run("info", fifo, *options)
    finally:
        if writer.is_alive():  # unblock the writer of a run that failed early
            os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
        writer.join(TIMEOUT)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    assert "4, 4, 4" in proc.stdout if options == ["--json"] else "grid:         4 x 4 x 4, 1 frame" in proc.stdout
    if options == ["-stats"]:
        assert f"non-zero:     {np.count_nonzero(data)} of 64 voxels" in proc.stdout
