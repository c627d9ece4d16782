"""Memory and time a job of the preparation workflow asks for, from the
headers of the files it reads: the bytes the tools hold of them (voxels x
frames x the stored type's size, 8 for scaled values, which the tools hold
as doubles) x the tool's bytes per held byte + margins. The figures come
from the tools as they are measured by bench/memory.py (bench/results.md,
"Memory of the workflow's tools"); when the tools change, run it again and
update TOOLS, nothing else."""
import functools
import math
from collections import namedtuple

import qc_report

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
}

# The measured peak is scaled by SAFETY; JOB_MIB covers the shell, gzip and
# the Snakemake process that runs the step inside a cluster job (about
# 100 MiB resident).
SAFETY = 1.2
JOB_MIB = 160
# Minutes: the measured time x TIME_SAFETY (shared file systems are slower
# than a local disk), plus MIN_MINUTES for start-up and queueing of files.
TIME_SAFETY = 10
MIN_MINUTES = 2


# Bytes per voxel held of a file the tools hold as doubles: a scaled one,
# and the workflow's own outputs, whose type is known only once written.
DOUBLE = 8


@functools.lru_cache(maxsize=None)
def voxels(path):
    """Grid x frames of a NIfTI file, from its header; 0 when it cannot be
    read (the tool then fails on it quickly, with its own message)."""
    header = qc_report.read_header(path) if path else None
    return math.prod(header["grid"]) if header else 0


@functools.lru_cache(maxsize=None)
def held_bytes(path):
    """Bytes the tools hold of a NIfTI file's voxels: its stored type's
    size per voxel, doubles for scaled values; 0 when it cannot be read."""
    header = qc_report.read_header(path) if path else None
    if not header:
        return 0
    size = DOUBLE if header["scaled"] else max(header["bits"] // 8, 1)
    return math.prod(header["grid"]) * size


def mem_mb(tools, input_bytes, output_voxels=0):
    """MiB a step needs that runs tools (names, one after the other) on
    images of which each holds input_bytes in all, writing output_voxels on
    a grid of its own."""
    def need(f):
        peak = input_bytes * f.per_input_byte + output_voxels * f.per_output_voxel
        return math.ceil(max(peak, 0) * SAFETY / MIB + f.margin_mib + JOB_MIB)
    return max(need(TOOLS[t]) for t in tools)


def runtime(tools, input_voxels, output_voxels=0):
    """Minutes a step running tools (names, one after the other) may take
    (SLURM's --time)."""
    mvox = (input_voxels + output_voxels) / 1e6
    seconds = sum(mvox * TOOLS[t].seconds_per_mvox for t in tools)
    return MIN_MINUTES + math.ceil(seconds * TIME_SAFETY / 60)
