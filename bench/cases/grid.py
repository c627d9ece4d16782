"""Grid and intensity tools on the 256^3 volume: widen-field (10 voxels on
every side) against mrgrid pad, and nan (in place) and fill-where (zero
outside the brain mask) against nibabel+numpy scripts doing the same jobs."""


def cases(w):
    out = []
    for ext in (".nii.gz", ".nii"):
        src, mask = w.vol[ext], w.mask[ext]
        out.append(dict(
            name="widen-field 10", ext=ext,
            ours=[w.nimbo, "widen-field", src, w.out("widen_ours" + ext), "-x", "10", "-y", "10", "-z", "10"],
            peers={
                "mrgrid": ["mrgrid", "-quiet", "-force", src, "pad", "-uniform", "10",
                           w.out("widen_mrtrix" + ext)],
                "nibabel+numpy": [w.python, w.peers + "/widen_field.py", src,
                                  w.out("widen_numpy" + ext), "10"],
            }))
        # nan rewrites its input: each side cleans its own copy, again and again.
        ours_copy, peer_copy = w.out("nan_ours" + ext), w.out("nan_numpy" + ext)
        out.append(dict(
            name="nan", ext=ext, in_place=True,
            setup=["sh", "-c", f"cp {src} {ours_copy} && cp {src} {peer_copy}"],
            ours=[w.nimbo, "nan", ours_copy, "700"],
            peers={"nibabel+numpy": [w.python, w.peers + "/nan.py", peer_copy, "700"]}))
        out.append(dict(
            name="fill-where", ext=ext,
            ours=[w.nimbo, "fill-where", src, mask, w.out("fill_ours" + ext), "0", "0"],
            peers={"nibabel+numpy": [w.python, w.peers + "/fill_where.py", src, mask,
                                     w.out("fill_numpy" + ext), "0", "0"]}))
    return out
