"""nimbo.interfaces: a Nipype CommandLine interface per tool, made from the
declarations, run in a workflow of two steps."""
import numpy as np
import pytest

pytest.importorskip("nipype")

import nimbo  # noqa: E402
from nimbo import interfaces  # noqa: E402
from conftest import cli, read, same_values, scan_data, write  # noqa: E402


def test_every_tool_has_an_interface_with_its_arguments(tmp_path):
    names = cli("--list").stdout.split()
    assert sorted(interfaces.interfaces) == sorted(names)
    inputs = interfaces.CubeFit().inputs
    assert inputs.traits()["input"].mandatory
    assert inputs.traits()["isotropic_3d_voxel_grid_size"].trait_type.__class__.__name__ in ("Int", "Range")
    assert "output" in interfaces.CubeFit().output_spec().trait_names()
    with pytest.raises(Exception):
        interfaces.Binarize(threshold="high")  # a number
    with pytest.raises(Exception):
        interfaces.Binarize(input_image=str(tmp_path / "missing.nii.gz"))  # an existing file


def test_command_line_is_the_tools(tmp_path):
    scan = write(tmp_path / "scan.nii.gz", scan_data(), dtype=np.int16)
    node = interfaces.WidenField(input_image=scan, x=2, percent=True, value=-1.5)
    words = node.cmdline.split()
    assert words[1:4] == ["widen-field", scan, "scan_widen_field.nii.gz"]  # arguments first, in order
    options = " ".join(words[4:])
    assert sorted(options.replace("-x 2", "X").replace("-value -1.5", "V").split()) == ["-percent", "V", "X"]


def test_two_step_workflow(tmp_path):
    from nipype import Node, Workflow
    scan = write(tmp_path / "scan.nii.gz", scan_data(), dtype=np.int16)
    mask = Node(interfaces.Binarize(input_image=scan, threshold=100), name="mask")
    cube = Node(interfaces.CubeFit(isotropic_3d_voxel_grid_size=9, interpolation_mode=0), name="cube")
    wf = Workflow(name="prep", base_dir=str(tmp_path / "work"))
    wf.config["execution"]["crashdump_dir"] = str(tmp_path / "crash")
    wf.connect(mask, "output_image", cube, "input")
    graph = wf.run()
    nodes = {n.name: n for n in graph.nodes()}
    out = nodes["cube"].result.outputs.output
    assert out.endswith("scan_binarize_cube_fit.nii.gz")
    # The same as the two functions in memory.
    expected = nimbo.cube_fit(nimbo.binarize(nimbo.load(scan), threshold=100), size=9, interpolation=0)
    values, stored, affine, _ = read(out)
    assert same_values(values, expected.array) and stored == expected.stored_dtype
    assert np.array_equal(affine, expected.affine)
    assert len(nimbo.load(out).history) == 2


def test_in_place_tool_works_on_a_copy(tmp_path):
    from nipype import Node
    data = scan_data().astype(np.float32)
    data[0, 0, 0] = np.nan
    path = write(tmp_path / "f.nii", data, dtype=np.float32)
    node = Node(interfaces.Nan(stack_name=path, threshold=200.0), name="clean", base_dir=str(tmp_path / "work"))
    node.config = {"execution": {"crashdump_dir": str(tmp_path / "crash")}}
    result = node.run()
    cleaned = result.outputs.stack_name
    assert cleaned != path and read(cleaned)[0][0, 0, 0] == 0
    assert np.isnan(read(path)[0][0, 0, 0])  # the input is untouched


def test_adviser_output_is_what_it_prints(tmp_path):
    scan = write(tmp_path / "scan.nii.gz", scan_data(), dtype=np.int16)
    result = interfaces.AdviseSpacing(stack=scan).run(cwd=str(tmp_path))
    assert float(result.outputs.stdout) == nimbo.advise_spacing(scan)


@pytest.mark.parametrize("clip,accepted", [
    ((0.5, 99.5), True),
    ([2, 98], True),
    (0.5, False),
    ((0.5, 50.0, 99.5), False),
])
def test_option_of_two_values_takes_a_pair_in_nipype_and_python_alike(tmp_path, clip, accepted):
    from traits.api import TraitError
    scan = write(tmp_path / "scan.nii.gz", scan_data(), dtype=np.int16)
    if not accepted:
        with pytest.raises(TraitError):
            interfaces.Normalize(input_image=scan, clip=clip)
        with pytest.raises(TypeError, match="takes 2 value"):
            nimbo.normalize(scan, clip=clip)
        return
    node = interfaces.Normalize(input_image=scan, clip=clip)
    words = node.cmdline.split()
    assert words[-3] == "-clip" and [float(w) for w in words[-2:]] == [float(c) for c in clip]
    result = node.run(cwd=str(tmp_path))
    expected = nimbo.normalize(nimbo.load(scan), clip=clip)
    assert same_values(read(result.outputs.output_image)[0], expected.array)


@pytest.mark.parametrize("tool,inputs,by_name,by_number", [
    ("cube-fit", dict(isotropic_3d_voxel_grid_size=9), dict(interpolation_mode="linear"), dict(interpolation_mode=1)),
    ("square-frame", {}, dict(mode="cubic"), dict(mode=3)),
])
def test_named_integer_values_take_their_names(tmp_path, tool, inputs, by_name, by_number):
    from traits.api import TraitError
    scan = write(tmp_path / "scan.nii.gz", scan_data(), dtype=np.int16)
    cls = interfaces.interfaces[tool]
    first = cls.input_spec().traits(position=0).popitem()[0]
    assert cls(**{first: scan}, **inputs, **by_name).cmdline == cls(**{first: scan}, **inputs, **by_number).cmdline
    with pytest.raises(TraitError):
        cls(**{first: scan}, **inputs, **{k: "round" for k in by_name})
