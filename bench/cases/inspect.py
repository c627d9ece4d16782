"""reorient and info against MRtrix3 and nibabel: reorient RAS -> LPS
(x and y reversed) against mrconvert -strides -1,-2,3 and nibabel's
as_reoriented; info (header only, and with -stats) against mrinfo, nib-ls
and nib-ls -s."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src = w.vol[ext]
        out.append(dict(
            name="reorient LPS", ext=ext,
            ours=[w.nimbo, "reorient", src, w.out("reo_ours" + ext), "LPS"],
            peers={
                "mrconvert -strides": ["mrconvert", "-quiet", "-force", "-strides", "-1,-2,3", src,
                                       w.out("reo_mrtrix" + ext)],
                "nibabel": [w.python, w.peers + "/reorient.py", src, w.out("reo_nibabel" + ext), "LPS"],
            }))
        out.append(dict(
            name="info", ext=ext,
            ours=[w.nimbo, "info", src],
            peers={"mrinfo": ["mrinfo", "-quiet", src], "nib-ls": ["nib-ls", src]}))
        out.append(dict(
            name="info -stats", ext=ext,
            ours=[w.nimbo, "info", src, "-stats"],
            peers={"nib-ls -s": ["nib-ls", "-s", src]}))
    return out
