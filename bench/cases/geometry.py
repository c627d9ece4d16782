"""The grid-mapping tools against MRtrix3: cube-fit (N = 128, nearest and
linear) against mrgrid regrid with the same size and interpolation, and
roi-cutout against mrcalc's product of image and mask; plus nibabel+numpy
scripts doing the same jobs."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src, mask = w.vol[ext], w.mask[ext]
        for mode, flag, interp in (("nearest", "0", "nearest"), ("linear", "1", "linear")):
            out.append(dict(
                name=f"cube-fit 128 {mode}", ext=ext,
                ours=[w.nimbo, "cube-fit", src, w.out("cube_ours" + ext), "128", flag],
                peers={
                    "mrgrid": ["mrgrid", "-quiet", "-force", src, "regrid", "-size", "128,128,128",
                               "-interp", interp, w.out("cube_mrtrix" + ext)],
                    "nibabel+numpy": [w.python, w.peers + "/cube_fit.py", src,
                                      w.out("cube_numpy" + ext), "128", flag],
                }))
        out.append(dict(
            name="roi-cutout", ext=ext,
            ours=[w.nimbo, "roi-cutout", src, mask, w.out("roi_ours" + ext)],
            peers={
                "mrcalc": ["mrcalc", "-quiet", "-force", src, mask, "-mult",
                           w.out("roi_mrtrix" + ext)],
                "nibabel+numpy": [w.python, w.peers + "/roi_cutout.py", src, mask,
                                  w.out("roi_numpy" + ext)],
            }))
    return out
