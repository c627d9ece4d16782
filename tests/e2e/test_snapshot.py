"""snapshot: usage and errors, panel layout and aspect from voxel sizes,
orientation to the nearest world axes, the robust grey window, and the
colour overlay looked up through world coordinates."""
import math

import numpy as np
import pytest
from PIL import Image

from conftest import files_in, run, save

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

    # Colours are blended in at 40 % opacity.
    for x, y in [(0, 0), (1, 1), (0, 1)]:
        np.testing.assert_allclose(px(x, y), 0.6 * plain_px(x, y) + 0.4 * RED, atol=1)
    for x, y in [(6, 6), (7, 7)]:
        np.testing.assert_allclose(px(x, y), 0.6 * plain_px(x, y) + 0.4 * GREEN, atol=1)
    assert pic.shape[0] > plain.shape[0]  # the legend strip below the panels
    changed = (pic[:plain.shape[0]] != plain).any(axis=2)
    assert changed[:, :256].sum() == 12 * 32 * 32  # three 2 x 2 voxel blocks in the axial panel
    # Coronal and sagittal mid-lines (y = 4, x = 4) miss both labels.
    assert not changed[:, 256:].any()


# The 5 x 7 glyphs the picture's text must show, drawn 2 pixels a dot.
GLYPHS = {
    "R": ["#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"],
    "L": ["#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"],
    "A": [" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "P": ["#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "],
    "S": [" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "],
    "I": [" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "0": [" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "],
    "1": ["  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "2": [" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"],
    "3": ["#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "],
    "f": ["  ## ", " #  #", " #   ", "###  ", " #   ", " #   ", " #   "],
    "r": ["     ", "     ", "# ## ", "##  #", "#    ", "#    ", "#    "],
    "a": ["     ", "     ", " ### ", "    #", " ####", "#   #", " ####"],
    "m": ["     ", "     ", "## # ", "# # #", "# # #", "#   #", "#   #"],
    "e": ["     ", "     ", " ### ", "#   #", "#####", "#    ", " ### "],
    "o": ["     ", "     ", " ### ", "#   #", "#   #", "#   #", " ### "],
    "B": ["#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "],
    "C": [" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "],
    "H": ["#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"],
    "V": ["#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "],
    "b": ["#    ", "#    ", "# ## ", "##  #", "#   #", "#   #", "#### "],
    "c": ["     ", "     ", " ### ", "#    ", "#    ", "#   #", " ### "],
    "i": ["  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "],
    "l": [" ##  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "],
    "n": ["     ", "     ", "# ## ", "##  #", "#   #", "#   #", "#   #"],
    "p": ["     ", "     ", "#### ", "#   #", "#### ", "#    ", "#    "],
    "s": ["     ", "     ", " ### ", "#    ", " ### ", "    #", "#### "],
    "t": [" #   ", " #   ", "###  ", " #   ", " #   ", " #  #", "  ## "],
    "u": ["     ", "     ", "#   #", "#   #", "#   #", "#  ##", " ## #"],
    "4": ["   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "],
    "5": ["#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "],
    "6": ["  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "],
    "7": ["#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "],
    "8": [" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "],
    "9": [" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "],
    "+": ["     ", "  #  ", "  #  ", "#####", "  #  ", "  #  ", "     "],
    "-": ["     ", "     ", "     ", "#####", "     ", "     ", "     "],
    ".": ["     ", "     ", "     ", "     ", "     ", " ##  ", " ##  "],
    "?": [" ### ", "#   #", "    #", "   # ", "  #  ", "     ", "  #  "],
}


def read_glyph(white):
    """The glyph whose dots, scaled by 2, are exactly the white pixels of
    this cell (found by their bounding box); '?' when none is."""
    rows, cols = np.nonzero(white)
    if rows.size == 0:
        return " "
    cell = white[rows.min():rows.max() + 1, cols.min():cols.max() + 1]
    for char, dots in GLYPHS.items():
        bitmap = np.array([[c == "#" for c in row] for row in dots])
        r, c = np.nonzero(bitmap)
        bitmap = bitmap[r.min():r.max() + 1, c.min():c.max() + 1]
        if np.array_equal(np.kron(bitmap, np.ones((2, 2), bool)), cell):
            return char
    return "?"


def panel_boxes(pic_height, widths, heights):
    """(left, top, width, height) of the three panels."""
    lefts = [0, widths[0] + GAP, widths[0] + widths[1] + 2 * GAP]
    tall = max(heights)
    return [(l, (tall - h) // 2, w, h) for l, w, h in zip(lefts, widths, heights)]


def edge_letters(pic, box):
    """The letters at the (right, left, top, bottom) edges of a panel."""
    left, top, w, h = box
    white = (pic == 255).all(axis=2)
    mid_r, mid_c = top + h // 2, left + w // 2
    regions = [white[mid_r - 12:mid_r + 12, left + w - 16:left + w],
               white[mid_r - 12:mid_r + 12, left:left + 16],
               white[top:top + 20, mid_c - 10:mid_c + 10],
               white[top + h - 20:top + h, mid_c - 10:mid_c + 10]]
    return "".join(read_glyph(r) for r in regions)


def dim_markers():
    """markers() in a 16^3 grid: bright voxels near the centre, black edges."""
    data = np.ones((16, 16, 16))
    data[9, 8, 8] = data[8, 10, 8] = data[8, 8, 9] = 100
    return data


@pytest.mark.parametrize("affine", [
    np.eye(4),
    np.diag([-1.0, 1, 1, 1]),                       # x points left
    np.array([[0, 0, 1.0, 0], [-1.0, 0, 0, 0], [0, -1.0, 0, 0], [0, 0, 0, 1]]),  # PIS
    np.array([[0.94, -0.34, 0, 0], [0.34, 0.94, 0, 0], [0, 0, 1.0, 0], [0, 0, 0, 1]]),  # 20 degrees oblique
], ids=["ras", "x-left", "pis", "oblique"])
def test_panel_edges_carry_the_world_directions(tmp, affine):
    # Whatever way the grid runs, the axial panel reads L-R across and P-A
    # up, the coronal L-R and I-S, the sagittal P-A and I-S: each edge's
    # letter names the world direction the grid axis drawn there runs towards.
    pic = snap(tmp, dim_markers(), affine)
    side = pic.shape[0]  # 16 mm on every axis: three square panels
    boxes = panel_boxes(side, [side] * 3, [side] * 3)
    assert [edge_letters(pic, b) for b in boxes] == ["RLAP", "RLSI", "APSI"]


def test_four_d_input_names_the_frame_shown(tmp):
    # A 3-frame input shows frame 0 and says "frame 0 of 3"; -frame 2 shows
    # the last frame, whose panels equal those of that frame saved alone.
    data = np.stack([dim_markers() * (k + 1) + 10 * k * (np.indices((16,) * 3)[0] > 7) for k in range(3)], axis=-1)
    src = save(tmp / "four.nii.gz", data, dtype=np.float32)
    for frame in (None, 2):
        args = [src, tmp / "out.png"] + ([] if frame is None else ["-frame", frame])
        proc = run("snapshot", *args)
        assert proc.returncode == 0, proc.stderr
        pic = picture(tmp / "out.png")
        panels = pic.shape[1] // 3 - 2
        strip = pic[panels:]
        line = (strip[8 - 0:8 + 14] == 255).all(axis=2)
        text = "".join(read_glyph(line[:, 8 + 12 * i:8 + 12 * i + 10]) for i in range(12))
        assert text == f"frame {frame or 0} of 3", text
        alone = snap(tmp, data[..., frame or 0])
        assert (pic[:panels] == alone).all()
    proc = run("snapshot", src, tmp / "out.png", "-frame", 3)
    assert proc.returncode == 2
    assert proc.stderr == f"snapshot: error: {src}: has no frame 3 (3 frames, 0 to 2)\n"


def legend_swatches(strip):
    """Colours of the 14 x 14 one-colour squares in the legend strip."""
    found = []
    for r in range(strip.shape[0] - 13):
        for c in range(strip.shape[1] - 13):
            block = strip[r:r + 14, c:c + 14].reshape(-1, 3)
            if (block == block[0]).all() and not (block[0] == block[0][0]).all():
                found.append(tuple(block[0]))
    return sorted(set(found))


def test_legend_lists_the_labels_shown_with_their_colours(tmp):
    # Labels 1 and 2 lie on the mid-slices, label 3 off them: the legend has
    # red and green swatches, no yellow one, and reads 1 and 2 beside them.
    labels = np.zeros((16, 16, 16))
    labels[2:5, 2:5, 8] = 1
    labels[10:13, 10:13, 8] = 2
    labels[1, 1, 1] = 3
    pic = snap(tmp, dim_markers(), overlay=labels)
    side = pic.shape[1] // 3 - 2
    strip = pic[side:]
    assert legend_swatches(strip) == sorted([tuple(RED), tuple(GREEN)])
    white = (strip == 255).all(axis=2)
    rows = np.nonzero(white.any(axis=1))[0]
    line = white[rows.min():rows.min() + 14]
    cols = np.nonzero(line.any(axis=0))[0]
    starts = [c for c in cols if c - 1 not in cols]
    assert [read_glyph(line[:, s:s + 10]) for s in starts] == ["1", "2"]


def test_outline_draws_label_edges_in_full_colour(tmp):
    # -outline leaves a label's inside as the plain picture and paints its
    # edge pixels in the label's colour; the default blends the whole label.
    labels = np.zeros((16, 16, 16))
    labels[4:12, 4:12, 8] = 1
    plain = snap(tmp, dim_markers())
    src = save(tmp / "in.nii.gz", dim_markers(), dtype=np.float32)
    ov = save(tmp / "ov.nii.gz", labels)
    assert run("snapshot", src, tmp / "out.png", ov, "-outline").returncode == 0
    pic = picture(tmp / "out.png")[:plain.shape[0]]
    axial = pic[:, :plain.shape[0]]
    s = plain.shape[0] / 16  # pixels per voxel
    inside = axial[int(6 * s):int(10 * s), int(6 * s):int(10 * s)]
    assert (inside == plain[int(6 * s):int(10 * s), int(6 * s):int(10 * s)]).all()
    red = (axial == RED).all(axis=2)
    edge_rows = np.nonzero(red.any(axis=1))[0]
    assert (edge_rows.min(), edge_rows.max()) == (int(4 * s), int(12 * s) - 1)
    assert red[int(8 * s), int(4 * s)] and red[int(8 * s), int(12 * s) - 1]


@pytest.mark.parametrize("extra, message", [
    (["-outline"], "-outline needs an overlay image"),
    (["-opacity", "0.5"], "-opacity needs an overlay image"),
    (["-names", "labels_dseg.tsv"], "-names needs an overlay image"),
    ([":ov", "-opacity", "1.5"], "-opacity 1.5: must lie in 0 to 1"),
])
def test_overlay_options_are_checked(tmp, extra, message):
    src = save(tmp / "in.nii", np.ones((3, 3, 3)))
    ov = save(tmp / "ov.nii", np.ones((3, 3, 3)))
    args = [ov if a == ":ov" else a for a in extra]
    proc = run("snapshot", src, tmp / "out.png", *args)
    assert proc.returncode == 2
    assert proc.stderr == f"snapshot: error: {message}\n"
    assert not (tmp / "out.png").exists()


def read_cell(white):
    """The glyph drawn in a 14 x 10 pixel cell, its top-left corner the
    glyph's (no cropping, so '-' and '.' read apart): ' ' when blank, '?'
    when no glyph of GLYPHS matches (as the font draws '?' itself)."""
    if not white.any():
        return " "
    for char, dots in GLYPHS.items():
        bitmap = np.array([[c == "#" for c in row] for row in dots])
        if np.array_equal(np.kron(bitmap, np.ones((2, 2), bool)), white):
            return char
    return "\N{REPLACEMENT CHARACTER}"


def legend_entries(pic, panels_height):
    """(colour, text) of each legend entry in reading order, and the text
    of the line below them ("+N more") or "". A swatch is a 14-pixel run of
    one colour that is not grey; its text starts 20 pixels to its right and
    is read 12 pixels a character, up to the next swatch or the edge."""
    strip = pic[panels_height:]
    width = strip.shape[1]
    white = (strip == 255).all(axis=2)
    coloured = ~((strip[..., 0] == strip[..., 1]) & (strip[..., 1] == strip[..., 2]))
    rows = np.flatnonzero(coloured.any(axis=1))
    tops = [r for r in rows if r - 1 not in rows]
    entries = []
    for top in tops:
        cols = np.flatnonzero(coloured[top])
        starts = [c for c in cols if c - 1 not in cols]
        for i, c in enumerate(starts):
            end = starts[i + 1] if i + 1 < len(starts) else width
            text = ""
            x = c + 20
            while x + 10 <= end:
                text += read_cell(white[top:top + 14, x:x + 10])
                x += 12
            entries.append((tuple(strip[top, c]), text.rstrip()))
    below = tops[-1] + 22 if tops else 8
    more = "".join(read_cell(white[below:below + 14, x:x + 10]) for x in range(8, width - 10, 12)).rstrip()
    return entries, more


def names_fixture(tmp, table_name, table_text, labels=None):
    """A 16^3 scan and a label map whose labels 1, 2, 4, 5, 6 lie on the
    axial mid-slice (3 lies off every mid-slice), and the table of names."""
    if labels is None:
        labels = np.zeros((16, 16, 16))
        for label, x in zip([1, 2, 4, 5, 6], [1, 4, 7, 10, 13]):
            labels[x:x + 2, 2:4, 8] = label
        labels[1, 1, 1] = 3
    src = save(tmp / "in.nii.gz", dim_markers(), dtype=np.float32)
    ov = save(tmp / "ov.nii.gz", labels, dtype=np.int16)
    table = tmp / table_name
    table.write_bytes(table_text.encode("utf-8"))
    return src, ov, table


LONG = "-".join(["Cerebellum"] * 8)
NAME_TABLES = {
    # label 1 with its own colour, 2 and 5 without, 4 not named; a name
    # with blanks (dseg.tsv), a non-ASCII one and one too long for the strip.
    "dseg": ("labels_dseg.tsv",
             "index\tname\tabbreviation\tcolor\n"
             "1\tLeft-Hippocampus\tHC\t#dcd814\n"
             "2\tBrain Stem\tBS\tn/a\n"
             "3\tCSF\tCSF\t#3c3cff\n"
             "5\tVentrículo\tV\t\n"
             f"6\t{LONG}\tC\t\n",
             "Brain Stem"),
    "lut": ("atlas.lut",
            "#No. Label Name: R G B A\n"
            "1   Left-Hippocampus   220 216 20 0\n"
            "\n"
            "2   Brain-Stem\n"
            "3   CSF                60 60 255 0   # off the slices\n"
            "5   Ventrículo\n"
            f"6   {LONG}\n",
            "Brain-Stem"),
}


@pytest.mark.parametrize("form", NAME_TABLES)
def test_legend_shows_names_and_the_tables_colours(tmp, form):
    # With -names each legend entry reads "<label> <name>", in the table's
    # colour where it gives one (label 1, in the overlay too) and the
    # palette's otherwise; label 4, which the table does not name, shows its
    # number alone; a non-ASCII character is drawn as '?'; a name too long
    # for the strip is cut with a trailing '.' inside the picture.
    table_name, table_text, stem = NAME_TABLES[form]
    src, ov, table = names_fixture(tmp, table_name, table_text)
    assert run("snapshot", src, tmp / "plain.png", ov, "-opacity", "1").returncode == 0
    proc = run("snapshot", src, tmp / "out.png", ov, "-opacity", "1", "-names", table)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")
    plain, pic = picture(tmp / "plain.png"), picture(tmp / "out.png")
    side = pic.shape[1] // 3 - 2
    hippocampus = (220, 216, 20)
    entries, more = legend_entries(pic, side)
    texts = [t for _, t in entries]
    assert [c for c, _ in entries] == [hippocampus, tuple(GREEN), (0, 130, 200), (245, 130, 48), (145, 30, 180)]
    assert texts[:4] == ["1 Left-Hippocampus", f"2 {stem}", "4", "5 Ventr?culo"], texts
    assert texts[4].startswith("6 Cerebellum-Cerebellum") and texts[4].endswith(".") and len(texts[4]) < len(LONG)
    assert LONG.startswith(texts[4][2:-1])
    assert more == ""
    # The cut entry ends inside the picture, clear of its right edge.
    white = (pic[side:] == 255).all(axis=2)
    assert not white[:, -8:].any()
    # Label 1's voxels show the table's colour; label 2's keep the palette's.
    axial, plain_axial = pic[:side, :side], plain[:side, :side]
    s = side // 16
    label_1 = axial[(15 - 2) * s + s // 2, 1 * s + s // 2]
    label_2 = axial[(15 - 2) * s + s // 2, 4 * s + s // 2]
    assert tuple(label_1) == hippocampus and tuple(plain_axial[(15 - 2) * s + s // 2, 1 * s + s // 2]) == tuple(RED)
    assert tuple(label_2) == tuple(GREEN)
    assert (axial == hippocampus).all(axis=2).sum() == 2 * 2 * s * s
    # Apart from label 1's colour the panels are those without names.
    same = (pic[:side] == plain[:side]).all(axis=2) | (pic[:side] == hippocampus).all(axis=2)
    assert same.all()
    assert pic.shape[0] > plain.shape[0]  # the long name wraps to a second row


def test_names_keep_the_legend_rules(tmp):
    # Long names take a row each: six rows at most, then a count of the rest.
    labels = np.zeros((16, 16, 16))
    for label in range(1, 11):
        labels[label, 2:4, 8] = label
    text = "".join(f"{k} Structure-number-{k}-with-a-rather-long-name\n" for k in range(1, 11))
    src, ov, table = names_fixture(tmp, "many.txt", text, labels)
    assert run("snapshot", src, tmp / "out.png", ov, "-names", table).returncode == 0
    pic = picture(tmp / "out.png")
    side = pic.shape[1] // 3 - 2
    entries, more = legend_entries(pic, side)
    assert len(entries) == 6 and more == "+4 more"
    assert pic.shape[0] == side + 6 + 7 * 22


@pytest.mark.parametrize("table_text, reason", [
    (None, "No such file or directory"),
    ("1 one\n2 two 10 20\n", 'line 2: "2 two 10 20" is not "index name [R G B [A]]"'),
    ("1 one\nx two\n", 'line 2: index "x" is not a whole number'),
    ("index\tname\n1\tone\n2\ttwo\n1.0\tuno\n", "line 4: index 1 is named twice (first on line 2)"),
    ("1 one 255 0 0\n1 uno 0 255 0\n", "line 2: index 1 is named twice (first on line 1)"),
    ("index\tname\tcolor\n1\tone\tred\n", 'line 2: colour "red" is not #RRGGBB'),
])
def test_faulty_name_tables_are_errors(tmp, table_text, reason):
    # Status 2, one line naming the table and the fault, and no picture.
    src, ov, table = names_fixture(tmp, "names.tsv", table_text or "")
    if table_text is None:
        table.unlink()
    before = files_in(tmp)
    proc = run("snapshot", src, tmp / "out.png", ov, "-names", table)
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr == f"snapshot: error: {table}: {reason}\n"
    assert files_in(tmp) == before
