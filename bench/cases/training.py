"""Training-data tools: components (connected pieces of the brain mask,
numbered by size, and the largest alone) against scipy.ndimage.label and
MRtrix3's maskfilter connect; relabel (a table of the 36 labels onto 6
classes) and normalize (z-scores inside the brain mask after clipping to the
0.5th and 99.5th percentile) against nibabel+numpy scripts doing the same
jobs."""
import os


def table(w):
    """A label table in the scratch folder: labels 1..36 onto classes 1..6."""
    path = os.path.join(w.scratch, "classes.tsv")
    with open(path, "w") as f:
        f.write("label\tclass\n" + "".join(f"{k}\t{(k - 1) // 6 + 1}\n" for k in range(1, 37)))
    return path


def cases(w):
    out = []
    classes = table(w)
    for ext in (".nii.gz", ".nii"):
        mask, labels, vol = w.mask[ext], w.labels[ext], w.vol[ext]
        out.append(dict(
            name="components 26", ext=ext,
            ours=[w.nimbo, "components", mask, w.out("comp_ours" + ext), "-connectivity", "26"],
            peers={
                "maskfilter": ["maskfilter", "-quiet", "-force", mask, "connect", w.out("comp_mrtrix" + ext),
                               "-connectivity"],
                "scipy": [w.python, w.peers + "/components.py", mask, w.out("comp_scipy" + ext), "26"],
            }))
        out.append(dict(
            name="components -largest", ext=ext,
            ours=[w.nimbo, "components", mask, w.out("largest_ours" + ext), "-largest"],
            peers={
                "maskfilter": ["maskfilter", "-quiet", "-force", mask, "connect", w.out("largest_mrtrix" + ext),
                               "-largest"],
                "scipy": [w.python, w.peers + "/components.py", mask, w.out("largest_scipy" + ext), "6",
                          "largest"],
            }))
        out.append(dict(
            name="relabel table", ext=ext,
            ours=[w.nimbo, "relabel", labels, w.out("relabel_ours" + ext), "-map", classes],
            peers={"nibabel+numpy": [w.python, w.peers + "/relabel.py", labels, w.out("relabel_numpy" + ext),
                                     classes]}))
        out.append(dict(
            name="normalize", ext=ext,
            ours=[w.nimbo, "normalize", vol, w.out("norm_ours" + ext), "-mask", mask, "-clip", "0.5", "99.5"],
            peers={"nibabel+numpy": [w.python, w.peers + "/normalize.py", vol, mask, w.out("norm_numpy" + ext),
                                     "0.5", "99.5"]}))
    return out
