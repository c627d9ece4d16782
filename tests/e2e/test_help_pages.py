"""Help pages: `nimbo help <tool>` and `nimbo <tool> --help` print the same
page, made from the tool's declaration (purpose, every argument and option
with its description, rules, an example); the rules state what the tools do,
checked here against the tools themselves where a page names values."""
import re
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO, declarations, run, save

DECLARATIONS = declarations()
TOOLS = sorted(DECLARATIONS)


def words(text):
    return " ".join(text.split())


def page(tool):
    proc = subprocess.run([NIMBO, "help", tool], capture_output=True, text=True)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    return proc.stdout


@pytest.mark.parametrize("tool", TOOLS)
def test_page_is_made_from_the_declaration(tool):
    # Both ways print the same page; it names the purpose, each argument and
    # option with its description, and has rules and an example of the tool.
    text = page(tool)
    assert run(tool, "--help").stdout == text
    decl = DECLARATIONS[tool]
    flat = words(text)
    assert text.startswith(f"nimbo {tool}: {decl['purpose']}\n")
    proc = subprocess.run([NIMBO, tool, "--declaration"], capture_output=True, text=True)
    for line in proc.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] in ("argument", "option"):
            assert fields[1] in flat, fields[1]
            assert words(fields[-1]) in flat, fields[-1]
    sections = re.findall(r"^(\S.*):$", text, re.M)
    options = ["Options"] if decl["options"] else []
    assert sections == ["Arguments", *options, "Rules", "Example", "Exit status"]
    example = text.split("Example:\n", 1)[1].splitlines()[0].strip()
    assert example.startswith(f"nimbo {tool} ")


def test_unknown_tool_and_bare_help():
    # `nimbo help` lists the tools; an unknown name is an error with a hint.
    listing = subprocess.run([NIMBO, "help"], capture_output=True, text=True)
    assert listing.returncode == 0 and "reorient" in listing.stdout and "info" in listing.stdout
    proc = subprocess.run([NIMBO, "help", "reorent"], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stderr == "nimbo: error: unknown tool 'reorent' (did you mean 'reorient'?)\n"


@pytest.mark.parametrize("tool, phrases", [
    ("range-select", ["outer one-voxel face is always 0"]),
    ("swap-parcel", ["looked up by voxel index", "outer one-voxel face and all other frames are left unchanged"]),
    ("centroid-balls", ["outer one-voxel face", "radius 4"]),
    ("reference-copy", ["nearest voxel", "No values are interpolated",
                        'split at the first ".nii" anywhere in it, also when that lies in a folder name',
                        "/data/scan.nii.d/T2.nii.gz gives out/scan_reo.nii.d/T2.nii.gz"]),
    ("cube-fit", ["nearest voxel", "interpolates linearly", "not cover are 0", "is cut off there"]),
    ("conform", ["centre voxel", "whole field", "halves away from zero", "border voxels' values",
                 "its mirror image about its border voxel", "stored as f32 whatever the input's type",
                 "reference's grid exactly"]),
    ("crop", ["smallest box", "clipped to the grid", "nearest voxel", "nothing above T in MASK"]),
    ("frame", ["Frames count from 0", "stored type and scaling"]),
    ("reorient", ["48 codes", "No voxel is interpolated"]),
])
def test_rules_state_the_facts_users_need(tool, phrases):
    flat = words(page(tool))
    for phrase in phrases:
        assert phrase in flat, (tool, phrase)


def test_cube_fit_page_does_not_promise_the_whole_input(tmp):
    # The page's example of a scan the cube cuts: 2 x 2 x 1 mm voxels, 128 x
    # 128 x 100, marked at its outermost columns along x, of which the cube
    # keeps none.
    assert "so the whole input fits" not in words(page("cube-fit"))
    data = np.zeros((128, 128, 100), np.uint8)
    data[[0, -1], :, 50] = 1
    src = save(tmp / "in.nii.gz", data, np.diag([2.0, 2.0, 1.0, 1.0]))
    assert run("cube-fit", src, tmp / "cube.nii.gz", 64, 0).returncode == 0
    assert np.asarray(nib.load(tmp / "cube.nii.gz").dataobj).max() == 0


def test_centroid_balls_keeps_exactly_the_labels_its_page_names(tmp):
    # The page's list of 29 labels is what the tool keeps: each label 1..40
    # placed alone in the interior survives exactly when the page names it.
    text = words(page("centroid-balls"))
    listed = re.search(r"Only these 29 landmark labels are kept: ([^.]*)\.", text).group(1)
    kept = set()
    for part in re.split(r", | and ", listed):
        a, _, b = part.partition(" to ")
        kept.update(range(int(a), int(b or a) + 1))
    assert len(kept) == 29
    data = np.zeros((12, 12, 4 * 40 + 8), dtype=np.int16)
    for label in range(1, 41):
        data[6, 6, 4 * label] = label
    src = save(tmp / "labels.nii", data)
    assert run("centroid-balls", src, tmp / "out.nii").returncode == 0
    out = np.asarray(nib.load(tmp / "out.nii").dataobj)
    assert set(np.unique(out)) - {0} == kept
