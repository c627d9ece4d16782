"""snapshot (three mid-slices to PNG, with and without the label overlay)
against a nibabel + numpy + Pillow script doing the same job."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src, labels = w.vol[ext], w.labels[ext]
        out.append(dict(
            name="snapshot", ext=ext,
            ours=[w.nimbo, "snapshot", src, w.out("snap_ours.png")],
            peers={"nibabel+numpy+Pillow": [w.python, w.peers + "/snapshot.py", src,
                                            w.out("snap_numpy.png")]}))
        out.append(dict(
            name="snapshot with overlay", ext=ext,
            ours=[w.nimbo, "snapshot", src, w.out("snap_ours.png"), labels],
            peers={"nibabel+numpy+Pillow": [w.python, w.peers + "/snapshot.py", src,
                                            w.out("snap_numpy.png"), labels]}))
    return out
