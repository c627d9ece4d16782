"""snapshot: usage and errors, panel layout and aspect from voxel sizes,
orientation to the nearest world axes, the robust grey window, and the
colour overlay looked up through world coordinates."""
import math

import numpy as np
import pytest
from PIL import Image

from conftest import files_in, run, save

USAGE = ("Usage: nimbo snapshot [input_image] [output_png] [overlay_image (optional)] \n\n"
         "Writes a PNG of three orthogonal slices through the grid centre (axial, coronal, "
         "sagittal), windowed to the 1st..99th intensity percentile. A label map or mask given "
         "as overlay is drawn in colour where it is not 0. \n\t\n\t\n")
GAP = 4
RED = np.array([230, 25, 75])     # colour of label 1
GREEN = np.array([60, 180, 75])   # colour of label 2


def picture(path):
    """The PNG as a (rows, columns, 3) integer array."""
    with Image.open(path) as img:
        assert img.mode == "RGB"
        return np.asarray(img).astype(int)


def runs(mask):
    """[start, end) of each run of True values."""
    edges = np.diff(np.concatenate([[0], mask.astype(int), [0]]))
    return list(zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)))


def snap(tmp, data, affine=None, overlay=None, overlay_affine=None):
    src = save(tmp / "in.nii.gz", data, affine, dtype=np.float32)
    args = [src, tmp / "out.png"]
    if overlay is not None:
        args.append(save(tmp / "ov.nii.gz", overlay, overlay_affine, dtype=np.float64))
    proc = run("snapshot", *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "" and proc.stderr == ""
    return picture(tmp / "out.png")


@pytest.mark.parametrize("args", [[], ["a.nii"]])
def test_missing_arguments_show_usage(tmp, args):
    proc = run("snapshot", *[tmp / a for a in args])
    assert proc.returncode == 1
    assert proc.stdout == USAGE
    assert files_in(tmp) == []


@pytest.mark.parametrize("make_args, reason", [
    (lambda d: [d / "absent.nii", d / "out.png"], "absent.nii: "),
    (lambda d: [save(d / "in.nii", np.ones((3, 3, 3))), d / "out.jpg"],
     "out.jpg: the picture's name must end in .png"),
    (lambda d: [save(d / "in.nii", np.ones((3, 3, 3))), d / "missing" / "out.png"],
     "folder does not exist"),
    (lambda d: [save(d / "in.nii", np.ones((3, 3, 3))), d / "out.png", d / "absent_overlay.nii.gz"],
     "absent_overlay.nii.gz: "),
    (lambda d: [save(d / "in.nii", np.ones((3, 3, 3))), d / "out.png",
                (d / "junk.nii").write_bytes(b"not an image") and d / "junk.nii"], "junk.nii: "),
])
def test_errors_name_the_file_and_write_nothing(tmp, make_args, reason):
    args = make_args(tmp)
    before = files_in(tmp)
    proc = run("snapshot", *args)
    assert proc.returncode == 2
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("snapshot: error: ") and reason in lines[0], lines
    assert files_in(tmp) == before


def test_panels_keep_millimetre_aspect(tmp):
    # 20 x 10 x 5 voxels of 0.5 x 2 x 3 mm span 10 x 20 x 15 mm; the longest
    # side (20 mm) is drawn with 256 pixels, so 12.8 pixels per millimetre.
    x, y, z = np.meshgrid(np.arange(20), np.arange(10), np.arange(5), indexing="ij")
    data = 2 + (x + y + z) % 5
    pic = snap(tmp, data, np.diag([0.5, 2, 3, 1]))
    axial, coronal, sagittal = (128, 256), (128, 192), (256, 192)  # (width, height)
    assert pic.shape == (256, 128 + 128 + 256 + 2 * GAP, 3)
    lit = pic.sum(axis=2) > 0
    left = 0
    for width, height in (axial, coronal, sagittal):
        panel = lit[:, left:left + width]
        top = (256 - height) // 2
        assert runs(panel.any(axis=1)) == [(top, top + height)]
        assert panel[top:top + height].any(axis=0).all()
        left += width + GAP
    assert runs(lit.any(axis=0)) == [(0, 128), (132, 260), (264, 520)]


def test_grey_window_ignores_outliers(tmp):
    # x * 10 in an 8^3 grid with one huge voxel: the 99th percentile is 70,
    # so the ramp spans black to white and the outlier does not darken it.
    data = np.tile(np.arange(8.0)[:, None, None] * 10, (1, 8, 8))
    data[6, 6, 4] = 1e9
    data[1, 1, 4] = math.nan
    data[2, 2, 4] = -math.inf
    data[5, 1, 4] = math.inf
    pic = snap(tmp, data)
    assert pic.shape == (256, 3 * 256 + 2 * GAP, 3)
    axial = pic[:, :256, 0]  # 32 pixels per voxel; row 0 is the anterior end

    def grey(x, y):
        return axial[(7 - y) * 32 + 16, x * 32 + 16]

    for x in range(8):
        assert grey(x, 0) == round(255 * x / 7), x
    assert grey(6, 6) == 255
    assert grey(1, 1) == 0 and grey(2, 2) == 0 and grey(5, 1) == 255
    assert (pic[..., 0] == pic[..., 1]).all() and (pic[..., 1] == pic[..., 2]).all()


def markers():
    """A dim 9 x 8 x 5 RAS volume with a bright voxel near the +R, +A and +S
    ends of the three mid-lines (mid-slices x = 4, y = 4, z = 2)."""
    data = np.ones((9, 8, 5))
    data[7, 4, 2] = data[4, 6, 2] = data[4, 4, 3] = 100
    return data


def test_panels_face_the_world_axes(tmp):
    # 1 mm voxels, longest side 9 mm: 256 / 9 pixels per millimetre.
    pic = snap(tmp, markers())
    s = 256 / 9
    widths = [round(9 * s), round(9 * s), round(8 * s)]
    heights = [round(8 * s), round(5 * s), round(5 * s)]
    lefts = [0, widths[0] + GAP, widths[0] + widths[1] + 2 * GAP]
    assert pic.shape[:2] == (max(heights), sum(widths) + 2 * GAP)

    def at(panel, h_mm, v_mm):  # pixel at millimetres from the panel's left and bottom
        top = (max(heights) - heights[panel]) // 2
        return pic[top + heights[panel] - 1 - int(v_mm * s), lefts[panel] + int(h_mm * s), 0]

    assert at(0, 7.5, 4.5) == 255 and at(0, 1.5, 4.5) < 255   # R is right
    assert at(0, 4.5, 6.5) == 255 and at(0, 4.5, 1.5) < 255   # A is up
    assert at(1, 7.5, 2.5) == 255                             # R is right
    assert at(1, 4.5, 3.5) == 255 and at(1, 4.5, 1.5) < 255   # S is up
    assert at(2, 6.5, 2.5) == 255 and at(2, 1.5, 2.5) < 255   # A is right
    assert at(2, 4.5, 3.5) == 255                             # S is up


@pytest.mark.parametrize("flip, order", [
    ((True, False, False), (0, 1, 2)),
    ((False, True, True), (0, 1, 2)),
    ((False, False, False), (2, 0, 1)),
    ((True, False, True), (1, 2, 0)),
])
def test_flipped_or_permuted_grids_look_the_same(tmp, flip, order):
    reference = snap(tmp, markers())
    # Store the same world content on a grid whose axes are flipped and
    # permuted; the affine follows, so every voxel keeps its world position.
    data, affine = markers(), np.eye(4)
    for axis, flipped in enumerate(flip):
        if flipped:
            data = np.flip(data, axis)
            affine[:3, axis] *= -1
            affine[:3, 3] -= affine[:3, axis] * (markers().shape[axis] - 1)
    data = np.transpose(data, order)
    affine[:, :3] = affine[:, list(order)]
    assert (snap(tmp, np.ascontiguousarray(data), affine) == reference).all()


def test_overlay_from_another_grid_is_coloured(tmp):
    # An 8^3 image of 1 mm voxels and a 4^3 label map of 2 mm voxels over the
    # same field: label voxel i covers image voxels 2i and 2i+1.
    data = np.tile(np.arange(8.0)[:, None, None] * 10, (1, 8, 8))
    labels = np.zeros((4, 4, 4))
    labels[0, 0, 2] = 1
    labels[3, 3, 2] = 2
    labels[3, 0, 2] = -3e300  # beyond any label: coloured all the same
    coarse = np.diag([2.0, 2, 2, 1])
    coarse[:3, 3] = 0.5
    plain = snap(tmp, data)
    pic = snap(tmp, data, overlay=labels, overlay_affine=coarse)
    axial = pic[:, :256]

    def px(x, y):
        return axial[(7 - y) * 32 + 16, x * 32 + 16]

    def plain_px(x, y):
        return plain[(7 - y) * 32 + 16, x * 32 + 16]

    for x, y in [(0, 0), (1, 1), (0, 1)]:
        np.testing.assert_allclose(px(x, y), (plain_px(x, y) + RED) / 2, atol=1)
    for x, y in [(6, 6), (7, 7)]:
        np.testing.assert_allclose(px(x, y), (plain_px(x, y) + GREEN) / 2, atol=1)
    changed = (pic != plain).any(axis=2)
    assert changed[:, :256].sum() == 12 * 32 * 32  # three 2 x 2 voxel blocks in the axial panel
    # Coronal and sagittal mid-lines (y = 4, x = 4) miss both labels.
    assert not changed[:, 256:].any()
