"""One grid for a dataset: conform (RAS, the whole field; 1 mm linear, the
job cube-fit 256 linear does on the same number of voxels, and 1.2 mm
nearest) against mrgrid regrid to the same voxel size (plain linear
sampling: -oversample 1) and nibabel's resample_from_to; crop to a mask's box
against mrgrid crop -mask and a nibabel+numpy script."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src, mask = w.vol[ext], w.mask[ext]
        for mode, size, extra in (("linear", "1", ["-oversample", "1"]), ("nearest", "1.2", [])):
            out.append(dict(
                name=f"conform {size} mm {mode}", ext=ext,
                ours=[w.nimbo, "conform", src, w.out("conform_ours" + ext), "-spacing", size,
                      "-interpolation", mode],
                peers={
                    "mrgrid": ["mrgrid", "-quiet", "-force", src, "regrid", "-voxel", size,
                               "-interp", mode, *extra, w.out("conform_mrtrix" + ext)],
                    "nibabel+scipy": [w.python, w.peers + "/conform.py", src,
                                      w.out("conform_scipy" + ext), size, mode],
                }))
        out.append(dict(
            name="crop to mask", ext=ext,
            ours=[w.nimbo, "crop", src, w.out("crop_ours" + ext), "-mask", mask],
            peers={
                "mrgrid": ["mrgrid", "-quiet", "-force", src, "crop", "-mask", mask,
                           w.out("crop_mrtrix" + ext)],
                "nibabel+numpy": [w.python, w.peers + "/crop.py", src, mask, w.out("crop_numpy" + ext)],
            }))
    return out
