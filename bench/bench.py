#!/usr/bin/python3
"""Times our tools against peer tools doing the same job, side by side in one
run, on deterministic 256^3 inputs. Prints a table of medians and ratios
(ours / fastest peer) and writes it to bench/results.md.

Cases come from bench/cases/*.py; each module has cases(w) returning dicts
with name, ext, ours (argv) and peers ({label: argv}). See cases/binarize.py."""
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
    def __init__(self, build, scratch):
        self.nimbo = os.path.abspath(os.path.join(build, "bin", "nimbo"))
        self.python = "/usr/bin/python3"
        self.peers = os.path.join(HERE, "peers")
        self.scratch = scratch
        names = volumes.make(os.path.join(scratch, "inputs"))
        self.vol, self.labels, self.mask = names["vol"], names["labels"], names["mask"]

    def out(self, name):
        return os.path.join(self.scratch, "out", name)


def timed(argv, runs):
    """Median wall time of argv over runs, after one warm-up run."""
    times = []
    for i in range(runs + 1):
        start = time.perf_counter()
        proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed: {proc.stderr.decode()[-500:]}")
        if i:
            times.append(elapsed)
    return statistics.median(times)


def codec_check(w, runs):
    """Our .nii.gz writing against zlib level 6 on the same bytes: a copy of the
    int16 volume written as .nii.gz minus the same copy written as .nii gives
    our compression time; zlib.compress(level 6) of the .nii bytes is timed in
    process. Sizes are of the two compressed files."""
    import zlib
    copy = [w.nimbo, "widen-field", w.vol[".nii"]]
    gz = timed(copy + [w.out("copy.nii.gz")], runs)
    plain = timed(copy + [w.out("copy.nii")], runs)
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
    parser.add_argument("--only", default="", help="run cases whose name contains this")
    parser.add_argument("--scratch", default=os.path.join(HERE, "work"))
    args = parser.parse_args()

    w = Workspace(args.build, args.scratch)
    os.makedirs(os.path.join(args.scratch, "out"), exist_ok=True)
    rows = []
    for case in load_cases(w):
        label = f"{case['name']} ({case['ext']})"
        if args.only not in label:
            continue
        if "setup" in case:
            subprocess.run(case["setup"], check=True, stdout=subprocess.DEVNULL)
        ours = timed(case["ours"], args.runs)
        peers = {}
        for peer, argv in case["peers"].items():
            if shutil.which(argv[0]) is None:
                continue
            peers[peer] = timed(argv, args.runs)
        best = min(peers, key=peers.get) if peers else None
        ratio = ours / peers[best] if best else float("nan")
        peer_text = ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in peers.items())
        rows.append((label, ours, peer_text, best, ratio))
        print(f"{label:42} ours {ours * 1000:7.0f} ms | {peer_text} | ours/{best} = {ratio:.2f}",
              flush=True)

    codec = codec_check(w, args.runs) if not args.only or "codec" in args.only else []
    for line in codec:
        print(line)

    lines = ["# Benchmark results", "",
             f"256^3 int16 inputs, median of {args.runs} runs after a warm-up, "
             f"on {os.cpu_count()} cores (all tools single-threaded).", "",
             "| case | ours | peers | ours / fastest peer |", "|---|---|---|---|"]
    for label, ours, peer_text, best, ratio in rows:
        lines.append(f"| {label} | {ours * 1000:.0f} ms | {peer_text} | {ratio:.2f} ({best}) |")
    if codec:
        lines += ["", "## Compressed writing", ""] + codec
    report = "\n".join(lines) + "\n"
    if not args.only:
        with open(os.path.join(HERE, "results.md"), "w") as f:
            f.write(report)
    print()
    print(report)


if __name__ == "__main__":
    main()
