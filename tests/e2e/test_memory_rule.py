"""One memory rule: a volume is refused only when the bytes it will actually
hold -- its voxel count times the size of the type it is held in -- exceed
the machine's memory and swap together. Reading a header refuses no size for
want of memory, a tool that streams holds nothing, and a tool that holds a
file in its stored type is not refused for the doubles it would once have
taken. The volumes are sparse files: they take no disk space."""
import json
import os

import numpy as np
import nibabel as nib
import pytest

from conftest import run
from test_memory import peak_mib

SANITIZED = os.environ.get("NIMBO_SANITIZED") == "1"


def memory_and_swap():
    """Bytes of memory and swap, as the kernel reports them."""
    fields = {}
    with open("/proc/meminfo") as f:
        for line in f:
            name, value = line.split(":")
            fields[name] = int(value.split()[0]) * 1024
    return fields["MemTotal"] + fields["SwapTotal"]


def gib(n):
    """A byte count as messages give it: GiB rounded to tenths (halves up),
    "0.1 GiB" at least."""
    tenths = max(1, (n * 10 + 2**29) // 2**30) if n else 0
    return f"{tenths // 10}" + (f".{tenths % 10}" if tenths % 10 else "") + " GiB"


def sparse_uint8(path, shape):
    """A .nii of uint8 zeros on the grid shape, made by truncate: every byte
    the header needs is there, none on disk."""
    header = nib.Nifti1Header()
    header.set_data_dtype(np.uint8)
    header.set_data_shape(shape)
    header.set_qform(np.eye(4), 1)
    header.set_sform(np.eye(4), 1)
    header["vox_offset"] = 352
    with open(path, "wb") as f:
        f.write(header.binaryblock + b"\0" * 4)
        f.truncate(352 + int(np.prod(shape, dtype=np.uint64)))
    return path


def shape_of(voxels):
    """A grid of at least voxels voxels (32767 a side at most)."""
    return (32767, 32767, -(-voxels // (32767 * 32767)))


# uint8 volumes that need more memory as doubles than the machine has, and
# which the machine holds in their own type: 2048 x 2048 x 1024 (4 GiB, 32
# GiB as doubles) and one just past an eighth of this machine's memory.
AS_DOUBLES_BEYOND = [(2048, 2048, 1024), shape_of(memory_and_swap() // 8 + 1)]


@pytest.mark.parametrize("shape", AS_DOUBLES_BEYOND, ids=["2048x2048x1024", "an eighth of memory"])
def test_info_takes_any_volume(tmp, shape):
    # info reads the header alone.
    path = sparse_uint8(tmp / "big.nii", shape)
    proc = run("info", path, "--json")
    assert proc.returncode == 0, proc.stderr
    [facts] = json.loads(proc.stdout)
    assert facts["dimensions"] == list(shape) and facts["datatype"] == "uint8"


@pytest.mark.skipif(SANITIZED, reason="sanitizers keep shadow memory")
def test_streaming_tools_read_a_volume_larger_than_they_could_hold_as_doubles(tmp):
    # The advisers read every voxel of 4 GiB through a few MiB, so that a
    # damaged file is refused.
    path = sparse_uint8(tmp / "big.nii", AS_DOUBLES_BEYOND[0])
    proc = run("advise-spacing", path)
    assert proc.returncode == 0 and proc.stdout == "0.8\n", (proc.stdout, proc.stderr)
    peak = peak_mib(["advise-slab", path])
    assert peak <= 32, f"advise-slab on 4 GiB: peak {peak:.0f} MiB"


@pytest.mark.skipif(SANITIZED, reason="sanitized builds keep every buffer on the heap, read whole")
def test_holding_tool_takes_a_volume_its_stored_type_fits(tmp):
    # cube-fit holds its input in the type the file stores: uint8 voxels
    # past an eighth of memory are held (mapped from the file), where as
    # doubles they would not fit.
    with open("/proc/sys/vm/overcommit_memory") as f:
        if f.read().strip() == "2":
            pytest.skip("strict overcommit: a large mapping is charged in full")
    path = sparse_uint8(tmp / "big.nii", AS_DOUBLES_BEYOND[1])
    out = tmp / "cube.nii"
    proc = run("cube-fit", path, out, "2", "0")
    assert proc.returncode == 0, proc.stderr
    img = nib.load(str(out))
    assert img.shape == (2, 2, 2) and img.get_data_dtype() == np.uint8
    assert not np.asarray(img.dataobj).any()


@pytest.mark.parametrize("tool, args", [
    ("cube-fit", ["IN", "OUT", "2", "0"]),      # holds the input in its own type
    ("zero-centroid", ["SMALL", "IN", "OUT"]),  # holds the mask
])
def test_holding_tool_refuses_a_volume_beyond_memory(tmp, tool, args):
    # uint8 voxels past the machine's memory and swap: refused with the file
    # named and the size it needs, nothing written; info still reads the header.
    voxels = memory_and_swap() + 1
    path = sparse_uint8(tmp / "huge.nii", shape_of(voxels))
    small = tmp / "small.nii"
    nib.save(nib.Nifti1Image(np.ones((3, 3, 3), np.uint8), np.eye(4)), str(small))
    where = {"IN": path, "SMALL": small, "OUT": tmp / "out.nii"}
    before = sorted(os.listdir(tmp))
    proc = run(tool, *[where.get(a, a) for a in args])
    assert proc.returncode == 2, proc.stderr
    assert proc.stderr.startswith(f"{tool}: error: {path}: image of "), proc.stderr
    # How much it needs and how much the machine has, each in GiB.
    need = gib(int(np.prod(shape_of(voxels), dtype=np.uint64)))
    assert f" voxels needs {need}, more than this machine has ({gib(memory_and_swap())} of memory and swap)\n" \
        in proc.stderr, proc.stderr
    assert sorted(os.listdir(tmp)) == before
    assert run("info", path).returncode == 0
