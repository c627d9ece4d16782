#!/usr/bin/python3
"""Throughput of the dataset workflow (workflows/prepare), in scans prepared
per minute, side by side in one run with two references on the same scans:

  workflow  workflows/prepare/run-snakemake -s workflows/prepare/Snakefile
            --configfile study.yaml --cores 8 --keep-going (study.yaml:
            WORKFLOW_CONFIG), run as the README runs it, timed from
            start to end, every scan's outputs and the report's summary
            checked afterwards
  pool      bench/peers/prepare_dataset.py: the same chain in nibabel, numpy
            and scipy with a pool of 8 processes, final outputs only
  floor     what a scan cannot avoid: inflating its three inputs (igzip -d)
            and deflating its three outputs' bytes (igzip -1) into files
            flushed to disk, 8 scans at a time

The scans are 256^3 int16 heads (bench/volumes.py's, each with its own noise
and gain), stored LPS or LAS so that reorient moves voxels, each with a
uint8 brain mask and an int16 label map (0..40) on its grid; made once into
the scratch folder. Runs are interleaved (their order turns round each
repeat) after one untimed pass reading the inputs and starting each
program once (the workflow as a dry run), each after a sync with its
outputs removed; every case flushes its outputs as the tools do.

    python3 bench/dataset.py [--build build] [--scans 16] [--repeat 1] [--write]

Prints a Markdown table; --write also puts it into bench/results.md's
section "Dataset workflow throughput" as its part for this number of scans
(the parts for other numbers of scans are kept).
"""
import argparse
import concurrent.futures
import os
import re
import resource
import shlex
import shutil
import statistics
import subprocess
import sys
import time

import nibabel as nib
import numpy as np
from nibabel import orientations

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import volumes  # noqa: E402

SECTION = "## Dataset workflow throughput"
SNAKEFILE = os.path.join(TOP, "workflows/prepare/Snakefile")
# Snakemake, as the README runs it.
SNAKEMAKE = os.path.join(TOP, "workflows/prepare/run-snakemake")
CORES = 8
N = 256
CUBE = 128
LABEL_RANGE = (1, 36)
CLEAR_ABOVE = 1e6

# The workflow is driven only through its settings (config.yaml, README):
# everything passed to it is here. Folders and the driver are filled in per
# run; the rest are the settings of the legacy "cube" chain.
WORKFLOW_CONFIG = {
    "scans": "{scans}",
    "masks": "{masks}",
    "labels": "{labels}",
    "out": "{out}",
    "nimbo": "{nimbo}",
    "orientation": "RAS",
    "cube": CUBE,
    "clear_negative": True,
    "clear_above": CLEAR_ABOVE,
    "label_range": list(LABEL_RANGE),
}
# What a scan <name> that ended well leaves in <out>/<name>/, and the
# report's summary line.
WORKFLOW_OUTPUTS = ["image.nii.gz", "labels.nii.gz", "selection.nii.gz", "before.png", "after.png"]
WORKFLOW_REPORT = "report.html"
REPORT_SUMMARY = re.compile(r"(\d+) scans: (\d+) prepared, (\d+) failed, (\d+) incomplete")
# The outputs whose bytes the floor deflates.
FLOOR_OUTPUTS = ["image.nii.gz", "labels.nii.gz", "selection.nii.gz"]
# Every other scan is stored in each of these orientations.
STORED = ["LPS", "LAS"]


def config_value(value):
    """value as the settings file gives it (YAML flow style)."""
    if isinstance(value, bool):
        return str(value).lower()
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(map(config_value, value)) + "]"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


# --- inputs -------------------------------------------------------------------

def stored_as(data, affine, code):
    """(data, affine) with the voxel axes permuted and flipped into the
    orientation code; every voxel keeps its world position."""
    turn = orientations.ornt_transform(orientations.io_orientation(affine),
                                       orientations.axcodes2ornt(code))
    shape = data.shape
    return (np.ascontiguousarray(orientations.apply_orientation(data, turn)),
            affine @ orientations.inv_ornt_aff(turn, shape))


def make_scan(base_folder, folder, i):
    """Scan i of the pool: bench/volumes.py's head with a gain of its own,
    fresh scanner noise (also in the background, where a few voxels go
    negative) and a label map extended by scalp labels 37..40, stored in
    STORED[i % 2]."""
    names = {k: os.path.join(folder, k, f"scan{i:03d}.nii.gz") for k in ("scans", "masks", "labels")}
    if all(os.path.exists(p) for p in names.values()):
        return
    base = volumes.make(base_folder, N)
    vol = nib.load(base["vol"][".nii"])
    affine = vol.affine
    rng = np.random.default_rng(1000 + i)
    data = np.asarray(vol.dataobj, dtype=np.float32) * rng.uniform(0.85, 1.15)
    data += rng.normal(0, 6, data.shape).astype(np.float32)
    data = np.clip(np.rint(data), -50, 4000).astype(np.int16)
    mask = np.asarray(nib.load(base["mask"][".nii"]).dataobj).astype(np.uint8)
    labels = np.asarray(nib.load(base["labels"][".nii"]).dataobj).astype(np.int16)
    # Scalp and skull (the head's ellipsoid outside the brain) as 37..40 by
    # quadrant, as label maps carry structures outside the range selected.
    ax = np.linspace(-1, 1, N, dtype=np.float32)
    x, y, z = ax[:, None, None], ax[None, :, None], ax[None, None, :]
    head = (x / 0.80) ** 2 + (y / 0.92) ** 2 + (z / 0.85) ** 2 <= 1
    outside = head & (labels == 0)
    labels[outside] = (37 + (x > 0) + 2 * (y > 0) + 0 * z).astype(np.int16)[outside]
    code = STORED[i % len(STORED)]
    for key, values in (("scans", data), ("masks", mask), ("labels", labels)):
        stored, stored_affine = stored_as(values, affine, code)
        img = nib.Nifti1Image(stored, stored_affine)
        img.set_qform(stored_affine, 1)
        img.set_sform(stored_affine, 1)
        os.makedirs(os.path.dirname(names[key]), exist_ok=True)
        partial = names[key] + ".part.nii.gz"
        nib.save(img, partial)
        os.replace(partial, names[key])


def make_study(scratch, count):
    """A study folder of count scans (scans/, masks/, labels/), hard links
    into the pool of generated scans, which is made once and grows."""
    pool_folder = os.path.join(scratch, f"dataset-{N}")
    base_folder = os.path.join(scratch, f"inputs-{N}")
    volumes.make(base_folder, N)
    missing = [i for i in range(count)
               if not os.path.exists(os.path.join(pool_folder, "labels", f"scan{i:03d}.nii.gz"))]
    if missing:
        print(f"making {len(missing)} scans in {pool_folder}", file=sys.stderr, flush=True)
        with concurrent.futures.ProcessPoolExecutor(4) as pool:
            list(pool.map(make_scan, [base_folder] * len(missing), [pool_folder] * len(missing), missing))
    study = os.path.join(scratch, f"study-{count}")
    for key in ("scans", "masks", "labels"):
        shutil.rmtree(os.path.join(study, key), ignore_errors=True)
        os.makedirs(os.path.join(study, key))
        for i in range(count):
            name = f"scan{i:03d}.nii.gz"
            os.link(os.path.join(pool_folder, key, name), os.path.join(study, key, name))
    return study


def warm(study):
    """One untimed pass reading every input, so that each case finds them in
    the page cache."""
    for key in ("scans", "masks", "labels"):
        for name in sorted(os.listdir(os.path.join(study, key))):
            with open(os.path.join(study, key, name), "rb") as f:
                while f.read(1 << 20):
                    pass


def scan_names(study):
    return sorted(f[:-len(".nii.gz")] for f in os.listdir(os.path.join(study, "scans")))


# --- timing -------------------------------------------------------------------

def busy_seconds():
    """CPU seconds the whole machine has spent busy since boot."""
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    # user nice system idle iowait irq softirq steal
    return (sum(fields[:3]) + sum(fields[5:8])) / os.sysconf("SC_CLK_TCK")


def children_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(run):
    """(wall seconds, cores the rest of the machine kept busy meanwhile, the
    case's own CPU seconds, what run returned) of run(), started after a
    sync. Our own CPU time is that of the children waited for (every process
    of the case)."""
    os.sync()
    busy, ours = busy_seconds(), children_seconds()
    start = time.perf_counter()
    result = run()
    elapsed = time.perf_counter() - start
    cpu = children_seconds() - ours
    others = (busy_seconds() - busy) - cpu
    return elapsed, max(0.0, others / elapsed), cpu, result


class Bench:
    def __init__(self, args, study):
        self.study = study
        self.names = scan_names(study)
        self.nimbo = os.path.abspath(os.path.join(args.build, "bin", "nimbo"))
        self.runs = os.path.join(args.scratch, f"runs-{len(self.names)}")
        shutil.rmtree(self.runs, ignore_errors=True)
        os.makedirs(self.runs)
        self.floor_raw = os.path.join(self.runs, "floor-raw")
        self.notes = {}

    def warm(self):
        """Untimed: every input read once, and the programs each case runs
        started once (a dry run of the workflow, the script's imports), so
        that no case pays for a cold page cache the others find warm."""
        warm(self.study)
        work = self.fresh("warm")
        subprocess.run(self.workflow_command(os.path.join(work, "out")) + ["--dry-run", "--quiet"],
                       cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        subprocess.run(["/usr/bin/python3", "-c", "import nibabel, numpy, scipy.ndimage, PIL.Image"],
                       check=True)
        subprocess.run(["igzip", "--version"], stdout=subprocess.DEVNULL, check=True)

    def folder(self, key):
        return os.path.join(self.study, key)

    def fresh(self, name):
        path = os.path.join(self.runs, name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    # The workflow, as the README runs it: its settings in a file beside
    # out (Snakemake's --config would hand numbers in lists over as text).
    def workflow_command(self, out):
        fill = {"scans": self.folder("scans"), "masks": self.folder("masks"),
                "labels": self.folder("labels"), "out": out, "nimbo": self.nimbo}
        settings = os.path.join(os.path.dirname(out), "study.yaml")
        with open(settings, "w") as f:
            for key, value in WORKFLOW_CONFIG.items():
                f.write(f"{key}: {config_value(value).format(**fill)}\n")
        return [SNAKEMAKE, "-s", SNAKEFILE, "--configfile", settings, "--cores", str(CORES), "--keep-going"]

    def workflow(self):
        work = self.fresh("workflow")
        out = os.path.join(work, "out")
        argv = self.workflow_command(out)
        log = os.path.join(work, "snakemake.log")

        def run():
            with open(log, "w") as f:
                return subprocess.run(argv, cwd=work, stdout=f, stderr=subprocess.STDOUT).returncode
        elapsed, others, cpu, status = timed(run)
        problems = [] if status == 0 else [f"run-snakemake exit status {status} (see {log})"]
        for name in self.names:
            missing = [f for f in WORKFLOW_OUTPUTS if not os.path.isfile(os.path.join(out, name, f))]
            if missing:
                problems.append(f"{name}: no {', '.join(missing)}")
        report = os.path.join(out, WORKFLOW_REPORT)
        summary = REPORT_SUMMARY.search(open(report).read()) if os.path.exists(report) else None
        if summary is None:
            self.notes["report"] = f"{report}: no summary line; outputs checked alone"
        elif summary.group(0) != f"{len(self.names)} scans: {len(self.names)} prepared, 0 failed, " \
                                  "0 incomplete":
            problems.append(f"report: {summary.group(0)}")
        if problems:
            raise RuntimeError("workflow: " + "; ".join(problems[:5]))
        if not os.path.isdir(self.floor_raw):
            self.keep_raw(out)
        return elapsed, others, cpu

    def keep_raw(self, out):
        """The bytes of every scan's final NIfTI outputs, for the floor."""
        os.makedirs(self.floor_raw)
        for name in self.names:
            for f in FLOOR_OUTPUTS:
                raw = os.path.join(self.floor_raw, f"{name}-{f[:-len('.gz')]}")
                subprocess.run(["sh", "-c", 'igzip -d -c "$0" > "$1"', os.path.join(out, name, f), raw],
                               check=True)

    # The nibabel + scipy script.
    def pool(self):
        out = os.path.join(self.fresh("pool"), "out")
        argv = ["/usr/bin/python3", os.path.join(HERE, "peers", "prepare_dataset.py"),
                self.folder("scans"), self.folder("masks"), self.folder("labels"), out,
                "--cube", str(CUBE), "--range", *map(str, LABEL_RANGE), "--workers", str(CORES),
                "--limit", str(CLEAR_ABOVE)]
        elapsed, others, cpu, proc = timed(lambda: subprocess.run(argv, capture_output=True, text=True))
        if proc.returncode != 0:
            raise RuntimeError(f"pool script: {proc.stderr[-1000:]}")
        self.notes["pictures"] = re.search(r"pictures: (\w+)", proc.stdout).group(1)
        for name in self.names:
            missing = [f for f in WORKFLOW_OUTPUTS if not os.path.isfile(os.path.join(out, name, f))]
            if missing:
                raise RuntimeError(f"pool script: {name}: no {', '.join(missing)}")
        return elapsed, others, cpu

    def compare(self):
        """How far the pool script's NIfTI outputs lie from the workflow's
        (of the last runs): (largest voxel difference, largest matrix
        difference), over every scan."""
        voxels = matrix = 0.0
        for name in self.names:
            for f in FLOOR_OUTPUTS:
                a, b = (nib.load(os.path.join(self.runs, case, "out", name, f))
                        for case in ("workflow", "pool"))
                if a.shape != b.shape:
                    return float("inf"), float("inf")
                voxels = max(voxels, float(np.abs(a.get_fdata() - b.get_fdata()).max()))
                matrix = max(matrix, float(np.abs(a.affine - b.affine).max()))
        return voxels, matrix

    # The codec floor.
    def floor_command(self, name, out):
        parts = [f"igzip -d -c {shlex.quote(os.path.join(self.folder(key), name + '.nii.gz'))} > /dev/null"
                 for key in ("scans", "masks", "labels")]
        for f in FLOOR_OUTPUTS:
            raw = os.path.join(self.floor_raw, f"{name}-{f[:-len('.gz')]}")
            target = os.path.join(out, f"{name}-{f}")
            parts.append(f"igzip -1 -c {shlex.quote(raw)} | "
                         f"dd of={shlex.quote(target)} bs=1M conv=fsync status=none")
        return " && ".join(parts)

    def floor(self):
        out = self.fresh("floor")
        commands = [self.floor_command(name, out) for name in self.names]

        def run():
            with concurrent.futures.ThreadPoolExecutor(CORES) as pool:
                return list(pool.map(lambda c: subprocess.run(["sh", "-c", c]).returncode, commands))
        elapsed, others, cpu, statuses = timed(run)
        if any(statuses):
            raise RuntimeError("floor: a command failed")
        return elapsed, others, cpu


# --- report -------------------------------------------------------------------

def workflow_version():
    """The last commit that changed the workflow, and whether it has changes
    beyond it."""
    def git(*argv):
        return subprocess.run(["git", "-C", TOP, *argv], capture_output=True, text=True).stdout.strip()
    commit = git("log", "-1", "--format=%h", "--", "workflows/prepare")
    dirty = git("status", "--porcelain", "--", "workflows/prepare")
    return (commit or "unknown") + (" with uncommitted changes" if dirty else "")


def table(results, count):
    wf = statistics.median(results["workflow"]["seconds"])
    lines = ["| case | scans | seconds | scans/min | CPU s/scan | workflow ÷ pool script | workflow ÷ codec floor |",
             "|---|---|---|---|---|---|---|"]
    labels = {"workflow": "workflow (run-snakemake --cores 8)",
              "pool": "nibabel+scipy script, 8 processes",
              "floor": "codec floor, 8 at a time"}
    for key in ("workflow", "pool", "floor"):
        seconds = statistics.median(results[key]["seconds"])
        ratios = ["-", "-"]
        if key == "workflow":
            ratios = [f"{wf / statistics.median(results[k]['seconds']):.2f}" for k in ("pool", "floor")]
        cpu = statistics.median(results[key]["cpu"]) / count
        lines.append(f"| {labels[key]} | {count} | {seconds:.1f} | {count * 60 / seconds:.1f} | {cpu:.2f} | "
                     f"{ratios[0]} | {ratios[1]} |")
    return lines


def goals(results, count):
    """The workflow's goals, reached or missed: at least 3 times the pool
    script's scans a minute, at least 0.6 times the codec floor's, at most
    0.5 CPU seconds a scan."""
    seconds = {k: statistics.median(results[k]["seconds"]) for k in ("workflow", "pool", "floor")}
    cpu = statistics.median(results["workflow"]["cpu"]) / count
    marks = [(seconds["pool"] / seconds["workflow"], 3.0, "≥ 3× the pool script's scans/min", True),
             (seconds["floor"] / seconds["workflow"], 0.6, "≥ 0.6× the codec floor's scans/min", True),
             (cpu, 0.5, "≤ 0.5 CPU s a scan", False)]
    return "- Goals: " + "; ".join(
        f"{text}: {value:.2f}{'×' if more else ' s'}, {'reached' if (value >= goal if more else value <= goal) else 'missed'}"
        for value, goal, text, more in marks) + "."


def section(results, count, repeat, bench):
    cases = ("workflow", "pool", "floor")
    others = {k: statistics.mean(results[k]["others"]) for k in cases}
    pictures = {"matplotlib": "drawn with matplotlib",
                "pillow": "drawn with Pillow (matplotlib is not installed)"}.get(bench.notes.get("pictures"))
    runs = f"median of {repeat} interleaved runs" if repeat > 1 else "one run of each"
    command = f"python3 bench/dataset.py --scans {count}" + (f" --repeat {repeat}" if repeat > 1 else "")
    settings = ", ".join(f"{k}: {config_value(v)}" for k, v in WORKFLOW_CONFIG.items())
    lines = [
        f"### {count} scans", "",
        f"{count} scans of {N}^3 int16 (.nii.gz, bench/volumes.py's head with a gain and scanner noise of "
        f"its own, stored {' or '.join(STORED)}), each with a uint8 brain mask and an int16 label map "
        f"(0..40) on its grid; cube {CUBE}, labels {LABEL_RANGE[0]}..{LABEL_RANGE[1]} selected. Wall clock "
        f"from start to end, {runs} after an untimed pass reading the inputs and starting each program "
        "(the workflow as a dry run), each run after a sync with its outputs removed; "
        f"{os.cpu_count()} cores. Made by `{command} --write` (workflow as of commit {workflow_version()}).",
        "",
        *table(results, count),
        "",
        f"- workflow: `workflows/prepare/run-snakemake -s workflows/prepare/Snakefile --configfile "
        f"study.yaml --cores {CORES} --keep-going`, study.yaml holding {settings} (reorient, nan, reorient the mask, roi-cutout, cube-fit linear, conform -reference "
        "nearest, range-select, two snapshots, and the check and report); every scan's outputs present "
        "and the report saying all prepared.",
        "- nibabel+scipy script: `bench/peers/prepare_dataset.py`, the same chain with "
        f"`ProcessPoolExecutor({CORES})` (as_closest_canonical, clearing, masking, "
        "`ndimage.affine_transform` order 1 and 0, range as 0/1, three .nii.gz and two PNG pictures per "
        f"scan, {pictures or 'no pictures'}; every output fsync'ed), final outputs only.",
        "- codec floor: per scan `igzip -d -c` of its three inputs to /dev/null and `igzip -1` of its "
        "three final NIfTI outputs' bytes (taken from the workflow's) into files written with fsync, "
        f"{CORES} scans at a time. The two pictures (a few tens of kB) are left out.",
        "- Ratios are of wall times (workflow seconds ÷ the other's), so below 1 the workflow is faster. "
        "CPU s/scan: user and system seconds of every process of the case (Snakemake included), per scan.",
    ]
    lines.append(goals(results, count))
    if repeat > 1:
        lines.append("- Runs ranged over " + ", ".join(
            f"{min(results[k]['seconds']):.1f}..{max(results[k]['seconds']):.1f} s ({k})"
            for k in cases) + ".")
    lines.append("- Load: other work on the machine kept on average "
                 + ", ".join(f"{others[k]:.1f} cores busy during the {k} runs" for k in cases)
                 + f" (machine CPU time less this benchmark's, /proc/stat), out of {os.cpu_count()}"
                 + (": other work shared the machine, and the figures move with it."
                    if max(others.values()) >= 0.5 else "."))
    voxels, matrix = bench.compare()
    same = voxels == matrix == 0
    lines.append("- The pool script's image, labels and selection "
                 + ("equal the workflow's voxel for voxel, with the same matrices" if same else
                    f"differ from the workflow's by up to {voxels:g} in a voxel and {matrix:g} in a matrix")
                 + f" (all {count} scans, files of the last runs).")
    if "report" in bench.notes:
        lines.append(f"- {bench.notes['report']}")
    return "\n".join(lines) + "\n"


def write_section(text, count):
    """Puts text in as the part "### <count> scans" of the section, keeping
    the parts of other scan counts (ordered by count)."""
    path = os.path.join(HERE, "results.md")
    old = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    parts = {count: text.rstrip("\n")}
    at = old.find("\n" + SECTION + "\n")
    if at >= 0:
        end = old.find("\n## ", at + 1)
        rest = old[end:] if end >= 0 else ""
        body = old[at + len(SECTION) + 2:end if end >= 0 else len(old)]
        for part in re.split(r"(?m)^(?=### \d+ scans$)", body):
            found = re.match(r"### (\d+) scans\n", part)
            if found and int(found.group(1)) != count:
                parts[int(found.group(1))] = part.rstrip("\n")
        head = old[:at].rstrip("\n") + "\n\n"
    else:
        head, rest = old.rstrip("\n") + "\n\n", ""
    text = SECTION + "\n\n" + "\n\n".join(parts[k] for k in sorted(parts)) + "\n"
    new = head + text + rest
    with open(path + ".part", "w") as f:
        f.write(new)
    os.replace(path + ".part", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--scans", type=int, default=16, help="scans in the study (default 16)")
    parser.add_argument("--repeat", type=int, default=1, help="timed runs of each case; the median counts")
    parser.add_argument("--scratch", default=os.path.join(HERE, "work"))
    parser.add_argument("--write", action="store_true",
                        help=f'also write the section "{SECTION[3:]}" of bench/results.md')
    args = parser.parse_args()
    if not os.access(os.path.join(args.build, "bin", "nimbo"), os.X_OK):
        sys.exit(f"dataset.py: {args.build}/bin/nimbo: not built")
    for tool in ("igzip", "dd"):
        if not shutil.which(tool):
            sys.exit(f"dataset.py: {tool}: not installed (scripts/install-deps)")

    study = make_study(args.scratch, args.scans)
    bench = Bench(args, study)
    bench.warm()
    cases = ["workflow", "pool", "floor"]
    results = {k: {"seconds": [], "others": [], "cpu": []} for k in cases}
    for r in range(args.repeat):
        # The floor needs the workflow's outputs: the first round runs it first.
        for key in cases[r % 3:] + cases[:r % 3]:
            elapsed, others, cpu = getattr(bench, key)()
            results[key]["seconds"].append(elapsed)
            results[key]["others"].append(others)
            results[key]["cpu"].append(cpu)
            print(f"run {r + 1}/{args.repeat} {key:8} {elapsed:7.1f} s  "
                  f"{args.scans * 60 / elapsed:6.1f} scans/min  (others busy: {others:.1f} cores)",
                  file=sys.stderr, flush=True)
    text = section(results, args.scans, args.repeat, bench)
    if args.write:
        write_section(text, args.scans)
    print(text)


if __name__ == "__main__":
    main()
