"""Nipype interfaces: one CommandLine interface per nimbo tool, made from the
tool's declaration, so that a new tool needs no code here.

    from nipype import Node, Workflow
    from nimbo.interfaces import Binarize, CubeFit
    mask = Node(Binarize(threshold=100), name="mask")
    cube = Node(CubeFit(isotropic_3d_voxel_grid_size=64, interpolation_mode=0), name="cube")
    wf = Workflow(name="prep")
    wf.connect(mask, "output_image", cube, "input")

Inputs are the declaration's arguments and options with their kinds
(files that must exist, integers, numbers, text, switches) and limits
(ranges, choices; an integer's declared names, such as "linear", in place of
its number); an option of several values takes a tuple or a list of as many
as it allows (clip=(0.5, 99.5)); output files are named after the first input
(<input>_<tool>.nii.gz unless given) and are the interface's outputs; an
in-place tool (nan) works on a copy in the node's folder. What a tool prints
is the output ``stdout``. The command is ``nimbo <tool>``: the ``nimbo``
program on PATH, or the one in $NIMBO, or the build tree's beside this
package.
"""

import os
import shutil
from dataclasses import replace

from nipype.interfaces.base import (CommandLine, CommandLineInputSpec, Directory, File, InputMultiObject,
                                    TraitedSpec, isdefined, traits)

from . import _nimbo
from ._tools import declaration_of

__all__ = ["interface", "interfaces"]


def nimbo_program():
    """The nimbo driver the interfaces run."""
    if os.environ.get("NIMBO"):
        return os.path.abspath(os.environ["NIMBO"]) if os.sep in os.environ["NIMBO"] else os.environ["NIMBO"]
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, "..", "..", "bin", "nimbo")  # <build>/python/nimbo -> <build>/bin/nimbo
    found = shutil.which("nimbo")
    if found:
        return found
    return os.path.normpath(built) if os.path.exists(built) else "nimbo"


def _class_name(tool):
    return "".join(part.capitalize() for part in tool.replace("_", "-").split("-") if part)


def _value_trait(p, **meta):
    lo, hi = p.limits.get("min"), p.limits.get("max")
    if p.kind == "integer":
        if p.limits.get("names"):  # a number, or its name (formatted as the number)
            return traits.Either(_value_trait(replace(p, limits=dict(p.limits, names={}))),
                                 traits.Enum(*p.limits["names"]), **meta)
        if lo is not None or hi is not None:
            return traits.Range(low=None if lo is None else int(lo), high=None if hi is None else int(hi),
                                value=int(lo) if lo is not None else 0, **meta)
        return traits.Int(**meta)
    if p.kind == "real":
        if lo is not None or hi is not None:
            return traits.Range(low=lo, high=hi, value=lo if lo is not None else 0.0, **meta)
        return traits.Float(**meta)
    if p.limits.get("choices") and not p.limits.get("any-case"):
        return traits.Enum(*p.limits["choices"], **meta)
    return traits.Str(**meta)


def _format_value(p):
    return "%d" if p.kind == "integer" else "%s"


def _values_trait(p, **meta):
    """The trait of an option of several values: one value or a sequence of
    as many values as the option takes (a tuple or a list), each count it
    allows (conform's -spacing: S or (SX, SY, SZ); normalize's -clip: a pair)."""
    forms = []
    for count in p.counts:
        if count == 1:
            forms.append(_value_trait(p))
        else:
            forms.append(traits.Tuple(*[_value_trait(p) for _ in range(count)]))
            forms.append(traits.List(_value_trait(p), minlen=count, maxlen=count))
    return traits.Either(*forms, **meta)


def interface(tool):
    """The Nipype CommandLine interface class of a tool."""
    decl = declaration_of(tool)
    inputs, outputs = {}, {"stdout": traits.Str(desc="what the tool printed")}
    in_place = []
    named = {p.name: p.limits["names"] for p in decl.parameters if p.limits.get("names")}
    first_input = next((p.name for p in decl.parameters if p.kind in ("input-image", "in-place-image")), None)
    position = 0
    for p in decl.parameters:
        if p.word == "--json":
            continue
        meta = dict(desc=p.description)
        if p.option:
            if p.kind == "switch":
                inputs[p.name] = traits.Bool(argstr=p.word, **meta)
            elif p.counts == (1,):
                inputs[p.name] = _value_trait(p, argstr=f"{p.word} {_format_value(p)}", **meta)
            else:
                inputs[p.name] = _values_trait(p, argstr=f"{p.word} %s", **meta)
            continue
        meta.update(position=position, mandatory=p.required)
        position += 1
        if p.kind == "input-image":
            if p.repeated:
                inputs[p.name] = InputMultiObject(File(exists=True), argstr="%s...", **meta)
            else:
                inputs[p.name] = File(exists=True, argstr="%s", **meta)
        elif p.kind == "in-place-image":
            inputs[p.name] = File(exists=True, argstr="%s", copyfile=True, **meta)
            outputs[p.name] = File(exists=True, desc=p.description)
            in_place.append(p.name)
        elif p.kind in ("output-image", "output-picture"):
            picture = p.kind == "output-picture"
            meta["mandatory"] = False
            inputs[p.name] = File(argstr="%s", name_source=[first_input] if first_input else None,
                                  name_template=f"%s_{decl.function_name}" + (".png" if picture else ""),
                                  keep_extension=not picture, hash_files=False, **meta)
            outputs[p.name] = File(exists=True, desc=p.description)
        elif p.kind == "folder":
            meta["mandatory"] = True
            inputs[p.name] = Directory(exists=True, argstr="%s", **meta)
        elif p.repeated:
            inputs[p.name] = traits.List(_value_trait(p), argstr="%s", **meta)
        else:
            inputs[p.name] = _value_trait(p, argstr="%s" if p.kind != "integer" else "%d", **meta)

    # Module-level names, so that Nipype can pickle the specs of a node.
    input_spec = type(f"{_class_name(tool)}InputSpec", (CommandLineInputSpec,), dict(inputs, __module__=__name__))
    output_spec = type(f"{_class_name(tool)}OutputSpec", (TraitedSpec,), dict(outputs, __module__=__name__))
    globals()[input_spec.__name__] = input_spec
    globals()[output_spec.__name__] = output_spec

    def _format_arg(self, name, trait, value):
        if isinstance(value, str) and value in named.get(name, {}):
            value = named[name][value]
        if isinstance(value, (list, tuple)) and trait.argstr and trait.argstr.endswith(" %s"):
            return trait.argstr % " ".join(str(v) for v in value)
        return CommandLine._format_arg(self, name, trait, value)

    def _run_interface(self, runtime, correct_return_codes=(0,)):
        runtime = CommandLine._run_interface(self, runtime, correct_return_codes)
        self._nimbo_stdout = runtime.stdout
        return runtime

    def _list_outputs(self):
        result = CommandLine._list_outputs(self) or self.output_spec().trait_get()
        for name in in_place:
            value = getattr(self.inputs, name)
            if isdefined(value):
                result[name] = os.path.abspath(value)
        result["stdout"] = getattr(self, "_nimbo_stdout", "")
        return result

    return type(_class_name(tool), (CommandLine,), {
        "__doc__": f"nimbo {decl.tool}: {decl.purpose}.",
        "__module__": __name__,
        "_cmd": f"{nimbo_program()} {decl.tool}",
        "input_spec": input_spec,
        "output_spec": output_spec,
        "_format_arg": _format_arg,
        "_run_interface": _run_interface,
        "_list_outputs": _list_outputs,
    })


#: Every tool's interface class, by tool name.
interfaces = {tool: interface(tool) for tool in _nimbo.tool_names()}
globals().update({cls.__name__: cls for cls in interfaces.values()})
__all__ += sorted(cls.__name__ for cls in interfaces.values())
