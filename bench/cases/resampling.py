"""conform's interpolations against nibabel+scipy doing the same job on the
same grid (RAS, the whole field): cubic at 1 and 1.1 mm against
resample_from_to at order 3 (scipy's spline prefilter), with our linear on
the same grid beside it; label at 1 mm on the label map against per-label
order-1 indicators, the largest weight winning."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src, labels = w.vol[ext], w.labels[ext]
        # At 1 mm every sample lies on a voxel centre of the 1 mm input (the
        # voxels' values); at 1.1 mm none does.
        for size in ("1", "1.1"):
            out.append(dict(
                name=f"conform {size} mm cubic", ext=ext,
                ours=[w.nimbo, "conform", src, w.out("cubic_ours" + ext), "-spacing", size, "-interpolation", "cubic"],
                peers={
                    "nibabel+scipy": [w.python, w.peers + "/conform.py", src, w.out("cubic_scipy" + ext), size,
                                      "cubic"],
                    "nimbo linear": [w.nimbo, "conform", src, w.out("cubic_linear" + ext), "-spacing", size,
                                     "-interpolation", "linear"],
                }))
        out.append(dict(
            name="conform 1 mm label", ext=ext,
            ours=[w.nimbo, "conform", labels, w.out("label_ours" + ext), "-interpolation", "label"],
            peers={
                "nibabel+scipy": [w.python, w.peers + "/conform.py", labels, w.out("label_scipy" + ext), "1",
                                  "label"],
            }))
    return out
