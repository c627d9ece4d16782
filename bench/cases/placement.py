"""Tools that place an image on another grid or origin, correct a label map
from a reference, or advise from the slice thickness, against nibabel+numpy
scripts doing the same job and, where its command does the same, MRtrix3:

- square-frame 3 (the 256^3 inputs are cubes already, so the frame adds no
  voxel: the job is the voxel-for-voxel copy) against mrgrid pad by the same
  margins, kept int16 like ours; mrgrid keeps each voxel's world position
  exactly, which is our placement when the spare voxels are even;
- zero-centroid with the brain mask (MRtrix3's mrcentroid is left out: its
  scanner-space centroid ignores the voxel size);
- swap-parcel: label 5 of the label map becomes 1 where the brain mask holds 1;
- reference-copy of the scan onto the mask's grid against mrtransform
  -template -interp nearest; its output is named after the reference and
  written into a folder, so the case names it under "outputs" for the floor;
- advise-spacing and advise-slab, which read the whole stack to refuse a cut
  one: the floor is reading the input (mrinfo -spacing is left out: it reads
  the header alone and advises nothing)."""


def cases(w):
    out = []
    folder = w.out("").rstrip("/")
    for ext in (".nii.gz", ".nii"):
        src, labels, mask = w.vol[ext], w.labels[ext], w.mask[ext]
        shape, pads = (w.n, w.n, w.n), []  # the inputs' grid (volumes.py)
        for axis, size in enumerate(shape):  # square-frame's margins: the odd spare voxel after
            spare = max(shape) - size
            pads += ["-axis", str(axis), f"{spare // 2},{spare - spare // 2}"]
        out.append(dict(
            name="square-frame 3", ext=ext,
            ours=[w.nimbo, "square-frame", src, w.out("frame_ours" + ext), "3"],
            peers={
                "mrgrid pad": ["mrgrid", "-quiet", "-force", src, "pad", *pads, "-datatype", "int16",
                               w.out("frame_mrtrix" + ext)],
                "nibabel+numpy": [w.python, w.peers + "/square_frame.py", src,
                                  w.out("frame_numpy" + ext), "3"],
            }))
        out.append(dict(
            name="zero-centroid", ext=ext,
            ours=[w.nimbo, "zero-centroid", src, mask, w.out("centred_ours" + ext)],
            peers={"nibabel+numpy": [w.python, w.peers + "/zero_centroid.py", src, mask,
                                     w.out("centred_numpy" + ext)]}))
        out.append(dict(
            name="swap-parcel", ext=ext,
            ours=[w.nimbo, "swap-parcel", labels, mask, w.out("swap_ours" + ext), "1", "5"],
            peers={"nibabel+numpy": [w.python, w.peers + "/swap_parcel.py", labels, mask,
                                     w.out("swap_numpy" + ext), "1", "5"]}))
        out.append(dict(
            name="reference-copy", ext=ext,
            ours=[w.nimbo, "reference-copy", mask, src, "_refcopy_ours", folder],
            outputs=[w.out("mask_refcopy_ours" + ext)],
            peers={
                "mrtransform": ["mrtransform", "-quiet", "-force", "-template", mask, "-interp", "nearest",
                                src, w.out("mask_refcopy_mrtrix" + ext)],
                "nibabel+numpy": [w.python, w.peers + "/reference_copy.py", mask, src,
                                  "_refcopy_numpy", folder],
            }))
        for tool in ("advise-spacing", "advise-slab"):
            out.append(dict(
                name=tool, ext=ext,
                ours=[w.nimbo, tool, src],
                peers={"nibabel": [w.python, f"{w.peers}/{tool.replace('-', '_')}.py", src]}))
    return out
