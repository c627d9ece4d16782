"""relabel: tables (text with tab, comma or space separators, comments and a
header; JSON objects), -unlisted, -keep, -remove and -sequential in that
order, over every frame, against a numpy model; every label a whole number;
table faults named with their file and line; storage the narrowest type that
holds the new labels."""
import json

import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save


def model(labels, table=None, unlisted="keep", keep=None, remove=None, sequential=False):
    """The new labels and the printed numbering, label by label."""
    def step(v):
        if table is not None:
            v = table.get(v, 0 if unlisted == "zero" else v)
        if keep is not None and v not in keep:
            v = 0
        if remove is not None and v in remove:
            v = 0
        return v
    after = {int(v): step(int(v)) for v in np.unique(labels)}
    numbering = {}
    if sequential:
        numbering = {old: k + 1 for k, old in enumerate(sorted(set(after.values()) - {0}))}
        after = {v: numbering.get(a, 0) for v, a in after.items()}
    out = np.vectorize(lambda v: after[int(v)], otypes=[np.int64])(labels)
    printed = "".join(f"{old}\t{new}\n" for old, new in numbering.items())
    return out, printed


@pytest.fixture
def labels():
    """A 4-D label map, negative labels too, on an oblique grid."""
    rng = np.random.default_rng(20)
    return rng.choice([0, 1, 2, 3, 5, 8, -4, 17, 300], size=(6, 5, 4, 2)).astype(np.int16)


TABLE_TEXT = "# tissue classes\nlabel\tclass\n1\t10\n2, 10\n  3   -1  # a comment\n\n-4,0\n300 2\n"
TABLE = {1: 10, 2: 10, 3: -1, -4: 0, 300: 2}

CASES = {  # id: (extra arguments, model keywords); TABLE stands for the table's path
    "text table": (["-map", "TABLE.tsv"], dict(table=TABLE)),
    "csv table, unlisted zero": (["-map", "TABLE.csv", "-unlisted", "zero"], dict(table=TABLE, unlisted="zero")),
    "json table": (["-map", "TABLE.json"], dict(table=TABLE)),
    "keep": (["-keep", "2,-4,17"], dict(keep={2, -4, 17})),
    "remove": (["-remove", "3, 300"], dict(remove={3, 300})),
    "keep and remove": (["-remove", "2", "-keep", "1,2,3"], dict(keep={1, 2, 3}, remove={2})),
    "sequential": (["-sequential"], dict(sequential=True)),
    # -keep and -remove see the mapped labels, -sequential the kept ones.
    "all steps": (["-map", "TABLE.tsv", "-keep", "10,-1,5,17", "-remove", "17", "-sequential"],
                  dict(table=TABLE, keep={10, -1, 5, 17}, remove={17}, sequential=True)),
}


def write_tables(folder):
    (folder / "TABLE.tsv").write_text(TABLE_TEXT)
    (folder / "TABLE.csv").write_text("from,to\n" + "".join(f"{k},{v}\n" for k, v in TABLE.items()))
    (folder / "TABLE.json").write_text(json.dumps({str(k): v for k, v in TABLE.items()}, indent=1))


@pytest.mark.parametrize("case", CASES)
def test_steps_match_the_model(tmp, labels, case):
    extra, keywords = CASES[case]
    write_tables(tmp)
    src = save(tmp / "in.nii.gz", labels, OBLIQUE)
    args = [tmp / a if a.startswith("TABLE") else a for a in extra]
    proc = run("relabel", src, tmp / "out.nii", *args)
    want, printed = model(labels, **keywords)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, printed, "")
    out, affine, _ = load(tmp / "out.nii")
    assert out.shape == labels.shape
    bad = np.argwhere(out != want)
    assert len(bad) == 0, f"voxel {tuple(bad[0])}: {labels[tuple(bad[0])]} -> {out[tuple(bad[0])]}, want {want[tuple(bad[0])]}"
    np.testing.assert_allclose(affine, OBLIQUE, atol=1e-6)


@pytest.mark.parametrize("values, extra, dtype", [
    ([0, 1, 255], [], np.uint8),
    ([0, 1, 300], [], np.int16),
    ([-5, 0, 7], [], np.int16),
    ([0, 40000], [], np.uint16),
    ([0, -40000], [], np.int32),
    ([0, 2**40], [], np.float32),
    ([0, 2**40 + 1], [], np.float64),
    ([0, 2**60 + 1], [], np.int64),
    # The new labels decide: 300 and -4 numbered 2 and 1, or 40000 removed.
    ([0, 300, -4], ["-sequential"], np.uint8),
    ([0, 40000], ["-remove", "40000"], np.uint8),
])
def test_storage_is_the_narrowest_for_the_new_labels(tmp, values, extra, dtype):
    data = np.array(values, np.int64).reshape(-1, 1, 1)
    src = tmp / "in.nii"
    nib.save(nib.Nifti1Image(data, np.eye(4), dtype=np.int64), str(src))  # save() refuses int64
    proc = run("relabel", src, tmp / "out.nii", *extra)
    assert proc.returncode == 0, proc.stderr
    img = nib.load(str(tmp / "out.nii"))
    assert img.get_data_dtype() == dtype
    want, _ = model(data, sequential="-sequential" in extra, remove={40000} if "-remove" in extra else None)
    assert np.asarray(img.dataobj).astype(np.int64).ravel().tolist() == want.ravel().tolist()


@pytest.mark.parametrize("value, shown", [(2.5, "2.5"), (np.nan, "nan"), (np.inf, "inf"), (-1e300, "-1e+300"),
                                           (0.1, "0.1")])
def test_a_voxel_that_is_not_a_whole_number_is_an_error(tmp, value, shown):
    data = np.zeros((3, 2, 2, 2))
    data[1, 0, 1, 1] = value
    src = save(tmp / "in.nii", data, dtype=np.float64)
    proc = run("relabel", src, tmp / "out.nii")
    assert proc.returncode == 2
    assert proc.stderr == (f"relabel: error: {src}: voxel (1, 0, 1, 1) holds {shown}, "
                           "not a whole number within the 64-bit integers\n")
    assert files_in(tmp) == ["in.nii"]


@pytest.mark.parametrize("name, text, reason", [
    ("t.tsv", "from to\n1 2\nthree 3\n", 'line 3: "three 3" is not two whole numbers'),
    ("t.tsv", "1 2\nfrom to\n", 'line 2: "from to" is not two whole numbers'),
    ("t.csv", "1,2\n3,4,5\n", 'line 2: "3,4,5" is not two whole numbers'),
    ("t.tsv", "# header below\nold new\n1 2\n4 5\n1 3\n", "line 5: label 1 is mapped twice (first on line 3)"),
    ("t.json", '{"1": 2,\n "1": 3}', "line 2: label 1 is mapped twice (first on line 1)"),
    ("t.json", '{"1": 2,\n "a": 3}', 'line 2: "a" is not a whole number'),
    ("t.json", '[[1, 2]]', 'line 1: the table is not a JSON object {"from": to, ...}'),
    ("t.json", '{"1": 2', "line 1: expected ',' or '}'"),
    # A first line made of numbers is never a header.
    ("t.tsv", "1 10 5\n2 20\n", 'line 1: "1 10 5" is not two whole numbers'),
    ("t.tsv", "3 30.5\n", 'line 1: "3 30.5" is not two whole numbers'),
    ("t.tsv", "3 nan\n", 'line 1: "3 nan" is not two whole numbers'),
    ("t.tsv", "3 0x10\n", 'line 1: "3 0x10" is not two whole numbers: "0x10" is hexadecimal; write labels in decimal'),
    ("t.tsv", "3 9223372036854775808\n", 'line 1: "3 9223372036854775808" is not two whole numbers: '
                                         '"9223372036854775808" is beyond the 64-bit integers'),
    ("t.tsv", "3 \u22125\n", 'line 1: "3 \u22125" is not two whole numbers: "\u22125" has a Unicode minus; write -5'),
    ("t.tsv", "1 10 5\r2 20\r", 'line 1: "1 10 5" is not two whole numbers'),
    ("t.txt", '{"1": 10, "2": 20}\n', 'line 1: "{"1": 10, "2": 20}" is a JSON object; a JSON table\'s name must end in .json'),
    ("t.tsv", "3 9007199254740993.0\n", 'line 1: "3 9007199254740993.0" is not two whole numbers: "9007199254740993.0" '
                                        "has a point or an exponent and lies beyond 2^53, where doubles skip whole "
                                        "numbers; write it as digits alone"),
    ("names_dseg.tsv", "index\tname\n0\tUnknown\n1\tGM\n",
     'line 2: "0\\tUnknown" is not two whole numbers: it looks like a table of label names; names belong in the '
     'label_names setting or snapshot -names, and -map takes "from to" pairs'),
    ("missing.tsv", None, "No such file or directory"),
    ("folder.tsv", "DIR", "is a directory"),
])
def test_table_faults_name_the_file_and_line(tmp, name, text, reason):
    if text == "DIR":
        (tmp / name).mkdir()
    elif text is not None:
        (tmp / name).write_text(text)
    src = save(tmp / "in.nii", np.ones((2, 2, 2)), dtype=np.uint8)
    before = files_in(tmp)
    proc = run("relabel", src, tmp / "out.nii", "-map", tmp / name, "-unlisted", "zero")
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == f"relabel: error: {tmp / name}: {reason}\n"
    assert files_in(tmp) == before


@pytest.mark.parametrize("args, message", [
    (["-keep", "1,x"], 'relabel: error: -keep "1,x": "x" is not a whole number\n'),
    (["-remove", ""], 'relabel: error: -remove "": no labels\n'),
    (["-unlisted", "drop"], 'relabel: error: argument 4 "drop": not one of keep, zero\n'),
    (["-unlisted", "zero"], "relabel: error: -unlisted needs -map\n"),
])
def test_bad_options_are_errors_before_any_file_is_read(tmp, args, message):
    # The input does not even exist: the options are refused first.
    proc = run("relabel", tmp / "missing.nii", tmp / "out.nii", *args)
    assert (proc.returncode, proc.stderr) == (2, message)
    assert files_in(tmp) == []


@pytest.mark.parametrize("text", ["old new\n1 7\n3 9\n", "source\ttarget\n1\t7\n3\t9\n", "index name\n1 7\n3 9\n",
                                  "1 7\r3 9\r", "from to\r1 7\r3 9\r", '"from","to"\n"1","7"\n"3","9"\n'])
def test_headers_cr_line_ends_and_quoted_fields(tmp, text):
    # A first line with a word in it is a header; CR line ends and quoted
    # CSV fields read like any table: {1: 7, 3: 9}, the rest 0.
    (tmp / "t.tsv").write_bytes(text.encode())
    src = save(tmp / "in.nii", np.array([0, 1, 2, 3]).reshape(4, 1, 1), dtype=np.uint8)
    proc = run("relabel", src, tmp / "out.nii", "-map", tmp / "t.tsv", "-unlisted", "zero")
    assert (proc.returncode, proc.stderr) == (0, "")
    assert load(tmp / "out.nii")[0].ravel().tolist() == [0, 7, 0, 9]


@pytest.mark.parametrize("args, note", [
    (["-keep", "1,2"], None),
    (["-keep", "1,12,14"], "IN holds no label 12 or 14 named by -keep"),
    (["-remove", "3,4,5,6"], "IN holds no label 4, 5 or 6 named by -remove"),
    (["-map", "TABLE", "-remove", "3"], "IN holds no label 7 named by -map"),
    # -keep and -remove name labels as -map has made them.
    (["-map", "TABLE", "-keep", "1,2,10"], "IN holds no label 7 named by -map, no label 1 named by -keep (after -map)"),
    (["-keep", "12"], "IN holds no label 12 named by -keep; every voxel of OUT is 0"),
    (["-remove", "1,2,3"], "every voxel of OUT is 0"),
    (["-map", "EMPTY", "-unlisted", "zero"], "EMPTY lists no labels; every voxel of OUT is 0"),
    (["-keep", ",".join(str(k) for k in range(100, 113))],
     "IN holds no label 100, 101, 102, 103, 104, 105, 106, 107, 108, 109 or 3 more named by -keep; "
     "every voxel of OUT is 0"),
])
def test_labels_absent_from_the_input_are_noted(tmp, args, note):
    # Naming a label the input does not hold is no error (a study's table
    # covers every scan), but one line on standard error says so, and so
    # does an output of only 0 from an input that was not.
    (tmp / "table.tsv").write_text("1 10\n7 1\n")
    (tmp / "empty.tsv").write_text("from to\n")
    labels = np.array([0, 1, 2, 3, 1, 0]).reshape(3, 2, 1)
    src = save(tmp / "in.nii", labels, dtype=np.uint8)
    paths = {"TABLE": tmp / "table.tsv", "EMPTY": tmp / "empty.tsv"}
    proc = run("relabel", src, tmp / "out.nii", *[paths.get(a, a) for a in args])
    want_note = "" if note is None else "relabel: note: " + note.replace("IN", str(src)).replace(
        "OUT", str(tmp / "out.nii")).replace("EMPTY", str(tmp / "empty.tsv")) + "\n"
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", want_note)
    opts = dict(zip(args[::2], args[1::2]))
    table = {1: 10, 7: 1} if opts.get("-map") == "TABLE" else {} if "-map" in opts else None
    as_set = lambda key: {int(k) for k in opts[key].split(",")} if key in opts else None
    want, _ = model(labels, table, opts.get("-unlisted", "keep"), as_set("-keep"), as_set("-remove"))
    assert load(tmp / "out.nii")[0].tolist() == want.tolist()
