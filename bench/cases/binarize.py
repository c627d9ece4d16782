"""binarize against MRtrix3's mrthreshold and a nibabel+numpy script."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src = w.vol[ext]
        out.append(dict(
            name="binarize", ext=ext,
            ours=[w.nimbo, "binarize", src, w.out("bin_ours" + ext), "300"],
            peers={
                "mrthreshold": ["mrthreshold", "-quiet", "-force", "-abs", "300", src,
                                w.out("bin_mrtrix" + ext)],
                "nibabel+numpy": [w.python, w.peers + "/binarize.py", src,
                                  w.out("bin_numpy" + ext), "300"],
            }))
    return out
