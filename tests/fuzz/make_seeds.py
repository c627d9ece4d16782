"""Writes the fuzzer's seed corpus: small valid files of every voxel type the
reader accepts, as .nii and .nii.gz, NIfTI-1 and NIfTI-2, both byte orders,
plus a few header variants (pair magic, scaling, 4-D, qform or sform only,
a gzip file of two members, header extensions: a history comment and a
foreign one, in both byte orders).

Usage: make_seeds.py <folder>"""
import gzip
import io
import os
import sys

import nibabel as nib
import numpy as np

TYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32,
         np.uint64, np.int64, np.float32, np.float64]
AFFINE = np.array([[0.0, -2.0, 0.3, 10.0],
                   [1.5, 0.0, 0.0, -3.0],
                   [0.0, 0.2, 3.0, 7.0],
                   [0.0, 0.0, 0.0, 1.0]])


def nii_bytes(data, image_class=nib.Nifti1Image, endian="<", extensions=(), **fields):
    header = image_class.header_class(endianness=endian)
    img = image_class(data, AFFINE, header)
    img.set_data_dtype(data.dtype.newbyteorder(endian))
    for code, content in extensions:
        img.header.extensions.append(nib.nifti1.Nifti1Extension(code, content))
    for key, value in fields.items():
        img.header[key] = value
    return img.to_bytes()


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = {}
    for t in TYPES:
        data = np.arange(12).reshape(3, 2, 2).astype(t)
        name = np.dtype(t).name
        for endian in "<>":
            tag = "le" if endian == "<" else "be"
            raw = nii_bytes(data, endian=endian)
            seeds[f"n1-{name}-{tag}.nii"] = raw
            seeds[f"n1-{name}-{tag}.nii.gz"] = gzip.compress(raw, mtime=0)
        raw2 = nii_bytes(data, nib.Nifti2Image)
        seeds[f"n2-{name}.nii"] = raw2
        seeds[f"n2-{name}.nii.gz"] = gzip.compress(raw2, mtime=0)

    data = np.arange(24).reshape(3, 2, 2, 2).astype(np.int16)
    seeds["n1-4d.nii"] = nii_bytes(data)
    seeds["n1-scaled.nii"] = nii_bytes(data[..., 0], scl_slope=2.0, scl_inter=-1.0)
    seeds["n1-qform-only.nii"] = nii_bytes(data[..., 0], sform_code=0)
    seeds["n1-sform-only.nii"] = nii_bytes(data[..., 0], qform_code=0)
    seeds["n1-no-codes.nii"] = nii_bytes(data[..., 0], qform_code=0, sform_code=0)
    raw = nii_bytes(data[..., 0])
    seeds["n1-pair-magic.nii"] = raw[:344] + b"ni1\0" + raw[348:]
    extensions = [(6, b"nimbo 0.1.0 nan scan.nii 4000\nnimbo 0.1.0 cube-fit scan.nii c.nii 8 1\n"),
                  (4, b"<AFNI_attributes/>")]
    for endian in "<>":
        tag = "le" if endian == "<" else "be"
        seeds[f"n1-extensions-{tag}.nii"] = nii_bytes(data[..., 0], endian=endian, extensions=extensions)
    seeds["n2-extensions.nii"] = nii_bytes(data[..., 0], nib.Nifti2Image, extensions=extensions)
    half = len(raw) // 2
    seeds["n1-two-members.nii.gz"] = (gzip.compress(raw[:half], mtime=0) +
                                      gzip.compress(raw[half:], mtime=0))

    for name, content in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
