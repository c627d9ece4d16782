"""Label-map tools on the 256^3 label map (labels 0..36) against nibabel+numpy
scripts doing the same job."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src = w.labels[ext]
        for tool, script, extra in (("centroid-balls", "centroid_balls.py", []),
                                    ("hemi-split", "hemi_split.py", []),
                                    ("range-select", "range_select.py", ["5", "20"])):
            stem = tool.replace("-", "_")
            out.append(dict(
                name=tool, ext=ext,
                ours=[w.nimbo, tool, src, w.out(stem + "_ours" + ext), *extra],
                peers={"nibabel+numpy": [w.python, f"{w.peers}/{script}", src,
                                         w.out(stem + "_numpy" + ext), *extra]}))
    return out
