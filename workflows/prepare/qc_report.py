"""The batch report of the preparation workflow: one static HTML page listing
every scan with its before/after pictures, orientation before and after, the
mask and label map used, output grid, voxel size, data type, file size and
status. Standard library only, so the workflow needs nothing beyond
Snakemake and nimbo."""
import html
import json
import os
import signal
import sys
import tempfile
import time
import urllib.parse

import bids
import names
import nimbo_info
import study

LONG_AGO = 315619200  # 1980-01-02 00:00 UTC


def header_of(infos, path):
    """Grid (with frames), voxel size and data type of path from what
    `nimbo info --json` said of it (infos), or None."""
    entry = infos.get(path) if path else None
    if not entry:
        return None
    grid = list(entry["dimensions"]) + ([entry["frames"]] if entry["frames"] > 1 else [])
    return {"grid": grid, "voxel": entry["voxel_size"], "dtype": entry["datatype"]}


# The last line of a step's log when the step ended with a non-zero status
# (the workflow's shell steps add it), followed by the status.
FAILED = "step failed: exit status "
# Lines of such a log shown when no tool printed an error line.
TAIL = 5


def error_lines(log):
    """Why a step failed, from its log: the tools' error lines ("<tool>:
    error: ..."), or, for a step that ended non-zero without one (a driver
    that cannot be started, a process the system killed), the log's last
    lines; [] for a step that did not fail."""
    try:
        with open(log, errors="replace") as f:
            lines = [line.strip() for line in f if line.strip()]
    except OSError:
        return []
    errors = [line for line in lines if ": error: " in line]
    if errors or not any(line.startswith(FAILED) for line in lines):
        return errors
    tail = lines[-TAIL:]
    status = tail[-1][len(FAILED):]
    if status.isdigit() and 128 < int(status) < 128 + signal.NSIG:
        number = int(status) - 128
        try:
            name = ", " + signal.Signals(number).name
        except ValueError:
            name = ""
        tail[-1] += f" (killed by signal {number}{name})"
    return tail


# Lines of a cluster job's log that say why the cluster ended it (memory,
# time limit, cancellation), as SLURM's slurmstepd writes them.
CLUSTER_REASON = ("slurmstepd", "oom", "out of memory", "memory limit", "time limit", "cancelled")


def cluster_reasons(folder, scan):
    """The reason lines of the newest cluster job log under folder that
    names the scan's folder (the log of the job that ran its chain, alone
    or with other scans), or []."""
    mark = scan["folder"].rstrip("/") + "/"
    logs = []
    for parent, _, names in os.walk(folder):
        logs += [os.path.join(parent, n) for n in names if n.endswith(".log")]
    for log in sorted(logs, key=os.path.getmtime, reverse=True):
        try:
            with open(log, errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        if mark not in text:
            continue
        lines = [line.strip() for line in text.splitlines()
                 if any(word in line.lower() for word in CLUSTER_REASON)]
        if lines:
            return [f"cluster job ({log}): {line}" for line in dict.fromkeys(lines)]
    return []


def scan_status(scan, cluster_logs=None):
    """("ok" | "failed" | "incomplete", messages). A log with an error line
    means a failed step: its outputs are gone, so the next run redoes it and
    the log cannot be stale while the scan is listed. A scan left incomplete
    by a job the cluster ended (out of memory, say) is failed, with the
    cluster's reason."""
    messages = []
    for step, log in scan["logs"]:
        messages += [f"{step}: {line}" for line in error_lines(log)]
    if messages:
        return "failed", messages
    if all(os.path.exists(p) for p in scan["outputs"]):
        return "ok", []
    reasons = cluster_reasons(cluster_logs, scan) if cluster_logs else []
    if reasons:
        return "failed", reasons
    return "incomplete", ["not all steps have run; see the logs in " + scan["folder"]]


def grid_faults(infos, scan):
    """Why the scan's label map or selection does not lie on its image's grid
    (dimensions and matrix equal, as `nimbo info --json` reads them), or []."""
    image = infos.get(scan["image"])
    faults = []
    for kind, key in (("label map", "labels_out"), ("selection", "selection")):
        path = scan.get(key)
        if not path:
            continue
        other = infos.get(path)
        if image is None or other is None:
            faults.append(f"grid: cannot compare the grids of {scan['image']} and {path}")
        elif other["dimensions"] != image["dimensions"] or other["affine"] != image["affine"]:
            faults.append(f"grid: the {kind} {path} lies on another grid than the image "
                          f"({' x '.join(map(str, other['dimensions']))} against "
                          f"{' x '.join(map(str, image['dimensions']))}, or another matrix)")
    return faults


def _grid_text(header, key):
    """ "96 &times; 96 &times; 96" for the grid or voxel size of a header."""
    if header is None:
        return "&ndash;"
    return " &times; ".join(str(d) if key == "grid" else f"{d:.4g}" for d in header[key])


def _size_text(path):
    try:
        size = os.path.getsize(path)
    except OSError:
        return "&ndash;"
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if size < 1024 or unit == "GiB":
            return f"{size} {unit}" if unit == "bytes" else f"{size:.1f} {unit}"
        size /= 1024


def _orientation(infos, path):
    """The orientation code `nimbo info` gave for path, or a dash."""
    code = infos.get(path, {}).get("orientation") if path else None
    return html.escape(code) if code else "&ndash;"


def _picture(report_dir, path, alt):
    if not os.path.exists(path):
        return '<div class="missing">no picture</div>'
    # A link is a URL: a name such as a#b or 50% is percent-encoded first.
    rel = html.escape(urllib.parse.quote(os.path.relpath(path, report_dir)))
    return f'<a href="{rel}"><img src="{rel}" alt="{html.escape(alt)}"></a>'


STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin-bottom: 0.2em; }
h2 { font-size: 1.15em; margin: 1.2em 0 0.2em 0; }
p.summary { margin-top: 0; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 0.4em 0.6em; vertical-align: top; text-align: left; }
th { background: #f0f0f0; }
td.pic img { width: 220px; image-rendering: pixelated; display: block; }
td.pic .caption { font-size: 0.85em; color: #555; margin-top: 0.3em; }
div.missing { width: 220px; padding: 2em 0; text-align: center; background: #eee; color: #777; }
.ok { color: #17702a; font-weight: bold; }
.failed { color: #b00020; font-weight: bold; }
.incomplete { color: #a05a00; font-weight: bold; }
tr.row-failed td, tr.row-incomplete td { background: #fff4f4; }
td.num { white-space: nowrap; }
div.used { font-size: 0.85em; color: #555; margin-top: 0.3em; }
p.note { color: #b00020; }
pre { white-space: pre-wrap; margin: 0 0 0.4em 0; font-size: 0.9em; color: #b00020; }
"""


def _figure(value):
    return "&ndash;" if value is None else f"{value:.4g}"


def fingerprint_section(fingerprint):
    """The dataset fingerprint (study.fingerprint) as a heading, a line of
    study figures and a table of scans."""
    if not fingerprint:
        return ""
    whole = fingerprint["study"]
    grid = whole["output_grid"] or {}
    if "spacing" in grid:
        out = (f'{" &times; ".join(map(str, grid["shape"] or [])) or "&ndash;"} of '
               f'{" &times; ".join(f"{v:g}" for v in grid["spacing"])} mm, {html.escape(grid["orientation"])}')
    else:
        out = f'{grid.get("cube")}&sup3; cube, {html.escape(str(grid.get("orientation")))}'
    median_voxel = " &times; ".join(_figure(v) for v in whole["median_voxel_size"] or [])
    median_shape = " &times; ".join(_figure(v) for v in whole["median_shape"] or [])
    rows = []
    for name, scan in fingerprint["scans"].items():
        p = scan["percentiles"] or {}
        rows.append(f'<tr><td>{html.escape(name)}</td>'
                    f'<td class="num">{" &times; ".join(map(str, scan["shape"]))}</td>'
                    f'<td class="num">{" &times; ".join(f"{v:.4g}" for v in scan["voxel_size"])}</td>'
                    f'<td>{html.escape(scan["orientation"])}</td><td>{html.escape(scan["datatype"])}</td>'
                    + "".join(f'<td class="num">{_figure(p.get(k))}</td>' for k in ("0.5", "50", "99.5"))
                    + f'<td>{"mask" if scan["inside_mask"] else "all voxels"}</td></tr>')
    return f"""<h2>Dataset fingerprint</h2>
<p class="summary">{whole["scans"]} scans described (dataset.json): median voxel size {median_voxel or "&ndash;"} mm,
median shape {median_shape or "&ndash;"}; output grid {out}.</p>
<table>
<tr><th>scan</th><th>input grid</th><th>voxel size (mm)</th><th>orientation</th><th>data type</th>
<th>0.5 %</th><th>50 %</th><th>99.5 %</th><th>percentiles of</th></tr>
{chr(10).join(rows)}
</table>
"""


def names_section(label_names):
    """The label names table (path), as a list, or ""."""
    if not label_names:
        return ""
    try:
        pairs = study.label_names(label_names)
    except OSError as e:
        return f'<p class="note">Label names unreadable: {html.escape(label_names)}: {html.escape(e.strerror or str(e))}.</p>\n'
    rows = "".join(f"<tr><td class=\"num\">{index}</td><td>{html.escape(name)}</td></tr>"
                   for index, name in pairs)
    return f"""<h2>Labels</h2>
<p class="summary">From {html.escape(label_names)}.</p>
<table><tr><th>label</th><th>name</th></tr>
{rows}
</table>
"""


def input_facts(scan):
    """The `nimbo info --json` objects of a scan's inputs its chain recorded
    in its facts file, or []."""
    try:
        with open(scan["facts"]) as f:
            return json.load(f).get("inputs") or []
    except (OSError, ValueError, AttributeError, KeyError):
        return []


def write_report(path, scans, settings, after_failure=False, cluster_logs=None, nimbo=None,
                 refused=None, fingerprint=None, label_names=None):
    """Writes the report to path, atomically. scans: dicts with name, input,
    folder, before, after, image, outputs (all files the scan should end
    with), logs ([(step, log path)]), mask, labels (the input files used, or
    None), labels_out (the label map on the image's grid, or None) and
    selection (or None); settings: [(label, value)] shown at the top. after_failure: the workflow stopped on a failed job; the page is
    then dated far back, so that the next run takes it as out of date and
    retries the failed scans (Snakemake ignores a date of 0). cluster_logs:
    the folder of cluster jobs' logs, searched for the reason of a scan left
    incomplete. nimbo: the driver, whose `info` gives the orientations, grids
    and types. refused: {input path: reason} of the scans refused before any
    job ran (a name the workflow cannot carry, or one another scan's outputs
    share), listed as failed. fingerprint: the dataset fingerprint, shown
    below the scans; label_names: the table of label names, listed."""
    report_dir = os.path.dirname(os.path.abspath(path))
    # The inputs as the scans' checks saw them (their facts files); info is
    # asked about the outputs, and inputs whose scans left no facts.
    infos, info_error = {}, None
    for scan in scans:
        infos.update({e["file"]: e for e in input_facts(scan) if e and e.get("file")})
    if nimbo:
        found, info_error = nimbo_info.describe(nimbo, [
            p for s in scans for p in (s["input"], s.get("mask"), s.get("labels"), s["image"],
                                       s.get("labels_out"), s.get("selection"))
            if p and p not in infos and os.path.exists(p)])
        infos.update(found)
    rows, counts = [], {"ok": 0, "failed": 0, "incomplete": 0}
    for scan in scans:
        status, messages = scan_status(scan, cluster_logs)
        if status == "ok" and scan.get("labels_out"):
            messages = grid_faults(infos, scan) if not info_error else []
            status = "failed" if messages else status
        counts[status] += 1
        if status == "ok":
            output = header_of(infos, scan["image"])
            orientation = f'{_orientation(infos, scan["input"])} &rarr; {_orientation(infos, scan["image"])}'
            if scan.get("labels"):
                orientation += (f'<div class="used">label map {_orientation(infos, scan["labels"])} '
                                f'&rarr; {_orientation(infos, scan.get("labels_out"))}</div>')
                if not info_error:
                    shared = "image, label map and selection" if scan.get("selection") else \
                        "image and label map"
                    orientation += f'<div class="used">{shared} share one grid</div>'

            cells = (f'<td class="pic">{_picture(report_dir, scan["after"], scan["name"] + " after")}</td>'
                     f'<td>{orientation}</td>'
                     f'<td class="num">{_grid_text(output, "grid")}</td>'
                     f'<td class="num">{_grid_text(output, "voxel")}</td>'
                     f'<td class="num">{html.escape(output["dtype"]) if output else "&ndash;"}</td>'
                     f'<td class="num">{_size_text(scan["image"])}</td>')
        else:  # the messages take the place of the results
            cells = '<td colspan="6">' + "".join(f"<pre>{html.escape(m)}</pre>" for m in messages) + "</td>"
        before = header_of(infos, scan["input"])
        caption = (f'{_grid_text(before, "grid")}, {_grid_text(before, "voxel")} mm, '
                   f'{html.escape(before["dtype"])}, {_orientation(infos, scan["input"])}'
                   if before else "unreadable")
        used = "".join(f'<div class="used">{kind}: {html.escape(scan[key])} '
                       f'({_orientation(infos, scan[key])})</div>'
                       for kind, key in (("mask", "mask"), ("label map", "labels")) if scan.get(key))
        rows.append(f"""<tr class="row-{status}">
<td><b>{html.escape(scan["name"])}</b><div class="caption">{html.escape(scan["input"])}</div>
{used}<div class="{status}">{status}</div></td>
<td class="pic">{_picture(report_dir, scan["before"], scan["name"] + " before")}
<div class="caption">{caption}</div></td>
{cells}
</tr>""")
    for source, reason in sorted((refused or {}).items()):
        counts["failed"] += 1
        shown = names.shown(source)
        rows.append(f"""<tr class="row-failed">
<td><b>{html.escape(names.shown(os.path.basename(source)))}</b><div class="caption">{html.escape(shown)}</div>
<div class="failed">failed</div></td>
<td colspan="7"><pre>{html.escape(f"refused: {reason}")}</pre></td>
</tr>""")
    summary = (f"{len(scans) + len(refused or {})} scans: {counts['ok']} prepared, {counts['failed']} failed, "
               f"{counts['incomplete']} incomplete")
    note = (f'<p class="note">Orientations unknown: {html.escape(info_error)}.</p>\n'
            if info_error else "")
    settings_text = ", ".join(f"{html.escape(k)} {html.escape(str(v))}" for k, v in settings)
    page = f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>nimbo preparation report</title>
<style>{STYLE}</style></head>
<body>
<h1>Preparation report</h1>
<p class="summary">{summary}. Written {time.strftime("%Y-%m-%d %H:%M:%S")}; {settings_text}.</p>
{note}<table>
<tr><th>scan and status</th><th>before</th><th>after</th><th>orientation</th><th>output grid</th>
<th>voxel size (mm)</th><th>data type</th><th>file size</th></tr>
{chr(10).join(rows)}
</table>
{fingerprint_section(fingerprint)}{names_section(label_names)}</body></html>
"""
    fd, temp = tempfile.mkstemp(prefix=".report.", dir=report_dir)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(page)
        os.chmod(temp, 0o644)
        if after_failure:
            os.utime(temp, (LONG_AGO, LONG_AGO))
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.remove(temp)
        raise
    return counts


def write_outputs(brief, after_failure=False):
    """Writes <out>/dataset.json and <out>/report.html from brief (what the
    workflow knows of the study, see the Snakefile's report_brief): the
    fingerprint from the scans' facts files that exist. The counts of
    write_report. The fingerprint covers the scans that were prepared."""
    facts = {}
    for scan in brief["scans"]:
        try:
            with open(scan["facts"]) as f:
                record = json.load(f)
        except (OSError, ValueError):
            continue
        if record.get("status") == "ok" and record.get("inputs"):
            facts[scan["name"]] = record
    fingerprint = study.fingerprint(facts, brief["grid"])
    bids.write_json(os.path.join(brief["out"], "dataset.json"), fingerprint)
    return write_report(os.path.join(brief["out"], "report.html"), brief["scans"], brief["settings"],
                        after_failure, cluster_logs=brief["cluster_logs"], nimbo=brief["nimbo"],
                        refused=brief["refused"], fingerprint=fingerprint,
                        label_names=brief["label_names"])


def main(argv):
    """qc_report.py BRIEF.json: the report of a run whose scans all ended;
    exit status 1 when any scan failed (refused, or outputs on different
    grids)."""
    with open(argv[1]) as f:
        brief = json.load(f)
    counts = write_outputs(brief)
    if counts["failed"]:
        print(f"{counts['failed']} scans failed; see {os.path.join(brief['out'], 'report.html')}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
