"""binarize against MRtrix3's mrthreshold and a nibabel+numpy script, plus
the codec floor: inflating the input and deflating our output's raw bytes
with ISA-L's command-line tool (igzip -d, igzip -1)."""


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
    # The floor for the .nii.gz job: inflate the input, deflate the output.
    out.append(dict(
        name="binarize vs codec floor", ext=".nii.gz",
        setup=[w.nimbo, "binarize", w.vol[".nii"], w.out("bin_raw.nii"), "300"],
        ours=[w.nimbo, "binarize", w.vol[".nii.gz"], w.out("bin_ours.nii.gz"), "300"],
        peers={"igzip -d + igzip -1": ["sh", "-c",
               f"igzip -d -c {w.vol['.nii.gz']} > /dev/null && "
               f"igzip -1 -c {w.out('bin_raw.nii')} > /dev/null"]}))
    return out
