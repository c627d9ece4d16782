"""nimbo.load, nimbo.save and nimbo.Image against nibabel: values, types,
matrices, memory shared with numpy, provenance, nibabel in and out."""
import gc
import os

import nibabel as nib
import numpy as np
import pytest

import nimbo
from conftest import OBLIQUE, cli, read, same_values, scaling, scan_data, write

TYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64, np.float32, np.float64]


@pytest.mark.parametrize("suffix", [".nii", ".nii.gz", ".hdr", ".img.gz"])
@pytest.mark.parametrize("dtype", TYPES)
def test_load_gives_nibabels_values_in_the_stored_type(tmp_path, dtype, suffix):
    data = (scan_data((5, 4, 3)) % 100).astype(dtype)
    if suffix == ".img.gz":  # a compressed pair: nibabel writes .hdr.gz/.img.gz
        path = write(tmp_path / "a.img.gz", data, dtype=dtype)
    else:
        path = write(tmp_path / f"a{suffix}", data, dtype=dtype)
    img = nimbo.load(path)
    expected, stored, affine, _ = read(path)
    assert img.dtype == np.dtype(dtype) and img.array.dtype == np.dtype(dtype)
    assert same_values(img.array, expected)
    assert img.shape == data.shape and img.array.flags.f_contiguous
    assert np.array_equal(img.affine, affine)
    assert img.zooms == pytest.approx(tuple(np.linalg.norm(OBLIQUE[:3, :3], axis=0)))


def test_scaled_file_is_held_as_the_doubles_it_means(tmp_path):
    path = write(tmp_path / "s.nii.gz", scan_data(), dtype=np.int16, slope=0.5, inter=3)
    img = nimbo.load(path)
    assert img.dtype == np.float64 and img.stored_dtype == np.int16 and img.scaling == (0.5, 3.0)
    assert same_values(img.array, np.asanyarray(nib.load(path).dataobj))


def test_four_dimensional_image_has_frames_last(tmp_path):
    data = np.stack([scan_data(), -scan_data()], axis=3).astype(np.int16)
    img = nimbo.load(write(tmp_path / "f.nii.gz", data, dtype=np.int16))
    assert img.shape == data.shape and same_values(img.array, data)
    assert img.array[3, 2, 1, 1] == data[3, 2, 1, 1]


def test_array_shares_memory_with_the_image(tmp_path):
    img = nimbo.load(write(tmp_path / "a.nii", scan_data(), dtype=np.int16))
    a = img.array
    a[1, 2, 3] = 12345
    assert img.array[1, 2, 3] == 12345 and np.shares_memory(a, img.array)
    del img
    gc.collect()
    assert a[1, 2, 3] == 12345  # the array keeps the voxels alive
    assert a.sum() != 0


def test_image_from_fortran_array_uses_it_in_place_and_copies_others():
    data = np.asfortranarray(scan_data().astype(np.float32))
    img = nimbo.Image(data, OBLIQUE)
    assert np.shares_memory(img.array, data)
    data[0, 0, 0] = 7.5
    assert img.array[0, 0, 0] == 7.5
    c = np.ascontiguousarray(data)
    img2 = nimbo.Image(c, OBLIQUE)
    assert not np.shares_memory(img2.array, c) and same_values(img2.array, c)
    assert img2.array.flags.f_contiguous


def test_read_only_array_stays_read_only():
    data = np.asfortranarray(scan_data().astype(np.int16))
    data.flags.writeable = False
    img = nimbo.Image(data, OBLIQUE)
    assert np.shares_memory(img.array, data) and not img.array.flags.writeable


@pytest.mark.parametrize("dtype", TYPES + [np.bool_])
@pytest.mark.parametrize("suffix", [".nii", ".nii.gz", ".hdr"])
def test_save_round_trips_through_nibabel(tmp_path, dtype, suffix):
    data = (scan_data() % 50).astype(dtype)
    img = nimbo.Image(data, OBLIQUE, descrip="made in numpy")
    path = str(tmp_path / f"out{suffix}")
    nimbo.save(img, path)
    values, stored, affine, header = read(path)
    assert same_values(values, data.astype(np.uint8) if dtype == np.bool_ else data)
    assert stored == (np.dtype(np.uint8) if dtype == np.bool_ else np.dtype(dtype))  # the array's own type
    assert np.allclose(affine, OBLIQUE, atol=1e-6)
    assert header["descrip"].item().startswith(b"made in numpy")
    assert int(header["sform_code"]) > 0 and int(header["qform_code"]) > 0
    assert nimbo.load(path).history[-1] == (
        f"nimbo {nimbo.__version__} python nimbo.save(image=<image>, path={path!r})")


def test_loaded_image_saves_to_the_same_voxels_header_and_history(tmp_path):
    src = str(tmp_path / "in.nii.gz")
    assert cli("binarize", write(tmp_path / "s.nii.gz", scan_data(), dtype=np.int16), src, 50).returncode == 0
    img = nimbo.load(src)
    nimbo.save(img, tmp_path / "copy.nii.gz")
    copy = nimbo.load(tmp_path / "copy.nii.gz")
    assert same_values(copy.array, img.array) and np.array_equal(copy.affine, img.affine)
    assert copy.history[:-1] == img.history and len(img.history) == 1
    assert copy.header["datatype"] == img.header["datatype"] == "uint8"


def test_save_keeps_scaled_storage_when_it_holds_every_value(tmp_path):
    img = nimbo.load(write(tmp_path / "s.nii.gz", scan_data(), dtype=np.int16, slope=0.5, inter=3))
    nimbo.save(img, tmp_path / "a.nii")
    _, stored, _, header = read(tmp_path / "a.nii")
    assert stored == np.int16 and scaling(tmp_path / "a.nii") == (0.5, 3.0)
    img.array[0, 0, 0] = 0.1  # no longer an int16 step: storage follows the data
    nimbo.save(img, tmp_path / "b.nii")
    values, stored, _, _ = read(tmp_path / "b.nii")
    assert stored == np.float64 and values[0, 0, 0] == 0.1


def test_header_is_info_json(tmp_path):
    path = write(tmp_path / "s.nii.gz", scan_data(), dtype=np.int16)
    img = nimbo.load(path)
    assert img.header == nimbo.info(path)
    made = nimbo.Image(np.zeros((4, 5, 6), np.float32), OBLIQUE)
    h = made.header
    assert h["dimensions"] == [4, 5, 6] and h["datatype"] == "float32" and h["file"] is None
    assert np.allclose(h["affine"], OBLIQUE, atol=1e-6)


def test_nibabel_round_trip_without_copies(tmp_path):
    data = np.asfortranarray(scan_data().astype(np.int16))  # x fastest, as nibabel's own arrays
    nimg = nib.Nifti1Image(data, OBLIQUE)
    img = nimbo.Image.from_nibabel(nimg)
    assert np.shares_memory(img.array, data) and np.array_equal(img.affine, nimg.affine)
    back = img.to_nibabel()
    assert isinstance(back, nib.Nifti1Image)
    assert np.shares_memory(np.asanyarray(back.dataobj), data)
    assert np.allclose(back.affine, img.affine) and back.get_data_dtype() == np.int16
    nib.save(back, tmp_path / "b.nii.gz")
    assert same_values(nib.load(tmp_path / "b.nii.gz").dataobj, data)
    assert isinstance(img.to_nibabel(nifti2=True), nib.Nifti2Image)
    # A file nibabel maps: the values and matrix nimbo reads from it.
    path = write(tmp_path / "a.nii", scan_data(), dtype=np.int16)
    from_file = nimbo.Image.from_nibabel(nib.load(path))
    assert same_values(from_file.array, nimbo.load(path).array)
    assert np.array_equal(from_file.affine, nimbo.load(path).affine)
    scaled = write(tmp_path / "s.nii.gz", scan_data(), dtype=np.int16, slope=0.5, inter=3)
    assert nimbo.Image.from_nibabel(nib.load(scaled)).scaling == (0.5, 3.0)


def test_from_nibabel_keeps_storage_and_history(tmp_path):
    src = tmp_path / "h.nii.gz"
    assert cli("binarize", write(tmp_path / "s.nii.gz", scan_data(), dtype=np.int16), src, 50).returncode == 0
    img = nimbo.Image.from_nibabel(nib.load(src))
    assert img.history == nimbo.load(src).history and len(img.history) == 1
    assert img.stored_dtype == np.uint8
    nimg = img.to_nibabel()
    assert nimbo.Image.from_nibabel(nimg).history == img.history
    n2 = nib.Nifti2Image(np.asfortranarray(scan_data().astype(np.float32)), OBLIQUE)
    assert same_values(nimbo.Image.from_nibabel(n2).array, n2.dataobj)


def test_load_errors_are_file_errors(tmp_path):
    with pytest.raises(nimbo.FileNotFound) as e:
        nimbo.load(tmp_path / "missing.nii.gz")
    assert isinstance(e.value, FileNotFoundError) and isinstance(e.value, nimbo.Error)
    assert isinstance(e.value, ValueError) and str(e.value).endswith("missing.nii.gz: No such file or directory")
    (tmp_path / "bad.nii").write_bytes(b"not a nifti file" * 40)
    with pytest.raises(nimbo.FileError) as e:
        nimbo.load(tmp_path / "bad.nii")
    assert "not a NIfTI file" in str(e.value) and isinstance(e.value, OSError)


def test_failed_save_leaves_nothing(tmp_path):
    img = nimbo.Image(np.zeros((3, 3, 3), np.uint8))
    with pytest.raises(nimbo.FileError) as e:
        nimbo.save(img, tmp_path / "no" / "x.nii.gz")
    assert "folder does not exist" in str(e.value)
    with pytest.raises(nimbo.Error):
        nimbo.save(img, tmp_path / "x.txt")
    assert os.listdir(tmp_path) == []


def test_image_refuses_what_no_file_holds():
    with pytest.raises(TypeError):
        nimbo.Image(np.zeros((2, 2, 2), np.complex64))
    with pytest.raises(nimbo.Error):
        nimbo.Image(np.zeros((2, 2, 2)), np.zeros((4, 4)))  # singular
    with pytest.raises(ValueError):
        nimbo.Image(np.zeros((2, 2, 2, 2, 2)))
