"""Hostile command lines, for every tool, generated from the tools' own
declarations (`nimbo <tool> --declaration`): missing and surplus arguments
show the usage screen with status 1 and touch nothing, -h/--help show the
help page made from the declaration with status 0, text that is not wholly a number is an error before any file is
read, outputs are checked before the inputs are read, and grids too large to
hold are errors, never a signal."""
import os
import shutil

import nibabel as nib
import numpy as np
import pytest

from conftest import OBLIQUE, declarations, files_in, run, save, valid_value
from usage_screens import BANNER, ECHO_PATHS, USAGE_SCREENS, usage_output


DECLARATIONS = declarations()
TOOLS = sorted(DECLARATIONS)
# Valid values of each kind; cube-fit's grid size is kept small. Text that
# must be one of a set of words has its own value.
VALID = {"integer": "4", "real": "1.5", "text": "_x"}
VALID_TEXT = {("reorient", "code"): "LPS", ("frame", "K"): "0"}


def test_every_tool_declares_itself():
    # The driver lists the programs in its tool folder, and each declares its
    # own name, a purpose and at least one argument.
    assert len(TOOLS) >= 16
    for tool, decl in DECLARATIONS.items():
        assert decl["name"] == tool
        assert decl["purpose"]
        assert decl["arguments"]


def valid_command(tool, folder):
    """A command line that runs: fixture files for images, a fresh output."""
    src = folder / "in.nii"
    if not src.exists():
        save(src, np.arange(60, dtype=np.int16).reshape(3, 4, 5) % 5, OBLIQUE)
    args = []
    for a in DECLARATIONS[tool]["arguments"]:
        kind = a["kind"]
        if kind == "input-image":
            args.append(str(src))
        elif kind == "in-place-image":
            shutil.copy(src, folder / "stack.nii")
            args.append(str(folder / "stack.nii"))
        elif kind == "output-image":
            args.append(str(folder / "out.nii"))
        elif kind == "output-picture":
            args.append(str(folder / "out.png"))
        elif kind == "folder":
            (folder / "outdir").mkdir(exist_ok=True)
            args.append(str(folder / "outdir"))
        else:
            args.append(valid_value(kind, a["limits"], VALID_TEXT.get((tool, a["name"]), VALID[kind])))
    return args


def usage_screen(tool):
    """The usage screen, as a command line without arguments shows it: the
    text of the table in usage_screens.py, after the banner line for the
    tools that print one."""
    assert tool in USAGE_SCREENS, f"add the usage screen of {tool} to usage_screens.py"
    proc = run(tool)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, usage_output(tool), "")
    return proc.stdout


def snapshot_of(folder):
    """Every file under folder with its bytes, to prove nothing changed."""
    out = {}
    for d, _, names in os.walk(folder):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out


@pytest.mark.parametrize("tool", TOOLS)
def test_valid_command_line_runs(tmp, tool):
    # The generated command line is a real run: the hostile cases below
    # differ from it in one argument only.
    proc = run(tool, *valid_command(tool, tmp))
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("tool", TOOLS)
def test_help_shows_the_help_page_with_status_0(tmp, tool):
    # -h or --help alone shows the same help page with status 0 and touches
    # nothing; the page is not the usage screen.
    os.chdir(tmp)
    short, long = run(tool, "-h"), run(tool, "--help")
    assert (short.returncode, short.stderr) == (0, "")
    assert (long.returncode, long.stdout, long.stderr) == (0, short.stdout, "")
    assert short.stdout.startswith(f"nimbo {tool}: ")
    assert short.stdout != usage_screen(tool)
    assert files_in(tmp) == []


def test_every_usage_screen_belongs_to_a_tool():
    assert sorted(USAGE_SCREENS) == TOOLS


@pytest.mark.parametrize("tool", TOOLS)
def test_wrong_argument_counts_show_usage_with_status_1(tmp, tool):
    # No argument, every count below the required arguments, and one
    # argument more than the tool takes show the usage screen with status 1;
    # nothing changes. A surplus word of a tool with options stands where an
    # option could: "Can not parse argument <word>" on standard error first
    # (after the path lines of the tools that echo them).
    args = valid_command(tool, tmp)
    decl = DECLARATIONS[tool]
    required = sum(not a["optional"] for a in decl["arguments"])
    before = snapshot_of(tmp)
    screen = usage_screen(tool)
    for count in range(required):
        proc = run(tool, *args[:count])
        assert (proc.returncode, proc.stdout, proc.stderr) == (1, screen, ""), (count, proc.stderr)
        assert snapshot_of(tmp) == before, count
    if decl["arguments"][-1]["repeated"]:
        return
    line = args + ["surplus"]
    proc = run(tool, *line)
    if decl["options"]:
        paths = f"Input volume: {args[0]}\nOuput volume: {args[1]}\n" if tool in ECHO_PATHS else ""
        expected = (screen.replace(BANNER, BANNER + paths, 1) if tool in ECHO_PATHS else screen,
                    "Can not parse argument surplus\n")
    else:
        expected = (screen, "")
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, *expected)
    assert snapshot_of(tmp) == before


def wrong_value_counts():
    """(tool, option, count) for every option with values and every count it
    does not take: none, and each gap below its largest (2 for "1 or 3")."""
    cases = []
    for tool in TOOLS:
        for o in DECLARATIONS[tool]["options"]:
            if o["kind"] != "switch":
                cases += [(tool, o, c) for c in range(max(o["counts"])) if c not in o["counts"]]
    return cases


@pytest.mark.parametrize("tool, option, count", wrong_value_counts(),
                         ids=[f"{t}{o['name']}-{c}" for t, o, c in wrong_value_counts()])
def test_a_wrong_count_of_option_values_names_the_counts_taken(tmp, tool, option, count):
    # The option's word and the counts it takes, as the Python package words
    # them ("takes 1 or 3 values, not 2"), then the usage screen, status 1;
    # nothing changes.
    args = valid_command(tool, tmp)
    kind = option["kind"]
    value = str(tmp / "in.nii") if kind == "input-image" else valid_value(kind, option["limits"], VALID[kind])
    before = snapshot_of(tmp)
    proc = run(tool, *args, option["name"], *[value] * count)
    counts = [str(c) for c in option["counts"]]
    phrase = counts[0] if len(counts) == 1 else ", ".join(counts[:-1]) + " or " + counts[-1]
    plural = "value" if counts == ["1"] else "values"
    assert (proc.returncode, proc.stderr) == (
        1, f"Can not parse argument {option['name']}: takes {phrase} {plural}, not {count}\n")
    assert proc.stdout.endswith(usage_screen(tool).removeprefix(BANNER))
    assert snapshot_of(tmp) == before


NOT_INTEGERS = ["", "abc", "5O00", "12x", "64.5", " 4", "4 ", "0x10", "2147483648", "-2147483649", "1e3"]
NOT_NUMBERS = ["", "abc", "5O00", "12x", "1.5.2", " 1", "1 ", "--1"]


def numeric_positions(tool):
    """(argv position, kind) of every numeric argument and option value."""
    decl = DECLARATIONS[tool]
    out = [(i + 1, a["kind"]) for i, a in enumerate(decl["arguments"])
           if a["kind"] in ("integer", "real")]
    return out


@pytest.mark.parametrize("tool", [t for t in TOOLS if numeric_positions(t)])
def test_text_that_is_not_a_number_is_an_error(tmp, tool):
    # Each numeric argument in turn gets text that is not wholly a number of
    # its kind: status 2, the message names the argument, and no file is
    # written or changed (nan's input included).
    args = valid_command(tool, tmp)
    before = snapshot_of(tmp)
    for position, kind in numeric_positions(tool):
        bad_values = NOT_INTEGERS if kind == "integer" else NOT_NUMBERS
        reason = "not an integer" if kind == "integer" else "not a number"
        for bad in bad_values:
            line = list(args)
            line[position - 1] = bad
            proc = run(tool, *line)
            assert proc.returncode == 2, (position, bad, proc.stdout)
            assert proc.stderr == f'{tool}: error: argument {position} "{bad}": {reason}\n'
            assert snapshot_of(tmp) == before, (position, bad)


@pytest.mark.parametrize("tool, position, value", [
    ("binarize", 3, "nan"), ("binarize", 3, "-inf"), ("binarize", 3, "1e-3"),
    ("binarize", 3, "+7"), ("binarize", 3, "0x1p3"),
    ("range-select", 3, "-2147483648"), ("range-select", 4, "+2147483647"),
    ("square-frame", 3, "4"), ("square-frame", 3, "-3"), ("cube-fit", 4, "+0"), ("cube-fit", 3, "+1"),
])
def test_numbers_of_every_form_are_accepted(tmp, tool, position, value):
    # What strtod or base-10 strtol read wholly is a number and keeps its
    # meaning (square-frame mode 4 or -3 is XY).
    line = valid_command(tool, tmp)
    line[position - 1] = value
    proc = run(tool, *line)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("option", ["-x", "-y", "-z", "-value"])
@pytest.mark.parametrize("bad", ["abc", "", "3x"])
def test_widen_field_option_values_must_be_numbers(tmp, option, bad):
    src = save(tmp / "in.nii", np.ones((3, 3, 3)))
    proc = run("widen-field", src, tmp / "out.nii", "-percent", option, bad)
    kind = "not a number" if option == "-value" else "not an integer"
    assert proc.returncode == 2
    assert proc.stderr == f'widen-field: error: argument 5 "{bad}": {kind}\n'
    assert proc.stdout == BANNER
    assert files_in(tmp) == ["in.nii"]


def test_nan_with_an_output_name_for_a_threshold_leaves_the_scan(tmp):
    # The classic slip: an output name where the threshold belongs.
    src = save(tmp / "scan.nii", np.full((4, 4, 4), 300, dtype=np.int16))
    before = open(src, "rb").read()
    proc = run("nan", src, tmp / "out.nii.gz", 4000)
    assert proc.returncode == 1  # surplus argument: usage
    proc = run("nan", src, "out.nii.gz")
    assert proc.returncode == 2 and "not a number" in proc.stderr
    assert open(src, "rb").read() == before
    assert files_in(tmp) == ["scan.nii"]


@pytest.mark.parametrize("output, reason", [
    ("out.txt", "unknown file type"),
    ("missing/out.nii", "folder does not exist"),
    ("in.nii/out.nii", "not a folder"),
    ("sub.nii", "is a directory"),
])
def test_outputs_are_checked_before_inputs_are_read(tmp, output, reason):
    # The input does not exist: the error is about the output, so the output
    # was checked first.
    save(tmp / "in.nii", np.ones((2, 2, 2)))
    (tmp / "sub.nii").mkdir()
    proc = run("binarize", tmp / "absent.nii", tmp / output, 1)
    assert proc.returncode == 2
    assert proc.stderr.startswith(f"binarize: error: {tmp / output}: ")
    assert reason in proc.stderr
    assert "absent" not in proc.stderr


def test_snapshot_needs_a_png_name_before_reading(tmp):
    proc = run("snapshot", tmp / "absent.nii", tmp / "pic.jpg")
    assert proc.returncode == 2
    assert proc.stderr == f"snapshot: error: {tmp / 'pic.jpg'}: the picture's name must end in .png\n"


@pytest.mark.parametrize("suffix, folder, which", [("", "ref", "reference"), ("", "in", "input")])
def test_reference_copy_refuses_to_overwrite_its_own_inputs(tmp, suffix, folder, which):
    (tmp / "ref").mkdir()
    (tmp / "in").mkdir()
    ref = save(tmp / "ref/T2.nii", np.arange(8.0).reshape(2, 2, 2))
    src = save(tmp / "in/T2.nii", np.ones((2, 2, 2)))
    before = snapshot_of(tmp)
    proc = run("reference-copy", ref, src, suffix, tmp / folder)
    assert proc.returncode == 2
    assert f"is the {which} image itself" in proc.stderr
    assert snapshot_of(tmp) == before


def long_nifti2(path, n=4194304):
    """A valid NIfTI-2 file of n x 1 x 1 voxels (one byte each)."""
    img = nib.Nifti2Image(np.zeros((n, 1, 1), dtype=np.uint8), np.eye(4))
    nib.save(img, str(path))
    return path


@pytest.mark.parametrize("make_args", [
    lambda t: ["widen-field", long_nifti2(t / "two.nii", 1), t / "out.nii",
               "-x", "2097151", "-y", "2097151", "-z", "2097151"],
    lambda t: ["square-frame", long_nifti2(t / "long.nii"), t / "out.nii", "3"],
    lambda t: ["cube-fit", long_nifti2(t / "one.nii", 1), t / "out.nii", "2097152", "0"],
])
def test_grids_too_large_to_hold_are_errors(tmp, make_args):
    # The voxel count of these grids overflows 64 bits; the tool names the
    # grid and writes nothing, and is not killed by a signal.
    tool, *args = make_args(tmp)
    before = files_in(tmp)
    proc = run(tool, *args)
    assert proc.returncode == 2, (proc.returncode, proc.stderr)
    assert proc.stderr.startswith(f"{tool}: error: ")
    assert "output grid" in proc.stderr and "too large" in proc.stderr
    assert files_in(tmp) == before
