"""Endpoints: every image tool gives the same image whether its input is a
file or an image in memory and whether its output goes to a file or comes
back in memory; a call on images in memory touches no image file."""
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import nimbo
from conftest import OBLIQUE, same_values, write

# (tool, Python arguments); "{name}" is a fixture (conftest.fixtures), given
# as its file or as nimbo.load of it.
CASES = [
    ("binarize", {"input_image": "{scan}", "threshold": 100.0}),
    ("binarize", {"input_image": "{scaled}", "threshold": 40.5}),
    ("centroid-balls", {"input_label_image": "{labels}"}),
    ("components", {"input_image": "{mask}", "connectivity": "26"}),
    ("components", {"input_image": "{labels}", "per_label": True}),
    ("conform", {"input": "{scan}", "spacing": 1.5}),
    ("conform", {"input": "{scaled}", "spacing": 2.0, "interpolation": "nearest"}),
    ("conform", {"input": "{labels}", "spacing": 0.8, "interpolation": "label"}),
    ("conform", {"input": "{frames}", "reference": "{qform}"}),
    ("conform", {"input": "{scaled}", "spacing": 0.9, "interpolation": "cubic"}),
    ("conform", {"input": "{frames}", "reference": "{qform}", "interpolation": "cubic"}),
    ("crop", {"input": "{scan}", "mask": "{mask}", "margin": 1}),
    ("crop", {"input": "{scaled}", "threshold": 50.0}),
    ("cube-fit", {"input": "{scan}", "size": 16, "interpolation": 1}),
    ("cube-fit", {"input": "{labels}", "size": 9, "interpolation": 0}),
    ("fill-where", {"input_image_a": "{scan}", "input_image_b": "{labels}", "threshold": 4.0, "padding": -7.0}),
    ("frame", {"input": "{frames}", "k": 1}),
    ("hemi-split", {"input_label_image": "{labels}"}),
    ("normalize", {"input_image": "{scan}", "mask": "{mask}"}),
    ("normalize", {"input_image": "{scaled}", "method": "range", "type": "uint8", "clip": (1.0, 99.0)}),
    ("range-select", {"input_label_image": "{labels}", "start": 3, "end": 5}),
    ("relabel", {"input_label_image": "{labels}", "keep": "1,2,3,7"}),
    ("reorient", {"input_image": "{scan}", "code": "LPI"}),
    ("reorient", {"input_image": "{frames}"}),
    ("roi-cutout", {"input_image": "{scaled}", "mask": "{mask}"}),
    ("square-frame", {"input_image": "{scan}", "mode": 3}),
    ("swap-parcel", {"input_parcellation": "{labels}", "reference_parcellation": "{mask}",
                     "label_number_in_reference": 1, "label_number_to_replace_in_input": 5}),
    ("widen-field", {"input_image": "{float}", "x": 2, "z": -1, "value": 5.0}),
    ("widen-field", {"input_image": "{scaled}", "y": 10, "percent": True}),
    ("zero-centroid", {"input_image": "{scan}", "mask": "{mask}"}),
]
IDS = [f"{c[0]}-{i}" for i, c in enumerate(CASES)]


def output_name(tool):
    decl = nimbo.tools[tool.replace("-", "_")].declaration
    return next(p.name for p in decl.parameters if p.kind == "output-image")


def arguments(kwargs, fixtures, source):
    def one(value):
        if isinstance(value, str) and value.startswith("{"):
            path = fixtures[value[1:-1]]
            return path if source == "file" else nimbo.load(path)
        return value
    return {key: one(value) for key, value in kwargs.items()}


def facts(image):
    """What a reader of the output sees: voxels, types, scaling, geometry, provenance."""
    v = image._volume
    return {"shape": image.shape, "dtype": image.dtype, "stored": image.stored_dtype, "scaling": image.scaling,
            "affine": image.affine.tolist(), "zooms": image.zooms, "codes": (v.qform_code, v.sform_code),
            "descrip": image.descrip, "history": image.history[:-1]}


def run(tool, kwargs, fixtures, source, sink, folder):
    call = arguments(kwargs, fixtures, source)
    if sink == "file":
        path = os.path.join(folder, f"{source}-{tool}.nii.gz")
        assert nimbo.tools[tool.replace("-", "_")](**call, **{output_name(tool): path}) == path
        return nimbo.load(path)
    return nimbo.tools[tool.replace("-", "_")](**call)


@pytest.mark.parametrize("tool,kwargs", CASES, ids=IDS)
def test_file_or_memory_source_and_sink_give_the_same_image(tool, kwargs, fixtures, tmp_path):
    # The output of each source and sink against a file read and a file written.
    expected = run(tool, kwargs, fixtures, "file", "file", str(tmp_path))
    want = facts(expected)
    for source in ("file", "memory"):
        for sink in ("file", "memory"):
            got = run(tool, kwargs, fixtures, source, sink, str(tmp_path))
            assert isinstance(got, nimbo.Image), (source, sink)
            where = np.argwhere(~((got.array == expected.array) | (np.isnan(got.array) & np.isnan(expected.array))))
            assert same_values(got.array, expected.array), \
                f"{source} -> {sink}: voxel {where[0].tolist() if len(where) else '?'} expected " \
                f"{expected.array[tuple(where[0])] if len(where) else '?'}, got {got.array[tuple(where[0])] if len(where) else '?'}"
            assert facts(got) == want, (source, sink)
            assert got.history[-1].startswith(f"nimbo {nimbo.__version__} "), (source, sink)


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
@pytest.mark.parametrize("shape, affine, options", [
    ((40, 36, 34, 2), OBLIQUE, dict(spacing=0.4, orientation="LPI")),
    ((80, 80, 40, 1), np.diag([1.2, 1.2, 2.5, 1.0]), dict(spacing=0.6)),                    # along the rows
    ((168, 160, 160, 1), np.diag([1.0, 1.0, 1.0, 1.0]), dict(spacing=1.0, orientation="LAS")),  # voxel centres
], ids=["oblique", "aligned", "centres"])
def test_a_large_image_in_memory_is_sampled_as_its_file(tmp_path, interpolation, shape, affine, options):
    # Above 4 Mi output voxels an image in memory is sampled on several
    # threads (cubic: filtered too), a file on one: the same voxels.
    data = np.random.default_rng(5).integers(-300, 3000, shape).astype(np.int16)
    path = write(tmp_path / "big.nii", data, affine=affine, dtype=np.int16)
    options = dict(options, interpolation=interpolation)
    from_file = nimbo.conform(path, **options)
    in_memory = nimbo.conform(nimbo.load(path), **options)
    assert np.prod(in_memory.shape[:3]) >= 1 << 22
    assert in_memory.array.dtype == np.float32 and (in_memory.array != 0).any()
    assert same_values(in_memory.array, from_file.array)
    assert facts(in_memory) == facts(from_file)


def test_in_place_tool_on_memory_gives_what_it_writes_to_its_file(fixtures, tmp_path):
    # nan on a file rewrites it; on an image in memory it returns the new
    # image, the same as the file, and leaves the given image alone.
    path = str(tmp_path / "float.nii")
    shutil.copy(fixtures["float"], path)
    given = nimbo.load(fixtures["float"])
    before = given.array.copy()
    got = nimbo.nan(given, 40.0)
    nimbo.nan(path, 40.0)
    expected = nimbo.load(path)
    assert same_values(got.array, expected.array)
    assert facts(got) == facts(expected)
    assert same_values(given.array, before)


def test_output_in_memory_is_the_tools_own_buffer(fixtures):
    # The returned array is the image the tool filled: writable, owned by the
    # image, with no file behind it.
    out = nimbo.binarize(nimbo.load(fixtures["scan"]), threshold=100.0)
    assert out.array.flags.writeable and out.array.flags.f_contiguous
    assert out._source is None


STRACE_SCRIPT = textwrap.dedent("""
    import sys
    import numpy as np
    import nimbo
    scan = nimbo.load(sys.argv[1])
    mask = nimbo.load(sys.argv[2])
    print("START", flush=True)
    nimbo.binarize(scan, threshold=100.0)
    nimbo.normalize(scan, mask=mask)
    nimbo.components(mask)
    nimbo.conform(scan, spacing=1.5)
    nimbo.roi_cutout(scan, mask)
    nimbo.crop(scan, mask=mask)
    nimbo.reorient(scan, code="LPI")
    nimbo.nan(nimbo.Image(np.asfortranarray(scan.array.astype(np.float32))), 4.0)
    nimbo.info(scan, stats=True, mask=mask)
    print("END", flush=True)
""")


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_calls_on_images_in_memory_open_no_image_file(fixtures, tmp_path):
    # Between the loads and the end, no file is opened, made or written:
    # no image file, no scratch folder in /dev/shm.
    script = tmp_path / "calls.py"
    script.write_text(STRACE_SCRIPT)
    trace = tmp_path / "trace"
    proc = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,creat,mkdir,mkdirat,rename,renameat,"
                           "renameat2,linkat,unlink,unlinkat,write", "-o", str(trace),
                           sys.executable, str(script), fixtures["scan"], fixtures["mask"]],
                          capture_output=True, text=True, env=os.environ)
    assert proc.returncode == 0, proc.stderr
    lines = trace.read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if "START" in line)
    end = next(i for i, line in enumerate(lines) if "END" in line)
    calls = [line for line in lines[start + 1:end] if "+++" not in line and "---" not in line]
    touched = [line for line in calls if "write(1," not in line and "write(2," not in line]
    assert touched == [], "\n".join(touched[:10])


@pytest.mark.parametrize("source", ["file", "memory"])
def test_a_fault_of_an_image_in_memory_names_it_as_the_file_would_be_named(source, fixtures, tmp_path):
    # An empty mask is refused the same way from a file or from memory; the
    # message names the argument (<mask>) where it names the file.
    empty = str(tmp_path / "empty.nii.gz")
    nimbo.save(nimbo.Image(np.zeros((14, 12, 10), np.uint8), nimbo.load(fixtures["scan"]).affine), empty)
    mask = empty if source == "file" else nimbo.load(empty)
    with pytest.raises(nimbo.Error) as caught:
        nimbo.normalize(nimbo.load(fixtures["scan"]), mask=mask)
    name = empty if source == "file" else "<mask>"
    assert str(caught.value) == f"normalize: error: {name}: no voxel above 0.5 on the grid of <input_image>"
    assert isinstance(caught.value, nimbo.FileError) and caught.value.filename == name


@pytest.mark.parametrize("options", [{}, {"largest": True}, {"per_label": True}, {"min_size": 40, "connectivity": "26"}])
def test_components_in_fresh_pages_match_the_file(options, tmp_path):
    # An output of 4 MiB and more is held in fresh pages, which are 0
    # already: components writes its pieces alone there, and the rest reads
    # 0 as in the file, with numbers and labels where the file has them.
    rng = np.random.default_rng(8)
    shape = (170, 160, 160)  # 4.35 MB of uint8
    blobs = rng.random((17, 16, 16)) > 0.6
    mask = np.kron(blobs, np.ones((10, 10, 10), bool)) & (rng.random(shape) > 0.02)
    data = (mask * rng.integers(1, 4, shape)).astype(np.uint8)
    path = str(tmp_path / "mask.nii")
    nimbo.save(nimbo.Image(data, np.eye(4)), path)
    file_out = str(tmp_path / "out.nii")
    nimbo.components(path, output_image=file_out, **options)
    expected = nimbo.load(file_out)
    got = nimbo.components(nimbo.load(path), **options)
    assert got.dtype == expected.dtype
    where = np.argwhere(got.array != expected.array)
    assert len(where) == 0, f"voxel {where[0].tolist()}: expected {expected.array[tuple(where[0])]}, " \
                            f"got {got.array[tuple(where[0])]}"


@pytest.mark.parametrize("options", [{}, {"clip": (0.5, 99.5)}, {"outside": 0.0}, {"method": "range", "type": "int16"}])
def test_normalize_of_a_large_image_in_memory_matches_the_file(options, tmp_path):
    # An image of 4 Mi voxels and more in memory is normalised on several
    # threads: the very numbers the command line writes to its file.
    rng = np.random.default_rng(9)
    shape = (170, 160, 160)
    data = rng.normal(400, 150, shape).astype(np.int16)
    inside = (rng.random(shape) > 0.3).astype(np.uint8)
    path, mask = str(tmp_path / "scan.nii"), str(tmp_path / "mask.nii")
    nimbo.save(nimbo.Image(data, np.eye(4)), path)
    nimbo.save(nimbo.Image(inside, np.eye(4)), mask)
    file_out = str(tmp_path / "out.nii")
    nimbo.normalize(path, output_image=file_out, mask=mask, **options)
    expected = nimbo.load(file_out)
    got = nimbo.normalize(nimbo.load(path), mask=nimbo.load(mask), **options)
    assert got.dtype == expected.dtype
    # Bit for bit (-0.0 is not 0.0): the arrays' bytes in file order.
    a, b = (np.frombuffer(x.array.tobytes(order="F"), np.uint8) for x in (got, expected))
    where = np.flatnonzero(a != b) // got.dtype.itemsize
    assert len(where) == 0, f"voxel {np.unravel_index(where[0], shape, order='F')}: expected " \
                            f"{expected.array.ravel(order='F')[where[0]]!r}, got {got.array.ravel(order='F')[where[0]]!r}"
