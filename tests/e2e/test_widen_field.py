"""widen-field: banners and usage screen, the option walk, margins in voxels
and percent, the padding value, cropping by negative margins, and world
positions kept."""
import numpy as np
import pytest

from conftest import OBLIQUE, files_in, load, run, save
from usage_screens import USAGE_SCREENS

BANNER = "-" * 69
USAGE = USAGE_SCREENS["widen-field"]
SHAPE = (50, 40, 6, 2)


def paths_lines(src, dst):
    return f"{BANNER}\nInput volume: {src}\nOuput volume: {dst}\n"


@pytest.fixture
def src(tmp):
    data = np.arange(1, np.prod(SHAPE) + 1).reshape(SHAPE).astype(np.int32)
    return save(tmp / "in.nii.gz", data, OBLIQUE), data


def widen(data, margins, fill):
    """data with margins voxels added (or, when negative, removed) on both sides."""
    out = data.astype(np.float64)
    for axis, m in enumerate(margins):
        if m >= 0:
            pad = [(0, 0)] * data.ndim
            pad[axis] = (m, m)
            out = np.pad(out, pad, constant_values=fill)
        else:
            out = np.take(out, range(-m, out.shape[axis] + m), axis=axis)
    return out


@pytest.mark.parametrize("options, margins, fill", [
    ([], (0, 0, 0), 0),
    (["-x", "2"], (2, 0, 0), 0),
    (["-x", "5", "-percent"], (3, 0, 0), 0),          # 2.5 voxels: halves away from zero
    (["-percent", "-x", "5"], (3, 0, 0), 0),
    (["-x", "1", "-percent"], (1, 0, 0), 0),          # 0.5 of 50
    (["-y", "1", "-percent"], (0, 0, 0), 0),          # 0.4 of 40
    (["-x", "-5", "-percent"], (-3, 0, 0), 0),        # -2.5 goes to -3
    (["-z", "50", "-percent", "-y", "10"], (0, 4, 3), 0),
    (["-percent"], (0, 0, 0), 0),
    (["-x", "3", "-x", "4"], (4, 0, 0), 0),
    (["-x", "1", "-value", "7"], (1, 0, 0), 7),
    (["-value", "-1.5", "-y", "2", "-z", "1"], (0, 2, 1), -1.5),
    (["-x", "+2", "-value", "-0"], (2, 0, 0), 0),
    (["-y", "-2"], (0, -2, 0), 0),                    # negative margins crop
    (["-x", "-24", "-y", "3", "-z", "-2"], (-24, 3, -2), 0),
])
def test_options_margins_and_fill(tmp, src, options, margins, fill):
    path, data = src
    dst = tmp / "out.nii"
    proc = run("widen-field", path, dst, *options)
    assert proc.returncode == 0, proc.stderr
    assert (proc.stdout, proc.stderr) == (paths_lines(path, dst) + BANNER + "\n", "")
    out, affine, _ = load(dst)
    expected = widen(data, margins, fill)
    assert out.shape == expected.shape
    bad = np.argwhere(out != expected)
    assert bad.size == 0, f"voxel {tuple(bad[0])}: expected {expected[tuple(bad[0])]}, got {out[tuple(bad[0])]}"
    # Input voxel p sits at output voxel p + margins, at the same world position.
    shift = np.eye(4)
    shift[:3, 3] = np.negative(margins)
    np.testing.assert_allclose(affine, OBLIQUE @ shift, atol=1e-4)


@pytest.mark.parametrize("before, after", [
    (["-x", "2"], []),
    (["-percent"], ["-x", "5"]),
    (["-value", "-1.5"], ["-y", "2", "-z", "1"]),
])
def test_options_stand_before_and_between_the_paths(tmp, src, before, after):
    # Options may come first or between the paths: the same result, and the
    # same lines, as with every option after the paths.
    path, _ = src
    proc = run("widen-field", path, tmp / "want.nii", *before, *after)
    assert proc.returncode == 0, proc.stderr
    for line in ([*before, path, tmp / "out.nii", *after], [path, *before, tmp / "out.nii", *after]):
        proc = run("widen-field", *line)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == paths_lines(path, tmp / "out.nii") + BANNER + "\n"
        assert np.array_equal(load(tmp / "out.nii")[0], load(tmp / "want.nii")[0])


@pytest.mark.parametrize("options, bad", [
    (["-q"], "-q"),
    (["-X", "1"], "-X"),
    (["-x5"], "-x5"),
    (["--x", "1"], "--x"),
    (["-xy", "1"], "-xy"),
    (["-x", "1", ""], ""),
    (["-percent", "-Percent"], "-Percent"),
    (["-x"], "-x: takes 1 value, not 0"),    # a value is missing
    (["-y", "1", "-z"], "-z: takes 1 value, not 0"),
    (["-percent", "-value"], "-value: takes 1 value, not 0"),
    (["-x", "-y", "1"], "-x: takes 1 value, not 0"),  # an option word is no value
    (["-x", "1", "surplus"], "surplus"),
    (["-x", "1", "--", "-y"], "-y"),         # after "--" a surplus path
])
def test_unparsable_argument(tmp, src, options, bad):
    path, _ = src
    dst = tmp / "out.nii"
    proc = run("widen-field", path, dst, *options)
    assert proc.returncode == 1
    assert proc.stdout == paths_lines(path, dst) + USAGE
    assert proc.stderr == f"Can not parse argument {bad}\n"
    assert not dst.exists()


@pytest.mark.parametrize("options, axis", [
    (["-x", "-25"], "x"),
    (["-z", "-3"], "z"),
    (["-y", "-50", "-percent"], "y"),
    (["-x", "-2147483648"], "x"),
    (["-x", "2147483647"], "x"),
])
def test_margin_leaving_no_voxel_is_an_error(tmp, src, options, axis):
    path, _ = src
    dst = tmp / "out.nii"
    proc = run("widen-field", path, dst, *options)
    assert proc.returncode == 2
    assert proc.stderr.startswith("widen-field: error: margin ") and f" along {axis} " in proc.stderr
    assert not dst.exists()


def test_missing_input_writes_nothing(tmp):
    # The paths are echoed once the input has been opened: a missing input
    # shows only the opening banner before its error.
    proc = run("widen-field", tmp / "absent.nii", tmp / "out.nii", "-x", "1")
    assert proc.returncode == 2
    assert proc.stdout == BANNER + "\n"
    assert proc.stderr.startswith("widen-field: error: ") and "absent.nii" in proc.stderr
    assert files_in(tmp) == []
