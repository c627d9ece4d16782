#!/usr/bin/python3
"""Times our tools against peer tools doing the same job, side by side in one
run, on deterministic 256^3 and 512^3 inputs, with the floor of each job
(the codec or plain I/O it cannot avoid) and everyone's peak memory. Prints a
table of medians and ratios (ours / floor, ours / fastest peer) and writes it
to bench/results.md.

Cases come from bench/cases/*.py; each module has cases(w) returning dicts
with name, ext, ours (argv) and peers ({label: argv}). See cases/binarize.py.
A case whose output is not on its command line (named by the tool) lists it
under outputs, for the floor."""
import argparse
import glob
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import volumes  # noqa: E402


class Workspace:
    def __init__(self, build, scratch, n):
        self.nimbo = os.path.abspath(os.path.join(build, "bin", "nimbo"))
        self.python = "/usr/bin/python3"
        self.peers = os.path.join(HERE, "peers")
        self.scratch = scratch
        self.n = n
        self.inputs = os.path.join(scratch, f"inputs-{n}")
        names = volumes.make(self.inputs, n)
        self.vol, self.labels, self.mask = names["vol"], names["labels"], names["mask"]

    def out(self, name):
        return os.path.join(self.scratch, "out", name)


def measured(argv):
    """(wall seconds, peak RSS in MB, CPU seconds: user and system) of one
    run of argv. The peak and the CPU time come from /usr/bin/time (wait4),
    so the command does not inherit this process's high-water mark."""
    report = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"bench-rss-{os.getpid()}")
    # Every command starts with nothing left to write back: otherwise a
    # command that flushes its output (ours, the floor) also pays for the
    # unflushed files of whatever ran before it (a peer's output, a setup's
    # copy), and one that does not flush pays nothing.
    os.sync()
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%M %U %S", *argv],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed: {proc.stderr.decode()[-500:]}")
    with open(report) as f:
        kib, user, system = f.read().split()[-3:]
    return elapsed, int(kib) / 1024, float(user) + float(system)


def floor_command(w, case):
    """What the job cannot avoid, as one shell command: for .nii.gz inflating
    every input (igzip -d) and deflating the output's raw bytes (igzip -1);
    for .nii reading every input and writing the output's bytes through a
    1 MiB buffer (dd); a picture (.png) is written as it is. Outputs are
    written to a file and flushed to disk (fsync), as the tools must write
    them."""
    args = [a for a in case["ours"][2:] if isinstance(a, str)]
    out_dir = os.path.join(w.scratch, "out")
    inputs = [a for a in args if os.path.isfile(a) and (a.startswith(w.inputs) or case.get("in_place"))]
    outputs = [a for a in args if a.startswith(out_dir) and a.endswith((".nii", ".nii.gz", ".png"))]
    outputs += case.get("outputs", [])
    target = os.path.join(w.scratch, "floor.out")
    parts = []
    for a in inputs:
        parts.append(f"igzip -d -c {a} > /dev/null" if a.endswith(".gz") else
                     f"dd if={a} of=/dev/null bs=1M status=none")
    for a in outputs:
        if a.endswith(".gz"):
            raw = os.path.join(w.scratch, "floor.raw")
            subprocess.run(["sh", "-c", f"igzip -d -c {a} > {raw}"], check=True)
            parts.append(f"igzip -1 -c {raw} | dd of={target} bs=1M conv=fsync status=none")
        else:
            parts.append(f"dd if={a} of={target} bs=1M conv=fsync status=none")
    return ["sh", "-c", " && ".join(parts)] if parts else None


# Median CPU seconds (user and system) of each command of each case run,
# by (name, ext, grid size): printed beside the wall times.
CPU = {}


def run_case(w, case, runs):
    """Medians of interleaved runs (ours, each peer, the floor, again and
    again) after a warm-up round, so that the machine's drift hits all alike."""
    commands = {"ours": case["ours"]}
    commands.update({k: v for k, v in case["peers"].items() if shutil.which(v[0])})
    if "setup" in case:
        subprocess.run(case["setup"], check=True, stdout=subprocess.DEVNULL)
    measured(case["ours"])  # makes the output the floor is taken from
    floor = floor_command(w, case)
    if floor:
        commands["floor"] = floor
    times = {k: [] for k in commands}
    cpus = {k: [] for k in commands}
    peaks = {k: 0.0 for k in commands}
    for i in range(runs + 1):
        for key, argv in commands.items():
            if "setup" in case and key == "ours":
                subprocess.run(case["setup"], check=True, stdout=subprocess.DEVNULL)
            elapsed, peak, cpu = measured(argv)
            if i:
                times[key].append(elapsed)
                cpus[key].append(cpu)
                peaks[key] = max(peaks[key], peak)
    CPU[case["name"], case["ext"], w.n] = {k: statistics.median(v) for k, v in cpus.items()}
    return {k: (statistics.median(v), peaks[k]) for k, v in times.items()}


def codec_check(w, runs):
    """Our .nii.gz writing against zlib level 6 on the same bytes: a copy of the
    int16 volume written as .nii.gz minus the same copy written as .nii gives
    our compression time; zlib.compress(level 6) of the .nii bytes is timed in
    process. Sizes are of the two compressed files."""
    import zlib
    copy = [w.nimbo, "widen-field", w.vol[".nii"]]
    gz = statistics.median(measured(copy + [w.out("copy.nii.gz")])[0] for _ in range(runs))
    plain = statistics.median(measured(copy + [w.out("copy.nii")])[0] for _ in range(runs))
    ours_time = max(gz - plain, 1e-6)
    raw = open(w.out("copy.nii"), "rb").read()
    zlib_times = []
    for _ in range(max(1, runs // 2)):
        start = time.perf_counter()
        packed = zlib.compress(raw, 6)
        zlib_times.append(time.perf_counter() - start)
    zlib_time = statistics.median(zlib_times)
    ours_size = os.path.getsize(w.out("copy.nii.gz"))
    return ["| writer | compress time | size |", "|---|---|---|",
            f"| ours (ISA-L level 1) | {ours_time * 1000:.0f} ms | {ours_size} bytes |",
            f"| zlib level 6 | {zlib_time * 1000:.0f} ms | {len(packed)} bytes |",
            "",
            f"zlib time / ours = {zlib_time / ours_time:.1f}; "
            f"our size / zlib size = {ours_size / len(packed):.3f}"]


def load_cases(w):
    found = []
    for path in sorted(glob.glob(os.path.join(HERE, "cases", "*.py"))):
        loader = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        module = importlib.util.module_from_spec(loader)
        loader.loader.exec_module(module)
        found.extend(module.cases(w))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--sizes", default="256,512", help="grid sizes, comma-separated")
    parser.add_argument("--only", default="", help="run cases whose name contains this")
    parser.add_argument("--scratch", default=os.path.join(HERE, "work"))
    args = parser.parse_args()

    os.makedirs(os.path.join(args.scratch, "out"), exist_ok=True)
    rows = []
    codec = []
    for n in [int(v) for v in args.sizes.split(",")]:
        w = Workspace(args.build, args.scratch, n)
        for case in load_cases(w):
            label = f"{case['name']} ({case['ext']})"
            if args.only not in label:
                continue
            result = run_case(w, case, args.runs)
            ours, ours_mb = result.pop("ours")
            floor = result.pop("floor", None)
            best = min(result, key=lambda k: result[k][0]) if result else None
            rows.append((label, n, ours, ours_mb, floor, result, best))
            cpu = CPU[case["name"], case["ext"], n]
            peer_text = ", ".join(f"{k} {t * 1000:.0f} ms (CPU {cpu[k] * 1000:.0f} ms)"
                                  for k, (t, _) in result.items())
            floor_text = f"x{ours / floor[0]:.2f} floor" if floor else "no floor"
            ratio = f"x{ours / result[best][0]:.2f} {best}" if best else ""
            print(f"{n}^3 {label:34} ours {ours * 1000:6.0f} ms (CPU {cpu['ours'] * 1000:.0f} ms) "
                  f"{ours_mb:6.0f} MB | {floor_text} | {peer_text} | {ratio}", flush=True)
        if n == min(int(v) for v in args.sizes.split(",")) and (not args.only or "codec" in args.only):
            codec = codec_check(w, args.runs)

    lines = ["# Benchmark results", "",
             f"Inputs from bench/volumes.py (int16 scan, int16 labels, uint8 mask) at "
             f"{' and '.join(s + '^3' for s in args.sizes.split(','))}; medians of {args.runs} interleaved "
             f"runs after a warm-up, on {os.cpu_count()} cores (every tool single-threaded), each "
             "run started after a sync. "
             "Peak memory is the largest resident set of those runs. The floor is what the job "
             "cannot avoid: for .nii.gz inflating every input (igzip -d) and deflating the "
             "output's raw bytes (igzip -1), for .nii reading the inputs and writing the output "
             "through a 1 MiB buffer (dd), and a PNG picture as it is; all write the output to a file and flush it to disk, "
             "as our tools do (peers do not flush).", "",
             "| case | grid | ours | x floor | ours MB | peers (time, MB) | x fastest peer |",
             "|---|---|---|---|---|---|---|"]
    for label, n, ours, ours_mb, floor, peers, best in rows:
        floor_text = f"{ours / floor[0]:.2f} ({floor[0] * 1000:.0f} ms)" if floor else "-"
        peer_text = ", ".join(f"{k} {t * 1000:.0f} ms {mb:.0f} MB" for k, (t, mb) in peers.items())
        ratio = f"{ours / peers[best][0]:.2f} ({best})" if best else "-"
        lines.append(f"| {label} | {n}^3 | {ours * 1000:.0f} ms | {floor_text} | {ours_mb:.0f} | "
                     f"{peer_text} | {ratio} |")
    if codec:
        lines += ["", "## Compressed writing", ""] + codec
    report = "\n".join(lines) + "\n"
    if not args.only:
        # Sections other scripts write (bench/memory.py) are kept.
        path = os.path.join(HERE, "results.md")
        kept = ""
        if os.path.exists(path):
            old = open(path).read()
            at = old.find("\n## Memory of the workflow's tools")
            kept = old[at:] if at >= 0 else ""
        with open(path, "w") as f:
            f.write(report + kept)
    print()
    print(report)


if __name__ == "__main__":
    main()
