"""The steps of a scan's chain, in order: the one list the Snakefile plans
each scan from, the BIDS sidecars record, the job sizes are worked out
from, and the README shows (`python3 steps.py` prints its table).

A step runs when its scan and the settings call for it (the Snakefile
decides, by the step's name). Sizing: the tool (resources.TOOLS), the
inputs whose headers size it ("scan", "mask", "labels": the files as
given; "overlay": the label map, else the mask), images of the scan's size the chain made and the step holds
(`made`), and images of the output grid it writes or reads (`output`).
`records`: the derivatives whose sidecars list the step ("image",
"labels", "selection"). Standard library only."""
import collections
import sys

Step = collections.namedtuple("Step", "name tool options does inputs made output records")

STEPS = [
    Step("check", "info", "--json",
         "the scan, its mask and label map (same name, if any) readable; 3-D, or `frame: K`",
         (), 0, 0, ()),
    Step("frame", "frame", "",
         "with `frame: K`, frame K of a 4-D scan",
         ("scan",), 0, 0, ("image",)),
    Step("orient", "reorient", "",
         "the scan in `orientation` (default RAS)",
         ("scan",), 0, 0, ("image",)),
    Step("before", "snapshot", "",
         "`before.png` (of the raw scan when the chain fails before this step)",
         ("overlay",), 1, 0, ()),
    Step("orient_mask", "reorient", "",
         "the mask too",
         ("mask",), 0, 0, ("image",)),
    Step("mask_components", "components", "-largest",
         "with `mask_components: largest`: the mask's largest piece (of `min_size` voxels)",
         ("mask",), 0, 0, ("image",)),
    Step("stats", "info", "-stats -mask",
         "the scan's percentiles inside its mask, for the fingerprint",
         (), 1, 0, ()),
    Step("clean", "nan", "",
         "NaN, negative values and values above `clear_above` cleared",
         (), 1, 0, ("image",)),
    Step("crop", "crop", "-mask -margin-mm",
         "with `crop_to_mask`: cut to the mask's box plus `crop_margin` mm",
         (), 2, 0, ("image",)),
    Step("cutout", "roi-cutout", "",
         "voxels outside the mask zeroed",
         (), 2, 0, ("image",)),
    Step("normalize", "normalize", "-mask -outside",
         "with `normalize`: z-scores or a 0..1 range, clipped to `clip` percentiles; "
         "`normalize_outside` (0) outside the mask",
         (), 2, 0, ("image",)),
    Step("cube_image", "cube-fit", "",
         "`image.nii.gz`: an N³ cube (`cube`, linear), or with `spacing`:",
         (), 1, 1, ("image",)),
    Step("conform_image", "conform", "-interpolation",
         "`image.nii.gz`: the study grid (`spacing`, `shape`, `orientation`), sampled by "
         "`image_interpolation`",
         (), 1, 1, ("image",)),
    Step("relabel", "relabel", "-map -unlisted",
         "with `label_table`: the label map renumbered; `label_unlisted: zero` zeroes the labels it "
         "does not list",
         ("labels",), 0, 0, ("labels", "selection")),
    Step("grid_labels", "conform", "-reference -interpolation",
         "`labels.nii.gz`: the label map on the image's grid (`label_interpolation`)",
         ("labels",), 0, 1, ("labels", "selection")),
    Step("label_components", "components", "-per-label",
         "with `label_components: largest-per-label`: each label's largest piece",
         (), 0, 1, ("labels", "selection")),
    Step("select", "range-select", "",
         "`selection.nii.gz`: `label_range` as 0/1",
         (), 0, 1, ("selection",)),
    Step("legend", "fill-where", "",
         "with `label_range` and `label_names`: the selected labels, for the picture",
         (), 0, 2, ()),
    Step("after", "snapshot", "",
         "`after.png`, with the names of `label_names` in its legend",
         (), 0, 2, ()),
]

BY_NAME = {step.name: step for step in STEPS}


def markdown():
    """The README's table of the steps."""
    rows = ["| step | tool | what it does |", "|---|---|---|"]
    for step in STEPS:
        tool = f"`{step.tool}{' ' + step.options if step.options else ''}`"
        rows.append(f"| {step.name} | {tool} | {step.does} |")
    return "\n".join(rows) + "\n"


if __name__ == "__main__":
    sys.stdout.write(markdown())
