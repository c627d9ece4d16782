"""conform's interpolations against nibabel+scipy doing the same job on the
same grid (RAS, 1 mm, the whole field): cubic against resample_from_to at
order 3 (scipy's spline prefilter), with our linear on the same grid beside
it; label on the label map against per-label order-1 indicators, the
largest weight winning."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src, labels = w.vol[ext], w.labels[ext]
        out.append(dict(
            name="conform 1 mm cubic", ext=ext,
            ours=[w.nimbo, "conform", src, w.out("cubic_ours" + ext), "-interpolation", "cubic"],
            peers={
                "nibabel+scipy": [w.python, w.peers + "/conform.py", src, w.out("cubic_scipy" + ext), "1", "cubic"],
                "nimbo linear": [w.nimbo, "conform", src, w.out("cubic_linear" + ext), "-interpolation", "linear"],
            }))
        out.append(dict(
            name="conform 1 mm label", ext=ext,
            ours=[w.nimbo, "conform", labels, w.out("label_ours" + ext), "-interpolation", "label"],
            peers={
                "nibabel+scipy": [w.python, w.peers + "/conform.py", labels, w.out("label_scipy" + ext), "1",
                                  "label"],
            }))
    return out
