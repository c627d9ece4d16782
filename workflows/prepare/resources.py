"""Memory and time a job of the preparation workflow asks for, from the
headers of the files it reads (as `nimbo info --json` gives them, NIfTI-1
and NIfTI-2 alike): the bytes the tools hold of them (voxels x
frames x the stored type's size, 8 for scaled values, which the tools hold
as doubles) x the tool's bytes per held byte + margins. The figures come
from the tools as they are measured by bench/memory.py (bench/results.md,
"Memory of the workflow's tools"); when the tools change, run it again and
update TOOLS, nothing else."""
import math
from collections import namedtuple

import nimbo_info

MIB = 2 ** 20

# per_input_byte: bytes per byte held of all image inputs together;
# per_output_voxel: bytes per voxel of an output on a grid of its own
# (cube-fit's cube); margin_mib: the rest of the peak (enough for every
# measured run); seconds_per_mvox: wall time per million voxels (slowest
# measured).
Figures = namedtuple("Figures", "per_input_byte per_output_voxel margin_mib seconds_per_mvox")

TOOLS = {
    "reorient": Figures(2.0, 0.0, 7, 0.0751),
    "nan": Figures(1.1, 0.0, 7, 0.0370),
    "roi-cutout": Figures(1.1, 0.0, 51, 0.0360),
    "cube-fit": Figures(1.0, 8.4, 7, 0.0201),
    "range-select": Figures(0.1, 0.0, 8, 0.0334),
    "snapshot": Figures(1.1, 0.0, 13, 0.0167),
    # Not measured yet: frame copies voxels as reorient does, one frame of
    # them, so reorient's figures bound it.
    "frame": Figures(2.0, 0.0, 7, 0.0751),
    # Not measured yet: conform holds at most its input and writes a grid of
    # its own, as cube-fit does; the workflow's tests check its peak.
    "conform": Figures(1.0, 8.4, 7, 0.0201),
    # Not measured yet, bounded by the measured tools of the same kind:
    # info -stats holds the values it takes percentiles of (doubles at
    # most); crop copies as reorient does; normalize and relabel hold their
    # input and write an output of its grid.
    "info": Figures(1.1, 0.0, 8, 0.0370),
    "crop": Figures(2.0, 0.0, 7, 0.0751),
    "normalize": Figures(2.1, 0.0, 8, 0.0751),
    "relabel": Figures(2.1, 0.0, 8, 0.0751),
    # Not measured yet, set well above what they hold: components holds its
    # input, a number per voxel and the pieces' table; fill-where holds A
    # and looks B up (both on the output grid in the workflow).
    "components": Figures(16.0, 24.0, 16, 0.15),
    "fill-where": Figures(2.1, 8.4, 8, 0.0751),
}

# The measured peak is scaled by SAFETY; JOB_MIB covers the shell, gzip and
# the Snakemake process that runs the step inside a cluster job (about
# 115 MiB resident), and the chain's own Python. The cluster counts the
# resident memory of every process of the job together: a job whose chain
# failed at its first step was seen at 225 MiB on a loaded machine.
SAFETY = 1.2
JOB_MIB = 256
# Minutes: the measured time x TIME_SAFETY (shared file systems are slower
# than a local disk), plus MIN_MINUTES for start-up and queueing of files.
TIME_SAFETY = 10
MIN_MINUTES = 2


# Bytes per voxel held of a file the tools hold as doubles: a scaled one,
# and the workflow's own outputs, whose type is known only once written.
DOUBLE = 8


# path -> what `nimbo info --json` said of it (None: it could not be read),
# asked of the driver NIMBO; see describe().
HEADERS = {}
NIMBO = "nimbo"


def describe(paths):
    """Asks `nimbo info --json` once about every file of paths not asked
    about yet (in chunks). A file info cannot read is kept as None: its
    step fails on it quickly, with the tool's own message."""
    paths = [p for p in dict.fromkeys(paths) if p and p not in HEADERS]
    if paths:
        found, _ = nimbo_info.describe(NIMBO, paths)
        HEADERS.update({p: found.get(p) for p in paths})


def header(path):
    """What `nimbo info --json` says of path (asked now if not yet), or None."""
    if not path:
        return None
    describe([path])
    return HEADERS[path]


def voxels(path):
    """Grid x frames of a described NIfTI file; 0 when it was not read."""
    header = globals()["header"](path)
    return math.prod(header["dimensions"]) * header["frames"] if header else 0


def held_bytes(path):
    """Bytes the tools hold of a described NIfTI file's voxels: its stored
    type's size per voxel, doubles for scaled values; 0 when it was not read."""
    if not header(path):
        return 0
    size = DOUBLE if header(path)["scaled"] else max(header(path)["bits"] // 8, 1)
    return voxels(path) * size


def mem_mb(tools, input_bytes, output_voxels=0):
    """MiB a step needs that runs tools (names, one after the other) on
    images of which each holds input_bytes in all, writing output_voxels on
    a grid of its own."""
    def need(f):
        peak = input_bytes * f.per_input_byte + output_voxels * f.per_output_voxel
        return math.ceil(max(peak, 0) * SAFETY / MIB + f.margin_mib + JOB_MIB)
    return max(need(TOOLS[t]) for t in tools)


def seconds(tools, input_voxels, output_voxels=0):
    """Seconds tools (names, one after the other) were measured to take on
    input_voxels, writing output_voxels on a grid of their own."""
    mvox = (input_voxels + output_voxels) / 1e6
    return sum(mvox * TOOLS[t].seconds_per_mvox for t in tools)


def runtime(measured_seconds):
    """Minutes a job whose steps were measured to take measured_seconds in
    all may take (SLURM's --time)."""
    return MIN_MINUTES + math.ceil(measured_seconds * TIME_SAFETY / 60)
