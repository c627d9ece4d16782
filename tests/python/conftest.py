"""Fixtures of the Python package's tests: small volumes written with
nibabel, the built nimbo program, and nibabel reads of what was written."""
import os
import subprocess

import nibabel as nib
import numpy as np
import pytest

import nimbo

NIMBO = os.path.abspath(os.environ.get("NIMBO", os.path.join(os.path.dirname(__file__), "../../build/bin/nimbo")))

# An oblique, left-handed world geometry.
OBLIQUE = np.array([[0.0, -2.0, 0.3, 10.0],
                    [1.5, 0.0, 0.0, -3.0],
                    [0.0, 0.2, 3.0, 7.0],
                    [0.0, 0.0, 0.0, 1.0]])


def cli(*args, cwd=None):
    """Runs `nimbo args...`; returns the CompletedProcess (text mode)."""
    return subprocess.run([NIMBO, *map(str, args)], capture_output=True, text=True, cwd=cwd)


def write(path, data, affine=OBLIQUE, dtype=None, slope=None, inter=None, qform_only=False):
    data = np.asarray(data)
    img = nib.Nifti1Image(data.astype(dtype) if dtype else data, affine, dtype=dtype)
    if dtype:
        img.set_data_dtype(dtype)
    if slope is not None:
        img.header.set_slope_inter(slope, inter or 0)
    if qform_only:
        img.header.set_qform(affine, code=1)
        img.header.set_sform(None, code=0)
    nib.save(img, str(path))
    return str(path)


def scan_data(shape=(14, 12, 10)):
    x, y, z = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    return (x * 17 + y * 5 + z * 3) % 301 - 20


def label_data(shape=(14, 12, 10)):
    x, y, z = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    return (x // 3 + 3 * (y // 4) + z // 5 * 5) % 30


@pytest.fixture
def fixtures(tmp_path):
    """Files of every kind the tools take, by name."""
    d = tmp_path / "fixtures"
    d.mkdir()
    scan = scan_data()
    labels = label_data()
    return {
        "scan": write(d / "scan.nii.gz", scan, dtype=np.int16),
        "float": write(d / "float.nii", scan * 0.25, dtype=np.float32),
        "scaled": write(d / "scaled.nii.gz", scan, dtype=np.int16, slope=0.5, inter=3),
        "labels": write(d / "labels.nii.gz", labels, dtype=np.uint8),
        "mask": write(d / "mask.nii.gz", (labels > 8).astype(np.uint8), dtype=np.uint8),
        "frames": write(d / "frames.nii.gz", np.stack([scan, scan[::-1]], axis=3), dtype=np.int16),
        "qform": write(d / "qform.nii.gz", scan, dtype=np.int16, qform_only=True,
                       affine=np.diag([1.2, 1.2, 2.5, 1.0]) + np.array([[0, 0, 0, 4], [0, 0, 0, -2], [0, 0, 0, 1], [0, 0, 0, 0]])),
    }


def read(path):
    """(voxels as the values they mean, stored dtype, affine, header) as
    nibabel reads a file."""
    img = nib.load(str(path))
    return np.asanyarray(img.dataobj), img.get_data_dtype(), img.affine, img.header


def scaling(path):
    """(slope, inter) of a file; nibabel keeps them on its array proxy."""
    proxy = nib.load(str(path)).dataobj
    return float(proxy.slope), float(proxy.inter)


def same_values(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.shape == b.shape and np.array_equal(a, b, equal_nan=a.dtype.kind == "f" or b.dtype.kind == "f")
