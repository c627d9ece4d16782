"""Memory and time a job of the preparation workflow asks for, from the
headers of the files it reads: voxels (grid x frames) x the tool's bytes per
voxel + margins. The figures come from the tools as they are measured by
bench/memory.py (bench/results.md, "Memory of the workflow's tools"); when
the tools change, run it again and update TOOLS, nothing else."""
import functools
import math
from collections import namedtuple

import qc_report

MIB = 2 ** 20

# per_input_voxel: bytes per voxel of all image inputs together;
# per_output_voxel: bytes per voxel of an output on a grid of its own
# (cube-fit's cube); margin_mib: the rest of the
# peak; seconds_per_mvox: wall time per million voxels (slowest measured).
Figures = namedtuple("Figures", "per_input_voxel per_output_voxel margin_mib seconds_per_mvox")

TOOLS = {
    "nan": Figures(8.0, 0.0, 8, 0.0340),
    "roi-cutout": Figures(12.0, 0.0, 0, 0.0396),
    "cube-fit": Figures(8.0, 15.9, 7, 0.0393),
    "range-select": Figures(16.0, 0.0, 6, 0.0197),
    "snapshot": Figures(8.0, 0.0, 12, 0.0083),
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


@functools.lru_cache(maxsize=None)
def voxels(path):
    """Grid x frames of a NIfTI file, from its header; 0 when it cannot be
    read (the tool then fails on it quickly, with its own message)."""
    header = qc_report.read_header(path) if path else None
    return math.prod(header["grid"]) if header else 0


def mem_mb(tool, input_voxels, output_voxels=0):
    """MiB a step of tool needs to read images of input_voxels voxels in all
    and write output_voxels on a grid of its own."""
    f = TOOLS[tool]
    peak = input_voxels * f.per_input_voxel + output_voxels * f.per_output_voxel
    return math.ceil(max(peak, 0) * SAFETY / MIB + f.margin_mib + JOB_MIB)


def runtime(tool, input_voxels, output_voxels=0):
    """Minutes a step of tool may take (SLURM's --time)."""
    f = TOOLS[tool]
    mvox = (input_voxels + output_voxels) / 1e6
    return MIN_MINUTES + math.ceil(mvox * f.seconds_per_mvox * TIME_SAFETY / 60)
