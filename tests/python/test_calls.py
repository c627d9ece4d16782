"""Tool functions as a caller meets them: arguments, errors with the tool's
message, provenance, scratch files, and calls from several threads."""
import errno
import glob
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import nimbo
from conftest import OBLIQUE, cli, label_data, read, same_values, scan_data, write


@pytest.fixture
def scan(tmp_path):
    return write(tmp_path / "scan.nii.gz", scan_data(), dtype=np.int16)


@pytest.fixture
def scratch(tmp_path, monkeypatch):
    folder = tmp_path / "scratch"
    folder.mkdir()
    monkeypatch.setenv("NIMBO_SCRATCH", str(folder))
    return folder


def test_positional_keyword_and_short_names_agree(scan):
    img = nimbo.load(scan)
    a = nimbo.cube_fit(img, 8, 1)
    b = nimbo.cube_fit(img, isotropic_3d_voxel_grid_size=8, interpolation_mode=1)
    c = nimbo.cube_fit(img, size=8, interpolation=1)
    assert same_values(a.array, b.array) and same_values(a.array, c.array)


@pytest.mark.parametrize("call,message", [
    (lambda img: nimbo.binarize(img), "missing required argument: 'threshold'"),
    (lambda img: nimbo.binarize(img, threshold="100"), "threshold must be a number"),
    (lambda img: nimbo.cube_fit(img, size=8.5, interpolation=1), "must be an integer"),
    (lambda img: nimbo.binarize(img, 1, 2), "takes 2 positional arguments"),
    (lambda img: nimbo.binarize(img, treshold=3), "unexpected keyword argument 'treshold'"),
    (lambda img: nimbo.binarize(np.zeros((2, 2, 2)), threshold=3), "must be a nimbo.Image"),
    (lambda img: nimbo.widen_field(img, x=(1, 2)), "takes 1 value(s), not 2"),
])
def test_wrong_python_arguments_raise_type_error(scan, call, message):
    with pytest.raises(TypeError) as e:
        call(nimbo.load(scan))
    assert message in str(e.value)


# (tool, arguments by name, the same by number): an integer argument whose
# declaration names its values takes a name in place of the number.
NAMED = [
    ("cube_fit", dict(size=9, interpolation="nearest"), dict(size=9, interpolation=0)),
    ("cube_fit", dict(size=9, interpolation_mode="linear"), dict(size=9, interpolation_mode=1)),
    ("square_frame", dict(mode="square"), dict(mode=2)),
    ("square_frame", dict(mode="cubic"), dict(mode=3)),
]


@pytest.mark.parametrize("tool,by_name,by_number", NAMED)
def test_named_integer_values_take_their_names(scan, tool, by_name, by_number):
    img = nimbo.load(scan)
    named, numbered = nimbo.tools[tool](img, **by_name), nimbo.tools[tool](img, **by_number)
    assert named.shape == numbered.shape and same_values(named.array, numbered.array)
    assert np.array_equal(named.affine, numbered.affine)


def test_unknown_name_of_an_integer_value_is_refused(scan):
    with pytest.raises(ValueError) as e:
        nimbo.cube_fit(scan, size=9, interpolation="cubic")
    assert str(e.value) == "interpolation_mode must be one of nearest, linear (or its number), not 'cubic'"


def test_tool_error_raises_the_message_the_tool_prints(scan, tmp_path, scratch):
    proc = cli("cube-fit", scan, tmp_path / "o.nii.gz", 0, 1)
    with pytest.raises(nimbo.Error) as e:
        nimbo.cube_fit(scan, size=0, interpolation=1)
    assert str(e.value) == proc.stderr.strip()
    assert isinstance(e.value, ValueError) and not isinstance(e.value, OSError)
    assert e.value.tool == "cube-fit"
    assert os.listdir(scratch) == []  # the call's files are gone


def test_file_faults_raise_os_errors_naming_the_file(tmp_path, scan):
    missing = str(tmp_path / "missing.nii.gz")
    with pytest.raises(nimbo.FileNotFound) as e:
        nimbo.binarize(missing, threshold=1)
    assert str(e.value) == cli("binarize", missing, tmp_path / "o.nii", 1).stderr.strip()
    assert isinstance(e.value, FileNotFoundError) and e.value.filename == missing
    with pytest.raises(nimbo.FileError) as e:
        nimbo.binarize(scan, threshold=1, output_image=str(tmp_path / "no" / "o.nii"))
    assert str(e.value).endswith("no/o.nii: folder does not exist")
    os.chmod(tmp_path, 0o500)
    try:
        if os.geteuid() != 0:
            with pytest.raises(nimbo.PermissionDenied):
                nimbo.binarize(scan, threshold=1, output_image=str(tmp_path / "o.nii"))
    finally:
        os.chmod(tmp_path, 0o700)


@pytest.fixture
def faulty(tmp_path, monkeypatch):
    """A folder of files that calls fail on, as the working folder: scan.nii.gz,
    a folder named folder.nii, text.nii (no NIfTI), pair.hdr without its
    pair.img, read-only ro/, and "a\nb.nii" (a name with a line end)."""
    monkeypatch.chdir(tmp_path)
    write("scan.nii.gz", scan_data(), dtype=np.int16)
    write("a\nb.nii", scan_data(), dtype=np.int16)
    write("pair.hdr", scan_data(), dtype=np.int16)
    os.remove("pair.img")
    os.mkdir("folder.nii")
    with open("text.nii", "w") as f:
        f.write("no image here " * 40)
    os.mkdir("ro")
    os.chmod("ro", 0o500)
    yield tmp_path
    os.chmod("ro", 0o700)


# (failing call, exception type, str() of it, tool, filename, the command
# line's words for the same run or None): the message is the line the
# command line prints (a file's own error without a tool); the type and
# filename come with the error, not from its words. Rows writing into ro/
# need a user its permissions hold for (not root).
NOT_NIFTI = "text.nii: not a NIfTI file (sizeof_hdr is 1763733358, expected 348 or 540)"  # "no i"
FAILURES = [
    (lambda: nimbo.binarize("missing.nii.gz", threshold=1), nimbo.FileNotFound,
     "binarize: error: missing.nii.gz: No such file or directory", "binarize", "missing.nii.gz",
     ["missing.nii.gz", "o.nii", "1"]),
    (lambda: nimbo.binarize("folder.nii", threshold=1), nimbo.IsADirectory,
     "binarize: error: folder.nii: is a directory", "binarize", "folder.nii", ["folder.nii", "o.nii", "1"]),
    (lambda: nimbo.binarize("scan.nii.gz", threshold=1, output_image="no/o.nii"), nimbo.FileNotFound,
     "binarize: error: no/o.nii: folder does not exist", "binarize", "no/o.nii", ["scan.nii.gz", "no/o.nii", "1"]),
    (lambda: nimbo.binarize("scan.nii.gz", threshold=1, output_image="ro/o.nii"), nimbo.PermissionDenied,
     "binarize: error: ro/o.nii: permission denied", "binarize", "ro/o.nii", ["scan.nii.gz", "ro/o.nii", "1"]),
    (lambda: nimbo.binarize("text.nii", threshold=1), nimbo.FileError,
     f"binarize: error: {NOT_NIFTI}", "binarize", "text.nii", ["text.nii", "o.nii", "1"]),
    (lambda: nimbo.binarize("scan.nii.gz", threshold=1, output_image="./scan.nii.gz"), nimbo.FileError,
     "binarize: error: ./scan.nii.gz: is the same file as the input scan.nii.gz; give the output another name",
     "binarize", "./scan.nii.gz", ["scan.nii.gz", "./scan.nii.gz", "1"]),
    # The data file of a pair, a name shown escaped, a file the tool names
    # itself: the error names a file the call did not spell out.
    (lambda: nimbo.binarize("pair.hdr", threshold=1), nimbo.FileNotFound,
     "binarize: error: pair.img: No such file or directory", "binarize", "pair.img", ["pair.hdr", "o.nii", "1"]),
    (lambda: nimbo.binarize("c\nd.nii", threshold=1), nimbo.FileNotFound,
     "binarize: error: c\\x0ad.nii: No such file or directory", "binarize", "c\nd.nii", ["c\nd.nii", "o.nii", "1"]),
    (lambda: nimbo.reference_copy("scan.nii.gz", "scan.nii.gz", "_x", folder="ro"), nimbo.PermissionDenied,
     "reference-copy: error: ro/scan_x.nii.gz: permission denied", "reference-copy", "ro/scan_x.nii.gz",
     ["scan.nii.gz", "scan.nii.gz", "_x", "ro"]),
    (lambda: nimbo.info(["scan.nii.gz", "missing.nii"]), nimbo.FileNotFound,
     "info: error: missing.nii: No such file or directory", "info", "missing.nii",
     ["scan.nii.gz", "missing.nii", "--json"]),
    (lambda: nimbo.relabel("scan.nii.gz", map="missing.txt"), nimbo.FileNotFound,
     "relabel: error: missing.txt: No such file or directory", "relabel", "missing.txt",
     ["scan.nii.gz", "o.nii", "-map", "missing.txt"]),
    (lambda: nimbo.relabel("scan.nii.gz", map="folder.nii"), nimbo.IsADirectory,
     "relabel: error: folder.nii: is a directory", "relabel", "folder.nii",
     ["scan.nii.gz", "o.nii", "-map", "folder.nii"]),
    (lambda: nimbo.relabel(nimbo.load("scan.nii.gz"), map={1: 2 ** 70}), nimbo.FileError,
     'relabel: error: <map>: line 2: "1\\t1180591620717411303424" is not two whole numbers: '
     '"1180591620717411303424" is beyond the 64-bit integers', "relabel", "<map>", None),
    (lambda: nimbo.cube_fit("scan.nii.gz", size=0, interpolation=1), nimbo.Error,
     'cube-fit: error: argument 3 "0": must be at least 1', "cube-fit", None, ["scan.nii.gz", "o.nii", "0", "1"]),
    (lambda: nimbo.info("scan.nii.gz", mask="scan.nii.gz"), nimbo.Error, "info: error: -mask needs -stats", "info",
     None, ["scan.nii.gz", "-mask", "scan.nii.gz", "--json"]),
    (lambda: nimbo.load("missing.nii"), nimbo.FileNotFound, "missing.nii: No such file or directory", None,
     "missing.nii", None),
    (lambda: nimbo.load("pair.hdr"), nimbo.FileNotFound, "pair.img: No such file or directory", None, "pair.img",
     None),
    (lambda: nimbo.load("text.nii"), nimbo.FileError, NOT_NIFTI, None, "text.nii", None),
    (lambda: nimbo.save(nimbo.load("scan.nii.gz"), "folder.nii"), nimbo.IsADirectory,
     "folder.nii: is a directory", None, "folder.nii", None),
    (lambda: nimbo.save(nimbo.load("scan.nii.gz"), "ro/x.nii"), nimbo.PermissionDenied,
     "ro/x.nii: cannot create file: Permission denied", None, "ro/x.nii", None),
    (lambda: nimbo.Image(np.zeros((2, 2, 2)), np.zeros((4, 4))), nimbo.Error,
     "image-to-world matrix is singular", None, None, None),
]
ERRNO = {nimbo.FileNotFound: errno.ENOENT, nimbo.PermissionDenied: errno.EACCES, nimbo.IsADirectory: errno.EISDIR}


@pytest.mark.parametrize("call,kind,message,tool,filename,words", FAILURES,
                         ids=[f"{i}-{row[2][:40]}" for i, row in enumerate(FAILURES)])
def test_failing_calls_raise_their_error_by_type(faulty, call, kind, message, tool, filename, words):
    if "ro/" in message and os.geteuid() == 0:
        pytest.skip("root writes in a read-only folder")
    with pytest.raises(nimbo.Error) as e:
        call()
    assert type(e.value) is kind and str(e.value) == message
    assert (e.value.tool, e.value.filename) == (tool, filename)
    assert isinstance(e.value, OSError) == (kind is not nimbo.Error)
    assert getattr(e.value, "errno", None) == ERRNO.get(kind)
    if words is not None:  # the command line says the same of the same run
        assert cli(tool, *words).stderr.splitlines()[-1] == message


def test_error_of_a_run_is_raised_by_the_extension_as_data(faulty):
    # The extension raises the error a run ended with: its type, tool and
    # file are the platform's, not read back from what the run printed (the
    # printed line shows the name's line end escaped, the filename is the name).
    with pytest.raises(nimbo.FileNotFound) as e:
        nimbo._nimbo.run_tool("binarize", ["c\nd.nii", "o.nii", "1"])
    assert (e.value.tool, e.value.filename, e.value.errno) == ("binarize", "c\nd.nii", errno.ENOENT)
    assert str(e.value) == cli("binarize", "c\nd.nii", "o.nii", 1).stderr.strip()
    # A command line refused with the usage screen: TypeError, with what the
    # command line prints (standard error, then standard output).
    proc = cli("reorient", "scan.nii.gz", "o.nii", "-x")
    with pytest.raises(TypeError) as e:
        nimbo._nimbo.run_tool("reorient", ["scan.nii.gz", "o.nii", "-x"])
    assert str(e.value) == "reorient: the command line was refused: nimbo reorient scan.nii.gz o.nii -x\n" + \
        proc.stderr + proc.stdout
    with pytest.raises(TypeError) as e:
        nimbo.reorient("scan.nii.gz", code="-x", output_image="o.nii")
    assert str(e.value) == "reorient: the command line was refused: nimbo reorient scan.nii.gz o.nii -x\n" + \
        proc.stderr + proc.stdout
    assert not os.path.exists("o.nii")


@pytest.mark.parametrize("call", [
    lambda scan, out: nimbo.load(scan + "\0junk"),
    lambda scan, out: nimbo.save(nimbo.load(scan), out + "\0junk"),
    lambda scan, out: nimbo.binarize(scan + "\0junk", threshold=1, output_image=out),
    lambda scan, out: nimbo.binarize(scan, threshold=1, output_image=out + "\0junk"),
    lambda scan, out: nimbo.reorient(scan, code="RAS\0junk", output_image=out),
], ids=["load", "save", "tool input", "tool output", "tool text"])
def test_nul_in_a_name_is_refused(scan, tmp_path, call):
    # A name ends at its first NUL once it reaches the file system: "x.nii\0junk"
    # would read or write x.nii. It is refused as Python's own open() does.
    out = str(tmp_path / "out.nii")
    with pytest.raises(ValueError, match="embedded null byte"):
        call(scan, out)
    assert not os.path.exists(out)


def test_message_of_an_image_in_memory_names_the_argument(tmp_path):
    # An image in memory has no file name: messages name the argument.
    big = nimbo.Image(np.zeros((2, 2, 2), np.uint8))
    with pytest.raises(nimbo.Error) as e:
        nimbo.reorient(big, code="XYZ")
    assert "/dev/shm" not in str(e.value) and str(e.value).startswith("reorient: error: ")


def test_history_names_the_python_call_or_the_command_line(scan, tmp_path, monkeypatch):
    mask = nimbo.binarize(nimbo.load(scan), threshold=100)
    assert mask.history == [f"nimbo {nimbo.__version__} python nimbo.binarize(input_image=<image>, threshold=100)"]
    monkeypatch.chdir(tmp_path)
    nimbo.binarize("scan.nii.gz", threshold=100.0, output_image="m.nii.gz")
    assert nimbo.load("m.nii.gz").history == [f"nimbo {nimbo.__version__} binarize scan.nii.gz m.nii.gz 100.0"]


def test_nan_on_a_file_rewrites_it_and_on_an_image_returns_a_new_one(tmp_path):
    data = scan_data().astype(np.float32)
    data[1, 1, 1] = np.nan
    path = write(tmp_path / "f.nii", data, dtype=np.float32)
    img = nimbo.load(path)
    clean = nimbo.nan(img, threshold=100.0)
    assert np.isnan(img.array[1, 1, 1]) and clean.array[1, 1, 1] == 0
    assert nimbo.nan(path, threshold=100.0) == path
    assert same_values(nimbo.load(path).array, clean.array)


def files_held_open(folder):
    """The files under folder that this process holds open (deleted ones too)."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor, closed meanwhile
        if target.startswith(str(folder)):
            held.append(target)
    return held


@pytest.mark.parametrize("given", ["image", "file", "file that fails"])
def test_nan_releases_its_file_when_a_call_ends(tmp_path, scratch, given):
    # A call locks the file it rewrites and lets it go when it ends, failed or
    # not: calls in one process hold no descriptor (nor a deleted scratch
    # file) afterwards, and a later call on the same file runs.
    data = scan_data().astype(np.float32)
    path = write(tmp_path / "f.nii", data, dtype=np.float32)
    if given == "file that fails":
        with open(path, "r+b") as f:
            f.write(b"\0" * 348)  # no NIfTI header: the read fails once the file is locked
    for _ in range(20):
        if given == "image":
            nimbo.nan(nimbo.Image(data), threshold=100.0)
        elif given == "file":
            assert nimbo.nan(path, threshold=100.0) == path
        else:
            with pytest.raises(nimbo.Error):
                nimbo.nan(path, threshold=100.0)
        assert files_held_open(tmp_path) == []


# (input, Python arguments, the command line's options): lists and tables
# as Python values; "{table}" is a text file of the map's pairs.
RELABEL = [
    ("labels", dict(keep=[1, 3]), ["-keep", "1,3"]),
    ("labels", dict(remove=(2, 5, 7)), ["-remove", "2,5,7"]),
    ("labels", dict(keep=np.array([4, 9])), ["-keep", "4,9"]),
    ("labels", dict(map={1: 10, 2: 10, 3: 0}), ["-map", "{table}"]),
    ("labels", dict(map={1: 10, 2: 10}, unlisted="zero", sequential=True),
     ["-map", "{table}", "-unlisted", "zero", "-sequential"]),
    ("labels", dict(sequential=True), ["-sequential"]),
    ("labels", dict(remove=[1], sequential=True), ["-remove", "1", "-sequential"]),
    ("zeros", dict(sequential=True), ["-sequential"]),
]


@pytest.mark.parametrize("given,kwargs,options", RELABEL)
def test_relabel_takes_lists_and_tables_and_returns_its_numbering(tmp_path, scratch, given, kwargs, options):
    # The labels are the command line's; with sequential=True the numbering
    # it prints comes back too, as {old: new} (empty for a map of zeros).
    data = label_data().astype(np.uint8) * (given == "labels")
    labels = write(tmp_path / "labels.nii.gz", data, dtype=np.uint8)
    if "map" in kwargs:
        (tmp_path / "table.tsv").write_text("".join(f"{a}\t{b}\n" for a, b in kwargs["map"].items()))
    words = [str(tmp_path / "table.tsv") if w == "{table}" else w for w in options]
    proc = cli("relabel", labels, tmp_path / "cli.nii.gz", *words)
    assert proc.returncode == 0, proc.stderr
    result = nimbo.relabel(nimbo.load(labels), **kwargs)
    if kwargs.get("sequential"):
        assert isinstance(result, tuple) and len(result) == 2
        result, numbering = result
        assert numbering == {int(a): int(b) for a, b in (line.split("\t") for line in proc.stdout.splitlines())}
    assert isinstance(result, nimbo.Image)
    assert same_values(result.array, read(tmp_path / "cli.nii.gz")[0])
    assert os.listdir(scratch) == []  # the table's file is gone with the call


def test_a_note_of_the_tool_is_a_warning_naming_no_scratch_file(tmp_path):
    # The command line notes labels named but absent on standard error; a
    # call warns with the same words, naming the argument, not a scratch file.
    labels = nimbo.load(write(tmp_path / "labels.nii.gz", label_data(), dtype=np.uint8))
    with pytest.warns(nimbo.NimboNote) as caught:
        nimbo.relabel(labels, keep=[1, 250])
    [note] = [str(w.message) for w in caught]
    assert note == "<input_label_image> holds no label 250 named by -keep", note


@pytest.mark.parametrize("call", [
    lambda labels, missing: nimbo.relabel(labels, map=missing),
    lambda labels, missing: nimbo.snapshot(labels, overlay_image=labels, names=missing),
], ids=["relabel map", "snapshot names"])
def test_missing_table_is_file_not_found(tmp_path, call):
    labels = write(tmp_path / "labels.nii.gz", label_data(), dtype=np.uint8)
    missing = str(tmp_path / "missing.tsv")
    with pytest.raises(FileNotFoundError) as e:
        call(labels, missing)
    assert isinstance(e.value, nimbo.FileNotFound) and e.value.filename == missing
    assert str(e.value).endswith(f"{missing}: No such file or directory")


def test_snapshot_returns_png_bytes(scan):
    png = nimbo.snapshot(scan)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"


def test_info_of_several_files_is_a_list(scan, tmp_path):
    labels = write(tmp_path / "l.nii.gz", label_data(), dtype=np.uint8)
    facts = nimbo.info([scan, labels])
    assert [f["datatype"] for f in facts] == ["int16", "uint8"]
    assert nimbo.info(scan)["dimensions"] == [14, 12, 10]


def _one(args):
    tool, img, kwargs = args
    return nimbo.tools[tool](img, **kwargs)


def test_threads_give_the_results_of_calls_one_after_another(scan, tmp_path):
    img = nimbo.load(scan)
    labels = nimbo.Image(label_data().astype(np.uint8), OBLIQUE)
    jobs = [("cube_fit", img, dict(size=12, interpolation=1)),
            ("binarize", img, dict(threshold=60.0)),
            ("widen_field", img, dict(x=3, value=-2.0)),
            ("reorient", img, dict(code="PIR")),
            ("hemi_split", labels, {}),
            ("advise_spacing", img, {}),
            ("cube_fit", labels, dict(size=9, interpolation=0))] * 4
    alone = [_one(j) for j in jobs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        together = list(pool.map(_one, jobs))
    for a, b in zip(alone, together):
        if isinstance(a, nimbo.Image):
            assert same_values(a.array, b.array) and np.array_equal(a.affine, b.affine)
            assert a.stored_dtype == b.stored_dtype and a.history == b.history
        else:
            assert a == b


def test_errors_in_threads_stay_with_their_call(scan, tmp_path):
    img = nimbo.load(scan)

    def call(i):
        if i % 2:
            return nimbo.binarize(img, threshold=float(i)).array.sum()
        with pytest.raises(nimbo.Error) as e:
            nimbo.cube_fit(img, size=-i, interpolation=1)
        return str(e.value)

    with ThreadPoolExecutor(max_workers=6) as pool:
        results = list(pool.map(call, range(24)))
    for i, r in enumerate(results):
        if i % 2:
            assert r == (img.array >= i).sum()
        else:
            assert r == f'cube-fit: error: argument 3 "{-i}": must be at least 1'


def test_gil_is_released_while_a_tool_runs(scan):
    # Another Python thread keeps running while a tool works.
    big = nimbo.Image(np.asfortranarray(np.random.default_rng(1).random((96, 96, 96), np.float32)), OBLIQUE)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.0005)

    t = threading.Thread(target=tick)
    t.start()
    before = len(ticks)
    nimbo.cube_fit(big, size=160, interpolation=1)
    during = len(ticks) - before
    stop.set()
    t.join()
    assert during > 0


def test_no_scratch_files_are_left(scan, scratch):
    img = nimbo.load(scan)
    nimbo.roi_cutout(img, nimbo.binarize(img, threshold=50))
    nimbo.reference_copy(img, img, "_x")
    with pytest.raises(nimbo.Error):
        nimbo.cube_fit(img, size=0, interpolation=0)
    assert glob.glob(str(scratch / "*")) == []


def test_declarations_of_tools_to_come_make_working_functions(scan, tmp_path):
    # A declaration with options of several values, choices and an image as
    # an option's value gives a function whose command line is the tool's;
    # run here with binarize's entry point standing in for the new tool.
    from nimbo import _tools
    data = _tools._nimbo.declaration("binarize")
    none = dict(min=None, max=None, choices=[], ignore_case=False, names=[])
    data["options"] = [
        dict(name="-shape", kind="integer", description="size", counts=[1, 3], limits=dict(none, min=1.0),
             values=None, prints=None),
        dict(name="-reference", kind="input-image", description="grid", counts=[1], limits=none, values=None,
             prints=None),
    ]
    decl = _tools.Declaration.from_data(data)
    seen = []
    real = _tools._nimbo.run_tool

    def record(tool, words, step, held, expected):
        seen.append((words, sorted(held)))
        return real(tool, words[:3], step, held, expected)  # binarize itself takes no options

    _tools._nimbo.run_tool = record
    try:
        f = _tools.make_function(decl)
        mask = f(nimbo.load(scan), threshold=50, shape=(4, 5, 6), reference=nimbo.load(scan))
    finally:
        _tools._nimbo.run_tool = real
    words, held = seen[0]
    assert words[2] == "50.0" and words[3:7] == ["-shape", "4", "5", "6"]
    assert words[7] == "-reference" and words[8] == "<reference>"  # lent in memory, not a file
    assert held == ["<input_image>", "<reference>"]
    assert isinstance(mask, nimbo.Image)
    with pytest.raises(TypeError):
        f(scan, threshold=1, shape=(1, 2))  # 1 or 3 values
