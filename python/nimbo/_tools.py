"""Every nimbo tool as a Python function, made from the tool's declaration.

A tool declares its arguments once, in C++; the extension hands the
declaration over as data (``_nimbo.declaration``), and the function takes
them as typed arguments, runs the tool in this process (the
same checks, kernels and writer as the command line) on its files, and
returns what it wrote as images, and what it printed as its result (a
number, a dict). Images given in memory are lent to the tool as they are,
and images it makes come back in memory: the tool reads and fills them in
place of files (HeldImages in the platform), so such a call opens no image
file; `info` describes such an image as the uncompressed .nii it would be
written as. Tables given as dicts, and images in memory given to
reference-copy (which names its output after its reference), go to the
tool as files in a private folder in memory (/dev/shm), which the call
removes again. A run that fails raises, from the
extension, the error it ended with (nimbo.Error or a file error).
"""

import inspect
import json
import keyword
import numbers
import os
import re
import shutil
import warnings
from dataclasses import dataclass, field

import numpy as np

from . import _nimbo
from ._errors import Error
from ._image import Image, _is_nibabel, as_image, describe_value, load, python_step, scratch_folder

# Kinds of file arguments a call hands to the tool as names.
INPUT_KINDS = ("input-image",)
OUTPUT_KINDS = ("output-image", "output-picture", "folder")
IMAGE_SUFFIXES = (".nii.gz", ".nii", ".hdr", ".img", ".hdr.gz", ".img.gz")
# Tools that take an image in memory as a file: their job is about files.
FILE_TOOLS = ("reference-copy",)


@dataclass
class Parameter:
    """One argument or option of a declaration."""
    word: str              # as declared: "threshold", "-x"
    kind: str              # input-image, integer, real, text, switch, ...
    option: bool           # an option (after the arguments) rather than positional
    optional: bool = False  # an argument that may be left out
    repeated: bool = False  # an argument taken once or more (zero or more when optional)
    counts: tuple = (1,)   # values an option takes (0 for a switch)
    limits: dict = field(default_factory=dict)  # min, max, choices, any-case, names
    description: str = ""
    name: str = ""         # the Python name
    prints: str = ""       # what a run given the option prints as its result ("pairs")

    @property
    def required(self):
        return not self.option and not self.optional


@dataclass
class Declaration:
    tool: str
    purpose: str = ""
    parameters: list = field(default_factory=list)

    @property
    def function_name(self):
        return python_name(self.tool)

    @classmethod
    def from_data(cls, data):
        """The declaration of the extension's data (``_nimbo.declaration``):
        the arguments, then the options, each with its Python name."""
        decl = cls(tool=data["name"], purpose=data["purpose"])
        for a in data["arguments"]:
            decl.parameters.append(Parameter(
                word=a["name"], kind=a["kind"], option=False, optional=a["optional"], repeated=a["repeated"],
                limits=_limits(a["limits"]), description=a["description"]))
        for o in data["options"]:
            decl.parameters.append(Parameter(
                word=o["name"], kind=o["kind"], option=True, counts=tuple(o["counts"]) or (0,),
                limits=_limits(o["limits"]), description=o["description"], prints=o["prints"] or ""))
        names = set()
        for p in decl.parameters:
            p.name = python_name(p.word)
            while p.name in names:
                p.name += "_"
            names.add(p.name)
        return decl


def python_name(word):
    name = re.sub(r"[^0-9a-zA-Z]+", "_", word.lstrip("-")).strip("_").lower() or "value"
    if name[0].isdigit():
        name = "_" + name
    return name + "_" if keyword.iskeyword(name) else name


def _limits(data):
    """A declaration's limits as a parameter holds them: only those it has,
    {"min": n, "max": n, "choices": [...], "any-case": True (for choices),
    "names": {name: number}}."""
    limits = {}
    for key in ("min", "max"):
        if data[key] is not None:
            limits[key] = float(data[key])
    if data["choices"]:
        limits["choices"] = list(data["choices"])
        if data["ignore_case"]:
            limits["any-case"] = True
    if data["names"]:
        limits["names"] = {name: int(number) for number, name in data["names"]}
    return limits


def declaration_of(tool):
    """The declaration of a tool, from the extension's data."""
    return Declaration.from_data(_nimbo.declaration(tool))


def aliases(decl):
    """Short names: a word (3 letters or more) of one parameter's name that
    no other parameter's name holds, e.g. size for
    isotropic_3d_voxel_grid_size."""
    names = {p.name for p in decl.parameters}
    seen = {}
    for p in decl.parameters:
        for word in set(p.name.split("_")):
            if len(word) >= 3 and not keyword.iskeyword(word) and not word[0].isdigit():
                seen.setdefault(word, set()).add(p.name)
    return {word: next(iter(owners)) for word, owners in seen.items()
            if len(owners) == 1 and word not in names}


class _Call:
    """The files and words of one call: a private scratch folder, names as
    messages should show them, and the results to read back."""

    def __init__(self, tool):
        self.tool = tool
        self.folder = None
        self.shown = {}      # file name passed to the tool -> name to show
        self.files = []      # names the call gives the tool (a word of its own must differ)
        self.all_paths = True
        self.held = {}       # word -> Volume lent to the tool
        self.expected = []   # words of outputs handed back in memory
        self.in_memory = tool not in FILE_TOOLS

    def scratch(self, name):
        if self.folder is None:
            self.folder = scratch_folder()
        return os.path.join(self.folder, name)

    def image_file(self, param, value, index=None):
        label = param.name if index is None else f"{param.name}[{index}]"
        if isinstance(value, (str, os.PathLike)):
            path = os.fspath(value)
            self.files.append(path)
            return path
        if isinstance(value, Image) or _is_nibabel(value):
            self.all_paths = False
            image = as_image(value)
            if self.in_memory:
                word = self.word(label)
                self.held[word] = image._volume
                self.files.append(word)
                return word
            path = self.scratch(f"{label}.nii")
            image._volume.save(path, "")  # no step: the tool's run adds the one line
            self.shown[path] = f"<{label}>"
            self.files.append(f"<{label}>")
            return path
        raise TypeError(f"{self.tool}: {param.name} must be a nimbo.Image, a nibabel image or a file name, "
                        f"not {type(value).__name__}")

    def word(self, label):
        """The word that names an image in memory on the command line, as
        messages show it: <label>, unlike any file name of this call."""
        word = f"<{label}>"
        while word in self.files or word in self.held or word in self.expected:
            word = f"<{word}>"
        return word

    def expect(self, label):
        """The word of an output handed back in memory."""
        word = self.word(label)
        self.expected.append(word)
        self.files.append(word)
        return word

    def table(self, param, mapping):
        """The file of a table given as a dict, {whole number: value}: one line
        "<key><TAB><value>" an entry, the form the tools' tables take (label
        maps and label names alike). A header line comes first, so that every
        entry is read as one: a first line a tool cannot read would be taken
        for a header."""
        lines = ["index\tname"]
        for key, value in mapping.items():
            if isinstance(key, bool) or not isinstance(key, numbers.Integral):
                raise TypeError(f"{param.name}: the table's keys must be integers, not {type(key).__name__}")
            if isinstance(value, bool) or not isinstance(value, (str, numbers.Real)):
                raise TypeError(f"{param.name}: the table's values must be numbers or str, not {type(value).__name__}")
            text = str(int(value)) if isinstance(value, numbers.Integral) else \
                repr(float(value)) if isinstance(value, numbers.Real) else value
            if any(c in text for c in "\t\r\n"):
                raise ValueError(f"{param.name}: a table's value may not hold tabs or line ends: {value!r}")
            lines.append(f"{int(key)}\t{text}")
        path = self.scratch(f"{param.name}.tsv")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        self.shown[path] = f"<{param.name}>"
        self.files.append(f"<{param.name}>")
        return path

    def text(self, param, value):
        """The word of a text value: a str or path as it is (a message that
        starts with it, such as a missing table's, is a fault of that file), a
        dict as a table file, a sequence as a comma-separated list (-keep 1,3)."""
        if isinstance(value, dict):
            return self.table(param, value)
        if _is_sequence(value):
            items = []
            for item in value:
                if isinstance(item, bool) or not isinstance(item, (str, numbers.Integral)):
                    raise TypeError(f"{param.name}: a list holds integers or str, not {type(item).__name__}")
                items.append(str(int(item)) if isinstance(item, numbers.Integral) else item)
            return ",".join(items)
        if isinstance(value, os.PathLike):
            value = os.fspath(value)
        if not isinstance(value, str):
            raise TypeError(f"{param.name} must be a str, a list or a dict, not {type(value).__name__}")
        self.files.append(value)
        return value

    def close(self):
        if self.folder is not None:
            shutil.rmtree(self.folder, ignore_errors=True)

    def shown_as(self, text):
        """text with the call's scratch files named as the caller knows them."""
        for path, label in sorted(self.shown.items(), key=lambda kv: len(kv[0]), reverse=True):
            text = text.replace(path, label)
        if self.folder:
            text = text.replace(self.folder + "/", "")
        return text

    def renamed(self, error):
        """The error a run raised, of the same type, naming no scratch file."""
        filename = error.filename if error.filename is None else self.shown_as(error.filename)
        renamed = type(error)(self.shown_as(str(error)), error.tool, filename)
        if isinstance(error, OSError):
            renamed.errno = error.errno
        return renamed


def _is_sequence(value):
    return isinstance(value, (list, tuple)) or (isinstance(value, np.ndarray) and value.ndim == 1)


def _word(call, param, value):
    """The command-line word of one value of an integer, real or text parameter."""
    if param.kind == "text":
        return call.text(param, value)
    if isinstance(value, bool):
        raise TypeError(f"{param.name} must be a number, not bool")
    if param.kind == "integer":
        names = param.limits.get("names", {})
        if isinstance(value, str) and names:
            if value not in names:
                raise ValueError(f"{param.name} must be one of {', '.join(names)} (or its number), not {value!r}")
            return str(names[value])
        if not isinstance(value, numbers.Integral):
            named = f" or one of {', '.join(names)}" if names else ""
            raise TypeError(f"{param.name} must be an integer{named}, not {type(value).__name__}")
        return str(int(value))
    if param.kind == "real":
        if not isinstance(value, numbers.Real):
            raise TypeError(f"{param.name} must be a number, not {type(value).__name__}")
        return repr(float(value))
    if not isinstance(value, str):
        raise TypeError(f"{param.name} must be a str, not {type(value).__name__}")
    return value


def _value_words(call, param, value):
    """The words of an option's values, one for each (counts says how many).
    A sequence given to a text option of one value is one word, a list."""
    several = _is_sequence(value) and not (param.kind == "text" and param.counts == (1,))
    values = list(value) if several else [value]
    if len(values) not in param.counts:
        allowed = " or ".join(str(c) for c in param.counts)
        raise TypeError(f"{param.name} takes {allowed} value(s), not {len(values)}")
    return [_word(call, param, v) for v in values]


def make_function(decl):
    """The Python function of a tool."""
    params = decl.parameters
    short = aliases(decl)
    json_option = next((p for p in params if p.option and p.word == "--json"), None)
    visible = [p for p in params if p is not json_option]
    positional = [p for p in visible if not p.option and p.kind not in OUTPUT_KINDS]
    by_name = {p.name: p for p in visible}

    def function(*args, **kwargs):
        given = {}
        if len(args) > len(positional):
            raise TypeError(f"{decl.function_name}() takes {len(positional)} positional arguments "
                            f"but {len(args)} were given")
        for p, v in zip(positional, args):
            given[p.name] = v
        for key, v in kwargs.items():
            name = key if key in by_name else short.get(key)
            if name is None:
                raise TypeError(f"{decl.function_name}() got an unexpected keyword argument '{key}'")
            if name in given:
                raise TypeError(f"{decl.function_name}() got multiple values for argument '{name}'")
            given[name] = v
        return _run(decl, given, json_option)

    parameters = []
    for p in visible:
        if p.option or p.kind in OUTPUT_KINDS or not p.required:
            parameters.append(inspect.Parameter(p.name, inspect.Parameter.KEYWORD_ONLY, default=None))
        else:
            parameters.append(inspect.Parameter(p.name, inspect.Parameter.POSITIONAL_OR_KEYWORD))
    parameters.sort(key=lambda q: q.kind)
    function.__signature__ = inspect.Signature(parameters)
    function.__name__ = function.__qualname__ = decl.function_name
    function.__module__ = "nimbo"
    function.__doc__ = _docstring(decl, short)
    function.declaration = decl
    return function


def _docstring(decl, short):
    lines = [f"{decl.purpose}.", "", f"Runs ``nimbo {decl.tool}`` in process (see ``nimbo help {decl.tool}``).", ""]
    back = {}
    for word, name in short.items():
        back.setdefault(name, []).append(word)
    for p in decl.parameters:
        if p.word == "--json":
            continue
        extra = ""
        if p.kind in INPUT_KINDS or p.kind == "in-place-image":
            extra = " (nimbo.Image, nibabel image or file name)"
        elif p.kind == "text" and not p.limits:
            extra = " (str; a list goes as L,L,..., a dict as a table file)"
        elif p.kind in OUTPUT_KINDS:
            extra = " (file name to write; left out: the result is returned)"
        alias = f" [also: {', '.join(sorted(back[p.name]))}]" if p.name in back else ""
        limits = []
        if "min" in p.limits:
            limits.append(f"at least {p.limits['min']:g}")
        if "max" in p.limits:
            limits.append(f"at most {p.limits['max']:g}")
        if p.limits.get("choices"):
            limits.append("one of " + ", ".join(p.limits["choices"]))
        if p.limits.get("names"):
            limits.append("or by name: " + ", ".join(f"{name!r} ({n})" for name, n in p.limits["names"].items()))
        if p.option and p.kind != "switch" and p.counts != (1,):
            limits.append(" or ".join(str(c) for c in p.counts) + " values")
        if p.prints:
            shown = {"pairs": "a dict"}.get(p.prints, p.prints)
            limits.append(f"given, the call returns what the run prints as well, {shown}, after its images")
        limit = f" ({'; '.join(limits)})" if limits else ""
        lines.append(f"{p.name}: {p.kind}{extra}{alias}{limit} -- {p.description}")
    return "\n".join(lines)


def _run(decl, given, json_option):
    call = _Call(decl.tool)
    try:
        words, options, results, shown_args = [], [], [], []
        for p in decl.parameters:
            if p is json_option:
                options.append(p.word)
                continue
            value = given.get(p.name)
            if value is None:
                if p.required and p.kind not in OUTPUT_KINDS:
                    raise TypeError(f"{decl.function_name}() missing required argument: '{p.name}'")
                if p.option or p.kind not in OUTPUT_KINDS:
                    if not p.option and any(given.get(q.name) is not None for q in decl.parameters
                                            if not q.option and decl.parameters.index(q) > decl.parameters.index(p)):
                        raise TypeError(f"{decl.function_name}(): {p.name} must be given when a later argument is")
                    continue
            if value is not None:
                shown_args.append((p.name, describe_value(value)))
            if p.option:
                if p.kind == "switch":
                    if value:
                        options.append(p.word)
                    continue
                if p.kind in INPUT_KINDS:  # an image as an option's value (a reference grid)
                    values = list(value) if isinstance(value, (list, tuple)) else [value]
                    options += [p.word] + [call.image_file(p, v) for v in values]
                elif p.kind in OUTPUT_KINDS:
                    options += [p.word, os.fspath(value)]
                    call.files.append(os.fspath(value))
                else:
                    options += [p.word] + _value_words(call, p, value)
            elif p.kind in INPUT_KINDS:
                if p.repeated and isinstance(value, (list, tuple)):
                    words += [call.image_file(p, v, i) for i, v in enumerate(value)]
                else:
                    words.append(call.image_file(p, value))
            elif p.kind == "in-place-image":
                if isinstance(value, (str, os.PathLike)):
                    path = call.image_file(p, value)  # the file is rewritten, as on the command line
                    results.append(("path", path))
                else:
                    path = call.image_file(p, value)
                    if path in call.held:  # read and replaced in memory: the result is a new image
                        call.expected.append(path)
                        results.append(("held", path))
                    else:
                        results.append(("image", path))
                words.append(path)
            elif p.kind in OUTPUT_KINDS:
                if value is not None:
                    path = os.fspath(value)
                    call.files.append(path)
                    results.append(("path" if p.kind != "folder" else "folder-path", path))
                else:
                    call.all_paths = False
                    if p.kind == "folder":
                        path = call.scratch(p.name)
                        os.mkdir(path)
                        call.shown[path] = f"<{p.name}>"
                        results.append(("folder", path))
                    elif p.kind == "output-picture":
                        path = call.scratch(p.name + ".png")
                        call.shown[path] = f"<{p.name}>"
                        results.append(("picture", path))
                    elif call.in_memory:
                        path = call.expect(p.name)
                        results.append(("held", path))
                    else:
                        path = call.scratch(p.name + ".nii")
                        call.shown[path] = f"<{p.name}>"
                        results.append(("image", path))
                words.append(path)
            elif p.repeated and _is_sequence(value):
                words += [_word(call, p, v) for v in value]
            else:
                words.append(_word(call, p, value))
        step = "" if call.all_paths else python_step(decl.function_name, shown_args)
        # A run that fails raises its error (a refused command line:
        # TypeError); one naming a scratch file is raised again naming the
        # argument.
        failure = None
        try:
            out, err, held = _nimbo.run_tool(decl.tool, words + options, step, call.held, call.expected)
        except Error as e:
            if call.folder is None:
                raise
            failure = call.renamed(e)
        if failure is not None:
            raise failure
        text = out.decode("utf-8", "replace")
        outputs = [_held_result(held[path]) if kind == "held" else _result(kind, path, text)
                   for kind, path in results]
        notes = err.decode("utf-8", "replace")
        for path, label in sorted(call.shown.items(), key=lambda kv: len(kv[0]), reverse=True):
            text = text.replace(path, label)  # what a caller sees names no scratch file
            notes = notes.replace(path, label)
        # A note (labels named but absent, say) is a warning in Python, as
        # the command line's note on standard error is.
        prefix = f"{decl.tool}: note: "
        for line in notes.splitlines():
            if line.startswith(prefix):
                warnings.warn(line[len(prefix):], NimboNote, stacklevel=3)
        # Beside files, a tool prints either a report of its run (a banner
        # and the names it was given) or, where an option says so, a result.
        form = next((p.prints for p in decl.parameters if p.prints and given.get(p.name)), None)
        if form:
            outputs.append(_printed(text, form))
        if outputs:
            return outputs[0] if len(outputs) == 1 else tuple(outputs)
        if json_option is not None:
            facts = json.loads(text)
            single = not any(p.repeated and isinstance(given.get(p.name), (list, tuple)) for p in decl.parameters)
            return facts[0] if single and len(facts) == 1 else facts
        return _printed(text)
    finally:
        call.close()


def _held_result(volume):
    """An output the tool handed back in memory: its buffer is the array."""
    return None if volume is None else Image._wrap(volume)


class NimboNote(UserWarning):
    """What a tool noted about a run that succeeded (a label named but absent)."""


def _result(kind, path, text):
    if kind == "image":
        image = load(path)
        image._source = None  # a scratch file, gone after the call
        return image
    if kind == "picture":
        with open(path, "rb") as f:
            return f.read()
    if kind in ("folder", "folder-path"):
        named = []
        for line in text.splitlines():
            line = line.strip()
            for candidate in (line, os.path.join(path, line)):
                if line and os.path.isfile(candidate) and os.path.dirname(os.path.abspath(candidate)) == \
                        os.path.abspath(path):
                    named.append(candidate)
                    break
        if not named and kind == "folder":
            named = sorted(os.path.join(path, n) for n in os.listdir(path))
        if kind == "folder-path":
            return named[0] if len(named) == 1 else named
        images = [_result("image", n, "") if n.endswith(IMAGE_SUFFIXES) else n for n in named]
        return images[0] if len(images) == 1 else images
    return path


def _printed(text, form=None):
    """What a tool printed as a Python value: for "pairs", a dict of the
    whole numbers of each line "<a><TAB><b>"; else a number when it printed
    one, else the text."""
    if form == "pairs":
        pairs = {}
        for line in text.splitlines():
            if line.strip():
                a, b = line.split("\t")
                pairs[int(a)] = int(b)
        return pairs
    stripped = text.strip()
    try:
        value = float(stripped)
    except ValueError:
        return text
    return int(value) if re.fullmatch(r"[-+]?\d+", stripped) else value


def info_of(path):
    """``nimbo info --json`` of one file, as a dict."""
    out, _, _ = _nimbo.run_tool("info", [os.fspath(path), "--json"])
    return json.loads(out.decode("utf-8"))[0]


def build_functions():
    """Every tool's function, by Python name."""
    functions = {}
    for tool in _nimbo.tool_names():
        decl = declaration_of(tool)
        functions[decl.function_name] = make_function(decl)
    return functions
