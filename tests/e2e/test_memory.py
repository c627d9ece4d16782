"""Peak memory stays within each tool's bound on a 256^3 scan: a tool that
holds volumes needs at most 1.2 times the stored bytes of the inputs it holds
and of its output, plus 32 MiB; a streaming tool needs 32 MiB whatever the
size. Measured with getrusage (wait4) by the peak_memory test aid; a memory
bound is stable where a time is not."""
import os
import subprocess

import nibabel as nib
import numpy as np
import pytest

from conftest import NIMBO

PEAK_MEMORY = os.environ.get("PEAK_MEMORY", os.path.join(os.path.dirname(NIMBO), "peak_memory"))
MIB = 1 << 20
N = 256


@pytest.fixture(scope="module")
def scans(tmp_path_factory):
    """An int16 head-like scan, an int16 label map and a uint8 mask, 256^3."""
    folder = tmp_path_factory.mktemp("scans")
    rng = np.random.default_rng(5)
    ax = np.linspace(-1, 1, N, dtype=np.float32)
    x, y, z = np.meshgrid(ax, ax, ax, indexing="ij", sparse=True)
    r = x * x / 0.7 + y * y / 0.8 + z * z / 0.75
    brain = r <= 1
    vol = np.where(brain, 600, 40).astype(np.int16) + rng.integers(0, 30, (N, N, N), dtype=np.int16)
    labels = np.where(brain, 1 + ((x > 0) + 2 * (y > 0) + 4 * (z > 0)), 0).astype(np.int16)
    affine = np.diag([1.0, 1.0, 1.0, 1.0])
    affine[:3, 3] = -(N - 1) / 2
    paths = {}
    for name, data in (("vol", vol), ("labels", labels), ("mask", brain.astype(np.uint8))):
        paths[name] = folder / f"{name}.nii.gz"
        nib.save(nib.Nifti1Image(data, affine), str(paths[name]))
    # The mask on a grid of 2 mm voxels: it must be put on the scan's grid.
    coarse = np.diag([2.0, 2.0, 2.0, 1.0])
    coarse[:3, 3] = affine[:3, 3] + 0.5
    paths["coarse_mask"] = folder / "coarse_mask.nii.gz"
    nib.save(nib.Nifti1Image(brain[::2, ::2, ::2].astype(np.uint8), coarse), str(paths["coarse_mask"]))
    (folder / "out").mkdir()
    return folder, paths


def stored_bytes(path):
    header = nib.load(str(path)).header
    return int(np.prod(header.get_data_shape())) * header.get_data_dtype().itemsize


def peak_mib(argv):
    proc = subprocess.run([PEAK_MEMORY, NIMBO, *map(str, argv)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    kib = int(proc.stderr.strip().splitlines()[-1].split()[-1])
    return kib / 1024


# tool, arguments (names of the scans, OUT for the output, COPY for a copy
# of the scan rewritten in place), what the tool holds: scans by name, and
# OUT when it holds its output (None: streams).
CASES = [
    ("binarize", ["vol", "OUT", "300"], None),
    ("hemi-split", ["labels", "OUT"], None),
    ("range-select", ["labels", "OUT", "1", "4"], None),
    ("advise-spacing", ["vol"], None),
    ("advise-slab", ["vol"], None),
    ("nan", ["COPY", "700"], None),  # an unscaled file streams through
    ("roi-cutout", ["vol", "mask", "OUT"], None),  # a mask on the scan's grid streams beside it
    ("zero-centroid", ["vol", "mask", "OUT"], ["mask"]),  # the scan streams
    ("roi-cutout", ["vol", "coarse_mask", "OUT"], ["coarse_mask"]),  # the scan streams past the held mask
    ("fill-where", ["vol", "mask", "OUT", "0", "0"], None),
    ("fill-where", ["vol", "coarse_mask", "OUT", "0", "0"], ["coarse_mask"]),
    # Negative values fit a signed type: the scan still streams.
    ("fill-where", ["vol", "mask", "OUT", "1", "-5"], None),
    ("widen-field", ["vol", "OUT", "-x", "1", "-value", "-1"], None),
    ("swap-parcel", ["labels", "labels", "OUT", "-3", "3"], None),
    ("widen-field", ["vol", "OUT", "-x", "10", "-y", "10", "-z", "10"], None),  # unscaled: rows stream
    ("square-frame", ["vol", "OUT", "3"], None),
    ("cube-fit", ["vol", "OUT", "128", "1"], ["vol", "OUT"]),
    ("cube-fit", ["vol", "OUT", "128", "0"], ["vol", "OUT"]),
    # Output slices that need input slices in order: a window of them streams.
    ("conform", ["vol", "OUT", "-spacing", "1.01"], None),
    ("conform", ["labels", "OUT", "-spacing", "0.9", "-interpolation", "nearest"], None),
    ("conform", ["vol", "OUT", "-spacing", "1.2", "-orientation", "LAS"], None),
    # An inferior-running z needs them backwards: the input is held, the output streams.
    ("conform", ["vol", "OUT", "-orientation", "RAI"], ["vol"]),
    ("crop", ["vol", "OUT", "-mask", "mask", "-margin", "4"], None),
    ("crop", ["vol", "OUT", "-mask", "coarse_mask"], ["coarse_mask"]),
    ("frame", ["vol", "OUT", "0"], None),
    ("centroid-balls", ["labels", "OUT"], None),
    ("swap-parcel", ["labels", "labels", "OUT", "5", "3"], None),  # a reference of the same rows streams
    ("snapshot", ["vol", "OUT.png", "labels"], None),
    ("reorient", ["vol", "OUT", "LPS"], ["vol"]),
    ("info", ["vol", "-stats"], None),  # int16: its percentiles are counted by value
    ("info", ["vol", "-stats", "-mask", "mask"], None),  # a mask on the scan's grid streams beside it
    ("info", ["vol", "-stats", "-mask", "coarse_mask"], ["coarse_mask"]),
    # components holds its input; the runs of the foreground take little.
    ("components", ["mask", "OUT", "-connectivity", "26"], ["mask"]),
    ("components", ["labels", "OUT", "-per-label"], ["labels"]),
    ("relabel", ["labels", "OUT", "-sequential"], ["labels"]),  # writes block by block
    ("normalize", ["vol", "OUT", "-mask", "coarse_mask", "-clip", "1", "99"], ["vol", "coarse_mask"]),
]


@pytest.mark.skipif(os.environ.get("NIMBO_SANITIZED") == "1",
                    reason="sanitizers keep shadow memory and heap buffers")
@pytest.mark.parametrize("tool, args, held", CASES, ids=[" ".join([c[0]] + c[1][2:]) for c in CASES])
def test_peak_memory_within_bound(scans, tool, args, held):
    folder, paths = scans
    out = folder / "out" / ("out.png" if "OUT.png" in args else "out.nii.gz")
    copy = folder / "out" / "copy.nii.gz"
    if "COPY" in args:
        copy.write_bytes(paths["vol"].read_bytes())
    where = {"OUT": out, "OUT.png": out, "COPY": copy, **paths}
    argv = [tool] + [where.get(a, a) for a in args]
    peak = peak_mib(argv)
    if held is None:
        bound = 32
    else:
        written = stored_bytes(out) if "OUT" in held else 0
        inputs = sum(stored_bytes(where[name]) for name in held if name != "OUT")
        bound = 1.2 * (inputs + written) / MIB + 32
    assert peak <= bound, f"{' '.join(map(str, argv))}: peak {peak:.0f} MiB, bound {bound:.0f} MiB"
